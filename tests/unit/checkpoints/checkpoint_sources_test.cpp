/*
 * Tests how checkpoints get in from outside the built-in tables: from a JSON file, from the
 * records read out of that JSON, and from the text of a DNS record. Small helpers build the JSON
 * text and reduce a checkpoint set to its heights, and tables of cases then run through the
 * loaders. Log capture is part of the checks, since several failures give the same false result
 * and differ only in what they log. The tables also pin down what remains after a refusal: earlier
 * entries stay and later ones are not reached.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/filesystem.hpp>

#include "../common/temp_folder.h"
#include "../common/log_records.h"
#include "checkpoints/checkpoints.h"
#include "checkpoints/checkpoints_json.h"
#include "storages/portable_storage_template_helper.h"

namespace
{
namespace checkpoint_sources_test
{
namespace
{
  const std::string hash_1 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string hash_2 = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
  const std::string hash_main = "d76da9fa7d2afc2ed56030e0067861db2d6a251043a6d14891915cf0d1215fae";
  // Height of the one built-in main network point. The expected log text "Hard-coded max
  // checkpoint height is 186796" and a file line in the cases below repeat this number as text, so
  // they have to change together with it.
  constexpr uint64_t main_height = 186796;


  // The height goes in unquoted, so the caller decides its JSON kind: -5 gives a number, while a
  // text that carries its own quotes gives a string. The hash is always quoted, which is why the
  // case with a numeric hash writes its JSON by hand.
  std::string line(const std::string &height, const std::string &hash)
  {
    return "{\"height\": " + height + ", \"hash\": \"" + hash + "\"}";
  }

  // Puts a comma before each line but the first. An empty list gives a valid document whose
  // hashlines array is empty.
  std::string file_of(const std::vector<std::string> &lines)
  {
    std::string out = "{\"hashlines\": [";
    for (size_t i = 0; i < lines.size(); ++i)
      out += (i ? ", " : "") + lines[i];
    return out + "]}";
  }

  // compare looks at no more than prefix.size() characters, so a message shorter than the prefix
  // simply does not match. With no records the answer is false, even for an empty prefix.
  bool saw_prefix(const std::vector<common_test::record> &records, const std::string &prefix)
  {
    return std::any_of(records.begin(), records.end(),
                       [&](const common_test::record &r) { return r.message.compare(0, prefix.size(), prefix) == 0; });
  }

  std::vector<uint64_t> heights(const cryptonote::checkpoints &cp)
  {
    std::vector<uint64_t> out;
    for (const auto &p : cp.get_hash_checkpoints())
      out.push_back(p.first);
    return out;
  }
}

TEST(checkpoint_sources, a_checkpoint_file_adds_its_lines_above_the_built_in_height)
{
  common_test::temp_folder dir;
  // Makes a path that exists but cannot be read as a file, to keep that failure apart from a path
  // that does not exist.
  boost::filesystem::create_directories(dir.root() + "/a_folder");
  // 2^64, one more than the largest uint64_t. It is used both as a bare number and as quoted text,
  // because the two fail with different messages.
  const std::string over_64 = "18446744073709551616";
  struct case_t
  {
    const char *name;
    const char *file;   // null: the text below is not written, the name is used as is
    std::string text;
    // True does not mean that something was added: an absent file, an empty object and a file with
    // nothing but ignored lines are all accepted.
    bool result;
    std::vector<uint64_t> heights; // after the main network's built-in point
    std::string log;               // a line that must be seen, by prefix
  };
  // Two rows show the order of the checks. With 200000 given twice under different hashes, the
  // first stays, the second stops the load and 300000 is not reached. The line at 186796 carries a
  // hash unlike the built-in one and still gives true, because heights up to the built-in maximum
  // are skipped before any comparison.
  const case_t cases[] = {
    {"missing file", nullptr, "", true, {main_height}, "Blockchain checkpoints file not found"},
    {"a directory", "a_folder", "", false, {main_height}, "Error loading checkpoints from "},
    {"empty object", "f.json", "{}", true, {main_height}, "Hard-coded max checkpoint height is 186796"},
    {"height as decimal text", "f.json", file_of({line("\"200000\"", hash_1)}), true, {main_height, 200000},
     "Adding checkpoint height 200000, hash=" + hash_1},
    {"fractional height", "f.json", file_of({line("200000.5", hash_1)}), false, {main_height},
     "Error loading checkpoints from "},
    {"height over 64 bits", "f.json", file_of({line(over_64, hash_1)}), false, {main_height},
     "Error loading checkpoints from "},
    {"height text over 64 bits", "f.json", file_of({line("\"" + over_64 + "\"", hash_1)}), false, {main_height},
     "Exception on unserializing: "},
    {"negative height", "f.json", file_of({line("-5", hash_1)}), false, {main_height}, "Exception on unserializing: "},
    {"hash not a string", "f.json", "{\"hashlines\": [{\"height\": 200000, \"hash\": 5}]}", false, {main_height},
     "Error loading checkpoints from "},
    {"same height, other hash", "f.json",
     file_of({line("200000", hash_1), line("200000", hash_2), line("300000", hash_1)}), false,
     {main_height, 200000}, "Checkpoint at given height already exists"},
    {"lines at or below the built-in height", "f.json",
     file_of({line("186796", hash_1), line("1000", hash_2)}), true, {main_height}, "ignoring checkpoint height 1000"},
  };
  for (const case_t &c : cases)
  {
    cryptonote::checkpoints cp;
    ASSERT_TRUE(cp.init_default_checkpoints(cryptonote::MAINNET));
    // Nothing writes this file, so the row with a null name gets a path that does not exist.
    std::string path = dir.root() + "/absent.json";
    if (c.file)
      path = std::string(c.file) == "a_folder" ? dir.root() + "/a_folder" : dir.write(c.file, c.text);
    common_test::log_records logs("checkpoints:INFO,serialization:INFO", {"checkpoints", "serialization"});
    EXPECT_EQ(c.result, cp.load_checkpoints_from_json(path)) << c.name;
    EXPECT_EQ(c.heights, heights(cp)) << c.name;
    EXPECT_TRUE(saw_prefix(logs.take(), c.log)) << c.name << ": " << c.log;
    // The file lines carry no difficulty and the main network's built-in point has none, so this
    // must hold whether the load succeeds or not.
    EXPECT_TRUE(cp.get_difficulty_checkpoints().empty()) << c.name;
  }
}

// A value of the wrong kind in the file is logged under "default", the load's
// own refusal under "checkpoints".
TEST(checkpoint_sources, a_refused_value_of_the_file_is_logged_under_default)
{
  common_test::temp_folder dir;
  // The text of typeid names depends on the compiler, so the expected messages are put together at
  // run time and not written out.
  const std::string to_u64 = std::string(" to type ") + typeid(uint64_t).name();
  struct case_t
  {
    const char *name;
    std::string text;
    std::string refusal;
  };
  const case_t cases[] = {
    {"negative height", file_of({line("-5", hash_1)}),
     "unexpected int value with signed storage value less than 0, and unsigned receiver value"},
    {"height text over 64 bits", file_of({line("\"18446744073709551616\"", hash_1)}),
     std::string("WRONG DATA CONVERSION: from type=") + typeid(std::string).name() + to_u64},
    {"hash not a string", "{\"hashlines\": [{\"height\": 200000, \"hash\": 5}]}",
     std::string("WRONG DATA CONVERSION: from type=") + typeid(uint64_t).name() + " to type " +
       typeid(std::string).name()},
  };
  for (const case_t &c : cases)
  {
    cryptonote::checkpoints cp;
    const std::string path = dir.write("f.json", c.text);
    // Listens to more categories than the expected one, so that the same message logged elsewhere
    // would add to the list below and break the comparison.
    common_test::log_records logs("*:ERROR", {"default", "checkpoints", "serialization", "net.http"});
    EXPECT_FALSE(cp.load_checkpoints_from_json(path)) << c.name;
    std::vector<std::string> categories;
    for (const common_test::record &r : logs.take())
      if (r.message == c.refusal)
        categories.push_back(r.category);
    // Equality with a list of one element also demands that the refusal is logged exactly once.
    EXPECT_EQ(categories, std::vector<std::string>{"default"}) << c.name;
  }
}

TEST(checkpoint_sources, file_records_keep_what_came_before_a_refused_entry)
{
  struct case_t
  {
    const char *name;
    std::string json;
    bool result;
    std::vector<std::pair<uint64_t, std::string>> entries;
  };
  // This stage does not judge hashes: "ab" is kept although it is far too short. In the last row
  // height 6 is readable but its hash is not, and the half-read entry is left out of the list.
  const case_t cases[] = {
    {"empty object", "{}", true, {}},
    {"height text and a short hash", "{\"hashlines\": [{\"height\": \"1200\", \"hash\": \"ab\"}]}", true, {{1200, "ab"}}},
    {"missing keys read as zero and empty", "{\"hashlines\": [{\"other\": 1}]}", true, {{0, ""}}},
    {"negative height after a good entry",
     "{\"hashlines\": [{\"height\": 5, \"hash\": \"aa\"}, {\"height\": -5, \"hash\": \"bb\"}]}", false, {{5, "aa"}}},
    {"numeric hash after a good entry",
     "{\"hashlines\": [{\"height\": 5, \"hash\": \"aa\"}, {\"height\": 6, \"hash\": 7}]}", false, {{5, "aa"}}},
  };
  for (const case_t &c : cases)
  {
    cryptonote::t_hash_json records;
    // Loading must replace old contents and not append to them. No expected list holds 99, and the
    // empty object shows that the list is cleared even when the key is absent.
    records.hashlines.push_back({99, "stale"});
    common_test::log_records logs("checkpoints:DEBUG,serialization:DEBUG", {"checkpoints", "serialization"});
    larch::serialization::portable_storage ps;
    ASSERT_TRUE(ps.load_from_json(c.json)) << c.name;
    EXPECT_EQ(c.result, records.load(ps, nullptr)) << c.name;
    std::vector<std::pair<uint64_t, std::string>> got;
    for (const auto &e : records.hashlines)
      got.emplace_back(e.height, e.hash);
    EXPECT_EQ(c.entries, got) << c.name;
    EXPECT_EQ(!c.result, saw_prefix(logs.take(), "Exception on unserializing: ")) << c.name;
  }
}

TEST(checkpoint_sources, dns_records_are_height_colon_and_exactly_64_hex_digits)
{
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  struct case_t
  {
    std::string record;
    bool taken;
    uint64_t height;
  };
  // The height is read from the front and stops at the first character that is not a digit, so
  // "12x" gives 12 while "x12" gives nothing. Blanks and a single plus may come first, a minus may
  // not. The hash part gets no such freedom: a leading blank, a 65th digit or a second colon
  // refuses the record.
  const case_t cases[] = {
    {"12:" + hash_1, true, 12},
    {"12x:" + hash_1, true, 12},
    {" \t7:" + hash_1, true, 7},
    {"0:" + upper, true, 0},
    {"18446744073709551615:" + hash_1, true, UINT64_MAX},
    {"18446744073709551616:" + hash_1, false, 0},
    {"-5:" + hash_1, false, 0},
    {"+5:" + hash_1, true, 5},
    {" +5:" + hash_1, true, 5},
    {"+ 5:" + hash_1, false, 0},
    {"++5:" + hash_1, false, 0},
    {"x12:" + hash_1, false, 0},
    {":" + hash_1, false, 0},
    {"12:" + hash_1.substr(1), false, 0},
    {"12:" + hash_1 + "0", false, 0},
    {"12: " + hash_1, false, 0},
    {"12:" + hash_1 + ":", false, 0},
    {"12:" + hash_1.substr(0, 63) + "g", false, 0},
    {"12" + hash_1, false, 0},
    {"", false, 0},
  };
  for (const case_t &c : cases)
  {
    // Marker values that no row expects, so a refused record can be shown to leave both outputs
    // unwritten.
    uint64_t height = 424242;
    std::string hash = "untouched";
    EXPECT_EQ(c.taken, cryptonote::parse_dns_checkpoint_record(c.record, height, hash)) << c.record;
    EXPECT_EQ(c.taken ? c.height : 424242u, height) << c.record;
    // The hash comes back as written, with upper case kept. The substr is evaluated for accepted
    // records alone, which do contain a colon.
    EXPECT_EQ(c.taken ? c.record.substr(c.record.find(':') + 1) : std::string("untouched"), hash) << c.record;
  }
}

TEST(checkpoint_sources, reload_without_dns_is_the_file_result)
{
  common_test::temp_folder dir;
  const std::string bad = dir.write("bad.json", "not json");
  const std::string good = dir.write("good.json", file_of({line("200000", hash_1)}));
  cryptonote::checkpoints cp;
  common_test::log_records logs("checkpoints:FATAL", {"checkpoints"});
  // The same object is used for both calls, so the final check also shows that the failed load
  // left nothing behind and that the test network's built-in points are not added by a reload.
  EXPECT_FALSE(cp.reload_checkpoints(bad, cryptonote::TESTNET, false));
  EXPECT_TRUE(cp.reload_checkpoints(good, cryptonote::TESTNET, false));
  EXPECT_EQ(std::vector<uint64_t>{200000}, heights(cp));
}
}  // namespace checkpoint_sources_test
}
