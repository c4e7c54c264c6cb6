// What the proof tests share: transactions that a synced wallet builds from
// its own outputs, with rings of 16 drawn from the test node, relayed to the
// node and mined, since the wallet's own transfer planner does not build
// them here.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "chain.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "cryptonote_core/cryptonote_tx_utils.h"
#include "hex.h"
#include "wallet/wallet2.h"
#include "wallet_node_rig.h"

namespace proof_test
{
  using node_rig = wallet_node_test::fixture_node;
  constexpr uint64_t coin = 1000000000000ull;
  constexpr size_t ring_size = 16;

  struct payee
  {
    cryptonote::account_public_address address;
    bool is_subaddress = false;
    uint64_t amount = 0;
  };

  using wallet_node_test::address_text;

  // The text of what `f` throws.
  template <class F>
  std::string thrown_text(F &&f)
  {
    try
    {
      f();
    }
    catch (const std::exception &e)
    {
      return e.what();
    }
    return "(nothing thrown)";
  }

  inline std::string hex(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

  // Unspent, of account 0 and `age` blocks old (enough for a coinbase).
  inline bool spendable_now(const tools::wallet2 &w, const tools::wallet2::transfer_details &td, uint64_t age = 61)
  {
    return !td.m_spent && td.m_subaddr_index.major == 0 && td.m_block_height + age <= w.get_blockchain_current_height();
  }

  // The first `count` spendable outputs, of at least `least` each.
  inline std::vector<size_t> spendable(const tools::wallet2 &w, size_t count, uint64_t least = 0)
  {
    std::vector<size_t> out;
    for (size_t i = 0; i < w.m_transfers.size() && out.size() < count; ++i)
      if (spendable_now(w, w.m_transfers[i]) && w.m_transfers[i].amount() >= least)
        out.push_back(i);
    if (out.size() != count)
      throw std::runtime_error("the wallet has too few spendable outputs");
    return out;
  }

  // The first spendable outputs that add up to `amount`.
  inline std::vector<size_t> covering(const tools::wallet2 &w, uint64_t amount)
  {
    std::vector<size_t> out;
    uint64_t sum = 0;
    for (size_t i = 0; i < w.m_transfers.size() && sum < amount; ++i)
      if (spendable_now(w, w.m_transfers[i]))
      {
        out.push_back(i);
        sum += w.m_transfers[i].amount();
      }
    if (sum < amount)
      throw std::runtime_error("the wallet cannot cover the amount");
    return out;
  }

  // A ring of `ring_size` around the output: unlocked members at least the
  // spendable age old, drawn with a fixed seed.
  inline cryptonote::tx_source_entry source_of(node_rig &r, const tools::wallet2::transfer_details &td,
                                               std::mt19937_64 &rng)
  {
    cryptonote::COMMAND_RPC_GET_OUTPUT_HISTOGRAM::request hreq{};
    cryptonote::COMMAND_RPC_GET_OUTPUT_HISTOGRAM::response hres{};
    hreq.amounts = {0};
    larch::json_rpc::error error{};
    if (!r.client.rpc<cryptonote::COMMAND_RPC_GET_OUTPUT_HISTOGRAM>("get_output_histogram", hreq, hres, error) ||
        hres.histogram.empty())
      throw std::runtime_error("no output histogram");
    const uint64_t outputs = hres.histogram[0].total_instances;
    const uint64_t height = r.client.height();

    std::set<uint64_t> ring{td.m_global_output_index};
    std::uniform_int_distribution<uint64_t> pick(0, outputs - 1);
    for (int round = 0; ring.size() < ring_size; ++round)
    {
      if (round > 100)
        throw std::runtime_error("too few outputs old enough for a ring");
      cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::request oreq{};
      cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::response ores{};
      for (int k = 0; k < 32; ++k)
        oreq.outputs.push_back({0, pick(rng)});
      if (!r.client.bin<cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN>("/get_outs.bin", oreq, ores) ||
          ores.outs.size() != oreq.outputs.size())
        throw std::runtime_error("decoys do not read");
      for (size_t k = 0; k < ores.outs.size() && ring.size() < ring_size; ++k)
        if (ores.outs[k].unlocked && ores.outs[k].height + test_node::spendable_age <= height)
          ring.insert(oreq.outputs[k].index);
    }

    cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::request oreq{};
    cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::response ores{};
    for (uint64_t g : ring)
      oreq.outputs.push_back({0, g});
    if (!r.client.bin<cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN>("/get_outs.bin", oreq, ores) ||
        ores.outs.size() != ring.size())
      throw std::runtime_error("ring members do not read");
    cryptonote::tx_source_entry src;
    size_t k = 0;
    for (uint64_t g : ring)
    {
      rct::ctkey member;
      member.dest = rct::pk2rct(ores.outs[k].key);
      member.mask = ores.outs[k].mask;
      if (g == td.m_global_output_index)
        src.real_output = k;
      src.outputs.emplace_back(g, member);
      ++k;
    }
    src.real_out_tx_key = cryptonote::get_tx_pub_key_from_extra(td.m_tx, td.m_pk_index);
    src.real_out_additional_tx_keys = cryptonote::get_additional_tx_pub_keys_from_extra(td.m_tx);
    src.real_output_in_tx_index = td.m_internal_output_index;
    src.amount = td.amount();
    src.rct = true;
    src.mask = td.m_mask;
    return src;
  }

  // Spends the given outputs of `sender` to the payees, change to its main
  // address, relays the transaction through "/sendrawtransaction" and,
  // unless told not to, mines it with `confirmations` blocks to `miner`.
  // The transaction's secret keys go to `tx_keys` when given.
  inline crypto::hash send(node_rig &r, tools::wallet2 &sender, const std::vector<size_t> &inputs,
                           const std::vector<payee> &to, const cryptonote::account_public_address &miner,
                           uint64_t confirmations = 1,
                           std::pair<crypto::secret_key, std::vector<crypto::secret_key>> *tx_keys = nullptr)
  {
    std::mt19937_64 rng(0x5eed + inputs.front());
    std::vector<cryptonote::tx_source_entry> sources;
    uint64_t in = 0;
    for (size_t i : inputs)
    {
      sources.push_back(source_of(r, sender.m_transfers[i], rng));
      in += sender.m_transfers[i].amount();
    }
    uint64_t out = 0;
    for (const payee &p : to)
      out += p.amount;

    // The node's own fee per byte: the core's follows its reward and block
    // weights, the in-memory chain's is a setting.
    cryptonote::COMMAND_RPC_GET_BASE_FEE_ESTIMATE::request freq{};
    cryptonote::COMMAND_RPC_GET_BASE_FEE_ESTIMATE::response fres{};
    larch::json_rpc::error ferror{};
    if (!r.client.rpc<cryptonote::COMMAND_RPC_GET_BASE_FEE_ESTIMATE>("get_fee_estimate", freq, fres, ferror) ||
        fres.fee == 0)
      throw std::runtime_error("no fee estimate from the node");
    const uint64_t q = std::max<uint64_t>(fres.quantization_mask, 1);
    const cryptonote::account_public_address change_address = sender.get_address();
    uint64_t fee = 100000000;
    cryptonote::transaction tx;
    for (int round = 0; round < 3; ++round)
    {
      fee = (fee + q - 1) / q * q;
      if (in < out + fee)
        throw std::runtime_error("the inputs do not cover the payees and the fee");
      std::vector<cryptonote::tx_destination_entry> dests;
      for (const payee &p : to)
      {
        cryptonote::tx_destination_entry d;
        d.amount = p.amount;
        d.addr = p.address;
        d.is_subaddress = p.is_subaddress;
        dests.push_back(d);
      }
      cryptonote::tx_destination_entry change;
      change.amount = in - out - fee;
      change.addr = change_address;
      dests.push_back(change);
      std::vector<cryptonote::tx_source_entry> s = sources;
      crypto::secret_key tx_key;
      std::vector<crypto::secret_key> additional;
      if (!cryptonote::construct_tx_with_new_tx_key(sender.m_account.get_keys(), sender.m_subaddresses, s, dests,
                                                    change_address, {}, tx, tx_key, additional, true,
                                                    rct::RCTConfig{3, 4}, true))
        throw std::runtime_error("the transaction does not build");
      if (tx_keys)
        *tx_keys = {tx_key, additional};
      uint64_t wanted = cryptonote::get_transaction_weight(tx, cryptonote::get_transaction_blob_size(tx)) *
                        fres.fee;
      wanted = (wanted + q - 1) / q * q;
      if (wanted <= fee)
        break;
      fee = wanted;
    }

    cryptonote::COMMAND_RPC_SEND_RAW_TX::request req{};
    cryptonote::COMMAND_RPC_SEND_RAW_TX::response res{};
    req.tx_as_hex = larch::to_hex::string(larch::strspan<std::uint8_t>(cryptonote::tx_to_blob(tx)));
    req.do_sanity_checks = false;
    if (!r.client.json<cryptonote::COMMAND_RPC_SEND_RAW_TX>("/sendrawtransaction", req, res) || res.status != "OK")
      throw std::runtime_error("the node refused the transaction: " + res.status + " " + res.reason);
    if (confirmations > 0)
      r.client.mine(confirmations, address_text(miner));
    return cryptonote::get_transaction_hash(tx);
  }

  // Pays `count` outputs to `to`, of coin / 100 + k each, 15 to a
  // transaction (the change is the 16th output), each transaction spending
  // one output of `from` and mined with one block.
  inline void pay_outputs(node_rig &r, tools::wallet2 &from, const cryptonote::account_public_address &to,
                          size_t count)
  {
    constexpr size_t per_transaction = 15;
    const size_t transactions = (count + per_transaction - 1) / per_transaction;
    const std::vector<size_t> inputs = spendable(from, transactions);
    for (size_t t = 0; t < transactions; ++t)
    {
      std::vector<payee> payees;
      for (size_t k = t * per_transaction; k < count && k < (t + 1) * per_transaction; ++k)
        payees.push_back({to, false, coin / 100 + k});
      send(r, from, {inputs[t]}, payees, from.get_address());
    }
  }

  // A wallet of fresh keys, synced from the node.
  inline std::unique_ptr<tools::wallet2> fresh_synced_wallet(node_rig &r)
  {
    crypto::public_key ignored;
    crypto::secret_key spend_key;
    crypto::generate_keys(ignored, spend_key);
    return wallet_node_test::synced_wallet(r.node, spend_key);
  }
}
