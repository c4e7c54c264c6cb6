// The Founder table: purchases name these ids, so they are consensus data.

#include <gtest/gtest.h>

#include "nft/catalogue.h"

TEST(founder_catalogue, holds_the_ten_rows_in_mint_order)
{
  const auto &rows = cryptonote::tvk_nft::get_founder_catalogue();
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0].id, "FOUNDER_CROWN_001");
  EXPECT_EQ(rows[0].rarity, "Mythic Founder");
  EXPECT_EQ(rows[0].mint_height, 100000u);
  EXPECT_EQ(rows[3].name, "TVK Founder Elite III");
  EXPECT_EQ(rows[9].id, "FOUNDER_CORE_006");
  EXPECT_EQ(rows[9].tier, "Founder Core");
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(rows[i].mint_height, 100000u * (i + 1));
  EXPECT_EQ(&rows, &cryptonote::tvk_nft::get_founder_catalogue());
}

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
