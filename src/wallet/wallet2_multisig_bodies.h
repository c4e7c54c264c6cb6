// The bodies of the multisig export and multisig transaction set files, apart
// from their cipher and the wallet state they change, so that their readers
// of outside bytes can be driven on their own.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "wallet/wallet2.h"

namespace tools
{
  namespace multisig_files
  {
    // Magic texts with their version bytes, compared whole: every signer of
    // a group reads the others' files, so they never change.
    extern const std::string export_magic; // 31 bytes + 0x01
    extern const std::string tx_set_magic; // 40 bytes + 0x01

    // An export's plaintext opens with the account's spend and view public
    // keys and the exporting signer's key.
    constexpr size_t export_header_size = 96;

    bool write_info_body(const std::vector<wallet2::multisig_info> &records, std::string &body);
    // Counts as read only when it takes every byte.
    bool read_info_body(const std::string &body, std::vector<wallet2::multisig_info> &records);
    // The older form in a legacy portable archive; the archive's exceptions
    // pass through.
    void read_portable_info_body(const std::string &body, std::vector<wallet2::multisig_info> &records);

    bool write_tx_set_body(const wallet2::multisig_tx_set &set, std::string &body);
    // Counts as read only when it takes every byte; exceptions are false.
    bool read_tx_set_body(const std::string &body, wallet2::multisig_tx_set &set);
    bool read_portable_tx_set_body(const std::string &body, wallet2::multisig_tx_set &set);
  }
}
