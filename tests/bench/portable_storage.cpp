// Load and store of a block-batch-shaped tree (about 1 MiB): an array of
// block sections, each holding a block blob and an array of transaction
// blobs, as a /getblocks.bin reply carries them. The JSON runs use hex text
// for the blobs, as JSON peers send them, and rapidjson parses the same text
// beside ours.
#include <cstdint>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include "storages/portable_storage.h"

using larch::serialization::harray;
using larch::serialization::portable_storage;
using larch::serialization::section;

namespace
{
  // Counts only blob characters, not keys or array overhead. The limit is tested before a block
  // starts, so a batch ends past it by less than one block.
  constexpr std::size_t target_bytes = 1 << 20;

  // n counts raw bytes, so hex output is 2 * n characters long. Each byte uses up one whole draw
  // of the generator, so the hex and binary trees, which draw different numbers of bytes, differ
  // in their later sizes despite the shared seed.
  std::string random_blob(std::mt19937_64& rng, std::size_t n, bool hex)
  {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(hex ? 2 * n : n);
    for (std::size_t i = 0; i < n; ++i)
    {
      const unsigned char b = static_cast<unsigned char>(rng());
      if (hex)
      {
        // High nibble first: the byte 0x3c gives "3c".
        out += digits[b >> 4];
        out += digits[b & 15];
      }
      else
        out += static_cast<char>(b);
    }
    return out;
  }

  // The fixed seed makes repeated calls with the same hex flag build the same tree, which lets the
  // store runs take their byte count from the cached texts.
  void fill_batch(portable_storage& ps, bool hex)
  {
    std::mt19937_64 rng(42);
    // Keeps the stored length alike in both forms: a block is 300 raw bytes, or 150 bytes written
    // as 300 hex digits.
    const std::size_t per_byte = hex ? 2 : 1;
    std::size_t total = 0;
    section* block = nullptr;
    harray blocks = nullptr;
    for (std::uint64_t height = 0; total < target_bytes; ++height)
    {
      // The first insert creates the array and yields its handle; later ones append through that
      // handle. Both point block at the new section, which the set_value calls below then fill.
      if (!blocks)
        blocks = ps.insert_first_section("blocks", block, nullptr);
      else
        ps.insert_next_section(blocks, block);
      std::string b = random_blob(rng, 300 / per_byte, hex);
      // The size has to be read before the move, which leaves the string's content unspecified.
      total += b.size();
      ps.set_value("block", std::move(b), block);
      ps.set_value("height", height, block);
      harray txs = nullptr;
      // n is drawn once, in the initialiser, and lies between 1 and 6, so each block has a "txs"
      // array.
      for (int t = 0, n = 1 + static_cast<int>(rng() % 6); t < n; ++t)
      {
        std::string tx = random_blob(rng, (800 + rng() % 2000) / per_byte, hex);
        total += tx.size();
        if (!txs)
          txs = ps.insert_first_value("txs", std::move(tx), block);
        else
          ps.insert_next_value(txs, std::move(tx));
      }
    }
    ps.set_value("current_height", std::uint64_t(3000000), nullptr);
    ps.set_value("start_height", std::uint64_t(2999000), nullptr);
    ps.set_value("status", std::string("OK"), nullptr);
    ps.set_value("untrusted", false, nullptr);
  }

  // Built on the first call and kept for the process, so the returned reference stays valid. The
  // bytes are copied because the slice ends with the lambda.
  const std::string& binary_text()
  {
    static const std::string bytes = [] {
      portable_storage ps;
      fill_batch(ps, false);
      larch::byte_slice slice;
      ps.store_to_binary(slice, 16384);
      return std::string(reinterpret_cast<const char*>(slice.data()), slice.size());
    }();
    return bytes;
  }

  const std::string& json_text()
  {
    static const std::string text = [] {
      portable_storage ps;
      fill_batch(ps, true);
      std::string out;
      ps.dump_as_json(out, 0, true);
      return out;
    }();
    return text;
  }
}

static void portable_storage_binary_store(benchmark::State& state)
{
  portable_storage ps;
  fill_batch(ps, false);
  for (auto _ : state)
  {
    larch::byte_slice slice;
    benchmark::DoNotOptimize(ps.store_to_binary(slice, 16384));
  }
  // Called after the loop, so building the cached text on first use is not timed.
  state.SetBytesProcessed(state.iterations() * binary_text().size());
}
BENCHMARK(portable_storage_binary_store)->Unit(benchmark::kMicrosecond);

static void portable_storage_binary_load(benchmark::State& state)
{
  const std::string& bytes = binary_text();
  const portable_storage::limits_t limits{196608, 196608, 196608};
  for (auto _ : state)
  {
    // A new storage per pass: building and destroying the tree both count towards the load time.
    portable_storage ps;
    benchmark::DoNotOptimize(ps.load_from_binary(
      larch::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), &limits));
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(portable_storage_binary_load)->Unit(benchmark::kMicrosecond);

static void portable_storage_json_store(benchmark::State& state)
{
  portable_storage ps;
  fill_batch(ps, true);
  for (auto _ : state)
  {
    std::string out;
    benchmark::DoNotOptimize(ps.dump_as_json(out, 0, true));
  }
  state.SetBytesProcessed(state.iterations() * json_text().size());
}
BENCHMARK(portable_storage_json_store)->Unit(benchmark::kMicrosecond);

static void portable_storage_json_load(benchmark::State& state)
{
  const std::string& text = json_text();
  for (auto _ : state)
  {
    portable_storage ps;
    benchmark::DoNotOptimize(ps.load_from_json(text));
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(portable_storage_json_load)->Unit(benchmark::kMicrosecond);

static void rapidjson_parse_same_text(benchmark::State& state)
{
  const std::string& text = json_text();
  for (auto _ : state)
  {
    rapidjson::Document doc;
    // Parses a const buffer and copies strings into the document, so the text is intact for the
    // next pass.
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError())
      state.SkipWithError("rapidjson refused the text");
    benchmark::DoNotOptimize(doc.IsObject());
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(rapidjson_parse_same_text)->Unit(benchmark::kMicrosecond);
