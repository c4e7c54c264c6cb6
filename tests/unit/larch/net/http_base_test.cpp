/*
 * Checks that clearing an HTTP reply empties it down to the nested header fields, and that a field
 * list keeps its entries as added. The first test fills a reply, copies it, clears the original
 * and then looks at both.
 */
#include <gtest/gtest.h>

#include "net/http_base.h"

namespace
{
namespace http_base_test
{
using larch::net_utils::http::fields_list;
using larch::net_utils::http::http_response_info;

TEST(http_response_info, clear_resets_every_field_nested_ones_included)
{
  // Gets a non-default value in each field checked below; otherwise the checks after clear() would
  // pass even if it did nothing.
  http_response_info reply;
  reply.status_code = 401;
  reply.status_text = "Unauthorized";
  reply.extra_fields.emplace_back("WWW-Authenticate", "Digest x");
  reply.body = "body";
  reply.mime_type = "text/plain";
  reply.header.connection = "close";
  reply.header.content_length = "4";
  reply.header.other_fields.emplace_back("X-A", "1");
  reply.version_major = 1;
  reply.version_minor = 1;

  const http_response_info copy = reply;
  EXPECT_EQ(copy.header.other_fields, reply.header.other_fields);
  EXPECT_EQ(copy.status_text, "Unauthorized");

  reply.clear();
  EXPECT_EQ(reply.status_code, 0);
  EXPECT_EQ(reply.version_major, 0);
  EXPECT_EQ(reply.version_minor, 0);
  EXPECT_TRUE(reply.status_text.empty());
  EXPECT_TRUE(reply.extra_fields.empty());
  EXPECT_TRUE(reply.body.empty());
  EXPECT_TRUE(reply.mime_type.empty());
  EXPECT_TRUE(reply.header.connection.empty());
  EXPECT_TRUE(reply.header.content_length.empty());
  EXPECT_TRUE(reply.header.other_fields.empty());
  EXPECT_EQ(copy.status_code, 401); // the copy is its own
}

TEST(fields_list, keeps_order_and_duplicates)
{
  // "B" stands on both sides of "A", so a container that sorted or merged its keys would not
  // compare equal.
  fields_list fields;
  fields.emplace_back("B", "1");
  fields.emplace_back("A", "2");
  fields.emplace_back("B", "3");
  const fields_list expected{{"B", "1"}, {"A", "2"}, {"B", "3"}};
  EXPECT_EQ(fields, expected);
}
}  // namespace http_base_test
}
