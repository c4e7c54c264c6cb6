/*
 * Checks how a transaction's extra bytes are parsed, sorted, edited and built, mostly against
 * expected bytes put together by hand. The helpers at the top assemble fields from a tag, a varint
 * length where the field has one, and a body; the tests join them with operator+. Parsing is
 * judged by the return value and by the fields left in the vector, since a failed parse can still
 * yield the fields before the bad one. The last test checks the log line and level that go with a
 * refusal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_extra.h"
#include "log_capture.h"

namespace
{
namespace tx_extra_test
{
namespace
{
  using extra_t = std::vector<uint8_t>;

  extra_t bytes(std::initializer_list<int> list)
  {
    extra_t v;
    for (int b : list)
      v.push_back(static_cast<uint8_t>(b));
    return v;
  }

  // The left side is taken by value and appended to, so a chain such as a + b + c leaves the named
  // vectors unchanged.
  extra_t operator+(extra_t a, const extra_t &b)
  {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  extra_t repeat(size_t n, uint8_t b) { return extra_t(n, b); }

  crypto::public_key key_of(uint8_t fill)
  {
    crypto::public_key k;
    memset(&k, fill, sizeof(k));
    return k;
  }

  // A key field has no length: the tag 0x01 is followed directly by 32 bytes.
  extra_t pub_key_field(uint8_t fill) { return bytes({0x01}) + repeat(32, fill); }

  // The second byte picks the purchase size limit in the cases below: 2 allows 512 bytes, 1 allows
  // 255. A size of 0 gives an empty string, and a size of 1 drops the second byte.
  std::string marker(size_t size, uint8_t second)
  {
    std::string m(size, '\x07');
    if (size > 0)
      m[0] = '\xd7';
    if (size > 1)
      m[1] = static_cast<char>(second);
    return m;
  }

  // The length is a varint, seven bits at a time with the lowest first and the high bit set while
  // more follow. For 256 characters the loop pushes 0x80 and leaves n = 2, so the length is 80 02.
  // Below 128 the loop is skipped and the length is one byte.
  extra_t string_field(uint8_t tag, const std::string &s)
  {
    extra_t e{tag};
    size_t n = s.size();
    while (n >= 0x80)
    {
      e.push_back(static_cast<uint8_t>((n & 0x7f) | 0x80));
      n >>= 7;
    }
    e.push_back(static_cast<uint8_t>(n));
    e.insert(e.end(), s.begin(), s.end());
    return e;
  }
}

TEST(tx_extra, parse_cases)
{
  // The field count is checked on failure too: "key then bad padding" fails but keeps the key,
  // hence false with 1. The merge mining length 0x21 is 33, one depth byte plus a 32-byte root, so
  // 0x22 leaves a byte over and 0x20 cuts the root short. Three additional keys need 96 bytes, so
  // 64 are too few. In the last row 81 80 decodes to a length of 1 with no byte left to fill it,
  // unlike 80 alone, which means 0.
  struct case_t
  {
    const char *what;
    extra_t extra;
    bool ok;
    size_t fields;
  } cases[] = {
    {"empty", {}, true, 0},
    {"single zero", bytes({0x00}), true, 1},
    {"255 zeros", repeat(255, 0), true, 1},
    {"256 zeros", repeat(256, 0), false, 0},
    {"key then bad padding", pub_key_field(1) + bytes({0x00, 0x00, 0x07}), false, 1},
    {"short key", bytes({0x01}) + repeat(31, 1), false, 0},
    {"nonce then unknown tag", string_field(0x02, "ab") + bytes({0x05}), false, 1},
    {"nonce of 255", string_field(0x02, std::string(255, 'n')), true, 1},
    {"nonce of 256", string_field(0x02, std::string(256, 'n')), false, 0},
    {"purchase v2 of 512", string_field(0xd8, marker(512, 2)), true, 1},
    {"purchase v2 of 513", string_field(0xd8, marker(513, 2)), false, 0},
    {"purchase v1 of 255", string_field(0xd8, marker(255, 1)), true, 1},
    {"purchase v1 of 256", string_field(0xd8, marker(256, 1)), false, 0},
    {"purchase of 1 byte", string_field(0xd8, marker(1, 0)), true, 1},
    {"purchase of 0 bytes", string_field(0xd8, ""), true, 1},
    {"award of 255", string_field(0xd9, std::string(255, 'a')), true, 1},
    {"award of 256", string_field(0xd9, std::string(256, 'a')), false, 0},
    {"merge mining", bytes({0x03, 0x21, 0x1f}) + repeat(32, 9), true, 1},
    {"merge mining, one byte too many", bytes({0x03, 0x22, 0x1f}) + repeat(33, 9), false, 0},
    {"merge mining, short body", bytes({0x03, 0x20, 0x1f}) + repeat(31, 9), false, 0},
    {"additional keys", bytes({0x04, 0x02}) + repeat(64, 3), true, 1},
    {"additional keys cut short", bytes({0x04, 0x03}) + repeat(64, 3), false, 0},
    {"minergate", string_field(0xde, "opaque"), true, 1},
    {"string longer than the extra", bytes({0x02, 0x10, 0x01}), false, 0},
    {"two keys", pub_key_field(1) + pub_key_field(2), true, 2},
    {"purchase, then a nonce length cut off", string_field(0xd8, marker(2, 1)) + bytes({0x02, 0x80}), true, 2},
    {"award, then a minergate length cut off", string_field(0xd9, "aw") + bytes({0xde, 0x80}), true, 2},
    {"nonce length of 1 cut off", bytes({0x02, 0x81, 0x80}), false, 0},
  };
  for (const case_t &c : cases)
  {
    std::vector<cryptonote::tx_extra_field> fields;
    EXPECT_EQ(cryptonote::parse_tx_extra(c.extra, fields), c.ok) << c.what;
    EXPECT_EQ(fields.size(), c.fields) << c.what;
  }
}

// A length or count whose last byte still asks for another, at the end of
// the extra, is the value of the groups read: 0 here, so an empty field.
TEST(tx_extra, a_length_cut_off_by_the_end_reads_as_an_empty_field)
{
  // 80 and 80 80 carry zero bits only, so both lengths come out as 0 although neither has a
  // closing byte.
  for (const extra_t &extra : {bytes({0x02, 0x80}), bytes({0x02, 0x80, 0x80})})
  {
    std::vector<cryptonote::tx_extra_field> fields;
    ASSERT_TRUE(cryptonote::parse_tx_extra(extra, fields)) << extra.size();
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(boost::get<cryptonote::tx_extra_nonce>(fields[0]).nonce, "");
  }
  std::vector<cryptonote::tx_extra_field> fields;
  ASSERT_TRUE(cryptonote::parse_tx_extra(bytes({0x04, 0x80}), fields));
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_TRUE(boost::get<cryptonote::tx_extra_additional_pub_keys>(fields[0]).data.empty());
  // fields still holds the previous result, so a size of 1 afterwards shows that parsing replaces
  // the contents instead of adding to them.
  ASSERT_TRUE(cryptonote::parse_tx_extra(bytes({0xde, 0x80}), fields));
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(boost::get<cryptonote::tx_extra_mysterious_minergate>(fields[0]).data, "");
}

TEST(tx_extra, padding_sizes)
{
  std::vector<cryptonote::tx_extra_field> fields;
  // The size counts the tag, itself a zero byte, so 255 zeros give 255 and not 254.
  ASSERT_TRUE(cryptonote::parse_tx_extra(repeat(255, 0), fields));
  EXPECT_EQ(boost::get<cryptonote::tx_extra_padding>(fields[0]).size, 255u);

  // A padding of size 0 writes its tag alone and reads back as size 1.
  extra_t out;
  ASSERT_TRUE(cryptonote::sort_tx_extra(pub_key_field(1) + bytes({0x00}), out));
  EXPECT_EQ(out, pub_key_field(1) + bytes({0x00})) << "a padding of size 1 is its tag alone";
  // Built directly, because parsing cannot yield a size of 0: the tag already counts as one.
  std::vector<cryptonote::tx_extra_field> written{cryptonote::tx_extra_padding{0}};
  std::string blob;
  ASSERT_TRUE(serialization::to_binary(written[0], blob));
  EXPECT_EQ(blob, std::string(1, '\0'));
  ASSERT_TRUE(cryptonote::parse_tx_extra(extra_t(blob.begin(), blob.end()), fields));
  EXPECT_EQ(boost::get<cryptonote::tx_extra_padding>(fields[0]).size, 1u);

  cryptonote::tx_extra_field too_big = cryptonote::tx_extra_padding{256};
  EXPECT_FALSE(serialization::to_binary(too_big, blob));
}

TEST(tx_extra, keys_survive_a_garbage_tail)
{
  // The tail is a padding run broken by 0x07, which makes the parse as a whole fail. The lookup
  // still finds the key because it was read before the tail.
  const extra_t extra = pub_key_field(0x42) + bytes({0x00, 0x00, 0x07});
  EXPECT_EQ(cryptonote::get_tx_pub_key_from_extra(extra), key_of(0x42));

  const extra_t two = pub_key_field(1) + pub_key_field(2);
  // The second argument counts the public keys from 0. An index past the last one gives the null
  // key instead of an error.
  EXPECT_EQ(cryptonote::get_tx_pub_key_from_extra(two, 1), key_of(2));
  EXPECT_EQ(cryptonote::get_tx_pub_key_from_extra(two, 2), crypto::null_pkey);
}

TEST(tx_extra, sort_into_canonical_order)
{
  const extra_t nonce = bytes({0x02, 0x01, 0xaa});
  extra_t out;
  ASSERT_TRUE(cryptonote::sort_tx_extra(nonce + pub_key_field(1), out));
  EXPECT_EQ(out, pub_key_field(1) + nonce);

  // Holds every kind of field parsed above, out of order, with key 2 ahead of key 1. The padding
  // has to come last: it runs to the end of the extra and accepts zeros alone, so a field after it
  // would fail the parse.
  const extra_t mixed = repeat(0, 0) + string_field(0xde, "m") + string_field(0xd9, "aw") + nonce +
                        bytes({0x04, 0x01}) + repeat(32, 5) + pub_key_field(2) + string_field(0xd8, marker(3, 1)) +
                        bytes({0x03, 0x21, 0x01}) + repeat(32, 8) + pub_key_field(1) + bytes({0x00, 0x00});
  // Keys 2 and 1 stay in the order in which they came: fields of one type are not sorted among
  // themselves.
  const extra_t canonical = pub_key_field(2) + pub_key_field(1) + bytes({0x04, 0x01}) + repeat(32, 5) + nonce +
                            string_field(0xd8, marker(3, 1)) + string_field(0xd9, "aw") +
                            bytes({0x03, 0x21, 0x01}) + repeat(32, 8) + string_field(0xde, "m") +
                            bytes({0x00, 0x00});
  ASSERT_TRUE(cryptonote::sort_tx_extra(mixed, out));
  EXPECT_EQ(out, canonical);

  // If the output were cleared before the input was read, the fields would be lost here.
  extra_t same = mixed;
  ASSERT_TRUE(cryptonote::sort_tx_extra(same, same));
  EXPECT_EQ(same, canonical) << "input and output may be one vector";

  ASSERT_TRUE(cryptonote::sort_tx_extra({}, out));
  EXPECT_TRUE(out.empty());
}

TEST(tx_extra, sort_with_and_without_partial)
{
  const extra_t nonce = bytes({0x02, 0x01, 0xaa});
  const extra_t bad = nonce + bytes({0x05, 0x01, 0x02});
  // A byte that the input does not hold, so a write to out on failure would show.
  extra_t out = bytes({0x99});
  EXPECT_FALSE(cryptonote::sort_tx_extra(bad, out));
  EXPECT_EQ(out, bytes({0x99})) << "left alone on failure";
  // With the partial flag, the fields read before the bad tag are sorted and the rest is appended
  // byte for byte, from the unknown tag 0x05 on.
  ASSERT_TRUE(cryptonote::sort_tx_extra(bad, out, true));
  EXPECT_EQ(out, nonce + bytes({0x05, 0x01, 0x02}));
}

TEST(tx_extra, remove_fields_of_one_type)
{
  const extra_t nonce = bytes({0x02, 0x01, 0xaa});
  const extra_t additional = bytes({0x04, 0x01}) + repeat(32, 5);
  // Two nonces with another field between them, so a removal that stopped at the first match would
  // be caught.
  extra_t extra = pub_key_field(1) + nonce + additional + nonce;
  ASSERT_TRUE(cryptonote::remove_field_from_tx_extra(extra, typeid(cryptonote::tx_extra_nonce)));
  EXPECT_EQ(extra, pub_key_field(1) + additional);

  // There is no nonce to remove here, yet the call fails: an extra that does not parse in full is
  // refused and left as it was.
  extra_t broken = pub_key_field(1) + bytes({0x05});
  const extra_t before = broken;
  EXPECT_FALSE(cryptonote::remove_field_from_tx_extra(broken, typeid(cryptonote::tx_extra_nonce)));
  EXPECT_EQ(broken, before);

  extra_t empty;
  EXPECT_TRUE(cryptonote::remove_field_from_tx_extra(empty, typeid(cryptonote::tx_extra_nonce)));
  EXPECT_TRUE(empty.empty());
}

TEST(tx_extra, appenders)
{
  extra_t e;
  EXPECT_TRUE(cryptonote::add_extra_nonce_to_tx_extra(e, std::string(128, 'x')));
  // 128 is the first length that needs two varint bytes: 0 | 0x80 and then 1.
  EXPECT_EQ(extra_t(e.begin(), e.begin() + 3), bytes({0x02, 0x80, 0x01}));
  EXPECT_EQ(e.size(), 3 + 128u);
  e.clear();
  EXPECT_TRUE(cryptonote::add_extra_nonce_to_tx_extra(e, std::string(255, 'x')));
  // 255 is 1 * 128 + 127, hence 0x7f | 0x80 = 0xff and then 1.
  EXPECT_EQ(extra_t(e.begin(), e.begin() + 3), bytes({0x02, 0xff, 0x01}));
  e.clear();
  EXPECT_FALSE(cryptonote::add_extra_nonce_to_tx_extra(e, std::string(256, 'x')));
  EXPECT_TRUE(e.empty());

  crypto::hash root;
  memset(&root, 0x6b, sizeof(root));
  EXPECT_TRUE(cryptonote::add_mm_merkle_root_to_tx_extra(e, root, 31));
  EXPECT_EQ(e, bytes({0x03, 0x21, 0x1f}) + repeat(32, 0x6b));
  // 31 is the largest depth accepted. After the refusal e still has the 35 bytes of the call
  // before: tag, length, depth and a 32-byte root.
  EXPECT_FALSE(cryptonote::add_mm_merkle_root_to_tx_extra(e, root, 32));
  EXPECT_EQ(e.size(), 35u);

  e.clear();
  // An empty list is still written, as a field with count 0. The next call appends a second field
  // behind it, and the lookup answers from the empty one.
  EXPECT_TRUE(cryptonote::add_additional_tx_pub_keys_to_extra(e, {}));
  EXPECT_EQ(e, bytes({0x04, 0x00}));
  EXPECT_TRUE(cryptonote::add_additional_tx_pub_keys_to_extra(e, {key_of(3), key_of(4)}));
  EXPECT_EQ(cryptonote::get_additional_tx_pub_keys_from_extra(e).size(), 0u) << "the first field counts";

  e.clear();
  EXPECT_TRUE(cryptonote::add_tx_pub_key_to_extra_bytes(e, key_of(9)));
  EXPECT_EQ(e, pub_key_field(9));

  // Both appenders get the same bytes. The award limit stays at 255 whatever the second byte says,
  // so the 512-byte marker suits the purchase alone.
  struct marker_case
  {
    std::string marker;
    bool purchase_ok;
    bool award_ok;
  } markers[] = {
    {marker(512, 2), true, false}, {marker(513, 2), false, false}, {marker(255, 1), true, true},
    {marker(256, 1), false, false}, {marker(1, 0), true, true},     {"", true, true},
  };
  for (const marker_case &m : markers)
  {
    extra_t p, a;
    EXPECT_EQ(cryptonote::add_tvk_nft_purchase_to_tx_extra(p, m.marker), m.purchase_ok) << m.marker.size();
    EXPECT_EQ(cryptonote::add_tvk_genesis_award_to_tx_extra(a, m.marker), m.award_ok) << m.marker.size();
    if (m.purchase_ok)
    {
      EXPECT_EQ(p, string_field(0xd8, m.marker));
      std::vector<cryptonote::tx_extra_field> fields;
      ASSERT_TRUE(cryptonote::parse_tx_extra(p, fields));
      cryptonote::tx_extra_tvk_nft_purchase found;
      ASSERT_TRUE(cryptonote::find_tx_extra_field_by_type(fields, found));
      EXPECT_EQ(found.marker, m.marker);
    }
    if (m.award_ok)
    {
      EXPECT_EQ(a, string_field(0xd9, m.marker));
    }
  }
}

TEST(tx_extra, find_field_leaves_the_out_value_when_absent)
{
  std::vector<cryptonote::tx_extra_field> fields{cryptonote::tx_extra_pub_key{key_of(1)}};
  cryptonote::tx_extra_nonce nonce{"kept"};
  EXPECT_FALSE(cryptonote::find_tx_extra_field_by_type(fields, nonce));
  EXPECT_EQ(nonce.nonce, "kept");
}

TEST(tx_extra, payment_id_payloads)
{
  crypto::hash id;
  memset(&id, 0x5c, sizeof(id));
  cryptonote::blobdata nonce = "old";
  // The old text is replaced, not extended: one prefix byte of 0 plus the 32-byte id makes 33.
  cryptonote::set_payment_id_to_tx_extra_nonce(nonce, id);
  ASSERT_EQ(nonce.size(), 33u);
  EXPECT_EQ(nonce[0], '\0');
  crypto::hash got{};
  EXPECT_TRUE(cryptonote::get_payment_id_from_tx_extra_nonce(nonce, got));
  EXPECT_EQ(got, id);

  cryptonote::blobdata wrong_prefix = nonce;
  wrong_prefix[0] = 0x01;
  EXPECT_FALSE(cryptonote::get_payment_id_from_tx_extra_nonce(wrong_prefix, got));

  crypto::hash8 short_id;
  memset(&short_id, 0xa1, sizeof(short_id));
  // Replaces the 33 bytes just checked with one prefix byte and the 8-byte id, 9 in all. The
  // reader for long ids must then refuse the nonce, so the two forms cannot be mistaken for each
  // other.
  cryptonote::set_encrypted_payment_id_to_tx_extra_nonce(nonce, short_id);
  EXPECT_EQ(nonce.size(), 9u);
  crypto::hash8 got8{};
  EXPECT_TRUE(cryptonote::get_encrypted_payment_id_from_tx_extra_nonce(nonce, got8));
  EXPECT_EQ(got8, short_id);
  EXPECT_FALSE(cryptonote::get_payment_id_from_tx_extra_nonce(nonce, got));
  // Starts from a known id so that a write on refusal would show. wrong_prefix is 33 bytes long,
  // not the 9 of a short id.
  crypto::hash8 untouched = short_id;
  EXPECT_FALSE(cryptonote::get_encrypted_payment_id_from_tx_extra_nonce(wrong_prefix, untouched));
  EXPECT_EQ(untouched, short_id);
}

// Each refusal leaves its own line in the "cn" category; an extra that does
// not parse is logged whole, in hex, so that the offending transaction can be
// found again.
TEST(tx_extra, refusals_log_their_reason)
{
  using record_t = log_capture::record_t;
  // A valid nonce followed by the unknown tag 0x05, so parsing fails at the last of the four
  // bytes.
  const extra_t bad = bytes({0x02, 0x01, 0xaa, 0x05});
  const std::string bad_text = "failed to deserialize extra field. extra = 0201aa05";
  // The same parse failure is logged at different levels: Info from parsing and removing, Warning
  // from sorting. The level is therefore part of each case.
  struct case_t
  {
    const char *what;
    std::function<bool()> call;
    el::Level level;
    std::string message;
  } cases[] = {
    {"parse", [&] {
       std::vector<cryptonote::tx_extra_field> f;
       return cryptonote::parse_tx_extra(bad, f);
     },
     el::Level::Info, bad_text},
    {"sort", [&] {
       extra_t out;
       return cryptonote::sort_tx_extra(bad, out);
     },
     el::Level::Warning, bad_text},
    {"remove", [&] {
       extra_t e = bad;
       return cryptonote::remove_field_from_tx_extra(e, typeid(cryptonote::tx_extra_nonce));
     },
     el::Level::Info, bad_text},
    {"nonce", [] {
       extra_t e;
       return cryptonote::add_extra_nonce_to_tx_extra(e, std::string(256, 'n'));
     },
     el::Level::Error, "extra nonce could be 255 bytes max"},
    {"merge mining", [] {
       extra_t e;
       return cryptonote::add_mm_merkle_root_to_tx_extra(e, crypto::null_hash, 32);
     },
     el::Level::Error, "merge mining merkle tree depth should be less than 32"},
    {"purchase", [] {
       extra_t e;
       return cryptonote::add_tvk_nft_purchase_to_tx_extra(e, marker(256, 1));
     },
     el::Level::Error, "TVK NFT purchase marker exceeds its versioned limit"},
    {"award", [] {
       extra_t e;
       return cryptonote::add_tvk_genesis_award_to_tx_extra(e, std::string(256, 'a'));
     },
     el::Level::Error, "TVK Genesis NFT award marker could be 255 bytes max"},
  };
  for (const case_t &c : cases)
  {
    // Opened for each case and before the call, so that the lines taken belong to that call.
    log_capture::scope log;
    EXPECT_FALSE(c.call()) << c.what;
    const std::vector<record_t> got = log.take();
    const bool seen = std::any_of(got.begin(), got.end(), [&](const record_t &r) {
      return r.category == "cn" && r.level == c.level && r.message == c.message;
    });
    EXPECT_TRUE(seen) << c.what << ": " << c.message;
  }

  // Kept under allow_partial, the failure is told twice: once for the field
  // and once for the reader not being at the end.
  log_capture::scope log("*:WARNING,cn:TRACE");
  extra_t out;
  ASSERT_TRUE(cryptonote::sort_tx_extra(bad, out, true));
  const std::vector<record_t> got = log.take();
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [&](const record_t &r) { return r.level == el::Level::Warning && r.message == bad_text; }),
            2);
  // The nonce takes up 3 of the 4 bytes; the unknown tag is the one left over.
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const record_t &r) { return r.message == "Sorted 3/4"; }));
  EXPECT_TRUE(
    std::any_of(got.begin(), got.end(), [](const record_t &r) { return r.message == "Appending unparsed data"; }));
}
}  // namespace tx_extra_test
}
