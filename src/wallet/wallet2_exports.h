// The bodies of the key-image and output export files, apart from their
// cipher and the wallet state they change, so that their readers of outside
// bytes can be driven on their own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "wallet/wallet2.h"

namespace tools
{
  namespace exports
  {
    // Magic texts with their version bytes, compared whole: other wallets
    // and older copies of this one read these files, so they never change.
    extern const std::string key_image_export_magic; // 32 bytes + 0x03
    extern const std::string output_export_magic;    // 29 bytes + 0x04

    using signed_key_image = std::pair<crypto::key_image, crypto::signature>;
    using exported_outputs = std::tuple<uint64_t, uint64_t, std::vector<wallet2::exported_transfer_details>>;
    using full_outputs = std::tuple<uint64_t, uint64_t, std::vector<wallet2::transfer_details>>;

    // Offset (4 bytes, little-endian), the spend and view public keys, then
    // 96 bytes per record: key image, c, r.
    constexpr size_t key_image_body_head_size = 68;
    constexpr size_t key_image_record_size = 96;

    std::string write_key_image_body(uint32_t offset, const crypto::public_key &spend_public_key,
                                     const crypto::public_key &view_public_key,
                                     const std::vector<signed_key_image> &records);
    // False for a body shorter than its head.
    bool read_key_image_body_head(const std::string &body, uint32_t &offset, crypto::public_key &spend_public_key,
                                  crypto::public_key &view_public_key);
    // False unless the bytes after the head are whole records.
    bool read_key_image_records(const std::string &body, std::vector<signed_key_image> &records);

    bool write_exported_outputs(const exported_outputs &outputs, std::string &payload);
    // Each form counts as read only when it takes every byte; on false the
    // record list is empty.
    bool read_exported_outputs(const std::string &payload, exported_outputs &outputs);
    bool read_full_outputs(const std::string &payload, full_outputs &outputs);
    // The older form in a legacy portable archive; any exception of the
    // archive or of its loaders is false.
    bool read_portable_full_outputs(const std::string &payload, full_outputs &outputs);
  }
}
