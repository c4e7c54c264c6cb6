// The node RPC proxy over a daemon whose replies are untrusted bytes. The
// first byte picks the query and the reply's HTTP status, the second moves
// the clock; the rest is the body of every reply. Beyond not crashing, each
// outcome must keep the promises the wallet relies on: a failed query
// leaves its out-parameters alone, a fee list is never empty, a mask never
// 0, and accepted payment terms carry a blob the miner can write its nonce
// into whenever payment is required.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "el_registry.h"
#include "net/abstract_http_client.h"
#include "wallet/node_rpc_proxy.h"

namespace
{
  namespace http = larch::net_utils::http;
  using std::chrono::milliseconds;

  void require(bool condition)
  {
    if (!condition)
      std::abort();
  }

  class fuzzed_daemon final : public http::abstract_http_client
  {
  public:
    http::http_response_info reply;
    size_t requests = 0;

    bool invoke(const boost::string_ref, const boost::string_ref, const boost::string_ref, milliseconds,
                const http::http_response_info **ppresponse_info, const http::fields_list &) override
    {
      ++requests;
      if (ppresponse_info)
        *ppresponse_info = &reply;
      return true;
    }
    void set_server(std::string, std::string, boost::optional<http::login>, larch::net_utils::ssl_options_t) override
    {
    }
    void set_auto_connect(bool) override {}
    bool connect(milliseconds) override { return true; }
    bool disconnect() override { return true; }
    bool is_connected(bool * = nullptr) override { return true; }
    bool invoke_get(const boost::string_ref, milliseconds, const std::string &, const http::http_response_info **,
                    const http::fields_list &) override
    {
      return false;
    }
    bool invoke_post(const boost::string_ref, const std::string &, milliseconds, const http::http_response_info **,
                     const http::fields_list &) override
    {
      return false;
    }
    std::uint64_t get_bytes_sent() const override { return 0; }
    std::uint64_t get_bytes_received() const override { return 0; }
  };

  constexpr uint64_t sentinel = 0x5a5a5a5a5a5a5a5aull;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  static const bool quiet = [] {
    el::ext::Loggers::setCategories("*:FATAL", true);
    return true;
  }();
  (void)quiet;

  if (size < 2)
    return 0;
  fuzzed_daemon daemon;
  daemon.reply.status_code = (data[0] & 0x80) ? 500 : 200;
  daemon.reply.body.assign(reinterpret_cast<const char *>(data + 2), size - 2);
  rpc_payment_state_t state;
  state.credits = 1000;
  std::recursive_mutex mutex;
  int64_t now = 1700000000;
  tools::NodeRPCProxy proxy(daemon, state, mutex, [&now] { return now; });

  // Every query twice, the clock moved in between: the second may come from
  // a cache that the first filled from the fuzzed reply.
  for (int round = 0; round < 2; ++round)
  {
    switch (data[0] & 0x0f)
    {
    case 0: {
      uint64_t h = sentinel, t = sentinel, limit = sentinel, adjusted = sentinel;
      if (proxy.get_height(h))
        require(h == sentinel);
      if (proxy.get_target_height(t))
        require(t == sentinel);
      if (proxy.get_block_weight_limit(limit))
        require(limit == sentinel);
      if (proxy.get_adjusted_time(adjusted))
        require(adjusted == sentinel);
      break;
    }
    case 1: {
      proxy.set_height(data[1]);
      std::vector<uint64_t> fees{sentinel};
      if (proxy.get_dynamic_base_fee_estimate_2021_scaling(10, fees))
        require(fees.size() == 1 && fees[0] == sentinel);
      else
        require(!fees.empty());
      uint64_t fee = sentinel;
      if (proxy.get_dynamic_base_fee_estimate(data[1] & 3, fee))
        require(fee == sentinel);
      break;
    }
    case 2: {
      proxy.set_height(data[1] >> 4);
      uint64_t mask = sentinel;
      if (proxy.get_fee_quantization_mask(mask))
        require(mask == sentinel);
      else
        require(mask != 0);
      break;
    }
    case 3: {
      uint32_t version = 7;
      std::vector<std::pair<uint8_t, uint64_t>> forks{{1, 1}};
      uint64_t h = sentinel, t = sentinel;
      proxy.get_rpc_version(version, forks, h, t);
      break;
    }
    case 4: {
      uint64_t h = sentinel;
      if (proxy.get_earliest_height(data[1], h))
        require(h == sentinel);
      break;
    }
    case 5: {
      cryptonote::block_header_response header;
      header.height = sentinel;
      if (proxy.get_block_header_by_height(data[1], header))
        require(header.height == sentinel);
      break;
    }
    case 6: {
      const size_t n = data[1];
      size_t batches = 0;
      const size_t before = daemon.requests;
      require(!proxy.get_transactions(std::vector<crypto::hash>(n), [&](const auto &req, const auto &, bool) {
        require(req.txs_hashes.size() <= 100 && !req.txs_hashes.empty());
        ++batches;
      }));
      require(batches == (n + 99) / 100 && daemon.requests - before == batches);
      break;
    }
    default: {
      bool required = false;
      uint64_t credits = sentinel, diff = sentinel, per_hash = sentinel, height = sentinel, seed_height = sentinel;
      cryptonote::blobdata blob = "unchanged";
      crypto::hash seed{}, next_seed{};
      uint32_t cookie = 0x5a5a5a5a;
      if (proxy.get_rpc_payment_info(data[0] & 0x40, required, credits, diff, per_hash, blob, height, seed_height,
                                     seed, next_seed, cookie))
      {
        require(credits == sentinel && diff == sentinel && blob == "unchanged" && cookie == 0x5a5a5a5a);
      }
      else
      {
        require(credits == state.credits);
        require(required == (diff != 0));
        require(required ? blob.size() >= 43 : blob.empty());
        require(!state.stale);
      }
      break;
    }
    }
    now += static_cast<int8_t>(data[1]) * 5;
  }
  return 0;
}
