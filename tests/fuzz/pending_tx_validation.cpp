// A built-transaction record from a set file meets the checks the wallet runs
// before it trusts one. The first byte picks the flags of the calling
// operation; the rest is the record. The wallet's owned outputs are made to
// match the record's own sources, so that mutations of a real transaction get
// past the bookkeeping to the key, amount and destination checks. Every
// refusal is a std::runtime_error (keys that are no curve points included);
// anything else escaping, or a crash, is a finding.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "cryptonote_basic/account.h"
#include "device/device.hpp"
#include "misc_log_ex.h"
#include "quiet_logs.h"
#include "serialization/serialization.h"
#include "wallet/pending_tx_validation.h"
#include "wallet/wallet2.h"

namespace
{
  constexpr size_t max_transfers = 64;
  constexpr uint64_t max_output_index = 16;

  // A fixed account, so that records built by it (a seed corpus) find their
  // change and view key here.
  struct sending_wallet
  {
    cryptonote::account_base account;
    tools::wallet::subaddress_map subaddresses;

    sending_wallet()
    {
      crypto::secret_key seed;
      memset(seed.data, 0, sizeof(seed.data));
      seed.data[0] = 0x2a;
      account.generate(seed, true);
      hw::device &dev = hw::get_device("default");
      for (const cryptonote::subaddress_index &i : {cryptonote::subaddress_index{0, 0}, {0, 1}, {1, 0}, {1, 1}})
        subaddresses[dev.get_subaddress_spend_public_key(account.get_keys(), i)] = i;
    }
  };

  const sending_wallet &sender()
  {
    static const sending_wallet *w = new sending_wallet();
    return *w;
  }

  // One owned output per source, at the transfer index the record selects
  // for it, built from what the source says of its real member.
  std::vector<tools::wallet2::transfer_details> transfers_for(const tools::wallet2::pending_tx &ptx, uint8_t flags)
  {
    const tools::wallet2::tx_construction_data &cd = ptx.construction_data;
    std::vector<tools::wallet2::transfer_details> transfers;
    for (size_t j = 0; j < cd.sources.size() && j < ptx.selected_transfers.size(); ++j)
    {
      const size_t k = ptx.selected_transfers[j];
      const cryptonote::tx_source_entry &src = cd.sources[j];
      if (k >= max_transfers || src.real_output >= src.outputs.size() ||
          src.real_output_in_tx_index > max_output_index)
        continue;
      if (transfers.size() <= k)
        transfers.resize(k + 1);
      tools::wallet2::transfer_details &td = transfers[k];
      cryptonote::tx_out out;
      out.target = cryptonote::txout_to_key{rct::rct2pk(src.outputs[src.real_output].second.dest)};
      td.m_tx.vout.assign(src.real_output_in_tx_index + 1, out);
      td.m_internal_output_index = src.real_output_in_tx_index;
      td.m_global_output_index = src.outputs[src.real_output].first;
      td.m_amount = src.amount;
      td.m_rct = src.rct;
      td.m_mask = src.mask;
      td.m_spent = flags & 0x08;
      td.m_frozen = flags & 0x10;
      if (j < ptx.tx.vin.size())
        if (const cryptonote::txin_to_key *in = boost::get<cryptonote::txin_to_key>(&ptx.tx.vin[j]))
          td.m_key_image = in->k_image;
    }
    return transfers;
  }

  template <class F>
  void refused_or_passed(F f)
  {
    try
    {
      f();
    }
    catch (const std::runtime_error &)
    {
    }
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::build_logs_but_write_none({"default", "wallet.tx_builder", "wallet.wallet2", "cn", "serialization", "ringct"});
  sender();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  const uint8_t flags = data[0];
  tools::wallet2::pending_tx ptx;
  if (!serialization::from_binary(std::string(reinterpret_cast<const char *>(data + 1), size - 1), ptx))
    return 0;

  const sending_wallet &w = sender();
  const std::vector<tools::wallet2::transfer_details> transfers = transfers_for(ptx, flags);
  boost::optional<tools::wallet::key_image_resolver> resolver;
  if (flags & 0x02)
    resolver = tools::wallet::key_image_resolver([&transfers](uint64_t k) -> const crypto::key_image {
      if (k >= transfers.size())
        throw std::runtime_error("no such transfer");
      return transfers[k].m_key_image;
    });
  const cryptonote::network_type nettype = (flags & 0x20) ? cryptonote::MAINNET : cryptonote::TESTNET;

  refused_or_passed([&] {
    tools::wallet::sanity_check_pending_txes({ptx}, nettype, w.account.get_keys(), w.subaddresses, transfers,
                                             flags & 0x01, resolver, flags & 0x04);
  });
  refused_or_passed([&] {
    tools::wallet::sanity_check_unsigned_txes({ptx.construction_data}, w.account.get_keys(), w.subaddresses);
  });
  return 0;
}
