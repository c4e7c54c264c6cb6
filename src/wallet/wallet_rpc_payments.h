// Mining for RPC credits: the nonces the searches of this process hand out and
// the one hash each nonce gets. The search itself is
// tools::wallet2::search_for_rpc_payment.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>

#include "crypto/hash.h"
#include "cryptonote_basic/blobdatatype.h"

namespace tools
{
  namespace rpc_payment
  {
    // Every search of the process takes its nonces from here, one block of
    // `thread count` per pass, so two searches never try the same nonce until
    // the counter wraps. Zero at program start, never reset.
    extern std::atomic<uint32_t> nonce_counter;

    // Byte offset of the little-endian nonce inside a hashing blob; a blob is
    // usable only when it holds all four bytes.
    constexpr size_t nonce_offset = 39;
    constexpr size_t min_hashing_blob_size = nonce_offset + 4;

    // Hashes a copy of `blob` with `nonce` written at its nonce offset, by the
    // proof of work of the blob's first byte (the block major version):
    // RandomX keyed by `seed_hash` from version 12 on, CryptoNight before,
    // variant version - 6 (0 up to version 6) at `height`.
    void hash_blob_with_nonce(const cryptonote::blobdata &blob, uint32_t nonce, uint64_t height,
                              const crypto::hash &seed_hash, crypto::hash &result);

    // The job a search runs for each nonce. Tests put a failing or cheaper one
    // in its place; nothing else changes it.
    using hash_job = void (*)(const cryptonote::blobdata &blob, uint32_t nonce, uint64_t height,
                              const crypto::hash &seed_hash, crypto::hash &result);
    extern std::atomic<hash_job> search_hash_job;

    // What the daemon asks for RPC access, as the wallet's payment-terms query
    // gives it.
    struct payment_terms
    {
      bool payment_required = false;
      uint64_t credits = 0;
      uint64_t diff = 0;
      uint64_t credits_per_hash_found = 0;
      cryptonote::blobdata hashing_blob;
      uint64_t height = 0;
      uint64_t seed_height = 0;
      crypto::hash seed_hash{};
      crypto::hash next_seed_hash{};
      uint32_t cookie = 0;
    };

    // Fetches the terms; false when they cannot be had. `mining` asks for
    // terms fresh enough to mine on.
    using terms_query = std::function<bool(bool mining, payment_terms &terms)>;
    // Hands one nonce in; yields the credits it earned and the new balance,
    // or throws.
    using nonce_submission = std::function<void(uint32_t nonce, uint32_t cookie, uint64_t &credits,
                                                uint64_t &balance)>;

    // The nonce search of tools::wallet2::search_for_rpc_payment, over any
    // terms query and submission.
    bool search(const terms_query &query_terms, const nonce_submission &submit_nonce, uint64_t credits_target,
                uint32_t n_threads, const std::function<bool(uint64_t, uint64_t)> &startfunc,
                const std::function<bool(unsigned)> &contfunc, const std::function<bool(uint64_t)> &foundfunc,
                const std::function<void(const std::string &)> &errorfunc);
  }
}
