// The check of a reserve proof of 100 outputs, against a test_node serving
// the small fixture, beside the cryptography it cannot do without: per
// output one transaction-proof check, one ring check of one member, one
// key derivation and one subaddress spend key. The check, less its three
// daemon requests (timed alone below), should stay within 1.2 times that.
//
// Alice pays the 100 outputs to a wallet of the benchmark's own in seven
// transactions, each with rings of 16.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/base58.h"
#include "crypto/crypto.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "ringct/rctOps.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "storages/http_abstract_invoke.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_proofs.h"
#include "wallet2_daemon_test_support.h"
#include "wallet2_proof_test_support.h"
#include "wallet_node_rig.h"

namespace
{
  // The number of outputs paid, of entries the proof must list, of replies the daemon must give
  // and of rounds in the cryptography loop, so changing it here changes all of them together.
  constexpr size_t outputs = 100;

  // Everything the benchmarks share, made in the constructor, which throws when a step fails so
  // that no benchmark measures a half-made state.
  struct reserve_setup
  {
    reserve_setup()
    {
      el::ext::Loggers::setCategories("*:FATAL", true);
      alice = wallet_node_test::synced_fixture_wallet(r.node, "alice");
      dave = proof_test::fresh_synced_wallet(r);
      proof_test::pay_outputs(r, *alice, dave->get_address(), outputs);
      // Dave's wallet learns of the payments only here, so this must come before the proof is
      // made.
      dave->refresh(true);
      proof = dave->get_reserve_proof(boost::none, "bench");

      verifier.reset(new tools::wallet2(cryptonote::TESTNET, 1, true));
      verifier->m_allow_mismatched_daemon_version = true;
      if (!verifier->init("http://127.0.0.1:" + r.node.port_text(), boost::none, "", 0, true,
                          larch::net_utils::ssl_support_t::disabled))
        throw std::runtime_error("wallet init failed");
      wallet_test::forget_default_daemon();
      uint64_t total = 0, spent = 0;
      // One untimed check first: a proof that fails is reported from the setup and not from a
      // timed loop.
      if (!verifier->check_reserve_proof(dave->get_address(), "bench", proof, total, spent))
        throw std::runtime_error("the proof does not check");

      std::string payload;
      // The base58 payload starts after the first 14 characters of the proof string.
      tools::base58::decode(proof.substr(14), payload);
      if (!tools::proofs::read_reserve_proof_payload(payload, entries, keys) || entries.size() != outputs)
        throw std::runtime_error("the proof does not list the outputs");
      // Must follow the reading of the payload, since the hash covers the key images in entries.
      prefix_hash = prefix_of(dave->get_address());
      for (const auto &e : entries)
      {
        // An entry names its output by key image alone; the wallet's maps lead from there to the
        // transfer, and at() throws if the proof lists one that Dave does not hold.
        const auto &td = dave->m_transfers.at(dave->m_key_images.at(e.key_image));
        output_keys.push_back(td.get_public_key());
        // Cleared of torsion here, once, so that cryptography_once gets the key ready for
        // check_tx_proof and its time leaves this step out.
        tx_keys.push_back(crypto::clear_torsion(cryptonote::get_tx_pub_key_from_extra(td.m_tx, td.m_pk_index)));
      }
    }

    // The message that the signatures in the proof sign: the text, the spend key, the view key,
    // then each key image in the order of the entries. For 100 outputs that is 5 + 32 + 32 + 3200
    // = 3269 bytes. Another text or order gives another hash, and the signature checks in
    // cryptography_once fail.
    crypto::hash prefix_of(const cryptonote::account_public_address &a) const
    {
      std::string data = "bench";
      data.append(reinterpret_cast<const char *>(a.m_spend_public_key.data), 32);
      data.append(reinterpret_cast<const char *>(a.m_view_public_key.data), 32);
      for (const auto &e : entries)
        data.append(reinterpret_cast<const char *>(e.key_image.data), 32);
      return crypto::cn_fast_hash(data.data(), data.size());
    }

    // Declared before the wallets, so it is destroyed after them.
    proof_test::node_rig r;
    std::unique_ptr<tools::wallet2> alice, dave, verifier;
    std::string proof;
    std::vector<tools::wallet2::reserve_proof_entry> entries;
    tools::proofs::reserve_proof_keys keys;
    crypto::hash prefix_hash;
    // Parallel to entries: index i in each of the three is the same output.
    std::vector<crypto::public_key> output_keys, tx_keys;
  };

  reserve_setup &setup()
  {
    // Built by whichever benchmark asks first, before its timed loop, and shared by the rest. If
    // the constructor throws, the next call tries again.
    static reserve_setup s;
    return s;
  }

  bool check_once(reserve_setup &s)
  {
    uint64_t total = 0, spent = 0;
    const bool ok = s.verifier->check_reserve_proof(s.dave->get_address(), "bench", s.proof, total, spent);
    benchmark::DoNotOptimize(total);
    return ok;
  }

  void BM_check_reserve_proof_100_outputs(benchmark::State &state)
  {
    reserve_setup &s = setup();
    for (auto _ : state)
      if (!check_once(s))
        state.SkipWithError("the proof does not check");
  }
  BENCHMARK(BM_check_reserve_proof_100_outputs)->Unit(benchmark::kMillisecond)->MinTime(3.0);

  // The check's three requests alone, as it sends them.
  bool requests_once(reserve_setup &s)
  {
    {
      uint32_t version = 0;
      s.verifier->check_connection(&version, nullptr, 200000);
      cryptonote::COMMAND_RPC_GET_TRANSACTIONS::request treq;
      cryptonote::COMMAND_RPC_GET_TRANSACTIONS::response tres;
      // One hash per entry, repeats included: 100 outputs lie in seven transactions, yet the test
      // at the end expects 100 transactions back.
      for (const auto &e : s.entries)
        treq.txs_hashes.push_back(larch::to_hex::string(larch::as_byte_span(e.txid)));
      treq.decode_as_json = false;
      treq.prune = true;
      treq.split = false;
      treq.client = s.verifier->get_client_signature();
      cryptonote::COMMAND_RPC_IS_KEY_IMAGE_SPENT::request kreq;
      cryptonote::COMMAND_RPC_IS_KEY_IMAGE_SPENT::response kres;
      for (const auto &e : s.entries)
        kreq.key_images.push_back(larch::to_hex::string(larch::as_byte_span(e.key_image)));
      kreq.client = s.verifier->get_client_signature();
      return s.verifier->invoke_http_json("/gettransactions", treq, tres, std::chrono::seconds(15)) &&
             s.verifier->invoke_http_json("/is_key_image_spent", kreq, kres, std::chrono::seconds(210)) &&
             tres.txs.size() == outputs && kres.spent_status.size() == outputs;
    }
  }

  void BM_reserve_check_requests_100_outputs(benchmark::State &state)
  {
    reserve_setup &s = setup();
    for (auto _ : state)
      if (!requests_once(s))
        state.SkipWithError("a request failed");
  }
  BENCHMARK(BM_reserve_check_requests_100_outputs)->Unit(benchmark::kMillisecond)->MinTime(3.0);

  // What no check of these outputs can leave out.
  bool cryptography_once(reserve_setup &s)
  {
    const cryptonote::account_public_address address = s.dave->get_address();
    {
      // Results are gathered with &=, which does not short-circuit, so all 400 calls run even
      // after one has failed.
      bool ok = true;
      for (size_t i = 0; i < outputs; ++i)
      {
        const auto &e = s.entries[i];
        // The view public key stands where a sender's proof has the transaction key, because the
        // receiver made this one: it shows that the secret behind the view key also turns the
        // transaction key into the shared secret.
        ok &= crypto::check_tx_proof(s.prefix_hash, address.m_view_public_key, s.tx_keys[i], nullptr, e.shared_secret,
                                     e.shared_secret_signature, 2);
        // With a single member the ring hides nothing; the signature simply ties the key image to
        // this output key.
        const std::vector<const crypto::public_key *> ring{&s.output_keys[i]};
        ok &= crypto::check_ring_signature(s.prefix_hash, e.key_image, ring, &e.key_image_signature);
        crypto::key_derivation derivation;
        // The identity's bytes read as the scalar 1, so the derivation is just the shared secret
        // times the cofactor 8, the same value the owner gets from the view secret key.
        ok &= crypto::generate_key_derivation(e.shared_secret, rct::rct2sk(rct::identity()), derivation);
        crypto::public_key spend_key;
        // Takes the derived part for this output index off the output key. What remains equals the
        // address's spend key only if the output was paid to that address.
        ok &= crypto::derive_subaddress_public_key(s.output_keys[i], derivation, e.index_in_tx, spend_key);
        ok &= spend_key == address.m_spend_public_key;
      }
      return ok;
    }
  }

  void BM_reserve_check_cryptography_100_outputs(benchmark::State &state)
  {
    reserve_setup &s = setup();
    for (auto _ : state)
      if (!cryptography_once(s))
        state.SkipWithError("a check failed");
  }
  BENCHMARK(BM_reserve_check_cryptography_100_outputs)->Unit(benchmark::kMillisecond)->MinTime(3.0);

  // The three side by side in every iteration, so that a machine whose load
  // drifts between benchmarks still gives a fair ratio: "ratio" is the
  // check less its requests over the cryptography, summed over all rounds.
  void BM_reserve_check_over_its_cryptography(benchmark::State &state)
  {
    reserve_setup &s = setup();
    using clock = std::chrono::steady_clock;
    double check = 0, requests = 0, cryptography = 0;
    for (auto _ : state)
    {
      // Each inner time stamp ends one step and starts the next, and failures are looked at only
      // after the last one.
      const auto t0 = clock::now();
      const bool a = check_once(s);
      const auto t1 = clock::now();
      const bool b = requests_once(s);
      const auto t2 = clock::now();
      const bool c = cryptography_once(s);
      const auto t3 = clock::now();
      if (!a || !b || !c)
        state.SkipWithError("a step failed");
      check += std::chrono::duration<double>(t1 - t0).count();
      requests += std::chrono::duration<double>(t2 - t1).count();
      cryptography += std::chrono::duration<double>(t3 - t2).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["check_ms"] = 1000 * check / n;
    state.counters["requests_ms"] = 1000 * requests / n;
    state.counters["cryptography_ms"] = 1000 * cryptography / n;
    // A ratio of sums, so the number of rounds cancels out. With 60 ms for the check, 10 ms for
    // the requests and 45 ms for the cryptography it is 50 / 45, about 1.11.
    state.counters["ratio"] = (check - requests) / cryptography;
  }
  // The time reported for this benchmark itself covers all three steps together; the separate
  // figures are in the counters.
  BENCHMARK(BM_reserve_check_over_its_cryptography)->Unit(benchmark::kMillisecond)->MinTime(10.0);
}
