// Costs of the byte and text helpers on their hot paths: hex of keys and
// hashes, Base64 message bodies, stream growth while serializing, and the
// chain code's 100000-block rolling median.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "byte_slice.h"
#include "byte_stream.h"
#include "hex.h"
#include "rolling_median.h"
#include "string_coding.h"
#include "wipeable_string.h"

namespace
{
  // Times the byte and text helpers on inputs that repeat from run to run, since the random
  // generators use fixed seeds. Inputs for the hex and Base64 cases are built before the timed
  // loop, while the stream and string cases build a new object in each iteration because growth is
  // what they measure. Results go through DoNotOptimize so that the compiler cannot drop the work.
  std::vector<std::uint8_t> random_bytes(std::size_t n)
  {
    std::mt19937 random(7);
    std::vector<std::uint8_t> bytes(n);
    for (auto &b : bytes)
      b = static_cast<std::uint8_t>(random());
    return bytes;
  }

  void hex_encode_key(benchmark::State &state)
  {
    const std::vector<std::uint8_t> key = random_bytes(32);
    for (auto _ : state)
      benchmark::DoNotOptimize(larch::to_hex::string(key));
  }
  BENCHMARK(hex_encode_key);

  void hex_decode_key(benchmark::State &state)
  {
    const std::string text = larch::to_hex::string(random_bytes(32));
    std::uint8_t key[32];
    for (auto _ : state)
    {
      benchmark::DoNotOptimize(larch::from_hex::to_buffer(key, larch::span<const char>(text.data(), text.size())));
      // The decoder's result is written to `key`, which nothing reads; this makes the compiler
      // treat those writes as needed.
      benchmark::ClobberMemory();
    }
  }
  BENCHMARK(hex_decode_key);

  void base64_round_trip(benchmark::State &state)
  {
    const std::vector<std::uint8_t> body = random_bytes(state.range(0));
    for (auto _ : state)
    {
      const std::string text = larch::string_encoding::base64_encode(body.data(), body.size());
      benchmark::DoNotOptimize(larch::string_encoding::base64_decode(text));
    }
    // Counts the raw body once per iteration, though it is both encoded and decoded.
    state.SetBytesProcessed(state.iterations() * state.range(0));
  }
  BENCHMARK(base64_round_trip)->Arg(1024)->Arg(64 * 1024);

  void stream_put_then_slice(benchmark::State &state)
  {
    for (auto _ : state)
    {
      // A new stream each time, so that growth from empty is timed.
      larch::byte_stream stream;
      for (std::int64_t i = 0; i < state.range(0); ++i)
        stream.put(static_cast<std::uint8_t>(i));
      larch::byte_slice slice(std::move(stream), false);
      benchmark::DoNotOptimize(slice.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
  }
  BENCHMARK(stream_put_then_slice)->Arg(4096)->Arg(1 << 20);

  // Exact-capacity growth reallocates on every byte past the capacity; this
  // shows what reserving first saves.
  void wipeable_push_back(benchmark::State &state)
  {
    // The second argument is a flag: {256, 0} grows step by step, {256, 1} reserves 256 bytes
    // first.
    const bool reserve = state.range(1) != 0;
    for (auto _ : state)
    {
      larch::wipeable_string s;
      if (reserve)
        s.reserve(state.range(0));
      for (std::int64_t i = 0; i < state.range(0); ++i)
        s.push_back('x');
      benchmark::DoNotOptimize(s.data());
    }
  }
  BENCHMARK(wipeable_push_back)->Args({256, 0})->Args({256, 1});

  void rolling_median_insert(benchmark::State &state)
  {
    larch::misc_utils::rolling_median_t<std::uint64_t> median(100000);
    std::mt19937_64 random(3);
    // Fills the window before timing starts, so that the timed inserts meet a full window.
    for (int i = 0; i < 100000; ++i)
      median.insert(random() % 300000);
    for (auto _ : state)
    {
      // The random draw is part of the measured time.
      median.insert(random() % 300000);
      benchmark::DoNotOptimize(median.median());
    }
  }
  BENCHMARK(rolling_median_insert);
}
