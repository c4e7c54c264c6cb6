/*
 * XORs data with a ChaCha key stream of 8 or 20 rounds, using a one-block scalar kernel or an
 * eight-block kernel built for AVX2 and for AVX-512VL. A call builds a 16-word state from key, IV
 * and starting block, lets the vector kernel consume whole 512-byte groups, and has the scalar
 * loop continue from the counter the vector kernel left in the state. A second path computes just
 * block 0 for many IVs under one key, eight streams at a time. The state lives on the stack, so
 * calls share nothing but the kernel choice, which is made once. Key derivation from arbitrary
 * data, by repeated slow hashing, comes last.
 */
#include "crypto/chacha.h"
#include "crypto/chacha_streams.h"

#include <cstring>
#include <immintrin.h>

#include "crypto/slow-hash.h"
#include "platform/cpu.h"

namespace
{
  inline uint32_t load32(const uint8_t *p)
  {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;  // the build is little-endian x86-64, as the word order requires
  }

  // n must be from 1 to 31: a count of 0 would shift right by 32, which is undefined. The rounds
  // use 16, 12, 8 and 7.
  inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

  // Words 0 to 3 are constants, 4 to 11 the key, 12 and 13 the 64-bit block counter with the low
  // half first, and 14 and 15 the IV. The wipes and the vector code rely on these positions.
  struct chacha_state
  {
    uint32_t w[16];
  };

  // Reads 32 key bytes and 8 IV bytes and sets the counter to zero; a stream that starts later is
  // moved on with advance_counter afterwards.
  void init_state(chacha_state &s, const uint8_t *key, const uint8_t *iv)
  {
    // Four characters per word, low byte first: 0x61707865 is stored as e, x, p, a.
    s.w[0] = 0x61707865;  // "expand 32-byte k"
    s.w[1] = 0x3320646e;
    s.w[2] = 0x79622d32;
    s.w[3] = 0x6b206574;
    for (int i = 0; i < 8; ++i)
      s.w[4 + i] = load32(key + 4 * i);
    s.w[12] = 0;
    s.w[13] = 0;
    s.w[14] = load32(iv);
    s.w[15] = load32(iv + 4);
  }

  // The halves are joined so that a carry reaches word 13: from w[12] = 0xffffffff and w[13] = 0,
  // one block more gives 0 and 1. A 32-bit add on w[12] alone would repeat the key stream after
  // 2^32 blocks.
  inline void advance_counter(chacha_state &s, uint64_t blocks)
  {
    const uint64_t c = ((uint64_t(s.w[13]) << 32) | s.w[12]) + blocks;
    s.w[12] = uint32_t(c);
    s.w[13] = uint32_t(c >> 32);
  }

// The quarter round expands to several bare statements, so it can't be the body of an if or loop
// without braces. Its arguments are updated in place and must be assignable.
#define QR(a, b, c, d)  \
  a += b;               \
  d = rotl(d ^ a, 16);  \
  c += d;               \
  b = rotl(b ^ c, 12);  \
  a += b;               \
  d = rotl(d ^ a, 8);   \
  c += d;               \
  b = rotl(b ^ c, 7)

  // Writes the 64 key stream bytes for the counter now in s. The state is left alone, so a caller
  // that wants the next block has to advance the counter itself.
  void block(const chacha_state &s, int rounds, uint8_t *out)
  {
    uint32_t x[16];
    std::memcpy(x, s.w, sizeof(x));
    // One pass is a column round followed by a diagonal round, so the number of rounds must be
    // even: 20 means ten passes.
    for (int i = 0; i < rounds; i += 2)
    {
      QR(x[0], x[4], x[8], x[12]);
      QR(x[1], x[5], x[9], x[13]);
      QR(x[2], x[6], x[10], x[14]);
      QR(x[3], x[7], x[11], x[15]);
      // The diagonals: each group steps one column to the right per row, which mixes the four
      // columns that the previous four calls kept apart.
      QR(x[0], x[5], x[10], x[15]);
      QR(x[1], x[6], x[11], x[12]);
      QR(x[2], x[7], x[8], x[13]);
      QR(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i)
    {
      // Adding the input state is essential: the rounds alone are reversible, so without it the
      // output could be run backwards to the key.
      const uint32_t v = x[i] + s.w[i];
      std::memcpy(out + 4 * i, &v, 4);
    }
  }
#undef QR

  // Whole 64-byte blocks one at a time, then the tail through a scratch block.
  void xor_scalar(chacha_state &s, int rounds, const uint8_t *in, uint8_t *out, std::size_t length)
  {
    uint8_t ks[64];
    while (length > 0)
    {
      block(s, rounds, ks);
      // The counter moves by one even when only part of the block is used, so a later call can't
      // resume inside a block.
      advance_counter(s, 1);
      // A length of 100 takes 64 bytes and then 36. The unused rest of the last key stream block
      // is dropped.
      const std::size_t n = length < 64 ? length : 64;
      for (std::size_t i = 0; i < n; ++i)
        out[i] = uint8_t(in[i] ^ ks[i]);
      in += n;
      out += n;
      length -= n;
    }
    // Key stream XORed with the output gives back the input, so it's cleared from the stack like a
    // secret.
    memwipe(ks, sizeof(ks));
  }

  // Eight blocks side by side: vector register i holds state word i of all
  // eight blocks, so each quarter round is eight quarter rounds at once.
  __attribute__((target("avx2"))) inline __m256i rot16(__m256i x)
  {
    // Indices 2, 3, 0, 1 swap the halves of each 32-bit word, doing in one shuffle what would take
    // two shifts and an OR. The pattern appears twice because the shuffle works within each
    // 128-bit half.
    const __m256i m = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4, 5,
                                       10, 11, 8, 9, 14, 15, 12, 13);
    return _mm256_shuffle_epi8(x, m);
  }

  __attribute__((target("avx2"))) inline __m256i rot8(__m256i x)
  {
    // Moving byte 3 to the bottom of each word is a left rotation by 8: 0x11223344 becomes
    // 0x22334411.
    const __m256i m = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2, 7, 4, 5, 6,
                                       11, 8, 9, 10, 15, 12, 13, 14);
    return _mm256_shuffle_epi8(x, m);
  }

  // For 12 and 7, which are not whole bytes and so can't be done by a byte shuffle. N is a
  // template argument so that the shift counts are constants.
  template <int N>
  __attribute__((target("avx2"))) inline __m256i rotn(__m256i x)
  {
    return _mm256_or_si256(_mm256_slli_epi32(x, N), _mm256_srli_epi32(x, 32 - N));
  }

  // One instruction per rotation where AVX-512VL is present.
  template <int N>
  __attribute__((target("avx2,avx512f,avx512vl"))) inline __m256i rotn_vl(__m256i x)
  {
    return _mm256_rol_epi32(x, N);
  }

  // lo and hi are key stream bytes 0 to 31 and 32 to 63 of one block. Both halves of the input are
  // loaded before either is stored, so in and out may be the same buffer.
  __attribute__((target("avx2"))) inline void xor_out(__m256i lo, __m256i hi, const uint8_t *in, uint8_t *out)
  {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_xor_si256(a, lo));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), _mm256_xor_si256(b, hi));
  }

  // Turns 8 vectors of (one word, 8 blocks) into 8 vectors of (8 words, one
  // block); out[b] receives words r[0..7] of block b.
  __attribute__((target("avx2"))) inline void transpose8(const __m256i *r, __m256i *out)
  {
    // The unpack instructions work within 128-bit halves. After this step the low half of t0 holds
    // words 0 and 1 of blocks 0 and 1, and its high half the same words of blocks 4 and 5.
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    // Now each half holds four words of one block: u0 has words 0 to 3 of block 0 below and of
    // block 4 above, while u4 has words 4 to 7 of the same two blocks.
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    // 0x20 joins the two low halves and 0x31 the two high ones, so u0 and u4 yield blocks 0 and 4.
    // That is why the outputs are filled in pairs four apart.
    out[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    out[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    out[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    out[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    out[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    out[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    out[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    out[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
  }

  // The eight-block kernel, once per instruction set: the two copies differ
  // only in ROT, and each must be compiled for its own target so that the
  // AVX2 copy never contains an AVX-512 instruction. It processes as many
  // groups of 8 blocks as `length` holds and returns the bytes done.
#define QR8(a, b, c, d)                                  \
  x[a] = _mm256_add_epi32(x[a], x[b]);                   \
  x[d] = rot16(_mm256_xor_si256(x[d], x[a]));            \
  x[c] = _mm256_add_epi32(x[c], x[d]);                   \
  x[b] = ROT(12, _mm256_xor_si256(x[b], x[c]));          \
  x[a] = _mm256_add_epi32(x[a], x[b]);                   \
  x[d] = rot8(_mm256_xor_si256(x[d], x[a]));             \
  x[c] = _mm256_add_epi32(x[c], x[d]);                   \
  x[b] = ROT(7, _mm256_xor_si256(x[b], x[c]))

// Eight blocks from their input states `base`, one block per lane: after
// it, first[b] and second[b] hold the two halves of block b's key stream.
#define EIGHT_BLOCKS_FROM(rounds)                        \
  __m256i x[16];                                         \
  for (int i = 0; i < 16; ++i)                           \
    x[i] = base[i];                                      \
  for (int r = 0; r < (rounds); r += 2)                  \
  {                                                      \
    QR8(0, 4, 8, 12);                                    \
    QR8(1, 5, 9, 13);                                    \
    QR8(2, 6, 10, 14);                                   \
    QR8(3, 7, 11, 15);                                   \
    QR8(0, 5, 10, 15);                                   \
    QR8(1, 6, 11, 12);                                   \
    QR8(2, 7, 8, 13);                                    \
    QR8(3, 4, 9, 14);                                    \
  }                                                      \
  for (int i = 0; i < 16; ++i)                           \
    x[i] = _mm256_add_epi32(x[i], base[i]);              \
  __m256i first[8], second[8];                           \
  transpose8(x, first);                                  \
  transpose8(x + 8, second)

// Expects s, in, out, length, Rounds and ROT where it is expanded, and ends in a return. AVX2
// compares signed values only, so flipping the top bits makes the wrap test unsigned. With a low
// counter word of 0xfffffffe, lanes 0 and 1 hold 0xfffffffe and 0xffffffff, while lanes 2 to 7
// wrap to 0 to 5 and get a carry into word 13. The shared state advances by 8 per group, which
// leaves it ready for the scalar loop.
#define XOR_EIGHT_BLOCKS_BODY                                                                         \
  std::size_t done = 0;                                                                               \
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);                                     \
  while (length - done >= 512)                                                                        \
  {                                                                                                   \
    __m256i base[16];                                                                                 \
    for (int i = 0; i < 16; ++i)                                                                      \
      base[i] = _mm256_set1_epi32(int(s.w[i]));                                                       \
    /* 64-bit counter per lane: the low words may wrap within the group. */                          \
    const __m256i lo = _mm256_add_epi32(base[12], lane);                                              \
    const __m256i sign = _mm256_set1_epi32(int(0x80000000u));                                         \
    const __m256i wrapped = _mm256_cmpgt_epi32(_mm256_xor_si256(base[12], sign), _mm256_xor_si256(lo, sign)); \
    base[12] = lo;                                                                                    \
    base[13] = _mm256_sub_epi32(base[13], wrapped); /* wrapped lanes are -1: adds the carry */        \
    EIGHT_BLOCKS_FROM(Rounds);                                                                        \
    for (int b = 0; b < 8; ++b)                                                                       \
      xor_out(first[b], second[b], in + done + 64 * b, out + done + 64 * b);                          \
    advance_counter(s, 8);                                                                            \
    done += 512;                                                                                      \
  }                                                                                                   \
  return done

  // Must run only on a processor with these extensions. flatten asks for the helpers to be inlined
  // here, and the fixed Rounds gives the round loop a constant count.
  template <int Rounds>
  __attribute__((target("avx2,avx512f,avx512vl"), flatten)) std::size_t xor_avx512vl(chacha_state &s, const uint8_t *in,
                                                                                     uint8_t *out, std::size_t length)
  {
// QR8 looks up ROT when it is expanded, so the definition in force at this point decides which
// rotation the kernel gets.
#define ROT(n, v) rotn_vl<n>(v)
    XOR_EIGHT_BLOCKS_BODY;
#undef ROT
  }

  // Same contract as the AVX-512VL version: returns a multiple of 512, possibly 0, and leaves the
  // remaining bytes, fewer than 512, to the caller.
  template <int Rounds>
  __attribute__((target("avx2"), flatten)) std::size_t xor_avx2(chacha_state &s, const uint8_t *in, uint8_t *out,
                                                                std::size_t length)
  {
#define ROT(n, v) rotn<n>(v)
    XOR_EIGHT_BLOCKS_BODY;
#undef ROT
  }
#undef XOR_EIGHT_BLOCKS_BODY

  // Block 0 of eight streams side by side, one stream per lane: the lanes
  // share the key and the zero counter and differ in the IV words 14 and 15.
  // Returns the streams done, a multiple of eight.
#define FIRST_BLOCKS_BODY                                                                             \
  std::size_t done = 0;                                                                               \
  for (; count - done >= 8; done += 8)                                                                \
  {                                                                                                   \
    alignas(32) uint32_t iv_words[2][8];                                                              \
    for (int b = 0; b < 8; ++b)                                                                       \
    {                                                                                                 \
      iv_words[0][b] = load32(ivs[done + b]);                                                         \
      iv_words[1][b] = load32(ivs[done + b] + 4);                                                     \
    }                                                                                                 \
    __m256i base[16];                                                                                 \
    for (int i = 0; i < 14; ++i)                                                                      \
      base[i] = _mm256_set1_epi32(int(s.w[i]));                                                       \
    base[14] = _mm256_load_si256(reinterpret_cast<const __m256i *>(iv_words[0]));                     \
    base[15] = _mm256_load_si256(reinterpret_cast<const __m256i *>(iv_words[1]));                     \
    EIGHT_BLOCKS_FROM(20);                                                                            \
    for (int b = 0; b < 8; ++b)                                                                       \
    {                                                                                                 \
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(blocks[done + b]), first[b]);                   \
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(blocks[done + b] + 32), second[b]);             \
    }                                                                                                 \
  }                                                                                                   \
  return done

  // The state is const because every stream wants its own block 0, so no counter moves. With count
  // = 19 it returns 16 and the caller does the last three.
  __attribute__((target("avx2,avx512f,avx512vl"), flatten)) std::size_t
  first_blocks_avx512vl(const chacha_state &s, const uint8_t (*ivs)[CHACHA_IV_SIZE], std::size_t count,
                        uint8_t (*blocks)[64])
  {
#define ROT(n, v) rotn_vl<n>(v)
    FIRST_BLOCKS_BODY;
#undef ROT
  }

  __attribute__((target("avx2"), flatten)) std::size_t first_blocks_avx2(const chacha_state &s,
                                                                         const uint8_t (*ivs)[CHACHA_IV_SIZE],
                                                                         std::size_t count, uint8_t (*blocks)[64])
  {
#define ROT(n, v) rotn<n>(v)
    FIRST_BLOCKS_BODY;
#undef ROT
  }
#undef FIRST_BLOCKS_BODY
#undef EIGHT_BLOCKS_FROM
#undef QR8

  using crypto::chacha_detail::kernel;

  // The widest supported kernel wins. The static is initialised once, and safely when threads
  // arrive together, so later calls skip the processor checks.
  kernel best_kernel()
  {
    static const kernel k = platform::cpu_has_avx512vl() ? kernel::avx512vl
                            : platform::cpu_has_avx2()   ? kernel::avx2
                                                         : kernel::scalar;
    return k;
  }

  // The common path behind the public stream functions. rounds must be 8 or 20: the vector
  // branches run 8 for anything other than 20, while the scalar loop runs the number given, and
  // the two parts of a message would then disagree. data and cipher may be the same buffer.
  void chacha(kernel k, int rounds, const void *data, std::size_t length, const uint8_t *key, const uint8_t *iv,
              char *cipher, uint64_t first_block)
  {
    // Leaves before any pointer is read, so an empty message needs no valid data, key or IV.
    if (length == 0)
      return;
    chacha_state s;
    init_state(s, key, iv);
    advance_counter(s, first_block);
    const uint8_t *in = static_cast<const uint8_t *>(data);
    uint8_t *out = reinterpret_cast<uint8_t *>(cipher);
    std::size_t done = 0;
    // A vector kernel handles groups of eight 64-byte blocks and would do nothing with less than
    // 512 bytes.
    if (length >= 512)
    {
      switch (k)
      {
      case kernel::avx512vl:
        // The round count is a template argument, so the run-time value has to be mapped to one of
        // the two instances.
        done = rounds == 20 ? xor_avx512vl<20>(s, in, out, length) : xor_avx512vl<8>(s, in, out, length);
        break;
      case kernel::avx2:
        done = rounds == 20 ? xor_avx2<20>(s, in, out, length) : xor_avx2<8>(s, in, out, length);
        break;
      case kernel::scalar:
        break;
      }
    }
    // For 1000 bytes a vector kernel does 512 and advances the counter by 8; this call does the
    // other 488 as seven whole blocks and 40 bytes. With the scalar kernel done is still 0 and
    // everything is handled here.
    if (done < length)
      xor_scalar(s, rounds, in + done, out + done, length - done);
    // Words 4 to 11, 32 bytes, are the key. The constants, counter and IV around it are not
    // secret.
    memwipe(s.w + 4, 32);
  }

  void first_blocks(kernel k, const uint8_t *key, const uint8_t (*ivs)[CHACHA_IV_SIZE], std::size_t count,
                    uint8_t (*blocks)[64])
  {
    // Only a placeholder to satisfy init_state: both the vector and the scalar path put each
    // stream's own IV in words 14 and 15.
    static const uint8_t no_iv[CHACHA_IV_SIZE] = {};
    chacha_state s;
    init_state(s, key, no_iv);
    std::size_t done = 0;
    switch (k)
    {
    case kernel::avx512vl:
      done = first_blocks_avx512vl(s, ivs, count, blocks);
      break;
    case kernel::avx2:
      done = first_blocks_avx2(s, ivs, count, blocks);
      break;
    case kernel::scalar:
      break;
    }
    // Takes the streams a vector kernel left over, at most seven, or all of them for the scalar
    // kernel. The counter stays at zero throughout, so changing the two IV words is enough to
    // switch streams.
    for (; done < count; ++done)
    {
      s.w[14] = load32(ivs[done]);
      s.w[15] = load32(ivs[done] + 4);
      block(s, 20, blocks[done]);
    }
    memwipe(s.w + 4, 32);
  }
}

void chacha8(const void *data, std::size_t length, const uint8_t *key, const uint8_t *iv, char *cipher)
{
  chacha(best_kernel(), 8, data, length, key, iv, cipher, 0);
}

// Encryption and decryption are the same call, since XORing the same key stream twice restores the
// data.
void chacha20(const void *data, std::size_t length, const uint8_t *key, const uint8_t *iv, char *cipher)
{
  chacha(best_kernel(), 20, data, length, key, iv, cipher, 0);
}

// Starts at byte 64 * first_block of the stream. With first_block = 10, the output matches what a
// call from block 0 gives from byte 640 onwards, so a long message can be handled in pieces cut at
// block boundaries.
void chacha20(const void *data, std::size_t length, const uint8_t *key, const uint8_t *iv, uint64_t first_block,
              char *cipher)
{
  chacha(best_kernel(), 20, data, length, key, iv, cipher, first_block);
}

// blocks[i] receives the 64 bytes that chacha20 would XOR into the start of a message under
// ivs[i]; this is raw key stream, so it should be treated as secret.
void chacha20_first_blocks(const uint8_t *key, const uint8_t (*ivs)[CHACHA_IV_SIZE], std::size_t count,
                           uint8_t (*blocks)[64])
{
  first_blocks(best_kernel(), key, ivs, count, blocks);
}

namespace crypto
{
  namespace chacha_detail
  {
    // Runs the kernel it is told to, without checking the processor. Ask kernel_available first,
    // because an unsupported one would stop on an illegal instruction.
    void first_blocks_with(kernel k, const uint8_t *key, const uint8_t (*ivs)[CHACHA_IV_SIZE], std::size_t count,
                           uint8_t (*blocks)[64])
    {
      first_blocks(k, key, ivs, count, blocks);
    }

    bool kernel_available(kernel k)
    {
      switch (k)
      {
      case kernel::avx512vl:
        return platform::cpu_has_avx512vl();
      case kernel::avx2:
        return platform::cpu_has_avx2();
      case kernel::scalar:
        return true;
      }
      // Reached for a value that names no kernel. With no default in the switch, the compiler can
      // warn when a new enumerator is not handled.
      return false;
    }

    // As with first_blocks_with, k must be available on this processor. The output does not depend
    // on k, so kernels can be compared with one another.
    void chacha_with(kernel k, int rounds, const void *data, std::size_t length, const uint8_t *key,
                     const uint8_t *iv, char *cipher, uint64_t first_block)
    {
      chacha(k, rounds, data, length, key, iv, cipher, first_block);
    }
  }

  // kdf_rounds counts the slow hashes in total, but one is done in any case: 0 and 1 give the same
  // key, and 3 hashes three times. Changing the count changes the key.
  void generate_chacha_key(const void *data, std::size_t size, chacha_key &key, uint64_t kdf_rounds)
  {
    // Without this, a larger key type would make the final copy read past the end of the digest.
    static_assert(sizeof(chacha_key) <= HASH_SIZE, "the key is taken from one slow hash");
    // The intermediate digests are as secret as the key itself.
    larch::mlocked<tools::scrubbed<std::array<unsigned char, HASH_SIZE>>> h;
    ::cn_slow_hash(data, size, reinterpret_cast<char *>(h.data()), 0, 0, 0);
    // Each extra round hashes the previous digest in place, so this relies on cn_slow_hash
    // accepting the same buffer for input and output.
    for (uint64_t n = 1; n < kdf_rounds; ++n)
      ::cn_slow_hash(h.data(), h.size(), reinterpret_cast<char *>(h.data()), 0, 0, 0);
    std::memcpy(key.data(), h.data(), sizeof(chacha_key));
  }
}
