// Founder purchases as the node sees them: the purchase check of a relayed
// transaction at the heights where its rules change, and the claim records
// it writes, replaces and restores on an in-memory chain store.

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "blockchain_db/memory_blockchain_db.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_extra.h"
#include "cryptonote_core/founder_purchase_support.h"
#include "nft/founder_claims.h"
#include "nft/nft_config.h"
#include "nft_test_support.h"

namespace
{
namespace founder_claims_test
{
using namespace cryptonote::tvk_nft;
using db_test::memory_blockchain_db;
using nft_test::hash_of_byte;
using nft_test::hex_of;

namespace
{
  // A purchase through transaction construction in the device mode given:
  // 1 proves it, 2 (a trial build) leaves the zero proofs.
  cryptonote::transaction built_purchase(const char *nft_id, bool rct, hw::device::device_mode mode)
  {
    tx_test::purchase p;
    purchase_marker m = tx_test::unproven_marker(p.buyer);
    m.nft_id = nft_id;
    hw::device &dev = p.buyer.keys().get_device();
    // The mode belongs to the device, not to this build, so it is saved and put back right after
    // building, before the result is checked.
    const hw::device::device_mode saved = dev.get_mode();
    dev.set_mode(mode);
    const bool built = p.build(founder_seller_amount, founder_fee, p.extra_with(m), rct);
    dev.set_mode(saved);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(built);
    if (mode != hw::device::TRANSACTION_CREATE_REAL)
      return p.tx; // a trial build's signatures are not meant to be read back
    // What a node holds: the relayed blob read back.
    cryptonote::transaction relayed;
    // Round-trips through the blob, so the checks see what parsing yields and not state left over
    // from construction.
    EXPECT_TRUE(cryptonote::parse_and_validate_tx_from_blob(cryptonote::tx_to_blob(p.tx), relayed));
    return relayed;
  }

  // A version-1 transaction with these purchase fields and nothing else.
  cryptonote::transaction with_purchase_fields(const std::vector<purchase_marker> &markers)
  {
    cryptonote::transaction tx;
    tx.version = 1;
    // Fields are appended in the order given, so two markers produce an extra with two purchase
    // fields.
    for (const purchase_marker &m : markers)
    {
      std::string encoded;
      EXPECT_TRUE(serialize_purchase_marker(m, encoded));
      EXPECT_TRUE(cryptonote::add_tvk_nft_purchase_to_tx_extra(tx.extra, encoded));
    }
    return tx;
  }

  // Leaves the key and proof fields unset. Price, fee and seller amount are the configured Founder
  // values, so proofs are what such a marker lacks.
  purchase_marker unproven_v1(const std::string &owner)
  {
    purchase_marker m;
    m.version = 1;
    m.nft_id = "FOUNDER_CROWN_001";
    m.owner = owner;
    m.price = founder_price;
    m.fee = founder_fee;
    m.seller_amount = founder_seller_amount;
    return m;
  }

  // The proof fields hold filler of 32 and 64 bytes. That is enough for the claim tests, which
  // work with owner, version and amounts; tests of the purchase check that need real proofs use
  // built_purchase.
  purchase_marker proven_v2(const std::string &owner)
  {
    purchase_marker m = unproven_v1(owner);
    m.version = 2;
    m.sales_tx_key = std::string(32, 'k');
    m.sales_proof = std::string(64, 'p');
    m.fee_tx_key = std::string(32, 'K');
    m.fee_proof = std::string(64, 'P');
    return m;
  }

  // Plain text is enough as an owner here, because the claim tests compare owners as strings.
  const std::string alice = "PaliceAddress";
  const std::string bob = "PbobAddress";
}

// Two limits interact: from height 205000 on a purchase needs proofs, and it must also not come
// before its NFT's mint height. The rows take each limit at the last height before it and at the
// height itself.
TEST(founder_purchase_check, follows_the_rules_of_the_height)
{
  const cryptonote::transaction proven = built_purchase("FOUNDER_ELITE_002", false, hw::device::TRANSACTION_CREATE_REAL);
  ASSERT_EQ(proven.version, 1u);
  const cryptonote::transaction core6 = built_purchase("FOUNDER_CORE_006", false, hw::device::TRANSACTION_CREATE_REAL);
  const cryptonote::transaction ringct = built_purchase("FOUNDER_ELITE_002", true, hw::device::TRANSACTION_CREATE_FAKE);
  ASSERT_EQ(ringct.version, 2u);

  const cryptonote::transaction v1 = with_purchase_fields({unproven_v1(alice)});
  const cryptonote::transaction two_v1 = with_purchase_fields({unproven_v1(alice), unproven_v1(bob)});
  // Takes the field out of the finished extra and appends it again, giving two identical proven
  // fields. From 205000 on a second field is refused even if it is an exact copy.
  cryptonote::transaction proven_twice = proven;
  {
    std::vector<cryptonote::tx_extra_field> fields;
    cryptonote::tx_extra_tvk_nft_purchase field;
    ASSERT_TRUE(cryptonote::parse_tx_extra(proven.extra, fields) &&
                cryptonote::find_tx_extra_field_by_type(fields, field));
    ASSERT_TRUE(cryptonote::add_tvk_nft_purchase_to_tx_extra(proven_twice.extra, field.marker));
  }
  cryptonote::transaction garbled;
  garbled.version = 1;
  // The purchase tag is followed by too few bytes for a field, so the whole extra fails to parse.
  garbled.extra = {cryptonote::tx_extra_tag_tvk_nft_purchase, 0x40, 0xD7};
  cryptonote::transaction plain;
  plain.version = 1;
  // A nonce tag and a length byte that asks for another end the extra: one
  // empty nonce, and the extra parses.
  cryptonote::transaction empty_nonce_tail = plain;
  empty_nonce_tail.extra = {cryptonote::tx_extra_tag_nonce, 0x80};

  // FOUNDER_ELITE_002 mints at 300000, so at 205000 the RingCT row could also fail for being
  // early; the row at 300000 removes that reason. An extra that does not parse is tolerated below
  // 205000 and refused from there on, while a transaction without a purchase passes.
  const nft_test::tx_case_t cases[] = {
    {"unproven version-1 purchase below 205000", &v1, 204999, true},
    {"unproven version-1 purchase at 205000", &v1, 205000, false},
    {"two unproven fields below 205000", &two_v1, 204999, true},
    {"two unproven fields at 205000", &two_v1, 205000, false},
    {"proven purchase before its NFT is minted", &proven, 299999, false}, // FOUNDER_ELITE_002: 300000
    {"proven purchase at its NFT's mint height", &proven, 300000, true},
    {"proven purchase, then a copy of its field", &proven_twice, 300000, false},
    {"proven FOUNDER_CORE_006 before its mint height", &core6, 999999, false},
    {"proven FOUNDER_CORE_006 at its mint height", &core6, 1000000, true},
    {"RingCT transaction", &ringct, 205000, false},
    {"RingCT transaction at its NFT's mint height", &ringct, 300000, false},
    {"extra that does not parse below 205000", &garbled, 204999, true},
    {"extra that does not parse at 205000", &garbled, 205000, false},
    {"no purchase", &plain, 205000, true},
    {"no purchase, an empty nonce cut off at the end", &empty_nonce_tail, 205000, true},
  };
  // The table holds pointers to the transactions declared above, so these must stay alive until
  // the loop ends.
  for (const nft_test::tx_case_t &c : cases)
    EXPECT_EQ(check_founder_purchase_markers(*c.tx, cryptonote::MAINNET, c.height), c.ok) << c.what;
}

TEST(founder_purchase_check, the_landed_construction_passes_at_205000)
{
  // The first height that demands proofs: a proven version-1 purchase of an
  // NFT minted long before passes, a RingCT one cannot.
  const cryptonote::transaction proven = built_purchase("FOUNDER_CROWN_001", false, hw::device::TRANSACTION_CREATE_REAL);
  const cryptonote::transaction ringct = built_purchase("FOUNDER_CROWN_001", true, hw::device::TRANSACTION_CREATE_FAKE);
  EXPECT_TRUE(check_founder_purchase_markers(proven, cryptonote::MAINNET, 205000));
  EXPECT_FALSE(check_founder_purchase_markers(ringct, cryptonote::MAINNET, 205000));
}

// Pins the claim text byte for byte, since other code finds its fields by name in this string and
// a replaced claim is stored and restored as text.
TEST(founder_claim, record_text_field_by_field)
{
  const crypto::hash h = hash_of_byte(0xA0);
  const std::string sales = founder_sales_wallet_address;
  // The amounts are whole coins and add up: 498750 to the seller plus 1250 fee make the price of
  // 500000.
  const std::string common = "owner=" + alice + ";purchase_tx=" + hex_of(h) +
                             ";purchase_height=205001;price_tvk=500000;fee_tvk=1250;seller_receives_tvk=498750"
                             ";sales_wallet=" + sales;
  EXPECT_EQ(cryptonote::build_tvk_nft_purchase_owner_record(proven_v2(alice), h, 205001),
            common + ";purchase_version=2");
  // An unproven purchase writes no purchase_version at all. That absence is what later marks its
  // claim as legacy.
  EXPECT_EQ(cryptonote::build_tvk_nft_purchase_owner_record(unproven_v1(alice), h, 205001), common);
  EXPECT_EQ(hex_of(h).size(), 64u);

  const std::string claim = cryptonote::build_tvk_nft_purchase_owner_record(proven_v2(alice), h, 205001);
  struct case_t
  {
    std::string key;
    std::string value;
  };
  // Keys have to match whole: "tx" must not be found inside purchase_tx. A missing key, an empty
  // key and a key containing an equals sign each give an empty value.
  const case_t cases[] = {
    {"owner", alice},          {"purchase_tx", hex_of(h)}, {"purchase_height", "205001"},
    {"price_tvk", "500000"},   {"fee_tvk", "1250"},        {"seller_receives_tvk", "498750"},
    {"sales_wallet", sales},   {"purchase_version", "2"},  {"previous_claim", ""},
    {"tx", ""},                {"", ""},                   {"owner=" + alice, ""},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(get_record_field(claim, c.key), c.value) << c.key;
  // Only the first pair of a key counts.
  EXPECT_EQ(get_record_field("a=1;b=2;a=3", "a"), "1");
  // A match has to begin at the start of a pair, so the "a=1" inside "xa=1" is passed over.
  EXPECT_EQ(get_record_field("xa=1;a=2", "a"), "2");
  // An empty value and a missing key look the same to the caller.
  EXPECT_EQ(get_record_field("a=", "a"), "");
}

// A claim gives way only when it names a purchase_tx, does not carry purchase_version 2, and has
// the same owner as a proven version-2 purchase. The rows take away one condition at a time.
TEST(founder_claim, only_the_owners_unproven_claim_gives_way)
{
  const crypto::hash h = hash_of_byte(1);
  const std::string legacy = cryptonote::build_tvk_nft_purchase_owner_record(unproven_v1(alice), h, 150000);
  const std::string proven = cryptonote::build_tvk_nft_purchase_owner_record(proven_v2(alice), h, 250000);
  struct case_t
  {
    const char *what;
    std::string claim;
    purchase_marker marker;
    bool legacy;
  };
  // The last row appends version 20: comparing only the first character would take it for a proven
  // claim, so the whole value has to be compared.
  const case_t cases[] = {
    {"own legacy claim, proven purchase", legacy, proven_v2(alice), true},
    {"own legacy claim, unproven purchase", legacy, unproven_v1(alice), false},
    {"another owner's legacy claim", legacy, proven_v2(bob), false},
    {"a proven claim", proven, proven_v2(alice), false},
    {"a claim without purchase_tx", "owner=" + alice, proven_v2(alice), false},
    {"purchase_version other than 2", legacy + ";purchase_version=20", proven_v2(alice), true},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(is_legacy_founder_claim_of_owner(c.claim, c.marker), c.legacy) << c.what;
}

// Gives each test an empty in-memory store plus one legacy and one proven claim of the same owner.
// gtest builds a new fixture object for each TEST_F, but loops inside a test have to reset the
// store and its counters themselves.
class founder_claim_store : public ::testing::Test
{
protected:
  // Must be the nft_id that unproven_v1 and proven_v2 put in their markers, because claim_of looks
  // the written record up under this id.
  const std::string id = "FOUNDER_CROWN_001";
  const crypto::hash legacy_tx = hash_of_byte(0x10);
  const crypto::hash proven_tx = hash_of_byte(0x20);
  // Declared after the hashes on purpose: members are initialised in declaration order, and both
  // claim texts read them.
  const std::string legacy = cryptonote::build_tvk_nft_purchase_owner_record(unproven_v1(alice), legacy_tx, 150000);
  const std::string proven = cryptonote::build_tvk_nft_purchase_owner_record(proven_v2(alice), proven_tx, 250000);
  memory_blockchain_db db;

  std::string claim_of() const
  {
    const auto it = db.properties.find(memory_blockchain_db::owner_key(id));
    return it == db.properties.end() ? "<none>" : it->second;
  }

  void store_legacy()
  {
    ASSERT_TRUE(write_founder_claim(db, unproven_v1(alice), legacy));
    ASSERT_EQ(claim_of(), legacy);
    // Zeroes the counters so that a test counts only its own operations. The injected faults go by
    // store and remove index, so index 0 then means the first one after this setup.
    db.stores = db.removes = db.wtxn_stops = 0;
  }

  void expect_no_open_transaction() const { EXPECT_FALSE(db.in_write_txn()); }
};

// Walks the whole life of a claim: the legacy one is written, replaced by a proven one, restored
// when the proven purchase is popped, and finally removed when its own purchase is popped.
TEST_F(founder_claim_store, a_replaced_legacy_claim_comes_back_byte_for_byte_when_popped)
{
  store_legacy();
  ASSERT_TRUE(write_founder_claim(db, proven_v2(alice), proven));
  // The old claim travels inside the new one as hex, because its own semicolons and equals signs
  // would otherwise be read as fields of the new record.
  EXPECT_EQ(claim_of(), proven + ";previous_claim=" + hex_of(legacy));
  expect_no_open_transaction();

  // A pop naming another transaction changes nothing.
  EXPECT_TRUE(restore_founder_claim_on_pop(db, id, hex_of(legacy_tx)));
  // An empty transaction hash also counts as another transaction; the call succeeds and leaves the
  // claim alone.
  EXPECT_TRUE(restore_founder_claim_on_pop(db, id, ""));
  EXPECT_EQ(claim_of(), proven + ";previous_claim=" + hex_of(legacy));

  EXPECT_TRUE(restore_founder_claim_on_pop(db, id, hex_of(proven_tx)));
  // Popping the matching transaction decodes previous_claim and stores it again, so the result
  // must equal the original text exactly.
  EXPECT_EQ(claim_of(), legacy);
  // Popping the legacy purchase too leaves no claim; a pop of an NFT
  // without one changes nothing.
  EXPECT_TRUE(restore_founder_claim_on_pop(db, id, hex_of(legacy_tx)));
  EXPECT_EQ(claim_of(), "<none>");
  EXPECT_TRUE(restore_founder_claim_on_pop(db, id, hex_of(legacy_tx)));
  // No step here should need an abort, not even the pops that found nothing to do.
  EXPECT_EQ(db.wtxn_aborts, 0u);
  expect_no_open_transaction();
}

TEST_F(founder_claim_store, a_claim_that_may_not_be_replaced_is_refused_before_any_store)
{
  struct case_t
  {
    const char *what;
    purchase_marker marker;
    std::string existing;
  };
  const case_t cases[] = {
    {"another owner's legacy claim", proven_v2(bob), legacy},
    {"the owner's proven claim", proven_v2(alice), proven},
    {"an unproven purchase over a legacy claim", unproven_v1(alice), legacy},
  };
  for (const case_t &c : cases)
  {
    // Puts the existing claim straight into the store, so that a row can begin from a proven claim
    // without going through the write path.
    db.properties = {{memory_blockchain_db::owner_key(id), c.existing}};
    db.stores = 0;
    // Starts as true so that only a returned false passes; a call that threw would leave it true
    // and fail the next check too.
    bool written = true;
    EXPECT_NO_THROW(written = write_founder_claim(db, c.marker, "owner=x;purchase_tx=y"));
    EXPECT_FALSE(written) << c.what;
    EXPECT_EQ(claim_of(), c.existing) << c.what;
    // The final claim alone would not show a store that was later undone. The counter proves that
    // the refusal came first.
    EXPECT_EQ(db.stores, 0u) << c.what;
    expect_no_open_transaction();
  }
}

TEST_F(founder_claim_store, a_failed_removal_ends_before_any_store)
{
  store_legacy();
  // Refuses removes from the first one on. Replacing a claim removes the old one before storing
  // the new, so the write must give up here with the old claim still in place.
  db.refuse_removes_from = 0;
  EXPECT_FALSE(write_founder_claim(db, proven_v2(alice), proven));
  EXPECT_EQ(db.stores, 0u);
  EXPECT_EQ(claim_of(), legacy);
  expect_no_open_transaction();
}

TEST_F(founder_claim_store, a_refused_store_puts_the_removed_claim_back)
{
  store_legacy();
  // Refuses only store 0. Store 1, which puts the old claim back, is allowed through.
  db.refused_stores = {0}; // the new claim
  EXPECT_FALSE(write_founder_claim(db, proven_v2(alice), proven));
  EXPECT_EQ(claim_of(), legacy);
  // One refused store of the new claim and one store of the old. With no abort counted, the old
  // claim returned through that second store and not through a rollback.
  EXPECT_EQ(db.stores, 2u);
  EXPECT_EQ(db.wtxn_aborts, 0u);
  expect_no_open_transaction();

  // Without an old claim nothing was removed, so nothing is put back.
  db.properties.clear();
  // Resets the index, so the refusal of store 0, still set from above, hits the first store of
  // this second write as well.
  db.stores = 0;
  bool written = true;
  EXPECT_NO_THROW(written = write_founder_claim(db, proven_v2(alice), proven));
  EXPECT_FALSE(written);
  // Just the refused store itself: with no earlier claim there is no second one.
  EXPECT_EQ(db.stores, 1u);
  EXPECT_EQ(claim_of(), "<none>");
}

// When the old claim cannot be put back, returning false would leave the owner without a record,
// so these paths throw. The transaction is then aborted, which brings back the state from before
// the call.
TEST_F(founder_claim_store, failing_restores_raise_their_errors_and_abort)
{
  struct case_t
  {
    const char *what;
    bool pop;
    std::set<size_t> refused;
    // Index of the store that throws; SIZE_MAX stands for none.
    size_t throw_on;
    const char *error;
    bool commit_fails = false;
  };
  const char commit_failed[] = "Failed to commit a transaction to the db: injected";
  // The write path needs stores 0 and 1 refused, the new claim and then the old one being put
  // back. A pop fails at store 0 already, because its first store is the old claim.
  const case_t cases[] = {
    {"write: both stores refuse", false, {0, 1}, SIZE_MAX, "Cannot restore prior Founder claim after failed write"},
    {"write: the store throws", false, {}, 0, "Failed to store TVK NFT owner record: injected"},
    {"write: the commit fails", false, {}, SIZE_MAX, commit_failed, true},
    {"pop: the old claim's store refuses", true, {0}, SIZE_MAX, "Cannot restore prior Founder claim after reorg"},
    {"pop: the old claim's store throws", true, {}, 0, "Failed to store TVK NFT owner record: injected"},
    {"pop: the commit fails", true, {}, SIZE_MAX, commit_failed, true},
  };
  for (const case_t &c : cases)
  {
    // Faults from the previous row are cleared before store_legacy runs, because that setup is
    // itself a write that has to succeed.
    db.properties.clear();
    db.refused_stores.clear();
    db.throw_on_store = SIZE_MAX;
    store_legacy();
    if (c.pop)
    {
      // A pop has something to restore only if a proven claim has replaced the legacy one. The
      // store counter is zeroed again so that the row's indexes count from the pop.
      ASSERT_TRUE(write_founder_claim(db, proven_v2(alice), proven));
      db.stores = 0;
    }
    const std::string before = claim_of();
    // Faults are armed only after the setup, and the abort counter restarts here, so the single
    // abort expected below belongs to the call under test.
    db.refused_stores = c.refused;
    db.throw_on_store = c.throw_on;
    db.fail_next_commit = c.commit_fails;
    db.wtxn_aborts = 0;
    try
    {
      if (c.pop)
        restore_founder_claim_on_pop(db, id, hex_of(proven_tx));
      else
        write_founder_claim(db, proven_v2(alice), proven);
      // Reached only if the call returned normally, so a missing exception fails the test instead
      // of passing unnoticed.
      ADD_FAILURE() << c.what << ": nothing thrown";
    }
    catch (const std::runtime_error &e)
    {
      // Compares the full message text, which tells apart a refused restore, a throwing store and
      // a failed commit.
      EXPECT_STREQ(e.what(), c.error) << c.what;
    }
    // The abort took back the removal, and released a transaction whose
    // commit failed.
    EXPECT_EQ(db.wtxn_aborts, 1u) << c.what;
    // For a pop this is the proven claim with its previous_claim still attached, so the same pop
    // could be tried again.
    EXPECT_EQ(claim_of(), before) << c.what;
    expect_no_open_transaction();
  }
}

TEST_F(founder_claim_store, a_previous_claim_that_is_no_hex_is_not_popped)
{
  // "zz" has no hex digits, while "abc" and "4" have an odd number of them and cannot be split
  // into bytes.
  for (const char *previous : {"zz", "abc", "4"})
  {
    // The purchase_tx matches the popped transaction, so the call gets as far as decoding
    // previous_claim.
    const std::string claim = "owner=a;purchase_tx=" + hex_of(proven_tx) + ";previous_claim=" + previous;
    db.properties = {{memory_blockchain_db::owner_key(id), claim}};
    db.removes = 0;
    EXPECT_FALSE(restore_founder_claim_on_pop(db, id, hex_of(proven_tx))) << previous;
    // Decoding has to come before the removal; otherwise a claim that cannot be decoded would
    // already be gone when the call fails.
    EXPECT_EQ(db.removes, 0u);
    EXPECT_EQ(claim_of(), claim);
    expect_no_open_transaction();
  }
}

// With a batch already open, the claim functions must not commit or close it; their changes stand
// or fall with the batch.
TEST_F(founder_claim_store, inside_the_owners_batch_the_claims_join_the_batch)
{
  ASSERT_TRUE(db.batch_start(0, 0));
  ASSERT_TRUE(write_founder_claim(db, unproven_v1(alice), legacy));
  ASSERT_TRUE(write_founder_claim(db, proven_v2(alice), proven));
  EXPECT_TRUE(restore_founder_claim_on_pop(db, id, hex_of(proven_tx)));
  EXPECT_EQ(claim_of(), legacy);
  // Still open after two writes and a pop, so none of them ended the caller's transaction.
  EXPECT_TRUE(db.in_write_txn());
  db.batch_abort();
  // Even the first legacy claim disappears, which shows that nothing was committed on its own
  // along the way.
  EXPECT_EQ(claim_of(), "<none>");
}

TEST(founder_claim, annotation_of_a_legacy_claim)
{
  struct case_t
  {
    std::string claim;
    bool verified;
    std::string expected;
  };
  // A verified claim keeps its text and gains two fields. An unverified one is rewritten: the
  // owner becomes UNVERIFIED, the old owner and transaction move to claimed_owner and
  // legacy_purchase_tx, and the height is dropped. A claim without purchase_tx comes back
  // unchanged.
  const case_t cases[] = {
    {"owner=a;purchase_tx=t;purchase_height=1", true,
     "owner=a;purchase_tx=t;purchase_height=1;payment_status=VERIFIED;paid_founder=true"},
    {"owner=a;purchase_tx=t;purchase_height=1", false,
     "owner=UNVERIFIED;claimed_owner=a;legacy_purchase_tx=t;payment_status=UNVERIFIED;paid_founder=false;"
     "requires_payment_reconciliation=true"},
    {"owner=a;purchase_height=1", false, "owner=a;purchase_height=1"},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(annotate_legacy_founder_claim(c.claim, c.verified), c.expected) << c.claim;
}
}  // namespace founder_claims_test
}
