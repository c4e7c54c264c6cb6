// What the transaction-processing tests share: a payment built by a wallet
// outside the one under test, and the recorder program standing in for the
// tx-notify command, with its runs read back.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../common/temp_folder.h"
#include "../cryptonote_core/tx_test_util.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "hex.h"
#include "test_paths.h"
#include "wallet/wallet2.h"

namespace wallet_test
{
  // Built beside the tests; each run appends one record of its arguments to
  // the file CORVAN_RECORDER_APPEND names.
  inline const std::string recorder = corvan_test::bin_dir() + "/test_program_recorder";

  inline std::string hex(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

  // A RingCT transaction of `sender` paying each amount to the address
  // `address_of` gives for its subaddress index, from one output that covers
  // the payments and `fee`, with `extra` as its extra; the change goes back
  // to the sender.
  inline cryptonote::transaction payment_of(
      const tx_test::wallet &sender, const std::vector<std::pair<cryptonote::subaddress_index, uint64_t>> &payments,
      const std::function<cryptonote::account_public_address(const cryptonote::subaddress_index &)> &address_of,
      const std::vector<uint8_t> &extra, uint64_t fee, size_t real_output, uint64_t first_global_index)
  {
    uint64_t total = 0;
    std::vector<cryptonote::tx_destination_entry> dsts;
    for (const auto &p : payments)
    {
      const bool sub = p.first.major != 0 || p.first.minor != 0;
      dsts.push_back(tx_test::destination(p.second, address_of(p.first), sub));
      total += p.second;
    }
    std::vector<cryptonote::tx_source_entry> sources = {
        tx_test::make_source(sender, total + fee, 11, real_output, first_global_index)};
    cryptonote::transaction tx;
    crypto::secret_key tx_key;
    std::vector<crypto::secret_key> additional;
    EXPECT_TRUE(cryptonote::construct_tx_with_new_tx_key(sender.keys(), sender.subaddresses, sources, dsts,
                                                         sender.address(), extra, tx, tx_key, additional, true,
                                                         rct::RCTConfig{2, 4}, true));
    return tx;
  }

  // The wallet's tx-notify runs the recorder with the transaction id as its
  // argument while this lives. Each run appends its argument count and its
  // arguments, every item ended by a NUL byte, to a file of a folder of its
  // own.
  class notify_runs
  {
  public:
    explicit notify_runs(tools::wallet2 &w) : m_file(m_dir.path("runs"))
    {
      setenv("CORVAN_RECORDER_APPEND", m_file.c_str(), 1);
      w.m_tx_notify = std::make_shared<tools::Notify>((recorder + " %s").c_str());
    }
    ~notify_runs() { unsetenv("CORVAN_RECORDER_APPEND"); }
    notify_runs(const notify_runs &) = delete;
    notify_runs &operator=(const notify_runs &) = delete;

    // Every run so far, as argument vectors.
    std::vector<std::vector<std::string>> read() const
    {
      const std::string bytes = common_test::temp_folder::read(m_file);
      std::vector<std::string> items;
      std::string::size_type start = 0, nul;
      while ((nul = bytes.find('\0', start)) != std::string::npos)
      {
        items.push_back(bytes.substr(start, nul - start));
        start = nul + 1;
      }
      std::vector<std::vector<std::string>> runs;
      for (size_t i = 0; i < items.size();)
      {
        const size_t argc = std::stoul(items[i]);
        runs.emplace_back(items.begin() + i + 1, items.begin() + i + 1 + argc);
        i += 1 + argc;
      }
      return runs;
    }

    // Waits for `n` runs (a started child is not waited for by the wallet);
    // the bound only stops a hung test.
    std::vector<std::vector<std::string>> wait_for(size_t n) const
    {
      for (int i = 0; i < 20000 && read().size() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return read();
    }

    // The runs once `n` have arrived, and a moment more for any run that
    // should not have been started to show up.
    std::vector<std::vector<std::string>> settle(size_t n) const
    {
      wait_for(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return read();
    }

  private:
    common_test::temp_folder m_dir;
    std::string m_file;
  };
}
