// The scan of a whole chain: the ten-thousand-block fixture, pulled once from
// a test_node serving it, then handed batch by batch to process_parsed_blocks
// at several pool sizes. Beside it, on one thread, the work that dominates a
// scan and parallelises perfectly, the fixture's key derivations and view
// tags: the scan at n threads should reach 0.8 * min(n, cores) of that rate.
// Last, a whole refresh of a wallet over HTTP from a node serving the same
// fixture, on the node core (test_node's default chain) and on the in-memory
// chain, and the two side by side in one loop: what the core costs a wallet's
// sync over the chain made for tests.
//
// Apart, the amount check that the scan makes for each owned RingCT output,
// at amounts of several widths: the fixture's chain holds few such outputs,
// so the scans above barely see its cost.
//
// Each scan also reports the CPU time of the whole process per scan beside
// that of the derivations on one thread (work_x: what the scan costs in all,
// whatever the machine's load), its system time, and as its label what it
// found (the fingerprint of the owned outputs, their count and the balance):
// two builds of the scan must print the same label.
//
// The fixture is made when it is missing:
//   make_fixture --out <build>/node_fixture_10k --blocks 10000

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "cryptonote_basic/block_utils.h"
#include "device/device.hpp"
#include "ringct/rctOps.h"
#include "ringct/rctSigs.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "net/http_client.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "storages/http_abstract_invoke.h"
#include "wallet/wallet2.h"
#include "wallet_node_rig.h"

namespace
{
  using tools::wallet2;
  namespace fs = std::filesystem;

  using wallet_node_test::node_process;
  using wallet_node_test::pool_size;

  // Two of the fixture's wallets: "bob" owns a handful of outputs, like most
  // wallets; "alice" mined half the chain.
  constexpr char bob[] = "bob";
  constexpr char alice[] = "alice";

  fs::path bin_dir() { return corvan_test::bin_dir(); }

  fs::path fixture_dir() { return bin_dir().parent_path() / "node_fixture_10k"; }

  // The fixture's network as its manifest names it, and as test_node's
  // "--network" takes it.
  struct fixture_network
  {
    cryptonote::network_type nettype = cryptonote::MAINNET;
    std::string option = "main";
  };

  const fixture_network &network()
  {
    static const fixture_network n = [] {
      const fs::path dir = fixture_dir();
      if (!fs::exists(dir / test_node::fixture_chain_name) || !fs::exists(dir / test_node::fixture_manifest_name))
        wallet_node_test::make_fixture({"--out", dir.string(), "--blocks", "10000"});
      test_node::fixture_manifest m;
      std::string error;
      if (!test_node::load_manifest((dir / test_node::fixture_manifest_name).string(), m, error))
        throw std::runtime_error("the large fixture's manifest does not load: " + error);
      fixture_network made;
      if (m.nettype == "testnet")
        made = {cryptonote::TESTNET, "test"};
      else if (m.nettype == "stagenet")
        made = {cryptonote::STAGENET, "stage"};
      else if (m.nettype != "mainnet")
        throw std::runtime_error("the large fixture names no network: \"" + m.nettype + "\"");
      return made;
    }();
    return n;
  }

  std::unique_ptr<wallet2> make_wallet(const char *name)
  {
    auto w = std::make_unique<wallet2>(network().nettype, 1, true);
    w->m_account.generate(wallet_node_test::fixture_spend_key(name), true);
    w->m_account.set_createtime(0);
    w->m_ask_password = wallet2::AskPasswordNever;
    w->setup_new_blockchain();
    w->add_subaddress_account("second");
    return w;
  }

  // The fixture's chain as the refresh hands it to the scan: batches that
  // each begin with the last block of the one before.
  struct fixture_batches
  {
    std::unique_ptr<node_process> node;
    std::vector<uint64_t> starts;
    std::vector<std::vector<cryptonote::block_complete_entry>> blocks;
    std::vector<std::vector<wallet2::parsed_block>> parsed;
    uint64_t height = 0, outputs = 0, transactions = 0;
    double derivation_seconds = 0;     // one thread, the whole fixture
    double derivation_cpu_seconds = 0; // the same, CPU time of that thread
  };

  double thread_cpu_seconds()
  {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
  }

  // User and system CPU time of all threads of the process.
  std::pair<double, double> process_cpu_seconds()
  {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return {seconds(u.ru_utime), seconds(u.ru_stime)};
  }

  void fetch(fixture_batches &f)
  {
    larch::net_utils::http::http_simple_client http;
    http.set_server("127.0.0.1", f.node->port_text(), boost::none, larch::net_utils::ssl_support_t::disabled);
    cryptonote::block genesis;
    wallet2(network().nettype, 1, true).generate_genesis(genesis);
    const crypto::hash genesis_id = cryptonote::get_block_hash_value(genesis);
    crypto::hash last = genesis_id;
    while (true)
    {
      cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::request req{};
      cryptonote::COMMAND_RPC_GET_BLOCKS_FAST::response res{};
      req.block_ids = {last, genesis_id};
      req.prune = true;
      if (!larch::net_utils::invoke_http_bin("/getblocks.bin", req, res, http, std::chrono::seconds(60)) ||
          res.status != "OK" || res.blocks.empty() || res.output_indices.size() != res.blocks.size())
        throw std::runtime_error("/getblocks.bin failed: " + res.status);
      std::vector<wallet2::parsed_block> parsed(res.blocks.size());
      for (size_t i = 0; i < res.blocks.size(); ++i)
      {
        if (!cryptonote::parse_and_validate_block_from_blob(res.blocks[i].block, parsed[i].block, parsed[i].hash))
          throw std::runtime_error("bad block");
        parsed[i].txes.resize(res.blocks[i].txs.size());
        for (size_t j = 0; j < res.blocks[i].txs.size(); ++j)
          if (!cryptonote::parse_and_validate_tx_base_from_blob(res.blocks[i].txs[j].blob, parsed[i].txes[j]))
            throw std::runtime_error("bad transaction");
        parsed[i].o_indices = res.output_indices[i];
        if (!f.starts.empty() && i == 0)
          continue; // counted in the batch before
        f.transactions += 1 + parsed[i].txes.size();
        f.outputs += parsed[i].block.miner_tx.vout.size();
        for (const cryptonote::transaction &tx : parsed[i].txes)
          f.outputs += tx.vout.size();
      }
      last = parsed.back().hash;
      f.starts.push_back(res.start_height);
      f.height = res.start_height + res.blocks.size();
      f.blocks.push_back(std::move(res.blocks));
      f.parsed.push_back(std::move(parsed));
      if (f.height >= res.current_height)
        break;
    }
  }

  // Every derivation and view tag the scan needs, on this thread.
  uint64_t derive_all(const fixture_batches &f, const crypto::secret_key &view)
  {
    uint64_t matches = 0;
    const auto scan = [&](const cryptonote::transaction &tx) {
      std::vector<cryptonote::tx_extra_field> fields;
      cryptonote::parse_tx_extra(tx.extra, fields);
      cryptonote::tx_extra_pub_key pk;
      for (size_t k = 0; cryptonote::find_tx_extra_field_by_type(fields, pk, k); ++k)
      {
        crypto::key_derivation d;
        if (!crypto::generate_key_derivation(pk.pub_key, view, d))
          continue;
        for (size_t i = 0; i < tx.vout.size(); ++i)
        {
          crypto::view_tag tag;
          crypto::derive_view_tag(d, i, tag);
          const auto written = cryptonote::get_output_view_tag(tx.vout[i]);
          matches += written && *written == tag;
        }
      }
      cryptonote::tx_extra_additional_pub_keys additional;
      if (cryptonote::find_tx_extra_field_by_type(fields, additional))
        for (size_t i = 0; i < additional.data.size(); ++i)
        {
          crypto::key_derivation d;
          if (!crypto::generate_key_derivation(additional.data[i], view, d))
            continue;
          crypto::view_tag tag;
          crypto::derive_view_tag(d, i, tag);
          matches += tag.data == 0;
        }
    };
    for (size_t b = 0; b < f.parsed.size(); ++b)
      for (size_t i = b == 0 ? 0 : 1; i < f.parsed[b].size(); ++i)
      {
        scan(f.parsed[b][i].block.miner_tx);
        for (const cryptonote::transaction &tx : f.parsed[b][i].txes)
          scan(tx);
      }
    return matches;
  }

  fixture_batches &fixture()
  {
    static fixture_batches f = [] {
      el::ext::Loggers::setCategories("*:ERROR", true);
      network();
      fixture_batches made;
      // The node core runs the main network's rules only; a fixture made on
      // another network is served by the in-memory chain of that network.
      std::vector<std::string> options{"--fixture", fixture_dir().string()};
      if (network().nettype != cryptonote::MAINNET)
        options.insert(options.end(), {"--chain", "memory", "--network", network().option});
      made.node = std::make_unique<node_process>(options);
      fetch(made);
      const auto w = make_wallet(bob);
      const auto start = std::chrono::steady_clock::now();
      const double cpu_start = thread_cpu_seconds();
      benchmark::DoNotOptimize(derive_all(made, w->m_account.get_keys().m_view_secret_key));
      made.derivation_cpu_seconds = thread_cpu_seconds() - cpu_start;
      made.derivation_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return made;
    }();
    return f;
  }

  void scan_chain(wallet2 &w, const fixture_batches &f)
  {
    for (size_t b = 0; b < f.parsed.size(); ++b)
    {
      uint64_t added = 0;
      w.process_parsed_blocks(f.starts[b], f.blocks[b], f.parsed[b], added);
    }
  }

  void BM_derivations_and_view_tags(benchmark::State &state)
  {
    const fixture_batches &f = fixture();
    const auto w = make_wallet(bob);
    const crypto::secret_key view = w->m_account.get_keys().m_view_secret_key;
    for (auto _ : state)
      benchmark::DoNotOptimize(derive_all(f, view));
    state.counters["blocks/s"] = benchmark::Counter(double(f.height), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["outputs/s"] = benchmark::Counter(double(f.outputs), benchmark::Counter::kIsIterationInvariantRate);
  }
  BENCHMARK(BM_derivations_and_view_tags)->Unit(benchmark::kMillisecond)->Iterations(3);

  // range(0): pool size; range(1): 0 scans as bob, 1 as alice.
  void BM_process_parsed_blocks(benchmark::State &state)
  {
    const fixture_batches &f = fixture();
    const unsigned threads = static_cast<unsigned>(state.range(0));
    pool_size size(threads);
    size_t owned = 0;
    double seconds = 0, user = 0, system = 0;
    std::string found;
    for (auto _ : state)
    {
      state.PauseTiming();
      auto w = make_wallet(state.range(1) ? alice : bob);
      state.ResumeTiming();
      const auto start = std::chrono::steady_clock::now();
      const auto cpu_start = process_cpu_seconds();
      scan_chain(*w, f);
      const auto cpu_end = process_cpu_seconds();
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      user += cpu_end.first - cpu_start.first;
      system += cpu_end.second - cpu_start.second;
      state.PauseTiming();
      owned = w->m_transfers.size();
      crypto::hash fingerprint{};
      w->hash_m_transfers(boost::none, fingerprint);
      const std::string text = larch::to_hex::string(larch::as_byte_span(fingerprint)).substr(0, 16) + " owned " +
                               std::to_string(owned) + " balance " + std::to_string(w->balance_all(false));
      if (!found.empty() && text != found)
        state.SkipWithError("two scans of the same chain found different outputs");
      found = text;
      w.reset();
      state.ResumeTiming();
    }
    seconds /= double(state.iterations());
    user /= double(state.iterations());
    system /= double(state.iterations());
    state.SetLabel(found);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    state.counters["blocks/s"] = benchmark::Counter(double(f.height), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["outputs/s"] = benchmark::Counter(double(f.outputs), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["owned"] = double(owned);
    // Speed-up over one thread's derivations and view tags, and its goal.
    state.counters["x_derive_rate"] = f.derivation_seconds / seconds;
    state.counters["goal"] = 0.8 * std::min(threads, cores);
    state.counters["work_x"] = (user + system) / f.derivation_cpu_seconds;
    state.counters["sys_ms"] = system * 1e3;
  }
  BENCHMARK(BM_process_parsed_blocks)
      ->ArgsProduct({{1, 2, 4, 8}, {0}})
      ->Args({1, 1})
      ->Args({8, 1})
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2)
      ->UseRealTime();

  // range(0): the amount of the output.
  void BM_decode_owned_output(benchmark::State &state)
  {
    const rct::cvn_amount amount = static_cast<rct::cvn_amount>(state.range(0));
    const rct::key shared = rct::skGen();
    const rct::key mask = rct::genCommitmentMask(shared);
    rct::ecdhTuple tuple{mask, rct::d2h(amount)};
    rct::ecdhEncode(tuple, shared, true);
    rct::rctSig rv;
    rv.type = rct::rct_type_bulletproof_plus;
    rv.ecdhInfo.push_back(tuple);
    rv.outPk.push_back({rct::skGen(), rct::commit(amount, mask)});
    hw::device &dev = hw::get_device("default");
    for (auto _ : state)
    {
      rct::key decoded_mask;
      if (rct::decodeRctSimple(rv, shared, 0, decoded_mask, dev) != amount)
        state.SkipWithError("the output decoded to another amount");
      benchmark::DoNotOptimize(decoded_mask);
    }
  }
  BENCHMARK(BM_decode_owned_output)->Arg(1000000)->Arg(123456789012)->Arg(INT64_MAX)->Unit(benchmark::kMicrosecond);

  // The same fixture on the in-memory chain, started only for the refreshes.
  const node_process &memory_node()
  {
    static const std::unique_ptr<node_process> node = [] {
      fixture();
      return std::make_unique<node_process>(std::vector<std::string>{
        "--chain", "memory", "--network", network().option, "--fixture", fixture_dir().string()});
    }();
    return *node;
  }

  enum class served_by
  {
    core,
    memory,
  };

  const node_process &node_of(served_by chain)
  {
    if (chain == served_by::memory)
      return memory_node();
    if (network().nettype != cryptonote::MAINNET)
      throw std::runtime_error("the node core serves main-network fixtures only; this one is on the " +
                               network().option + " network");
    return *fixture().node;
  }

  // A wallet made and pointed at the node, not yet refreshed: what the timed
  // part of a refresh leaves out.
  std::unique_ptr<wallet2> wallet_for(const node_process &node)
  {
    auto w = make_wallet(bob);
    // The fixture's blocks all carry one version from height 1.
    w->m_allow_mismatched_daemon_version = true;
    if (!w->init("127.0.0.1:" + node.port_text(), boost::none, "", 0, true,
                 larch::net_utils::ssl_support_t::disabled))
      throw std::runtime_error("wallet init failed");
    return w;
  }

  // The whole refresh, in seconds; throws when it fails or stops short.
  double refresh_seconds(wallet2 &w, std::size_t &owned)
  {
    const auto start = std::chrono::steady_clock::now();
    uint64_t fetched = 0;
    w.refresh(true, 0, fetched);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (w.m_blockchain.size() != fixture().height)
      throw std::runtime_error("the refresh stopped short of the node's height");
    owned = w.m_transfers.size();
    return seconds;
  }

  // range(0): 0 from the node core, 1 from the in-memory chain.
  void BM_refresh_from_test_node(benchmark::State &state)
  {
    const fixture_batches &f = fixture();
    const served_by chain = state.range(0) ? served_by::memory : served_by::core;
    try
    {
      const node_process &node = node_of(chain);
      for (auto _ : state)
      {
        state.PauseTiming();
        auto w = wallet_for(node);
        state.ResumeTiming();
        std::size_t owned = 0;
        refresh_seconds(*w, owned);
        state.counters["owned"] = double(owned);
      }
    }
    catch (const std::exception &e)
    {
      state.SkipWithError(e.what());
      return;
    }
    state.counters["blocks/s"] = benchmark::Counter(double(f.height), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["outputs/s"] = benchmark::Counter(double(f.outputs), benchmark::Counter::kIsIterationInvariantRate);
  }
  BENCHMARK(BM_refresh_from_test_node)
      ->ArgName("memory")
      ->Arg(0)
      ->Arg(1)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2)
      ->UseRealTime();

  // One refresh from each chain per round, the first of a round taking turns,
  // so a busy machine slows both alike. "core_speed" is the core's speed as a
  // share of the in-memory chain's (memory time over core time); both must
  // find the same outputs.
  void BM_refresh_core_beside_memory(benchmark::State &state)
  {
    double core = 0, memory = 0;
    std::size_t owned_core = 0, owned_memory = 0;
    bool core_first = false;
    try
    {
      const node_process &core_node = node_of(served_by::core);
      const node_process &memory_node = node_of(served_by::memory);
      for (auto _ : state)
      {
        core_first = !core_first;
        for (int turn = 0; turn < 2; ++turn)
        {
          const bool on_core = (turn == 0) == core_first;
          state.PauseTiming();
          auto w = wallet_for(on_core ? core_node : memory_node);
          state.ResumeTiming();
          (on_core ? core : memory) += refresh_seconds(*w, on_core ? owned_core : owned_memory);
          state.PauseTiming();
          w.reset();
          state.ResumeTiming();
        }
      }
    }
    catch (const std::exception &e)
    {
      state.SkipWithError(e.what());
      return;
    }
    if (owned_core != owned_memory)
      state.SkipWithError("the two chains gave the wallet different outputs");
    const double n = double(state.iterations());
    state.counters["core_ms"] = core / n * 1e3;
    state.counters["memory_ms"] = memory / n * 1e3;
    state.counters["core_speed"] = memory / core;
    state.counters["owned"] = double(owned_core);
  }
  BENCHMARK(BM_refresh_core_beside_memory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
}
