#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "memwipe.h"
#include "mlocker.h"
#include "wipeable_string.h"

#define CHACHA_KEY_SIZE 32
#define CHACHA_IV_SIZE 8

// The 64-bit-nonce form of ChaCha with a 64-bit block counter that starts at
// 0 on every call (not the 96-bit-nonce layout of RFC 8439). Wallet files are
// encrypted with it: the layout must never change. Encryption and decryption
// are the same operation; data and cipher may be the same buffer.
void chacha8(const void *data, std::size_t length, const uint8_t *key, const uint8_t *iv, char *cipher);
void chacha20(const void *data, std::size_t length, const uint8_t *key, const uint8_t *iv, char *cipher);
// The same cipher entered at block `first_block` of its key stream, as if
// first_block * 64 bytes had gone before: a long text can be processed in
// pieces of whole blocks.
void chacha20(const void *data, std::size_t length, const uint8_t *key, const uint8_t *iv, uint64_t first_block,
              char *cipher);

namespace crypto
{
  using chacha_key = larch::mlocked<tools::scrubbed<std::array<unsigned char, CHACHA_KEY_SIZE>>>;

#pragma pack(push, 1)
  struct chacha_iv
  {
    uint8_t data[CHACHA_IV_SIZE];
  };
#pragma pack(pop)

  static_assert(sizeof(chacha_key) == CHACHA_KEY_SIZE && sizeof(chacha_iv) == CHACHA_IV_SIZE,
                "chacha key and iv have fixed sizes");

  inline void chacha8(const void *data, std::size_t length, const chacha_key &key, const chacha_iv &iv, char *cipher)
  {
    ::chacha8(data, length, key.data(), iv.data, cipher);
  }

  inline void chacha20(const void *data, std::size_t length, const chacha_key &key, const chacha_iv &iv, char *cipher)
  {
    ::chacha20(data, length, key.data(), iv.data, cipher);
  }

  inline void chacha20(const void *data, std::size_t length, const chacha_key &key, const chacha_iv &iv,
                       uint64_t first_block, char *cipher)
  {
    ::chacha20(data, length, key.data(), iv.data, first_block, cipher);
  }

  // The key is the slow hash (variant 0) of the data, re-hashed over its own
  // 32 bytes until kdf_rounds hashes have been computed; 0 and 1 both mean one.
  void generate_chacha_key(const void *data, std::size_t size, chacha_key &key, uint64_t kdf_rounds);

  inline void generate_chacha_key(const larch::wipeable_string &password, chacha_key &key, uint64_t kdf_rounds)
  {
    generate_chacha_key(password.data(), password.size(), key, kdf_rounds);
  }

  namespace chacha_detail
  {
    // The keystream code paths; the cipher picks the best one the processor
    // has. Exposed so that tests and benchmarks can run each of them.
    enum class kernel
    {
      scalar,
      avx2,
      avx512vl,
    };
    bool kernel_available(kernel k);
    void chacha_with(kernel k, int rounds, const void *data, std::size_t length, const uint8_t *key, const uint8_t *iv,
                     char *cipher, uint64_t first_block = 0);
  }
}
