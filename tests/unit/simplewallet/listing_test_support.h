// What the tests of the listing commands share: a wallet with keys and a
// local chain but no daemon, installed in a shell, and fill-pattern hashes
// for the records the tests write into it.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "hex.h"
#include "shell_test_io.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "wallet/wallet2.h"

namespace listing_test
{
  inline crypto::hash hash_of(unsigned char fill)
  {
    crypto::hash h;
    std::fill(h.data, h.data + sizeof(h.data), static_cast<char>(fill));
    return h;
  }

  inline std::string hex(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

  //! A wallet with keys and a local chain of `height` blocks, no daemon.
  inline std::unique_ptr<tools::wallet2> bare_wallet(uint64_t height,
                                                     cryptonote::network_type nettype = cryptonote::TESTNET)
  {
    std::unique_ptr<tools::wallet2> w(new tools::wallet2(nettype, 1, true));
    w->m_account.generate();
    w->m_account_public_address = w->m_account.get_keys().m_account_address;
    w->setup_new_blockchain();
    w->m_blockchain.m_offset = height - w->m_blockchain.size() + w->m_blockchain.m_offset;
    return w;
  }

  struct shell_with_wallet
  {
    explicit shell_with_wallet(std::unique_ptr<tools::wallet2> w) : tester(shell)
    {
      wallet = w.get();
      tester.wallet() = std::move(w);
    }

    std::vector<cryptonote::simple_wallet::transfer_view> rows(std::vector<std::string> args, bool *ok = nullptr,
                                                               std::string *printed = nullptr)
    {
      std::vector<cryptonote::simple_wallet::transfer_view> out;
      shell_test::captured_stdout cap;
      const bool r = shell.get_transfers(args, out);
      if (ok)
        *ok = r;
      if (printed)
        *printed = cap.text();
      return out;
    }

    std::string run(const std::vector<std::string> &words)
    {
      shell_test::captured_stdout cap;
      shell.process_command(words);
      return cap.text();
    }

    cryptonote::simple_wallet shell;
    cryptonote::simple_wallet_tester tester;
    tools::wallet2 *wallet = nullptr;
  };
}
