// The pool's RPC-shaped records: a moved tx_info hands over its texts and
// leaves them empty, whatever their length, and keeps its numbers.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "rpc/pool_records.h"

namespace
{
namespace pool_records_test
{
namespace
{
  // Vectors of records move them on growth only when the move cannot throw.
  static_assert(std::is_nothrow_move_constructible<cryptonote::tx_info>::value,
                "a tx_info moves without throwing");
  static_assert(std::is_copy_constructible<cryptonote::tx_info>::value &&
                    std::is_copy_assignable<cryptonote::tx_info>::value,
                "a tx_info stays copyable");

  cryptonote::tx_info filled(const std::string &text)
  {
    cryptonote::tx_info info;
    info.id_hash = "id:" + text;
    info.tx_json = "json:" + text;
    info.blob_size = 11;
    info.weight = 12;
    info.fee = 13;
    info.max_used_block_id_hash = "max:" + text;
    info.max_used_block_height = 14;
    info.kept_by_block = true;
    info.last_failed_height = 15;
    info.last_failed_id_hash = "failed:" + text;
    info.receive_time = 16;
    info.relayed = true;
    info.last_relayed_time = 17;
    info.do_not_relay = true;
    info.double_spend_seen = true;
    info.tx_blob = std::string("\0blob:", 6) + text;
    return info;
  }

  void expect_numbers_of_filled(const cryptonote::tx_info &info)
  {
    EXPECT_EQ(11u, info.blob_size);
    EXPECT_EQ(12u, info.weight);
    EXPECT_EQ(13u, info.fee);
    EXPECT_EQ(14u, info.max_used_block_height);
    EXPECT_TRUE(info.kept_by_block);
    EXPECT_EQ(15u, info.last_failed_height);
    EXPECT_EQ(16u, info.receive_time);
    EXPECT_TRUE(info.relayed);
    EXPECT_EQ(17u, info.last_relayed_time);
    EXPECT_TRUE(info.do_not_relay);
    EXPECT_TRUE(info.double_spend_seen);
  }

  TEST(tx_info, a_move_empties_the_five_texts_of_the_source_and_keeps_its_numbers)
  {
    // Short texts live inside the string object itself, long ones on the
    // heap: a library's move treats the two differently.
    for (const std::string &text : {std::string("a"), std::string(300, 'x')})
    {
      SCOPED_TRACE(text.size());
      cryptonote::tx_info source = filled(text);
      const cryptonote::tx_info moved(std::move(source));

      EXPECT_EQ("", source.id_hash);
      EXPECT_EQ("", source.tx_json);
      EXPECT_EQ("", source.max_used_block_id_hash);
      EXPECT_EQ("", source.last_failed_id_hash);
      EXPECT_EQ("", source.tx_blob);
      expect_numbers_of_filled(source);

      const cryptonote::tx_info expected = filled(text);
      EXPECT_EQ(expected.id_hash, moved.id_hash);
      EXPECT_EQ(expected.tx_json, moved.tx_json);
      EXPECT_EQ(expected.max_used_block_id_hash, moved.max_used_block_id_hash);
      EXPECT_EQ(expected.last_failed_id_hash, moved.last_failed_id_hash);
      EXPECT_EQ(expected.tx_blob, moved.tx_blob);
      expect_numbers_of_filled(moved);
    }
  }
}
}  // namespace pool_records_test
}
