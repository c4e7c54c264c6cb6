/*
 * Computes Keccak with 0x01 padding, in one call or incrementally through a context. Input is
 * XORed into the first lanes of a 25-lane state block by block, the permutation runs after each
 * block, and the digest is copied from the front of the state. Blocks of 136 bytes take a fused
 * path picked by CPU features; other rates go lane by lane through keccakf. A context must pass
 * through keccak_init before its first update and takes no update once finished. Unsupported
 * digest lengths, too many rounds and late updates end the process.
 */
#include "crypto/keccak.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The sponge XORs message bytes straight into the lanes; the state's byte order is
// the lanes' little-endian order, which is the machine's on every target we build.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "keccak lanes are read as little-endian words");

namespace
{
  const uint64_t round_constants[KECCAK_ROUNDS] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
  };

  [[noreturn]] void bad_keccak_use()
  {
    fputs("Bad keccak use\n", stderr);
    _Exit(1);
  }

  // Input may start at any address, so the word is copied out; reading through a cast pointer
  // would break the alignment and aliasing rules.
  inline uint64_t load64(const uint8_t *p)
  {
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
  }

// n must lie in 1..63, because a shift by 64 is undefined; the lane that rotates by 0 is therefore
// written without this macro in the rounds. The operators also work element by element on vector
// types.
#define ROTL64(x, n) (((x) << (n)) | ((x) >> (64 - (n))))

// One round from lanes a0..a24 into e0..e24, and back: theta, rho and pi fused
// into the column reads, then chi and iota per output row. Alternating the two
// name sets keeps every lane in a local across the rounds.
#define ROUND_A_TO_E(rc) \
  do \
  { \
    c0 = a0 ^ a5 ^ a10 ^ a15 ^ a20; \
    c1 = a1 ^ a6 ^ a11 ^ a16 ^ a21; \
    c2 = a2 ^ a7 ^ a12 ^ a17 ^ a22; \
    c3 = a3 ^ a8 ^ a13 ^ a18 ^ a23; \
    c4 = a4 ^ a9 ^ a14 ^ a19 ^ a24; \
    d0 = c4 ^ ROTL64(c1, 1); \
    d1 = c0 ^ ROTL64(c2, 1); \
    d2 = c1 ^ ROTL64(c3, 1); \
    d3 = c2 ^ ROTL64(c4, 1); \
    d4 = c3 ^ ROTL64(c0, 1); \
    b0 = (a0 ^ d0); \
    b1 = ROTL64(a6 ^ d1, 44); \
    b2 = ROTL64(a12 ^ d2, 43); \
    b3 = ROTL64(a18 ^ d3, 21); \
    b4 = ROTL64(a24 ^ d4, 14); \
    e0 = b0 ^ (~b1 & b2) ^ (rc); \
    e1 = b1 ^ (~b2 & b3); \
    e2 = b2 ^ (~b3 & b4); \
    e3 = b3 ^ (~b4 & b0); \
    e4 = b4 ^ (~b0 & b1); \
    b0 = ROTL64(a3 ^ d3, 28); \
    b1 = ROTL64(a9 ^ d4, 20); \
    b2 = ROTL64(a10 ^ d0, 3); \
    b3 = ROTL64(a16 ^ d1, 45); \
    b4 = ROTL64(a22 ^ d2, 61); \
    e5 = b0 ^ (~b1 & b2); \
    e6 = b1 ^ (~b2 & b3); \
    e7 = b2 ^ (~b3 & b4); \
    e8 = b3 ^ (~b4 & b0); \
    e9 = b4 ^ (~b0 & b1); \
    b0 = ROTL64(a1 ^ d1, 1); \
    b1 = ROTL64(a7 ^ d2, 6); \
    b2 = ROTL64(a13 ^ d3, 25); \
    b3 = ROTL64(a19 ^ d4, 8); \
    b4 = ROTL64(a20 ^ d0, 18); \
    e10 = b0 ^ (~b1 & b2); \
    e11 = b1 ^ (~b2 & b3); \
    e12 = b2 ^ (~b3 & b4); \
    e13 = b3 ^ (~b4 & b0); \
    e14 = b4 ^ (~b0 & b1); \
    b0 = ROTL64(a4 ^ d4, 27); \
    b1 = ROTL64(a5 ^ d0, 36); \
    b2 = ROTL64(a11 ^ d1, 10); \
    b3 = ROTL64(a17 ^ d2, 15); \
    b4 = ROTL64(a23 ^ d3, 56); \
    e15 = b0 ^ (~b1 & b2); \
    e16 = b1 ^ (~b2 & b3); \
    e17 = b2 ^ (~b3 & b4); \
    e18 = b3 ^ (~b4 & b0); \
    e19 = b4 ^ (~b0 & b1); \
    b0 = ROTL64(a2 ^ d2, 62); \
    b1 = ROTL64(a8 ^ d3, 55); \
    b2 = ROTL64(a14 ^ d4, 39); \
    b3 = ROTL64(a15 ^ d0, 41); \
    b4 = ROTL64(a21 ^ d1, 2); \
    e20 = b0 ^ (~b1 & b2); \
    e21 = b1 ^ (~b2 & b3); \
    e22 = b2 ^ (~b3 & b4); \
    e23 = b3 ^ (~b4 & b0); \
    e24 = b4 ^ (~b0 & b1); \
  } while (0)

// The same round with the a and e names exchanged; a change in one macro must be made in the
// other, or even and odd rounds would differ.
#define ROUND_E_TO_A(rc) \
  do \
  { \
    c0 = e0 ^ e5 ^ e10 ^ e15 ^ e20; \
    c1 = e1 ^ e6 ^ e11 ^ e16 ^ e21; \
    c2 = e2 ^ e7 ^ e12 ^ e17 ^ e22; \
    c3 = e3 ^ e8 ^ e13 ^ e18 ^ e23; \
    c4 = e4 ^ e9 ^ e14 ^ e19 ^ e24; \
    d0 = c4 ^ ROTL64(c1, 1); \
    d1 = c0 ^ ROTL64(c2, 1); \
    d2 = c1 ^ ROTL64(c3, 1); \
    d3 = c2 ^ ROTL64(c4, 1); \
    d4 = c3 ^ ROTL64(c0, 1); \
    b0 = (e0 ^ d0); \
    b1 = ROTL64(e6 ^ d1, 44); \
    b2 = ROTL64(e12 ^ d2, 43); \
    b3 = ROTL64(e18 ^ d3, 21); \
    b4 = ROTL64(e24 ^ d4, 14); \
    a0 = b0 ^ (~b1 & b2) ^ (rc); \
    a1 = b1 ^ (~b2 & b3); \
    a2 = b2 ^ (~b3 & b4); \
    a3 = b3 ^ (~b4 & b0); \
    a4 = b4 ^ (~b0 & b1); \
    b0 = ROTL64(e3 ^ d3, 28); \
    b1 = ROTL64(e9 ^ d4, 20); \
    b2 = ROTL64(e10 ^ d0, 3); \
    b3 = ROTL64(e16 ^ d1, 45); \
    b4 = ROTL64(e22 ^ d2, 61); \
    a5 = b0 ^ (~b1 & b2); \
    a6 = b1 ^ (~b2 & b3); \
    a7 = b2 ^ (~b3 & b4); \
    a8 = b3 ^ (~b4 & b0); \
    a9 = b4 ^ (~b0 & b1); \
    b0 = ROTL64(e1 ^ d1, 1); \
    b1 = ROTL64(e7 ^ d2, 6); \
    b2 = ROTL64(e13 ^ d3, 25); \
    b3 = ROTL64(e19 ^ d4, 8); \
    b4 = ROTL64(e20 ^ d0, 18); \
    a10 = b0 ^ (~b1 & b2); \
    a11 = b1 ^ (~b2 & b3); \
    a12 = b2 ^ (~b3 & b4); \
    a13 = b3 ^ (~b4 & b0); \
    a14 = b4 ^ (~b0 & b1); \
    b0 = ROTL64(e4 ^ d4, 27); \
    b1 = ROTL64(e5 ^ d0, 36); \
    b2 = ROTL64(e11 ^ d1, 10); \
    b3 = ROTL64(e17 ^ d2, 15); \
    b4 = ROTL64(e23 ^ d3, 56); \
    a15 = b0 ^ (~b1 & b2); \
    a16 = b1 ^ (~b2 & b3); \
    a17 = b2 ^ (~b3 & b4); \
    a18 = b3 ^ (~b4 & b0); \
    a19 = b4 ^ (~b0 & b1); \
    b0 = ROTL64(e2 ^ d2, 62); \
    b1 = ROTL64(e8 ^ d3, 55); \
    b2 = ROTL64(e14 ^ d4, 39); \
    b3 = ROTL64(e15 ^ d0, 41); \
    b4 = ROTL64(e21 ^ d1, 2); \
    a20 = b0 ^ (~b1 & b2); \
    a21 = b1 ^ (~b2 & b3); \
    a22 = b2 ^ (~b3 & b4); \
    a23 = b3 ^ (~b4 & b0); \
    a24 = b4 ^ (~b0 & b1); \
  } while (0)

#define DECLARE_LANES(p)                                                                   \
  uint64_t p##0, p##1, p##2, p##3, p##4, p##5, p##6, p##7, p##8, p##9, p##10, p##11, p##12, \
    p##13, p##14, p##15, p##16, p##17, p##18, p##19, p##20, p##21, p##22, p##23, p##24

#define LOAD_LANES(st)                                                                     \
  a0 = st[0], a1 = st[1], a2 = st[2], a3 = st[3], a4 = st[4], a5 = st[5], a6 = st[6],      \
  a7 = st[7], a8 = st[8], a9 = st[9], a10 = st[10], a11 = st[11], a12 = st[12],           \
  a13 = st[13], a14 = st[14], a15 = st[15], a16 = st[16], a17 = st[17], a18 = st[18],     \
  a19 = st[19], a20 = st[20], a21 = st[21], a22 = st[22], a23 = st[23], a24 = st[24]

#define STORE_LANES(st, p)                                                                  \
  st[0] = p##0, st[1] = p##1, st[2] = p##2, st[3] = p##3, st[4] = p##4, st[5] = p##5,       \
  st[6] = p##6, st[7] = p##7, st[8] = p##8, st[9] = p##9, st[10] = p##10, st[11] = p##11,   \
  st[12] = p##12, st[13] = p##13, st[14] = p##14, st[15] = p##15, st[16] = p##16,           \
  st[17] = p##17, st[18] = p##18, st[19] = p##19, st[20] = p##20, st[21] = p##21,           \
  st[22] = p##22, st[23] = p##23, st[24] = p##24

  // Absorbs nblocks blocks of 136 bytes (17 lanes), permuting after each, with the
  // state held in locals throughout: the path of every hash the system computes.
  // Without input (absorb false) it is the bare permutation, applied nblocks times.
  template <bool absorb>
  inline __attribute__((always_inline)) void sponge_rate136(uint64_t st[25], const uint8_t *in, size_t nblocks)
  {
    DECLARE_LANES(a);
    DECLARE_LANES(e);
    uint64_t b0, b1, b2, b3, b4, c0, c1, c2, c3, c4, d0, d1, d2, d3, d4;
    LOAD_LANES(st);
    for (; nblocks > 0; --nblocks)
    {
      if (absorb)
      {
        // Only lanes 0 to 16 take input (17 * 8 = 136 bytes); lanes 17 to 24 are the capacity and
        // change through the permutation alone.
        a0 ^= load64(in + 0), a1 ^= load64(in + 8), a2 ^= load64(in + 16), a3 ^= load64(in + 24);
        a4 ^= load64(in + 32), a5 ^= load64(in + 40), a6 ^= load64(in + 48), a7 ^= load64(in + 56);
        a8 ^= load64(in + 64), a9 ^= load64(in + 72), a10 ^= load64(in + 80), a11 ^= load64(in + 88);
        a12 ^= load64(in + 96), a13 ^= load64(in + 104), a14 ^= load64(in + 112);
        a15 ^= load64(in + 120), a16 ^= load64(in + 128);
        in += KECCAK_RATE;
      }
      // Each pass does two rounds and leaves the state back in the a lanes, which the next block
      // and the final store rely on; this needs KECCAK_ROUNDS to be even.
      for (int r = 0; r < KECCAK_ROUNDS; r += 2)
      {
        ROUND_A_TO_E(round_constants[r]);
        ROUND_E_TO_A(round_constants[r + 1]);
      }
    }
    STORE_LANES(st, a);
  }

  // Chi is a NOT-AND per lane; with BMI1 the compiler makes it one ANDN, which
  // is worth about a fifth of the permutation's time. The choice is made once.
  void absorb_rate136_generic(uint64_t st[25], const uint8_t *in, size_t nblocks)
  {
    sponge_rate136<true>(st, in, nblocks);
  }
  void permute_generic(uint64_t st[25])
  {
    sponge_rate136<false>(st, nullptr, 1);
  }
#if defined(__x86_64__)
  // The always_inline sponge is compiled anew inside this function with BMI1 enabled, so it must
  // run only on a CPU that has it; impl() checks that.
  __attribute__((target("bmi"))) void absorb_rate136_bmi(uint64_t st[25], const uint8_t *in, size_t nblocks)
  {
    sponge_rate136<true>(st, in, nblocks);
  }
  __attribute__((target("bmi"))) void permute_bmi(uint64_t st[25])
  {
    sponge_rate136<false>(st, nullptr, 1);
  }
#endif

  struct permutation_impl
  {
    void (*absorb)(uint64_t st[25], const uint8_t *in, size_t nblocks);
    void (*permute)(uint64_t st[25]);
  };

  // A function-local static is initialised on first use, under the language's thread-safety
  // guarantee, so hashing works at any point of start-up and from several threads.
  const permutation_impl &impl()
  {
    static const permutation_impl chosen = [] {
#if defined(__x86_64__)
      // May run before main, from another unit's static initialiser.
      __builtin_cpu_init();
      if (__builtin_cpu_supports("bmi"))
        return permutation_impl{absorb_rate136_bmi, permute_bmi};
#endif
      return permutation_impl{absorb_rate136_generic, permute_generic};
    }();
    return chosen;
  }

#if defined(__x86_64__)
  // Eight states side by side, one per 64-bit element of a 512-bit register:
  // the rounds above run unchanged on vectors, and AVX-512 has the rotate and
  // the and-not in one instruction each. Worth it where a caller has many
  // short, independent inputs, such as one IV per stored entry.
  typedef uint64_t lanes_x8 __attribute__((vector_size(64)));

#define FOR_EACH_LANE(M)                                                                         \
  M(0) M(1) M(2) M(3) M(4) M(5) M(6) M(7) M(8) M(9) M(10) M(11) M(12) M(13) M(14) M(15) M(16) \
  M(17) M(18) M(19) M(20) M(21) M(22) M(23) M(24)

  // st must point to eight whole states, and the CPU must have AVX-512F; keccak_permutations
  // checks both. The states are updated in place, each with the result that a single permutation
  // would give.
  __attribute__((target("avx512f"))) void permute_x8_avx512(uint64_t (*st)[25])
  {
    // Lane-major copy: row i holds lane i of the eight states.
    alignas(64) uint64_t rows[25][8];
    // Transposes so that one vector holds the same lane of all eight states: st[3][7] goes to
    // rows[7][3], element 3 of vector a7.
    for (int k = 0; k < 8; ++k)
      for (int i = 0; i < 25; ++i)
        rows[i][k] = st[k][i];
#define DECLARE_VECTOR_LANE(i) lanes_x8 a##i, e##i;
#define LOAD_VECTOR_LANE(i) memcpy(&a##i, rows[i], sizeof(a##i));
#define STORE_VECTOR_LANE(i) memcpy(rows[i], &a##i, sizeof(a##i));
    FOR_EACH_LANE(DECLARE_VECTOR_LANE)
    lanes_x8 b0, b1, b2, b3, b4, c0, c1, c2, c3, c4, d0, d1, d2, d3, d4;
    FOR_EACH_LANE(LOAD_VECTOR_LANE)
    for (int r = 0; r < KECCAK_ROUNDS; r += 2)
    {
      ROUND_A_TO_E(round_constants[r]);
      ROUND_E_TO_A(round_constants[r + 1]);
    }
    FOR_EACH_LANE(STORE_VECTOR_LANE)
#undef DECLARE_VECTOR_LANE
#undef LOAD_VECTOR_LANE
#undef STORE_VECTOR_LANE
    for (int k = 0; k < 8; ++k)
      for (int i = 0; i < 25; ++i)
        st[k][i] = rows[i][k];
  }
#undef FOR_EACH_LANE

  bool has_avx512f()
  {
    static const bool supported = [] {
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f") != 0;
    }();
    return supported;
  }
#endif

  void absorb_rate136(uint64_t st[25], const uint8_t *in, size_t nblocks)
  {
    if (nblocks > 0)
      impl().absorb(st, in, nblocks);
  }

  void absorb_blocks(uint64_t st[25], const uint8_t *in, size_t nblocks, size_t rsiz)
  {
    if (rsiz == KECCAK_RATE)
    {
      absorb_rate136(st, in, nblocks);
      return;
    }
    for (; nblocks > 0; --nblocks, in += rsiz)
    {
      // Rates other than 136 come only from keccak, where they are multiples of 8, so whole lanes
      // cover the block; a 64-byte digest has rate 72 and fills 9 lanes.
      for (size_t i = 0; i < rsiz / 8; ++i)
        st[i] ^= load64(in + 8 * i);
      keccakf(st, KECCAK_ROUNDS);
    }
  }
}

extern "C" {

// Runs the first `rounds` rounds: zero or fewer leave st unchanged, more than KECCAK_ROUNDS ends
// the process, and the full number takes the path chosen for this CPU.
void keccakf(uint64_t st[25], int rounds)
{
  if (rounds > KECCAK_ROUNDS)
    bad_keccak_use();
  if (rounds <= 0)
    return;
  if (rounds == KECCAK_ROUNDS)
  {
    impl().permute(st);
    return;
  }
  DECLARE_LANES(a);
  DECLARE_LANES(e);
  uint64_t b0, b1, b2, b3, b4, c0, c1, c2, c3, c4, d0, d1, d2, d3, d4;
  LOAD_LANES(st);
  int r = 0;
  // Pairs first, then a single round if one is left: with rounds = 5, r goes 0, 2, 4, and round 4
  // leaves its result in the e lanes.
  for (; r + 1 < rounds; r += 2)
  {
    ROUND_A_TO_E(round_constants[r]);
    ROUND_E_TO_A(round_constants[r + 1]);
  }
  if (r < rounds)
  {
    ROUND_A_TO_E(round_constants[r]);
    STORE_LANES(st, e);
    return;
  }
  STORE_LANES(st, a);
}

void keccak_permutation(uint64_t st[25])
{
  impl().permute(st);
}

void keccak_permutations(uint64_t (*states)[25], size_t count)
{
#if defined(__x86_64__)
  // With AVX-512F, 19 states make two vector batches and leave 3 for the loop below; without it
  // all 19 go there. The results do not depend on the split.
  if (has_avx512f())
    for (; count >= 8; count -= 8, states += 8)
      permute_x8_avx512(states);
#endif
  for (; count > 0; --count, ++states)
    impl().permute(*states);
}

void keccak(const uint8_t *in, size_t inlen, uint8_t *md, int mdlen)
{
  // Only these lengths produce output; checking them first also keeps mdlen 100
  // (rate 0) from absorbing forever.
  if (!(mdlen == KECCAK_STATE_BYTES || (mdlen >= 32 && mdlen <= 96 && mdlen % 8 == 0)))
    bad_keccak_use();
  // The capacity is twice the digest length: 32 bytes give rate 136, 48 give 104, 64 give 72, 96
  // give 8. A request for the whole state uses rate 136.
  const size_t rsiz = mdlen == KECCAK_STATE_BYTES ? KECCAK_RATE : 200 - 2 * static_cast<size_t>(mdlen);

  uint64_t st[25] = {};
  const size_t nblocks = inlen / rsiz;
  absorb_blocks(st, in, nblocks, rsiz);
  in += nblocks * rsiz;
  inlen -= nblocks * rsiz;

  uint8_t last[KECCAK_RATE];
  // With nothing left over, in may be null, which memcpy must not receive even for zero bytes.
  if (inlen > 0)
    memcpy(last, in, inlen);
  // inlen is below rsiz here, so the 0x01 always fits; an input that fills its blocks exactly gets
  // one more block of padding alone.
  last[inlen] = 1;
  memset(last + inlen + 1, 0, rsiz - inlen - 1);
  // OR, not assignment: when inlen is rsiz - 1, the two padding marks share this byte and give
  // 0x81.
  last[rsiz - 1] |= 0x80;
  absorb_blocks(st, last, 1, rsiz);

  // The output is read directly from the state, with no further permutation, even where mdlen
  // exceeds the rate, as for the whole state. It is written last, so md may overlap the input.
  memcpy(md, st, static_cast<size_t>(mdlen));
}

void keccak1600(const uint8_t *in, size_t inlen, uint8_t *md)
{
  keccak(in, inlen, md, KECCAK_STATE_BYTES);
}

void keccak1600_state(uint64_t st[25], const uint8_t *in, size_t inlen)
{
  keccak(in, inlen, reinterpret_cast<uint8_t *>(st), KECCAK_STATE_BYTES);
}

void keccak_init(keccak_context *ctx)
{
  memset(ctx, 0, sizeof(*ctx));
}

void keccak_update(keccak_context *ctx, const uint8_t *in, size_t inlen)
{
  if (ctx->rest & KECCAK_FINISHED)
    bad_keccak_use();
  size_t pos = static_cast<size_t>(ctx->rest);
  // rest is the number of bytes waiting in buffer, set here for both exits below. Example: 100
  // waiting and 50 new give 150 % 136 = 14; 36 bytes complete the block, it is absorbed, and the
  // last 14 land at the start of buffer.
  ctx->rest = (pos + inlen) % KECCAK_RATE;
  if (pos > 0)
  {
    const size_t take = KECCAK_RATE - pos;
    if (inlen < take)
    {
      if (inlen > 0)
        memcpy(ctx->buffer + pos, in, inlen);
      return;
    }
    memcpy(ctx->buffer + pos, in, take);
    absorb_blocks(ctx->state, ctx->buffer, 1, KECCAK_RATE);
    in += take;
    inlen -= take;
  }
  const size_t nblocks = inlen / KECCAK_RATE;
  absorb_blocks(ctx->state, in, nblocks, KECCAK_RATE);
  in += nblocks * KECCAK_RATE;
  inlen -= nblocks * KECCAK_RATE;
  if (inlen > 0)
    memcpy(ctx->buffer, in, inlen);
}

void keccak_finish(keccak_context *ctx, uint8_t *md)
{
  // The first call pads and absorbs; later ones skip that and return the same 32 bytes, because
  // the state is no longer touched. A null md only closes the context.
  if (!(ctx->rest & KECCAK_FINISHED))
  {
    const size_t pos = static_cast<size_t>(ctx->rest);
    // pos is below the rate, so there is room for the padding; the memset also clears bytes of
    // earlier blocks that would otherwise enter the hash.
    memset(ctx->buffer + pos, 0, KECCAK_RATE - pos);
    ctx->buffer[pos] |= 0x01;
    ctx->buffer[KECCAK_RATE - 1] |= 0x80;
    absorb_blocks(ctx->state, ctx->buffer, 1, KECCAK_RATE);
    ctx->rest = KECCAK_FINISHED;
  }
  if (md != nullptr)
    memcpy(md, ctx->state, 32);
}

// Digest length 32 selects rate 136, the same block size and padding as the context functions, so
// both ways give equal digests for equal input.
void cn_fast_hash(const void *data, size_t length, void *hash)
{
  keccak(static_cast<const uint8_t *>(data), length, static_cast<uint8_t *>(hash), 32);
}
}
