/*
 * Checks how an update record is chosen and how a download address is built. The first test feeds
 * lists of records to find_update_in_records and compares the result, the version, the hash and
 * the exact log lines. The second builds addresses with get_update_url, whose file extension is
 * settled by the first call in a process, so each case runs in a child process that reports
 * through its exit code.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/dns_config.h"
#include "common/updates.h"
#include "log_records.h"

namespace
{
namespace updates_test
{
namespace
{
  // A valid hash is 64 ASCII letters or digits, and hash_b shows that they need not be
  // hexadecimal.
  const std::string hash_a = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string hash_b = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz012345678901";
  // One character short, with nothing else wrong.
  const std::string hash_63 = hash_a.substr(1);
  // Still 64 characters long, so only the dash can get it refused.
  const std::string hash_dash = hash_a.substr(0, 63) + "-";

  using line = std::pair<el::Level, std::string>;
}

TEST(updates, record_walk_takes_the_newest_matching_version)
{
  struct case_t
  {
    const char *label;
    std::vector<std::string> records;
    bool found;
    std::string version;
    std::string hash;
    std::vector<line> lines; // all lines logged, in order
  };
  // Versions compare by number, field by field, so 1.10 beats 1.2. When a version comes twice, the
  // later record replaces the earlier, and the warning appears only if the hashes differ. The
  // non-ASCII hash is 62 characters plus a two-byte letter, 64 bytes in all, so its length passes
  // and its content fails. A trailing colon counts as a fifth field.
  const case_t cases[] = {
    {"one match", {"tvk:linux:1.0:" + hash_a}, true, "1.0", hash_a, {{el::Level::Info, "Found new version 1.0 with hash " + hash_a}}},
    // In byte order 1.10 comes first, and ranks above 1.2.
    {"1.10 before 1.2",
     {"tvk:linux:1.10:" + hash_a, "tvk:linux:1.2:" + hash_b},
     true,
     "1.10",
     hash_a,
     {{el::Level::Info, "Found new version 1.10 with hash " + hash_a}}},
    {"a newer later record replaces",
     {"tvk:linux:1.2:" + hash_a, "tvk:linux:1.3:" + hash_b},
     true,
     "1.3",
     hash_b,
     {{el::Level::Info, "Found new version 1.2 with hash " + hash_a},
      {el::Level::Info, "Found new version 1.3 with hash " + hash_b}}},
    {"the same version twice, the later hash wins",
     {"tvk:linux:2.0:" + hash_b, "tvk:linux:2.0:" + hash_a},
     true,
     "2.0",
     hash_a,
     {{el::Level::Info, "Found new version 2.0 with hash " + hash_b},
      {el::Level::Warning, "Two matches found for tvk version 2.0 on linux"},
      {el::Level::Info, "Found new version 2.0 with hash " + hash_a}}},
    {"the same record twice",
     {"tvk:linux:2.0:" + hash_a, "tvk:linux:2.0:" + hash_a},
     true,
     "2.0",
     hash_a,
     {{el::Level::Info, "Found new version 2.0 with hash " + hash_a},
      {el::Level::Info, "Found new version 2.0 with hash " + hash_a}}},
    {"63-character hash", {"tvk:linux:1.0:" + hash_63}, false, "", "", {{el::Level::Warning, "Invalid hash: " + hash_63}}},
    {"hash with a dash", {"tvk:linux:1.0:" + hash_dash}, false, "", "", {{el::Level::Warning, "Invalid hash: " + hash_dash}}},
    {"hash with a non-ASCII letter",
     {"tvk:linux:1.0:" + hash_a.substr(0, 62) + "\xc3\xa9"},
     false,
     "",
     "",
     {{el::Level::Warning, "Invalid hash: " + hash_a.substr(0, 62) + "\xc3\xa9"}}},
    {"three fields", {"tvk:linux:1.0"}, false, "", "", {{el::Level::Warning, "Updates record does not have 4 fields: tvk:linux:1.0"}}},
    {"a fifth, empty field",
     {"tvk:linux:1.0:" + hash_a + ":"},
     false,
     "",
     "",
     {{el::Level::Warning, "Updates record does not have 4 fields: tvk:linux:1.0:" + hash_a + ":"}}},
    {"empty record", {""}, false, "", "", {{el::Level::Warning, "Updates record does not have 4 fields: "}}},
    // Names and tags compare exactly, and silently.
    {"other software", {"TVK:linux:1.0:" + hash_a, "tvk-gui:linux:1.0:" + hash_a}, false, "", "", {}},
    {"other build tag", {"tvk:Linux:1.0:" + hash_a, "tvk:linux :1.0:" + hash_a}, false, "", "", {}},
    {"malformed records do not stop the walk",
     {"a:b", "tvk:linux:1.0:" + hash_63, "tvk:linux:0.5:" + hash_b},
     true,
     "0.5",
     hash_b,
     {{el::Level::Warning, "Updates record does not have 4 fields: a:b"},
      {el::Level::Warning, "Invalid hash: " + hash_63},
      {el::Level::Info, "Found new version 0.5 with hash " + hash_b}}},
    {"no records", {}, false, "", "", {}},
  };
  for (const case_t &c : cases)
  {
    // Made anew for each case, so the lines of one case do not show up in the next.
    common_test::log_records logs("updates:DEBUG", {"updates"});
    // Neither value occurs in the records, so an overwritten argument can be told from an
    // untouched one.
    std::string version = "0.1", hash = "kept";
    EXPECT_EQ(c.found, tools::find_update_in_records(c.records, "tvk", "linux", version, hash)) << c.label;
    // The first match is taken whatever the caller passed in; no match
    // leaves both as they were.
    EXPECT_EQ(c.found ? c.version : "0.1", version) << c.label;
    EXPECT_EQ(c.found ? c.hash : "kept", hash) << c.label;
    std::vector<line> got;
    for (const common_test::record &r : logs.take())
      if (r.category == "updates")
        got.push_back({r.level, r.message});
    // Compares levels, texts and order together; a missing or an extra line fails as well.
    EXPECT_EQ(c.lines, got) << c.label;
  }
}

TEST(updates, update_url_is_base_folder_name_tag_version_and_extension)
{
  // In this style the child starts the test program afresh instead of continuing from a fork, so
  // no extension settled earlier in the parent carries over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The extension is fixed by a process's first call, so each order runs in
  // a process of its own.
  struct case_t
  {
    const char *first_tag;
    const char *extension;
  };
  // The tag "sourcery" also gets .tar.bz2, so the source tag is not matched as a whole word, while
  // "install" without the Windows part falls back to .zip.
  const case_t cases[] = {{"install-win64", ".exe"}, {"source", ".tar.bz2"}, {"sourcery", ".tar.bz2"}, {"linux-x64", ".zip"}, {"install", ".zip"}};
  for (const case_t &c : cases)
  {
    auto urls = [&c] {
      const std::string ext = c.extension;
      const std::string user = tools::dns_config::download_base_url;
      const std::string update = tools::dns_config::update_base_url;
      struct url_case_t
      {
        const char *subdir;
        const char *tag;
        bool user;
        std::string expected;
      };
      // The first row must use first_tag, because that call settles the extension for the rows
      // after it. With "source" first, the later install-win64 row expects
      // a-install-win64-vc.tar.bz2. The user flag picks the base address, and a non-empty subdir
      // is followed by a slash.
      const url_case_t urls[] = {
        {"", c.first_tag, false, update + "a-" + c.first_tag + "-vc" + ext},
        {"cli", c.first_tag, true, user + "cli/a-" + c.first_tag + "-vc" + ext},
        // Later build tags keep the first call's extension.
        {"", "source", false, update + "a-source-vc" + ext},
        {"", "install-win64", true, user + "a-install-win64-vc" + ext},
        {"", "linux-x64", false, update + "a-linux-x64-vc" + ext},
      };
      for (const url_case_t &u : urls)
      {
        const std::string got = tools::get_update_url("a", u.subdir, u.tag, "c", u.user);
        if (got != u.expected)
        {
          // A failed expectation in the child would not be counted by the parent, so a mismatch is
          // printed to stderr and turned into exit code 1.
          std::fprintf(stderr, "got %s, expected %s\n", got.c_str(), u.expected.c_str());
          std::exit(1);
        }
      }
      // Reached only when each row matched; the parent takes code 0 as success.
      std::exit(0);
    };
    EXPECT_EXIT(urls(), ::testing::ExitedWithCode(0), "") << c.first_tag;
  }
}
}  // namespace updates_test
}
