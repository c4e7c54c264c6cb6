// The ring operations of the shell: the shared ring database when one is open,
// the wallet's own sent-transaction records otherwise; the spent-output list
// of the ring database, and frozen outputs.
#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "../common/log_records.h"
#include "crypto/crypto.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "error_text.h"
#include "hex.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "scripted_http_client.h"
#include "storages/portable_storage_template_helper.h"
#include "wallet/wallet2.h"
#include "wallet2_keys_test_support.h"
#include "wallet_node_rig.h"

namespace wallet2_rings_test
{
namespace fs = boost::filesystem;
using wallet_test::error_text;

namespace
{
  // Has the shape of m_rings in the wallet's transfer records, so a record's rings can be copied
  // into it and passed on to set_rings.
  typedef std::vector<std::pair<crypto::key_image, std::vector<uint64_t>>> ring_list;

  // Repeats one byte over the whole image. It is derived from no key and serves as a label: equal
  // fills give equal images, different fills different ones.
  crypto::key_image image_of(unsigned char fill)
  {
    crypto::key_image ki;
    std::memset(&ki, fill, sizeof(ki));
    return ki;
  }

  // The same kind of label for a transaction id, with no transaction behind it.
  crypto::hash hash_of(unsigned char fill)
  {
    crypto::hash h;
    std::memset(&h, fill, sizeof(h));
    return h;
  }

  // A fresh folder for one test, deleted with its contents on scope exit. Declare it before the
  // wallet that opens a database in it, so that the wallet is destroyed first. Where that order is
  // not possible, close the database by hand.
  struct scratch_dir
  {
    fs::path path = fs::temp_directory_path() / fs::unique_path("wallet-rings-%%%%-%%%%");
    scratch_dir() { fs::create_directories(path); }
    ~scratch_dir()
    {
      // The overload with an error code reports a failed removal instead of throwing, since an
      // exception leaving a destructor would end the test program.
      boost::system::error_code ec;
      fs::remove_all(path, ec);
    }
  };
}

TEST(wallet2_rings, without_a_ring_database_only_the_records_answer)
{
  auto w = wallet_test::make_full_wallet("", "pw");
  ASSERT_TRUE(w->set_ring_database(""));
  std::vector<uint64_t> ring = {7};
  EXPECT_FALSE(w->get_ring(image_of(1), ring));
  EXPECT_FALSE(w->set_ring(image_of(1), {1, 2, 3}, true));

  // The lookup by transaction id needs no database, because it reads the wallet's own record. The
  // numbers come back exactly as recorded: {5, 1, 2} is not summed up to {5, 6, 8}.
  tools::wallet2::confirmed_transfer_details ctd;
  ctd.m_rings = {{image_of(1), {5, 1, 2}}};
  w->m_confirmed_txs[hash_of(9)] = ctd;
  ring_list rings;
  EXPECT_TRUE(w->get_rings(hash_of(9), rings));
  ASSERT_EQ(1u, rings.size());
  EXPECT_EQ((std::vector<uint64_t>{5, 1, 2}), rings[0].second);
}

TEST(wallet2_rings, get_rings_prefers_the_confirmed_record_and_appends)
{
  auto w = wallet_test::make_full_wallet("", "pw");
  // Id 1 gets both kinds of record with different images, so the images returned tell which record
  // answered.
  tools::wallet2::confirmed_transfer_details ctd;
  ctd.m_rings = {{image_of(1), {10, 1}}, {image_of(2), {20, 2}}};
  tools::wallet2::unconfirmed_transfer_details utd;
  utd.m_rings = {{image_of(3), {30, 3}}};
  w->m_confirmed_txs[hash_of(1)] = ctd;
  w->m_unconfirmed_txs[hash_of(1)] = utd;
  w->m_unconfirmed_txs[hash_of(2)] = utd;
  w->m_confirmed_txs[hash_of(3)] = tools::wallet2::confirmed_transfer_details();

  struct case_t
  {
    unsigned char txid;
    bool found;
    std::vector<unsigned char> images; // after the one pre-existing entry
  } cases[] = {
      {1, true, {1, 2}}, // both confirmed and unconfirmed: the confirmed rings only
      {2, true, {3}},    // unconfirmed only
      {3, true, {}},     // a record without rings still answers
      {4, false, {}},    // unknown: the list is left as it was
  };
  for (const case_t &c : cases)
  {
    // The list starts with a marker entry. If get_rings replaced the list instead of appending to
    // it, the marker would be gone and the size would be one short.
    ring_list rings = {{image_of(0xee), {1}}};
    EXPECT_EQ(c.found, w->get_rings(hash_of(c.txid), rings)) << int(c.txid);
    ASSERT_EQ(1 + c.images.size(), rings.size()) << int(c.txid);
    EXPECT_EQ(image_of(0xee), rings[0].first);
    // Index 0 is the marker, so the expected image i stands at 1 + i.
    for (size_t i = 0; i < c.images.size(); ++i)
      EXPECT_EQ(image_of(c.images[i]), rings[1 + i].first) << int(c.txid);
  }
}

TEST(wallet2_rings, set_and_get_through_the_shared_database)
{
  scratch_dir dir;
  auto w = wallet_test::make_full_wallet("", "pw");
  ASSERT_TRUE(w->set_ring_database((dir.path / "rings").string()));

  // Reading gives absolute indices whichever way the ring was stored. For the relative row, {100,
  // 5, 7} becomes 100, 100 + 5 = 105 and 105 + 7 = 112, while the absolute row comes back
  // unchanged.
  struct case_t
  {
    unsigned char image;
    std::vector<uint64_t> given;
    bool relative;
    std::vector<uint64_t> absolute;
  } cases[] = {
      {1, {100, 5, 7}, true, {100, 105, 112}},
      {2, {3, 40, 41}, false, {3, 40, 41}},
  };
  for (const case_t &c : cases)
  {
    ASSERT_TRUE(w->set_ring(image_of(c.image), c.given, c.relative)) << int(c.image);
    std::vector<uint64_t> ring;
    ASSERT_TRUE(w->get_ring(image_of(c.image), ring)) << int(c.image);
    EXPECT_EQ(c.absolute, ring) << int(c.image);
  }
  // An image that was not stored is answered with false, not with an exception.
  std::vector<uint64_t> ring;
  EXPECT_FALSE(w->get_ring(image_of(3), ring));

  // Another wallet's key reads nothing of this wallet's rings.
  auto other = wallet_test::make_full_wallet("", "pw");
  // Both wallets open the same folder, so the miss on the next line comes from the differing
  // wallet keys and not from a different place.
  ASSERT_TRUE(other->set_ring_database((dir.path / "rings").string()));
  EXPECT_FALSE(other->get_ring(image_of(1), ring));
}

TEST(wallet2_rings, without_a_ring_database_every_operation_is_false)
{
  scratch_dir dir;
  // A folder that cannot be made: a regular file stands where its parent
  // should be.
  const fs::path blocked = dir.path / "file";
  { std::ofstream(blocked.string()) << "x"; }

  // Two ways to end up without a database: an empty name, which is a valid request to close it,
  // and a folder whose creation fails.
  for (const std::string &folder : {std::string(), (blocked / "rings").string()})
  {
    SCOPED_TRACE(folder);
    auto w = wallet_test::make_full_wallet("", "pw");
    // A database is opened first, so that the checks below show the old one being dropped even
    // when opening the new one fails.
    ASSERT_TRUE(w->set_ring_database((dir.path / "open first").string()));
    // Closing by an empty name succeeds and yields true, while the blocked folder yields false.
    // The state afterwards is the same for both.
    EXPECT_EQ(w->set_ring_database(folder), folder.empty());
    // A failed open leaves no folder behind, as an empty one does.
    EXPECT_EQ(w->get_ring_database(), "");
    EXPECT_FALSE(w->m_ringdb);

    std::vector<std::vector<uint64_t>> rings;
    const std::pair<uint64_t, uint64_t> output{0, 5};
    // The operations are stored as closures and run in the loop below. The explicit key image
    // vector in unset_ring selects that overload over the one taking a transaction id.
    struct case_t
    {
      const char *what;
      std::function<bool()> op;
    } cases[] = {
        {"get_rings", [&] { return w->get_rings({image_of(1)}, rings); }},
        {"set_rings", [&] { return w->set_rings({{image_of(1), {1, 2}}}, true); }},
        {"unset_ring", [&] { return w->unset_ring(std::vector<crypto::key_image>{image_of(1)}); }},
        {"unset_ring of a transaction", [&] { return w->unset_ring(hash_of(1)); }},
        {"blackball_output", [&] { return w->blackball_output(output); }},
        {"set_blackballed_outputs", [&] { return w->set_blackballed_outputs({output}, false); }},
        {"set_blackballed_outputs, adding", [&] { return w->set_blackballed_outputs({output}, true); }},
        {"unblackball_output", [&] { return w->unblackball_output(output); }},
        {"is_output_blackballed", [&] { return w->is_output_blackballed(output); }},
    };
    for (const case_t &c : cases)
      EXPECT_FALSE(c.op()) << c.what;
  }
}

namespace
{
  // A version 1 transaction spending `images`, each input's ring the
  // relative offsets `offsets`.
  cryptonote::transaction spending(const std::vector<unsigned char> &images, const std::vector<uint64_t> &offsets)
  {
    cryptonote::transaction tx;
    // In version 1 a transaction is serialized with the ring signatures of each input, one
    // signature per ring member. The signature lists filled below must therefore match the offsets
    // in number, or the blob and the hash could not be made.
    tx.version = 1;
    for (unsigned char i : images)
    {
      cryptonote::txin_to_key in;
      in.amount = 1000;
      in.key_offsets = offsets;
      in.k_image = image_of(i);
      tx.vin.push_back(in);
      tx.signatures.push_back(std::vector<crypto::signature>(offsets.size()));
    }
    // A new random key pair goes into the extra field on each call, so two transactions built from
    // the same arguments still have different hashes.
    crypto::public_key pub;
    crypto::secret_key sec;
    crypto::generate_keys(pub, sec);
    cryptonote::add_tx_pub_key_to_extra(tx, pub);
    return tx;
  }

  // A wallet whose daemon is the script, made without the set-up that
  // caches the ring database key, so that a derivation shows.
  struct scripted_wallet
  {
    scripted_wallet()
      : w(new tools::wallet2(cryptonote::MAINNET, 1, true,
                             std::unique_ptr<larch::net_utils::http::http_client_factory>(
                                 new wallet_test::scripted_http_client_factory(state))))
    {
      // The keys are set directly on the account, which gives the wallet secret keys from which a
      // ring database key can be derived, while m_ringdb_key stays unset.
      w->m_account.generate();
      w->m_account_public_address = w->m_account.get_keys().m_account_address;
    }
    // Closes the database before the members are destroyed. Tests that use a scratch_dir declare
    // it ahead of this object, so the folder is still there at this point.
    ~scripted_wallet() { w->set_ring_database(""); }

    // Must stay declared ahead of w: members are initialized in declaration order, and the
    // initializer of w hands this pointer to the client factory.
    std::shared_ptr<wallet_test::scripted_http_state> state = std::make_shared<wallet_test::scripted_http_state>();
    std::unique_ptr<tools::wallet2> w;
  };
}

TEST(wallet2_rings, without_a_ring_database_only_add_rings_and_get_ring_derive_the_key)
{
  // Debug level is needed for this category, because the derivation of the key is noticed below by
  // its log record.
  common_test::log_records logs{"*:FATAL,wallet.wallet2:DEBUG", {"wallet.wallet2"}};
  scripted_wallet s;
  tools::wallet2 &w = *s.w;
  ASSERT_TRUE(w.set_ring_database(""));
  // Drops the records of the set-up, so that each later take() returns only what the operation
  // just run has logged.
  logs.take();
  const cryptonote::transaction tx = spending({1}, {10, 2});
  std::vector<uint64_t> ring;
  std::vector<std::vector<uint64_t>> rings;
  crypto::chacha_key key;
  std::memset(key.data(), 7, key.size());

  // None of these may derive the key when no database is open. Some are given a key and some are
  // not, and the result must be false for both kinds.
  struct case_t
  {
    const char *what;
    std::function<bool()> op;
  } cases[] = {
      {"get_ring with a key", [&] { return w.get_ring(key, image_of(1), ring); }},
      {"get_rings", [&] { return w.get_rings({image_of(1)}, rings); }},
      {"get_rings with a key", [&] { return w.get_rings(key, {image_of(1)}, rings); }},
      {"add_rings with a key", [&] { return w.add_rings(key, tx); }},
      {"set_ring", [&] { return w.set_ring(image_of(1), {1, 2}, true); }},
      {"set_rings", [&] { return w.set_rings({{image_of(1), {1, 2}}}, true); }},
      {"unset_ring", [&] { return w.unset_ring(std::vector<crypto::key_image>{image_of(1)}); }},
      {"unset_ring of a transaction", [&] { return w.unset_ring(cryptonote::get_transaction_hash(tx)); }},
  };
  for (const case_t &c : cases)
  {
    EXPECT_FALSE(c.op()) << c.what;
    // The key is kept once derived, so it must be checked after each call: the first operation
    // that derives it shows up here under its own name.
    EXPECT_FALSE(w.m_ringdb_key) << c.what;
    EXPECT_TRUE(logs.take().empty()) << c.what;
  }
  // Covers unset_ring by transaction id above all: it has to give up before it asks the daemon for
  // the transaction.
  EXPECT_TRUE(s.state->taken().empty());

  // Recording a spend and reading one ring take the key before they look
  // for the database.
  const struct
  {
    const char *what;
    std::function<bool()> op;
  } keyed[] = {
      {"add_rings", [&] { return w.add_rings(tx); }},
      {"get_ring", [&] { return w.get_ring(image_of(1), ring); }},
  };
  for (const auto &c : keyed)
  {
    // Forgets the key cached by the row before. Otherwise the second operation would find it
    // ready, derive nothing and log nothing.
    w.m_ringdb_key = boost::none;
    EXPECT_FALSE(c.op()) << c.what;
    EXPECT_TRUE(w.m_ringdb_key) << c.what;
    const auto records = logs.take();
    // One record means one derivation. The count is an expectation that lets the test go on, hence
    // the check for an empty list before the first record is read.
    EXPECT_EQ(records.size(), 1u) << c.what;
    if (!records.empty())
    {
      EXPECT_EQ(records[0].message, "caching ringdb key") << c.what;
    }
  }
}

TEST(wallet2_rings, forms_with_a_key_read_what_the_forms_without_store)
{
  scratch_dir dir;
  scripted_wallet s;
  tools::wallet2 &w = *s.w;
  ASSERT_TRUE(w.set_ring_database((dir.path / "rings").string()));
  // The wallet's own ring key, the one the forms without a key use. Passing it explicitly must
  // therefore reach the same entries.
  const crypto::chacha_key key = w.get_ringdb_key();

  // Rings of a transaction are stored as its inputs hold them, relative, and
  // read back absolute.
  ASSERT_TRUE(w.add_rings(spending({1, 2}, {10, 2, 3})));
  ASSERT_TRUE(w.add_rings(key, spending({3}, {4, 4})));
  ASSERT_TRUE(w.set_rings({{image_of(4), {30, 31}}}, false));

  // Images 1 and 2 come from one transaction whose inputs share the offsets {10, 2, 3}, read back
  // as 10, 12, 15. Image 3 was stored through the form with a key, {4, 4} giving 4 and 8. Image 4
  // was given as absolute indices and stays as it is. Image 5 was not stored.
  struct case_t
  {
    unsigned char image;
    bool found;
    std::vector<uint64_t> ring;
  } cases[] = {
      {1, true, {10, 12, 15}},
      {2, true, {10, 12, 15}},
      {3, true, {4, 8}},
      {4, true, {30, 31}},
      {5, false, {}},
  };
  for (const case_t &c : cases)
  {
    // Fresh vectors for each row, so that a ring left over from an earlier row cannot pass for a
    // result.
    std::vector<uint64_t> keyless, keyed;
    EXPECT_EQ(w.get_ring(image_of(c.image), keyless), c.found) << int(c.image);
    EXPECT_EQ(w.get_ring(key, image_of(c.image), keyed), c.found) << int(c.image);
    std::vector<std::vector<uint64_t>> listed;
    EXPECT_EQ(w.get_rings(key, {image_of(c.image)}, listed), c.found) << int(c.image);
    if (c.found)
    {
      EXPECT_EQ(keyless, c.ring) << int(c.image);
      EXPECT_EQ(keyed, c.ring) << int(c.image);
      EXPECT_EQ(listed, std::vector<std::vector<uint64_t>>{c.ring}) << int(c.image);
    }
  }

  // Under another key the stored rings are not found.
  crypto::chacha_key other;
  // A fixed pattern in place of a derived key. It only has to differ from the wallet's key.
  std::memset(other.data(), 7, other.size());
  std::vector<uint64_t> ring;
  EXPECT_FALSE(w.get_ring(other, image_of(1), ring));
  std::vector<std::vector<uint64_t>> rings;
  EXPECT_FALSE(w.get_rings(other, {image_of(1)}, rings));

  // Rings added under a key of their own are found under that key alone.
  ASSERT_TRUE(w.add_rings(other, spending({6}, {20, 5})));
  // The ring of image 6 was stored under the other key as {20, 5}, so that key alone reads 20 and
  // 20 + 5 = 25. The wallet's key misses it whether it is passed or implied.
  struct keyed_t
  {
    const char *name;
    const crypto::chacha_key *key; // null: the keyless form
    bool found;
  } keyed[] = {
      {"the key they were added under", &other, true},
      {"the wallet's key", &key, false},
      {"no key", nullptr, false},
  };
  for (const keyed_t &c : keyed)
  {
    std::vector<uint64_t> got;
    EXPECT_EQ(c.found, c.key ? w.get_ring(*c.key, image_of(6), got) : w.get_ring(image_of(6), got)) << c.name;
    if (c.found)
    {
      EXPECT_EQ((std::vector<uint64_t>{20, 25}), got) << c.name;
    }
  }
}

TEST(wallet2_rings, unset_ring_of_a_transaction_follows_the_daemon_reply)
{
  using get_txs = cryptonote::COMMAND_RPC_GET_TRANSACTIONS;
  // The tail of the record logged when a check throws. The text of the failed condition stands in
  // front of it, which tells apart rows whose exception message is the same.
  const std::string thrown = ". THROW EXCEPTION: error::wallet_internal_error";
  const cryptonote::transaction tx = spending({1, 2}, {10, 2});
  const cryptonote::transaction other_tx = spending({3}, {10, 2});
  const crypto::hash txid = cryptonote::get_transaction_hash(tx);
  // Builds the entry a daemon would return, with the whole serialized transaction as hex in
  // as_hex.
  const auto entry_of = [](const cryptonote::transaction &t) {
    get_txs::entry e;
    e.as_hex = larch::to_hex::string(larch::strspan<uint8_t>(cryptonote::tx_to_blob(t)));
    return e;
  };
  // Two unusable replies that fail at different stages: the first is no hex at all, the second
  // decodes to bytes that do not parse as a transaction.
  get_txs::entry not_hex, not_a_tx;
  not_hex.as_hex = "not hex";
  not_a_tx.as_hex = "0102030405";

  // There are three outcomes. A missing or wrong transaction throws, an entry that cannot be
  // decoded yields false without an exception, and the right transaction yields true.
  struct case_t
  {
    const char *what;
    bool offline;
    bool answered;
    std::vector<get_txs::entry> txs;
    std::string error;     // empty: no error
    bool result;           // without an error
    std::string condition; // the failed check logged before the throw
  } cases[] = {
      {"offline", true, true, {entry_of(tx)}, "Failed to get transaction from daemon", false, "!ok"},
      {"no reply", false, false, {}, "Failed to get transaction from daemon", false, "!ok"},
      {"no transaction", false, true, {}, "Failed to get transaction from daemon", false, "res.txs.size() != 1"},
      {"two transactions", false, true, {entry_of(tx), entry_of(tx)}, "Failed to get transaction from daemon",
       false, "res.txs.size() != 1"},
      {"not hex", false, true, {not_hex}, "", false, ""},
      {"no transaction in the bytes", false, true, {not_a_tx}, "", false, ""},
      {"another transaction", false, true, {entry_of(other_tx)}, "Failed to get the right transaction from daemon",
       false, "tx_hash != txid"},
      {"the transaction", false, true, {entry_of(tx)}, "", true, ""},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    scripted_wallet s;
    tools::wallet2 &w = *s.w;
    ASSERT_TRUE(w.set_ring_database((dir.path / "rings").string()));
    // Images 1 and 2 are the inputs of tx, and image 3 is the input of other_tx. The stored
    // indices are unrelated to the offsets in those transactions, so removal has to go by key
    // image.
    ASSERT_TRUE(w.set_rings({{image_of(1), {5, 6}}, {image_of(2), {7, 8}}, {image_of(3), {9}}}, false));
    w.m_offline = c.offline;
    s.state->answer = [&](const wallet_test::scripted_request &) {
      wallet_test::scripted_reply reply;
      // With invoked false the call itself fails, as if the daemon had not answered. The body
      // written below then does not matter.
      reply.invoked = c.answered;
      get_txs::response res{};
      res.status = cryptonote::CORE_RPC_STATUS_OK;
      res.txs = c.txs;
      larch::serialization::store_t_to_json(res, reply.body);
      return reply;
    };

    // Starts after the set-up, so the records searched below stem from the unset_ring call.
    common_test::log_records logs{"*:FATAL,wallet.wallet2:ERROR", {"wallet.wallet2", "net.http"}};
    // Starts as the opposite of the expected value, so that a result which was not assigned cannot
    // pass the comparison.
    bool result = !c.result;
    EXPECT_EQ(error_text([&] { result = w.unset_ring(txid); }), c.error.empty() ? "(no error)" : c.error);
    if (c.error.empty())
    {
      EXPECT_EQ(result, c.result);
    }
    const std::vector<std::string> logged = logs.messages("wallet.wallet2");
    if (!c.condition.empty())
    {
      // Looks for the record anywhere in the list, so other errors logged along with it do not
      // break the test.
      EXPECT_NE(std::find(logged.begin(), logged.end(), c.condition + thrown), logged.end());
    }

    const std::vector<wallet_test::scripted_request> requests = s.state->taken();
    // The offline wallet sends nothing. In the other rows one request goes out, so a bad reply
    // leads to no second attempt.
    ASSERT_EQ(requests.size(), c.offline ? 0u : 1u);
    if (!requests.empty())
    {
      EXPECT_EQ(requests[0].uri, "/gettransactions");
      // The body is parsed back into the request type rather than compared as text, so the order
      // of the JSON fields does not matter.
      get_txs::request req;
      ASSERT_TRUE(larch::serialization::load_t_from_json(req, requests[0].body));
      EXPECT_EQ(req.txs_hashes, std::vector<std::string>{larch::to_hex::string(larch::as_byte_span(txid))});
      EXPECT_FALSE(req.decode_as_json);
      EXPECT_TRUE(req.prune);
      EXPECT_FALSE(req.split);
      EXPECT_EQ(req.client, "");
    }

    // Only the fetched transaction's own rings go; on any failure all stay.
    std::vector<uint64_t> ring;
    // The ring can be read exactly when the removal did not succeed. The row with another
    // transaction matters most: it would lose image 3 if the rings were removed before the hash is
    // compared.
    EXPECT_EQ(w.get_ring(image_of(1), ring), !c.result);
    EXPECT_EQ(w.get_ring(image_of(2), ring), !c.result);
    EXPECT_TRUE(w.get_ring(image_of(3), ring));
  }
}

TEST(wallet2_rings, rings_of_key_images_are_set_read_and_removed)
{
  scratch_dir dir;
  auto w = wallet_test::make_full_wallet("", "pw");
  ASSERT_TRUE(w->set_ring_database((dir.path / "rings").string()));

  // Stored as relative offsets: {10, 2, 3} stands for 10, 12, 15, and a ring of a single member
  // reads the same in both forms.
  ASSERT_TRUE(w->set_rings({{image_of(1), {10, 2, 3}}, {image_of(2), {7}}}, true));
  ASSERT_TRUE(w->set_rings({{image_of(3), {4, 8, 9}}}, false));

  // Rings come back in the order of the images asked for, one list for each image.
  struct case_t
  {
    std::vector<unsigned char> images;
    bool found;
    std::vector<std::vector<uint64_t>> rings;
  } cases[] = {
      {{1, 3}, true, {{10, 12, 15}, {4, 8, 9}}},
      {{2}, true, {{7}}},
      {{1, 4}, false, {}}, // false as soon as one image has no ring
  };
  for (const case_t &c : cases)
  {
    std::vector<crypto::key_image> images;
    for (unsigned char i : c.images)
      images.push_back(image_of(i));
    std::vector<std::vector<uint64_t>> rings;
    EXPECT_EQ(w->get_rings(images, rings), c.found) << int(c.images[0]);
    // The output is compared only on success. What the list holds after a failed lookup is left
    // open here.
    if (c.found)
    {
      EXPECT_EQ(rings, c.rings) << int(c.images[0]);
    }
  }

  // Removes two images in one call. Image 3 is not named and must survive with its indices intact.
  EXPECT_TRUE(w->unset_ring(std::vector<crypto::key_image>{image_of(1), image_of(2)}));
  std::vector<uint64_t> ring;
  EXPECT_FALSE(w->get_ring(image_of(1), ring));
  EXPECT_FALSE(w->get_ring(image_of(2), ring));
  ASSERT_TRUE(w->get_ring(image_of(3), ring));
  EXPECT_EQ(ring, (std::vector<uint64_t>{4, 8, 9}));

  // Retired: nothing is searched for, nothing in the database changes.
  EXPECT_TRUE(w->find_and_save_rings(false));
  // Called with true it answers false, and so does the call without an argument on the next line.
  EXPECT_FALSE(w->find_and_save_rings(true));
  EXPECT_FALSE(w->find_and_save_rings());
  ASSERT_TRUE(w->get_ring(image_of(3), ring));
  EXPECT_EQ(ring, (std::vector<uint64_t>{4, 8, 9}));
}

TEST(wallet2_rings, blackball_list)
{
  scratch_dir dir;
  auto w = wallet_test::make_full_wallet("", "pw");
  ASSERT_TRUE(w->set_ring_database((dir.path / "rings").string()));
  typedef std::pair<uint64_t, uint64_t> output_t;
  // a and c share their second number, and a and b their first, so a lookup that compared only one
  // half of the pair would mix them up.
  const output_t a{0, 5}, b{0, 6}, c{2000, 5};

  // The steps build on each other: each starts from the list the step before has left, so they
  // cannot be reordered or run alone. Marking twice still succeeds, while unmarking an output that
  // is not listed is false and changes nothing.
  struct step_t
  {
    const char *what;
    std::function<bool()> op;
    bool result;
    std::vector<output_t> listed; // of a, b, c afterwards
  } steps[] = {
      {"mark one", [&] { return w->blackball_output(a); }, true, {a}},
      {"mark it again", [&] { return w->blackball_output(a); }, true, {a}},
      {"unmark one not listed", [&] { return w->unblackball_output(b); }, false, {a}},
      {"replace the list", [&] { return w->set_blackballed_outputs({b, c}); }, true, {b, c}},
      {"add nothing", [&] { return w->set_blackballed_outputs({}, true); }, true, {b, c}},
      {"add one listed and one not", [&] { return w->set_blackballed_outputs({a, b}, true); }, true, {a, b, c}},
      {"unmark one", [&] { return w->unblackball_output(c); }, true, {a, b}},
      {"empty the list", [&] { return w->set_blackballed_outputs({}, false); }, true, {}},
  };
  for (const step_t &s : steps)
  {
    EXPECT_EQ(s.op(), s.result) << s.what;
    // All three outputs are probed after each step, including those the step did not name, so an
    // unwanted side effect shows as well.
    for (const output_t &o : {a, b, c})
      EXPECT_EQ(w->is_output_blackballed(o), std::count(s.listed.begin(), s.listed.end(), o) == 1)
          << s.what << ": " << o.first << "/" << o.second;
  }

  // Listed in the shared folder: another wallet of the network sees it.
  ASSERT_TRUE(w->blackball_output(a));
  // This wallet has marked nothing itself. It sees the mark through the folder, unlike a ring,
  // which is bound to the key of the wallet that stored it.
  auto other = wallet_test::make_full_wallet("", "pw");
  ASSERT_TRUE(other->set_ring_database((dir.path / "rings").string()));
  EXPECT_TRUE(other->is_output_blackballed(a));
}

TEST(wallet2_rings, unset_ring_of_a_transaction_asks_the_daemon_for_it)
{
  wallet_node_test::fixture_node f;
  std::unique_ptr<tools::wallet2> w;
  crypto::hash txid{};
  ring_list rings;
  // Takes the first fixture wallet that has a confirmed transaction with recorded rings. The inner
  // break leaves only the loop over its records, so the check at the end of the body is needed to
  // stop with w still holding that wallet.
  for (const char *name : wallet_node_test::fixture_wallet_names)
  {
    w = wallet_node_test::synced_fixture_wallet(f.node, name);
    for (const auto &c : w->m_confirmed_txs)
      if (!c.second.m_rings.empty())
      {
        txid = c.first;
        rings = c.second.m_rings;
        break;
      }
    if (!rings.empty())
      break;
  }
  ASSERT_FALSE(rings.empty()) << "no fixture wallet sent a transaction";
  // The key images in record order, used below to see whether the rings are still in the database.
  std::vector<crypto::key_image> images;
  for (const auto &r : rings)
    images.push_back(r.first);

  // Without a ring database the daemon is not asked.
  f.client.clear_log();
  EXPECT_FALSE(w->unset_ring(txid));
  EXPECT_EQ(f.client.calls_to("/gettransactions"), 0u);

  scratch_dir dir;
  ASSERT_TRUE(w->set_ring_database((dir.path / "rings").string()));
  // Copies the record's rings into the database as relative offsets, so that there is something
  // for unset_ring to remove.
  ASSERT_TRUE(w->set_rings(rings, true));

  // These rows run before the successful removal further down, because each of them checks that
  // the rings are still there.
  struct case_t
  {
    const char *what;
    std::function<void()> prepare;
    crypto::hash txid;
    size_t calls;
  } failures[] = {
      {"offline", [&] { w->m_offline = true; }, txid, 0},
      {"the call fails", [&] { f.client.rule("fail", "/gettransactions", 1, "http_500"); }, txid, 1},
      {"the daemon has no such transaction", [] {}, hash_of(0x42), 1},
  };
  for (const case_t &c : failures)
  {
    // Clears the request log so that the count below covers this row only.
    f.client.clear_log();
    c.prepare();
    EXPECT_EQ(error_text([&] { w->unset_ring(c.txid); }), "Failed to get transaction from daemon")
        << c.what;
    // Back online at once, or the next rows would fail for being offline and not for their own
    // reason.
    w->m_offline = false;
    EXPECT_EQ(f.client.calls_to("/gettransactions"), c.calls) << c.what;
    // get_rings is true only when each image asked for has a ring, so one call shows that nothing
    // was removed.
    std::vector<std::vector<uint64_t>> kept;
    EXPECT_TRUE(w->get_rings(images, kept)) << c.what;
  }

  // The node now answers with the real transaction, and the rings of all its inputs must be gone.
  EXPECT_TRUE(w->unset_ring(txid));
  for (const crypto::key_image &ki : images)
  {
    std::vector<uint64_t> ring;
    EXPECT_FALSE(w->get_ring(ki, ring));
  }
  // The scratch folder was declared after the wallet and is destroyed before it, so the database
  // has to be closed here, ahead of the folder's removal.
  w->set_ring_database("");
}

namespace
{
  // Owned outputs 0..3 with known key images 0x10.., the last one held only
  // as a partial multisig image.
  std::unique_ptr<tools::wallet2> wallet_with_outputs()
  {
    // Only m_transfers is filled, which is enough for the lookups by index and by key image and
    // for the balances tested below.
    auto w = wallet_test::make_full_wallet("", "pw");
    for (unsigned char i = 0; i < 4; ++i)
    {
      tools::wallet2::transfer_details td;
      td.m_key_image = image_of(0x10 + i);
      // Outputs 0 to 2 have a known image. Output 3 carries the label 0x13, but as a partial
      // image, which lookups by key image refuse.
      td.m_key_image_known = i < 3;
      td.m_key_image_partial = i == 3;
      // Doubles with each output: 100, 200, 400, 800. Any selection of them has its own sum, so a
      // wrong balance tells which output was counted or left out.
      td.m_amount = 100u << i;
      td.m_block_height = 1;
      w->m_transfers.push_back(td);
    }
    return w;
  }

  // Returns the flags of all outputs in wallet order. Comparing the whole list also catches a
  // change to an output that was not meant.
  std::vector<bool> frozen_flags(const tools::wallet2 &w)
  {
    std::vector<bool> flags;
    for (const tools::wallet2::transfer_details &td : w.m_transfers)
      flags.push_back(td.m_frozen);
    return flags;
  }

  // A multisig pending transaction spending key images `inputs`, whose
  // sources name `sources` as theirs.
  tools::wallet2::pending_tx multisig_spend(const std::vector<unsigned char> &inputs,
                                            const std::vector<unsigned char> &sources)
  {
    // Fills only the two places that frozen() is tested on, the inputs and the sources. The lists
    // are separate arguments so that a test can make them disagree in content or in length.
    tools::wallet2::pending_tx ptx;
    for (unsigned char i : inputs)
    {
      cryptonote::txin_to_key in;
      in.k_image = image_of(i);
      ptx.tx.vin.push_back(in);
    }
    for (unsigned char s : sources)
    {
      cryptonote::tx_source_entry src;
      src.multisig_kLRki.ki = rct::ki2rct(image_of(s));
      ptx.construction_data.sources.push_back(src);
    }
    return ptx;
  }
}

TEST(wallet2_frozen, freeze_and_thaw_by_index_and_by_key_image)
{
  auto w = wallet_with_outputs();
  w->freeze(1);
  w->freeze(1); // twice is harmless
  w->freeze(image_of(0x12));
  EXPECT_EQ(frozen_flags(*w), (std::vector<bool>{false, true, true, false}));
  EXPECT_TRUE(w->frozen(1));
  EXPECT_TRUE(w->frozen(image_of(0x12)));
  // The third form takes the transfer record itself. Each form is tried on a frozen output and,
  // for the image and the record, on an unfrozen one too.
  EXPECT_TRUE(w->frozen(w->m_transfers[2]));
  EXPECT_FALSE(w->frozen(image_of(0x10)));
  EXPECT_FALSE(w->frozen(w->m_transfers[0]));
  w->thaw(image_of(0x12));
  w->thaw(image_of(0x12)); // thawing what is not frozen is harmless
  EXPECT_EQ(frozen_flags(*w), (std::vector<bool>{false, true, false, false}));

  // A refused lookup changes nothing.
  struct case_t
  {
    // Output 1 is still frozen from above, so a refused call that cleared or set any flag would
    // show in the comparison after it.
    const char *what;
    std::function<void()> op;
    const char *error;
  } cases[] = {
      {"freeze past the end", [&] { w->freeze(4); }, "Invalid transfer_details index"},
      {"frozen past the end", [&] { w->frozen(size_t(4)); }, "Invalid transfer_details index"},
      {"freeze a key image not held", [&] { w->freeze(image_of(0x99)); }, "Key image not found"},
      {"thaw a key image not held", [&] { w->thaw(image_of(0x99)); }, "Key image not found"},
      {"frozen of a key image not held", [&] { w->frozen(image_of(0x99)); }, "Key image not found"},
      {"freeze a partial multisig image", [&] { w->freeze(image_of(0x13)); },
       "Transfer detail lookups are not allowed for multisig partial key images"},
  };
  for (const case_t &c : cases)
  {
    EXPECT_EQ(error_text<std::runtime_error>(c.op), c.error) << c.what;
    EXPECT_EQ(frozen_flags(*w), (std::vector<bool>{false, true, false, false})) << c.what;
  }
}

TEST(wallet2_frozen, a_frozen_output_counts_in_no_balance)
{
  auto w = wallet_with_outputs();
  w->m_light_wallet_blockchain_height = 100; // every output unlocked
  // The sum is 1500. With output 1 frozen, 200 is missing and 1300 remains.
  const uint64_t all = 100 + 200 + 400 + 800;
  EXPECT_EQ(w->balance(0, true), all);
  EXPECT_EQ(w->unlocked_balance(0, true), all);
  w->freeze(image_of(0x11));
  EXPECT_EQ(w->balance(0, true), all - 200);
  // The second argument is varied as well, to show that the frozen output is left out in either
  // mode.
  EXPECT_EQ(w->balance(0, false), all - 200);
  EXPECT_EQ(w->unlocked_balance(0, true), all - 200);
  // Frozen by key image and thawed by index: both name output 1, and the balance returns to the
  // full sum.
  w->thaw(1);
  EXPECT_EQ(w->balance(0, true), all);
}

TEST(wallet2_frozen, a_multisig_set_that_spends_a_frozen_output)
{
  auto w = wallet_with_outputs();
  w->freeze(1);
  w->m_transfers[1].m_spent = true; // frozen counts, spent or not
  tools::wallet2::pending_tx miner = multisig_spend({0x10}, {0x10});
  // Replaces the only input by a generation input but keeps the single source. The counts still
  // agree, so it is the kind of input that is refused and not the sizes.
  miner.tx.vin[0] = cryptonote::txin_gen{5};

  // An error of nullptr means a plain answer is expected. In the row with fewer sources, the input
  // 0x11 is frozen, yet the mismatch is reported as an error and not answered with true.
  struct case_t
  {
    const char *what;
    std::vector<tools::wallet2::pending_tx> ptx;
    bool frozen;
    const char *error;
  } cases[] = {
      {"empty set", {}, false, nullptr},
      {"unfrozen inputs", {multisig_spend({0x10, 0x12}, {0x10, 0x12})}, false, nullptr},
      {"frozen input in the second transaction",
       {multisig_spend({0x10}, {0x10}), multisig_spend({0x12, 0x11}, {0x12, 0x11})}, true, nullptr},
      // The input and its source name different images: either one decides.
      {"frozen only in the source", {multisig_spend({0x10}, {0x11})}, true, nullptr},
      {"frozen only in the input", {multisig_spend({0x11}, {0x10})}, true, nullptr},
      {"images no output has", {multisig_spend({0x50}, {0x51})}, false, nullptr},
      {"fewer sources than inputs", {multisig_spend({0x11, 0x10}, {0x11})}, false,
       "mismatched multisg tx set source sizes"},
      {"a generation input", {miner}, false, "multisig tx cannot be miner"},
  };
  for (const case_t &c : cases)
  {
    tools::wallet2::multisig_tx_set set;
    set.m_ptx = c.ptx;
    // When an error is expected the row's frozen value is not looked at, since the call throws
    // before it can return one.
    if (c.error)
    {
      EXPECT_EQ(error_text<std::runtime_error>([&] { w->frozen(set); }), c.error) << c.what;
    }
    else
    {
      EXPECT_EQ(w->frozen(set), c.frozen) << c.what;
    }
  }
}

}  // namespace wallet2_rings_test
