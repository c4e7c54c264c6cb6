// Storing and loading the cache of a wallet with 100000 owned outputs on a
// memory file system, beside ChaCha20 over the same number of bytes in the
// same run: the cipher is the one pass over the body that no form of the
// cache can avoid, so its rate is the yardstick for the rest (the body's
// writer and reader, the file's write and read).
//
// Each benchmark also reports how far one operation raises the resident set
// above where it started, as a multiple of the file's size: the body, the
// ciphertext and the file's bytes should each exist about once.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "crypto/chacha.h"
#include "crypto/random.h"
#include "net/http.h"
#include "serialization/binary_archive.h"
#include "wallet/wallet2.h"

namespace
{
  const larch::wipeable_string password("bench password");
  constexpr size_t transfer_count = 100000;

  std::unique_ptr<tools::wallet2> make_wallet()
  {
    return std::unique_ptr<tools::wallet2>(new tools::wallet2(
        cryptonote::MAINNET, 1, false,
        std::unique_ptr<larch::net_utils::http::http_client_factory>(new net::http::client_factory())));
  }

  // An owned output as refresh records it: the transaction's prefix with one
  // ring of 16 and two tagged outputs, the output's keys and amount.
  tools::wallet2::transfer_details sample_transfer(size_t i)
  {
    tools::wallet2::transfer_details td;
    td.m_block_height = 3000000 + i / 4;
    td.m_txid = crypto::rand<crypto::hash>();
    td.m_internal_output_index = i % 2;
    td.m_global_output_index = 90000000 + i;
    td.m_key_image = crypto::rand<crypto::key_image>();
    td.m_mask = crypto::rand<rct::key>();
    td.m_amount = 1000000000 + i;
    td.m_rct = true;
    td.m_key_image_known = true;
    td.m_subaddr_index = {0, static_cast<uint32_t>(i % 50)};
    td.m_tx.version = 2;
    cryptonote::txin_to_key in;
    in.k_image = crypto::rand<crypto::key_image>();
    for (uint64_t k = 0; k < 16; ++k)
      in.key_offsets.push_back(k == 0 ? 80000000 + i : 1000 + k * 37);
    td.m_tx.vin.push_back(in);
    for (int o = 0; o < 2; ++o)
    {
      cryptonote::tx_out out;
      out.target = cryptonote::txout_to_tagged_key{crypto::rand<crypto::public_key>(), crypto::view_tag{0x11}};
      td.m_tx.vout.push_back(out);
    }
    td.m_tx.extra.assign(44, 0x01);
    return td;
  }

  struct wallet_on_disk
  {
    std::filesystem::path folder;
    std::string path;
    std::unique_ptr<tools::wallet2> wallet;
    size_t file_size = 0;

    wallet_on_disk()
    {
      // tmpfs: the disk's speed is not what is measured.
      folder = std::filesystem::path("/dev/shm") / ("corvan-bench-cache-" + std::to_string(std::random_device()()));
      std::filesystem::create_directories(folder);
      path = (folder / "w").string();
      wallet = make_wallet();
      wallet->m_account.generate();
      wallet->m_account_public_address = wallet->m_account.get_keys().m_account_address;
      wallet->setup_keys(password);
      for (size_t i = 0; i < 1000; ++i)
        wallet->m_blockchain.push_back(crypto::rand<crypto::hash>());
      wallet->m_transfers.reserve(transfer_count);
      for (size_t i = 0; i < transfer_count; ++i)
      {
        wallet->m_transfers.push_back(sample_transfer(i));
        wallet->m_key_images[wallet->m_transfers.back().m_key_image] = i;
        wallet->m_pub_keys[crypto::rand<crypto::public_key>()] = i;
      }
      wallet->m_has_ever_refreshed_from_node = true;
      wallet->store_to(path, password);
      file_size = std::filesystem::file_size(path);
    }
    ~wallet_on_disk()
    {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
  };

  wallet_on_disk &disk()
  {
    static wallet_on_disk d;
    return d;
  }

  // kB figures of /proc/self/status.
  long status_kb(const char *field)
  {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(f, line))
      if (line.compare(0, prefix.size(), prefix) == 0)
        return std::stol(line.substr(prefix.size()));
    return -1;
  }

  // How far `op` lifts the resident set's peak above the resident set it
  // starts from, in bytes. The peak is reset first (Linux clear_refs 5).
  template <class F>
  double peak_growth(F op)
  {
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";
    }
    const long before = status_kb("VmRSS");
    op();
    const long peak = status_kb("VmHWM");
    return (peak - before) * 1024.0;
  }

  void report(benchmark::State &state, size_t bytes, double growth)
  {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["file_MiB"] = bytes / 1048576.0;
    state.counters["peak_rss_growth_MiB"] = growth / 1048576.0;
    state.counters["growth_per_file_size"] = growth / bytes;
  }

  void bm_store_cache(benchmark::State &state)
  {
    wallet_on_disk &d = disk();
    d.wallet->store();
    const double growth = peak_growth([&] { d.wallet->store(); });
    for (auto _ : state)
      d.wallet->store();
    report(state, d.file_size, growth);
  }

  void bm_load_cache(benchmark::State &state)
  {
    wallet_on_disk &d = disk();
    std::unique_ptr<tools::wallet2> w = make_wallet();
    w->prepare_file_names(d.path);
    if (!w->load_keys(w->get_keys_file_name(), password))
    {
      state.SkipWithError("keys file not loaded");
      return;
    }
    // The first load fills the wallet; the measured ones replace its content,
    // as a reload of an open wallet would.
    w->load_wallet_cache(true);
    if (w->m_transfers.size() != transfer_count)
    {
      state.SkipWithError("cache not loaded");
      return;
    }
    const double growth = peak_growth([&] { w->load_wallet_cache(true); });
    for (auto _ : state)
      w->load_wallet_cache(true);
    report(state, d.file_size, growth);
  }

  void bm_chacha20_same_bytes(benchmark::State &state)
  {
    const size_t size = disk().file_size;
    std::string in(size, '\x5a');
    std::string out(size, '\0');
    crypto::chacha_key key;
    crypto::generate_random_bytes_thread_safe(key.size(), key.data());
    const crypto::chacha_iv iv = crypto::rand<crypto::chacha_iv>();
    const double growth = peak_growth([&] { crypto::chacha20(in.data(), size, key, iv, &out[0]); });
    for (auto _ : state)
    {
      crypto::chacha20(in.data(), size, key, iv, &out[0]);
      benchmark::DoNotOptimize(out.data());
    }
    report(state, size, growth);
  }
  // The steps of a store and a load alone, to tell where their time goes:
  // counting the body, writing it into a buffer of its size, and reading a
  // plain body back into the wallet.
  void bm_measure_body(benchmark::State &state)
  {
    wallet_on_disk &d = disk();
    size_t size = 0;
    for (auto _ : state)
      if (!tools::wallet2_detail::measure_cache_body(*d.wallet, size))
        state.SkipWithError("body not measured");
    report(state, size, 0);
  }

  // The plain body of the benchmark's wallet.
  std::string plain_body()
  {
    wallet_on_disk &d = disk();
    size_t size = 0;
    tools::wallet2_detail::measure_cache_body(*d.wallet, size);
    std::string body(size, '\0');
    tools::wallet2_detail::write_cache_body(*d.wallet, &body[0], size);
    return body;
  }

  void bm_write_body(benchmark::State &state)
  {
    wallet_on_disk &d = disk();
    std::string body = plain_body();
    for (auto _ : state)
      if (!tools::wallet2_detail::write_cache_body(*d.wallet, &body[0], body.size()))
        state.SkipWithError("body not written");
    report(state, body.size(), 0);
  }

  void bm_read_body(benchmark::State &state)
  {
    const std::string body = plain_body();
    std::unique_ptr<tools::wallet2> w = make_wallet();
    for (auto _ : state)
    {
      binary_archive<false> ar(body.data(), body.size());
      if (!w->serialize(ar) || !ar.eof())
        state.SkipWithError("body not read");
    }
    report(state, body.size(), 0);
  }
}

BENCHMARK(bm_chacha20_same_bytes)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_measure_body)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_write_body)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_read_body)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_store_cache)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_load_cache)->Unit(benchmark::kMillisecond);
