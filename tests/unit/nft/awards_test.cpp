// Miner NFT awards as the node checks them, signed here by a key pair of the
// test's own in place of the NFT Rewards wallet, and the NFT and award
// records the node stores on an in-memory chain store.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blockchain_db/memory_blockchain_db.h"
#include "common/log_records.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_extra.h"
#include "nft/awards.h"
#include "nft/catalogue.h"
#include "nft_test_support.h"

namespace
{
namespace awards_test
{
using cryptonote::tvk_nft::award_marker;
using db_test::memory_blockchain_db;
using nft_test::hash_of_byte;
using nft_test::hex_of;

namespace
{
  // Gives each test fresh random keys for a rewards wallet and a winner. Tests build markers with
  // award, alter or re-sign them if needed, and check them against rewards_address in place of the
  // built-in one.
  class award_test : public ::testing::Test
  {
  protected:
    award_test()
    {
      rewards.generate();
      winner.generate();
      rewards_address = rewards.get_public_address_str(cryptonote::MAINNET);
    }

    // Signed by the test's rewards key for the network.
    award_marker award(const std::string &id, uint64_t start, uint64_t end, uint8_t version,
                       cryptonote::network_type signed_for = cryptonote::MAINNET) const
    {
      award_marker a;
      a.nft_id = id;
      a.winner = winner.get_public_address_str(cryptonote::MAINNET);
      a.window_start = start;
      a.window_end = end;
      a.version = version;
      // Only version 2 markers are signed here; a version 1 marker keeps an empty signature.
      // Signing comes last because the payload is built from the fields set above.
      if (version == 2)
        sign(a, rewards.get_keys(), signed_for);
      return a;
    }

    // Hashes the payload for the marker and network and signs it with the spend key, replacing any
    // earlier signature. It returns void because ASSERT_FALSE needs that; a failed assertion
    // leaves this helper but not the calling test.
    static void sign(award_marker &a, const cryptonote::account_keys &keys, cryptonote::network_type nettype)
    {
      const std::string payload = cryptonote::tvk_nft::get_award_signing_payload(a, static_cast<int>(nettype));
      ASSERT_FALSE(payload.empty());
      crypto::signature sig;
      crypto::generate_signature(crypto::cn_fast_hash(payload.data(), payload.size()),
                                 keys.m_account_address.m_spend_public_key, keys.m_spend_secret_key, sig);
      // The marker holds the signature as raw bytes, not hex, so its length is that of
      // crypto::signature, 64 bytes.
      a.signature.assign(reinterpret_cast<const char *>(&sig), sizeof(sig));
    }

    // Fixes the network to MAINNET, so a marker signed for another network must fail here even
    // though the key is right.
    bool verify(const award_marker &a, uint64_t height) const
    {
      return cryptonote::verify_tvk_genesis_award(a, cryptonote::MAINNET, height, rewards_address);
    }

    // Puts each marker in its own extra field, in order; an empty list gives a transaction with an
    // empty extra. EXPECT is used since ASSERT cannot appear in a function that returns a value.
    cryptonote::transaction with_awards(const std::vector<award_marker> &awards) const
    {
      cryptonote::transaction tx;
      tx.version = 2;
      for (const award_marker &a : awards)
      {
        std::string encoded;
        EXPECT_TRUE(cryptonote::tvk_nft::serialize_award_marker(a, encoded));
        EXPECT_TRUE(cryptonote::add_tvk_genesis_award_to_tx_extra(tx.extra, encoded));
      }
      return tx;
    }

    cryptonote::account_base rewards, winner;
    std::string rewards_address;
  };
}

TEST_F(award_test, follows_the_rules_of_the_height)
{
  // Takes the marker by value, so the shared markers below stay intact and one can serve several
  // rows. The signature is not renewed unless the change itself signs again.
  const auto with = [](award_marker a, auto change) {
    change(a);
    return a;
  };
  cryptonote::account_base stranger;
  stranger.generate();
  const award_marker genesis_v2 = award("GENESIS_0001", 175000, 200000, 2);
  const award_marker s02 = award("SERIES02_0007", 200000, 225000, 2);
  const award_marker s02_founder = award("SERIES02_FOUNDER_001", 200000, 225000, 2);
  // Used on a version 1 marker below 200000 it isolates the address check, as no signature is
  // involved there. On the version 2 markers it also breaks the signature.
  const auto unparsable_winner = [](award_marker &a) { a.winner = "not an address"; };

  struct case_t
  {
    const char *what;
    award_marker a;
    uint64_t height;
    bool ok;
  };
  // Below 200000 only version 1 Genesis awards pass, whatever their window; from 200000 on,
  // version 2 with a signature is required. Windows are 25000 blocks long and start on multiples
  // of that, so 175000 fits and 180000 does not, while 75000 is a multiple but too early. A
  // Genesis or Series 02 lottery window ending at 225000 is good at 225000, but a Series 02
  // Founder must wait until 225001. The changed window moves by a whole 25000, staying on the
  // grid, so its signature is what fails.
  const case_t cases[] = {
    {"v1 Genesis below 200000, any window", award("GENESIS_0001", 5, 6, 1), 199999, true},
    {"v1 Genesis below 200000, window after the height", award("GENESIS_1000", 300000, 300001, 1), 100, true},
    {"the same as v2 below 200000", award("GENESIS_0001", 5, 6, 2), 199999, false},
    {"v1 Genesis at 200000", award("GENESIS_0001", 175000, 200000, 1), 200000, false},
    {"v2 Genesis, aligned completed window", genesis_v2, 200000, true},
    {"v2 Genesis, window not yet completed", award("GENESIS_0001", 200000, 225000, 2), 224999, false},
    {"v2 Genesis, window just completed", award("GENESIS_0001", 200000, 225000, 2), 225000, true},
    {"v2 Genesis, window off the grid", award("GENESIS_0001", 180000, 205000, 2), 300000, false},
    {"v2 Genesis, window one block short", award("GENESIS_0001", 175000, 199999, 2), 300000, false},
    {"v2 Genesis, window before the grid", award("GENESIS_0001", 75000, 100000, 2), 300000, false},
    {"v2 Series 02 at the end of its window", s02, 225000, true},
    {"v2 Series 02, first of the series", award("SERIES02_0001", 200000, 225000, 2), 225000, true},
    {"v2 Series 02 Founder at the end of its window", s02_founder, 225000, false},
    {"v2 Series 02 Founder one block later", s02_founder, 225001, true},
    {"v2 Series 03 lottery", award("SERIES03_0010", 300000, 325000, 2), 325001, true},
    {"v2 Series 03 lottery at the end of its window", award("SERIES03_0010", 300000, 325000, 2), 325000, false},
    {"v2 Series 03 Founder", award("SERIES03_FOUNDER_010", 325000, 350000, 2), 350001, true},
    {"v1 Series 02 below 200000: not a lottery id yet", award("SERIES02_0007", 5, 6, 1), 199999, false},
    {"v1 Founder NFT", award("FOUNDER_CROWN_001", 5, 6, 1), 199999, false},
    {"v2 id of no catalogue NFT", award("GENESIS_1001", 175000, 200000, 2), 200000, false},
    {"winner that does not parse, below 200000", with(award("GENESIS_0001", 5, 6, 1), unparsable_winner), 199999,
     false},
    {"winner that does not parse, at 200000", with(genesis_v2, unparsable_winner), 200000, false},
    {"winner that does not parse, at 300000", with(s02, unparsable_winner), 300000, false},
    {"winner changed after signing", with(s02, [&](award_marker &a) { a.winner = stranger.get_public_address_str(cryptonote::MAINNET); }), 225000, false},
    {"window changed after signing", with(genesis_v2, [](award_marker &a) { a.window_start += 25000; a.window_end += 25000; }), 300000, false},
    {"signed by another key", with(s02, [&](award_marker &a) { sign(a, stranger.get_keys(), cryptonote::MAINNET); }), 225000, false},
    {"signed for the test network", award("SERIES02_0007", 200000, 225000, 2, cryptonote::TESTNET), 225000, false},
    {"signed for a fake chain", award("SERIES02_0007", 200000, 225000, 2, cryptonote::FAKECHAIN), 225000, false},
    {"63 signature bytes", with(s02, [](award_marker &a) { a.signature.pop_back(); }), 225000, false},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(verify(c.a, c.height), c.ok) << c.what;
}

TEST_F(award_test, the_signer_is_a_standard_address)
{
  const award_marker a = award("SERIES02_0007", 200000, 225000, 2);
  // A payment id turns the rewards address into an integrated one without touching its keys.
  crypto::hash8 payment_id{};
  payment_id.data[0] = 1;
  const cryptonote::account_public_address keys = rewards.get_keys().m_account_address;
  // Both variants carry the very keys that signed the award, so their refusal below comes from the
  // form of the address and not from a wrong key.
  const std::string integrated = cryptonote::get_account_integrated_address_as_str(cryptonote::MAINNET, keys, payment_id);
  const std::string as_subaddress = cryptonote::get_account_address_as_str(cryptonote::MAINNET, true, keys);
  // Shows first that the award is valid with the plain address, so the failures that follow have
  // the signer address as their only cause.
  EXPECT_TRUE(cryptonote::verify_tvk_genesis_award(a, cryptonote::MAINNET, 225000, rewards_address));
  EXPECT_FALSE(cryptonote::verify_tvk_genesis_award(a, cryptonote::MAINNET, 225000, integrated));
  EXPECT_FALSE(cryptonote::verify_tvk_genesis_award(a, cryptonote::MAINNET, 225000, as_subaddress));
  EXPECT_FALSE(cryptonote::verify_tvk_genesis_award(a, cryptonote::MAINNET, 225000, ""));
  // The entry point checks against the coin's own rewards wallet, whose key
  // this test does not hold; below 200000 no key is asked for.
  EXPECT_FALSE(cryptonote::verify_tvk_genesis_award(a, cryptonote::MAINNET, 225000));
  EXPECT_TRUE(cryptonote::verify_tvk_genesis_award(award("GENESIS_0001", 5, 6, 1), cryptonote::MAINNET, 199999));
}

TEST_F(award_test, a_transaction_holds_at_most_one_valid_award)
{
  const award_marker valid = award("SERIES02_0007", 200000, 225000, 2);
  const award_marker other = award("SERIES02_0008", 200000, 225000, 2);
  cryptonote::transaction garbled;
  // Read as a length, 0x40 asks for 64 bytes, but a single byte follows, so the extra as a whole
  // cannot be parsed.
  garbled.extra = {cryptonote::tx_extra_tag_tvk_genesis_award, 0x40, 0xD9};
  cryptonote::transaction undecodable;
  // Here the extra itself parses, and only the two bytes inside the award field fail to decode.
  // The explicit length 2 fixes the size without relying on a terminator.
  ASSERT_TRUE(cryptonote::add_tvk_genesis_award_to_tx_extra(undecodable.extra, std::string("\xD9\x01", 2)));
  // Both awards are valid on their own at 225000, so the pair can be refused only for being two.
  const cryptonote::transaction one = with_awards({valid});
  const cryptonote::transaction two = with_awards({valid, other});
  const cryptonote::transaction none = with_awards({});
  // A nonce tag and a length byte that asks for another end the extra: one
  // empty nonce, and the extra parses.
  cryptonote::transaction empty_nonce_tail;
  empty_nonce_tail.version = 2;
  empty_nonce_tail.extra = {cryptonote::tx_extra_tag_nonce, 0x80};
  cryptonote::transaction one_then_tail = one;
  // Appended after complete award fields, the cut-off nonce must neither spoil a valid award nor
  // hide the second one from the count.
  one_then_tail.extra.insert(one_then_tail.extra.end(), {cryptonote::tx_extra_tag_nonce, 0x80});
  cryptonote::transaction two_then_tail = two;
  two_then_tail.extra.insert(two_then_tail.extra.end(), {cryptonote::tx_extra_tag_nonce, 0x80});

  // Rows point at the transactions above, which must outlive the loop. Below 200000 the check lets
  // everything here through: two awards, undecodable bytes and an unparsable extra all pass at
  // 199999. From 200000 on those are refused, while a transaction without an award is still fine.
  const nft_test::tx_case_t cases[] = {
    {"one valid award", &one, 225000, true},
    {"two valid awards", &two, 225000, false},
    {"two awards below 200000", &two, 199999, true},
    {"an award that does not decode", &undecodable, 225000, false},
    {"an award that does not decode, below 200000", &undecodable, 199999, true},
    {"extra that does not parse", &garbled, 200000, false},
    {"extra that does not parse, below 200000", &garbled, 199999, true},
    {"no award", &none, 225000, true},
    {"one award not yet valid", &one, 224999, false},
    {"no award, an empty nonce cut off at the end", &empty_nonce_tail, 200000, true},
    {"one valid award, then an empty nonce cut off", &one_then_tail, 225000, true},
    {"two valid awards, then an empty nonce cut off", &two_then_tail, 225000, false},
  };
  for (const nft_test::tx_case_t &c : cases)
    EXPECT_EQ(cryptonote::check_tvk_genesis_awards_in_tx(*c.tx, cryptonote::MAINNET, c.height, rewards_address), c.ok)
      << c.what;
}

TEST_F(award_test, award_record_text_and_type)
{
  const crypto::hash h = hash_of_byte(3);
  const award_marker a = award("SERIES02_FOUNDER_003", 200000, 225000, 2);
  // The full text is compared because field order and separators are part of the stored record.
  // The award height 225001 is the argument passed in, separate from the window taken from the
  // marker.
  EXPECT_EQ(cryptonote::build_tvk_genesis_award_owner_record(a, h, 225001),
            "owner=" + a.winner + ";award_tx=" + hex_of(h) +
              ";award_height=225001;window_start=200000;window_end=225000;award_type=series02_founder_mining"
              ";award_version=2");

  struct case_t
  {
    const char *id;
    uint8_t version;
    const char *type;
  };
  // The type follows from the id, and the builder does not check the catalogue: "SERIES02_" with
  // nothing after it still counts as Series 02, whereas "SERIES02" without the underscore falls
  // back to genesis_lottery.
  const case_t cases[] = {
    {"SERIES02_FOUNDER_003", 2, "series02_founder_mining"}, {"SERIES03_FOUNDER_010", 2, "series03_founder_mining"},
    {"SERIES03_0001", 2, "series03_lottery"},               {"SERIES02_0007", 2, "series02_lottery"},
    {"SERIES02_", 1, "series02_lottery"},                   {"SERIES02", 1, "genesis_lottery"},
    {"SERIES03_1", 1, "genesis_lottery"},                   {"GENESIS_0001", 1, "genesis_lottery"},
  };
  for (const case_t &c : cases)
  {
    const std::string record = cryptonote::build_tvk_genesis_award_owner_record(award(c.id, 5, 6, c.version), h, 7);
    const std::string tail = std::string(";award_type=") + c.type + ";award_version=" + std::to_string(c.version);
    // Guards the subtraction below, which would wrap around on an unsigned size if the record were
    // shorter than the tail. Only the tail is compared, as the type and version come last.
    ASSERT_GE(record.size(), tail.size());
    EXPECT_EQ(record.substr(record.size() - tail.size()), tail) << c.id;
  }
}

TEST(nft_records, each_height_stores_its_records_once_and_says_so)
{
  memory_blockchain_db db;
  const crypto::hash genesis_block = hash_of_byte(1);
  const crypto::hash founder_block = hash_of_byte(2);
  // Lets INFO lines of the blockchain category through, because the mint and backfill messages
  // checked here are below WARNING.
  common_test::log_records log("*:WARNING,blockchain:INFO", {"blockchain"});

  // The last argument picks the wording of the log line: false gives MINTED and true gives
  // BACKFILLED. The stored record does not mention it.
  cryptonote::store_tvk_nft_for_height(db, 100001, genesis_block, false);
  std::string record;
  ASSERT_TRUE(db.get_tvk_nft_record("GENESIS_0001", record));
  EXPECT_EQ(record, "id=GENESIS_0001;name=TVK Genesis #0001;tier=Genesis;rarity=Legendary;height=100001;number=1;"
                    "series=genesis;block_hash=" + hex_of(genesis_block));
  EXPECT_EQ(log.messages("blockchain"),
            std::vector<std::string>{"TVK NFT MINTED: GENESIS_0001 at original block height 100001 hash <" +
                                     hex_of(genesis_block) + ">"});

  cryptonote::store_tvk_nft_for_height(db, 201000, founder_block, true);
  // Reading the messages also empties the recorder, so these ten lines do not include the Genesis
  // line read earlier.
  const std::vector<std::string> lines = log.messages("blockchain");
  // Stops the test if the count is off, since the loop indexes all ten lines.
  ASSERT_EQ(lines.size(), 10u);
  for (size_t i = 0; i < 10; ++i)
  {
    char id[32];
    // Ids count from 1 with three digits, so i = 0 gives SERIES02_FOUNDER_001 and i = 9 gives
    // SERIES02_FOUNDER_010.
    snprintf(id, sizeof(id), "SERIES02_FOUNDER_%03zu", i + 1);
    EXPECT_EQ(lines[i], std::string("TVK NFT BACKFILLED: ") + id + " at original block height 201000 hash <" +
                          hex_of(founder_block) + ">");
    ASSERT_TRUE(db.get_tvk_nft_record(id, record)) << id;
    EXPECT_NE(record.find(";series=series02_founder;block_hash="), std::string::npos) << record;
  }
  // One Genesis record plus ten Founder records.
  EXPECT_EQ(db.get_tvk_nft_records().size(), 11u);

  // A second call stores nothing and says nothing; the first texts stay.
  db.stores = 0;
  // A different block hash and flag are passed on purpose: had the records been overwritten, the
  // text compared below would show hash 9.
  cryptonote::store_tvk_nft_for_height(db, 201000, hash_of_byte(9), false);
  // All ten stores are still attempted and counted; it is the store that keeps the existing
  // record, and the log stays silent for records that were already there.
  EXPECT_EQ(db.stores, 10u);
  EXPECT_TRUE(log.messages("blockchain").empty());
  ASSERT_TRUE(db.get_tvk_nft_record("SERIES02_FOUNDER_010", record));
  EXPECT_EQ(record, "id=SERIES02_FOUNDER_010;name=TVK Series 02 Founder Core #10;tier=Founder Core;"
                    "rarity=Founder Core;height=201000;number=10;series=series02_founder;block_hash=" +
                      hex_of(founder_block));

  // Heights without NFTs store nothing; a height of two stores both.
  cryptonote::store_tvk_nft_for_height(db, 150000, genesis_block, false);
  // Height 200000 yields both a Founder and a Series 02 record, while 150000 added none, so the
  // total goes from 11 to 13.
  cryptonote::store_tvk_nft_for_height(db, 200000, genesis_block, false);
  EXPECT_TRUE(db.get_tvk_nft_record("FOUNDER_ELITE_001", record));
  EXPECT_NE(record.find(";series=founder;"), std::string::npos);
  EXPECT_TRUE(db.get_tvk_nft_record("SERIES02_0001", record));
  EXPECT_EQ(db.get_tvk_nft_records().size(), 13u);
}
}  // namespace awards_test
}
