/*
 * Computes the CryptoNight slow hash and its variants 1, 2 and 4. Keccak turns the input into a
 * 200-byte state, AES spreads part of it over a 2 MiB scratchpad, a long loop of dependent reads
 * and writes churns that pad, and a second AES pass folds it back into the state, whose last
 * permutation picks the closing hash function. The AES passes and the loop exist twice, on AES
 * instructions and on tables, and both must give the same digest. Scratchpad and code page belong
 * to the calling thread: they are allocated by its first hash or by hash_allocate_state and kept
 * until hash_free_state.
 */
#include "crypto/slow-hash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>
#include <optional>

#include "crypto/CryptonightR_JIT.h"
#include "crypto/aes.h"
#include "crypto/final_hashes.h"
#include "crypto/keccak.h"
#include "crypto/oaes_lib.h"
#include "crypto/rx-slow-hash.h"
#include "crypto/variant2_int_sqrt.h"
#include "crypto/variant4_random_math.h"
#include "memwipe.h"
#include "platform/cpu.h"
#include "platform/memory.h"

namespace
{
  // Sizes that define the hash; they must never change.
  constexpr std::size_t MEMORY = 1 << 21;  // 2 MiB scratchpad
  constexpr uint32_t ITERATIONS = 1 << 19;
  constexpr std::size_t INIT_SIZE_BYTE = 8 * 16;  // the eight AES blocks of the text
  // This is MEMORY - 1 with the low four bits cleared, so a masked value is both in range and
  // 16-byte aligned: 0x3FFFFF becomes 0x1FFFF0, the last cell.
  constexpr uint64_t CELL_MASK = 0x1FFFF0;     // a 16-byte cell of the scratchpad
  // One page for the generated code; the largest program needs 698 bytes.
  constexpr std::size_t CODE_WINDOW_SIZE = 4096;

  [[noreturn]] void fatal(const char *text)
  {
    // No unwinding: these are programming errors or an unusable system.
    std::fputs(text, stderr);
    // _Exit does not flush stdio streams, so the message is pushed out by hand first.
    std::fflush(stderr);
    std::_Exit(1);
  }

  struct u128
  {
    uint64_t lo, hi;
  };

  // Going through memcpy allows any alignment, which the reads at odd offsets into the input need;
  // lo receives the first eight bytes.
  inline u128 load128(const uint8_t *p)
  {
    u128 v;
    std::memcpy(&v, p, 16);
    return v;
  }

  inline void store128(uint8_t *p, const u128 &v) { std::memcpy(p, &v, 16); }
  inline u128 operator^(const u128 &x, const u128 &y) { return {x.lo ^ y.lo, x.hi ^ y.hi}; }
  // Adds the halves as two separate 64-bit numbers with no carry from lo to hi, exactly as
  // _mm_add_epi64 does on the instruction path.
  inline u128 operator+(const u128 &x, const u128 &y) { return {x.lo + y.lo, x.hi + y.hi}; }

  inline uint64_t load64(const uint8_t *p)
  {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }

  // The per-thread buffers. The code window is one page of its own mapping.
  struct thread_buffers
  {
    // A null scratchpad means that this thread holds no buffers; both the allocating callers and
    // the freeing function test it.
    uint8_t *scratchpad = nullptr;
    bool scratchpad_mapped = false;
    uint8_t *code_memory = nullptr;
    bool code_memory_mapped = false;
    uint8_t *code_window = nullptr;
  };

  thread_local thread_buffers tls;

  // Callers check that the scratchpad is null first, since a second call would overwrite the
  // pointers to the existing buffers. The mapped flags record where each buffer came from, because
  // a mapping and a malloc block are released differently.
  void cn_thread_buffers_allocate()
  {
    bool huge = false;
    void *pad = platform::map_memory(MEMORY, huge);
    if (pad)
      tls.scratchpad_mapped = true;
    else
    {
      pad = std::malloc(MEMORY);
      tls.scratchpad_mapped = false;
      if (!pad)
        fatal("Couldn't allocate the slow hash scratchpad\n");
    }
    tls.scratchpad = static_cast<uint8_t *>(pad);

    // Without executable memory the interpreter runs the random program.
    void *code = platform::map_code_memory(CODE_WINDOW_SIZE);
    tls.code_memory = static_cast<uint8_t *>(code);
    tls.code_memory_mapped = code != nullptr;
    tls.code_window = tls.code_memory;
  }

  void cn_thread_buffers_free()
  {
    if (!tls.scratchpad)
      return;
    if (tls.scratchpad_mapped)
      platform::unmap_memory(tls.scratchpad, MEMORY);
    else
      std::free(tls.scratchpad);
    if (tls.code_memory_mapped)
      platform::unmap_code_memory(tls.code_memory, CODE_WINDOW_SIZE);
    // Resetting every field makes a second free return early and lets a later hash on this thread
    // allocate again.
    tls = thread_buffers{};
  }

  bool env_is_no(const char *value) { return value && (std::strcmp(value, "0") == 0 || std::strcmp(value, "no") == 0); }

  // The environment and the processor are consulted once, when the static is initialised; changing
  // the variable later in the process has no effect.
  bool use_hardware_aes()
  {
    static const bool hw = !crypto::slow_hash_detail::software_aes_forced_by(std::getenv("CORVAN_USE_SOFTWARE_AES")) &&
                           platform::cpu_has_aes();
    return hw;
  }

  bool use_random_math_jit()
  {
    static const bool jit = crypto::slow_hash_detail::random_math_jit_by(std::getenv("CORVAN_USE_CNV4_JIT"));
    return jit;
  }

  // ---- fill and fold passes ----

  // The ten round keys the fill and fold passes use, in registers; the
  // expanded schedule in memory is wiped at once.
  __attribute__((target("aes,sse2"))) inline void load_round_keys(const uint8_t *key, __m128i k[10])
  {
    alignas(16) uint8_t rk[176];
    crypto::aesni_round_keys(key, rk);
    for (int i = 0; i < 10; ++i)
      k[i] = _mm_load_si128(reinterpret_cast<const __m128i *>(rk + 16 * i));
    memwipe(rk, sizeof(rk));
  }

  // Fills the pad in 16384 steps of 128 bytes. Each step runs the eight blocks through ten AES
  // rounds and stores them, and the result is also the input of the next step, so the pad can only
  // be filled in order.
  __attribute__((target("aes,sse2"))) void explode_hw(const uint8_t *key, const uint8_t *text_in, uint8_t *pad)
  {
    __m128i k[10];
    load_round_keys(key, k);
    __m128i x[8];
    for (int i = 0; i < 8; ++i)
      x[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text_in + 16 * i));
    for (std::size_t off = 0; off < MEMORY; off += INIT_SIZE_BYTE)
    {
      // The eight blocks are independent of one another, so going round by round gives the same
      // values as finishing one block at a time, and it keeps eight AES instructions in flight.
      for (int r = 0; r < 10; ++r)
        for (int i = 0; i < 8; ++i)
          x[i] = _mm_aesenc_si128(x[i], k[r]);
      for (int i = 0; i < 8; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pad + off + 16 * i), x[i]);
    }
  }

  // The reverse direction of the fill: each 128-byte piece of the pad is XORed into the text
  // before the ten rounds, so the final text depends on the whole pad.
  __attribute__((target("aes,sse2"))) void implode_hw(const uint8_t *key, const uint8_t *pad, uint8_t *text)
  {
    __m128i k[10];
    load_round_keys(key, k);
    __m128i x[8];
    for (int i = 0; i < 8; ++i)
      x[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + 16 * i));
    for (std::size_t off = 0; off < MEMORY; off += INIT_SIZE_BYTE)
    {
      for (int i = 0; i < 8; ++i)
        x[i] = _mm_xor_si128(x[i], _mm_loadu_si128(reinterpret_cast<const __m128i *>(pad + off + 16 * i)));
      for (int r = 0; r < 10; ++r)
        for (int i = 0; i < 8; ++i)
          x[i] = _mm_aesenc_si128(x[i], k[r]);
    }
    for (int i = 0; i < 8; ++i)
      _mm_storeu_si128(reinterpret_cast<__m128i *>(text + 16 * i), x[i]);
  }

  // The returned pointer leads into ctx, so it is to be used before the next key is set on the
  // same context and before the context is freed. hash_once finishes the fill before it asks for
  // the second key.
  const uint8_t *soft_round_keys(crypto::oaes_context *ctx, const uint8_t *key)
  {
    if (crypto::oaes_set_key(ctx, key, 32) != crypto::OAES_RET_SUCCESS)
      fatal("Couldn't expand the slow hash AES key\n");
    return ctx->key->exp_data;
  }

  void explode_soft(const uint8_t *round_keys, const uint8_t *text_in, uint8_t *pad)
  {
    uint8_t text[INIT_SIZE_BYTE];
    std::memcpy(text, text_in, sizeof(text));
    for (std::size_t off = 0; off < MEMORY; off += INIT_SIZE_BYTE)
    {
      for (int i = 0; i < 8; ++i)
        crypto::soft_aes_ten_rounds(text + 16 * i, text + 16 * i, round_keys);
      std::memcpy(pad + off, text, sizeof(text));
    }
  }

  void implode_soft(const uint8_t *round_keys, const uint8_t *pad, uint8_t *text)
  {
    for (std::size_t off = 0; off < MEMORY; off += INIT_SIZE_BYTE)
      for (int i = 0; i < 8; ++i)
      {
        uint8_t *t = text + 16 * i;
        for (int k = 0; k < 16; ++k)
          t[k] ^= pad[off + 16 * i + k];
        crypto::soft_aes_ten_rounds(t, t, round_keys);
      }
  }

  // ---- main loop ----

  struct loop_state
  {
    // Both loops start from a, b and b1 and write them back at the end. The tweak serves variant
    // 1, the division and square root values variant 2, and r, program and routine variant 4.
    u128 a, b, b1;
    uint64_t division_result, sqrt_result, tweak;
    uint32_t r[RANDOM_MATH_REGISTERS];
    const random_math_instruction *program;
    random_math_routine routine;  // null: interpret
  };

  inline u128 soft_aes_round(const u128 &in, const u128 &key)
  {
    uint8_t blk[16], kb[16];
    store128(blk, in);
    store128(kb, key);
    crypto::soft_aes_round(blk, blk, kb);
    return load128(blk);
  }

  // Mixes the other three cells of j's 64-byte line; variant 4 also folds
  // them into c.
  inline void shuffle(uint8_t *pad, std::size_t j, const u128 &a0, const u128 &b, const u128 &b1, u128 &c, int variant)
  {
    // All three cells are read before any is written, because each store puts one cell's old value
    // into another. The XORs stay inside the 64-byte line: j = 0x50 touches 0x40, 0x70 and 0x60,
    // never j itself.
    const u128 x1 = load128(pad + (j ^ 0x10));
    const u128 x2 = load128(pad + (j ^ 0x20));
    const u128 x3 = load128(pad + (j ^ 0x30));
    store128(pad + (j ^ 0x10), x3 + b1);
    store128(pad + (j ^ 0x20), x1 + b);
    store128(pad + (j ^ 0x30), x2 + a0);
    if (variant == 4)
      c = c ^ x1 ^ x2 ^ x3;
  }

  // The main loop on the table path. The variant tests stay inside the loop;
  // they branch the same way in every iteration.
  void main_loop_soft(uint8_t *pad, loop_state &s, int variant)
  {
    u128 a = s.a, b = s.b, b1 = s.b1;
    uint64_t division_result = s.division_result, sqrt_result = s.sqrt_result;
    for (uint32_t it = 0; it < ITERATIONS; ++it)
    {
      // Both shuffles need the value a had when the iteration began, and variant 4 changes a
      // between them.
      const u128 a0 = a;
      const std::size_t j1 = a.lo & CELL_MASK;
      u128 c = soft_aes_round(load128(pad + j1), a);
      if (variant >= 2)
        shuffle(pad, j1, a0, b, b1, c, variant);
      // Has to follow the shuffle, since in variant 4 the stored value includes the neighbours
      // folded into c.
      store128(pad + j1, b ^ c);
      if (variant == 1)
      {
        uint8_t &t = pad[j1 + 11];
        // Picks one of eight 2-bit entries by bits 0, 4 and 5 of the byte, and flips bits 4 and 5
        // with it. For t = 0x31, k is 7, the shifted table is 0x1D, the mask leaves 0x10, and t
        // becomes 0x21.
        const uint8_t k = uint8_t(((t >> 3) & 6) | (t & 1));
        t = uint8_t(t ^ ((0x75310 >> (2 * k)) & 0x30));
      }

      // The second address comes from c and can fall on the same line as the first, so this read
      // must stay after all writes of the first half.
      const std::size_t j2 = c.lo & CELL_MASK;
      u128 d = load128(pad + j2);
      if (variant == 2)
      {
        // Uses the division and square root results of the previous iteration; the new ones are
        // computed just below for the next.
        d.lo ^= division_result ^ (sqrt_result << 32);
        // The OR sets bits 31 and 0, so the divisor is never zero. The quotient can still exceed
        // 32 bits and is cut, while the remainder always fits. With c.lo and sqrt_result 0 and
        // c.hi = 0x80000002, quotient and remainder are both 1 and division_result is 0x100000001.
        const uint64_t divisor = ((c.lo + (sqrt_result << 1)) & 0xFFFFFFFFull) | 0x80000001ull;
        division_result = (c.hi / divisor & 0xFFFFFFFFull) + ((c.hi % divisor) << 32);
        sqrt_result = variant2_integer_sqrt(c.lo + division_result);
      }
      else if (variant == 4)
      {
        uint32_t *r = s.r;
        // The sums wrap at 32 bits before they are widened. They use the registers as the previous
        // iteration left them, so this must come before the program runs.
        d.lo ^= uint64_t(r[0] + r[1]) | (uint64_t(r[2] + r[3]) << 32);
        // Registers 0 to 3 carry over from one iteration to the next, while 4 to 8 are loaded
        // afresh from a, b and b1 as inputs of the random program.
        r[4] = uint32_t(a.lo);
        r[5] = uint32_t(a.hi);
        r[6] = uint32_t(b.lo);
        r[7] = uint32_t(b1.lo);
        r[8] = uint32_t(b1.hi);
        if (s.routine)
          s.routine(r);
        else
          random_math_run(s.program, r);
        a.lo ^= uint64_t(r[2]) | (uint64_t(r[3]) << 32);
        a.hi ^= uint64_t(r[0]) | (uint64_t(r[1]) << 32);
      }

      const unsigned __int128 product = (unsigned __int128)c.lo * d.lo;
      uint64_t hi = uint64_t(product >> 64), lo = uint64_t(product);
      if (variant == 2)
      {
        // Both neighbour steps come before the shuffle, which overwrites these cells: the product
        // is mixed into the first one, then the second one is mixed into the product.
        uint8_t *n1 = pad + (j2 ^ 0x10);
        const u128 x1 = load128(n1);
        store128(n1, {x1.lo ^ hi, x1.hi ^ lo});
        const u128 x2 = load128(pad + (j2 ^ 0x20));
        hi ^= x2.lo;
        lo ^= x2.hi;
      }
      if (variant >= 2)
        shuffle(pad, j2, a0, b, b1, c, variant);

      // The halves cross over: the high half of the product is added to the low half of a, and the
      // low half to the high one.
      a.lo += hi;
      a.hi += lo;
      store128(pad + j2, a);
      if (variant == 1)
      {
        // Only the upper half of the stored cell takes the tweak; a itself goes on without it.
        const uint64_t h = load64(pad + j2 + 8) ^ s.tweak;
        std::memcpy(pad + j2 + 8, &h, 8);
      }
      a = a ^ d;
      // Must run before b is replaced, so that b1 holds the b of one iteration earlier.
      if (variant >= 2)
        b1 = b;
      b = c;
    }
    s.a = a;
    s.b = b;
    s.b1 = b1;
  }

  // The same loop on the AES instructions, with the working values kept in
  // vector registers: the loop is bound by the latency of its dependent
  // scratchpad reads, and round trips through integer registers add to it.
  // It must compute exactly what main_loop_soft computes; the tests compare them.
  __attribute__((target("aes,sse2"))) inline __m128i cell(uint8_t *pad, std::size_t j)
  {
    // The aligned load needs a 16-byte aligned pad as well as an aligned j. CELL_MASK and the XORs
    // with 0x10, 0x20 and 0x30 take care of j.
    return _mm_load_si128(reinterpret_cast<const __m128i *>(pad + j));
  }

  __attribute__((target("aes,sse2"))) inline void set_cell(uint8_t *pad, std::size_t j, __m128i v)
  {
    _mm_store_si128(reinterpret_cast<__m128i *>(pad + j), v);
  }

  __attribute__((target("aes,sse2"))) inline uint64_t lo64(__m128i v) { return uint64_t(_mm_cvtsi128_si64(v)); }
  __attribute__((target("aes,sse2"))) inline uint64_t hi64(__m128i v)
  {
    // SSE2 can move only the low half to an integer register, so the high half is first copied
    // down.
    return uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
  }

  __attribute__((target("aes,sse2"))) inline void shuffle_hw(uint8_t *pad, std::size_t j, __m128i a0, __m128i b,
                                                             __m128i b1, __m128i &c, int variant)
  {
    const __m128i x1 = cell(pad, j ^ 0x10), x2 = cell(pad, j ^ 0x20), x3 = cell(pad, j ^ 0x30);
    set_cell(pad, j ^ 0x10, _mm_add_epi64(x3, b1));
    set_cell(pad, j ^ 0x20, _mm_add_epi64(x1, b));
    set_cell(pad, j ^ 0x30, _mm_add_epi64(x2, a0));
    if (variant == 4)
      c = _mm_xor_si128(c, _mm_xor_si128(x1, _mm_xor_si128(x2, x3)));
  }

  __attribute__((target("aes,sse2"))) void main_loop_hw(uint8_t *pad, loop_state &s, int variant)
  {
    __m128i a = _mm_set_epi64x(int64_t(s.a.hi), int64_t(s.a.lo));
    __m128i b = _mm_set_epi64x(int64_t(s.b.hi), int64_t(s.b.lo));
    __m128i b1 = _mm_set_epi64x(int64_t(s.b1.hi), int64_t(s.b1.lo));
    uint64_t division_result = s.division_result, sqrt_result = s.sqrt_result;
    // _mm_set_epi64x takes the high half first, so the tweak lands in the upper eight bytes, as on
    // the table path.
    const __m128i tweak = _mm_set_epi64x(int64_t(s.tweak), 0);
    for (uint32_t it = 0; it < ITERATIONS; ++it)
    {
      const __m128i a0 = a;
      const std::size_t j1 = lo64(a) & CELL_MASK;
      __m128i c = _mm_aesenc_si128(cell(pad, j1), a);
      if (variant >= 2)
        shuffle_hw(pad, j1, a0, b, b1, c, variant);
      set_cell(pad, j1, _mm_xor_si128(b, c));
      if (variant == 1)
      {
        uint8_t &t = pad[j1 + 11];
        const uint8_t k = uint8_t(((t >> 3) & 6) | (t & 1));
        t = uint8_t(t ^ ((0x75310 >> (2 * k)) & 0x30));
      }

      const uint64_t c_lo = lo64(c);
      const std::size_t j2 = c_lo & CELL_MASK;
      __m128i d = cell(pad, j2);
      if (variant == 2)
      {
        // _mm_cvtsi64_si128 clears the upper half, so only the low half of d changes.
        d = _mm_xor_si128(d, _mm_cvtsi64_si128(int64_t(division_result ^ (sqrt_result << 32))));
        const uint64_t c_hi = hi64(c);
        const uint64_t divisor = ((c_lo + (sqrt_result << 1)) & 0xFFFFFFFFull) | 0x80000001ull;
        division_result = (c_hi / divisor & 0xFFFFFFFFull) + ((c_hi % divisor) << 32);
        sqrt_result = variant2_integer_sqrt(c_lo + division_result);
      }
      else if (variant == 4)
      {
        uint32_t *r = s.r;
        d = _mm_xor_si128(d, _mm_cvtsi64_si128(int64_t(uint64_t(r[0] + r[1]) | (uint64_t(r[2] + r[3]) << 32))));
        r[4] = uint32_t(lo64(a));
        r[5] = uint32_t(hi64(a));
        r[6] = uint32_t(lo64(b));
        r[7] = uint32_t(lo64(b1));
        r[8] = uint32_t(hi64(b1));
        if (s.routine)
          s.routine(r);
        else
          random_math_run(s.program, r);
        a = _mm_xor_si128(a, _mm_set_epi64x(int64_t(uint64_t(r[0]) | (uint64_t(r[1]) << 32)),
                                            int64_t(uint64_t(r[2]) | (uint64_t(r[3]) << 32))));
      }

      const unsigned __int128 product = (unsigned __int128)c_lo * lo64(d);
      // The product goes in with its halves swapped, its high part in the low lane, so that one
      // vector addition does the crossed additions to a.
      __m128i hl = _mm_set_epi64x(int64_t(uint64_t(product)), int64_t(uint64_t(product >> 64)));
      if (variant == 2)
      {
        // The neighbour takes (hi, lo) swapped into its halves, then (hi, lo)
        // takes the next neighbour's halves.
        set_cell(pad, j2 ^ 0x10, _mm_xor_si128(cell(pad, j2 ^ 0x10), hl));
        hl = _mm_xor_si128(hl, cell(pad, j2 ^ 0x20));
      }
      if (variant >= 2)
        shuffle_hw(pad, j2, a0, b, b1, c, variant);

      a = _mm_add_epi64(a, hl);
      set_cell(pad, j2, variant == 1 ? _mm_xor_si128(a, tweak) : a);
      a = _mm_xor_si128(a, d);
      if (variant >= 2)
        b1 = b;
      b = c;
    }
    s.a = {lo64(a), hi64(a)};
    s.b = {lo64(b), hi64(b)};
    s.b1 = {lo64(b1), hi64(b1)};
  }

  void hash_once(const void *data, size_t length, char *hash, int variant, int prehashed, uint64_t height, bool hw_aes,
                 bool jit)
  {
    if (!tls.scratchpad)
      cn_thread_buffers_allocate();
    uint8_t *pad = tls.scratchpad;

    // Folds the argument to the four supported behaviours: anything below 1 is 0, 3 acts as 2, and
    // anything above 4 acts as 4. The code below tests only for 0, 1, 2 and 4.
    variant = variant < 1 ? 0 : variant == 3 ? 2 : variant >= 4 ? 4 : variant;

    alignas(8) uint8_t state[200];
    // With prehashed set, data is taken as the Keccak state itself, and a shorter input is padded
    // with zeros.
    if (prehashed)
    {
      if (length > sizeof(state))
        fatal("Cryptonight prehashed state is longer than 200 bytes\n");
      std::memset(state, 0, sizeof(state));
      std::memcpy(state, data, length);
    }
    else
      keccak1600(static_cast<const uint8_t *>(data), length, state);

    uint8_t text[INIT_SIZE_BYTE];
    // Layout of the state: bytes 0 to 31 are the fill key, 32 to 63 the fold key, 64 to 191 the
    // text of both passes.
    std::memcpy(text, state + 64, sizeof(text));

    loop_state s{};
    random_math_instruction program[RANDOM_MATH_PROGRAM_SIZE];
    bool jit_in_use = false;
    if (variant == 1)
    {
      // The tweak reads eight bytes from offset 35 of the input, and 35 + 8 = 43. This holds for
      // prehashed input too, because the bytes come from data and not from the state.
      if (length < 43)
        fatal("Cryptonight variant 1 needs at least 43 bytes of data");
      s.tweak = load64(state + 192) ^ load64(static_cast<const uint8_t *>(data) + 35);
    }
    if (variant >= 2)
    {
      s.b1 = {load64(state + 64) ^ load64(state + 80), load64(state + 72) ^ load64(state + 88)};
      s.division_result = load64(state + 96);
      s.sqrt_result = load64(state + 104);
    }
    if (variant == 4)
    {
      // The four starting registers come from state bytes 96 to 111, the same bytes that seed the
      // division and square root values, which variant 4 does not read.
      for (int i = 0; i < 4; ++i)
        std::memcpy(&s.r[i], state + 96 + 4 * i, 4);
      random_math_generate(program, height);
      s.program = program;
      // The page is made writable, filled, then made executable, in that order and for every hash.
      // If either protection change fails, jit_in_use stays false and the interpreter runs; only a
      // failed compilation is fatal.
      if (jit && tls.code_window && platform::make_code_writable(tls.code_window, CODE_WINDOW_SIZE))
      {
        if (random_math_compile(program, tls.code_window, CODE_WINDOW_SIZE) != 0)
          fatal("Error generating CryptonightR code\n");
        jit_in_use = platform::make_code_executable(tls.code_window, CODE_WINDOW_SIZE);
      }
    }

    crypto::oaes_context *ctx = nullptr;
    if (hw_aes)
      explode_hw(state, text, pad);
    else
    {
      ctx = crypto::oaes_context_new();
      if (!ctx)
        fatal("Couldn't allocate the slow hash AES context\n");
      explode_soft(soft_round_keys(ctx, state), text, pad);
    }

    s.a = {load64(state) ^ load64(state + 32), load64(state + 8) ^ load64(state + 40)};
    s.b = {load64(state + 16) ^ load64(state + 48), load64(state + 24) ^ load64(state + 56)};
    {
      // The generated code borrows the stack pointer as r4: no signal handler
      // may run on this thread meanwhile. If signals cannot be blocked, the
      // interpreter computes the same digest.
      std::optional<platform::signal_block_guard> guard;
      if (jit_in_use)
      {
        // The guard lives in the enclosing block, so it is held for the whole loop and released
        // before the fold pass.
        guard.emplace();
        if (guard->active())
          s.routine = reinterpret_cast<random_math_routine>(reinterpret_cast<void *>(tls.code_window));
      }
      if (hw_aes)
        main_loop_hw(pad, s, variant);
      else
        main_loop_soft(pad, s, variant);
    }

    // The fold starts again from the original text in the state, not from the last blocks of the
    // fill.
    std::memcpy(text, state + 64, sizeof(text));
    if (hw_aes)
      implode_hw(state + 32, pad, text);
    else
    {
      implode_soft(soft_round_keys(ctx, state + 32), pad, text);
      crypto::oaes_context_free(&ctx);
    }

    // Only bytes 64 to 191 are replaced; the rest of the state enters the permutation unchanged.
    // The copy into lanes gives it real 64-bit words to work on.
    std::memcpy(state + 64, text, sizeof(text));
    uint64_t lanes[25];
    std::memcpy(lanes, state, sizeof(lanes));
    keccak_permutation(lanes);
    std::memcpy(state, lanes, sizeof(lanes));
    // The low two bits of the permuted state's first byte choose one of four final hashes, so the
    // choice is known only after all the other work.
    cn_final_hashes[state[0] & 3](state, sizeof(state), reinterpret_cast<uint8_t *>(hash));

    memwipe(state, sizeof(state));
    memwipe(lanes, sizeof(lanes));
    memwipe(text, sizeof(text));
    memwipe(&s, sizeof(s));
  }
}

namespace crypto
{
  namespace slow_hash_detail
  {
    // Unset, "0" and "no" leave the instruction path on; anything else,
    // even an empty value or "No", forces the tables.
    bool software_aes_forced_by(const char *value) { return value && !env_is_no(value); }

    // Only exactly "0" or "no" turn the code generator off.
    bool random_math_jit_by(const char *value) { return !env_is_no(value); }

    // Takes both switches from the caller instead of the environment, so each path can be run and
    // compared in one process. Pass hw_aes as true only where the processor has AES instructions.
    void cn_slow_hash_with(const void *data, size_t length, char *hash, int variant, int prehashed, uint64_t height,
                           bool hw_aes, bool jit)
    {
      hash_once(data, length, hash, variant, prehashed, height, hw_aes, jit);
    }
  }
}

extern "C" void cn_slow_hash(const void *data, size_t length, char *hash, int variant, int prehashed, uint64_t height)
{
  // Both switches are settled by the first hash, whatever its variant.
  const bool jit = use_random_math_jit();
  hash_once(data, length, hash, variant, prehashed, height, use_hardware_aes(), jit);
}

extern "C" void hash_allocate_state(void)
{
  // Allocating ahead is optional, since hash_once does it on demand. The test makes repeated calls
  // keep the buffers the thread already has.
  if (!tls.scratchpad)
    cn_thread_buffers_allocate();
  rx_allocate_thread_state();
}

extern "C" void hash_free_state(void)
{
  // Affects only the calling thread's buffers, so each thread that hashed has to call this itself;
  // hashing again afterwards simply allocates new ones.
  cn_thread_buffers_free();
  rx_release_thread_state();
}
