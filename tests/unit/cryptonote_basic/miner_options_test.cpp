/*
 * Feeds command-line options to the miner's init and checks the settings, log records and block
 * templates that follow. Arguments are parsed by the real option parser, a rig with a fake hash
 * and a fake handler is built per case, and the outcome is read from getters, captured logs or the
 * extra nonces the handler recorded. Tests of extra messages also write a messages file and a
 * miner_conf.json into a temporary folder before init, because init reads both. Hash settings go
 * in before mining starts, and the miner is stopped before its results on disk are read.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/program_options/parsers.hpp>

#include "../common/temp_folder.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "log_capture.h"
#include "miner_fakes.h"
#include "storages/portable_storage_template_helper.h"

namespace
{
namespace miner_options_test
{
namespace
{
  using miner_test::eventually;
  using miner_test::rig;


  // The miner registers its own options in desc, so a misspelt or unregistered name in a test
  // makes run() throw instead of being ignored. Options left out still get the defaults given at
  // registration.
  boost::program_options::variables_map options(const std::vector<std::string> &args)
  {
    boost::program_options::options_description desc;
    cryptonote::miner::init_options(desc);
    boost::program_options::variables_map vm;
    boost::program_options::store(boost::program_options::command_line_parser(args).options(desc).run(), vm);
    boost::program_options::notify(vm);
    return vm;
  }

  // Reading the capture hands over only the records that arrived since the last read, so take()
  // appends them here. Lookups therefore cover everything since construction and may be repeated
  // in any order.
  struct miner_logs
  {
    // Levels are set per category. Serialization is opened to DEBUG here because the index file
    // test looks up conversion errors recorded under that category.
    miner_logs() : records("*:WARNING,miner:DEBUG,global:INFO,serialization:DEBUG", {"miner", "global", "serialization"}) {}
    // Compares whole messages, not parts, so an expected text must be complete, down to the folder
    // path or address in it.
    bool saw(const std::string &message)
    {
      take();
      return std::find(seen.begin(), seen.end(), message) != seen.end();
    }
    // The categories each message was logged under.
    std::vector<std::string> categories_of(const std::string &message)
    {
      take();
      std::vector<std::string> out;
      // Gives one entry per matching record, in the order logged. Comparing the result with a
      // one-element vector thus checks the category and also that the message was logged exactly
      // once.
      for (const common_test::record &r : kept)
        if (r.message == message)
          out.push_back(r.category);
      return out;
    }
    // Both vectors grow in step: seen[i] is the text of kept[i]. Call it before reading either of
    // them directly.
    void take()
    {
      for (const auto &r : records.take())
      {
        seen.push_back(r.message);
        kept.push_back(r);
      }
    }
    common_test::log_records records;
    std::vector<std::string> seen;
    std::vector<common_test::record> kept;
  };

  // The extra nonce of the first template after init and start.
  std::string first_template_message(rig &r)
  {
    // The caller must have run init first. EXPECT is used because gtest's ASSERT macros return
    // without a value and so can't stand in a function that returns a string.
    EXPECT_TRUE(r.m.start(cryptonote::account_public_address{}, 1));
    EXPECT_TRUE(r.m.stop());
    const std::vector<cryptonote::blobdata> nonces = r.handler.extra_nonces();
    // If no template was requested, the placeholder turns up in the caller's comparison, whereas
    // front() on an empty vector would be undefined.
    return nonces.empty() ? std::string("<no template>") : nonces.front();
  }

  // The index goes in without quotes, so the file holds a JSON number: conf("1") gives
  // {"current_extra_message_index": 1}.
  std::string conf(const std::string &index) { return "{\"current_extra_message_index\": " + index + "}"; }
}

// A value outside an option's range does not make init fail; the default stays: 10 seconds of idle
// time, an idle threshold of 90 and a mining target of 40. Only an unusable mining address makes
// init return false here.
TEST(miner_options, the_options_set_the_miner_within_their_ranges)
{
  cryptonote::account_base account;
  account.generate();
  const cryptonote::account_public_address keys = account.get_keys().m_account_address;
  const std::string standard = cryptonote::get_account_address_as_str(cryptonote::MAINNET, false, keys);
  const std::string sub = cryptonote::get_account_address_as_str(cryptonote::MAINNET, true, keys);
  crypto::hash8 payment_id{};
  payment_id.data[0] = 9;
  // An integrated address carries the same keys plus a payment id. The miner is expected to take
  // it and to mine to the plain keys, which is why one keys value serves both accepted address
  // forms below.
  const std::string integrated = cryptonote::get_account_integrated_address_as_str(cryptonote::MAINNET, keys, payment_id);

  struct case_t
  {
    std::vector<std::string> args;
    bool result;
    bool background;
    bool ignore_battery;
    uint64_t min_idle;
    unsigned idle_threshold;
    unsigned target;
    uint32_t threads;
    bool mines_when_synchronized;
    std::string log;
  };
  const std::string wrong_sub = "Target account address " + sub + " has wrong format, starting daemon canceled";
  // Limits are tested from both sides: an interval of 3600 is kept and 3601 falls back to 10. The
  // two percentages are expected to lose 256 first, so a target of 356 counts as 100 and a
  // threshold of 256 as 0. A thread count without an address leaves the count at 0, and an address
  // without a count gives 1. The subaddress case also asks for background mining yet expects it
  // off, since the refused address ends init before that setting takes effect.
  const case_t cases[] = {
    {{}, true, false, false, 10, 90, 40, 0, false, ""},
    {{"--bg-mining-enable", "--bg-mining-ignore-battery"}, true, true, true, 10, 90, 40, 0, false, ""},
    {{"--bg-mining-idle-threshold=100"}, true, false, false, 10, 90, 40, 0, false, ""},
    {{"--bg-mining-idle-threshold=99"}, true, false, false, 10, 99, 40, 0, false, ""},
    {{"--bg-mining-idle-threshold=256"}, true, false, false, 10, 0, 40, 0, false, ""},
    {{"--bg-mining-miner-target=356"}, true, false, false, 10, 90, 100, 0, false, ""},
    {{"--bg-mining-miner-target=0"}, true, false, false, 10, 90, 40, 0, false, ""},
    {{"--bg-mining-miner-target=101"}, true, false, false, 10, 90, 40, 0, false, ""},
    {{"--bg-mining-min-idle-interval=5"}, true, false, false, 10, 90, 40, 0, false, ""},
    {{"--bg-mining-min-idle-interval=3600"}, true, false, false, 3600, 90, 40, 0, false, ""},
    {{"--bg-mining-min-idle-interval=3601"}, true, false, false, 10, 90, 40, 0, false, ""},
    {{"--mining-threads=4"}, true, false, false, 10, 90, 40, 0, false, ""},
    {{"--start-mining=" + standard}, true, false, false, 10, 90, 40, 1, true, ""},
    {{"--start-mining=" + standard, "--mining-threads=3"}, true, false, false, 10, 90, 40, 3, true, ""},
    {{"--start-mining=" + integrated}, true, false, false, 10, 90, 40, 1, true, ""},
    {{"--start-mining=" + sub, "--bg-mining-enable"}, false, false, false, 10, 90, 40, 0, false, wrong_sub},
    {{"--start-mining=nonsense"}, false, false, false, 10, 90, 40, 0, false,
     "Target account address nonsense has wrong format, starting daemon canceled"},
  };
  for (const case_t &c : cases)
  {
    // Failures are labelled with the first argument alone, so the two cases that start with the
    // standard address share a label.
    const std::string name = c.args.empty() ? std::string("no options") : c.args[0];
    // The capture outlives the miner, whose threads log until it stops.
    miner_logs logs;
    rig r;
    // Without this the fake hash makes mining threads wait for granted hashes.
    r.hash.unlimited();
    EXPECT_EQ(c.result, r.m.init(options(c.args), cryptonote::MAINNET)) << name;
    EXPECT_EQ(c.background, r.m.is_background_mining_enabled()) << name;
    EXPECT_EQ(c.ignore_battery, r.m.get_ignore_battery()) << name;
    EXPECT_EQ(c.min_idle, r.m.get_min_idle_seconds()) << name;
    EXPECT_EQ(c.idle_threshold, r.m.get_idle_threshold()) << name;
    EXPECT_EQ(c.target, r.m.get_mining_target()) << name;
    EXPECT_EQ(c.threads, r.m.get_thread_count()) << name;
    // An empty log means the case makes no claim about logging, not that nothing was logged.
    if (!c.log.empty())
    {
      EXPECT_TRUE(logs.saw(c.log)) << name;
    }
    // The address given to init does not start mining by itself; the miner waits for this call. It
    // is made for the other cases too, to show that they stay idle.
    r.m.on_synchronized();
    EXPECT_EQ(c.mines_when_synchronized, r.m.is_mining()) << name;
    if (c.mines_when_synchronized)
    {
      EXPECT_TRUE(r.m.get_mining_address() == keys) << name;
    }
  }
}

TEST(miner_options, the_extra_messages_file_gives_one_message_per_line)
{
  // "QUJD" is ABC, "REVG" is DEF, "MA==" is 0.
  struct case_t
  {
    const char *name;
    std::string text;
    std::vector<std::string> messages;
  };
  // The expected lists fix the splitting rules. Adjacent newlines act as one separator, so a blank
  // line between messages adds nothing, but a separator at either end leaves an empty message
  // there. A line holding just a space is not blank in that sense and yields an empty message.
  // White space, including the carriage return, is trimmed. A line that decodes to 0 becomes an
  // empty message and still takes up an index.
  const case_t cases[] = {
    {"blank line between, none after", "QUJD\n\nREVG", {"ABC", "DEF"}},
    {"newline after the last", "QUJD\nREVG\n", {"ABC", "DEF", ""}},
    {"a zero and CRLF line ends", "QUJD\r\nMA==\r\nREVG", {"ABC", "", "DEF"}},
    {"blank line at the start", "\n\nQUJD", {"", "ABC"}},
    {"white space around", "  QUJD\t\n \n", {"ABC", "", ""}},
  };
  for (const case_t &c : cases)
  {
    // One run per index, and one past the end, which carries nothing.
    for (size_t i = 0; i <= c.messages.size(); ++i)
    {
      common_test::temp_folder dir;
      const std::string file = dir.write("messages.txt", c.text);
      // Written before init, which loads the starting index from this file.
      dir.write("miner_conf.json", conf(std::to_string(i)));
      // The capture outlives the miner, whose threads log until it stops.
      miner_logs logs;
      rig r;
      r.hash.unlimited();
      ASSERT_TRUE(r.m.init(options({"--extra-messages-file=" + file}), cryptonote::MAINNET)) << c.name;
      // The count includes empty messages, so "QUJD\nREVG\n" is reported as 3.
      EXPECT_TRUE(logs.saw("Loaded " + std::to_string(c.messages.size()) + " extra messages, current index " +
                           std::to_string(i)))
        << c.name;
      // An index past the end is neither refused nor wrapped: with two messages, index 2 gives an
      // empty extra nonce.
      EXPECT_EQ(i < c.messages.size() ? c.messages[i] : std::string(), first_template_message(r)) << c.name << " " << i;
    }
  }
}

// With a messages file given, init also needs a readable miner_conf.json in the same folder, and
// returns false if it is absent or can't be parsed.
TEST(miner_options, the_message_index_file_lives_beside_the_messages_file)
{
  struct case_t
  {
    const char *name;
    const char *conf_text; // null: no miner_conf.json
    bool result;
    std::string log;
    std::string refusal; // the load's own record, under "miner"; empty: none
    std::string conversion; // the refused conversion's record, under "serialization"; empty: none
  };
  // An object without the field means index 0, and a number in quotes is converted. An index of 7
  // is accepted although there is one message. A value of the wrong sign or type is recorded
  // twice: bare under "serialization", and with the "Exception on unserializing: " prefix under
  // "miner".
  const case_t cases[] = {
    {"empty object", "{}", true, "Loaded 1 extra messages, current index 0", "", ""},
    {"index as decimal text", "{\"current_extra_message_index\": \"7\"}", true, "Loaded 1 extra messages, current index 7", "", ""},
    {"no index file", nullptr, false, "Failed to load data from <dir>/miner_conf.json", "", ""},
    {"not JSON", "{", false, "Failed to load data from <dir>/miner_conf.json", "", ""},
    {"negative index", "{\"current_extra_message_index\": -1}", false, "Failed to load data from <dir>/miner_conf.json",
     "Exception on unserializing: unexpected int value with signed storage value less than 0, and unsigned receiver value",
     "unexpected int value with signed storage value less than 0, and unsigned receiver value"},
    {"index as a boolean", "{\"current_extra_message_index\": true}", false,
     "Failed to load data from <dir>/miner_conf.json",
     "Exception on unserializing: WRONG DATA CONVERSION: from type=b to type m", "WRONG DATA CONVERSION: from type=b to type m"},
  };
  for (const case_t &c : cases)
  {
    common_test::temp_folder dir;
    const std::string file = dir.write("m.txt", "QUJD");
    if (c.conf_text)
      dir.write("miner_conf.json", c.conf_text);
    std::string log = c.log;
    // The folder name is known only at run time, so the table holds a placeholder; 5 is the length
    // of "<dir>".
    const size_t at = log.find("<dir>");
    if (at != std::string::npos)
      log.replace(at, 5, dir.root());
    // The capture outlives the miner, whose threads log until it stops.
    miner_logs logs;
    rig r;
    EXPECT_EQ(c.result, r.m.init(options({"--extra-messages-file=" + file}), cryptonote::MAINNET)) << c.name;
    EXPECT_TRUE(logs.saw(log)) << c.name << ": " << log;
    if (!c.refusal.empty())
    {
      EXPECT_EQ(logs.categories_of(c.refusal), std::vector<std::string>{"miner"}) << c.name;
    }
    if (!c.conversion.empty())
    {
      EXPECT_EQ(logs.categories_of(c.conversion), std::vector<std::string>{"serialization"}) << c.name;
    }
  }

  // The capture outlives the miner, whose threads log until it stops.

  miner_logs logs;

  rig r;
  common_test::temp_folder dir;
  // The folder exists but the file does not, so the failure comes from the messages file itself.
  const std::string missing = dir.root() + "/absent.txt";
  EXPECT_FALSE(r.m.init(options({"--extra-messages-file=" + missing}), cryptonote::MAINNET));
  EXPECT_TRUE(logs.saw("Failed to load file with extra messages: " + missing));
}

// A bare name has no folder part to put miner_conf.json beside, so the miner has to fall back on
// the current folder for loading the index and for storing it.
TEST(miner_options, a_bare_messages_file_name_keeps_its_index_in_the_current_folder)
{
  common_test::temp_folder dir;
  dir.write("messages.txt", "QUJD\nREVG");
  dir.write("miner_conf.json", conf("1"));
  const boost::filesystem::path old = boost::filesystem::current_path();
  // The current folder belongs to the whole process, so the old one is put back after mining; the
  // load result is kept in a variable and checked after that.
  boost::filesystem::current_path(dir.root());
  // The capture outlives the miner, whose threads log until it stops.
  miner_logs logs;
  rig r;
  const bool loaded = r.m.init(options({"--extra-messages-file=messages.txt"}), cryptonote::MAINNET);
  r.hash.unlimited();
  r.hash.finding_calls = {1};
  ASSERT_TRUE(r.m.start(cryptonote::account_public_address{}, 1));
  ASSERT_TRUE(eventually([&] { return r.handler.found == 1; }));
  // Stopping waits for the mining thread, so the index it stores is on disk before the file is
  // read below.
  r.m.stop();
  boost::filesystem::current_path(old);
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(logs.saw("Loaded 2 extra messages, current index 1"));
  cryptonote::miner::miner_config stored;
  ASSERT_TRUE(larch::serialization::load_t_from_json_file(stored, dir.root() + "/miner_conf.json"));
  // Mining began at index 1 and one block was accepted, giving 2. That is already past the two
  // messages, and it is stored as it is.
  EXPECT_EQ(2u, stored.current_extra_message_index);
}

TEST(miner_options, a_found_block_advances_the_message_index_only_when_accepted)
{
  struct case_t
  {
    bool accept;
    std::string file_after;   // miner_conf.json afterwards, "" for the index below
    uint64_t stored_index;
    std::vector<std::string> templates; // extra nonces: at start, then during the handler
  };
  // Both cases ask for the same two templates, because the index moves on before the handler's
  // answer is known. A refusal takes it back to 0 and leaves the file untouched.
  const case_t cases[] = {
    {true, "", 1, {"ABC", "DEF"}},
    {false, "{}", 0, {"ABC", "DEF"}},
  };
  for (const case_t &c : cases)
  {
    common_test::temp_folder dir;
    const std::string file = dir.write("messages.txt", "QUJD\nREVG\nR0hJ");
    dir.write("miner_conf.json", "{}");
    // The capture outlives the miner, whose threads log until it stops.
    miner_logs logs;
    rig r;
    ASSERT_TRUE(r.m.init(options({"--extra-messages-file=" + file}), cryptonote::MAINNET));
    r.handler.accept = c.accept;
    // The cap holds the single thread at three hashes, so the wait for exactly 3 calls can't be
    // overshot.
    r.hash.per_thread_cap = 3;
    r.hash.unlimited();
    r.hash.finding_calls = {1};
    ASSERT_TRUE(r.m.start(cryptonote::account_public_address{}, 1));
    ASSERT_TRUE(eventually([&] { return r.hash.calls() == 3; }));
    ASSERT_TRUE(r.m.stop());
    EXPECT_EQ(1u, r.handler.found) << c.accept;
    // The template requested while the handler ran already carried the next
    // message, whether or not the block was then taken.
    EXPECT_EQ(c.templates, r.handler.extra_nonces()) << c.accept;
    // Comparing the raw text shows that the file was not rewritten, which loading it could not:
    // "{}" loads as index 0 as well. After an accepted block just the loaded index is compared,
    // not the JSON layout.
    if (!c.file_after.empty())
    {
      EXPECT_EQ(c.file_after, common_test::temp_folder::read(dir.path("miner_conf.json"))) << c.accept;
    }
    cryptonote::miner::miner_config stored;
    ASSERT_TRUE(larch::serialization::load_t_from_json_file(stored, dir.root() + "/miner_conf.json"));
    EXPECT_EQ(c.stored_index, stored.current_extra_message_index) << c.accept;
    // The next template carries the message at the index the miner kept.
    rig again;
    ASSERT_TRUE(again.m.init(options({"--extra-messages-file=" + file}), cryptonote::MAINNET));
    again.hash.unlimited();
    EXPECT_EQ(c.accept ? "DEF" : "ABC", first_template_message(again)) << c.accept;
    // Called for its side effect: it moves the pending records into seen, which the count below
    // reads directly.
    logs.saw("");
    // The block hash differs between runs, so the text before and after it is matched separately.
    // The second rig has no finding call set and adds no such line.
    EXPECT_EQ(1, std::count_if(logs.seen.begin(), logs.seen.end(), [](const std::string &m) {
                return m.find("Found block <") == 0 && m.find("> at height 77 for difficulty: 1000") != std::string::npos;
              }))
      << c.accept;
  }
}
}  // namespace miner_options_test
}
