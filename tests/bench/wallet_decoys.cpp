// The rings of a two-input transaction at ring size 16, fetched from a
// test_node serving the small fixture over HTTP, against the floor under
// it: the same two daemon requests sent bare through the HTTP client and
// decoded, plus the 60 main-subgroup tests of the decoys' keys and
// commitments. What get_outs adds (drawing, assembly, sorting) should keep
// it within 1.25 times that floor.
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "hex.h"
#include "misc_log_ex.h"
#include "net/http_client.h"
#include "ringct/rctOps.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "storages/http_abstract_invoke.h"
#include "storages/portable_storage_template_helper.h"
#include "wallet/wallet2.h"
#include "wallet_node_rig.h"

namespace
{
  using tools::wallet2;
  using outs_t = std::vector<std::vector<wallet2::get_outs_entry>>;
  constexpr std::chrono::milliseconds timeout{210000};

  struct rig
  {
    rig() : node({"--fixture", wallet_node_test::fixture_dir()}), client(node),
            w(wallet_node_test::synced_fixture_wallet(node, "alice"))
    {
      for (size_t i = 0; i < w->m_transfers.size() && inputs.size() < 2; ++i)
      {
        const wallet2::transfer_details &td = w->m_transfers[i];
        if (td.is_rct() && !td.m_spent && w->is_transfer_unlocked(td))
          inputs.push_back(i);
      }
      if (inputs.size() != 2)
        throw std::runtime_error("the fixture wallet has too few RingCT outputs");
      // One run of the wallet's own, to take its "/get_outs.bin" request
      // from the node's log as the bare loop's request.
      client.clear_log();
      outs_t outs;
      std::unordered_set<crypto::public_key> cache;
      w->get_outs(outs, inputs, 15, true, cache);
      for (const test_node::call_record &c :
           client.call<test_node::control_rpc::call_log_result>("get_call_log").calls)
        if (c.path == "/get_outs.bin")
        {
          std::string body;
          if (!larch::from_hex::to_string(body, larch::strspan<char>(c.request_hex)) ||
              !larch::serialization::load_t_from_binary(outs_req, larch::strspan<unsigned char>(body)))
            throw std::runtime_error("the logged request does not decode");
        }
      if (outs_req.outputs.size() != 150)
        throw std::runtime_error("the wallet's request is not 150 candidates");
      distribution_req.amounts = {0};
      distribution_req.binary = true;
      distribution_req.compress = true;
      bare.set_server("127.0.0.1", node.port_text(), boost::none, larch::net_utils::ssl_support_t::disabled);
    }

    wallet_node_test::node_process node;
    wallet_node_test::control_client client;
    std::unique_ptr<wallet2> w;
    std::vector<size_t> inputs;
    cryptonote::COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::request distribution_req{};
    cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::request outs_req{};
    larch::net_utils::http::http_simple_client bare;
  };

  rig &shared_rig()
  {
    static rig r;
    return r;
  }

  void get_outs_two_inputs_ring_16(benchmark::State &state)
  {
    rig &r = shared_rig();
    for (auto _ : state)
    {
      outs_t outs;
      std::unordered_set<crypto::public_key> cache;
      r.w->get_outs(outs, r.inputs, 15, true, cache);
      benchmark::DoNotOptimize(outs);
    }
  }

  void bare_requests_and_subgroup_tests(benchmark::State &state)
  {
    rig &r = shared_rig();
    for (auto _ : state)
    {
      cryptonote::COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::response dres{};
      cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::response ores{};
      if (!larch::net_utils::invoke_http_bin("/get_output_distribution.bin", r.distribution_req, dres, r.bare,
                                             timeout) ||
          !larch::net_utils::invoke_http_bin("/get_outs.bin", r.outs_req, ores, r.bare, timeout))
        state.SkipWithError("a bare request failed");
      // 15 decoys per ring, each with a key and a commitment.
      bool all = true;
      for (std::size_t i = 0; i < 30 && i < ores.outs.size(); ++i)
      {
        all = rct::isInMainSubgroup(rct::pk2rct(ores.outs[i].key)) && all;
        all = rct::isInMainSubgroup(ores.outs[i].mask) && all;
      }
      benchmark::DoNotOptimize(all);
    }
  }
}

BENCHMARK(get_outs_two_inputs_ring_16)->Unit(benchmark::kMicrosecond);
BENCHMARK(bare_requests_and_subgroup_tests)->Unit(benchmark::kMicrosecond);
