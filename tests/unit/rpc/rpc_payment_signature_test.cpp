/*
 * Checks the 208-character text by which the holder of a secret key vouches for its public key and
 * a time: 64 hex characters of key, 16 of microseconds since the epoch, 128 of signature. The
 * helpers build such texts from the crypto primitives alone, so the maker and the checker are each
 * held against an independent reading. A refusal returns just false, so the cases tell refusals
 * apart by the messages captured from the category daemon.rpc.payment. The time window is measured
 * against the real clock, which is why the cases near its edge are dated right before their check.
 */
#include "rpc/rpc_payment_signature.h"

#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_records.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "hex.h"

namespace
{
namespace rpc_payment_signature_test
{
namespace
{
  std::uint64_t now_us()
  {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count());
  }

  struct client_key
  {
    crypto::public_key pub;
    crypto::secret_key sec;
    // Both members are filled here, so each client_key() is a new random pair; the case with
    // another key's signature relies on that.
    client_key() { crypto::generate_keys(pub, sec); }
  };

  std::string hex_of(const void* p, std::size_t n)
  {
    return larch::to_hex::string({static_cast<const std::uint8_t*>(p), n});
  }

  // The text as a client would have made it at `ts`, with the timestamp
  // field given as text so that odd fields can be signed too.
  std::string signed_text(const client_key& key, const std::string& ts_field)
  {
    // The hash covers the characters of the field as given, so sixteen f's or sixteen zeros still
    // get a signature that verifies, and the time check alone decides.
    crypto::hash hash = crypto::cn_fast_hash(ts_field.data(), ts_field.size());
    crypto::signature sig;
    crypto::generate_signature(hash, key.pub, key.sec, sig);
    return hex_of(key.pub.data, 32) + ts_field + hex_of(&sig, sizeof(sig));
  }

  std::string ts_field(std::uint64_t ts)
  {
    // Sixteen digits and the closing null. The zero padding keeps the field at its fixed width:
    // 255 becomes 00000000000000ff.
    char buf[17];
    std::snprintf(buf, sizeof(buf), "%016" PRIx64, ts);
    return buf;
  }

  std::string upper(std::string s)
  {
    // toupper is undefined for negative values, hence the cast to unsigned char. Digits pass
    // through unchanged.
    for (char& c : s)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  common_test::log_records payment_records()
  {
    // The reasons for a refusal are debug lines, so a capture at a higher level would show none of
    // them.
    return common_test::log_records("daemon.rpc.payment:DEBUG", {"daemon.rpc.payment"});
  }
}

TEST(rpc_payment_signature, made_text_names_the_key_the_time_and_signs_the_time_text)
{
  const client_key key;
  // Readings on both sides of the call bracket the embedded time, so the bounds below need no
  // tolerance.
  const std::uint64_t before = now_us();
  const std::string text = cryptonote::make_rpc_payment_signature(key.sec);
  const std::uint64_t after = now_us();

  ASSERT_EQ(text.size(), 208u);
  for (const char c : text)
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << c;
  EXPECT_EQ(text.substr(0, 64), hex_of(key.pub.data, 32));
  const std::uint64_t ts = std::stoull(text.substr(64, 16), nullptr, 16);
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);

  // Checked here without the unit's own reader: the signature covers the
  // sixteen characters, not the number.
  crypto::signature sig;
  // The signature starts at 80 = 64 + 16, and its 128 hex characters decode to 64 bytes.
  ASSERT_TRUE(larch::from_hex::to_buffer({reinterpret_cast<std::uint8_t*>(&sig), sizeof(sig)},
    {text.data() + 80, 128}));
  const std::string field = text.substr(64, 16);
  EXPECT_TRUE(crypto::check_signature(crypto::cn_fast_hash(field.data(), field.size()), key.pub, sig));

  crypto::public_key got_key{};
  std::uint64_t got_ts = 0;
  EXPECT_TRUE(cryptonote::verify_rpc_payment_signature(text, got_key, got_ts));
  EXPECT_EQ(got_key, key.pub);
  EXPECT_EQ(got_ts, ts);

  // A fresh nonce each time: two texts of the same microsecond still differ.
  EXPECT_NE(cryptonote::make_rpc_payment_signature(key.sec).substr(80),
    cryptonote::make_rpc_payment_signature(key.sec).substr(80));
}

TEST(rpc_payment_signature, unreduced_secret_key_makes_no_text)
{
  crypto::secret_key sec;
  // All bits set is a number far above the order of the curve's group, so no public key is derived
  // from it and the maker answers with an empty text.
  std::memset(static_cast<void*>(&sec), 0xff, sizeof(sec));
  auto records = common_test::log_records("daemon.rpc.payment:ERROR", {"daemon.rpc.payment"});
  EXPECT_EQ(cryptonote::make_rpc_payment_signature(sec), "");
  EXPECT_EQ(records.messages("daemon.rpc.payment"),
    std::vector<std::string>{"Failed to derive the client public key"});
}

TEST(rpc_payment_signature, checks_refuse_with_their_reason)
{
  const client_key key;
  const std::uint64_t now = now_us();
  const std::string good = signed_text(key, ts_field(now));
  std::string changed_ts = good;
  // Offset 79 is the last digit of the timestamp. Changing it moves the time by at most 15
  // microseconds, so the text stays fresh and only the signature can refuse it.
  changed_ts[64 + 15] = changed_ts[64 + 15] == '0' ? '1' : '0';
  std::string bad_id = good;
  bad_id[10] = 'g';
  std::string bad_sig = good;
  bad_sig[207] = 'x';

  // The upper-case row leaves the timestamp as it was, because its very characters were signed;
  // the key and the signature are decoded first, so their case does not matter.
  struct case_t
  {
    const char* name;
    std::string text;
    bool ok;
    const char* reason; // the debug line, or null
    // True for bad_signature, as the client id is decoded before the signature is. The row with
    // another key's id has false because the key it yields is not key.pub.
    bool key_filled;
  } cases[] = {
    {"fresh", good, true, nullptr, true},
    {"upper_case_hex", upper(good.substr(0, 64)) + good.substr(64, 16) + upper(good.substr(80)), true, nullptr, true},
    {"sixteen_f", signed_text(key, "ffffffffffffffff"), false, "Timestamp is in the future", true},
    {"zero_time", signed_text(key, "0000000000000000"), false, "Timestamp is too old", true},
    {"changed_timestamp_character", changed_ts, false, "signature does not verify", true},
    {"207_characters", good.substr(0, 207), false, "Bad message size: 207", false},
    {"209_characters", good + "0", false, "Bad message size: 209", false},
    {"empty", "", false, "Bad message size: 0", false},
    {"bad_client_id", bad_id, false, "Bad client id", false},
    {"bad_signature", bad_sig, false, "Bad signature", true},
    {"signature_of_another_key", hex_of(client_key().pub.data, 32) + good.substr(64), false,
     "signature does not verify", false},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto records = payment_records();
    crypto::public_key got_key{};
    std::uint64_t got_ts = 0;
    EXPECT_EQ(cryptonote::verify_rpc_payment_signature(c.text, got_key, got_ts), c.ok);
    const std::vector<std::string> lines = records.messages("daemon.rpc.payment");
    // The whole list is compared, so an accepted text must log nothing and a refused one exactly
    // its one reason.
    EXPECT_EQ(lines, c.reason ? std::vector<std::string>{c.reason} : std::vector<std::string>{});
    if (c.key_filled)
    {
      EXPECT_EQ(got_key, key.pub);
    }
  }

  // A second either side of the 60 s edge. The check reads the clock again,
  // so each text is dated just before its check, and a run in which a
  // second or more passed between the readings (a stalled machine) tells
  // nothing and is made again.
  struct dated_t
  {
    const char* name;
    std::int64_t offset_us;
    bool ok;
    const char* reason;
  } dated[] = {
    {"59_s_old", -59000000, true, nullptr},
    {"59_s_ahead", 59000000, true, nullptr},
    {"61_s_old", -61000000, false, "Timestamp is too old"},
    {"61_s_ahead", 61000000, false, "Timestamp is in the future"},
  };
  for (const auto& d : dated)
  {
    SCOPED_TRACE(d.name);
    for (int run = 0;; ++run)
    {
      ASSERT_LT(run, 5) << "no run came within a second";
      auto records = payment_records();
      const std::uint64_t dated_at = now_us();
      // The sum is made in signed numbers so that a negative offset subtracts.
      const std::string text =
        signed_text(key, ts_field(static_cast<std::uint64_t>(static_cast<std::int64_t>(dated_at) + d.offset_us)));
      crypto::public_key got_key{};
      std::uint64_t got_ts = 0;
      const bool ok = cryptonote::verify_rpc_payment_signature(text, got_key, got_ts);
      // Under a second of delay keeps every case on its side: 59 s old stays below 60, and 61 s
      // ahead stays above it. If the clock was set back meanwhile, the unsigned difference wraps
      // to a huge value and the run is repeated too.
      if (now_us() - dated_at >= 1000000)
        continue;
      EXPECT_EQ(ok, d.ok);
      EXPECT_EQ(records.messages("daemon.rpc.payment"),
        d.reason ? std::vector<std::string>{d.reason} : std::vector<std::string>{});
      EXPECT_EQ(got_key, key.pub);
      break;
    }
  }

  // A stale text was read through: its timestamp reaches the caller.
  crypto::public_key got_key{};
  std::uint64_t got_ts = 0;
  // The reading in now dates from the start of the test, so this text can only be older than 61 s
  // by the time it is checked.
  EXPECT_FALSE(cryptonote::verify_rpc_payment_signature(signed_text(key, ts_field(now - 61000000)), got_key, got_ts));
  EXPECT_EQ(got_ts, now - 61000000);
}
}  // namespace rpc_payment_signature_test
}
