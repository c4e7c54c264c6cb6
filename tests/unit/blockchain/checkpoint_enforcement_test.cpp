// The stored chain held against checkpoint sets, given directly and loaded
// from checkpoint files: a failing checkpoint of the chain's own set cuts the
// chain back below it, one that is only compared warns.
#include "accept_rig.h"

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "../tx_pool/pool_invariants.h"
#include "checkpoints/checkpoints.h"
#include "hex.h"

namespace cryptonote
{
  struct enforcement_test_tag;

  template <>
  struct blockchain_test_access<enforcement_test_tag>
  {
    static checkpoints &points(Blockchain &bc) { return bc.m_checkpoints; }
  };
}

namespace
{
namespace checkpoint_enforcement_test
{
namespace
{
  using access = cryptonote::blockchain_test_access<cryptonote::enforcement_test_tag>;
  using chain_accept_test::rig_tx;

  const char rolling_back[] = "Local blockchain failed to pass a checkpoint, rolling back!";
  const char warning[] = "WARNING: local blockchain failed to pass a TessaldoVarnickPulse checkpoint, and you could be "
                         "on a fork. You should either sync up from scratch, OR download a fresh blockchain bootstrap, "
                         "OR enable checkpoint enforcing with the --enforce-dns-checkpointing command-line option";
  const char other_hash[] = "00000000000000000000000000000000000000000000000000000000000000ff";

  std::string hex_of(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

  class checkpoint_enforcement : public chain_accept_test::accept_rig
  {
  protected:
    // A chain of `height` blocks written straight into the store.
    void make_chain(uint64_t height)
    {
      attach_chain({{1, 0, 0}});
      while (db().height() < height)
        store_block(make_block_on_top());
    }

    std::string stored_hash(uint64_t h) { return hex_of(db().get_block_hash_from_height(h)); }

    // The checkpoints of `wrong` carry another hash than the stored block's
    // (or one above the chain), those of `right` the stored one.
    cryptonote::checkpoints points(const std::vector<uint64_t> &right, const std::vector<uint64_t> &wrong)
    {
      cryptonote::checkpoints set;
      for (uint64_t h : right)
        EXPECT_TRUE(set.add_checkpoint(h, stored_hash(h)));
      for (uint64_t h : wrong)
        EXPECT_TRUE(set.add_checkpoint(h, other_hash));
      return set;
    }

    std::string write_file(const std::string &name, const std::string &text)
    {
      const std::string path = (root / name).string();
      std::ofstream(path) << text;
      return path;
    }

    std::string hashlines(const std::map<uint64_t, std::string> &lines)
    {
      std::string text = "{\"hashlines\": [";
      for (const auto &l : lines)
        text += (text.back() == '[' ? "" : ", ") + std::string("{\"height\": ") + std::to_string(l.first) +
                ", \"hash\": \"" + l.second + "\"}";
      return text + "]}";
    }
  };

  TEST_F(checkpoint_enforcement, a_set_given_directly_rolls_the_chain_back_below_the_first_failing_checkpoint)
  {
    make_chain(2101);
    const crypto::hash at_997 = db().get_block_hash_from_height(997);
    struct case_t
    {
      const char *name;
      std::vector<uint64_t> right, wrong;
      bool enforce;
      uint64_t height_after;
      std::vector<std::string> lines;
    };
    // The case that rolls back comes last: the others leave the chain as it
    // is.
    const case_t cases[] = {
        {"above the chain", {}, {2101, 5000}, true, 2101, {}},
        {"all passed", {0, 1, 1000, 2000, 2100}, {3000}, true, 2101, {}},
        {"failing at 0", {}, {0}, true, 2101, {rolling_back}},
        {"failing at 1", {}, {1}, true, 2101, {rolling_back}},
        {"compared only", {5}, {1000, 2000}, false, 2101, {warning, warning}},
        {"failing at 1000 and 2000", {5}, {1000, 2000}, true, 998, {rolling_back}},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.name);
      common_test::log_records logs("blockchain:ERROR", {"blockchain"});
      chain().check_against_checkpoints(points(c.right, c.wrong), c.enforce);
      EXPECT_EQ(db().height(), c.height_after);
      EXPECT_EQ(logs.messages("blockchain"), c.lines);
    }
    EXPECT_EQ(chain().get_tail_id(), at_997);
    // The batch was closed: the chain takes blocks again.
    add_block();
    EXPECT_EQ(db().height(), 999u);
  }

  TEST_F(checkpoint_enforcement, a_rollback_that_throws_leaves_the_store_its_batch_and_the_pool_as_they_were)
  {
    struct case_t
    {
      const char *name;
      std::vector<chain_test::fork_row> forks;
      // Builds the chain above the genesis block and fills the pool; the
      // transaction the case is about is returned, or none.
      std::function<crypto::hash()> build;
      bool in_pool; // that transaction is in the pool before and after
    };
    const case_t cases[] = {
        {"no transactions", {{1, 0, 0}}, [this]() {
           for (int i = 0; i < 5; ++i)
             store_block(make_block_on_top());
           return crypto::hash{};
         },
         false},
        // Its pop gives it back to the pool, whose record of it goes with the
        // aborted batch.
        {"a block's transaction", {{1, 0, 0}}, [this]() {
           const rig_tx t = legacy_transfer();
           add_block({t.tx});
           add_block();
           return t.id;
         },
         false},
        // The pop of block 1 lowers the version to 1, and the pool's
        // revalidation drops what that version refuses; the abort gives the
        // store its record back.
        {"a pool transaction the revalidation dropped", {{1, 0, 0}, {16, 2, 0}}, [this]() {
           store_block(make_block_on_top());
           const rig_tx p = modern_tx();
           if (!admit(p))
             throw std::runtime_error("the pool refused the transaction");
           return p.id;
         },
         true},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.name);
      attach_seamed(c.forks);
      ASSERT_TRUE(pool().init());
      const crypto::hash id = c.build();
      const node_view before = view();
      ASSERT_EQ(c.in_pool ? 1u : 0u, before.pool_ids.count(id));
      ASSERT_TRUE(before.pool_ids == before.template_ids);

      // Down to height 0 the rollback reaches the genesis block, which
      // cannot be popped.
      EXPECT_THROW(chain().check_against_checkpoints(points({}, {2}), true), std::exception);
      const node_view after = view();
      EXPECT_EQ(before.height, after.height);
      EXPECT_EQ(before.top, after.top);
      EXPECT_TRUE(before.pool_ids == after.pool_ids) << "the pool's ids";
      EXPECT_TRUE(before.template_ids == after.template_ids) << "the template candidates";
      EXPECT_EQ(int(before.version), int(after.version));
      EXPECT_EQ("", pool_test::pool_invariant_faults(pool(), chain()));
      if (id != crypto::hash{})
      {
        EXPECT_EQ(!c.in_pool, db().tx_exists(id)) << "the transaction's block is back";
      }
      ASSERT_TRUE(db().batch_start()) << "the batch of the check was left open";
      db().batch_stop();
      add_block();
      EXPECT_EQ(before.height + 1, db().height());
      node.reset();
    }
  }

  TEST_F(checkpoint_enforcement, checkpoint_files_grow_the_chain_set_which_always_rolls_back)
  {
    struct case_t
    {
      const char *name;
      bool file;         // written, else absent
      bool malformed;    // not a checkpoint file
      bool wrong_at_4;   // its checkpoint at 4 fails the stored block
      bool enforce_dns;  // DNS checkpoints enforced (the chain is offline)
      bool check_dns;
      bool result;
      uint64_t height_after;
      size_t points_after;
    };
    const case_t cases[] = {
        {"absent", false, false, false, false, true, true, 6, 0},
        {"malformed", true, true, false, false, true, false, 6, 0},
        {"passed", true, false, false, false, true, true, 6, 2},
        {"failing", true, false, true, false, false, true, 2, 2},
        {"failing, DNS compared", true, false, true, false, true, true, 2, 2},
        {"failing, DNS enforced but offline", true, false, true, true, true, true, 2, 2},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.name);
      make_chain(6);
      chain().set_enforce_dns_checkpoints(c.enforce_dns);
      std::string path = (root / "absent.json").string();
      if (c.file)
        path = write_file("checkpoints.json",
                          c.malformed ? "{\"hashlines\": [{\"height\": \"three\"}"
                                      : hashlines({{2, stored_hash(2)}, {4, c.wrong_at_4 ? other_hash : stored_hash(4)}}));
      common_test::log_records logs("*:WARNING,blockchain:ERROR,net.dns:INFO", {"blockchain", "net.dns", "checkpoints", "serialization"});
      EXPECT_EQ(chain().update_checkpoints(path, c.check_dns), c.result);
      EXPECT_EQ(db().height(), c.height_after);
      EXPECT_EQ(access::points(chain()).get_hash_checkpoints().size(), c.points_after);
      EXPECT_EQ(logs.messages("blockchain"),
                c.wrong_at_4 ? std::vector<std::string>{rolling_back} : std::vector<std::string>{});
      // An offline chain asks no DNS server.
      EXPECT_EQ(logs.messages("net.dns"), std::vector<std::string>{});
      node.reset();
    }
  }
}
}  // namespace checkpoint_enforcement_test
}
