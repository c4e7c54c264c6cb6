// A second CryptoNight, written plainly and slowly beside the library's: byte
// by byte AES with an S-box computed from its field inverse, the main loop of
// every variant step by step, the random-math generator with its model
// processor, and an exact integer square root instead of the double trick.
// Digests and programs decide consensus: a slip in the library's variant code
// would fork the chain while every test that compares the library's own paths
// with each other stays green. This one shares no code with them.
//
// Keccak and the four final hashes are taken from the library: each has
// known answers and an independent oracle of its own (keccak_test,
// final_hashes_test). The reference's common core is anchored by the
// published variant-0 digest (slow_hash_test).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/final_hashes.h"
#include "crypto/keccak.h"

namespace slow_hash_reference
{
  // --- AES, one round at a time ----------------------------------------------

  inline uint8_t gf_mul(uint8_t a, uint8_t b)
  {
    // Shift-and-add multiplication: p collects a times each power of two set in b, with XOR as
    // addition. For gf_mul(0x80, 2) the first pass turns a into 0x1B and the second adds it,
    // giving 0x1B.
    uint8_t p = 0;
    for (int i = 0; i < 8; ++i)
    {
      if (b & 1)
        p ^= a;
      // The top bit has to be read before the shift, because the cast back to eight bits drops it.
      const bool carry = a & 0x80;
      a = uint8_t(a << 1);
      if (carry)
        a ^= 0x1B;
      b >>= 1;
    }
    return p;
  }

  // S(x) = affine map of x^-1 in GF(2^8), with 0 taken as its own inverse;
  // and the products by 2 and 3 that MixColumns takes, looked up rather than
  // recomputed so that a digest takes seconds, not tens of them.
  struct sbox_t
  {
    uint8_t s[256], times2[256], times3[256];
    sbox_t()
    {
      for (int x = 0; x < 256; ++x)
      {
        times2[x] = gf_mul(uint8_t(x), 2);
        times3[x] = gf_mul(uint8_t(x), 3);
        uint8_t inv = 0;
        // The inverse is found by trying every y. For x = 0 the loop body never runs, so inv stays
        // 0 and s[0] becomes 0x63.
        for (int y = 1; y < 256 && x != 0; ++y)
          if (gf_mul(uint8_t(x), uint8_t(y)) == 1)
            inv = uint8_t(y);
        uint8_t r = inv;
        // The affine map is inv XORed with its left rotations by 1 to 4. For x = 1 that is 1 ^ 2 ^
        // 4 ^ 8 ^ 16 = 0x1F, and with 0x63 it gives 0x7C.
        for (int k = 1; k <= 4; ++k)
          r ^= uint8_t((inv << k) | (inv >> (8 - k)));
        s[x] = uint8_t(r ^ 0x63);
      }
    }
  };

  inline const sbox_t &aes_tables()
  {
    // Built on the first call and shared by later ones, so the search for inverses is paid for
    // once per process.
    static const sbox_t table;
    return table;
  }

  inline const uint8_t *sbox() { return aes_tables().s; }

  // ShiftRows, SubBytes, MixColumns, then the round key: the one round form
  // that the slow hash uses everywhere. Byte i is row i mod 4, column i / 4.
  inline void aes_round(uint8_t block[16], const uint8_t key[16])
  {
    const sbox_t &tables = aes_tables();
    const uint8_t *S = tables.s, *m2 = tables.times2, *m3 = tables.times3;
    // A separate buffer is needed because a row's bytes come from other columns: t[1] is taken
    // from block[5], which writing in place could already have changed.
    uint8_t t[16];
    for (int col = 0; col < 4; ++col)
      for (int row = 0; row < 4; ++row)
        t[row + 4 * col] = S[block[row + 4 * ((col + row) % 4)]];
    for (int col = 0; col < 4; ++col)
    {
      const uint8_t *a = t + 4 * col;
      uint8_t *out = block + 4 * col;
      const uint8_t b0 = m2[a[0]] ^ m3[a[1]] ^ a[2] ^ a[3];
      const uint8_t b1 = a[0] ^ m2[a[1]] ^ m3[a[2]] ^ a[3];
      const uint8_t b2 = a[0] ^ a[1] ^ m2[a[2]] ^ m3[a[3]];
      const uint8_t b3 = m3[a[0]] ^ a[1] ^ a[2] ^ m2[a[3]];
      out[0] = b0;
      out[1] = b1;
      out[2] = b2;
      out[3] = b3;
    }
    for (int i = 0; i < 16; ++i)
      block[i] ^= key[i];
  }

  // Round keys 0..9 of the FIPS-197 AES-256 expansion: 40 words of 4 bytes.
  inline void aes256_round_keys(const uint8_t key[32], uint8_t out[160])
  {
    const uint8_t *S = sbox();
    std::memcpy(out, key, 32);
    uint8_t rcon = 1;
    // Each word is the word eight back XORed with t, a form of the previous word. Words 8, 16, 24
    // and 32 rotate, substitute and add rcon (1, 2, 4, 8); words 12, 20, 28 and 36 only
    // substitute.
    for (int i = 8; i < 40; ++i)
    {
      uint8_t t[4];
      std::memcpy(t, out + 4 * (i - 1), 4);
      if (i % 8 == 0)
      {
        const uint8_t first = t[0];
        t[0] = uint8_t(S[t[1]] ^ rcon);
        t[1] = S[t[2]];
        t[2] = S[t[3]];
        t[3] = S[first];
        rcon = gf_mul(rcon, 2);
      }
      else if (i % 8 == 4)
      {
        for (uint8_t &b : t)
          b = S[b];
      }
      for (int b = 0; b < 4; ++b)
        out[4 * i + b] = uint8_t(out[4 * (i - 8) + b] ^ t[b]);
    }
  }

  inline void aes_ten_rounds(uint8_t block[16], const uint8_t keys[160])
  {
    // Unlike standard AES encryption, there is no key XOR before the first round, and the last
    // round mixes columns like the others.
    for (int r = 0; r < 10; ++r)
      aes_round(block, keys + 16 * r);
  }

  // --- random math ------------------------------------------------------------

  enum op_t : uint8_t
  {
    // The values index models[] and are packed into the generator's last[] tags, so they can't be
    // renumbered freely. op_ret has no entry in models[] and is never scheduled.
    op_mul = 0,
    op_add = 1,
    op_sub = 2,
    op_ror = 3,
    op_rol = 4,
    op_xor = 5,
    op_ret = 6,
  };

  struct instruction
  {
    uint8_t op, dst, src;
    uint32_t imm;
  };

  struct op_model
  {
    // cycles feeds the schedule with limited units, cycles2 the pure dependency chain. An
    // operation may use units 0 to units - 1, so MUL has only unit 0.
    int cycles, cycles2, units;
  };
  // MUL, ADD, SUB, ROR, ROL, XOR.
  constexpr op_model models[6] = {{3, 3, 1}, {2, 1, 3}, {1, 1, 3}, {2, 1, 3}, {2, 1, 3}, {1, 1, 3}};
  constexpr int target_latency = 45;

  inline bool is_rotation(int op) { return op == op_ror || op == op_rol; }

  // The bytes of the generator: a 32-byte block, refilled with its own
  // BLAKE-256 digest whenever a take would run past its end.
  struct random_bytes
  {
    uint8_t block[32] = {};
    // Starting at the end forces a refill on the first take, so the raw height bytes are hashed
    // before any are handed out.
    int pos = 32;
    explicit random_bytes(uint64_t height)
    {
      for (int i = 0; i < 8; ++i)
        block[i] = uint8_t(height >> (8 * i));
      block[20] = 0xDA;
    }
    void refill_for(int n)
    {
      // Bytes too few for the request are dropped: with pos at 30, word() refills and bytes 30 and
      // 31 are never used.
      if (pos + n > 32)
      {
        uint8_t digest[32];
        cn_final_blake256(block, 32, digest);
        std::memcpy(block, digest, 32);
        pos = 0;
      }
    }
    uint8_t byte()
    {
      refill_for(1);
      return block[pos++];
    }
    uint32_t word()
    {
      refill_for(4);
      const uint32_t v = uint32_t(block[pos]) | uint32_t(block[pos + 1]) << 8 | uint32_t(block[pos + 2]) << 16 |
                         uint32_t(block[pos + 3]) << 24;
      pos += 4;
      return v;
    }
  };

  // The program of a height: 60 to 70 operations, then RET.
  inline std::vector<instruction> random_math_program(uint64_t height)
  {
    // The source outlives a failed attempt, so the next one reads on in the stream. Restarting it
    // would build the same rejected program forever.
    random_bytes source(height);
    for (;;)
    {
      int latency[9] = {}, latency2[9] = {};
      // A tag holds the writing instruction's index in its low byte, the operation above it, and
      // the source's low byte above that. Registers 4 to 8 share 0xFF, so they count as one and
      // the same source.
      uint32_t last[9] = {0, 1, 2, 3, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF};
      // The extra row lets ADD look at cycle t + 1 when t is 44.
      bool busy[target_latency + 1][3] = {};
      bool rotated[4] = {};
      int rotation_count = 0, rejections = 0, steps = 0;
      bool r8_used = false;
      std::vector<instruction> program;

      auto some_below_target = [&] {
        for (int i = 0; i < 4; ++i)
          if (latency[i] < target_latency)
            return true;
        return false;
      };
      while (some_below_target() && rejections < 64)
      {
        if (++steps > 256)
          break;
        const uint8_t v = source.byte();
        int op;
        switch (v & 7)
        {
        case 0:
        case 1:
        case 2:
          op = op_mul;
          break;
        case 3:
          op = op_add;
          break;
        case 4:
          op = op_sub;
          break;
        case 5:
          // A rotation takes a second byte for its direction at once, even if it is dropped below;
          // this keeps the byte stream in step.
          op = source.byte() < 128 ? op_ror : op_rol;
          break;
        default:
          op = op_xor;
          break;
        }
        // For v = 0x6B the low bits 3 select ADD, then dst = 1 and src = 3. For v = 0x2B src would
        // equal dst = 1, so register 8 takes its place.
        const int dst = (v >> 3) & 3;
        int src = v >> 5;
        if ((op == op_add || op == op_sub || op == op_xor) && src == dst)
          src = 8;
        // Two rotations in a row of one register would amount to a single one, so the second is
        // dropped.
        if (is_rotation(op) && rotated[dst])
          continue;
        // Drops an operation that repeats the last one on dst with the same source value, as the
        // two could be merged. XOR of r0 with r5 and then with r6 also counts as a repeat. MUL is
        // exempt.
        if (op != op_mul && (last[dst] & 0xFFFF00) == (uint32_t(op) << 8) + ((last[src] & 0xFF) << 16))
          continue;

        const op_model &m = models[op];
        int t = latency[dst] > latency[src] ? latency[dst] : latency[src];
        int unit = -1;
        for (; t < target_latency; ++t)
        {
          for (int u = m.units - 1; u >= 0; --u)
          {
            if (busy[t][u])
              continue;
            if (op == op_add && busy[t + 1][u])
              continue;
            // Rotations also wait on each other: with n already placed, the next can't start
            // before cycle 2n.
            if (is_rotation(op) && t < rotation_count * m.cycles)
              continue;
            unit = u;
            break;
          }
          if (unit >= 0)
            break;
        }
        // Dropped without counting as a rejection when dst would wait more than 7 cycles. If no
        // unit was found, t is 45 and either this test or the next one skips, so unit = -1 never
        // reaches busy[].
        if (t > latency[dst] + 7)
          continue;
        const int t2 = t + m.cycles;
        if (t2 > target_latency)
        {
          ++rejections;
          continue;
        }
        if (is_rotation(op))
          ++rotation_count;
        busy[t][unit] = true;
        if (op == op_add)
          busy[t + 1][unit] = true;
        latency[dst] = t2;
        // This chain ignores units and waiting, as if every operation started once its operands
        // were ready.
        latency2[dst] = (latency2[dst] > latency2[src] ? latency2[dst] : latency2[src]) + m.cycles2;
        rotated[dst] = is_rotation(op);
        last[dst] = uint32_t(program.size()) + (uint32_t(op) << 8) + ((last[src] & 0xFF) << 16);
        program.push_back({uint8_t(op), uint8_t(dst), uint8_t(src), 0});
        r8_used |= src == 8;
        // The constant is drawn only after the ADD is accepted; a dropped ADD uses up no word.
        if (op == op_add)
          program.back().imm = source.word();
        if (program.size() == 60)
          break;
      }

      const size_t p = program.size();
      auto all_below_target2 = [&] {
        for (int i = 0; i < 4; ++i)
          if (latency2[i] >= target_latency)
            return false;
        return true;
      };
      // Padding makes the slowest chain longer: the register with the least latency2 is combined
      // with the one with the most, until a chain reaches 45 or there are 70 operations. Ties go
      // to the lower index.
      while (program.size() < 70 && all_below_target2())
      {
        int lo = 0, hi = 0;
        for (int i = 1; i < 4; ++i)
        {
          if (latency2[i] < latency2[lo])
            lo = i;
          if (latency2[i] > latency2[hi])
            hi = i;
        }
        static const int padding[3] = {op_ror, op_mul, op_mul};
        const int op = padding[(program.size() - p) % 3];
        latency[lo] = latency[hi] + models[op].cycles;
        latency2[lo] = latency2[hi] + models[op].cycles2;
        program.push_back({uint8_t(op), uint8_t(lo), uint8_t(hi), 0});
      }

      // Register 8 enters only through the src == dst substitution, so a program without one is
      // discarded, as is one shorter than 60 operations.
      if (r8_used && program.size() >= 60 && program.size() <= 70)
      {
        program.push_back({op_ret, 0, 0, 0});
        return program;
      }
    }
  }

  inline void random_math_run(const std::vector<instruction> &program, uint32_t r[9])
  {
    // Only r[0] to r[3] change, since the generator's dst is at most 3. RET ends the run through
    // the default case.
    for (const instruction &i : program)
    {
      const uint32_t s = r[i.src];
      uint32_t &d = r[i.dst];
      switch (i.op)
      {
      case op_mul:
        d = d * s;
        break;
      case op_add:
        d = d + s + i.imm;
        break;
      case op_sub:
        d = d - s;
        break;
      case op_ror:
        // A zero count is handled apart because shifting a 32-bit value by 32 is undefined.
        d = (s % 32) ? (d >> (s % 32)) | (d << (32 - s % 32)) : d;
        break;
      case op_rol:
        d = (s % 32) ? (d << (s % 32)) | (d >> (32 - s % 32)) : d;
        break;
      case op_xor:
        d = d ^ s;
        break;
      default:
        return;
      }
    }
  }

  // --- the hash -----------------------------------------------------------------

  struct pair64
  {
    uint64_t lo, hi;
  };

  inline uint64_t le64(const uint8_t *p)
  {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
      v = (v << 8) | p[i];
    return v;
  }

  inline uint32_t le32(const uint8_t *p)
  {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }

  inline void put64(uint8_t *p, uint64_t v)
  {
    for (int i = 0; i < 8; ++i)
      p[i] = uint8_t(v >> (8 * i));
  }

  inline pair64 load(const uint8_t *p) { return {le64(p), le64(p + 8)}; }

  inline void store(uint8_t *p, const pair64 &x)
  {
    put64(p, x.lo);
    put64(p + 8, x.hi);
  }

  inline pair64 operator^(const pair64 &x, const pair64 &y) { return {x.lo ^ y.lo, x.hi ^ y.hi}; }
  // Two separate 64-bit sums; no carry passes from lo to hi.
  inline pair64 operator+(const pair64 &x, const pair64 &y) { return {x.lo + y.lo, x.hi + y.hi}; }

  // floor(sqrt(2^66 + 4n)) - 2^33, by bisection on exact integers.
  inline uint64_t integer_sqrt_step(uint64_t n)
  {
    const unsigned __int128 target = ((unsigned __int128)1 << 66) + ((unsigned __int128)n << 2);
    uint64_t lo = 0, hi = 0xFFFFFFFFull;
    while (lo < hi)
    {
      // Rounding mid up guarantees progress when hi = lo + 1. For n = 2^32 a root of 2^33 + 1
      // squares to one more than the target, so the result is 0; for n = 2^32 + 1 it is 1.
      const uint64_t mid = lo + (hi - lo + 1) / 2;
      const unsigned __int128 root = ((unsigned __int128)1 << 33) + mid;
      if (root * root <= target)
        lo = mid;
      else
        hi = mid - 1;
    }
    return lo;
  }

  // The digest of `data` under `variant` (variant 1 needs 43 bytes or more).
  inline std::vector<uint8_t> cn_slow_hash(const std::string &data, int variant, uint64_t height)
  {
    if (variant < 1)
      variant = 0;
    else if (variant == 3)
      variant = 2;
    else if (variant > 4)
      variant = 4;

    const uint8_t *in = reinterpret_cast<const uint8_t *>(data.data());
    uint8_t st[200];
    keccak1600(in, data.size(), st);

    uint64_t tweak = 0;
    // Input bytes 35 to 42 are read here, which is where the 43-byte minimum comes from.
    if (variant == 1)
      tweak = le64(st + 192) ^ le64(in + 35);
    pair64 b1{0, 0};
    uint64_t division_result = 0, sqrt_result = 0;
    uint32_t r[9] = {};
    std::vector<instruction> program;
    if (variant >= 2)
    {
      b1 = {le64(st + 64) ^ le64(st + 80), le64(st + 72) ^ le64(st + 88)};
      division_result = le64(st + 96);
      sqrt_result = le64(st + 104);
    }
    if (variant == 4)
    {
      for (int i = 0; i < 4; ++i)
        r[i] = le32(st + 96 + 4 * i);
      program = random_math_program(height);
    }

    constexpr size_t pad_size = 2097152;
    std::vector<uint8_t> pad(pad_size);
    uint8_t keys[160], text[128];

    std::memcpy(text, st + 64, 128);
    aes256_round_keys(st, keys);
    // text is carried over, so each 128-byte piece is the encryption of the one before it.
    for (size_t piece = 0; piece < pad_size; piece += 128)
    {
      for (int blk = 0; blk < 8; ++blk)
        aes_ten_rounds(text + 16 * blk, keys);
      std::memcpy(&pad[piece], text, 128);
    }

    auto cell = [&](uint64_t offset) { return &pad[offset]; };
    pair64 a = load(st) ^ load(st + 32);
    pair64 b = load(st + 16) ^ load(st + 48);
    for (int iteration = 0; iteration < 524288; ++iteration)
    {
      // Variant 4 changes a before the second shuffle, which still needs the value from the start
      // of the iteration.
      const pair64 a0 = a;
      auto shuffle = [&](uint64_t j, pair64 &c) {
        // All three neighbours are loaded before any is stored, because their contents trade
        // places. The XORs stay within one 64-byte line.
        const pair64 x1 = load(cell(j ^ 0x10)), x2 = load(cell(j ^ 0x20)), x3 = load(cell(j ^ 0x30));
        store(cell(j ^ 0x10), x3 + b1);
        store(cell(j ^ 0x20), x1 + b);
        store(cell(j ^ 0x30), x2 + a0);
        if (variant == 4)
          c = c ^ x1 ^ x2 ^ x3;
      };

      // The mask gives a multiple of 16 below 2 MiB, so a whole cell always fits in the pad.
      const uint64_t j1 = a.lo & 0x1FFFF0;
      uint8_t round_key[16], block[16];
      store(round_key, a);
      std::memcpy(block, cell(j1), 16);
      aes_round(block, round_key);
      pair64 c = load(block);
      // Must come before the store and before j2 is taken, since variant 4 alters c here.
      if (variant >= 2)
        shuffle(j1, c);
      store(cell(j1), b ^ c);
      if (variant == 1)
      {
        const uint8_t t = cell(j1)[11];
        // Bits 5, 4 and 0 of the byte form k, which picks two bits from the constant. A byte of
        // 0x00 gives k = 0 and becomes 0x10; 0x30 gives k = 6 and becomes 0x00.
        const int k = ((t >> 3) & 6) | (t & 1);
        cell(j1)[11] = uint8_t(t ^ ((0x75310 >> (2 * k)) & 0x30));
      }

      const uint64_t j2 = c.lo & 0x1FFFF0;
      pair64 d = load(cell(j2));
      if (variant == 2)
      {
        // Uses the results of the previous iteration, so it has to precede their update.
        d.lo ^= division_result ^ (sqrt_result << 32);
        // Forcing the top and bottom bits keeps the divisor between 0x80000001 and 0xFFFFFFFF, so
        // it is never zero. The quotient can exceed 32 bits and is cut to its low half.
        const uint64_t divisor = ((c.lo + 2 * sqrt_result) & 0xFFFFFFFFull) | 0x80000001ull;
        const uint64_t q = c.hi / divisor, m = c.hi % divisor;
        division_result = (q & 0xFFFFFFFFull) + (m << 32);
        sqrt_result = integer_sqrt_step(c.lo + division_result);
      }
      if (variant == 4)
      {
        // The sums use the registers as the previous iteration left them; the program then runs
        // and its results go into a.
        d.lo ^= uint64_t(uint32_t(r[0] + r[1])) | uint64_t(uint32_t(r[2] + r[3])) << 32;
        r[4] = uint32_t(a.lo);
        r[5] = uint32_t(a.hi);
        r[6] = uint32_t(b.lo);
        r[7] = uint32_t(b1.lo);
        r[8] = uint32_t(b1.hi);
        random_math_run(program, r);
        a.lo ^= uint64_t(r[2]) | uint64_t(r[3]) << 32;
        a.hi ^= uint64_t(r[0]) | uint64_t(r[1]) << 32;
      }

      const unsigned __int128 product = (unsigned __int128)c.lo * d.lo;
      uint64_t hi = uint64_t(product >> 64), lo = uint64_t(product);
      if (variant == 2)
      {
        // The product halves go in crosswise and must be applied before the shuffle moves these
        // cells.
        pair64 x = load(cell(j2 ^ 0x10));
        x.lo ^= hi;
        x.hi ^= lo;
        store(cell(j2 ^ 0x10), x);
        const pair64 y = load(cell(j2 ^ 0x20));
        hi ^= y.lo;
        lo ^= y.hi;
      }
      // The product has already used c, so variant 4's change to it here only reaches the next
      // iteration's b.
      if (variant >= 2)
        shuffle(j2, c);

      a.lo += hi;
      a.hi += lo;
      store(cell(j2), a);
      // Only the stored cell gets the tweak; a carries on without it.
      if (variant == 1)
        put64(cell(j2) + 8, le64(cell(j2) + 8) ^ tweak);
      a = a ^ d;
      // b1 has to take the old b before b is overwritten.
      if (variant >= 2)
        b1 = b;
      b = c;
    }

    // The second pass starts again from the state's own bytes, under the key in state bytes 32 to
    // 63, and absorbs the whole pad into them.
    std::memcpy(text, st + 64, 128);
    aes256_round_keys(st + 32, keys);
    for (size_t piece = 0; piece < pad_size; piece += 128)
      for (int blk = 0; blk < 8; ++blk)
      {
        for (int i = 0; i < 16; ++i)
          text[16 * blk + i] ^= pad[piece + 16 * blk + i];
        aes_ten_rounds(text + 16 * blk, keys);
      }
    std::memcpy(st + 64, text, 128);

    uint64_t lanes[25];
    for (int i = 0; i < 25; ++i)
      lanes[i] = le64(st + 8 * i);
    keccak_permutation(lanes);
    for (int i = 0; i < 25; ++i)
      put64(st + 8 * i, lanes[i]);

    std::vector<uint8_t> digest(32);
    // The low two bits of the permuted state's first byte choose one of four final hashes.
    cn_final_hashes[st[0] & 3](st, 200, digest.data());
    return digest;
  }
}
