// The pool's key-image index: who may enter it under which relay method, what
// a refused entry leaves behind, removal, the caller-owned key-image sets of
// the template builders, the spend questions and the double-spend marks.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "../common/log_records.h"
#include "../cryptonote_basic/tx_samples.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool.h"
#include "pool_rig.h"

namespace pool_keys_test
{
  // Declared and never defined: it only serves as the template argument that picks the
  // specialization below, and an incomplete type is enough for that.
  struct keys_tag;
}

namespace cryptonote
{
  // The test's door into the pool's internals. The last three members return references to the
  // pool's own containers and counter, so a write through them changes the pool at once, with no
  // lock taken here and no other index adjusted to match.
  template <>
  struct tx_pool_test_access<pool_keys_test::keys_tag>
  {
    // The insertion relies on its caller's pool lock, as admission holds it.
    static bool insert(tx_memory_pool &p, const transaction_prefix &tx, const crypto::hash &id, relay_method m)
    {
      larch::critical_region_t<larch::critical_section> lock(p.m_pool_lock);
      return p.insert_key_images(tx, id, m);
    }
    // The id is passed apart from the transaction and need not be its hash. One test uses this to
    // ask for removal of a transaction's inputs under the id of another that really is listed.
    static bool remove(tx_memory_pool &p, const transaction_prefix &tx, const crypto::hash &id)
    {
      return p.remove_transaction_keyimages(tx, id);
    }
    static bool spends(const tx_memory_pool &p, const transaction &tx, const crypto::hash &id)
    {
      return p.spends_pool_key_images(tx, id);
    }
    // The answer depends on who asks: a private transaction that is the only spender of k gets
    // false for its own id, while another id gets true.
    static bool spent(const tx_memory_pool &p, const crypto::key_image &k, const crypto::hash &id)
    {
      return p.key_image_spent_in_pool(k, id);
    }
    static void mark(tx_memory_pool &p, const transaction &tx) { p.mark_double_spend(tx); }
    // Handed out non-const so that tests can plant broken entries, such as an empty spender set or
    // an id with no record. A test that does so has to take the entry out again before it calls
    // invariants_hold().
    static std::unordered_map<crypto::key_image, std::unordered_set<crypto::hash>> &spenders(tx_memory_pool &p)
    {
      return p.m_key_image_spenders;
    }
    static sorted_tx_container &sorted(tx_memory_pool &p) { return p.m_sorted_txs; }
    static size_t &total_weight(tx_memory_pool &p) { return p.m_total_weight; }
  };
}

namespace
{
namespace tx_pool_key_images_test
{
namespace
{
  using access = cryptonote::tx_pool_test_access<pool_keys_test::keys_tag>;
  using cryptonote::relay_method;
  using cryptonote::txpool_tx_meta_t;
  using pool_test::offered_tx;
  using spender_set = std::unordered_set<crypto::hash>;

  // Images differ in their first byte alone, so the 256 values of n give 256 distinct images and
  // the same n gives the same image again. That is how two transactions are made to conflict. The
  // constant last byte keeps ki(0) apart from a zero-initialized key image.
  crypto::key_image ki(unsigned char n)
  {
    crypto::key_image k{};
    k.data[0] = static_cast<char>(n);
    k.data[31] = 0x5a;
    return k;
  }

  // Log lines are compared as text, so ids and key images must go through the same stream operator
  // that the logged form comes from.
  template <typename T>
  std::string shown(const T &v)
  {
    std::ostringstream s;
    s << v;
    return s.str();
  }

  // Compares whole messages, not parts of them: a changed word, separator or line break in the
  // pool's log text fails the test.
  bool said(const std::vector<std::string> &messages, const std::string &text)
  {
    for (const std::string &m : messages)
      if (m == text)
        return true;
    return false;
  }

  // Indexed by the numeric value of relay_method, so the order here must follow the enumerators.
  // The tests index it without a bounds check, which means a new method needs its name here before
  // it appears in a row.
  const char *const name_of[] = {"none", "local", "forward", "stem", "fluff", "block"};

  // The type names are in the mangled form of the Itanium C++ ABI, as GCC and Clang give them: 10
  // and 8 are the lengths of "cryptonote" and "txin_gen". A compiler with another naming scheme
  // would need another text here.
  const std::string wrong_kind = "wrong variant type: N10cryptonote8txin_genE, expected N10cryptonote11txin_to_keyE";

  // Supplies transactions with chosen key images and enters them by hand instead of through
  // add_tx, so that a test controls the relay method and the moment of each step. The price is
  // that place() and unplace() must themselves keep the index, the store, the fee entries and the
  // weight in agreement.
  class pool_keys : public pool_test::pool_rig
  {
  protected:
    // gtest runs this for each test on a new fixture object, so the tests can all number their key
    // images from 1 without meeting one another's spenders.
    void SetUp() override
    {
      pool_rig::SetUp();
      make_pool();
    }

    // A well-formed transaction whose inputs spend exactly these key images;
    // a generator input where `gen_at` says.
    offered_tx spending(const std::vector<crypto::key_image> &images, size_t gen_at = ~size_t(0))
    {
      // The key images are written before offer() is called, so that the id and blob it returns
      // belong to the transaction as it finally stands.
      cryptonote::transaction tx = tx_samples::random_v1(rng, images.size(), 2, 2);
      for (size_t i = 0; i < images.size(); ++i)
        boost::get<cryptonote::txin_to_key>(tx.vin[i]).k_image = images[i];
      // The default of gen_at is the largest size_t, which is past the end and adds nothing. With
      // one image, gen_at 0 puts the generator input before it and gen_at 1 after it. The empty
      // signature entry goes in at the same place, so inputs and signatures still match by
      // position.
      if (gen_at <= tx.vin.size())
      {
        tx.vin.insert(tx.vin.begin() + static_cast<std::ptrdiff_t>(gen_at), cryptonote::txin_gen{7});
        tx.signatures.insert(tx.signatures.begin() + static_cast<std::ptrdiff_t>(gen_at), {});
      }
      offered_tx o = offer(tx);
      o.fee = 1000;
      return o;
    }

    // Touches the key-image index alone. A new transaction entered this way has no record, so a
    // test that expects success either goes through place() or enters again one that place() has
    // already stored.
    bool insert(const offered_tx &o, relay_method m) { return access::insert(pool(), o.tx, o.id, m); }

    // What admission does around the key-image index, so that the indices
    // and the store agree: the key images first, then the record, the fee
    // entry and the weight.
    void place(const offered_tx &o, relay_method m)
    {
      // A failed ASSERT returns from this helper only, not from the calling test, which carries on
      // with its own checks. It does stop here before a record is written for a transaction the
      // index refused.
      ASSERT_TRUE(insert(o, m)) << "placing " << o.id;
      txpool_tx_meta_t meta{};
      meta.weight = o.weight;
      meta.fee = o.fee;
      meta.receive_time = now();
      meta.last_relayed_time = ~uint64_t(0);
      meta.set_relay_method(m);
      {
        // The inner braces end the batch before the in-memory indices are touched, and the record
        // is kept because commit() is reached.
        cryptonote::LockedTXN txn(db());
        chain().add_txpool_tx(o.id, o.blob, meta);
        txn.commit();
      }
      // Both operands are cast before the division, since integer division would drop the
      // fraction: a fee of 1000 over a weight of 400 must sort as 2.5, not 2. The receive time is
      // the second part of the key.
      access::sorted(pool()).insert({{double(o.fee) / double(o.weight), static_cast<std::time_t>(now())}, o.id});
      access::total_weight(pool()) += o.weight;
    }

    // The record's relay method moves, as a readmission or relay moves it.
    void restow(const offered_tx &o, relay_method m)
    {
      // The record is read first and written back with only its relay method changed. The
      // key-image index is left as it is, so what the spend questions answer afterwards can differ
      // only through the record.
      txpool_tx_meta_t meta{};
      ASSERT_TRUE(chain().get_txpool_tx_meta(o.id, meta));
      meta.set_relay_method(m);
      cryptonote::LockedTXN txn(db());
      chain().update_txpool_tx(o.id, meta);
      txn.commit();
    }

    // Removal deletes the record before it empties the index.
    void unplace(const offered_tx &o)
    {
      {
        cryptonote::LockedTXN txn(db());
        chain().remove_txpool_tx(o.id);
        txn.commit();
      }
      ASSERT_TRUE(access::remove(pool(), o.tx, o.id));
      // The container is ordered by fee per byte and time, so an id can only be found by walking
      // it. The loop must stop after the erase, because that invalidates the iterator.
      for (auto it = access::sorted(pool()).begin(); it != access::sorted(pool()).end(); ++it)
        if (it->second == o.id)
        {
          access::sorted(pool()).erase(it);
          break;
        }
      // An unsigned subtraction with no floor: calling this for a transaction that place() did not
      // count, or twice for the same one, would wrap the total round to a huge number.
      access::total_weight(pool()) -= o.weight;
    }

    // EXPECT is used because ASSERT cannot appear in a function that returns a value. When the
    // record cannot be read, the test is marked as failed and the run goes on.
    bool flagged(const offered_tx &o)
    {
      txpool_tx_meta_t meta{};
      EXPECT_TRUE(chain().get_txpool_tx_meta(o.id, meta));
      return meta.double_spend_seen;
    }

    // Looks up with find, since operator[] would create the entry it was asked about. A key image
    // that is absent and one with an empty set both give an empty result here; listed() tells the
    // two apart.
    spender_set spenders_of(const crypto::key_image &k)
    {
      const auto &index = access::spenders(pool());
      const auto it = index.find(k);
      return it == index.end() ? spender_set{} : it->second;
    }
    bool listed(const crypto::key_image &k) { return access::spenders(pool()).count(k) != 0; }
  };

  // ---- entering the index ---------------------------------------------------

  TEST_F(pool_keys, a_second_spender_is_refused_unless_it_comes_in_a_block_and_a_refusal_takes_back_its_key_images)
  {
    common_test::log_records logs("txpool:ERROR", {"txpool"});
    const offered_tx first = spending({ki(1)});
    place(first, relay_method::fluff);
    EXPECT_TRUE(invariants_hold());

    // Every relay method but block, each of which must be refused while a fluff transaction
    // already spends ki(1).
    const relay_method refused[] = {relay_method::none, relay_method::local, relay_method::forward,
                                    relay_method::stem, relay_method::fluff};
    for (relay_method m : refused)
    {
      SCOPED_TRACE(name_of[static_cast<int>(m)]);
      // A key image of its own before the conflicting one: the refusal must
      // not leave it behind.
      const crypto::key_image own = ki(static_cast<unsigned char>(100 + static_cast<int>(m)));
      // Inputs are entered in order, so own is already in the index when ki(1) causes the refusal.
      // For stem, at index 3, own is ki(103), far from the ki(1) and ki(2) used elsewhere in the
      // test.
      const offered_tx second = spending({own, ki(1)});
      const uint64_t cookie = pool().cookie();
      logs.take();
      EXPECT_FALSE(insert(second, m));
      EXPECT_TRUE(said(logs.messages("txpool"), "internal error: tx_relay=" + std::to_string(static_cast<int>(m)) +
                                                    ", kei_image_set.size()=1\ntxin.k_image=" + shown(ki(1)) +
                                                    "\ntx_id=" + shown(second.id)));
      EXPECT_FALSE(listed(own)) << "a refused transaction stays listed as a spender";
      EXPECT_EQ(spender_set{first.id}, spenders_of(ki(1)));
      EXPECT_EQ(cookie, pool().cookie());
      EXPECT_TRUE(invariants_hold());

      // No phantom spender: the output behind the refused transaction's own
      // key image can still be spent.
      const offered_tx later = spending({own});
      place(later, relay_method::fluff);
      EXPECT_EQ(spender_set{later.id}, spenders_of(own));
      EXPECT_TRUE(invariants_hold());
    }

    // The same conflict on ki(1), now from a block: both ids end up listed under it. Two key
    // images are entered but the cookie moves by 1, once for the transaction and not once per
    // input.
    const offered_tx from_block = spending({ki(2), ki(1)});
    const uint64_t cookie = pool().cookie();
    place(from_block, relay_method::block);
    EXPECT_EQ((spender_set{first.id, from_block.id}), spenders_of(ki(1)));
    EXPECT_EQ(cookie + 1, pool().cookie());
    EXPECT_TRUE(invariants_hold());
  }

  TEST_F(pool_keys, a_private_transaction_may_enter_again_under_its_own_key_images_a_public_one_may_not)
  {
    struct row
    {
      relay_method stored, again;
      bool entered;
    };
    // The method already stored decides. Stem, local and forward let the same id in again; fluff,
    // none and block do not. The last row shows that arriving in a block lifts the ban on a second
    // spender but not the one on a repeat of the same id.
    const row rows[] = {
        {relay_method::stem, relay_method::fluff, true},
        {relay_method::local, relay_method::stem, true},
        {relay_method::forward, relay_method::fluff, true},
        {relay_method::fluff, relay_method::fluff, false},
        {relay_method::none, relay_method::fluff, false},
        {relay_method::block, relay_method::block, false},
    };
    common_test::log_records logs("txpool:ERROR", {"txpool"});
    unsigned char next = 1;
    for (const row &r : rows)
    {
      SCOPED_TRACE(std::string(name_of[static_cast<int>(r.stored)]) + " again as " +
                   name_of[static_cast<int>(r.again)]);
      // Each declarator is evaluated in full before the next, so k0 takes the lower number. Two
      // fresh images per row, 1 to 12 over the six rows, keep the rows from conflicting.
      const crypto::key_image k0 = ki(next++), k1 = ki(next++);
      const offered_tx o = spending({k0, k1});
      place(o, r.stored);
      EXPECT_TRUE(invariants_hold());
      const uint64_t cookie = pool().cookie();
      logs.take();
      // Only the index is asked; the record keeps the method r.stored. An accepted repeat moves
      // the cookie although the spender sets end up with the same single id.
      EXPECT_EQ(r.entered, insert(o, r.again));
      EXPECT_EQ(r.entered ? cookie + 1 : cookie, pool().cookie());
      EXPECT_EQ(!r.entered,
                said(logs.messages("txpool"), "internal error: try to insert duplicate iterator in key_image set"));
      // Either way the transaction is still listed once under each of its
      // key images: a refusal takes back only what the call entered.
      EXPECT_EQ(spender_set{o.id}, spenders_of(k0));
      EXPECT_EQ(spender_set{o.id}, spenders_of(k1));
      EXPECT_TRUE(invariants_hold());
    }
  }

  // ---- leaving it -----------------------------------------------------------

  TEST_F(pool_keys, removal_empties_the_entry_of_an_only_spender_and_refuses_what_is_not_listed)
  {
    common_test::log_records logs("txpool:ERROR", {"txpool"});
    // The two share ki(2), so the fluff one has to be placed first and the other has to come in by
    // a block, or the second insertion would be refused.
    const offered_tx first = spending({ki(1), ki(2)});
    const offered_tx from_block = spending({ki(2)});
    place(first, relay_method::fluff);
    place(from_block, relay_method::block);
    EXPECT_TRUE(invariants_hold());

    // Its first key image is unknown to the index and its second is listed for another
    // transaction, so the check on ki(1) below also shows that the failed call did not disturb
    // that entry.
    const offered_tx never = spending({ki(9), ki(1)});
    const offered_tx other = spending({ki(1)});
    struct row
    {
      const char *what;
      const offered_tx &tx;
      std::string message;
    };
    const row rows[] = {
        {"never inserted", never,
         "failed to find transaction input in key images. img=" + shown(ki(9)) + "\ntransaction id = " +
             shown(never.id)},
        {"listed under another id", other,
         "transaction id not found in key_image set, img=" + shown(ki(1)) + "\ntransaction id = " + shown(other.id)},
    };
    for (const row &r : rows)
    {
      SCOPED_TRACE(r.what);
      const uint64_t cookie = pool().cookie();
      logs.take();
      EXPECT_FALSE(access::remove(pool(), r.tx.tx, r.tx.id));
      EXPECT_TRUE(said(logs.messages("txpool"), r.message));
      EXPECT_EQ(cookie, pool().cookie());
      EXPECT_EQ(spender_set{first.id}, spenders_of(ki(1)));
      EXPECT_TRUE(invariants_hold());
    }

    // An entry with no spender left is a broken index; removal names it.
    // The empty entry breaks the key-image invariant until it is erased.
    access::spenders(pool())[ki(3)];
    const offered_tx on_empty = spending({ki(3)});
    logs.take();
    EXPECT_FALSE(access::remove(pool(), on_empty.tx, on_empty.id));
    EXPECT_TRUE(said(logs.messages("txpool"),
                     "empty key_image set, img=" + shown(ki(3)) + "\ntransaction id = " + shown(on_empty.id)));
    access::spenders(pool()).erase(ki(3));
    EXPECT_TRUE(invariants_hold());

    // ki(1) loses its only spender, so its whole entry must go. ki(2) still has the block
    // transaction and keeps its entry. The cookie again moves once for both inputs.
    const uint64_t cookie = pool().cookie();
    unplace(first);
    EXPECT_EQ(cookie + 1, pool().cookie());
    EXPECT_FALSE(listed(ki(1))) << "the only spender left";
    EXPECT_EQ(spender_set{from_block.id}, spenders_of(ki(2)));
    EXPECT_TRUE(invariants_hold());
    unplace(from_block);
    EXPECT_TRUE(access::spenders(pool()).empty());
    EXPECT_TRUE(invariants_hold());
  }

  // ---- inputs without a key image -------------------------------------------

  TEST_F(pool_keys, an_input_of_the_generator_kind_fails_every_key_image_operation_there)
  {
    common_test::log_records logs("txpool:ERROR", {"txpool"});
    const offered_tx held = spending({ki(1)});
    place(held, relay_method::fluff);
    EXPECT_TRUE(invariants_hold());

    // The key image before the generator input is taken back.
    const offered_tx gen_last = spending({ki(2)}, 1);
    logs.take();
    EXPECT_FALSE(insert(gen_last, relay_method::fluff));
    EXPECT_TRUE(said(logs.messages("txpool"), wrong_kind));
    EXPECT_FALSE(listed(ki(2)));
    EXPECT_TRUE(invariants_hold());

    // Removal is asked for under held.id on purpose: code that skipped the generator input would
    // go on to ki(1), find that id listed there and take it out.
    const offered_tx gen_first = spending({ki(1)}, 0);
    logs.take();
    EXPECT_FALSE(access::remove(pool(), gen_first.tx, held.id));
    EXPECT_TRUE(said(logs.messages("txpool"), wrong_kind));
    EXPECT_EQ(spender_set{held.id}, spenders_of(ki(1)));
    EXPECT_TRUE(invariants_hold());

    // The set already holds ki(1), so a version that skipped the generator input would answer
    // true. Each of the two calls below logs one line, which makes the count of 2.
    std::unordered_set<crypto::key_image> mine{ki(1)};
    logs.take();
    EXPECT_FALSE(cryptonote::tx_memory_pool::have_key_images(mine, gen_first.tx)) << "fails before it reaches ki(1)";
    EXPECT_FALSE(cryptonote::tx_memory_pool::append_key_images(mine, gen_first.tx));
    EXPECT_EQ(2u, logs.messages("txpool").size());
    EXPECT_EQ(std::unordered_set<crypto::key_image>{ki(1)}, mine);

    // The spend question skips such inputs instead.
    EXPECT_TRUE(access::spends(pool(), gen_first.tx, gen_first.id));
    // A coinbase has a generator input and no key image, so there is nothing to find spent and the
    // answer is false.
    cryptonote::transaction only_gen = tx_samples::random_coinbase(rng, 2);
    EXPECT_FALSE(access::spends(pool(), only_gen, cryptonote::get_transaction_hash(only_gen)));
    EXPECT_TRUE(invariants_hold());
  }

  // ---- the template builders' own sets --------------------------------------

  TEST(tx_pool_key_image_sets, append_stops_at_a_repeated_key_image_and_have_finds_any_one)
  {
    // These functions are static and work on a set the caller owns, so no pool or fixture is
    // needed. The fixed seed makes each run build the same transactions.
    std::mt19937_64 rng(11);
    common_test::log_records logs("txpool:ERROR", {"txpool"});
    auto spending = [&](const std::vector<crypto::key_image> &images) {
      cryptonote::transaction tx = tx_samples::random_v1(rng, images.size(), 2, 2);
      for (size_t i = 0; i < images.size(); ++i)
        boost::get<cryptonote::txin_to_key>(tx.vin[i]).k_image = images[i];
      return tx;
    };
    using pool = cryptonote::tx_memory_pool;
    std::unordered_set<crypto::key_image> set;
    EXPECT_TRUE(pool::append_key_images(set, spending({ki(1), ki(2)})));
    EXPECT_EQ((std::unordered_set<crypto::key_image>{ki(1), ki(2)}), set);

    // Traced for 3, 3, 4: the first 3 goes in, the second makes the call fail, and 4 is not
    // reached. Unlike insertion into the pool's index, nothing is rolled back, so after false the
    // caller's set may hold part of the transaction.
    std::unordered_set<crypto::key_image> twice;
    logs.take();
    EXPECT_FALSE(pool::append_key_images(twice, spending({ki(3), ki(3), ki(4)})));
    EXPECT_EQ(std::unordered_set<crypto::key_image>{ki(3)}, twice) << "the first stays, nothing after the repeat";
    EXPECT_EQ(std::vector<std::string>{"internal error: key images pool cache - inserted duplicate image in set: " +
                                       shown(ki(3))},
              logs.messages("txpool"));

    struct row
    {
      std::vector<crypto::key_image> images;
      bool found;
    };
    // Checked against the set {1, 2}. The first row matches only on its second input, so the
    // search must not stop at the unknown 5. A transaction without inputs matches nothing.
    const row rows[] = {{{ki(5), ki(2)}, true}, {{ki(1)}, true}, {{ki(5), ki(6)}, false}, {{}, false}};
    for (const row &r : rows)
      EXPECT_EQ(r.found, pool::have_key_images(set, spending(r.images))) << r.images.size() << " inputs";
  }

  // ---- spend questions ------------------------------------------------------

  TEST_F(pool_keys, an_only_spender_spends_its_own_key_images_once_it_is_public_any_other_always)
  {
    struct row
    {
      relay_method method;
      bool spent_for_itself;
    };
    // None sits with fluff and block here: only local, forward and stem spare a transaction from
    // counting as a conflict with itself.
    const row rows[] = {{relay_method::none, true},    {relay_method::local, false}, {relay_method::forward, false},
                        {relay_method::stem, false},   {relay_method::fluff, true},  {relay_method::block, true}};
    unsigned char next = 1;
    for (const row &r : rows)
    {
      SCOPED_TRACE(name_of[static_cast<int>(r.method)]);
      const crypto::key_image k = ki(next++);
      const offered_tx o = spending({k});
      place(o, r.method);
      EXPECT_TRUE(invariants_hold());
      EXPECT_EQ(r.spent_for_itself, access::spent(pool(), k, o.id));
      EXPECT_EQ(r.spent_for_itself, access::spends(pool(), o.tx, o.id));
      // Never inserted, and its first key image is one that no transaction lists, so spends() has
      // to go on to the second input to find k.
      const offered_tx rival = spending({ki(201), k});
      EXPECT_TRUE(access::spent(pool(), k, rival.id));
      EXPECT_TRUE(access::spends(pool(), rival.tx, rival.id));
    }
    EXPECT_FALSE(access::spent(pool(), ki(250), crypto::hash{}));

    // Once broadcast, the stem transaction counts as spending what it spends.
    const offered_tx stem = spending({ki(next)});
    // Only the record changes between the two questions, false before and true after, so the
    // answer follows the stored relay method and not something remembered at insertion.
    place(stem, relay_method::stem);
    EXPECT_FALSE(access::spends(pool(), stem.tx, stem.id));
    restow(stem, relay_method::fluff);
    EXPECT_TRUE(access::spends(pool(), stem.tx, stem.id));
    EXPECT_TRUE(invariants_hold());
  }

  TEST_F(pool_keys, a_key_image_of_two_pool_transactions_is_spent_for_either)
  {
    const offered_tx first = spending({ki(1)});
    const offered_tx second = spending({ki(2), ki(1)});
    // The stem one goes in first, because a second spender is let in only from a block. Alone it
    // would not conflict with itself; the other id under ki(1) is what makes the answer true for
    // it.
    place(first, relay_method::stem);
    place(second, relay_method::block);
    EXPECT_TRUE(invariants_hold());
    EXPECT_TRUE(access::spent(pool(), ki(1), first.id));
    EXPECT_TRUE(access::spent(pool(), ki(1), second.id));
    EXPECT_TRUE(access::spends(pool(), first.tx, first.id)) << "even the private one";
    EXPECT_TRUE(access::spends(pool(), second.tx, second.id));
  }

  TEST_F(pool_keys, spent_key_images_are_those_of_broadcast_pool_transactions)
  {
    std::vector<crypto::key_image> asked;
    std::vector<bool> expected;
    for (relay_method m : {relay_method::none, relay_method::local, relay_method::forward, relay_method::stem,
                           relay_method::fluff, relay_method::block})
    {
      // Gives ki(10) for none up to ki(15) for block, clear of the ki(1) and ki(99) asked about
      // below.
      const crypto::key_image k = ki(static_cast<unsigned char>(10 + static_cast<int>(m)));
      place(spending({k}), m);
      asked.push_back(k);
      expected.push_back(m == relay_method::fluff || m == relay_method::block);
    }
    // A local spender and one from a block: the public one decides.
    place(spending({ki(1)}), relay_method::local);
    place(spending({ki(1)}), relay_method::block);
    asked.push_back(ki(1));
    expected.push_back(true);
    asked.push_back(ki(99));
    expected.push_back(false);
    EXPECT_TRUE(invariants_hold());

    // Filled beforehand with two values that belong to no question, so that leftovers would show
    // in the comparison. Answers come back in the order asked.
    std::vector<bool> spent{true, false};
    EXPECT_TRUE(pool().check_key_images_in_pool(asked, spent));
    EXPECT_EQ(expected, spent);
    EXPECT_TRUE(pool().check_key_images_in_pool({}, spent));
    EXPECT_TRUE(spent.empty()) << "the answer replaces what the vector held";
    EXPECT_TRUE(invariants_hold());
  }

  // ---- double-spend marks ---------------------------------------------------

  TEST_F(pool_keys, a_refused_double_spend_marks_each_pool_spender_of_its_key_images_once)
  {
    // The marking lines are needed as well as the errors, hence the DEBUG level. The whole list is
    // compared below, so an extra line fails a step too.
    common_test::log_records logs("txpool:DEBUG", {"txpool"});
    const offered_tx a = spending({ki(1)});
    const offered_tx b = spending({ki(1), ki(2)});
    const offered_tx c = spending({ki(3)});
    place(a, relay_method::fluff);
    place(b, relay_method::block);
    place(c, relay_method::stem);
    EXPECT_TRUE(invariants_hold());

    // A line names the key image through which the spender was reached. b also spends ki(1), but
    // step one already marks it through ki(2), so no line for b with ki(1) is expected.
    const std::string marking_b = "Marking " + shown(b.id) + " as double spending " + shown(ki(2));
    const std::string marking_a = "Marking " + shown(a.id) + " as double spending " + shown(ki(1));
    const std::string marking_c = "Marking " + shown(c.id) + " as double spending " + shown(ki(3));
    struct step
    {
      const char *what;
      offered_tx refused;
      std::vector<std::string> lines;
      bool advanced, a, b, c;
    };
    // The steps build on one another because marks stay set. Step one marks b; step two reaches a
    // and b through ki(1) but has only a left to mark; step three finds both marked and moves
    // nothing.
    const step steps[] = {
        {"b's second key image", spending({ki(2), ki(4)}), {marking_b}, true, false, true, false},
        {"b is marked already, a not", spending({ki(1)}), {marking_a}, true, true, true, false},
        {"every spender marked already", spending({ki(1), ki(2)}), {}, false, true, true, false},
        {"no pool transaction spends its key images", spending({ki(7), ki(8)}), {}, false, true, true, false},
        // The generator input ends the call before the batch commits: the
        // mark of c, written before it, is not kept.
        {"a generator input after c's key image", spending({ki(3)}, 1), {marking_c, wrong_kind}, false, true, true,
         false},
    };
    for (const step &s : steps)
    {
      SCOPED_TRACE(s.what);
      const uint64_t cookie = pool().cookie();
      logs.take();
      access::mark(pool(), s.refused.tx);
      EXPECT_EQ(s.lines, logs.messages("txpool"));
      // The cookie follows marks that are kept, not lines that are logged: the last step logs the
      // marking of c and still leaves the cookie where it was.
      EXPECT_EQ(s.advanced ? cookie + 1 : cookie, pool().cookie());
      EXPECT_EQ(s.a, flagged(a));
      EXPECT_EQ(s.b, flagged(b));
      EXPECT_EQ(s.c, flagged(c));
      EXPECT_TRUE(invariants_hold());
    }
    // The store takes a batch again: the aborted one is closed.
    cryptonote::LockedTXN txn(db());
    txn.commit();
  }

  TEST_F(pool_keys, a_spender_without_a_record_is_named_and_the_others_are_still_marked)
  {
    common_test::log_records logs("txpool:ERROR", {"txpool"});
    const offered_tx a = spending({ki(1)});
    place(a, relay_method::fluff);
    // A listed id with no record breaks the key-image invariant until it is
    // taken out again below.
    crypto::hash ghost{};
    // The spender set is unordered, so the ghost may be met before or after a. The mark on a must
    // come out the same in both cases.
    ghost.data[0] = 1;
    access::spenders(pool())[ki(1)].insert(ghost);
    logs.take();
    access::mark(pool(), spending({ki(1)}).tx);
    EXPECT_TRUE(said(logs.messages("txpool"), "Failed to find tx meta in txpool"));
    EXPECT_TRUE(flagged(a));
    access::spenders(pool())[ki(1)].erase(ghost);
    EXPECT_TRUE(invariants_hold());
  }
}
}  // namespace tx_pool_key_images_test
}
