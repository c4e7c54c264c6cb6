// The two chains a test_node process can serve, for tests that must hold on
// both: the in-memory chain on the test network, and the node core on the
// regression-test network, whose addresses are the main network's.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cryptonote_basic/cryptonote_config.h"

namespace node_test
{
  struct chain_kind
  {
    std::string name;
    std::vector<std::string> options;  // test_node's options that pick the chain
    cryptonote::network_type nettype;  // of the addresses the node takes
    std::string nettype_name;          // "nettype" of its get_info reply

    // The chain's options, then `more`.
    std::vector<std::string> with(const std::vector<std::string> &more = {}) const
    {
      std::vector<std::string> all = options;
      all.insert(all.end(), more.begin(), more.end());
      return all;
    }
    bool is_core() const { return name == "core"; }
  };

  inline std::vector<chain_kind> chain_kinds()
  {
    return {
      {"memory", {"--chain", "memory"}, cryptonote::TESTNET, "testnet"},
      {"core", {"--chain", "core"}, cryptonote::MAINNET, "fakechain"},
    };
  }

  inline std::string chain_kind_name(const testing::TestParamInfo<chain_kind> &info) { return info.param.name; }

  inline std::ostream &operator<<(std::ostream &out, const chain_kind &kind) { return out << kind.name; }

  // A test of a fixture `suite` over both chains, the chain in GetParam().
#define NODE_TEST_ON_EACH_CHAIN(suite)                                                                           \
  INSTANTIATE_TEST_SUITE_P(on, suite, testing::ValuesIn(node_test::chain_kinds()), node_test::chain_kind_name)
}
