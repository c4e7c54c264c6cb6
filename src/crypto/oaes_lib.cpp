/*
 * Keeps a private copy of an AES key and expands it into round keys. Setting a key drops the old
 * schedule, copies the raw bytes and runs the expansion, which reads only that copy. Each context
 * owns one schedule at a time, and freeing the context wipes and releases it.
 */
#include "crypto/oaes_lib.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "crypto/aes.h"
#include "memwipe.h"

namespace
{
  // Takes the pointer by reference and nulls it, so a second call on the same context does
  // nothing.
  void free_schedule(crypto::oaes_key_schedule *&ks)
  {
    if (!ks)
      return;
    // The raw key and its round keys are secrets of the hash's state.
    if (ks->data)
    {
      memwipe(ks->data, ks->data_len);
      std::free(ks->data);
    }
    if (ks->exp_data)
    {
      memwipe(ks->exp_data, ks->exp_data_len);
      std::free(ks->exp_data);
    }
    delete ks;
    ks = nullptr;
  }

  const uint8_t rcon[11] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
}

namespace crypto
{
  oaes_context *oaes_context_new()
  {
    oaes_context *ctx = new (std::nothrow) oaes_context;
    if (ctx)
      ctx->key = nullptr;
    return ctx;
  }

  oaes_ret oaes_expand_key(oaes_context *ctx)
  {
    if (!ctx)
      return OAES_RET_ARG1;
    oaes_key_schedule *ks = ctx->key;
    if (!ks || !ks->data)
      return OAES_RET_NOKEY;

    // Expanding again replaces the round keys instead of leaking them.
    if (ks->exp_data)
    {
      memwipe(ks->exp_data, ks->exp_data_len);
      std::free(ks->exp_data);
      ks->exp_data = nullptr;
    }
    // A 16-byte key gives 4 words, 11 round keys and 176 bytes; a 32-byte key gives 8, 15 and 240.
    ks->key_base = ks->data_len / 4;
    ks->num_keys = ks->key_base + 7;
    ks->exp_data_len = ks->num_keys * 16;
    ks->exp_data = static_cast<uint8_t *>(std::calloc(ks->exp_data_len, 1));
    if (!ks->exp_data)
      return OAES_RET_MEM;
    std::memcpy(ks->exp_data, ks->data, ks->data_len);

    const uint64_t nk = ks->key_base;
    uint8_t *w = ks->exp_data;
    for (uint64_t i = nk; i < 4 * ks->num_keys; ++i)
    {
      uint8_t t[4];
      std::memcpy(t, w + 4 * (i - 1), 4);
      // The loop starts at nk, so i / nk runs from 1 to at most 10 (nk = 4, i = 40) and stays
      // inside rcon.
      if (i % nk == 0)
      {
        const uint8_t t0 = t[0];
        t[0] = uint8_t(aes_sbox[t[1]] ^ rcon[i / nk]);
        t[1] = aes_sbox[t[2]];
        t[2] = aes_sbox[t[3]];
        t[3] = aes_sbox[t0];
      }
      else if (nk > 6 && i % nk == 4)
      {
        for (uint8_t &b : t)
          b = aes_sbox[b];
      }
      for (int k = 0; k < 4; ++k)
        w[4 * i + k] = uint8_t(w[4 * (i - nk) + k] ^ t[k]);
    }
    return OAES_RET_SUCCESS;
  }

  oaes_ret oaes_set_key(oaes_context *ctx, const uint8_t *key, std::size_t length)
  {
    if (!ctx)
      return OAES_RET_ARG1;
    if (!key)
      return OAES_RET_ARG2;
    if (length != 16 && length != 24 && length != 32)
      return OAES_RET_ARG3;

    // The old key goes first, so a failure further down leaves the context without a key.
    free_schedule(ctx->key);
    // Zero-initialised because oaes_expand_key tests exp_data before freeing it.
    oaes_key_schedule *ks = new (std::nothrow) oaes_key_schedule{};
    if (!ks)
      return OAES_RET_MEM;
    ks->data_len = length;
    ks->data = static_cast<uint8_t *>(std::malloc(length));
    if (!ks->data)
    {
      delete ks;
      return OAES_RET_MEM;
    }
    std::memcpy(ks->data, key, length);
    ctx->key = ks;

    const oaes_ret r = oaes_expand_key(ctx);
    if (r != OAES_RET_SUCCESS)
    {
      // A failed expansion is reported as OAES_RET_ERROR, even when its cause was memory.
      free_schedule(ctx->key);
      return OAES_RET_ERROR;
    }
    return OAES_RET_SUCCESS;
  }

  oaes_ret oaes_context_free(oaes_context **holder)
  {
    if (!holder)
      return OAES_RET_ARG1;
    if (*holder)
    {
      free_schedule((*holder)->key);
      delete *holder;
      *holder = nullptr;
    }
    return OAES_RET_SUCCESS;
  }
}
