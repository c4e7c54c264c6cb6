// Remote calls over one kept-open loopback connection: a block-batch reply of
// about 1 MiB through invoke_http_bin into GET_BLOCKS_FAST, beside loading the
// same bytes straight from memory and beside the client reading them without
// a parse (what the call costs on top of the parse, and where), and beside a
// bare socket fetching them from the same server (the floor under the
// client's share); and small JSON-RPC calls per second.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <benchmark/benchmark.h>

#include "../unit/loopback_http_server.h"
#include "el_registry.h"
#include "net/http_client.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "storages/http_abstract_invoke.h"
#include "storages/portable_storage_template_helper.h"

namespace
{
  using blocks_fast = cryptonote::COMMAND_RPC_GET_BLOCKS_FAST;
  const std::chrono::milliseconds timeout{210000};

  std::string random_bytes(std::mt19937_64 &rng, std::size_t n)
  {
    std::string out(n, '\0');
    for (char &c : out)
      c = static_cast<char>(rng());
    return out;
  }

  // Blocks of a few hundred bytes with one to six transactions each, until
  // the stored reply passes 1 MiB.
  const std::string &block_batch_reply()
  {
    static const std::string bytes = [] {
      std::mt19937_64 rng(42);
      blocks_fast::response reply;
      reply.status = "OK";
      std::size_t total = 0;
      while (total < (1u << 20))
      {
        cryptonote::block_complete_entry entry;
        entry.block = random_bytes(rng, 300);
        total += entry.block.size();
        for (int t = 0, n = 1 + static_cast<int>(rng() % 6); t < n; ++t)
        {
          cryptonote::tx_blob_entry tx;
          tx.blob = random_bytes(rng, 200 + rng() % 1800);
          total += tx.blob.size();
          entry.txs.push_back(std::move(tx));
        }
        reply.blocks.push_back(std::move(entry));
        reply.output_indices.emplace_back();
      }
      larch::byte_slice slice;
      larch::serialization::store_t_to_binary(reply, slice, 0);
      return std::string(reinterpret_cast<const char *>(slice.data()), slice.size());
    }();
    return bytes;
  }

  struct connected_client
  {
    net_test::loopback_http_server server;
    larch::net_utils::http::http_simple_client client;

    explicit connected_client(std::string reply)
      : server([canned = net_test::http_reply::with_body(200, reply)](const net_test::http_request &) { return canned; })
    {
      el::ext::Loggers::setCategories("*:FATAL", true);
      client.set_server("127.0.0.1", server.port_text(), boost::none, larch::net_utils::ssl_support_t::disabled);
    }
  };

  void invoke_bin_block_batch(benchmark::State &state)
  {
    connected_client c{block_batch_reply()};
    const blocks_fast::request req;
    for (auto _ : state)
    {
      blocks_fast::response res;
      if (!larch::net_utils::invoke_http_bin("/getblocks.bin", req, res, c.client, timeout))
      {
        state.SkipWithError("call failed");
        break;
      }
      benchmark::DoNotOptimize(res.blocks.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(block_batch_reply().size()));
  }
  BENCHMARK(invoke_bin_block_batch)->Unit(benchmark::kMillisecond)->UseRealTime();

  // The client's share alone: the same reply read into its record, no parse.
  void client_reads_block_batch(benchmark::State &state)
  {
    connected_client c{block_batch_reply()};
    larch::byte_slice body;
    larch::serialization::store_t_to_binary(blocks_fast::request{}, body, 16 * 1024);
    const boost::string_ref view(reinterpret_cast<const char *>(body.data()), body.size());
    for (auto _ : state)
    {
      const larch::net_utils::http::http_response_info *reply = nullptr;
      if (!c.client.invoke("/getblocks.bin", "POST", view, timeout, &reply) || !reply)
      {
        state.SkipWithError("call failed");
        break;
      }
      benchmark::DoNotOptimize(reply->body.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(block_batch_reply().size()));
  }
  BENCHMARK(client_reads_block_batch)->Unit(benchmark::kMillisecond)->UseRealTime();

  // The same request and reply over a bare socket, the reply read whole into
  // one buffer kept between calls: no parse, no framing, no client. What is
  // left is the server and the loopback transfer, which no client beats.
  void socket_reads_block_batch(benchmark::State &state)
  {
    const net_test::http_reply canned = net_test::http_reply::with_body(200, block_batch_reply());
    net_test::loopback_http_server server{[&canned](const net_test::http_request &) { return canned; }};
    larch::byte_slice body;
    larch::serialization::store_t_to_binary(blocks_fast::request{}, body, 16 * 1024);
    const std::string request = "POST /getblocks.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" +
                                std::string(reinterpret_cast<const char *>(body.data()), body.size());
    std::string reply(canned.pieces.front().size(), '\0');

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket{io};
    boost::system::error_code error;
    socket.connect({boost::asio::ip::address_v4::loopback(), server.port()}, error);
    if (!error)
      socket.set_option(boost::asio::ip::tcp::no_delay(true), error);
    for (auto _ : state)
    {
      if (error || !boost::asio::write(socket, boost::asio::buffer(request), error) ||
          boost::asio::read(socket, boost::asio::buffer(&reply[0], reply.size()), error) != reply.size())
      {
        state.SkipWithError("exchange failed");
        break;
      }
      benchmark::DoNotOptimize(reply.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(block_batch_reply().size()));
  }
  BENCHMARK(socket_reads_block_batch)->Unit(benchmark::kMillisecond)->UseRealTime();

  void load_block_batch_from_memory(benchmark::State &state)
  {
    const std::string &bytes = block_batch_reply();
    for (auto _ : state)
    {
      larch::serialization::portable_storage storage;
      blocks_fast::response res;
      if (!storage.load_from_binary(larch::strspan<unsigned char>(bytes)) || !res.load(storage, nullptr))
      {
        state.SkipWithError("load failed");
        break;
      }
      benchmark::DoNotOptimize(res.blocks.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
  }
  BENCHMARK(load_block_batch_from_memory)->Unit(benchmark::kMillisecond);

  void json_rpc_calls_keep_alive(benchmark::State &state)
  {
    connected_client c{"{\"id\": \"0\", \"jsonrpc\": \"2.0\", \"result\": {\"status\": \"OK\", \"version\": 196613}}"};
    using get_version = cryptonote::COMMAND_RPC_GET_VERSION;
    for (auto _ : state)
    {
      get_version::response res;
      larch::json_rpc::error err;
      if (!larch::net_utils::invoke_http_json_rpc("/json_rpc", "get_version", get_version::request{}, res, err,
            c.client, timeout, "POST", "0"))
      {
        state.SkipWithError("call failed");
        break;
      }
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()));
  }
  BENCHMARK(json_rpc_calls_keep_alive)->UseRealTime();

  // The same reply from the same server, fetched by curl over one kept-open
  // connection: the yardstick for the calls per second above. Skipped where
  // curl is not installed.
  void curl_json_rpc_calls_keep_alive(benchmark::State &state)
  {
    const std::string reply = "{\"id\": \"0\", \"jsonrpc\": \"2.0\", \"result\": {\"status\": \"OK\", \"version\": 196613}}";
    net_test::loopback_http_server server{
      [canned = net_test::http_reply::with_body(200, reply)](const net_test::http_request &) { return canned; }};
    char body_path[] = "/tmp/corvan-bench-body-XXXXXX";
    const int fd = ::mkstemp(body_path);
    if (fd < 0)
    {
      state.SkipWithError("no temporary file");
      return;
    }
    const std::string request = "{\"id\":\"0\",\"jsonrpc\":\"2.0\",\"method\":\"get_version\",\"params\":{}}";
    const bool written = ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
    ::close(fd);
    constexpr int calls = 20000;
    const std::string command = "curl -s --data-binary @" + std::string(body_path) + " 'http://127.0.0.1:" +
                                server.port_text() + "/json_rpc?[1-" + std::to_string(calls) + "]' > /dev/null";
    for (auto _ : state)
    {
      if (!written || std::system(command.c_str()) != 0)
      {
        state.SkipWithError("curl failed or is missing");
        break;
      }
    }
    ::unlink(body_path);
    state.SetItemsProcessed(std::int64_t(state.iterations()) * calls);
  }
  BENCHMARK(curl_json_rpc_calls_keep_alive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}
