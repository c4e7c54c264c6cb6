// Opening a keys file with one kdf round, beside the one slow hash that every
// key derivation of the open costs, measured in the same run. An open of a
// wallet whose spend key stays encrypted in memory needs six such hashes:
// the file key, the key stream of the stored secret keys, the password key
// again for setting up the keys, the ring-database key, and the key streams
// of the re-encryption and of the plain view key. Nothing else in the open
// should be measurable beside them.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "crypto/chacha.h"
#include "net/http.h"
#include "wallet/wallet2.h"

namespace
{
  const larch::wipeable_string password("bench password");

  std::unique_ptr<tools::wallet2> make_wallet()
  {
    return std::unique_ptr<tools::wallet2>(new tools::wallet2(
        cryptonote::MAINNET, 1, false,
        std::unique_ptr<larch::net_utils::http::http_client_factory>(new net::http::client_factory())));
  }

  struct wallet_on_disk
  {
    std::filesystem::path folder;
    std::string path;
    wallet_on_disk()
    {
      folder = std::filesystem::temp_directory_path() / ("corvan-bench-keys-" + std::to_string(std::random_device()()));
      std::filesystem::create_directories(folder);
      path = (folder / "w").string();
      std::unique_ptr<tools::wallet2> w = make_wallet();
      w->prepare_file_names(path);
      w->m_account.generate();
      w->setup_keys(password);
      if (!w->store_keys(w->get_keys_file_name(), password))
        throw std::runtime_error("cannot write the keys file");
    }
    ~wallet_on_disk()
    {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
  };

  void bm_generate_chacha_key_one_round(benchmark::State &state)
  {
    crypto::chacha_key key;
    for (auto _ : state)
    {
      crypto::generate_chacha_key(password.data(), password.size(), key, 1);
      benchmark::DoNotOptimize(key.data());
    }
  }

  void bm_load_keys_kdf_1(benchmark::State &state)
  {
    const wallet_on_disk disk;
    for (auto _ : state)
    {
      state.PauseTiming();
      std::unique_ptr<tools::wallet2> w = make_wallet();
      w->prepare_file_names(disk.path);
      state.ResumeTiming();
      if (!w->load_keys(w->get_keys_file_name(), password))
        state.SkipWithError("load_keys failed");
      state.PauseTiming();
      w.reset();
      state.ResumeTiming();
    }
  }
}

BENCHMARK(bm_generate_chacha_key_one_round)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(bm_load_keys_kdf_1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
