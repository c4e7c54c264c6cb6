// Writing and reading the message store's state file with 1000 messages of
// 4 KiB, beside what neither can do without: one slow hash (variant 0) for
// the key and one ChaCha20 pass over the body. Each should stay within 1.2
// times that. The file is written to a memory file system where there is
// one.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "crypto/chacha.h"
#include "crypto/crypto.h"
#include "crypto/slow-hash.h"
#include "misc_log_ex.h"
#include "net/http.h"
#include "wallet/message_store.h"

namespace
{
  struct store_setup
  {
    store_setup()
    {
      el::ext::Loggers::setCategories("*:FATAL", true);
      crypto::generate_keys(state.address.m_spend_public_key, spend);
      crypto::generate_keys(state.address.m_view_public_key, state.view_secret_key);
      state.nettype = cryptonote::TESTNET;
      // A memory file system where there is one: the disk's own speed is not
      // the store's.
      const std::filesystem::path base =
          std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                    : std::filesystem::temp_directory_path();
      folder = base / ("bench_message_store_" + std::to_string(::getpid()));
      std::filesystem::create_directories(folder);
      path = (folder / "w.mms").string();
      store.init(state, "me", "BM-me", 3, 2);
      const std::string content(4096, 'c');
      for (int i = 0; i < 1000; ++i)
        store.add_message(state, 1 + i % 2, mms::message_type::note, mms::message_direction::out, content);
      store.write_to_file(state, path);
      body_size = std::filesystem::file_size(path);
    }
    ~store_setup() { std::filesystem::remove_all(folder); }

    crypto::secret_key spend;
    mms::multisig_wallet_state state;
    std::filesystem::path folder;
    std::string path;
    mms::message_store store{net::http::client_factory().create()};
    size_t body_size = 0;
  };

  store_setup &setup()
  {
    static store_setup s;
    return s;
  }

  void write_1000_messages(benchmark::State &st)
  {
    store_setup &s = setup();
    for (auto _ : st)
      s.store.write_to_file(s.state, s.path);
  }
  BENCHMARK(write_1000_messages)->Unit(benchmark::kMillisecond);

  void read_1000_messages(benchmark::State &st)
  {
    store_setup &s = setup();
    for (auto _ : st)
    {
      mms::message_store store(net::http::client_factory().create());
      store.read_from_file(s.state, s.path, false);
      benchmark::DoNotOptimize(store.get_all_messages().data());
    }
  }
  BENCHMARK(read_1000_messages)->Unit(benchmark::kMillisecond);

  void slow_hash_and_chacha20_of_the_body(benchmark::State &st)
  {
    store_setup &s = setup();
    const std::string body(s.body_size, 'b');
    std::string out(body.size(), '\0');
    crypto::chacha_iv iv = {};
    for (auto _ : st)
    {
      crypto::hash h;
      crypto::cn_slow_hash(s.state.view_secret_key.data, 32, h, 0);
      crypto::chacha_key key;
      std::copy(std::begin(h.data), std::end(h.data), key.begin());
      crypto::chacha20(body.data(), body.size(), key, iv, &out[0]);
      benchmark::DoNotOptimize(out.data());
    }
  }
  BENCHMARK(slow_hash_and_chacha20_of_the_body)->Unit(benchmark::kMillisecond);
}
