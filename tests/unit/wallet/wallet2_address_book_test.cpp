// Address-book rows: ids are positions, a payment id is kept as given.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "wallet/wallet2.h"
#include "wallet2_keys_test_support.h"

namespace wallet2_address_book_test
{
namespace
{
  // Fills the keys with a pattern instead of deriving them. The view key gets the next value, so
  // address_of(9) has spend bytes of 9 and view bytes of 10 and a mix-up of the two would show.
  cryptonote::account_public_address address_of(unsigned char fill)
  {
    cryptonote::account_public_address a;
    std::memset(&a.m_spend_public_key, fill, sizeof(a.m_spend_public_key));
    std::memset(&a.m_view_public_key, fill + 1, sizeof(a.m_view_public_key));
    return a;
  }

  crypto::hash8 id_of(unsigned char fill)
  {
    crypto::hash8 id;
    std::memset(&id, fill, sizeof(id));
    return id;
  }

  // Gives the descriptions in row order, so one comparison checks the number of rows and their
  // positions.
  std::vector<std::string> descriptions(const tools::wallet2 &w)
  {
    std::vector<std::string> out;
    for (const auto &row : w.get_address_book())
      out.push_back(row.m_description);
    return out;
  }
}

TEST(wallet2_address_book, add_keeps_whether_a_payment_id_was_given)
{
  auto w = wallet_test::make_wallet();
  const crypto::hash8 zero = crypto::null_hash8;
  const crypto::hash8 some = id_of(0x42);
  // The id is a pointer so that "none given" differs from "all zero": both store null_hash8, and
  // only m_has_payment_id tells them apart.
  struct case_t
  {
    const crypto::hash8 *id;
    crypto::hash8 stored;
    bool has_id;
  } cases[] = {
      {nullptr, crypto::null_hash8, false},
      {&zero, crypto::null_hash8, true},
      {&some, id_of(0x42), true},
  };
  size_t row = 0;
  for (const case_t &c : cases)
  {
    // Only the third row is added as a subaddress, which shows the flag is kept per row.
    ASSERT_TRUE(w->add_address_book_row(address_of(1), c.id, "row", row == 2));
    const auto book = w->get_address_book();
    ASSERT_EQ(row + 1, book.size());
    EXPECT_EQ(c.stored, book[row].m_payment_id) << row;
    EXPECT_EQ(c.has_id, book[row].m_has_payment_id) << row;
    EXPECT_EQ(row == 2, book[row].m_is_subaddress) << row;
    ++row;
  }
}

TEST(wallet2_address_book, delete_and_set_work_in_place_or_refuse)
{
  auto w = wallet_test::make_wallet();
  const crypto::hash8 id = id_of(7);
  for (const char *name : {"a", "b", "c"})
    ASSERT_TRUE(w->add_address_book_row(address_of(name[0]), &id, name, false));

  // With three rows, 3 is the first position past the end; a refused call must leave the book
  // unchanged.
  EXPECT_FALSE(w->delete_address_book_row(3));
  EXPECT_FALSE(w->set_address_book_row(3, address_of(9), nullptr, "x", true));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), descriptions(*w));

  // Passing no id over a row that had one clears both the id and its flag, while the row after it
  // keeps its own.
  ASSERT_TRUE(w->set_address_book_row(1, address_of(9), nullptr, "B", true));
  auto book = w->get_address_book();
  EXPECT_EQ((std::vector<std::string>{"a", "B", "c"}), descriptions(*w));
  EXPECT_EQ(address_of(9).m_spend_public_key, book[1].m_address.m_spend_public_key);
  EXPECT_EQ(crypto::null_hash8, book[1].m_payment_id);
  EXPECT_FALSE(book[1].m_has_payment_id);
  EXPECT_TRUE(book[1].m_is_subaddress);
  EXPECT_TRUE(book[2].m_has_payment_id);

  // Later rows move down: "B" goes from position 1 to 0, so a position noted before a delete may
  // then name another row.
  ASSERT_TRUE(w->delete_address_book_row(0));
  EXPECT_EQ((std::vector<std::string>{"B", "c"}), descriptions(*w));
}

}  // namespace wallet2_address_book_test
