// The purchase marker codec: the bytes of a Founder purchase that every node
// parses from a transaction's extra field.

#include <gtest/gtest.h>

#include <string>

#include "nft/markers.h"
#include "nft/nft_config.h"
#include "nft_test_support.h"

namespace
{
namespace markers_test
{
namespace
{
  // Each text field is filled with its own letter and each amount differs, so a codec that mixes
  // up two fields is caught. The sizes are not checked, which lets tests build markers the codec
  // must refuse.
  cryptonote::tvk_nft::purchase_marker make_marker(uint8_t version, size_t id_size, size_t owner_size)
  {
    cryptonote::tvk_nft::purchase_marker m;
    m.version = version;
    m.nft_id = std::string(id_size, 'I');
    m.owner = std::string(owner_size, 'O');
    // All eight bytes differ, so a wrong byte order shows up in the encoded bytes.
    m.price = 0x0102030405060708ull;
    m.fee = 2;
    m.seller_amount = 3;
    // A version-1 marker leaves the four proof fields empty, which is also what parsing one gives
    // back.
    if (version == 2)
    {
      m.sales_tx_key = std::string(32, 'a');
      m.sales_proof = std::string(64, 'b');
      m.fee_tx_key = std::string(32, 'c');
      m.fee_proof = std::string(64, 'd');
    }
    return m;
  }
}

TEST(purchase_marker, encodes_the_documented_layout)
{
  const cryptonote::tvk_nft::purchase_marker m = make_marker(1, 1, 1);
  std::string out;
  ASSERT_TRUE(cryptonote::tvk_nft::serialize_purchase_marker(m, out));
  // Tag, version, then id and owner each behind a one-byte length, then three little-endian 8-byte
  // amounts: 6 + 8 + 8 + 8 = 30 bytes. Pieces that contain zero bytes need an explicit length, or
  // the string would end at the first zero.
  const std::string expected = std::string("\xD7\x01\x01I\x01O", 6) + "\x08\x07\x06\x05\x04\x03\x02\x01" +
                               std::string("\x02\0\0\0\0\0\0\0", 8) + std::string("\x03\0\0\0\0\0\0\0", 8);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(out.size(), 30u);
}

TEST(purchase_marker, round_trips_at_the_length_bounds)
{
  struct case_t
  {
    uint8_t version;
    size_t id_size;
    size_t owner_size;
    size_t encoded_size;
  };
  // The size is 28 fixed bytes plus id and owner, and version 2 adds 32 + 64 + 32 + 64 = 192. So
  // 64 and 128 give 220 or 412, and 17 and 97 give 28 + 114 + 192 = 334.
  const case_t cases[] = {{1, 1, 1, 30}, {1, 64, 128, 220}, {2, 1, 1, 222}, {2, 64, 128, 412}, {2, 17, 97, 334}};
  for (const case_t &c : cases)
  {
    const cryptonote::tvk_nft::purchase_marker m = make_marker(c.version, c.id_size, c.owner_size);
    std::string out;
    ASSERT_TRUE(cryptonote::tvk_nft::serialize_purchase_marker(m, out)) << c.encoded_size;
    ASSERT_EQ(out.size(), c.encoded_size);
    cryptonote::tvk_nft::purchase_marker back;
    ASSERT_TRUE(cryptonote::tvk_nft::parse_purchase_marker(out, back)) << c.encoded_size;
    EXPECT_EQ(back.version, m.version);
    EXPECT_EQ(back.nft_id, m.nft_id);
    EXPECT_EQ(back.owner, m.owner);
    EXPECT_EQ(back.price, m.price);
    EXPECT_EQ(back.fee, m.fee);
    EXPECT_EQ(back.seller_amount, m.seller_amount);
    // For version 1 both sides are empty here, so the comparison also shows that parsing invents
    // no proofs.
    EXPECT_EQ(back.sales_tx_key, m.sales_tx_key);
    EXPECT_EQ(back.sales_proof, m.sales_proof);
    EXPECT_EQ(back.fee_tx_key, m.fee_tx_key);
    EXPECT_EQ(back.fee_proof, m.fee_proof);
  }
}

TEST(purchase_marker, serialize_refuses_malformed_markers)
{
  struct case_t
  {
    const char *what;
    cryptonote::tvk_nft::purchase_marker m;
  };
  // Takes the marker by value and returns the changed copy, so a valid marker can be spoiled in a
  // single table entry.
  auto with = [](cryptonote::tvk_nft::purchase_marker m, auto change) {
    change(m);
    return m;
  };
  using pm = cryptonote::tvk_nft::purchase_marker;
  // Lengths are tried just outside 1 to 64 for the id and 1 to 128 for the owner. Versions 0 and 3
  // sit on either side of the two known ones, and proof fields must have their exact size.
  const case_t cases[] = {
    {"empty id", make_marker(1, 0, 5)},
    {"id of 65 bytes", make_marker(1, 65, 5)},
    {"empty owner", make_marker(1, 5, 0)},
    {"owner of 129 bytes", make_marker(2, 5, 129)},
    {"version 0", with(make_marker(1, 5, 5), [](pm &m) { m.version = 0; })},
    {"version 3", with(make_marker(2, 5, 5), [](pm &m) { m.version = 3; })},
    {"short sales key", with(make_marker(2, 5, 5), [](pm &m) { m.sales_tx_key.pop_back(); })},
    {"long fee proof", with(make_marker(2, 5, 5), [](pm &m) { m.fee_proof.push_back('x'); })},
  };
  for (const case_t &c : cases)
  {
    // The preset text shows that a refused marker leaves the caller's string as it was.
    std::string out = "untouched";
    EXPECT_FALSE(cryptonote::tvk_nft::serialize_purchase_marker(c.m, out)) << c.what;
    EXPECT_EQ(out, "untouched") << c.what;
  }
  // Version 1 writes no proofs, whatever the fields hold.
  cryptonote::tvk_nft::purchase_marker v1 = make_marker(1, 3, 3);
  v1.sales_proof = "junk";
  std::string out;
  EXPECT_TRUE(cryptonote::tvk_nft::serialize_purchase_marker(v1, out));
  // 28 fixed bytes plus 3 and 3 make 34, so the four bytes of junk were not written.
  EXPECT_EQ(out.size(), 34u);
}

TEST(purchase_marker, parse_refuses_bad_inputs)
{
  std::string v1, v2;
  ASSERT_TRUE(cryptonote::tvk_nft::serialize_purchase_marker(make_marker(1, 3, 4), v1));
  ASSERT_TRUE(cryptonote::tvk_nft::serialize_purchase_marker(make_marker(2, 3, 4), v2));
  // Works on a copy, so v1 and v2 stay intact for the other entries.
  auto patched = [](std::string s, size_t pos, char c) {
    s[pos] = c;
    return s;
  };
  struct case_t
  {
    const char *what;
    std::string input;
    bool ok;
  };
  // With a 3-byte id and a 4-byte owner, v1 is 35 bytes: id length at 2, owner length at 6,
  // amounts from 11. An owner length of 10 would end the owner at 16 and leave 18 bytes for the 24
  // of the amounts. Bytes after a version-1 marker are accepted, but version 2 must end exactly
  // after its last proof.
  const case_t cases[] = {
    {"version 1", v1, true},
    {"version 1 with trailing bytes", v1 + "tail", true},
    {"version 2", v2, true},
    {"version 2 one byte too many", v2 + "x", false},
    {"version 2 one byte too few", v2.substr(0, v2.size() - 1), false},
    {"under 28 bytes", v1.substr(0, 27), false},
    {"wrong tag", patched(v1, 0, '\xD9'), false},
    {"version 0", patched(v1, 1, 0), false},
    {"version 3", patched(v1, 1, 3), false},
    {"id length 0", patched(v1, 2, 0), false},
    {"id length 65", patched(v1 + std::string(80, 'z'), 2, 65), false},
    {"id running past the end", patched(v1, 2, 40), false},
    {"owner length 0", patched(v1, 6, 0), false},
    {"owner length 129", patched(v1 + std::string(200, 'z'), 6, static_cast<char>(129)), false},
    {"amounts cut short", patched(v1, 6, 10), false},
  };
  for (const case_t &c : cases)
  {
    cryptonote::tvk_nft::purchase_marker m;
    EXPECT_EQ(cryptonote::tvk_nft::parse_purchase_marker(c.input, m), c.ok) << c.what;
  }
}

namespace
{
  // The signature is only filler of the right length. The codec tests look at layout, not at
  // whether a signature is genuine.
  cryptonote::tvk_nft::award_marker make_award(uint8_t version, size_t id_size, size_t winner_size)
  {
    cryptonote::tvk_nft::award_marker a;
    a.version = version;
    a.nft_id = std::string(id_size, 'I');
    a.winner = std::string(winner_size, 'W');
    // The start must lie below the end, or the award cannot be encoded.
    a.window_start = 200000;
    a.window_end = 225000;
    if (version == 2)
      a.signature = std::string(64, 's');
    return a;
  }
}

TEST(award_marker, encodes_the_documented_layout_and_back)
{
  cryptonote::tvk_nft::award_marker a = make_award(1, 1, 1);
  a.nft_id = "A";
  a.winner = "B";
  std::string out;
  ASSERT_TRUE(cryptonote::tvk_nft::serialize_award_marker(a, out));
  // 200000 is 0x030d40 and 225000 is 0x036ee8, so the two 8-byte fields begin 400d03 and e86e03
  // with the lowest byte first.
  EXPECT_EQ(nft_test::hex_of(out), "d90101410142400d030000000000e86e030000000000");

  cryptonote::tvk_nft::award_marker back;
  // Parsing must clear an old signature in a reused object, or a version-1 award would seem to be
  // signed.
  back.signature = "stale";
  ASSERT_TRUE(cryptonote::tvk_nft::parse_award_marker(out, back));
  EXPECT_EQ(back.version, 1);
  EXPECT_EQ(back.nft_id, "A");
  EXPECT_EQ(back.winner, "B");
  EXPECT_EQ(back.window_start, 200000u);
  EXPECT_EQ(back.window_end, 225000u);
  EXPECT_TRUE(back.signature.empty());
}

TEST(award_marker, round_trips_at_the_length_bounds_and_reports_what_does_not_fit)
{
  struct case_t
  {
    uint8_t version;
    size_t id_size, winner_size, encoded_size;
    // Whether the encoded award stays within 255 bytes, which is what the serializer's return
    // value reports for a well-formed award.
    bool fits;
  };
  // The size is 20 fixed bytes plus id and winner, and version 2 adds a 64-byte signature. So 64
  // and 107 give 20 + 171 + 64 = 255, which still fits, and one more winner byte gives 256, which
  // does not.
  const case_t cases[] = {{1, 1, 1, 22, true},      {1, 64, 128, 212, true}, {2, 1, 1, 86, true},
                          {2, 17, 97, 198, true},   {2, 64, 107, 255, true}, {2, 64, 108, 256, false},
                          {2, 64, 128, 276, false}};
  for (const case_t &c : cases)
  {
    const cryptonote::tvk_nft::award_marker a = make_award(c.version, c.id_size, c.winner_size);
    std::string out;
    // False has two meanings: for an award that is too long the full bytes are still written, as
    // the next check shows, while a malformed award leaves the output alone.
    EXPECT_EQ(cryptonote::tvk_nft::serialize_award_marker(a, out), c.fits) << c.encoded_size;
    ASSERT_EQ(out.size(), c.encoded_size);
    cryptonote::tvk_nft::award_marker back;
    // The parser has no 255-byte limit of its own, so the awards of 256 and 276 bytes are read
    // back too.
    ASSERT_TRUE(cryptonote::tvk_nft::parse_award_marker(out, back)) << c.encoded_size;
    EXPECT_EQ(back.version, a.version);
    EXPECT_EQ(back.nft_id, a.nft_id);
    EXPECT_EQ(back.winner, a.winner);
    EXPECT_EQ(back.signature, a.signature);
  }
}

TEST(award_marker, refuses_malformed_awards_both_ways)
{
  using am = cryptonote::tvk_nft::award_marker;
  auto with = [](am a, auto change) {
    change(a);
    return a;
  };
  struct encode_case_t
  {
    const char *what;
    am a;
  };
  // A version-1 award must have no signature at all. This is stricter than the purchase marker,
  // where stray proof fields in version 1 are ignored.
  const encode_case_t encode_cases[] = {
    {"empty id", make_award(1, 0, 5)},
    {"id of 65 bytes", make_award(1, 65, 5)},
    {"empty winner", make_award(1, 5, 0)},
    {"winner of 129 bytes", make_award(2, 5, 129)},
    {"equal window", with(make_award(1, 5, 5), [](am &a) { a.window_end = a.window_start; })},
    {"reversed window", with(make_award(1, 5, 5), [](am &a) { a.window_start = a.window_end + 1; })},
    {"version 0", with(make_award(1, 5, 5), [](am &a) { a.version = 0; })},
    {"version 3", with(make_award(2, 5, 5), [](am &a) { a.version = 3; })},
    {"63 signature bytes", with(make_award(2, 5, 5), [](am &a) { a.signature.pop_back(); })},
    {"65 signature bytes", with(make_award(2, 5, 5), [](am &a) { a.signature.push_back('s'); })},
    {"version 1 with a signature", with(make_award(1, 5, 5), [](am &a) { a.signature = std::string(64, 's'); })},
  };
  for (const encode_case_t &c : encode_cases)
  {
    // These awards break a rule, so nothing may be written, unlike awards that are merely too
    // long.
    std::string out = "untouched";
    EXPECT_FALSE(cryptonote::tvk_nft::serialize_award_marker(c.a, out)) << c.what;
    EXPECT_EQ(out, "untouched") << c.what;
  }

  std::string v1, v2;
  ASSERT_TRUE(cryptonote::tvk_nft::serialize_award_marker(make_award(1, 3, 4), v1));
  ASSERT_TRUE(cryptonote::tvk_nft::serialize_award_marker(make_award(2, 3, 4), v2));
  auto patched = [](std::string s, size_t pos, char c) {
    s[pos] = c;
    return s;
  };
  // A 3-byte id and a 4-byte winner put the window start at 11, its end at 19.
  std::string equal_window = v1;
  // Copies the eight bytes of the start over the end, giving an award that is well formed except
  // for its empty window.
  equal_window.replace(19, 8, v1, 11, 8);
  struct parse_case_t
  {
    const char *what;
    std::string input;
    bool ok;
  };
  // v1 is 27 bytes here. A winner length of 20 would take bytes 7 to 26, leaving nothing for the
  // window. Both versions must end exactly at their last field, so a single extra byte is refused
  // even for version 1.
  const parse_case_t parse_cases[] = {
    {"version 1", v1, true},
    {"version 2", v2, true},
    {"a byte after a version-1 award", v1 + "x", false},
    {"63 signature bytes", v2.substr(0, v2.size() - 1), false},
    {"65 signature bytes", v2 + "x", false},
    {"equal window", equal_window, false},
    {"under 20 bytes", v1.substr(0, 19), false},
    {"wrong tag", patched(v1, 0, '\xD7'), false},
    {"version 3", patched(v1, 1, 3), false},
    {"id length 0", patched(v1, 2, 0), false},
    {"winner length 0", patched(v1, 6, 0), false},
    {"winner running past the end", patched(v1, 6, 20), false},
    {"window cut short", v1.substr(0, v1.size() - 1), false},
  };
  for (const parse_case_t &c : parse_cases)
  {
    cryptonote::tvk_nft::award_marker a;
    EXPECT_EQ(cryptonote::tvk_nft::parse_award_marker(c.input, a), c.ok) << c.what;
  }
}

TEST(award_marker, signing_payload_is_domain_network_byte_and_version_1_bytes)
{
  cryptonote::tvk_nft::award_marker a = make_award(2, 5, 7);
  cryptonote::tvk_nft::award_marker v1 = a;
  // Rebuilds by hand what the payload must contain: the same award turned into version 1, with the
  // signature cleared because version 1 refuses one.
  v1.version = 1;
  v1.signature.clear();
  std::string v1_bytes;
  ASSERT_TRUE(cryptonote::tvk_nft::serialize_award_marker(v1, v1_bytes));
  const std::string domain(cryptonote::tvk_nft::nft_award_domain, cryptonote::tvk_nft::nft_award_domain_size);
  ASSERT_EQ(domain.size(), 22u);
  // The network byte sits between domain and award, so a signature for one network does not cover
  // the same award on another. For network 0 it is a real zero byte, and the payload is 22 + 1 +
  // 32 = 55 bytes long.
  for (int nettype : {0, 1, 2, 3})
    EXPECT_EQ(cryptonote::tvk_nft::get_award_signing_payload(a, nettype),
              domain + static_cast<char>(nettype) + v1_bytes)
      << nettype;
  // The signature is not covered: the payload of the version-1 award is the same.
  EXPECT_EQ(cryptonote::tvk_nft::get_award_signing_payload(v1, 0), cryptonote::tvk_nft::get_award_signing_payload(a, 0));

  // An award that cannot be encoded, here for its 65-byte id, gives an empty payload, so callers
  // must check for that before signing or verifying.
  EXPECT_EQ(cryptonote::tvk_nft::get_award_signing_payload(make_award(2, 65, 7), 0), "");
}
}  // namespace markers_test
}
