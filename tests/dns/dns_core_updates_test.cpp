// The node core's update check against the signed update records that run.sh
// publishes for "corvan" on "win-x64", one version per setup, with the
// download host resolving to 127.0.0.1, where the test serves the release
// over TLS under a certificate of its own. run.sh starts these setups from a
// copy of this program in a folder of its own (CORVAN_DNS_PROGRAM_FOLDER):
// downloads land beside the running program.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "common/download.h"
#include "common/temp_folder.h"
#include "cryptonote_core/cryptonote_core.h"
#include "cryptonote_core/pinned_chain_clock.h"
#include "cryptonote_node/core_idle_access.h"
#include "cryptonote_node/core_maker.h"
#include "larch/net/tls_fixture.h"
#include "log_records.h"
#include "loopback_http_server.h"
#include "string_tools.h"

namespace
{
  using access = cryptonote::core_test_access<cryptonote::core_idle_tag>;
  using net_test::http_reply;
  using net_test::http_request;

  // As run.sh publishes them: the hash is the SHA-256 of release_bytes().
  const std::string release_hash = "7ee369d8cefffe1fcd78510bf0f05ade3ac428be860111f22960b162f0a19778";
  const std::string download_host = "downloads.tessaldovarnick.org";
  const std::string file_name = "corvan-win-x64-v0.18.6.1.zip";
  const std::string direct_target = "/gui/cli/" + file_name;
  const std::string direct_url = "https://" + download_host + direct_target;
  const std::string user_url = "https://" + download_host + "/cli/cli/" + file_name;

  constexpr uint64_t second_us = 1000000;
  constexpr uint64_t mib = 1048576;

  std::string setup()
  {
    const char *s = std::getenv("CORVAN_DNS_TEST_SETUP");
    return s ? s : "";
  }

  // 1 MiB that no window of 251 bytes repeats inside of a power of two.
  std::string release_bytes()
  {
    std::string bytes(mib, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    return bytes;
  }

  std::string sha256_hex(const std::string &bytes)
  {
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), hash, &length, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i)
    {
      out += digits[hash[i] >> 4];
      out += digits[hash[i] & 15];
    }
    return out;
  }

  std::size_t count(const std::vector<common_test::record> &records, const std::string &category,
                    const std::string &message)
  {
    return std::count_if(records.begin(), records.end(), [&](const common_test::record &r) {
      return r.category == category && r.message == message;
    });
  }

  std::size_t count_prefixed(const std::vector<common_test::record> &records, const std::string &category,
                             const std::string &prefix)
  {
    return std::count_if(records.begin(), records.end(), [&](const common_test::record &r) {
      return r.category == category && r.message.compare(0, prefix.size(), prefix) == 0;
    });
  }

  std::vector<std::string> folder_entries(const std::string &folder)
  {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  class scoped_environment
  {
  public:
    scoped_environment(const char *name, const std::string &value) : m_name(name)
    {
      if (const char *old = std::getenv(name))
      {
        m_had = true;
        m_saved = old;
      }
      setenv(name, value.c_str(), 1);
    }
    ~scoped_environment()
    {
      if (m_had)
        setenv(m_name, m_saved.c_str(), 1);
      else
        unsetenv(m_name);
    }

  private:
    const char *m_name;
    bool m_had = false;
    std::string m_saved;
  };

  // A CA and the download host's certificate it issued, made by the
  // openssl tool; the client trusts the CA alone while the rig lives.
  class download_host_certificates
  {
  public:
    download_host_certificates()
    {
      const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
      std::vector<std::string> ca{"req", "-x509"};
      ca.insert(ca.end(), ec.begin(), ec.end());
      ca.insert(ca.end(), {"-keyout", path("ca.key"), "-out", path("ca.crt"), "-subj", "/CN=corvan update test CA",
                           "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                           "keyUsage=critical,keyCertSign,cRLSign"});
      net_test::run_openssl(ca);
      std::vector<std::string> req{"req"};
      req.insert(req.end(), ec.begin(), ec.end());
      req.insert(req.end(),
                 {"-keyout", path("host.key"), "-out", path("host.csr"), "-subj", "/CN=" + download_host});
      net_test::run_openssl(req);
      m_dir.write("host.ext", "subjectAltName=DNS:" + download_host + "\n");
      net_test::run_openssl({"x509", "-req", "-in", path("host.csr"), "-CA", path("ca.crt"), "-CAkey", path("ca.key"),
                             "-set_serial", "2", "-days", "2", "-extfile", path("host.ext"), "-out",
                             path("host.crt")});
    }

    std::string path(const std::string &name) const { return m_dir.path(name); }

    std::shared_ptr<boost::asio::ssl::context> server_context() const
    {
      auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
      ctx->use_certificate_chain_file(path("host.crt"));
      ctx->use_private_key_file(path("host.key"), boost::asio::ssl::context::pem);
      return ctx;
    }

  private:
    common_test::temp_folder m_dir;
  };

  enum class serving
  {
    release,   // the release the records name, at once
    other,     // other bytes, whose hash differs
    trickling, // the release in small pieces far apart
  };

  class dns_core_updates : public testing::Test
  {
  protected:
    void SetUp() override
    {
      el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
      const char *folder = std::getenv("CORVAN_DNS_PROGRAM_FOLDER");
      // Downloads land beside the program: only in the harness's own copy.
      if (!folder || larch::string_tools::program_folder() != folder)
        GTEST_SKIP() << "runs from the program copy of run.sh's update setups";
      program_folder = folder;
      certs.reset(new download_host_certificates());
      roots.reset(new scoped_environment("SSL_CERT_FILE", certs->path("ca.crt")));
      no_root_folder.reset(new scoped_environment("SSL_CERT_DIR", certs->path("no-such-folder")));
      core_test::pinned_clock::pin();
      // No port in the download address: 443, which the namespace lets us bind.
      server.reset(new net_test::loopback_http_server([this](const http_request &r) { return answer(r); },
                                                      certs->server_context(), 443));
      maker.set_data_dir(store.path("data"));
    }

    // A core brought up by its own start-up, online and with DNS, checking
    // updates at `level`; the one before goes first.
    cryptonote::core &bring_up(const std::string &level)
    {
      stop_node();
      if (!maker.start_with({"--regtest", "--fixed-difficulty", "1", "--check-updates", level, "--data-dir",
                             maker.data_dir()},
                            nullptr, true))
        throw std::runtime_error("the core did not come up");
      node = &maker.core();
      return *node;
    }

    // The core's own stop cancels a running download before the core goes.
    void stop_node()
    {
      if (node)
        node->stop();
      maker.stop();
      node = nullptr;
    }

    void TearDown() override
    {
      if (program_folder.empty())
        return;
      stop_node();
      server.reset();
      core_test::pinned_clock::unpin();
      for (const std::string &name : {file_name, file_name + ".tmp", std::string("x.zip"), std::string("x.zip.tmp")})
        std::filesystem::remove(target(name));
    }

    http_reply answer(const http_request &r)
    {
      const std::string bytes = mode == serving::other ? other_bytes : release;
      size_t from = 0;
      const std::string range = r.field("Range");
      if (range.compare(0, 6, "bytes=") == 0)
        from = std::min<size_t>(std::stoul(range.substr(6)), bytes.size());
      http_reply reply =
        from == 0 ? http_reply::with_body(200, bytes)
                  : http_reply::with_body(206, bytes.substr(from),
                                          {{"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                               std::to_string(bytes.size() - 1) + "/" +
                                                               std::to_string(bytes.size())}},
                                          "Partial Content");
      // 256 pieces 100 ms apart: half a minute, far longer than a test waits.
      if (mode == serving::trickling)
        reply.cut_every(4096).paused(std::chrono::milliseconds(100));
      return reply;
    }

    std::string target(const std::string &name) const { return program_folder + "/" + name; }

    // Until the download the check started, if any, has ended.
    void wait_for_download()
    {
      if (const tools::download_async_handle h = access::update_download(*node))
        tools::download_wait(h);
    }

    static std::string read(const std::string &path) { return common_test::temp_folder::read(path); }

    const std::string release = release_bytes();
    const std::string other_bytes = release.substr(1) + "!";
    std::atomic<serving> mode{serving::release};
    std::string program_folder;
    std::unique_ptr<download_host_certificates> certs;
    std::unique_ptr<scoped_environment> roots;
    std::unique_ptr<scoped_environment> no_root_folder;
    common_test::temp_folder store;
    std::unique_ptr<net_test::loopback_http_server> server;
    core_test::core_maker maker;
    cryptonote::core *node = nullptr;
  };

  const char *const levels[] = {"notify", "download", "update"};

  const char *const categories = "updates:DEBUG,global:INFO,cn:DEBUG";
}

#define RUN_IN_UPDATE_SETUP(name)                                                                            \
  do                                                                                                         \
  {                                                                                                          \
    if (setup() != name)                                                                                     \
      GTEST_SKIP() << "runs in the \"" name "\" setup of run.sh";                                            \
  } while (0)

TEST_F(dns_core_updates, the_release_is_what_the_records_name)
{
  RUN_IN_UPDATE_SETUP("updates-newer");
  EXPECT_EQ(release_hash, sha256_hex(release));
  EXPECT_NE(release_hash, sha256_hex(other_bytes));
}

// ---- the running version is the newest ------------------------------------------

TEST_F(dns_core_updates, the_running_version_announced_downloads_nothing)
{
  RUN_IN_UPDATE_SETUP("updates-equal");
  for (const char *level : levels)
  {
    SCOPED_TRACE(level);
    bring_up(level);
    access::update_available(*node) = true;
    common_test::log_records logs(categories, {"updates", "global", "cn"});
    EXPECT_TRUE(node->check_updates());
    const std::vector<common_test::record> records = logs.take();
    EXPECT_EQ(1u, count(records, "updates", "Checking for a new corvan version for win-x64"));
    EXPECT_EQ(0u, count_prefixed(records, "global", "Version "));
    EXPECT_EQ(0u, count_prefixed(records, "updates", "Download/update"));
    EXPECT_FALSE(access::update_available(*node));
    EXPECT_FALSE(access::update_download(*node));
  }
  EXPECT_EQ(0u, server->request_count());
  EXPECT_EQ(std::vector<std::string>{"test_dns"}, folder_entries(program_folder));
}

TEST_F(dns_core_updates, the_first_idle_call_of_an_online_notifying_node_checks_updates_and_disk_not_block_rate)
{
  RUN_IN_UPDATE_SETUP("updates-equal");
  bring_up("notify");
  chain_clock_test::pinned_us() += 1;
  common_test::log_records logs(categories, {"updates", "global", "cn"});
  EXPECT_TRUE(node->on_idle());
  EXPECT_TRUE(node->on_idle());
  const std::vector<common_test::record> records = logs.take();
  EXPECT_EQ(1u, count_prefixed(records, "global",
                               "\n" + std::string(70, '*') + "\nThe daemon will start synchronizing with the network."));
  EXPECT_EQ(1u, count(records, "updates", "Checking for a new corvan version for win-x64"));
  EXPECT_EQ(0u, count(records, "cn", "Not checking block rate, offline or syncing"));
  const auto runs = access::last_runs(*node);
  EXPECT_EQ(chain_clock_test::pinned_us(), runs[access::update_check]);
  EXPECT_EQ(chain_clock_test::pinned_us(), runs[access::disk_space]);
  EXPECT_FALSE(access::update_available(*node));
}

// ---- a newer version ------------------------------------------------------------

TEST_F(dns_core_updates, a_newer_version_is_announced_then_downloaded_once_and_a_wrong_file_is_removed)
{
  RUN_IN_UPDATE_SETUP("updates-newer");
  const std::string path = target(file_name);
  const std::string announced = "Version 0.18.6.1 of corvan for win-x64 is available: " + user_url +
                                ", SHA256 hash " + release_hash;
  common_test::log_records logs(categories, {"updates", "global", "cn"});

  // Notify: the line and the flag, nothing fetched.
  bring_up("notify");
  EXPECT_TRUE(node->check_updates());
  std::vector<common_test::record> records = logs.take();
  EXPECT_EQ(1u, count(records, "global", announced));
  EXPECT_TRUE(access::update_available(*node));
  EXPECT_FALSE(access::update_download(*node));
  EXPECT_EQ(0u, server->request_count());

  // Download: the file lands beside the program with the announced hash.
  bring_up("download");
  EXPECT_TRUE(node->check_updates());
  wait_for_download();
  records = logs.take();
  EXPECT_EQ(1u, count(records, "global", announced));
  EXPECT_EQ(1u, count(records, "updates", "We don't have that file already, downloading"));
  EXPECT_EQ(0u, count(records, "updates", "We have part of the file already, resuming download"));
  EXPECT_EQ(1u, count(records, "updates", "New version downloaded to " + path));
  EXPECT_TRUE(read(path) == release);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_FALSE(access::update_download(*node));
  ASSERT_EQ(1u, server->request_count());
  EXPECT_EQ(direct_target, server->requests()[0].target);
  EXPECT_FALSE(server->requests()[0].has_field("Range"));

  // The file is there with its hash: nothing more is fetched, at either
  // level; the last one still says it cannot update.
  for (const std::string level : {"download", "update"})
  {
    bring_up(level);
    logs.take();
    EXPECT_TRUE(node->check_updates());
    records = logs.take();
    EXPECT_EQ(1u, count(records, "updates", "We already have " + path + " with expected hash")) << level;
    EXPECT_EQ(level == "update" ? 1u : 0u, count(records, "updates", "Download/update not implemented yet")) << level;
    EXPECT_FALSE(access::update_download(*node));
  }
  EXPECT_EQ(1u, server->request_count());

  // Other bytes under the name: the download is judged by its hash and
  // thrown away. At the update level it still runs.
  std::filesystem::remove(path);
  mode = serving::other;
  EXPECT_TRUE(node->check_updates());
  wait_for_download();
  records = logs.take();
  EXPECT_EQ(1u, count(records, "updates", "Download/update not implemented yet"));
  EXPECT_EQ(1u, count(records, "updates", "Download from " + direct_url + " does not match the expected hash"));
  EXPECT_EQ(0u, count_prefixed(records, "updates", "New version downloaded"));
  EXPECT_EQ(2u, server->request_count());
  EXPECT_EQ(std::vector<std::string>{"test_dns"}, folder_entries(program_folder));
  EXPECT_TRUE(access::update_available(*node));
}

TEST_F(dns_core_updates, a_running_download_is_not_started_twice_reports_progress_and_ends_with_the_core)
{
  RUN_IN_UPDATE_SETUP("updates-newer");
  const std::string path = target(file_name);
  const std::string tmp = path + ".tmp";
  bring_up("download");
  mode = serving::trickling;
  common_test::log_records logs(categories, {"updates", "global", "cn"});

  EXPECT_TRUE(node->on_idle());
  const tools::download_async_handle running = access::update_download(*node);
  ASSERT_TRUE(running);

  // Twelve hours on, the check is due again and finds the download running.
  logs.take();
  chain_clock_test::pinned_us() += 12 * 3600 * second_us + 1;
  EXPECT_TRUE(node->on_idle());
  std::vector<common_test::record> records = logs.take();
  EXPECT_EQ(1u, count(records, "updates", "Checking for a new corvan version for win-x64"));
  EXPECT_EQ(1u, count(records, "updates", "Already downloading update"));
  EXPECT_EQ(0u, count(records, "updates", "We don't have that file already, downloading"));
  EXPECT_EQ(running, access::update_download(*node));

  // Progress is told every 10 MiB: of 5, 12, 15 and 23 MiB only 12 and 23;
  // an unknown length reads as such. The download's own pieces, all below
  // 1 MiB, tell nothing. Called as the download calls it, under its lock.
  const auto progress = [&](uint64_t received, int64_t length) {
    const std::lock_guard<std::mutex> lock(running->lock);
    EXPECT_TRUE(running->progress_callback(running->path, running->url, received, length));
  };
  for (const uint64_t m : {5, 12, 15, 23})
    progress(m * mib, 24 * mib);
  progress(34 * mib, 0);
  std::vector<std::string> told;
  for (const common_test::record &r : logs.take())
    if (r.category == "updates" && r.message.compare(0, 11, "Downloaded ") == 0)
      told.push_back(r.message);
  EXPECT_EQ((std::vector<std::string>{"Downloaded 12582912/25165824", "Downloaded 24117248/25165824",
                                      "Downloaded 35651584/unknown"}),
            told);
  EXPECT_EQ(34 * mib, access::last_update_length(*node));

  // Some of the file is on disk before the download is stopped; the bound
  // only ends a hung test.
  for (int i = 0; i < 3000; ++i)
  {
    std::error_code error;
    if (std::filesystem::file_size(tmp, error) > 0 && !error)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  node->stop();
  EXPECT_TRUE(tools::download_finished(running));
  records = logs.take();
  EXPECT_EQ(1u, count(records, "updates", "Failed to download " + direct_url));
  EXPECT_FALSE(access::update_download(*node));
  // A failed transfer keeps what arrived, for the next check to resume.
  const std::string partial = read(tmp);
  ASSERT_FALSE(partial.empty());
  ASSERT_LT(partial.size(), release.size());
  EXPECT_TRUE(partial == release.substr(0, partial.size()));
  EXPECT_FALSE(std::filesystem::exists(path));

  mode = serving::release;
  EXPECT_TRUE(node->check_updates());
  wait_for_download();
  records = logs.take();
  EXPECT_EQ(1u, count(records, "updates", "We have part of the file already, resuming download"));
  EXPECT_EQ(1u, count(records, "updates", "New version downloaded to " + path));
  EXPECT_TRUE(read(path) == release);
  EXPECT_FALSE(std::filesystem::exists(tmp));
  ASSERT_EQ(2u, server->request_count());
  EXPECT_EQ("bytes=" + std::to_string(partial.size()) + "-", server->requests()[1].field("Range"));
}

// ---- a record that would name another file ----------------------------------------

TEST_F(dns_core_updates, a_version_of_more_than_digits_and_dots_is_refused)
{
  RUN_IN_UPDATE_SETUP("updates-bad-version");
  for (const char *level : levels)
  {
    SCOPED_TRACE(level);
    bring_up(level);
    common_test::log_records logs(categories, {"updates", "global", "cn"});
    EXPECT_TRUE(node->check_updates());
    const std::vector<common_test::record> records = logs.take();
    EXPECT_EQ(1u, count(records, "updates",
                        "Ignoring the update record of version \"1.2/../x\": a version holds only digits and dots"));
    EXPECT_EQ(0u, count_prefixed(records, "global", "Version "));
    EXPECT_EQ(0u, count_prefixed(records, "updates", "Download/update"));
    EXPECT_FALSE(access::update_available(*node));
    EXPECT_FALSE(access::update_download(*node));
  }
  EXPECT_EQ(0u, server->request_count());
  EXPECT_EQ(std::vector<std::string>{"test_dns"}, folder_entries(program_folder));
}
