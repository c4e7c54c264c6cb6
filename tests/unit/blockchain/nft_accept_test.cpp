// NFT markers through block acceptance: a purchase and an award joining the
// chain leave their owner records; an owner record that appears between the
// check and the writes takes the block out again; and a node killed inside
// those writes restarts over a store that holds none of that block.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "chain_rig.h"
#include "hex.h"
#include "hooked_store.h"
#include "nft/awards.h"
#include "nft/founder_claims.h"
#include "nft/nft_config.h"
#include "nft_blocks.h"
#include "hidden_child.h"

namespace
{
namespace nft_accept_test
{
namespace
{
  using chain_rig_test::chain_rig;
  using chain_rig_test::hooked_store;
  using chain_rig_test::made_block;
  using cryptonote::transaction;
  using nft_blocks::award_marker;
  using nft_blocks::fakechain_address;
  using nft_blocks::founder_purchase;
  using nft_blocks::genesis_award;
  using nft_blocks::mint_test_nfts;
  using nft_blocks::purchase_marker;

  // Version 1 takes the version-1 transactions that carry unproven purchases.
  const std::vector<chain_test::fork_row> forks = {{1, 0, 0}};

  std::string hex_of(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }


  std::string owner_of(cryptonote::BlockchainDB &db, const std::string &id)
  {
    std::string record;
    return db.get_tvk_nft_owner(id, record) ? record : "<none>";
  }

  // A block blob names its transactions by hash only. The supplement hands over their bodies under
  // those same hashes, so the block can be offered without putting the transactions in the pool
  // first.
  void fill_supplement(cryptonote::pool_supplement &supplement, const std::vector<transaction> &txs)
  {
    for (const transaction &tx : txs)
      supplement.txs_by_txid.emplace(cryptonote::get_transaction_hash(tx), std::make_pair(tx, cryptonote::tx_to_blob(tx)));
  }

  // The tail that both the record's fields and their order must match after purchase_height. The
  // amounts add up: 500000 less the fee of 1250 leaves the seller 498750.
  const std::string founder_amounts = ";price_tvk=500000;fee_tvk=1250;seller_receives_tvk=498750;sales_wallet=" +
                                      std::string(cryptonote::tvk_nft::founder_sales_wallet_address);

  // Fixture that joins the chain rig with a log capture. A test picks its store by calling either
  // attach_chain or hooked_chain before it touches pool() or db().
  class nft_accept : public chain_rig
  {
  protected:
    // The blockchain category has to pass INFO lines, because the tests search it for the purchase
    // message as well as for refusals.
    nft_accept() : logs("*:WARNING,blockchain:INFO,verify:INFO", {"blockchain", "verify", "default"}) {}

    // Attaches a chain whose store has hooks around its writes, then starts the pool and mints the
    // test NFTs. It returns void because ASSERT_TRUE leaves the function it stands in with a plain
    // return.
    void hooked_chain()
    {
      // The folder root/lmdb is fixed because the crash test passes it to the child and opens it
      // again. The last argument keeps its default here; the two places that open an already
      // filled folder pass false.
      store = &chain_rig_test::attach_hooked_chain(*this, forks, (root / "lmdb").string());
      ASSERT_TRUE(pool().init());
      mint_test_nfts(db());
    }

    // Not owned: it points into the chain attached by hooked_chain and stays null in a test that
    // uses attach_chain. It must be cleared before the node that holds the store is destroyed.
    hooked_store *store = nullptr;
    common_test::log_records logs;
  };

  // Goes through full acceptance twice: one block whose markers are good, compared with its stored
  // records byte for byte, and one that buys the same NFT again.
  TEST_F(nft_accept, a_block_with_a_purchase_and_an_award_stores_their_owner_records)
  {
    attach_chain(forks);
    ASSERT_TRUE(pool().init());
    mint_test_nfts(db());
    const std::string buyer = fakechain_address(), winner = fakechain_address();
    const transaction purchase = nft_blocks::legacy_tx(chain(), 1, rng, {founder_purchase("FOUNDER_CROWN_001", buyer)});
    // The window given here, 5 to 9, must come back in the stored record as window_start=5 and
    // window_end=9.
    const transaction award = nft_blocks::legacy_tx(chain(), 1, rng, {}, {genesis_award("GENESIS_0001", winner, 5, 9)});
    // Drops what the set-up logged, so the lines read below come from this block.
    logs.take();

    // The records and the log line carry the height at which the block joined, so the expected
    // strings are built from m.height and not from a fixed number.
    const made_block m = add_block({purchase, award});
    // Comparing the whole string pins field names, separators and order too, not just the values.
    EXPECT_EQ(owner_of(db(), "FOUNDER_CROWN_001"), "owner=" + buyer + ";purchase_tx=" +
                                                      hex_of(cryptonote::get_transaction_hash(purchase)) +
                                                      ";purchase_height=" + std::to_string(m.height) + founder_amounts);
    EXPECT_EQ(owner_of(db(), "GENESIS_0001"), "owner=" + winner + ";award_tx=" +
                                                 hex_of(cryptonote::get_transaction_hash(award)) + ";award_height=" +
                                                 std::to_string(m.height) +
                                                 ";window_start=5;window_end=9;award_type=genesis_lottery;award_version=1");
    const std::vector<std::string> lines = logs.messages("blockchain");
    const std::string bought = "TVK NFT PURCHASED: FOUNDER_CROWN_001 owner " + buyer + " tx <" +
                               hex_of(cryptonote::get_transaction_hash(purchase)) + "> at height " +
                               std::to_string(m.height);
    // Searched for and not compared as a full list, so other lines that the category logs while a
    // block joins do not matter.
    EXPECT_NE(std::find(lines.begin(), lines.end(), bought), lines.end());

    // The next purchase of the same NFT is refused before the store sees it.
    const transaction again = nft_blocks::legacy_tx(chain(), 1, rng, {founder_purchase("FOUNDER_CROWN_001", buyer)});
    const uint64_t height = db().height();
    // Only builds the block; the chain stays as it is until offer_block judges it. That is why the
    // height read just before can serve as the expected height after the refusal.
    const made_block refused = make_block_on_top({again});
    cryptonote::block_verification_context bvc{};
    cryptonote::pool_supplement supplement;
    fill_supplement(supplement, {again});
    logs.take();
    EXPECT_FALSE(offer_block(refused, bvc, supplement));
    EXPECT_TRUE(bvc.m_verification_failed);
    EXPECT_EQ(db().height(), height);
    const std::vector<std::string> refusal = logs.messages("blockchain");
    // The exact message shows that the ownership check refused the block, and not some other rule
    // that would also set m_verification_failed.
    EXPECT_NE(std::find(refusal.begin(), refusal.end(),
                        "TVK consensus: Founder NFT is already owned: FOUNDER_CROWN_001"),
              refusal.end());
  }

  // The marker check passes, the block is stored, and only then does the hook plant an owner
  // record. The owner write finds it, fails, and acceptance has to pop the block it had already
  // added.
  TEST_F(nft_accept, an_owner_record_planted_after_the_store_write_pops_the_block)
  {
    hooked_chain();
    const std::string buyer = fakechain_address(), winner = fakechain_address();
    const purchase_marker bought = founder_purchase("FOUNDER_CROWN_001", buyer);
    const award_marker awarded = genesis_award("GENESIS_0001", winner);
    const transaction purchase = nft_blocks::legacy_tx(chain(), 1, rng, {bought});
    const transaction award = nft_blocks::legacy_tx(chain(), 1, rng, {}, {awarded});
    const std::string purchase_tx = hex_of(cryptonote::get_transaction_hash(purchase));
    const std::string award_tx = hex_of(cryptonote::get_transaction_hash(award));
    // Baseline of the minted NFT records. Each failed round must give back exactly this list, so a
    // pop that took mints with it would show.
    const std::vector<std::string> nft_records = db().get_tvk_nft_records();

    // A writer that races the block to the same record, the one the block
    // itself would write: the block's own pop takes it away with the rest.
    struct case_t
    {
      const char *id;
      // Chooses which builder makes the planted record: the purchase form for the Founder NFT, the
      // award form for the Genesis one.
      bool purchase;
      std::string line;
    };
    const case_t cases[] = {
      {"FOUNDER_CROWN_001", true, "TVK NFT ownership record already existed unexpectedly for FOUNDER_CROWN_001"},
      // The purchase before it was written: the pop takes that back too.
      {"GENESIS_0001", false, "TVK Genesis NFT ownership record already existed unexpectedly for GENESIS_0001"},
    };
    // Both rounds build on the same tip, which works only if the round before left nothing behind.
    for (const case_t &c : cases)
    {
      const uint64_t height = db().height();
      const crypto::hash top = chain().get_tail_id();
      const made_block m = make_block_on_top({purchase, award});
      const std::string planted_record =
        c.purchase ? cryptonote::build_tvk_nft_purchase_owner_record(bought, cryptonote::get_transaction_hash(purchase),
                                                                     m.height)
                   : cryptonote::build_tvk_genesis_award_owner_record(awarded, cryptonote::get_transaction_hash(award),
                                                                      m.height);
      // Proves that the hook ran and the store took the record. Without it, a block refused
      // earlier for another reason could look like a pass.
      bool planted = false;
      // The lambda captures this round's locals by reference, so it must be removed from the store
      // before the round ends.
      store->after_add_block = [&](hooked_store &s, const cryptonote::block &b) {
        // The id test limits the planting to the block under test. The qualified call goes
        // straight to the LMDB class's own method, past anything hooked_store overrides.
        if (cryptonote::get_block_hash_value(b) == m.id)
          planted = s.BlockchainLMDB::store_tvk_nft_owner(c.id, planted_record);
      };
      cryptonote::block_verification_context bvc{};
      cryptonote::pool_supplement supplement;
    fill_supplement(supplement, {purchase, award});
      logs.take();
      EXPECT_FALSE(offer_block(m, bvc, supplement)) << c.id;
      // Cleared at once, since its references die with the round and the later block must join
      // without interference.
      store->after_add_block = nullptr;
      EXPECT_TRUE(planted) << c.id;
      EXPECT_TRUE(bvc.m_verification_failed) << c.id;
      EXPECT_FALSE(bvc.m_added_to_main_chain) << c.id;
      EXPECT_EQ(db().height(), height) << c.id;
      EXPECT_EQ(chain().get_tail_id(), top) << c.id;
      EXPECT_FALSE(db().block_exists(m.id)) << c.id;
      const std::vector<std::string> lines = logs.messages("blockchain");
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.id;
      // Both ids are checked in both rounds. When the Founder record is planted the award is never
      // reached; when the Genesis record is planted the purchase has already been written and must
      // be undone.
      EXPECT_EQ(owner_of(db(), "FOUNDER_CROWN_001"), "<none>") << c.id;
      EXPECT_EQ(owner_of(db(), "GENESIS_0001"), "<none>") << c.id;
      EXPECT_EQ(db().get_tvk_nft_records(), nft_records) << c.id;
    }

    // With nothing planted the same block joins.
    const made_block m = make_block_on_top({purchase, award});
    cryptonote::block_verification_context bvc{};
    cryptonote::pool_supplement supplement;
    fill_supplement(supplement, {purchase, award});
    // The control: the same two transactions are accepted now, so the planted records alone caused
    // the refusals above.
    EXPECT_TRUE(offer_block(m, bvc, supplement));
    EXPECT_TRUE(bvc.m_added_to_main_chain);
    EXPECT_EQ(cryptonote::tvk_nft::get_record_field(owner_of(db(), "FOUNDER_CROWN_001"), "purchase_tx"), purchase_tx);
    EXPECT_EQ(cryptonote::tvk_nft::get_record_field(owner_of(db(), "GENESIS_0001"), "award_tx"), award_tx);
  }

  // The child is this program started afresh, not a fork: a forked child
  // inherits the compute thread pool without its threads. It offers the block
  // the parent made and dies at the owner write of the NFT the environment
  // names.
  const char *const env_folder = "CORVAN_NFT_CRASH_FOLDER";
  // Carries an NFT id. The child kills itself when the store is about to write the owner of that
  // NFT.
  const char *const env_die = "CORVAN_NFT_CRASH_DIE_AT";
  // Carries the parent's pinned clock in microseconds, so that both processes judge the block at
  // the same time.
  const char *const env_now = "CORVAN_NFT_CRASH_NOW_US";
  // Both files lie beside the store's folder, not in it: the parent writes them to root, and the
  // child finds them through the parent path of root/lmdb.
  const char *const block_file = "block.blob";
  const char *const txs_file = "txs.blob"; // size-prefixed blobs

  // An unset variable reads as an empty one; the null from getenv must not reach the std::string
  // constructor.
  std::string env(const char *name)
  {
    const char *v = std::getenv(name);
    return v ? v : "";
  }

  // Looks the variable up on each call. std::stoull throws on empty text, so the variable has to
  // be set whenever this clock is installed.
  uint64_t child_now_us() { return std::stoull(env(env_now)); }

  // Binary mode keeps the bytes as written. A file that cannot be opened gives an empty string,
  // which the block parse in the child then turns into a test failure.
  std::string read_file(const boost::filesystem::path &path)
  {
    std::ifstream in(path.string(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // GoogleTest leaves out a DISABLED_ test unless told to run those too, and the folder check
  // skips it when someone does so by hand. The parent starts it by its full name.
  TEST(nft_crash_child, DISABLED_offers_the_block_and_dies)
  {
    if (env(env_folder).empty())
      GTEST_SKIP() << "only as the child of a durability test";
    // Installed before the chain opens, so the opening already runs on the parent's time.
    cryptonote::set_chain_clock_us(&child_now_us);
    const boost::filesystem::path folder(env(env_folder));
    chain_rig_test::block_maker maker;
    // Opens the store the parent has closed, with its blocks and mints in it; nothing is minted
    // again here.
    hooked_store &store = chain_rig_test::attach_hooked_chain(maker, forks, folder.string(), false);
    ASSERT_TRUE(maker.pool().init());
    const std::string die_at = env(env_die);
    // SIGKILL cannot be caught, so no destructor, commit or exit handler runs: the process ends
    // with the block's writes half done.
    store.before_owner_write = [&die_at](const std::string &id) {
      if (id == die_at)
        std::raise(SIGKILL);
    };

    made_block m;
    m.blob = read_file(folder.parent_path() / block_file);
    ASSERT_TRUE(cryptonote::parse_and_validate_block_from_blob(m.blob, m.b));
    const std::string all = read_file(folder.parent_path() / txs_file);
    std::vector<transaction> txs;
    // Each entry is an 8-byte size in the machine's own byte order, then that many bytes. A first
    // blob of 300 bytes is read from offset 8, and the next entry starts at 308. Fewer than 8
    // bytes left end the loop.
    for (size_t pos = 0; pos + 8 <= all.size();)
    {
      uint64_t size = 0;
      memcpy(&size, all.data() + pos, 8);
      transaction tx;
      // substr stops at the end of the data, so a file cut short yields a short blob, which the
      // assertion on the parse is there to catch.
      ASSERT_TRUE(cryptonote::parse_and_validate_tx_from_blob(all.substr(pos + 8, size), tx));
      txs.push_back(tx);
      pos += 8 + size;
    }
    cryptonote::block_verification_context bvc{};
    cryptonote::pool_supplement supplement;
    fill_supplement(supplement, txs);
    maker.offer_block(m, bvc, supplement);
    // 3 is neither the 0 of a passing run nor the code the parent waits for, so surviving shows up
    // there as a failure.
    std::exit(3); // alive: it never reached the write
  }

  // The parent prepares a block, records the state of its store, closes it, lets the child die
  // while adding that block, then reopens the same folder and compares.
  TEST_F(nft_accept, killed_inside_the_nft_writes_the_store_holds_none_of_the_block)
  {
    hooked_chain();
    const std::string alice = fakechain_address(), bob = fakechain_address(), carol = fakechain_address();
    const transaction first = nft_blocks::legacy_tx(chain(), 1, rng, {founder_purchase("FOUNDER_CROWN_001", alice)});
    const made_block joined = add_block({first});
    // A claim that was in the store before the crash, kept to show that recovery does not lose
    // older records along with the unfinished ones.
    const std::string first_claim = owner_of(db(), "FOUNDER_CROWN_001");
    ASSERT_NE(first_claim, "<none>");

    // The block that dies: a purchase whose claim is written, then an award
    // whose owner write never finishes.
    const transaction purchase = nft_blocks::legacy_tx(chain(), 1, rng, {founder_purchase("FOUNDER_ELITE_001", bob)});
    const transaction award = nft_blocks::legacy_tx(chain(), 1, rng, {}, {genesis_award("GENESIS_0001", carol)});
    // Built but not offered here, so the parent's chain stays at the tip on which the child will
    // try to add it.
    const made_block doomed = make_block_on_top({purchase, award});
    {
      // The inner scope closes both streams, which flushes them, before the child is started.
      std::ofstream out((root / block_file).string(), std::ios::binary);
      out << doomed.blob;
      std::ofstream txs((root / txs_file).string(), std::ios::binary);
      for (const transaction &tx : {purchase, award})
      {
        const cryptonote::blobdata blob = cryptonote::tx_to_blob(tx);
        // A fixed 64-bit type, because the child copies exactly 8 bytes back into one.
        const uint64_t size = blob.size();
        txs.write(reinterpret_cast<const char *>(&size), 8);
        txs << blob;
      }
    }
    const uint64_t height = db().height();
    const crypto::hash top = chain().get_tail_id();
    // Taken while the store is still open: the digests of its tables, for comparing content that
    // the named queries below would not reach.
    const db_test::table_digests before = db_test::digest_tables(store->environment());
    const std::vector<std::string> nft_records = db().get_tvk_nft_records();
    // The child works on the same folder, so this process lets go of it first. The pointer is
    // cleared before the node goes, as it would dangle afterwards.
    store = nullptr;
    node.reset();

    std::string output;
    int code = -1;
    ASSERT_TRUE(test_child::run_hidden_test(
        "unit_blockchain", "nft_crash_child.DISABLED_offers_the_block_and_dies",
        {std::string(env_folder) + "=" + (root / "lmdb").string(), std::string(env_die) + "=GENESIS_0001",
         std::string(env_now) + "=" + std::to_string(chain_rig_test::pinned_us().load())},
        output, code));
    // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137. Any other
    // code stops the test and prints the child's output.
    ASSERT_EQ(128 + SIGKILL, code) << "died where it should:\n" << output;

    store = &chain_rig_test::attach_hooked_chain(*this, forks, (root / "lmdb").string(), false);
    // The claim for FOUNDER_ELITE_001 had already gone to the store when the child died at
    // GENESIS_0001. Its batch was never committed, so not even that write may appear.
    EXPECT_EQ(db_test::digest_tables(store->environment()), before) << "no byte of the block's batch";
    EXPECT_EQ(db().height(), height);
    EXPECT_EQ(chain().get_tail_id(), top);
    EXPECT_TRUE(db().block_exists(joined.id));
    EXPECT_FALSE(db().block_exists(doomed.id));
    EXPECT_FALSE(db().tx_exists(cryptonote::get_transaction_hash(purchase)));
    // The records are those of the chain that is there.
    EXPECT_EQ(owner_of(db(), "FOUNDER_CROWN_001"), first_claim);
    EXPECT_EQ(owner_of(db(), "FOUNDER_ELITE_001"), "<none>");
    EXPECT_EQ(owner_of(db(), "GENESIS_0001"), "<none>");
    EXPECT_EQ(db().get_tvk_nft_records(), nft_records);
    EXPECT_TRUE(pool().init());

    // And the block joins after the restart.
    cryptonote::block_verification_context bvc{};
    cryptonote::pool_supplement supplement;
    fill_supplement(supplement, {purchase, award});
    // The block was built on the tip from before the crash, so it can join only if the reopened
    // chain ends at that same tip.
    EXPECT_TRUE(offer_block(doomed, bvc, supplement));
    EXPECT_EQ(cryptonote::tvk_nft::get_record_field(owner_of(db(), "GENESIS_0001"), "owner"), carol);
  }
}
}  // namespace nft_accept_test
}
