// DNS checkpoints against the checkpoint records that run.sh publishes under
// tessaldovarnick.org, .net, .com and .io.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "checkpoints/checkpoints.h"
#include "log_records.h"

namespace
{
  // Loads checkpoints from DNS records and judges the outcome by the heights held afterwards, the
  // return value and the logged messages. Each test reads the setup from the environment first and
  // skips where its zones are not served. Log capture starts before the load, since the messages
  // are searched only after it. The first test covers agreement between hosts, the second a
  // conflict with a stored checkpoint, and the last the path through a checkpoint file.
  const std::string hash_new = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string hash_old = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

  std::string current_setup()
  {
    const char *s = std::getenv("CORVAN_DNS_TEST_SETUP");
    return s ? s : "";
  }

  std::vector<uint64_t> heights(const cryptonote::checkpoints &cp)
  {
    std::vector<uint64_t> out;
    // Heights come out in the container's iteration order, and the expected lists below are
    // written in ascending order to match.
    for (const auto &p : cp.get_hash_checkpoints())
      out.push_back(p.first);
    return out;
  }

  bool saw(const std::vector<common_test::record> &records, const std::string &message)
  {
    // The whole message must be equal, while category and level are not compared.
    return std::any_of(records.begin(), records.end(),
                       [&](const common_test::record &r) { return r.message == message; });
  }
}

TEST(dns_checkpoints, a_majority_of_signed_hosts_adds_its_well_formed_records)
{
  const std::string setup = current_setup();
  if (setup != "zones" && setup != "com-unsigned")
    GTEST_SKIP() << "runs in the \"zones\" and \"com-unsigned\" setups of run.sh";
  const bool com_unsigned = setup == "com-unsigned";
  struct case_t
  {
    const char *name;
    cryptonote::network_type nettype;
    std::vector<uint64_t> heights;
    const char *log; // net.dns
  };
  // Test network: 3 of 4 agree, unless com's answer arrives unsigned, which
  // leaves 2 of 4. Of its records "12x:" gives 12; "-5:", a 63-digit hash and
  // a record without a colon are skipped. Stage network: 2 of 4 agree.
  const case_t cases[] = {
    {"test network", cryptonote::TESTNET, com_unsigned ? std::vector<uint64_t>{} : std::vector<uint64_t>{12, 20, 40},
     com_unsigned ? "DNSSEC not available for hostname: checkpoints-testnet.tessaldovarnick.com, skipping."
                  : "Found 3/4 matching records from 4 valid records"},
    {"stage network", cryptonote::STAGENET, {}, "WARNING: no majority of DNS TXT records matched (only 2/4)"},
    {"main network", cryptonote::MAINNET, {}, "WARNING: no two valid DNS TXT records were received"},
  };
  for (const case_t &c : cases)
  {
    // Capture and checkpoints are new for each case, so neither heights nor messages carry over
    // from the network before.
    common_test::log_records logs("net.dns:DEBUG,checkpoints:DEBUG", {"net.dns", "checkpoints"});
    cryptonote::checkpoints cp;
    // Too little agreement is no failure: the load returns true and adds nothing.
    EXPECT_TRUE(cp.load_dns_checkpoints(c.nettype)) << c.name;
    EXPECT_EQ(c.heights, heights(cp)) << c.name;
    EXPECT_TRUE(cp.get_difficulty_checkpoints().empty()) << c.name;
    EXPECT_TRUE(saw(logs.take(), c.log)) << c.name << ": " << c.log;
  }
  // Without com's signed answer no test network height was added, and the at() calls below would
  // throw.
  if (com_unsigned)
    return;

  cryptonote::checkpoints cp;
  ASSERT_TRUE(cp.load_dns_checkpoints(cryptonote::TESTNET));
  // Two heights may carry the same hash; only a second hash for one height is refused.
  EXPECT_EQ(cp.get_hash_checkpoints().at(12), cp.get_hash_checkpoints().at(40));
}

TEST(dns_checkpoints, a_refused_record_stops_the_load_and_keeps_the_earlier_ones)
{
  if (current_setup() != "zones")
    GTEST_SKIP() << "runs in the \"zones\" setup of run.sh";
  // The records come in text order: "12x:…", "20:…", "40:…". Height 20 holds
  // another hash already.
  cryptonote::checkpoints cp;
  // Stored first so that the record for 20 meets a different hash.
  ASSERT_TRUE(cp.add_checkpoint(20, hash_new));
  common_test::log_records logs("checkpoints:DEBUG", {"checkpoints", "net.dns"});
  EXPECT_FALSE(cp.load_dns_checkpoints(cryptonote::TESTNET));
  // 12 was added before the conflict, 20 is the height stored above, and 40 was not reached.
  EXPECT_EQ((std::vector<uint64_t>{12, 20}), heights(cp));
  EXPECT_TRUE(
    saw(logs.take(), "Checkpoint at given height already exists, and hash for new checkpoint was different!"));

  // The same records again are accepted: same heights, same hashes.
  cryptonote::checkpoints twice;
  EXPECT_TRUE(twice.load_dns_checkpoints(cryptonote::TESTNET));
  EXPECT_TRUE(twice.load_dns_checkpoints(cryptonote::TESTNET));
  EXPECT_EQ((std::vector<uint64_t>{12, 20, 40}), heights(twice));
}

TEST(dns_checkpoints, reload_runs_dns_after_a_failed_file_and_reports_the_failure)
{
  if (current_setup() != "zones")
    GTEST_SKIP() << "runs in the \"zones\" setup of run.sh";
  const std::string bad = testing::TempDir() + "dns_checkpoints_bad.json";
  // A height of 1.5 is no integer, which makes the file fail to load.
  std::ofstream(bad) << "{\"hashlines\": [{\"height\": 1.5, \"hash\": \"" << hash_old << "\"}]}";
  common_test::log_records logs("checkpoints:DEBUG", {"checkpoints", "net.dns"});
  cryptonote::checkpoints cp;
  EXPECT_FALSE(cp.reload_checkpoints(bad, cryptonote::TESTNET, true));
  // These heights can only come from DNS, so the failed file did not end the reload, though the
  // result is still false.
  EXPECT_EQ((std::vector<uint64_t>{12, 20, 40}), heights(cp));
  EXPECT_TRUE(saw(logs.take(), "Error loading checkpoints from " + bad));
  std::remove(bad.c_str());
}
