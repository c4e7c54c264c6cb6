// A block's NFT markers on a real store: which markers the check accepts
// against the rules and the records stored so far, the records the
// application writes, and what it says.
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "../cryptonote_core/founder_purchase_support.h"
#include "chain_rig.h"
#include "cryptonote_core/blockchain_markers.h"
#include "hooked_store.h"
#include "hex.h"
#include "nft/awards.h"
#include "nft/founder_claims.h"
#include "nft/nft_config.h"
#include "nft_blocks.h"

namespace
{
namespace nft_apply_test
{
namespace
{
  using chain_rig_test::chain_rig;
  using cryptonote::transaction;
  using nft_blocks::award_marker;
  using nft_blocks::founder_purchase;
  using nft_blocks::genesis_award;
  using nft_blocks::marker_tx;
  using nft_blocks::purchase_marker;

  std::string hex_of(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }
  // Needed for previous_claim, which holds an earlier record as the hex of its bytes: a claim
  // starting with "owner=" appears there as 6f776e65723d.
  std::string hex_of(const std::string &s) { return larch::to_hex::string(larch::strspan<uint8_t>(s)); }

  // Turns a label into a repeatable id, for records that need a transaction or block hash with no
  // such transaction or block behind it.
  crypto::hash hash_of_text(const std::string &s) { return crypto::cn_fast_hash(s.data(), s.size()); }

  // Each call generates a new account, so two results are two different owners. The network is
  // mainnet because check() judges by mainnet rules unless told otherwise.
  std::string mainnet_address()
  {
    cryptonote::account_base a;
    a.generate();
    return a.get_public_address_str(cryptonote::MAINNET);
  }

  // A proven version-2 purchase of `nft_id` by a buyer of its own, as the
  // wallet's construction makes it.
  struct proven_purchase
  {
    // Keeps the construction and its buyer, the marker read back from the finished transaction,
    // and the transaction as parsed from its own blob.
    tx_test::purchase p;
    purchase_marker marker;
    transaction tx;

    // The id is put into the marker before extra_with and build run, so the transaction is made
    // for that NFT from the start. EXPECT is used because GoogleTest's fatal assertions cannot
    // stand in a constructor.
    explicit proven_purchase(const std::string &nft_id)
    {
      purchase_marker m = tx_test::unproven_marker(p.buyer);
      m.nft_id = nft_id;
      EXPECT_TRUE(p.build(cryptonote::tvk_nft::founder_seller_amount, cryptonote::tvk_nft::founder_fee, p.extra_with(m)));
      // The round trip through the blob gives the tests a transaction in the form a node receives,
      // not the object the construction left behind.
      EXPECT_TRUE(cryptonote::parse_and_validate_tx_from_blob(cryptonote::tx_to_blob(p.tx), tx));
      EXPECT_TRUE(cryptonote::get_tvk_nft_purchase_from_tx_extra(tx, marker));
    }

    std::string owner() const { return marker.owner; }
  };

  // Fixture that calls the marker check and the record writes directly on a real store, without
  // building blocks. Heights are plain arguments, so a test can judge at 150000 or 205000 on a
  // short chain.
  class nft_apply : public chain_rig
  {
  protected:
    nft_apply() : logs("*:WARNING,blockchain:INFO", {"blockchain", "default"}) {}

    // The base set-up comes first, as the chain is attached on top of it. The last step drops what
    // opening the chain logged, since the tests compare complete lists of lines.
    void SetUp() override
    {
      chain_rig::SetUp();
      attach_chain({{1, 0, 0}});
      logs.take();
    }

    // The NFTs of `height` as the chain's start-up backfills them.
    void mint(uint64_t height) { cryptonote::store_tvk_nft_for_height(db(), height, hash_of_text("mint"), true); }

    std::string owner_of(const std::string &id)
    {
      std::string record;
      return db().get_tvk_nft_owner(id, record) ? record : "<none>";
    }

    // What one run of the check left: its answer, its log lines, and the accepted markers both as
    // ids to compare and in the form the record writer takes. The lists can be non-empty on a
    // refusal, holding what was accepted before the failing marker.
    struct verdict
    {
      bool ok;
      std::vector<std::string> lines;
      std::vector<std::string> purchased, awarded;
      cryptonote::tvk_nft_purchases purchases;
      cryptonote::tvk_nft_awards awards;
    };

    // Judges the transactions in the given order as the content of one block at that height. It
    // writes nothing to the store, so calls can follow one another on the same state.
    verdict check(const std::vector<transaction> &txs, uint64_t height,
                  cryptonote::network_type nettype = cryptonote::MAINNET)
    {
      // Holds pointers into txs, not copies, so the vector must stay unchanged until the check
      // returns.
      std::vector<std::pair<const transaction *, crypto::hash>> block_txs;
      for (const transaction &tx : txs)
        block_txs.emplace_back(&tx, cryptonote::get_transaction_hash(tx));
      verdict v;
      // Old lines go first, so v.lines is what this one check said.
      logs.take();
      v.ok = cryptonote::check_tvk_nft_markers_in_block(db(), block_txs, nettype, height, v.purchases, v.awards);
      v.lines = logs.messages("blockchain");
      for (const auto &p : v.purchases)
        v.purchased.push_back(p.first.nft_id);
      for (const auto &a : v.awards)
        v.awarded.push_back(a.first.nft_id);
      return v;
    }

    common_test::log_records logs;
  };

  // Sets up one store with free, owned and unminted NFTs, then runs each case against it. A case
  // compares the answer, the exact log lines and the ids accepted up to the point where the check
  // stopped.
  TEST_F(nft_apply, markers_of_a_block_are_judged_by_the_rules_and_the_stored_records)
  {
    const std::string alice = mainnet_address(), bob = mainnet_address(), carol = mainnet_address();
    // Two proven purchases of the same NFT by different buyers. The first buyer also gets the
    // unproven claim below, so the pair differs in whether the buyer already holds it.
    proven_purchase proven("FOUNDER_ELITE_001"), stranger("FOUNDER_ELITE_001");
    // Signs with a key of its own, not with that of the rewards wallet; the case at 225000 depends
    // on this.
    const nft_blocks::award_signer signer;

    // Minted: the Crown (100000), Elite I (200000), Genesis 1 and 2. Elite I
    // is held through the proven buyer's unproven claim, Genesis 2 by an award.
    for (uint64_t h : {100000, 200000, 100001, 100002})
      mint(h);
    const purchase_marker legacy = founder_purchase("FOUNDER_ELITE_001", proven.owner());
    // Written straight to the store, with a hash of a label as its transaction id, so the NFT is
    // owned without a block having been applied.
    ASSERT_TRUE(cryptonote::tvk_nft::write_founder_claim(
      db(), legacy, cryptonote::build_tvk_nft_purchase_owner_record(legacy, hash_of_text("legacy"), 150000)));
    ASSERT_TRUE(db().store_tvk_nft_owner(
      "GENESIS_0002", cryptonote::build_tvk_genesis_award_owner_record(genesis_award("GENESIS_0002", carol),
                                                                       hash_of_text("award"), 150000)));

    const transaction plain = marker_tx({});
    const transaction crown_alice = marker_tx({founder_purchase("FOUNDER_CROWN_001", alice)});
    const transaction crown_bob = marker_tx({founder_purchase("FOUNDER_CROWN_001", bob)});
    // One Founder id in both marker kinds. The purchase half is valid and gets listed before the
    // award half, whose id is not a Genesis one, fails the block.
    const transaction crown_bought_and_awarded =
      marker_tx({founder_purchase("FOUNDER_CROWN_001", alice)}, {genesis_award("FOUNDER_CROWN_001", alice)});
    const transaction crown_and_genesis =
      marker_tx({founder_purchase("FOUNDER_CROWN_001", alice)}, {genesis_award("GENESIS_0001", alice)});
    const transaction core_unminted = marker_tx({founder_purchase("FOUNDER_CORE_001", alice)});
    const transaction elite_v1_same_owner = marker_tx({founder_purchase("FOUNDER_ELITE_001", proven.owner())});
    purchase_marker overpriced = founder_purchase("FOUNDER_CROWN_001", alice);
    // Price and seller amount rise together, so price still equals seller amount plus fee. What
    // remains wrong is the price itself, and the refusal cannot come from the sum.
    overpriced.price += 1;
    overpriced.seller_amount += 1;
    // A well-formed address of another network, so the case tests the network and not the address
    // format.
    cryptonote::account_base testnet_owner;
    testnet_owner.generate();
    const transaction wrong_price = marker_tx({overpriced});
    const transaction unknown_id = marker_tx({founder_purchase("FOUNDER_CROWN_002", alice)});
    const transaction foreign_owner =
      marker_tx({founder_purchase("FOUNDER_CROWN_001", testnet_owner.get_public_address_str(cryptonote::TESTNET))});

    // Two version-2 awards, one for each side of height 200000: this one is judged at 199999,
    // where it is ignored, and the later one at 225000, where its signature decides.
    const award_marker signed_v2 = signer.sign(genesis_award("GENESIS_0001", alice, 175000, 200000), cryptonote::MAINNET);
    const transaction award_v2 = marker_tx({}, {signed_v2});
    const transaction award_v2_later = marker_tx({}, {signer.sign(genesis_award("GENESIS_0001", alice, 200000, 225000),
                                                                  cryptonote::MAINNET)});
    const transaction genesis1_carol = marker_tx({}, {genesis_award("GENESIS_0001", carol)});
    const transaction genesis1_alice = marker_tx({}, {genesis_award("GENESIS_0001", alice)});
    const transaction genesis3 = marker_tx({}, {genesis_award("GENESIS_0003", carol)});
    const transaction genesis2 = marker_tx({}, {genesis_award("GENESIS_0002", alice)});
    const transaction no_address = marker_tx({}, {genesis_award("GENESIS_0001", "winner-address")});
    const transaction series_too_early = marker_tx({}, {genesis_award("SERIES02_0001", carol)});

    // The bytes are set by hand because the extra as a whole must fail to parse. The next
    // transaction differs: its purchase field is complete, but the content is no marker.
    transaction garbled;
    garbled.version = 1;
    garbled.extra = {cryptonote::tx_extra_tag_tvk_nft_purchase, 0x40, 0xD7};
    transaction undecodable; // a purchase field of 3 bytes that holds no marker
    undecodable.version = 1;
    // The explicit length 3 matters: the data ends in a zero byte, at which a string made from the
    // bare literal would stop after 2 bytes.
    ASSERT_TRUE(cryptonote::add_tvk_nft_purchase_to_tx_extra(undecodable.extra, std::string("\xD7\x01\x00", 3)));

    const std::string already_elite = "TVK consensus: Founder NFT is already owned: FOUNDER_ELITE_001";
    const std::string duplicate_crown = "TVK consensus: duplicate Founder NFT purchase in same block: FOUNDER_CROWN_001";
    const std::string invalid_purchase = "TVK consensus: invalid Founder NFT purchase marker in block";
    const std::string invalid_award = "TVK consensus: invalid Genesis NFT award marker in block";
    // The line list is compared in full. An empty one beside ok == false therefore says that the
    // refusal logs nothing in the blockchain category.
    struct case_t
    {
      const char *what;
      std::vector<transaction> txs;
      uint64_t height;
      bool ok;
      std::vector<std::string> lines, purchased, awarded;
    };
    // Several cases come in pairs around a limit, 199999 for awards and 204999 or 205000 for
    // purchases, so shifting a limit by one block breaks a case. With two purchases of one id the
    // first stays listed and the second fails the block, which is why purchased holds the id once
    // although ok is false.
    const case_t cases[] = {
      {"no markers", {plain, plain}, 150000, true, {}, {}, {}},
      {"an unproven purchase of a minted NFT", {plain, crown_alice}, 150000, true, {}, {"FOUNDER_CROWN_001"}, {}},
      // Whatever the order, the second purchase of an id is the duplicate.
      {"two purchases of one NFT", {crown_alice, crown_bob}, 150000, false, {duplicate_crown}, {"FOUNDER_CROWN_001"}, {}},
      {"the same two the other way round", {crown_bob, crown_alice}, 150000, false, {duplicate_crown},
       {"FOUNDER_CROWN_001"}, {}},
      {"one id bought and awarded: the award is judged as an award", {crown_bought_and_awarded}, 150000, false,
       {invalid_award}, {"FOUNDER_CROWN_001"}, {}},
      {"a purchase and an award in one transaction", {crown_and_genesis}, 150000, true, {}, {"FOUNDER_CROWN_001"},
       {"GENESIS_0001"}},
      {"a purchase of an NFT not minted yet", {core_unminted}, 150000, false,
       {"TVK consensus: Founder NFT is not minted yet: FOUNDER_CORE_001"}, {}, {}},
      {"a proven purchase by the owner of an unproven claim", {proven.tx}, 205000, true, {}, {"FOUNDER_ELITE_001"}, {}},
      {"a proven purchase by someone else", {stranger.tx}, 205000, false, {already_elite}, {}, {}},
      {"an unproven purchase by the owner of an unproven claim", {elite_v1_same_owner}, 204999, false, {already_elite},
       {}, {}},
      {"a purchase at a price that is not the Founder price", {wrong_price}, 150000, false, {invalid_purchase}, {}, {}},
      {"a purchase of an id outside the catalogue", {unknown_id}, 150000, false, {invalid_purchase}, {}, {}},
      {"a purchase for an owner of another network", {foreign_owner}, 150000, false, {invalid_purchase}, {}, {}},
      {"a version-2 award at 199999 counts as none", {award_v2}, 199999, true, {}, {}, {}},
      {"a version-2 award signed by a key other than the rewards wallet's", {award_v2_later}, 225000, false, {}, {},
       {}},
      {"an award of a minted Genesis NFT", {genesis1_carol}, 150000, true, {}, {}, {"GENESIS_0001"}},
      {"two awards of one NFT", {genesis1_carol, genesis1_alice}, 150000, false,
       {"TVK consensus: duplicate Genesis NFT award in same block: GENESIS_0001"}, {}, {"GENESIS_0001"}},
      {"an award of an NFT not minted yet", {genesis3}, 150000, false,
       {"TVK consensus: Genesis NFT is not minted yet: GENESIS_0003"}, {}, {}},
      {"an award of an awarded NFT", {genesis2}, 150000, false,
       {"TVK consensus: Genesis NFT is already owned: GENESIS_0002"}, {}, {}},
      {"an award to a winner that is no address", {no_address}, 150000, false, {invalid_award}, {}, {}},
      {"a Series 02 award below 200000", {series_too_early}, 150000, false, {invalid_award}, {}, {}},
      {"an extra that does not parse below 200000", {garbled}, 199999, true, {}, {}, {}},
      // The purchases pass it below 205000, so only the awards refuse it ...
      {"an extra that does not parse at 204999", {crown_alice, garbled}, 204999, false, {}, {"FOUNDER_CROWN_001"}, {}},
      // ... and from 205000 on the purchases, which run first, already do.
      {"an extra that does not parse at 205000", {garbled, proven.tx}, 205000, false, {}, {}, {}},
      {"a short purchase field that does not decode below 205000", {undecodable, crown_alice}, 204999, true, {},
       {"FOUNDER_CROWN_001"}, {}},
      {"a short purchase field that does not decode at 205000", {undecodable}, 205000, false, {}, {}, {}},
    };
    // Only the signer keeps the later award out: the rewards wallet's own
    // signature would pass.
    award_marker later;
    // Read back from the finished transaction at the height of its case, so the signature verified
    // next is the one the check saw.
    ASSERT_TRUE(cryptonote::get_tvk_genesis_award_from_tx_extra(award_v2_later, later, 225000));
    ASSERT_TRUE(cryptonote::verify_tvk_genesis_award(later, cryptonote::MAINNET, 225000, signer.address()));

    for (const case_t &c : cases)
    {
      // The cases share one store, which works because check() leaves it as it was.
      const verdict v = check(c.txs, c.height);
      EXPECT_EQ(v.ok, c.ok) << c.what;
      EXPECT_EQ(v.lines, c.lines) << c.what;
      EXPECT_EQ(v.purchased, c.purchased) << c.what;
      EXPECT_EQ(v.awarded, c.awarded) << c.what;
    }
    // The check wrote nothing.
    EXPECT_EQ(owner_of("FOUNDER_CROWN_001"), "<none>");
    EXPECT_EQ(owner_of("GENESIS_0001"), "<none>");
  }

  // The check reads the store as it stands before the block is applied. An NFT that the block
  // itself would mint has no record yet, so buying it there is refused although the height is
  // right.
  TEST_F(nft_apply, an_nft_bought_in_the_block_of_its_mint_height_is_not_minted_yet)
  {
    const std::string alice = mainnet_address();
    const transaction crown = marker_tx({founder_purchase("FOUNDER_CROWN_001", alice)});
    const crypto::hash block_id = hash_of_text("block 100000");

    // 100000 is the Crown's mint height, and nothing has been minted in this test so far.
    verdict v = check({crown}, 100000);
    EXPECT_FALSE(v.ok);
    EXPECT_EQ(v.lines, std::vector<std::string>{"TVK consensus: Founder NFT is not minted yet: FOUNDER_CROWN_001"});

    // That block's own application mints it, and the next block may buy it.
    ASSERT_TRUE(cryptonote::store_tvk_nft_ownership_for_block(db(), 100000, block_id, {}, {}));
    std::string record;
    // The record must name the block id passed to the application above, which ties the mint to
    // that block and not just to its height.
    ASSERT_TRUE(db().get_tvk_nft_record("FOUNDER_CROWN_001", record));
    EXPECT_EQ(record, "id=FOUNDER_CROWN_001;name=TVK Founder Crown;tier=Founder Crown;rarity=Mythic Founder;"
                      "height=100000;number=1;series=founder;block_hash=" + hex_of(block_id));
    // Only the mint line may be left here; the refusal that check() read above must already be
    // gone from the log.
    EXPECT_EQ(logs.messages("blockchain"), std::vector<std::string>{"TVK NFT MINTED: FOUNDER_CROWN_001 at original "
                                                                    "block height 100000 hash <" + hex_of(block_id) + ">"});
    EXPECT_EQ(owner_of("FOUNDER_CROWN_001"), "<none>") << "a block without markers only mints";

    // The same transaction one height later, unchanged: the mint record stored in between is what
    // turns the answer.
    v = check({crown}, 100001);
    EXPECT_TRUE(v.ok);
    EXPECT_EQ(v.purchased, std::vector<std::string>{"FOUNDER_CROWN_001"});
  }

  // Admission, the template and the backlog judge a pool transaction as one
  // of the next block, at that block's height: the chain's height, one above
  // its top. A proven purchase of Elite II is good from its mint height on.
  TEST_F(nft_apply, a_pool_transaction_is_judged_at_the_height_of_the_next_block)
  {
    // Replaces the chain from SetUp with one in a folder of its own, whose store can report a
    // greater height than it has blocks.
    chain_rig_test::hooked_store &store = chain_rig_test::attach_hooked_chain(*this, {{1, 0, 0}},
                                                                              (root / "hooked").string());
    // Comes after the new chain is attached, since mint() writes to whatever store db() gives at
    // that moment.
    mint(300000);
    const proven_purchase elite("FOUNDER_ELITE_002");
    // The qualified call reads the true height, without the hook's addition. The offsets in the
    // loop are worked out from it.
    const uint64_t stored = store.BlockchainLMDB::height();
    struct case_t
    {
      uint64_t chain_height; // the next block's height
      bool fits;
    } cases[] = {{299999, false}, {300000, true}, {300001, true}};
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.chain_height);
      // Makes the store report the height wanted. If it really held 1 block, the first case would
      // add 299998 to report 299999, one short of the mint height of Elite II.
      store.added_height = c.chain_height - stored;
      cryptonote::tvk_nft_block_ids taken;
      std::string why;
      // The chain's lock is held just for the call that reads its state and is released before any
      // expectation runs.
      chain().lock();
      const bool fits = chain().check_tvk_nft_markers_for_next_block(elite.tx, taken, why);
      chain().unlock();
      EXPECT_EQ(c.fits, fits);
      // On success the id must also be entered in taken, the set that carries the purchases from
      // one pool transaction to the next; a refused one must leave no entry.
      EXPECT_EQ(c.fits, taken.purchased.count("FOUNDER_ELITE_002") == 1);
      // As the block check judges it at that height.
      EXPECT_EQ(c.fits, check({elite.tx}, c.chain_height, cryptonote::FAKECHAIN).ok);
    }
    // Puts the true height back before the rig is torn down.
    store.added_height = 0;
  }

  // Runs check and application in turn for two blocks, handing the accepted markers of the first
  // step to the second, then compares each record in full.
  TEST_F(nft_apply, accepted_markers_leave_their_owner_records_byte_for_byte)
  {
    const std::string alice = mainnet_address(), carol = mainnet_address();
    proven_purchase proven("FOUNDER_ELITE_001");
    for (uint64_t h : {100000, 200000, 100001})
      mint(h);
    const purchase_marker legacy = founder_purchase("FOUNDER_ELITE_001", proven.owner());
    const crypto::hash legacy_tx = hash_of_text("legacy");
    // Kept as a string because the record that replaces it must contain exactly these bytes in
    // hex.
    const std::string legacy_claim = cryptonote::build_tvk_nft_purchase_owner_record(legacy, legacy_tx, 150000);
    ASSERT_TRUE(cryptonote::tvk_nft::write_founder_claim(db(), legacy, legacy_claim));

    // Awards count unsigned below 200000, proofs are checked from the mint
    // height of Elite I on: two blocks.
    const transaction crown = marker_tx({founder_purchase("FOUNDER_CROWN_001", alice)});
    const transaction genesis = marker_tx({}, {genesis_award("GENESIS_0001", carol, 120000, 145000)});
    struct block_t
    {
      std::vector<transaction> txs;
      uint64_t height;
    };
    std::vector<std::string> lines;
    // The order counts: the second block is checked against a store that already holds the records
    // of the first.
    for (const block_t &b : {block_t{{crown, genesis}, 150000}, block_t{{proven.tx}, 204999}})
    {
      const verdict v = check(b.txs, b.height);
      ASSERT_TRUE(v.ok) << (v.lines.empty() ? "" : v.lines[0]);
      ASSERT_TRUE(cryptonote::store_tvk_nft_ownership_for_block(db(), b.height, hash_of_text("block"), v.purchases,
                                                                v.awards));
      // Collected after each application, because the check of the next block clears the log.
      for (const std::string &line : logs.messages("blockchain"))
        lines.push_back(line);
    }

    const std::string crown_tx = hex_of(cryptonote::get_transaction_hash(crown));
    const std::string proven_tx = hex_of(cryptonote::get_transaction_hash(proven.tx));
    const std::string genesis_tx = hex_of(cryptonote::get_transaction_hash(genesis));
    const std::string founder_amounts = ";price_tvk=500000;fee_tvk=1250;seller_receives_tvk=498750;sales_wallet=" +
                                        std::string(cryptonote::tvk_nft::founder_sales_wallet_address);
    EXPECT_EQ(owner_of("FOUNDER_CROWN_001"),
              "owner=" + alice + ";purchase_tx=" + crown_tx + ";purchase_height=150000" + founder_amounts);
    // The proven purchase keeps the owner's unproven claim it replaces.
    EXPECT_EQ(owner_of("FOUNDER_ELITE_001"), "owner=" + proven.owner() + ";purchase_tx=" + proven_tx +
                                               ";purchase_height=204999" + founder_amounts +
                                               ";purchase_version=2;previous_claim=" + hex_of(legacy_claim));
    EXPECT_EQ(owner_of("GENESIS_0001"), "owner=" + carol + ";award_tx=" + genesis_tx +
                                          ";award_height=150000;window_start=120000;window_end=145000;"
                                          "award_type=genesis_lottery;award_version=1");
    // Within a block the purchases are announced before the awards, and the first block comes
    // before the second. The full comparison also shows that neither height minted anything.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                "TVK NFT PURCHASED: FOUNDER_CROWN_001 owner " + alice + " tx <" + crown_tx + "> at height 150000",
                "TVK GENESIS NFT AWARDED: GENESIS_0001 owner " + carol + " tx <" + genesis_tx + "> at height 150000",
                "TVK NFT PURCHASED: FOUNDER_ELITE_001 owner " + proven.owner() + " tx <" + proven_tx +
                  "> at height 204999",
              }));
  }

  // The check passes on a free NFT, a record is planted, and the application then meets it. It
  // must fail at that record without overwriting it.
  TEST_F(nft_apply, an_owner_record_that_came_in_after_the_check_fails_the_application_there)
  {
    const std::string alice = mainnet_address(), carol = mainnet_address();
    for (uint64_t h : {100000, 100001})
      mint(h);
    const transaction crown = marker_tx({founder_purchase("FOUNDER_CROWN_001", alice)});
    const transaction genesis = marker_tx({}, {genesis_award("GENESIS_0001", carol)});
    // Differs from what the block would write, so an overwritten record would be noticed in the
    // comparison of owners.
    const std::string planted = "owner=mallory";
    struct case_t
    {
      const char *planted_for;
      std::string line;
      // What each NFT's owner record holds after the failure, which shows how far the writes had
      // come.
      const char *crown_owner, *genesis_owner; // "" for the record this block writes
    };
    // Purchases are written before awards. A planted Founder record therefore stops the block with
    // no Genesis record written, while a planted Genesis record is met after the purchase is
    // already in the store.
    const case_t cases[] = {
      {"FOUNDER_CROWN_001", "TVK NFT ownership record already existed unexpectedly for FOUNDER_CROWN_001", "owner=mallory",
       "<none>"},
      {"GENESIS_0001", "TVK Genesis NFT ownership record already existed unexpectedly for GENESIS_0001", "",
       "owner=mallory"},
    };
    for (const case_t &c : cases)
    {
      // Clears what the round before left, or the check below would refuse the block as already
      // owned. In the first round there is nothing to remove, and the call has to bear that.
      for (const char *id : {"FOUNDER_CROWN_001", "GENESIS_0001"})
        db().remove_tvk_nft_owner(id);
      const verdict v = check({crown, genesis}, 150000);
      ASSERT_TRUE(v.ok);
      // Must stand between check and application: planted any earlier, the check would see it and
      // the application would not be reached.
      ASSERT_TRUE(db().store_tvk_nft_owner(c.planted_for, planted));
      logs.take();
      EXPECT_FALSE(cryptonote::store_tvk_nft_ownership_for_block(db(), 150000, hash_of_text("b"), v.purchases, v.awards))
        << c.planted_for;
      const std::vector<std::string> lines = logs.messages("blockchain");
      ASSERT_FALSE(lines.empty());
      // Only the last line is fixed, because in the Genesis case the line for the written purchase
      // comes before the failure.
      EXPECT_EQ(lines.back(), c.line);
      // The writes stop at the failing record; the caller pops the block for
      // the ones before it.
      const std::string crown_owner = owner_of("FOUNDER_CROWN_001"), genesis_owner = owner_of("GENESIS_0001");
      // In the Genesis case the block's own purchase record stands here, and comparing its owner
      // field is enough, as another test compares such a record byte for byte.
      if (*c.crown_owner)
        EXPECT_EQ(crown_owner, c.crown_owner);
      else
        EXPECT_EQ(cryptonote::tvk_nft::get_record_field(crown_owner, "owner"), alice);
      EXPECT_EQ(genesis_owner, c.genesis_owner);
    }
  }
}
}  // namespace nft_apply_test
}
