// The Founder table: purchases name these ids, so they are consensus data.

#include <gtest/gtest.h>

#include <stdio.h>

#include <set>
#include <string>
#include <vector>

#include "nft/catalogue.h"

namespace
{
namespace catalogue_test
{
// Rows are read by position, so a reordered table fails even when each row is still present. Ids,
// names, tiers and rarities are spot-checked on a few rows; the mint height is checked on all ten.
TEST(founder_catalogue, holds_the_ten_rows_in_mint_order)
{
  // Bound by reference, not copied, because the last check of this test compares the table's
  // address.
  const auto &rows = cryptonote::tvk_nft::get_founder_catalogue();
  // ASSERT, not EXPECT: with fewer rows the fixed indexes up to 9 below would read past the end.
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0].id, "FOUNDER_CROWN_001");
  EXPECT_EQ(rows[0].rarity, "Mythic Founder");
  EXPECT_EQ(rows[0].mint_height, 100000u);
  EXPECT_EQ(rows[3].name, "TVK Founder Elite III");
  EXPECT_EQ(rows[9].id, "FOUNDER_CORE_006");
  EXPECT_EQ(rows[9].tier, "Founder Core");
  // Row i mints at 100000 * (i + 1), so row 0 is at 100000, row 3 at 400000 and row 9 at 1000000.
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(rows[i].mint_height, 100000u * (i + 1));
  // A second call must hand out the same object, so callers may keep a reference and no call
  // builds a new table.
  EXPECT_EQ(&rows, &cryptonote::tvk_nft::get_founder_catalogue());
}

// The lookup has to be an exact, case-sensitive match on the whole id. The refused ids are the
// number after the last Founder Core, an id of another kind, a lower-case spelling and the empty
// string.
TEST(founder_catalogue, knows_its_ids_and_nothing_else)
{
  struct case_t
  {
    const char *id;
    bool founder;
  };
  const case_t cases[] = {{"FOUNDER_CROWN_001", true}, {"FOUNDER_ELITE_003", true}, {"FOUNDER_CORE_006", true},
                          {"FOUNDER_CORE_007", false}, {"GENESIS_0001", false},     {"founder_crown_001", false},
                          {"", false}};
  for (const case_t &c : cases)
    EXPECT_EQ(cryptonote::tvk_nft::is_founder_id(c.id), c.founder) << c.id;
}

namespace
{
  using cryptonote::tvk_nft::catalogue_entry;
  using cryptonote::tvk_nft::get_catalogue_entries;

  // The literal reading of the id rules: the ids of the entries of the kind
  // at every height of the series.
  std::set<std::string> scanned_series_ids(uint64_t first, int kind)
  {
    // A set drops repeated ids, so the caller's check for 1000 members also proves that no two
    // heights share an id. The scan covers first to first + 999; for Genesis that is 100001 to
    // 101000.
    std::set<std::string> ids;
    for (uint64_t h = first; h < first + 1000; ++h)
      for (const catalogue_entry &e : get_catalogue_entries(h))
        if (e.kind == kind)
          ids.insert(e.id);
    return ids;
  }
}

// Each row looks at one entry of one height, and also at how many entries that height has. Order
// matters, because the single-entry lookup is expected to return the first one.
TEST(nft_catalogue, mints_each_height_its_nfts_in_order)
{
  struct case_t
  {
    uint64_t height;
    size_t count;
    // Ignored when count is 0, since there is no entry to look at.
    size_t index; // the entry looked at
    int kind;
    const char *id;
    const char *name;
    const char *tier;
    const char *rarity;
    // Position within the entry's own series or list. The Founder rows of kind 1 carry 1 whatever
    // numeral is in their name.
    uint64_t number;
  };
  // Rows sit on the edges where a series starts or ends. Genesis counts from height 100001, so
  // 101000 is number 1000 and 101001 has nothing. Series 02 counts from 200000 itself, so 200999
  // is number 1000 and 201000 holds the ten-entry Founder list instead. At 200000 and 300000 the
  // Founder entry comes first and the series entry second.
  const case_t cases[] = {
    {100000, 1, 0, 1, "FOUNDER_CROWN_001", "TVK Founder Crown", "Founder Crown", "Mythic Founder", 1},
    {100001, 1, 0, 2, "GENESIS_0001", "TVK Genesis #0001", "Genesis", "Legendary", 1},
    {101000, 1, 0, 2, "GENESIS_1000", "TVK Genesis #1000", "Genesis", "Common", 1000},
    {101001, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 0},
    {200000, 2, 0, 1, "FOUNDER_ELITE_001", "TVK Founder Elite I", "Founder Elite", "Founder Elite", 1},
    {200000, 2, 1, 3, "SERIES02_0001", "TVK Series 02 #1", "Series 02", "Legendary", 1},
    {200999, 1, 0, 3, "SERIES02_1000", "TVK Series 02 #1000", "Series 02", "Common", 1000},
    {201000, 10, 0, 4, "SERIES02_FOUNDER_001", "TVK Series 02 Founder Crown #1", "Founder Crown", "Founder Crown", 1},
    {201000, 10, 1, 4, "SERIES02_FOUNDER_002", "TVK Series 02 Founder Elite #2", "Founder Elite", "Founder Elite", 2},
    {201000, 10, 4, 4, "SERIES02_FOUNDER_005", "TVK Series 02 Founder Core #5", "Founder Core", "Founder Core", 5},
    {201000, 10, 9, 4, "SERIES02_FOUNDER_010", "TVK Series 02 Founder Core #10", "Founder Core", "Founder Core", 10},
    {300000, 2, 1, 6, "SERIES03_0001", "TVK Series 03 #1", "Series 03", "Legendary", 1},
    {301000, 10, 3, 5, "SERIES03_FOUNDER_004", "TVK Series 03 Founder Elite #4", "Founder Elite", "Founder Elite", 4},
    {400000, 1, 0, 1, "FOUNDER_ELITE_003", "TVK Founder Elite III", "Founder Elite", "Founder Elite", 1},
    {500000, 1, 0, 1, "FOUNDER_CORE_001", "TVK Founder Core I", "Founder Core", "Founder Core", 1},
    {1000000, 1, 0, 1, "FOUNDER_CORE_006", "TVK Founder Core VI", "Founder Core", "Founder Core", 1},
    {1100000, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 0},
    {150000, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 0},
  };
  for (const case_t &c : cases)
  {
    const std::vector<catalogue_entry> entries = get_catalogue_entries(c.height);
    // Must stop the test on a mismatch, because entries[0] and entries[c.index] are read below
    // without another bounds check.
    ASSERT_EQ(entries.size(), c.count) << c.height;
    const catalogue_entry first = cryptonote::tvk_nft::get_catalogue_entry(c.height);
    // The height is filled in even when nothing is minted there, so an empty result still says
    // which height was asked for.
    EXPECT_EQ(first.height, c.height);
    // Rows without entries carry null strings. They are handled here and skipped with continue,
    // because comparing a std::string with a null pointer is undefined.
    if (c.count == 0)
    {
      EXPECT_FALSE(first.valid) << c.height;
      EXPECT_EQ(first.kind, 0);
      EXPECT_EQ(first.number, 0u);
      EXPECT_TRUE(first.id.empty() && first.name.empty() && first.tier.empty() && first.rarity.empty());
      continue;
    }
    // Ties the single-entry lookup to the list: it has to be the list's first entry, which at
    // 200000 is the Founder and not SERIES02_0001.
    EXPECT_EQ(first.id, entries[0].id);
    const catalogue_entry &e = entries[c.index];
    EXPECT_TRUE(e.valid);
    EXPECT_EQ(e.kind, c.kind) << c.height;
    EXPECT_EQ(e.id, c.id);
    EXPECT_EQ(e.name, c.name);
    EXPECT_EQ(e.tier, c.tier);
    EXPECT_EQ(e.rarity, c.rarity);
    EXPECT_EQ(e.height, c.height);
    EXPECT_EQ(e.number, c.number);
  }
}

// Each band is probed at its last number and at the next one, so a bound that slips by one fails.
// Genesis changes after 25, 100, 250 and 500, the series after 10, 50, 150 and 400.
TEST(nft_catalogue, rarity_changes_exactly_at_the_bounds)
{
  struct case_t
  {
    uint64_t number;
    const char *genesis;
    const char *series;
  };
  // Numbers 0 and 1001 lie outside 1 to 1000 and must give an empty rarity, not the nearest band.
  // Number 11 shows the two scales apart: still Legendary for Genesis, already Epic for a series.
  const case_t cases[] = {
    {0, "", ""},           {1, "Legendary", "Legendary"}, {10, "Legendary", "Legendary"}, {11, "Legendary", "Epic"},
    {25, "Legendary", "Epic"}, {26, "Epic", "Epic"},      {50, "Epic", "Epic"},            {51, "Epic", "Rare"},
    {100, "Epic", "Rare"}, {101, "Rare", "Rare"},         {150, "Rare", "Rare"},           {151, "Rare", "Uncommon"},
    {250, "Rare", "Uncommon"}, {251, "Uncommon", "Uncommon"}, {400, "Uncommon", "Uncommon"}, {401, "Uncommon", "Common"},
    {500, "Uncommon", "Common"}, {501, "Common", "Common"}, {1000, "Common", "Common"},    {1001, "", ""},
  };
  for (const case_t &c : cases)
  {
    EXPECT_EQ(cryptonote::tvk_nft::get_genesis_rarity(c.number), c.genesis) << c.number;
    EXPECT_EQ(cryptonote::tvk_nft::get_series_rarity(c.number), c.series) << c.number;
  }
}

// Checks the id parser against a scan of the catalogue: an id may yield a number only if some
// height of the series really mints it. A parser that is too lenient or too strict shows up as a
// mismatch with the scanned set.
TEST(nft_catalogue, series_ids_read_from_the_id_match_the_entries_of_every_height)
{
  struct series_t
  {
    const char *prefix;
    uint64_t first;
    int kind;
  };
  // Genesis starts one above its round height because 100000 belongs to a Founder alone, while
  // Series 02 and 03 start on the round height and share it with a Founder.
  const series_t series[] = {{"GENESIS_", 100001, 2}, {"SERIES02_", 200000, 3}, {"SERIES03_", 300000, 6}};
  for (const series_t &s : series)
  {
    std::vector<std::string> ids;
    // Runs from 0 to 1001, one step beyond both ends, so the well-formed but unminted ids 0000 and
    // 1001 are tried too.
    for (uint64_t n = 0; n <= 1001; ++n)
    {
      char digits[16];
      // Pads to four digits, as the catalogue's ids do: 7 becomes 0007. The cast matches the
      // argument to %lu on platforms where uint64_t is another type.
      snprintf(digits, sizeof(digits), "%04lu", static_cast<unsigned long>(n));
      ids.push_back(s.prefix + std::string(digits));
    }
    const std::string p = s.prefix;
    // Spellings a lenient number parser could take for 1 or 1000: missing or extra zeros, spaces,
    // signs, a trailing newline. The empty string leaves the bare prefix.
    for (const char *miss : {"1", "001", "00001", "0001 ", " 001", "+001", "-001", "00a1", "1000\n", ""})
      ids.push_back(p + miss);
    // Swaps the prefix's final underscore for a minus sign, giving GENESIS-0001, so the separator
    // has to match as well.
    ids.push_back(p.substr(0, p.size() - 1) + "-0001");
    // The explicit length 4 keeps the leading zero byte, which would otherwise end the string at
    // once. The literal is split so that the digits are not read as part of the octal escape.
    ids.push_back(p + std::string("\0" "001", 4));
    const std::set<std::string> scanned = scanned_series_ids(s.first, s.kind);
    // Without this an empty or short scan would make the comparison below pass for ids that should
    // have been minted.
    ASSERT_EQ(scanned.size(), 1000u);
    for (const std::string &id : ids)
    {
      const bool listed = scanned.count(id) != 0;
      // Compares only whether the number is zero, the answer for an id outside the series; the
      // number's value is not checked here.
      EXPECT_EQ(cryptonote::tvk_nft::get_series_number_of_id(s.prefix, id) != 0, listed) << id;
      // Kind 6 is the SERIES03_ row, the only prefix this predicate is meant to accept.
      if (s.kind == 6)
      {
        EXPECT_EQ(cryptonote::tvk_nft::is_series03_id(id), listed) << id;
      }
    }
  }

  struct case_t
  {
    const char *id;
    bool series03;
  };
  // Adds what the loop above never passes to this predicate: a well-formed id of another series.
  const case_t cases[] = {{"SERIES03_0001", true},  {"SERIES03_1000", true},  {"SERIES03_0000", false},
                          {"SERIES03_1", false},    {"SERIES02_0001", false}, {"SERIES03_1001", false}};
  for (const case_t &c : cases)
    EXPECT_EQ(cryptonote::tvk_nft::is_series03_id(c.id), c.series03) << c.id;
}

// Each id listed at 201000 must be accepted by the Series 02 predicate and refused by the Series
// 03 one, and the other way round at 301000.
TEST(nft_catalogue, founder_list_ids_are_the_entries_of_their_height)
{
  for (uint64_t h : {201000u, 301000u})
    for (const catalogue_entry &e : get_catalogue_entries(h))
    {
      EXPECT_EQ(cryptonote::tvk_nft::is_series02_founder_id(e.id), h == 201000u) << e.id;
      EXPECT_EQ(cryptonote::tvk_nft::is_series03_founder_id(e.id), h == 301000u) << e.id;
    }
  // The numbers 000 and 011 lie just outside 1 to 10, while 01 and 0010 have the wrong digit
  // count. The last id is a Founder of the main table, which belongs to neither list.
  for (const char *id : {"SERIES02_FOUNDER_000", "SERIES02_FOUNDER_011", "SERIES02_FOUNDER_01", "SERIES02_FOUNDER_0010",
                         "SERIES03_FOUNDER_000", "FOUNDER_CROWN_001"})
  {
    EXPECT_FALSE(cryptonote::tvk_nft::is_series02_founder_id(id)) << id;
    EXPECT_FALSE(cryptonote::tvk_nft::is_series03_founder_id(id)) << id;
  }
}

// An award passes when its window spans exactly 25000 blocks, starts on the grid at or after the
// start of its series, is over at the given height, and names an id of the matching kind.
TEST(nft_catalogue, founder_list_awards_need_a_completed_aligned_window)
{
  using namespace cryptonote::tvk_nft;
  struct case_t
  {
    uint64_t start, end, height;
    const char *id;
    bool s02_founder, s03_founder, s03_lottery;
  };
  // The window 200000 to 225000 is refused at height 225000 and accepted from 225001 on, with no
  // upper limit seen at 9000000. The rows for 175000 and 275000 are aligned and completed but
  // begin one window before their series, so only the start rule refuses them.
  const case_t cases[] = {
    {200000, 225000, 225000, "SERIES02_FOUNDER_001", false, false, false},
    {200000, 225000, 225001, "SERIES02_FOUNDER_001", true, false, false},
    {200000, 225000, 9000000, "SERIES02_FOUNDER_001", true, false, false},
    {225000, 250000, 250001, "SERIES02_FOUNDER_010", true, false, false},
    {212500, 237500, 300000, "SERIES02_FOUNDER_001", false, false, false}, // half a window off the grid
    {200000, 224999, 300000, "SERIES02_FOUNDER_001", false, false, false}, // one block short
    {175000, 200000, 300000, "SERIES02_FOUNDER_001", false, false, false}, // before the series
    {200000, 225000, 225001, "SERIES03_FOUNDER_001", false, false, false},
    {300000, 325000, 325000, "SERIES03_FOUNDER_001", false, false, false},
    {300000, 325000, 325001, "SERIES03_FOUNDER_001", false, true, false},
    {300000, 325000, 325001, "SERIES03_0500", false, false, true},
    {300000, 325000, 325001, "SERIES02_0500", false, false, false},
    {275000, 300000, 325001, "SERIES03_0500", false, false, false},
  };
  for (const case_t &c : cases)
  {
    EXPECT_EQ(is_valid_series02_founder_award(c.start, c.end, c.height, c.id), c.s02_founder) << c.id << " " << c.height;
    EXPECT_EQ(is_valid_series03_founder_award(c.start, c.end, c.height, c.id), c.s03_founder) << c.id << " " << c.height;
    // The general Founder award check is expected to be exactly the union of the two series
    // checks; lottery awards do not count towards it.
    EXPECT_EQ(is_valid_founder_mining_award(c.start, c.end, c.height, c.id), c.s02_founder || c.s03_founder) << c.id;
    EXPECT_EQ(is_valid_series03_lottery_award(c.start, c.end, c.height, c.id), c.s03_lottery) << c.id;
  }
}

TEST(nft_catalogue, height_helpers_and_benefits)
{
  using namespace cryptonote::tvk_nft;
  EXPECT_FALSE(is_nft_era_height(99999));
  EXPECT_TRUE(is_nft_era_height(100000));
  EXPECT_TRUE(is_founder_mint_height(700000));
  EXPECT_FALSE(is_founder_mint_height(700001));
  EXPECT_EQ(get_founder_name(300000), "TVK Founder Elite II");
  EXPECT_EQ(get_founder_name(300001), "");
  // The number is the height minus 100000, padded to four digits: 100042 gives 0042.
  EXPECT_EQ(get_genesis_name(100042), "TVK Genesis #0042");
  EXPECT_EQ(get_genesis_name(100000), "");
  // Zero means that the height has no number in that series. Genesis ends at 101000, Series 02 at
  // 200999.
  EXPECT_EQ(get_genesis_number(101001), 0u);
  EXPECT_EQ(get_series02_number(200999), 1000u);
  EXPECT_EQ(get_series02_number(201000), 0u);
  // Window starts run from 100000 in steps of 25000, so 225000 is the fifth after the first. 75000
  // is a multiple of the step but below the first start, and 212500 falls between two starts.
  EXPECT_TRUE(is_award_window_start(100000));
  EXPECT_TRUE(is_award_window_start(225000));
  EXPECT_FALSE(is_award_window_start(75000));
  EXPECT_FALSE(is_award_window_start(212500));

  struct benefit_case_t
  {
    uint64_t number;
    rarity_benefit expected;
  };
  // The first number of each series rarity band, then 0 for no number. Points fall from 500 to
  // 250, 100 and 0; number 151 earns no points but still differs from 401 in its last flag.
  const benefit_case_t benefits[] = {{1, {500, true, false, true}},  {11, {250, false, false, true}},
                                     {51, {100, false, false, true}}, {151, {0, false, false, true}},
                                     {401, {0, false, false, false}}, {0, {0, false, false, false}}};
  // Compares field by field, so a failure reports only the number and not which field differed.
  const auto same = [](const rarity_benefit &a, const rarity_benefit &b) {
    return a.points == b.points && a.top_tier == b.top_tier && a.special == b.special && a.eligible == b.eligible;
  };
  for (const benefit_case_t &c : benefits)
    EXPECT_TRUE(same(get_rarity_benefit(c.number), c.expected)) << c.number;

  // Combining takes the best value rather than the sum: 500 and 250 points give 500, not 750.
  const std::vector<rarity_benefit> legendary_and_epic = {get_rarity_benefit(1), get_rarity_benefit(11)};
  EXPECT_TRUE(same(combine_benefits(legendary_and_epic), {500, true, false, true}));
  // The remaining weight is 2500 minus the combined points, here 2500 - 500 = 2000. With no
  // benefits at all the full 2500 remains.
  EXPECT_EQ(get_remaining_weight(legendary_and_epic), 2000u);
  EXPECT_TRUE(same(combine_benefits({}), {0, false, false, false}));
  EXPECT_EQ(get_remaining_weight({}), 2500u);
  // Points are capped at 500 even if a single benefit claims 900. The weight below uses the same
  // cap: 2000 remain, where uncapped points would leave 1600.
  EXPECT_TRUE(same(combine_benefits({get_full_benefit(), {900, false, false, false}}), {500, true, true, true}));
  EXPECT_EQ(get_remaining_weight({{900, false, false, false}}), 2000u);
  EXPECT_TRUE(same(get_top_benefit(), {500, true, false, true}));
}
}  // namespace catalogue_test
}
