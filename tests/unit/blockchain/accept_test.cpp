// Main-chain acceptance over a real store: blocks that join the top, every
// way a block is refused with its log line and flags, and where the
// transactions a refused block took end: back in the pool, consumed from the
// supplement, or in the chain.
#include "accept_rig.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../tx_pool/pool_invariants.h"
#include "nft/awards.h"
#include "nft_blocks.h"
#include "cryptonote_basic/block_utils.h"
#include "hex.h"
#include "hidden_child.h"

namespace
{
namespace accept_test
{
namespace
{
  using chain_accept_test::access;
  using chain_accept_test::accept_rig;
  using chain_accept_test::rig_tx;
  using chain_rig_test::made_block;
  using cryptonote::block_verification_context;
  using cryptonote::pool_supplement;
  using cryptonote::transaction;

  // Gives a hash in its stream form, which the tests expect the log lines to carry, so an expected
  // line can be put together from a block's id.
  std::string bracketed(const crypto::hash &h)
  {
    std::ostringstream s;
    s << h;
    return s.str();
  }

  // The seven flags, in their order, as one comparable value.
  struct flags
  {
    // This order is relied on in three places: `of` fills the members by position, the constants
    // below list them by position, and the printer names them. In `failed_missing`, for example,
    // the seventh value is `missing`. A member added in the middle would silently shift every
    // constant.
    bool added = false, failed = false, orphaned = false, exists = false, partial = false, bad_pow = false,
         missing = false;
    static flags of(const block_verification_context &b)
    {
      return {b.m_added_to_main_chain, b.m_verification_failed, b.m_marked_orphaned, b.m_already_exists,
              b.m_partial_block_reward, b.m_bad_pow, b.m_missing_txs};
    }
    bool operator==(const flags &o) const
    {
      return added == o.added && failed == o.failed && orphaned == o.orphaned && exists == o.exists &&
             partial == o.partial && bad_pow == o.bad_pow && missing == o.missing;
    }
  };
  std::ostream &operator<<(std::ostream &o, const flags &f)
  {
    return o << "{added " << f.added << ", failed " << f.failed << ", orphaned " << f.orphaned << ", exists "
             << f.exists << ", partial " << f.partial << ", bad_pow " << f.bad_pow << ", missing " << f.missing
             << "}";
  }
  // No flag at all is also a possible outcome of a refusal: the rows for a failed difficulty, a
  // missing weight and a failed weight limit update return false with this value. The
  // alternative-chain row returns true with it.
  const flags none{};
  const flags failed{false, true};
  const flags failed_missing{false, true, false, false, false, false, true};
  const flags failed_bad_pow{false, true, false, false, false, true};
  // Trailing members keep their default of false, so naming the first is enough.
  const flags added{true};
  const flags exists{false, false, false, true};
  // A block found in the invalid-block set reports both failed and exists, while one found in the
  // chain reports exists alone.
  const flags exists_invalid{false, true, false, true};

  // Where a transaction is after the call.
  enum class ends
  {
    pool,
    supplement,
    chain,
    nowhere,
  };
  std::ostream &operator<<(std::ostream &o, ends e)
  {
    // Indexed by the enumerator's value, so the names must stay in the order of `ends`; a new
    // enumerator needs its name at the same position.
    const char *names[] = {"pool", "supplement", "chain", "nowhere"};
    return o << names[static_cast<int>(e)];
  }

  bool has_record(const std::vector<common_test::record> &records, const std::string &category, el::Level level,
                  const std::string &start)
  {
    // Matches category and level exactly but the message only by its beginning, because the tail
    // often holds values a row cannot predict, such as the computed proof-of-work hash. A message
    // shorter than `start` does not match.
    return std::any_of(records.begin(), records.end(), [&](const common_test::record &r) {
      return r.category == category && r.level == level && r.message.compare(0, start.size(), start) == 0;
    });
  }

  // What a row sets up: the block, the supplement and the context it goes
  // with, and how it is offered.
  struct offer_t
  {
    made_block m;
    pool_supplement supplement;
    // Starts with all flags cleared, so a flag seen after the call was set by the call, except
    // where a row's setup raises one beforehand.
    block_verification_context bvc{};
    bool direct = false; // handle_block_to_main_chain itself, not add_new_block
  };
  // One case of the table that `run_rows` executes. `line` and `what` only label failures; the
  // other members are the setup, the expected return value, flags, log record, resting places of
  // the two transactions and batch flag.
  struct row_t
  {
    const char *line;
    const char *what;
    // Runs before the height and the top are recorded, so a setup may itself store a block without
    // upsetting the check that a refused block leaves the chain unchanged.
    std::function<void(offer_t &)> setup;
    bool result;
    flags expected;
    const char *category;
    el::Level level;
    // A function rather than a string, because the expected line usually contains the block's id,
    // which exists only once the setup has built or resealed the block.
    std::function<std::string(const offer_t &)> log;
    ends p_ends, s_ends;
    bool batch_ok = true;
    // What else the row shows, after the call.
    std::function<void(const offer_t &)> also = nullptr;
  };

  // Fixture that adds a table runner to the rig. `run_rows` restores the starting conditions, lets
  // the row build its offer, sends it through `offer_in_batch`, and then compares flags, log,
  // chain and pool, using `where` to locate the two transactions. `reseal` is for rows that edit a
  // finished block.
  class chain_accept : public accept_rig
  {
  protected:
    // One block through the chain inside a one-block intake batch; the
    // batch-success flag as the block left it, before the clean-up.
    bool offer_in_batch(const std::function<bool()> &call, bool &batch_ok)
    {
      // Each prepare must be matched by one clean-up, on the throwing path as well; otherwise the
      // batch would stay open and the next row would start inside it.
      chain().prepare_handle_single_incoming_block(1000);
      bool r = false;
      try
      {
        r = call();
      }
      catch (...)
      {
        // The exception is passed on after the clean-up, so the test still fails on it, but with
        // the batch closed.
        chain().cleanup_handle_incoming_blocks();
        throw;
      }
      batch_ok = access::batch_success(chain());
      EXPECT_TRUE(chain().cleanup_handle_incoming_blocks());
      return r;
    }

    // Each row on the same chain, with `p` in the pool and `s` in no pool
    // before it; admissions at `version`.
    void run_rows(const std::vector<row_t> &rows, const rig_tx &p, const rig_tx &s, uint8_t version = 16)
    {
      // The rows share one chain and run in the order listed. Some depend on that: one reuses a
      // block an earlier row saved, and the joining rows move the top, so a row cannot be moved
      // without checking what it builds on.
      for (const row_t &row : rows)
      {
        SCOPED_TRACE(std::string(row.line) + ": " + row.what);
        // A row may have left `p` outside the pool. Once a block containing it has joined, the
        // first test is false and `p` is left alone, since a transaction of the chain is not
        // admitted again.
        if (!db().tx_exists(p.id) && !in_pool(p.id))
        {
          ASSERT_TRUE(admit(p, version));
        }
        // Rows that store and then pop a block, and the alternative-chain row, leave `s` in the
        // pool. It is flushed here so that the next block has to take it from the supplement.
        if (in_pool(s.id))
        {
          ASSERT_TRUE(chain().flush_txes_from_pool({s.id}));
        }
        offer_t o;
        row.setup(o);
        // Read after the setup, because the row with generated coins near 2^64 stores a block of
        // its own first; an earlier reading would count that block as well.
        const uint64_t height_before = db().height();
        const crypto::hash top_before = chain().get_tail_id();
        // Checked a second time because a setup that loads a pre-validated list empties the pool,
        // which would leave the block's `p` unknown.
        if (!db().tx_exists(p.id) && !in_pool(p.id))
        {
          ASSERT_TRUE(admit(p, version)) << "the compiled-in list empties the pool";
        }
        // Capturing starts only now, so lines caused by the setup or by admitting `p` cannot
        // satisfy the row's expectation.
        common_test::log_records logs("blockchain:TRACE,verify:TRACE,global:INFO", {"blockchain", "verify", "global"});
        bool batch_ok = true;
        const bool r = offer_in_batch(
            [&]() {
              // The direct call passes the block's id explicitly and goes straight to main-chain
              // handling, which lets a row offer a block that `add_new_block` would send
              // elsewhere.
              return o.direct ? access::to_main_chain(chain(), o.m.b, o.m.id, o.bvc, o.supplement)
                              : chain().add_new_block(o.m.b, o.bvc, o.supplement);
            },
            batch_ok);
        // Taken before the checks below, which query the chain and the pool and could add records
        // of their own.
        const std::vector<common_test::record> records = logs.take();
        // The hooks must be gone before the checks read the store. In the first row `tx_exists`
        // throws for `s`, and `where` asks exactly that question.
        store->clear_hooks();

        EXPECT_EQ(row.result, r);
        EXPECT_EQ(row.expected, flags::of(o.bvc));
        const std::string line = row.log(o);
        EXPECT_TRUE(has_record(records, row.category, row.level, line)) << row.category << ": " << line;
        // Only the short-supplement rows expect a debug record. For them the same text must not
        // also appear as a verification error.
        if (row.level == el::Level::Debug)
        {
          EXPECT_FALSE(has_record(records, "verify", el::Level::Error, line)) << "a short supplement's miss is no error";
        }
        EXPECT_EQ(row.p_ends, where(p, o.supplement)) << "the pool's transaction";
        EXPECT_EQ(row.s_ends, where(s, o.supplement)) << "the supplement's transaction";
        EXPECT_EQ(row.batch_ok, batch_ok) << "the batch-success flag";
        EXPECT_EQ("", pool_test::pool_invariant_faults(pool(), chain())) << "the pool agrees with the store";
        // Decided by the added flag and not by the return value: the alternative-chain row returns
        // true, yet height and top must stay the same.
        if (row.expected.added)
        {
          EXPECT_EQ(height_before + 1, db().height());
          EXPECT_EQ(o.m.id, chain().get_tail_id());
        }
        else
        {
          EXPECT_EQ(height_before, db().height()) << "a block that did not join leaves the chain as it was";
          EXPECT_EQ(top_before, chain().get_tail_id());
        }
        if (row.also)
          row.also(o);

        // Undoes what a setup may have changed for the whole chain: a difficulty of 2^120, a
        // checkpoint or a pre-validated list. Left in place, any of them would make later rows
        // fail for the wrong reason.
        access::set_fixed_difficulty(chain(), 1);
        access::points(chain()) = cryptonote::checkpoints();
        access::forget_hash_list(chain());
      }
    }

    // To be called after any edit of a finished block. The cached hash is dropped first, since the
    // id would otherwise still be that of the old contents; then blob, id and the `known` entry
    // are renewed. Expected log lines use `m.id`, so a missed reseal shows up as a line not found.
    void reseal(made_block &m)
    {
      m.b.invalidate_hashes();
      m.blob = cryptonote::block_to_blob(m.b);
      m.id = cryptonote::get_block_hash_value(m.b);
      known[m.id] = m;
    }

    // The first match wins, in the order chain, pool, supplement. A transaction still in the
    // supplement but already in the chain counts as chain, as when an accepted block is offered
    // again; `nowhere` means it was taken from the supplement and not kept.
    ends where(const rig_tx &t, const pool_supplement &s)
    {
      if (db().tx_exists(t.id))
        return ends::chain;
      if (in_pool(t.id))
        return ends::pool;
      if (s.txs_by_txid.count(t.id))
        return ends::supplement;
      return ends::nowhere;
    }
  };

  // The plain success path, checked against the values the rig computed for each block: coins,
  // cumulative difficulty and weight.
  TEST_F(chain_accept, blocks_on_the_top_join_the_main_chain)
  {
    attach_chain({{1, 0, 0}});
    common_test::log_records logs("blockchain:INFO", {"blockchain"});
    // `h` is the height the new block gets. The chain starts with the genesis block alone, so the
    // first pass stores at height 1 and leaves a store height of 2.
    for (uint64_t h = 1; h <= 3; ++h)
    {
      const made_block m = make_block_on_top();
      block_verification_context bvc{};
      pool_supplement supplement;
      ASSERT_TRUE(offer_block(m, bvc, supplement));
      EXPECT_EQ(added, flags::of(bvc));
      EXPECT_EQ(h + 1, db().height());
      EXPECT_EQ(m.id, chain().get_tail_id());
      EXPECT_EQ(m.coins, db().get_block_already_generated_coins(h));
      EXPECT_EQ(m.cumulative_difficulty, db().get_block_cumulative_difficulty(h));
      // Without transactions the block weighs its miner transaction.
      EXPECT_EQ(cryptonote::compute_transaction_weight(m.b.miner_tx), db().get_block_weight(h));
    }
    const std::vector<std::string> lines = logs.messages("blockchain");
    // The top after the loop is the third block, hence the height 3 expected below. The prefix
    // stops at the opening bracket because the proof-of-work hash is not known here.
    const std::string start = "+++++ BLOCK SUCCESSFULLY ADDED\nid:\t" + bracketed(chain().get_tail_id()) + "\nPoW:\t<";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
      return l.compare(0, start.size(), start) == 0 && l.find("\nHEIGHT 3, difficulty:\t1\nblock reward: ") !=
                                                           std::string::npos;
    }));
  }

  // Every way out of the acceptance, on one chain that each refusal must
  // leave as it was: the pool transaction `p` and the supplement transaction
  // `s` are offered with every block unless the row says otherwise.
  TEST_F(chain_accept, every_refusal_with_its_line_flags_and_where_the_transactions_end)
  {
    // The fork table starts at the genesis block's version: popped
    // transactions go back to the pool under the table's version of their
    // height.
    attach_seamed({{1, 0, 0}, {16, 1, 0}});
    ASSERT_TRUE(pool().init());
    tx_checks_chain::built_tx p_built;
    // `p_built` is kept for two later uses: `respend` makes a second spend from it, and its
    // `members_height` leads to a transaction that is already stored.
    const rig_tx p = modern_tx(p_built);
    const rig_tx s = modern_tx();
    tx_checks_chain::built_tx bad_built;
    const rig_tx bad = modern_tx(bad_built, true);
    const rig_tx double_spend = respend(p_built);
    // A fixed seed gives the same two transactions in every run. They are drawn one after the
    // other from one generator. `unknown` is listed in blocks but never supplied, while `junk` is
    // supplied but never listed.
    std::mt19937_64 junk_rng(7);
    const rig_tx unknown = chain_accept_test::as_rig_tx(tx_samples::random_v2(junk_rng, rct::rct_type_bulletproof_plus, 1, 2, 2));
    const rig_tx junk = chain_accept_test::as_rig_tx(tx_samples::random_v2(junk_rng, rct::rct_type_bulletproof_plus, 1, 2, 2));
    // A transaction of the chain: one of the ring-member holders.
    const crypto::hash stored_id = db().get_block_from_height(p_built.members_height).tx_hashes.at(0);
    const transaction stored = db().get_tx(stored_id);
    // Starts as a copy of `s` and so keeps its id; only the transaction and its blob are replaced.
    // Parsing just the base part yields the pruned form, which is then serialised again so that
    // blob and transaction agree.
    rig_tx pruned_s = s;
    ASSERT_TRUE(cryptonote::parse_and_validate_tx_base_from_blob(s.blob, pruned_s.tx));
    ASSERT_TRUE(pruned_s.tx.pruned);
    pruned_s.blob = cryptonote::tx_to_blob(pruned_s.tx);

    // An award of a Genesis NFT, not minted until a row mints it.
    cryptonote::account_base winner;
    winner.generate();
    const rig_tx award = chain_accept_test::as_rig_tx(nft_blocks::spendable_tx(
        chain(), 16, rng, {}, {nft_blocks::genesis_award("GENESIS_0001", winner.get_public_address_str(cryptonote::FAKECHAIN))}));
    // Can be called repeatedly, since it stores the record only when none is found. The row that
    // expects an unminted NFT has to come before the first row that calls it.
    auto mint = [&]() {
      std::string record;
      if (!db().get_tvk_nft_record("GENESIS_0001", record))
        cryptonote::store_tvk_nft_for_height(db(), 100001, crypto::cn_fast_hash("mint", 4), true);
    };
    auto with_award = [&](offer_t &o) {
      // `p` is listed but not supplied, so one block draws on both sources: `p` from the pool, `s`
      // and the award from the supplement.
      o.m = make_block_on_top({p.tx, s.tx, award.tx});
      supply(o.supplement, s);
      supply(o.supplement, award);
    };
    auto owner_write_throws = [](const std::string &) { throw std::runtime_error("injected owner write failure"); };

    std::vector<cryptonote::txpool_event> events;
    // Collects events across all rows; the accepting row clears the list just before its own call.
    // The callback refers to a local vector, which is why it is replaced by an empty one before
    // the test returns.
    chain().set_txpool_notify([&](std::vector<cryptonote::txpool_event> e) {
      events.insert(events.end(), e.begin(), e.end());
    });

    // The height at which the next block would be stored. It stays right for every row up to the
    // first one that joins, because refusals and alternative blocks do not change the height; the
    // rows after that do not use it.
    const uint64_t H = db().height();
    made_block accepted_block;
    made_block invalid_block;

    auto top_block = [&](const std::vector<transaction> &txs) { return make_block_on_top(txs); };
    auto usual = [&](offer_t &o) {
      o.m = top_block({p.tx, s.tx});
      supply(o.supplement, s);
    };
    // Builds the expected line from the text on either side of the id. It keeps plain pointers to
    // its arguments, so they must outlive the table, as string literals do.
    auto id_line = [](const char *before, const char *after) {
      return [before, after](const offer_t &o) { return std::string(before) + bracketed(o.m.id) + after; };
    };
    auto text = [](const char *t) { return [t](const offer_t &) { return std::string(t); }; };
    using el::Level;

    const std::vector<row_t> rows = {
        {"L820", "an exception inside the transaction loop",
         [&](offer_t &o) {
           usual(o);
           // Set after `usual` has built the block, and throws for `s` alone, so the failure
           // strikes partway through the block. `s` is still in the supplement afterwards.
           store->on_tx_exists = [&](const crypto::hash &h) {
             if (h == s.id)
               throw std::runtime_error("injected store failure");
           };
         },
         false, failed, "blockchain", Level::Error, text("Exception at [add_new_block], what=injected store failure"),
         ends::pool, ends::supplement},
        {"L821", "a previous id that is not the top",
         [&](offer_t &o) {
           // The top is at H - 1, so a block built on H - 2 is a sibling of the top.
           // `add_new_block` would give it to alternative handling, as a later row shows; only the
           // direct call reaches the check of the previous id.
           o.m = make_block(db().get_block_hash_from_height(H - 2), {p.tx, s.tx});
           supply(o.supplement, s);
           o.direct = true;
         },
         false, failed, "verify", Level::Error, id_line("Block with id: ", "\nhas wrong prev_id: "), ends::pool,
         ends::supplement},
        {"L822", "a version the fork state refuses",
         [&](offer_t &o) {
           usual(o);
           // The table requires version 16 from height 1 on, so 15 is one too old. The version is
           // part of the hashed header, hence the reseal.
           o.m.b.major_version = 15;
           reseal(o.m);
         },
         false, failed, "verify", Level::Error, id_line("Block with id: ", "\nhas old version: 15\ncurrent: 16"),
         ends::pool, ends::supplement},
        {"L823", "a timestamp more than two hours ahead",
         [&](offer_t &o) {
           // Two hours are 7200 seconds, so 7201 is just past the limit.
           o.m = make_block_on_top({p.tx, s.tx}, now() + 7201);
           supply(o.supplement, s);
         },
         false, failed, "verify", Level::Error, id_line("Block with id: ", "\nhas invalid timestamp: "), ends::pool,
         ends::supplement},
        {"L824", "a difficulty of 0",
         [&](offer_t &o) {
           usual(o);
           access::fail_next_difficulty(chain());
         },
         false, none, "blockchain", Level::Error, text("!!!!!!!!! difficulty overhead !!!!!!!!!"), ends::pool,
         ends::supplement},
        {"L825/L863", "a pre-validated height listing another block, under a difficulty no hash meets",
         [&](offer_t &o) {
           usual(o);
           // The list names a different block, one without transactions, for this height. With no
           // hash able to meet 2^120, the expected flags still lack bad_pow: the mismatch with the
           // list decides, not the proof of work.
           vouch_for(make_block_on_top({}), 0);
           access::set_fixed_difficulty(chain(), cryptonote::difficulty_type(1) << 120);
         },
         false, failed, "verify", Level::Error, id_line("Block with id is INVALID: ", ", expected <"), ends::pool,
         ends::supplement},
        {"L826", "a proof of work below the difficulty",
         [&](offer_t &o) {
           usual(o);
           // The same difficulty as in the row above but with no list loaded, so the proof of work
           // itself is judged and bad_pow is expected as well.
           access::set_fixed_difficulty(chain(), cryptonote::difficulty_type(1) << 120);
         },
         false, failed_bad_pow, "verify", Level::Error, id_line("Block with id: ", "\ndoes not have enough proof of work: <"),
         ends::pool, ends::supplement},
        {"L827", "a checkpoint of another block at its height",
         [&](offer_t &o) {
           usual(o);
           // No block here has this made-up id, so the checkpoint at H contradicts whatever is
           // offered there.
           ASSERT_TRUE(access::points(chain()).add_checkpoint(H, std::string(64, 'a')));
         },
         false, failed, "blockchain", Level::Error, text("CHECKPOINT VALIDATION FAILED"), ends::pool, ends::supplement},
        {"L828", "a miner transaction of the wrong height",
         [&](offer_t &o) {
           usual(o);
           // The block itself belongs at H; its miner transaction now claims H + 1.
           boost::get<cryptonote::txin_gen>(o.m.b.miner_tx.vin[0]).height = H + 1;
           reseal(o.m);
         },
         false, failed, "verify", Level::Error, id_line("Block with id: ", " failed to pass prevalidation"),
         ends::pool, ends::supplement},
        {"L829", "a supplement with a transaction that fails the non-input checks",
         [&](offer_t &o) {
           usual(o);
           // `junk` is not listed in the block. The refusal shows that the supplement is checked
           // as a whole, before `s` is taken out of it.
           supply(o.supplement, junk);
         },
         false, failed, "verify", Level::Error,
         id_line("Pool supplement provided for block with id: ", " failed to pass validation"), ends::pool,
         ends::supplement},
        {"L830", "a transaction the chain already holds",
         [&](offer_t &o) {
           // The stored transaction comes last, so `p` and `s` have already been taken when the
           // refusal comes. `p` goes back to the pool, but `s` came from the supplement and ends
           // nowhere.
           o.m = top_block({p.tx, s.tx, stored});
           supply(o.supplement, s);
         },
         false, failed, "blockchain", Level::Error,
         [&](const offer_t &o) {
           return "Block with id: " + bracketed(o.m.id) +
                  " attempting to add transaction already in blockchain with id: " + bracketed(stored_id);
         },
         ends::pool, ends::nowhere},
        {"L831/L864", "a transaction in neither pool nor supplement, the supplement short of the block's count",
         [&](offer_t &o) {
           // One transaction supplied against three listed: a short supplement, whose miss is
           // logged at debug level only.
           o.m = top_block({p.tx, s.tx, unknown.tx});
           supply(o.supplement, s);
         },
         false, failed_missing, "blockchain", Level::Debug,
         id_line("Block with id: ", " has at least one unknown transaction with id: "), ends::pool, ends::nowhere},
        {"L831", "a transaction in neither pool nor supplement, the supplement as large as the block",
         [&](offer_t &o) {
           // Two supplied and two listed, so the supplement is not short and the miss is an error.
           // `s` is not in the block and stays in the supplement; `p` is both supplied and pooled,
           // and must still be in the pool.
           o.m = top_block({p.tx, unknown.tx});
           supply(o.supplement, s);
           supply(o.supplement, p);
         },
         false, failed_missing, "verify", Level::Error,
         id_line("Block with id: ", " has at least one unknown transaction with id: "), ends::pool,
         ends::supplement},
        {"L866", "the same transaction listed twice",
         [&](offer_t &o) {
           // The first mention takes `s` out of the supplement, so the second finds it in neither
           // place and is reported as missing.
           o.m = top_block({p.tx, s.tx, s.tx});
           supply(o.supplement, s);
         },
         false, failed_missing, "blockchain", Level::Debug,
         id_line("Block with id: ", " has at least one unknown transaction with id: "), ends::pool, ends::nowhere},
        {"L832", "a transaction whose ring signature does not verify",
         [&](offer_t &o) {
           o.m = top_block({p.tx, s.tx, bad.tx});
           supply(o.supplement, s);
           supply(o.supplement, bad);
           // Saved for the next row, which offers the same block again, and for the check of the
           // invalid-block set at the end of the test.
           invalid_block = o.m;
         },
         false, failed, "verify", Level::Error,
         [&](const offer_t &o) {
           return "Block with id " + bracketed(o.m.id) + " added as invalid because of wrong inputs in transactions";
         },
         ends::pool, ends::nowhere},
        {"L819/L861", "a block the invalid-block set holds",
         [&](offer_t &o) {
           o.m = invalid_block;
           // The block is recognised before its transactions are looked at, so `s` remains in the
           // supplement.
           supply(o.supplement, s);
         },
         false, exists_invalid, "blockchain", Level::Trace, id_line("block with id = ", " already exists"),
         ends::pool, ends::supplement},
        {"L833", "a pruned transaction at a pre-validated height without a listed weight",
         [&](offer_t &o) {
           o.m = top_block({p.tx, s.tx});
           supply(o.supplement, pruned_s);
           // The 0 leaves the height without a listed weight. A pruned transaction cannot be
           // weighed from its own blob, so the block is refused, though without a failed flag.
           vouch_for(o.m, 0);
         },
         false, none, "blockchain", Level::Error,
         [&](const offer_t &) {
           return "Block at " + std::to_string(H) + " is pruned, but we do not have a weight for it";
         },
         ends::pool, ends::nowhere},
        {"L834", "a miner transaction that pays one unit too much",
         [&](offer_t &o) {
           usual(o);
           // The smallest possible overpayment. The reward can be judged only once the fees are
           // known, so `s` has already been taken from the supplement by then.
           o.m.b.miner_tx.vout[0].amount += 1;
           reseal(o.m);
         },
         false, failed, "verify", Level::Error, id_line("Block with id: ", " has incorrect miner transaction"),
         ends::pool, ends::nowhere},
        {"L835", "an award of an NFT not minted yet", with_award, false, failed, "blockchain", Level::Error,
         text("TVK consensus: Genesis NFT is not minted yet: GENESIS_0001"), ends::pool, ends::nowhere},
        {"L873", "the store throws inside the owner writes: handled as a refused owner record",
         [&](offer_t &o) {
           with_award(o);
           mint();
           // The owner writes come after the block has been stored, so the refusal has to pop it
           // again. Popped transactions return to the pool, which is why `s` ends there and not
           // nowhere.
           store->before_owner_write = owner_write_throws;
         },
         false, failed, "blockchain", Level::Error,
         [](const offer_t &o) {
           return "Exception while writing the NFT records of block " + bracketed(o.m.id) +
                  ": injected owner write failure";
         },
         ends::pool, ends::pool},
        {"L873", "the same, and the pop of the stored block throws too",
         [&](offer_t &o) {
           with_award(o);
           mint();
           store->before_owner_write = owner_write_throws;
           // With the pop failing as well, the batch must be marked unsuccessful. The height check
           // after the clean-up still expects the old chain, so the stored block has to disappear
           // with the batch.
           store->on_pop_block = []() { throw std::runtime_error("injected pop failure"); };
         },
         false, failed, "blockchain", Level::Error,
         [](const offer_t &o) { return "Failed to pop refused block " + bracketed(o.m.id) + ": injected pop failure"; },
         ends::pool, ends::nowhere, false},
        {"L836", "a context that arrives with verification-failed set",
         [&](offer_t &o) {
           usual(o);
           // The flag is set before the call, so the expected value is the caller's own. The block
           // is otherwise good and is refused at a late step, after `s` was taken.
           o.bvc.m_verification_failed = true;
         },
         false, failed, "blockchain", Level::Error, text("Blocks that failed verification should not reach here"),
         ends::pool, ends::nowhere},
        {"L837", "a key image spent twice in the block: the store throws",
         [&](offer_t &o) {
           // `double_spend` is made from the same inputs as `p`. The conflict surfaces as an
           // exception in the store's write, which also marks the batch as failed.
           o.m = top_block({p.tx, s.tx, double_spend.tx});
           supply(o.supplement, s);
           supply(o.supplement, double_spend);
         },
         false, failed, "blockchain", Level::Error, id_line("Error adding block with hash: ", " to blockchain, what = "),
         ends::pool, ends::nowhere, false},
        {"L838", "the weight limit update fails after the store write",
         [&](offer_t &o) {
           // The block is already stored when the limit update throws, so it is popped and `s`
           // returns to the pool. No flag is raised; the return value alone tells of the refusal.
           usual(o);
           store->on_add_max_block_size = [&]() {
             store->on_add_max_block_size = nullptr;
             throw std::runtime_error("injected weight limit failure");
           };
         },
         false, none, "blockchain", Level::Error, text("Failed to update next cumulative weight limit"), ends::pool,
         ends::pool},
        {"L839", "an owner record that came in between the check and the writes",
         [&](offer_t &o) {
           with_award(o);
           mint();
           // Runs once the block is in the store, after the award has passed its check and before
           // its owner record is written. The qualified call goes to the base class's own
           // function.
           store->after_add_block = [](chain_rig_test::hooked_store &st, const cryptonote::block &) {
             st.BlockchainLMDB::store_tvk_nft_owner("GENESIS_0001", "owner=mallory");
           };
         },
         false, failed, "blockchain", Level::Error,
         text("TVK Genesis NFT ownership record already existed unexpectedly for GENESIS_0001"), ends::pool, ends::pool},
        {"L862", "a block off the top, with added-to-main-chain set by the caller",
         [&](offer_t &o) {
           o.m = make_block(db().get_block_hash_from_height(db().height() - 2), {});
           supply(o.supplement, s);
           // The caller's flag must be cleared: the block takes the alternative path, returns
           // true, and ends with no flag set.
           o.bvc.m_added_to_main_chain = true;
         },
         // Alternative handling keeps the supplement's transactions in the pool.
         true, none, "blockchain", Level::Trace, text("Blockchain::handle_alternative_block"), ends::pool,
         ends::pool, true,
         [&](const offer_t &o) {
           int where = -1;
           EXPECT_TRUE(chain().have_block(o.m.id, &where));
           EXPECT_EQ(cryptonote::Blockchain::BLOCK_FOUND_ALT_CHAIN, where);
         }},
        {"L789", "a block that passes every check",
         [&](offer_t &o) {
           usual(o);
           accepted_block = o.m;
           // Drops the events of earlier rows and the one for `p`, which was admitted before this
           // setup ran.
           events.clear();
         },
         true, added, "blockchain", Level::Info, id_line("+++++ BLOCK SUCCESSFULLY ADDED\nid:\t", "\nPoW:\t<"),
         ends::chain, ends::chain, true,
         [&](const offer_t &) {
           // The pool's transaction was announced when the pool took it in.
           ASSERT_EQ(1u, events.size()) << "one event: the supplement's transaction";
           // Reading the first element relies on the size assertion above, which ends this check
           // if the list is empty.
           EXPECT_EQ(s.id, events[0].hash);
           EXPECT_EQ(s.blob.size(), events[0].blob_size);
           EXPECT_EQ(cryptonote::get_transaction_weight(s.tx, s.blob.size()), events[0].weight);
           EXPECT_TRUE(events[0].res);
         }},
        {"L819/L861", "the same block again",
         [&](offer_t &o) {
           o.m = accepted_block;
           supply(o.supplement, s);
         },
         false, exists, "blockchain", Level::Trace, id_line("block with id = ", " already exists"), ends::chain,
         ends::chain},
        {"L860", "a block without transactions",
         [&](offer_t &o) { o.m = top_block({}); }, true, added, "blockchain", Level::Info,
         id_line("+++++ BLOCK SUCCESSFULLY ADDED\nid:\t", "\nPoW:\t<"), ends::chain, ends::chain, true,
         [&](const offer_t &o) {
           EXPECT_EQ(cryptonote::compute_transaction_weight(o.m.b.miner_tx), db().get_block_weight(o.m.height));
           EXPECT_EQ(o.m.coins, db().get_block_already_generated_coins(o.m.height)) << "no fees";
         }},
        {"L867", "generated coins near 2^64",
         [&](offer_t &o) {
           made_block rich = top_block({});
           // Only 10 units remain below 2^64 - 1. The next block's reward would pass that, and the
           // expected total is exactly the maximum, so the sum stops there and does not wrap
           // round. `rich` is written straight to the store, and the offered block is built
           // afterwards so that it links to it.
           rich.coins = std::numeric_limits<uint64_t>::max() - 10;
           store_block(rich);
           o.m = top_block({});
         },
         true, added, "blockchain", Level::Info, id_line("+++++ BLOCK SUCCESSFULLY ADDED\nid:\t", "\nPoW:\t<"),
         ends::chain, ends::chain, true,
         [&](const offer_t &o) {
           EXPECT_EQ(std::numeric_limits<uint64_t>::max(), db().get_block_already_generated_coins(o.m.height));
         }},
    };

    run_rows(rows, p, s);
    chain().set_txpool_notify({});

    // The refused block with wrong inputs is remembered, and only that one.
    EXPECT_EQ(1u, access::invalid(chain()).size());
    EXPECT_EQ(1u, access::invalid(chain()).count(invalid_block.id));
  }
}

namespace
{
  // Unlike `has_record` this ignores the level, and it returns a count, so a test can require a
  // line exactly once or not at all.
  size_t count_starting(const std::vector<common_test::record> &records, const std::string &category,
                        const std::string &start)
  {
    return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const common_test::record &r) {
      return r.category == category && r.message.compare(0, start.size(), start) == 0;
    }));
  }

  // The genesis block on an empty store, and which version changes
  // revalidate the pool: the one the genesis block causes does not.
  TEST_F(chain_accept, the_genesis_block_on_an_empty_store_and_the_version_changes_after_it)
  {
    // The last argument leaves the store without a genesis block, as the height check below
    // confirms. Version 2 applies from height 1 and version 3 from height 3, so the first change
    // falls right after the genesis block.
    attach_seamed({{1, 0, 0}, {2, 1, 0}, {3, 3, 0}}, "lmdb", false);
    ASSERT_TRUE(pool().init());
    ASSERT_EQ(0u, db().height());
    chain().set_show_time_stats(true);
    common_test::log_records logs("blockchain:INFO,global:INFO", {"blockchain", "global"});

    const made_block g = genesis();
    EXPECT_EQ(chain().get_tail_id(), g.b.prev_id) << "the genesis block links to the empty store's top";
    block_verification_context bvc{};
    pool_supplement none_supplied;
    bool batch_ok = false;
    // The genesis block goes through the same entry point and batch as any other block, with an
    // empty supplement.
    ASSERT_TRUE(offer_in_batch([&]() { return chain().add_new_block(g.b, bvc, none_supplied); }, batch_ok));
    EXPECT_EQ(added, flags::of(bvc));
    EXPECT_EQ(1u, db().height());
    EXPECT_EQ(g.coins, db().get_block_already_generated_coins(0)) << "nothing was generated before it";
    EXPECT_EQ(1u, db().get_block_cumulative_difficulty(0)) << "its own difficulty alone";
    known[g.id] = g;
    std::vector<common_test::record> records = logs.take();
    EXPECT_EQ(0u, count_starting(records, "global", "Validating txpool for v"))
        << "the version moved to 2 with the genesis block, and N = 1";
    EXPECT_EQ(1u, count_starting(records, "blockchain", "+++++ BLOCK SUCCESSFULLY ADDED\nid:\t" + bracketed(g.id) +
                                                             "\nPoW:\t<"));
    EXPECT_EQ(1u, count_starting(records, "blockchain", "Height: 1 coinbase weight: "));

    add_block(); // height 1, version 2
    EXPECT_EQ(0u, count_starting(logs.take(), "global", "Validating txpool for v"));
    // With heights 0 to 2 stored, the next block falls under version 3, and this change must
    // revalidate the pool exactly once.
    add_block(); // height 2: the version for height 3 is 3
    EXPECT_EQ(1u, count_starting(logs.take(), "global", "Validating txpool for v3"));
  }

  // The compiled-in list of a test build: a listed block is taken on its id
  // alone, without its proof of work or its transactions' inputs, and its
  // pruned transactions weigh what the list says; a height the list covers
  // without an id is verified in full.
  TEST_F(chain_accept, a_height_the_compiled_in_list_vouches_for)
  {
    attach_seamed({{1, 0, 0}});
    const rig_tx t = legacy_transfer();
    rig_tx pruned = t;
    ASSERT_TRUE(cryptonote::parse_and_validate_tx_base_from_blob(t.blob, pruned.tx));
    ASSERT_TRUE(pruned.tx.pruned);
    pruned.blob = cryptonote::tx_to_blob(pruned.tx);

    const made_block m = make_block_on_top({t.tx});
    // The weight 4321 is arbitrary and not computed from the block, so finding it in the store
    // later proves that it came from the list.
    vouch_for(m, 4321);
    // No hash meets it: only a block that skips the proof of work passes.
    access::set_fixed_difficulty(chain(), cryptonote::difficulty_type(1) << 120);
    common_test::log_records logs("blockchain:INFO,verify:INFO", {"blockchain", "verify"});
    block_verification_context bvc{};
    pool_supplement supplement;
    supply(supplement, pruned);
    ASSERT_TRUE(offer_block(m, bvc, supplement));
    EXPECT_EQ(added, flags::of(bvc));
    EXPECT_EQ(4321u, db().get_block_weight(m.height));
    EXPECT_TRUE(db().tx_exists(t.id));
    EXPECT_EQ(0u, count_starting(logs.take(), "verify", "No pre-validated hash"));

    // A list that names no block at the next height: verified in full.
    access::forget_hash_list(chain());
    // 512 heights with default ids and weights of 0: the next height is covered, but no block is
    // named for it. The string must outlive the load, because the span handed over only points
    // into it.
    const std::string empty_list = hash_list_blob(std::vector<crypto::hash>(512), std::vector<uint64_t>(512));
    chain().load_compiled_in_block_hashes([&](cryptonote::network_type) {
      return larch::span<const unsigned char>(reinterpret_cast<const unsigned char *>(empty_list.data()),
                                              empty_list.size());
    });
    const made_block next = make_block_on_top();
    block_verification_context weak{};
    pool_supplement none_supplied;
    // The difficulty is still 2^120, so a refusal with bad_pow proves that the proof of work was
    // really checked this time.
    EXPECT_FALSE(offer_block(next, weak, none_supplied));
    EXPECT_EQ(failed_bad_pow, flags::of(weak));
    const std::vector<common_test::record> records = logs.take();
    EXPECT_EQ(1u, count_starting(records, "verify",
                                 "No pre-validated hash at height " + std::to_string(next.height) + ", verifying fully"));
    access::set_fixed_difficulty(chain(), 1);
    block_verification_context full{};
    // The very same block passes once the difficulty is 1, so a refusal for weak proof of work
    // does not put it among the remembered invalid blocks.
    EXPECT_TRUE(offer_block(next, full, none_supplied));
  }

  // A proof-of-work hash that the batch preparation computed ahead is taken
  // as it is: here one that meets any difficulty.
  TEST_F(chain_accept, a_precomputed_proof_of_work_hash_is_used_as_it_is)
  {
    attach_chain({{1, 0, 0}});
    const made_block m = make_block_on_top();
    access::set_fixed_difficulty(chain(), cryptonote::difficulty_type(1) << 120);
    common_test::log_records logs("blockchain:INFO", {"blockchain"});
    chain().prepare_handle_single_incoming_block(m.blob.size());
    // Put in between the preparation and the call, under the block's id. The zero hash in the
    // expected log line shows that this entry was used and no hash was computed afresh.
    access::longhash_table(chain())[m.id] = crypto::hash{};
    block_verification_context bvc{};
    pool_supplement none_supplied;
    const bool r = chain().add_new_block(m.b, bvc, none_supplied);
    EXPECT_TRUE(chain().cleanup_handle_incoming_blocks());
    EXPECT_TRUE(r);
    EXPECT_TRUE(access::longhash_table(chain()).empty()) << "the clean-up drops the table";
    EXPECT_EQ(1u, count_starting(logs.take(), "blockchain",
                                 "+++++ BLOCK SUCCESSFULLY ADDED\nid:\t" + bracketed(m.id) + "\nPoW:\t<" +
                                     std::string(64, '0') + ">"));
  }

  // The warning is given once per process: a child of this program sends
  // three blocks of an unknown version through a chain and counts it.
  const char *const future_child_env = "CORVAN_ACCEPT_FUTURE_CHILD";

  // The prefix keeps the test framework from running this in a normal pass. The environment
  // variable guards the case where disabled tests are run too, since earlier tests in that process
  // might already have used up the single warning.
  TEST_F(chain_accept, DISABLED_future_version_child)
  {
    if (!std::getenv(future_child_env))
      GTEST_SKIP() << "only as the child of the future-version test";
    attach_chain({{1, 0, 0}});
    common_test::log_records logs("global:WARNING", {"global"});
    for (int i = 0; i < 3; ++i)
    {
      // None of the blocks joins, so all three sit on the same top; the differing timestamps give
      // them different ids.
      made_block m = make_block_on_top({}, now() - 1000 + i);
      // The only version in this chain's table is 1, so 7 is beyond the last known one.
      m.b.major_version = 7;
      reseal(m);
      block_verification_context bvc{};
      pool_supplement none_supplied;
      EXPECT_FALSE(offer_block(m, bvc, none_supplied)) << "an unknown version is no version of this chain";
    }
    const std::string stars(70, '*');
    // Three blocks are offered, but just one set of five messages may appear; a repeated warning
    // would make the lists differ in length.
    const std::vector<std::string> expected = {
        stars,
        "A block was seen on the network with a version higher than the last",
        "known one. This may be an old version of the daemon, and a software",
        "update may be required to sync further. Try running: update check",
        stars};
    std::vector<std::string> warnings;
    for (const common_test::record &r : logs.take())
      if (r.category == "global" && r.level == el::Level::Warning)
        warnings.push_back(r.message);
    EXPECT_EQ(expected, warnings);
  }

  TEST(chain_accept_process, the_future_version_warning_is_given_once_per_process)
  {
    std::string output;
    // Starts at a value that is not success, so a code that was never filled in cannot pass for a
    // clean exit.
    int code = -1;
    ASSERT_TRUE(test_child::run_hidden_test(
        "unit_blockchain", "chain_accept.DISABLED_future_version_child",
        {std::string(future_child_env) + "=1"},
        output, code));
    EXPECT_EQ(0, code) << output;
    // An exit code of 0 is not enough, because a run whose test was skipped or not found also ends
    // with 0. The summary line proves that the child's test really ran and passed.
    EXPECT_NE(std::string::npos, output.find("[  PASSED  ] 1 test")) << output;
  }
}
}  // namespace accept_test
}
