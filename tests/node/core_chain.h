// The loopback node's chain kept by the node core over a real LMDB store, on
// the regression-test network: the main network's genesis block and address
// prefixes, fixed difficulty 1, offline. Blocks carry real proof of work and
// pass the core's own acceptance; transactions pass the core's pool.
#pragma once

#include <memory>
#include <string>

#include "chain.h"

namespace test_node
{
  // `data_dir` empty: a temporary folder, removed with the chain. Otherwise
  // the store in that folder is kept and opened again by the next chain
  // made over it, its pool with it. `options.major_version` is the version
  // of every block from height 1; `options.nettype` is not read (the core's
  // addresses are the main network's). Throws std::runtime_error when the
  // core does not start. Holds and next-block placements live in the chain
  // object alone: a restart brings the pool back without them.
  // `store_to_copy`: the data folder of another core chain (closed), copied
  // into the chain's folder, which must be empty, before the core opens it.
  std::unique_ptr<chain> make_core_chain(const chain_options &options, const std::string &data_dir = {},
                                         const std::string &store_to_copy = {});
}
