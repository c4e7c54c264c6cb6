// The opening bytes of the transaction set files that carry planned
// transactions from a view-only wallet to its offline signer and the signed
// ones back. Both wallets, on different machines and in different versions,
// read these files: the texts and the version byte never change.
#pragma once

#include <string>

#include "wallet/wallet2.h"

namespace tools
{
  namespace tx_sets
  {
    extern const std::string unsigned_magic; // 31 bytes, no terminator
    extern const std::string signed_magic;   // 29 bytes, no terminator

    // The only version written. 3 (plain) and 4 (encrypted) hold Boost
    // portable archives and are read only when deprecated formats are on.
    constexpr char current_version = 0x05;
    constexpr char portable_plain_version = 0x03;
    constexpr char portable_encrypted_version = 0x04;

    // What a signed set carries in place of each transaction key: the
    // scalar 1, which no build draws and which committing never stores.
    crypto::secret_key placeholder_tx_key();

    // The text of a set file: the magic, the version byte and the body sealed
    // under the wallet's view key. Empty when the body does not serialize.
    std::string write_unsigned(const wallet2 &w, const wallet2::unsigned_tx_set &set);
    std::string write_signed(const wallet2 &w, const wallet2::signed_tx_set &set);

    // The plain bytes of a set body hold input masks: they go when the
    // buffer does.
    struct wiped_on_exit
    {
      std::string &s;
      ~wiped_on_exit();
    };

    // A set file's text, read whole; false, with the reason logged, when it
    // is missing or unreadable.
    bool read_set_file(const std::string &filename, std::string &text);

    // The construction data as a signer (the offline wallet or a cold-signing
    // device) gets it: the payment id in the clear, since the signer encrypts
    // it under the key it draws itself.
    wallet2::tx_construction_data construction_data_with_plain_payment_id(const wallet2::pending_tx &ptx,
                                                                          hw::device &hwdev);
  }
}
