// What the node does between network events: the start-up banner, the
// re-relay of pool transactions, and the duties that run on timers of their
// own (update check, free space, block rate, pruning, difficulty recount).
#include "cryptonote_core/cryptonote_core.h"

#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/uuid/nil_generator.hpp>

#include "common/updates.h"
#include "common/util.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "net/net_utils_base.h"
#include "string_tools.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "cn"

namespace cryptonote
{
  namespace
  {
    // The update records are keyed by these; the published records and the
    // download folder depend on them, so they are not this build's own names.
    constexpr const char update_software[] = "corvan";
    constexpr const char update_buildtag[] = "win-x64";
    constexpr const char update_subdir[] = "cli";
    constexpr const char running_version[] = "0.18.5.4";

    constexpr uint64_t low_free_space = 1073741824;        // 1 GiB
    constexpr uint64_t download_progress_step = 10485760; // 10 MiB

    // Observation windows in seconds, longest first: only the first decides
    // the warning, the others are logged for whoever watches.
    constexpr uint64_t block_rate_windows[] = {5400, 3600, 1800, 1200, 600};
    constexpr uint64_t block_target_seconds = 120;
    // Enough blocks for the longest window at twice the target rate and more.
    constexpr unsigned int block_rate_timestamps = 150;
    // 45 blocks are expected in 90 minutes.
    constexpr uint64_t block_rate_warning_at_most = 40;

    const std::string banner_rule(70, '*');

    // The version names the file the download writes into the program's own
    // folder: anything but digits and dots (a "/" or "..") could make an
    // update record name another file there, the program included.
    bool is_release_version(const std::string &version)
    {
      if (version.empty())
        return false;
      for (const char c : version)
        if ((c < '0' || c > '9') && c != '.')
          return false;
      return true;
    }

    std::string hex_of(const unsigned char (&hash)[32])
    {
      return larch::to_hex::string(larch::span<const std::uint8_t>(hash, sizeof(hash)));
    }

    // Poisson probability of k blocks where `expected` were due.
    double block_count_probability(uint64_t k, uint64_t expected)
    {
      const double e = static_cast<double>(expected);
      return std::pow(e, static_cast<double>(k)) /
             (core::factorial(static_cast<unsigned int>(k)) * std::exp(e));
    }

    // How unlikely b blocks are when e were due: the lower tail up to b when
    // b is short of e, else the upper tail from b up to three times e, past
    // which the chance counts as nothing.
    double block_count_tail(uint64_t b, uint64_t e)
    {
      double p = 0;
      if (b <= e)
      {
        for (uint64_t k = 0; k <= b; ++k)
          p += block_count_probability(k, e);
      }
      else if (b <= 3 * e)
      {
        for (uint64_t k = b; k <= 3 * e; ++k)
          p += block_count_probability(k, e);
      }
      return p;
    }
  }

  bool core::on_idle()
  {
    if (!starter_message_shown)
    {
      const char *const main_message =
        offline ? "The daemon is running offline and will not attempt to sync to the TessaldoVarnick network."
                : "The daemon will start synchronizing with the network. This may take a long time to complete.";
      MCLOG_YELLOW(el::Level::Info, "global",
                   "\n"
                     << banner_rule << "\n"
                     << main_message << "\n"
                     << "\n"
                     << "You can set the level of process detailization through \"set_log <level|categories>\" command,\n"
                     << "where <level> is between 0 (no details) and 4 (very verbose), or custom category based levels (eg, *:WARNING).\n"
                     << "\n"
                     << "Use the \"help\" command to see the list of available commands.\n"
                     << "Use \"help <command>\" to see a command's documentation.\n"
                     << banner_rule << "\n");
      starter_message_shown = true;
    }

    relay_pool_transactions();

    update_check_timer.run_if_due([this] { check_updates(); });
    disk_space_timer.run_if_due([this] { check_disk_space(); });
    block_rate_timer.run_if_due([this] { check_block_rate(); });
    pruning_timer.run_if_due([this] { update_blockchain_pruning(); });
    difficulty_recalc_timer.run_if_due([this] { recalculate_difficulties(); });

    miner.on_idle();
    pool.on_idle();
    return true;
  }

  bool core::relay_pool_transactions()
  {
    std::vector<std::tuple<crypto::hash, blobdata, relay_method>> txs;
    if (!pool.get_relayable_transactions(txs) || txs.empty())
      return true;

    NOTIFY_NEW_TRANSACTIONS::request public_req{};
    NOTIFY_NEW_TRANSACTIONS::request private_req{};
    NOTIFY_NEW_TRANSACTIONS::request forward_req{};
    for (auto &tx : txs)
    {
      switch (std::get<2>(tx))
      {
      case relay_method::stem:
      case relay_method::fluff:
      case relay_method::block:
        public_req.txs.push_back(std::move(std::get<1>(tx)));
        break;
      case relay_method::local:
        private_req.txs.push_back(std::move(std::get<1>(tx)));
        break;
      case relay_method::forward:
        forward_req.txs.push_back(std::move(std::get<1>(tx)));
        break;
      case relay_method::none:
      default:
        break;
      }
    }

    // The pool's own re-relay has no peer of origin.
    const boost::uuids::uuid source = boost::uuids::nil_uuid();
    if (!public_req.txs.empty())
      protocol->relay_new_transactions(public_req, source, larch::net_utils::zone::public_, relay_method::fluff);
    if (!private_req.txs.empty())
      protocol->relay_new_transactions(private_req, source, larch::net_utils::zone::invalid, relay_method::local);
    if (!forward_req.txs.empty())
      protocol->relay_new_transactions(forward_req, source, larch::net_utils::zone::public_, relay_method::stem);
    return true;
  }

  bool core::check_updates()
  {
    if (offline || update_level == UPDATES_DISABLED)
      return true;

    MCDEBUG("updates", "Checking for a new " << update_software << " version for " << update_buildtag);
    std::string version, hash;
    if (!tools::check_updates(update_software, update_buildtag, version, hash))
      return false;

    if (!is_release_version(version))
    {
      MCERROR("updates", "Ignoring the update record of version \"" << version
                                                                    << "\": a version holds only digits and dots");
      return true;
    }

    if (tools::compare_versions(version, running_version) <= 0)
    {
      update_available = false;
      return true;
    }

    const std::string user_url = tools::get_update_url(update_software, update_subdir, update_buildtag, version, true);
    MCLOG_CYAN(el::Level::Info, "global",
               "Version " << version << " of " << update_software << " for " << update_buildtag
                          << " is available: " << user_url << ", SHA256 hash " << hash);
    update_available = true;

    if (update_level == UPDATES_NOTIFY)
      return true;

    const std::string url = tools::get_update_url(update_software, update_subdir, update_buildtag, version, false);
    const std::string::size_type slash = url.rfind('/');
    const std::string filename = slash == std::string::npos ? std::string(update_software) + "-update-" + version
                                                            : url.substr(slash + 1);
    const std::string path =
      (std::filesystem::u8path(larch::string_tools::program_folder()) / std::filesystem::u8path(filename)).string();

    {
      const std::lock_guard<std::mutex> lock(update_lock);
      if (update_download)
      {
        MCDEBUG("updates", "Already downloading update");
        return true;
      }

      unsigned char file_hash[32];
      if (tools::sha256sum_file(path, file_hash) && hex_of(file_hash) == hash)
      {
        MCDEBUG("updates", "We already have " << path << " with expected hash");
      }
      else
      {
        MCDEBUG("updates", "We don't have that file already, downloading");
        const std::string tmppath = path + ".tmp";
        std::error_code exists_error;
        if (std::filesystem::exists(std::filesystem::u8path(tmppath), exists_error))
          MCDEBUG("updates", "We have part of the file already, resuming download");
        start_update_download(url, tmppath, path, hash);
      }
    }

    if (update_level == UPDATES_DOWNLOAD)
      return true;

    MCERROR("updates", "Download/update not implemented yet");
    return true;
  }

  void core::start_update_download(const std::string &url, const std::string &tmppath, const std::string &path,
                                   const std::string &hash)
  {
    last_update_length = 0;
    // Names this download to its own completion: a completion must clear
    // update_download only while it still holds this download. The core's
    // stop takes the handle out and may see a newer download started
    // before the cancelled one ends; clearing that one's handle would leave
    // it running with nobody to cancel it or wait for it, and its callbacks
    // would reach a core already gone.
    const uint64_t serial = ++update_download_serial;

    // Runs on the download thread with the download's own lock held.
    auto finished = [this, hash, path, serial](const std::string &tmp, const std::string &uri, bool success) {
      bool remove = false;
      bool good = true;
      if (success)
      {
        unsigned char got[32];
        if (!tools::sha256sum_file(tmp, got))
        {
          MCERROR("updates", "Failed to hash " << tmp);
          remove = true;
          good = false;
        }
        else if (hex_of(got) != hash)
        {
          MCERROR("updates", "Download from " << uri << " does not match the expected hash");
          remove = true;
          good = false;
        }
      }
      else
      {
        MCERROR("updates", "Failed to download " << uri);
        good = false;
      }

      const std::lock_guard<std::mutex> lock(update_lock);
      if (update_download_serial == serial)
        update_download.reset();
      if (success && !remove)
      {
        if (tools::replace_file(tmp, path))
        {
          MCERROR("updates", "Failed to rename downloaded file");
          good = false;
        }
      }
      else if (remove)
      {
        std::error_code remove_error;
        if (!std::filesystem::remove(std::filesystem::u8path(tmp), remove_error) || remove_error)
        {
          MCERROR("updates", "Failed to remove invalid downloaded file");
          good = false;
        }
      }
      if (good)
        MCLOG_CYAN(el::Level::Info, "updates", "New version downloaded to " << path);
    };

    auto progress = [this](const std::string &, const std::string &, uint64_t received, int64_t length) {
      if (received >= last_update_length + download_progress_step)
      {
        last_update_length = received;
        MCDEBUG("updates", "Downloaded " << received << "/"
                                         << (length > 0 ? std::to_string(length) : std::string("unknown")));
      }
      return true;
    };

    try
    {
      update_download = tools::download_async(tmppath, url, finished, progress);
    }
    catch (const std::system_error &e)
    {
      // No thread for the download: the next due check tries again.
      MCERROR("updates", "Failed to start the update download: " << e.what());
    }
  }

  bool core::check_disk_space()
  {
    uint64_t free_space = 0;
    try
    {
      free_space = get_free_space();
    }
    catch (const std::filesystem::filesystem_error &e)
    {
      // Thrown out of here it would end the host's idle thread, and with it
      // every periodic duty of the node.
      MCWARNING("global", "Failed to measure the free space on " << data_dir << ": " << e.what());
      return true;
    }
    if (free_space < low_free_space)
      MCLOG_RED(el::Level::Warning, "global", "Free space is below 1 GB on " << data_dir);
    return true;
  }

  uint64_t core::get_free_space() const
  {
    return std::filesystem::space(std::filesystem::u8path(data_dir)).available;
  }

  double core::factorial(unsigned int n)
  {
    double f = 1;
    for (unsigned int i = n; i > 1; --i)
      f *= i;
    return f;
  }

  bool core::check_block_rate()
  {
    if (offline || nettype == FAKECHAIN || target_height == 0 ||
        chain.get_current_blockchain_height() < target_height)
    {
      MDEBUG("Not checking block rate, offline or syncing");
      return true;
    }

    const uint64_t now = chain_clock_now();
    const std::vector<uint64_t> timestamps = chain.get_last_block_timestamps(block_rate_timestamps);
    for (const uint64_t window : block_rate_windows)
    {
      const uint64_t since = now > window ? now - window : 0;
      uint64_t b = 0;
      for (const uint64_t t : timestamps)
        if (t >= since)
          ++b;
      const uint64_t e = window / block_target_seconds;
      const double p = block_count_tail(b, e);
      MDEBUG("blocks in the last " << window / 60 << " minutes: " << b << " (probability " << p << ")");

      if (window == block_rate_windows[0])
      {
        if (b <= block_rate_warning_at_most)
        {
          MWARNING("There were only " << b << " blocks in the last " << window / 60
                                      << " minutes; TVK mining may be slow, "
                                      << "a large share of the mining power may have dropped off the network, "
                                      << "or the computer time may be wrong.");
          // A copy, so that a notifier replaced meanwhile lives until it has run.
          const std::shared_ptr<tools::Notify> notify = std::atomic_load(&block_rate_notify);
          if (notify)
            notify->notify("%t", std::to_string(window / 60).c_str(), "%b", std::to_string(b).c_str(), "%e",
                           std::to_string(e).c_str(), static_cast<const char *>(nullptr));
          break;
        }
      }
    }
    return true;
  }
}
