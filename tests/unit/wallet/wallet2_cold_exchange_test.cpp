// The exchange between a view-only wallet that follows the test node and its
// offline twin that holds the spend key: outputs one way, signed key images
// the other, over the files each writes, and the files each refuses.

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "../common/log_records.h"
#include "crypto/crypto.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "ringct/rctOps.h"
#include "serialization/serialization.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_exports.h"
#include "wallet/wallet_errors.h"
#include "error_text.h"
#include "wallet_node_rig.h"

namespace wallet2_cold_exchange_test
{
namespace
{
  using wallet_test::error_text;
  using exported_outputs = tools::exports::exported_outputs;

  std::string hex_of(const crypto::key_image &ki) { return larch::to_hex::string(larch::as_byte_span(ki)); }
  std::string hex_of(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

  // The account's wallet with the spend key that has never talked to a node.
  std::unique_ptr<tools::wallet2> offline_twin(const crypto::secret_key &spend_key)
  {
    return wallet_node_test::restored_wallet(spend_key);
  }

  std::string read_file(const std::string &path)
  {
    // Binary mode keeps the magic, the IV and the ciphertext byte for byte. A path that can't be
    // opened gives an empty string rather than an error, so a file that was not written shows up
    // as a wrong size in the caller's check.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  void write_file(const std::string &path, const std::string &bytes)
  {
    // Truncation matters because the refusal cases write to the same path in turn, and a shorter
    // case must not keep the tail of a longer one. The stream closes on return, so the bytes are
    // on disk before the wallet opens the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  // Holds the node, the three wallets of one account and a scratch directory for the whole suite.
  // Members are destroyed in reverse order, so the wallets go before the node they were synced
  // from, and the log capture is in place before the constructor body starts syncing.
  struct exchange_rig
  {
    exchange_rig()
    {
      // The process id in the name keeps test processes that run at the same time out of each
      // other's files.
      dir = (std::filesystem::temp_directory_path() / ("cold_exchange_" + std::to_string(::getpid()))).string();
      std::filesystem::create_directories(dir);
      const crypto::secret_key alice_key = wallet_node_test::fixture_spend_key("alice");
      // The same key gives both wallets; the last argument makes this one view-only. The full
      // wallet is synced from the same chain, so transfer i in one is transfer i in the other, and
      // the tests compare them by index.
      view = wallet_node_test::synced_wallet(r.node, alice_key, nullptr, true);
      full = wallet_node_test::synced_wallet(r.node, alice_key);
      cold = offline_twin(alice_key);
      manifest = wallet_node_test::load_fixture_manifest();
    }
    ~exchange_rig()
    {
      // The overload that takes an error code reports failure instead of throwing, so a directory
      // that is already gone can't raise an exception out of the destructor.
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    wallet_node_test::fixture_node r;
    std::unique_ptr<tools::wallet2> view, full, cold;
    test_node::fixture_manifest manifest;
    std::string dir;
    common_test::log_records logs{"*:WARNING,wallet.wallet2:FATAL,net.http:FATAL",
                                  {"wallet.wallet2", "net.http", "default"}};
  };

  class wallet2_cold_exchange : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite()
    {
      // One rig serves all tests of the suite, so what a test changes in its wallets stays for
      // those after it. The round trip expects a view wallet that knows no key image yet and
      // therefore has to come before other imports into it.
      rig = new exchange_rig();
      // The outputs reach the offline twin before any test runs: every test
      // below needs its key images.
      imported = rig->cold->import_outputs_from_str(rig->view->export_outputs_to_str(true));
    }
    static void TearDownTestSuite() { delete rig; }
    // The request log is emptied before each test, so a count of zero calls to the node later
    // means none during that test, whatever the syncing of the rig sent.
    void SetUp() override { rig->r.client.clear_log(); }

    static exchange_rig *rig;
    static size_t imported;
  };
  exchange_rig *wallet2_cold_exchange::rig = nullptr;
  size_t wallet2_cold_exchange::imported = 0;
}

// Follows the full cycle. The offline twin has rebuilt the outputs and derived their key images;
// it exports these with signatures, and the view wallet imports them, asks the node which are
// spent and corrects its totals, payments and confirmed transactions. The manifest of the fixture
// supplies the expected amounts.
TEST_F(wallet2_cold_exchange, round_trip_teaches_the_view_wallet_its_spends)
{
  tools::wallet2 &view = *rig->view;
  tools::wallet2 &cold = *rig->cold;
  const tools::wallet2 &full = *rig->full;

  // Outputs: one rebuilt transfer per transfer of the view wallet, each with
  // the key image the full wallet found by scanning the chain itself.
  ASSERT_GT(view.m_transfers.size(), 0u);
  ASSERT_EQ(imported, view.m_transfers.size());
  ASSERT_EQ(cold.m_transfers.size(), full.m_transfers.size());
  for (size_t i = 0; i < cold.m_transfers.size(); ++i)
  {
    // The twin derived this image from its own spend key and the exported output, while the full
    // wallet derived it while scanning. Equality shows that the exported record carries enough to
    // rebuild the output.
    EXPECT_EQ(cold.m_transfers[i].m_key_image, full.m_transfers[i].m_key_image) << i;
    // The request flag is set on import because the view wallet did not know these images. An
    // export that is not asked for everything starts at the first transfer with this flag.
    EXPECT_TRUE(cold.m_transfers[i].m_key_image_known && cold.m_transfers[i].m_key_image_request) << i;
    EXPECT_EQ(cold.m_key_images.at(cold.m_transfers[i].m_key_image), i);
    EXPECT_FALSE(view.m_transfers[i].m_key_image_known) << i;
  }

  const test_node::manifest_wallet &alice = rig->manifest.wallets.at(0);
  ASSERT_EQ(alice.name, "alice");
  ASSERT_FALSE(alice.spent_key_images.empty());
  // The spending transactions that paid change back, and the change they paid.
  std::set<crypto::hash> paid_back;
  // The ids of transactions that paid this account. A spending transaction is among them when at
  // least one of its outputs came back as change.
  for (const auto &td : view.m_transfers)
    paid_back.insert(td.m_txid);
  // Taken before the import, since the import removes the change from the payments. Afterwards
  // there would be nothing left to show that the change had been listed.
  std::set<std::string> change_txids;
  for (const auto &p : view.m_payments)
    change_txids.insert(hex_of(p.second.m_tx_hash));

  ASSERT_TRUE(cold.export_key_images(rig->path("alice_ki"), true));
  uint64_t spent = 0, unspent = 0;
  const uint64_t height = view.import_key_images(rig->path("alice_ki"), spent, unspent);
  // The return value is the block height of the last transfer the import covers, here the last one
  // in the list.
  EXPECT_EQ(height, view.m_transfers.back().m_block_height);

  uint64_t spent_expected = 0, spent_in_pool = 0;
  bool some_change_removed = false;
  for (const test_node::manifest_key_image &k : alice.spent_key_images)
  {
    spent_expected += k.amount;
    // A spend that is still in the pool counts towards the spent total but has no confirmed record
    // to look for. The manifest's balance still includes it, so it is subtracted below: a balance
    // of 100 with 10 spent in the pool must come back as 90 unspent.
    if (k.in_pool)
    {
      spent_in_pool += k.amount;
      continue;
    }
    crypto::hash spender;
    ASSERT_TRUE(larch::from_hex::to_buffer(larch::as_mut_byte_span(spender), larch::strspan<char>(k.spent_by)));
    // A spender that paid nothing back never appeared among the view wallet's transfers, so this
    // test makes no claim about its record.
    if (paid_back.count(spender) == 0)
      continue;
    // Until the key images arrive, change looks like an ordinary incoming payment. Once an input
    // is known to be the wallet's own, the transaction must appear once as a confirmed outgoing
    // one and its change must leave the payments.
    EXPECT_EQ(view.m_confirmed_txs.count(spender), 1u) << k.spent_by;
    for (const auto &p : view.m_payments)
      EXPECT_NE(p.second.m_tx_hash, spender) << "the change of " << k.spent_by << " is still a payment";
    // Without this flag the loop would also pass on a fixture in which no spend had change among
    // the payments, and the removal would go untested.
    some_change_removed = some_change_removed || change_txids.count(k.spent_by) != 0;
  }
  EXPECT_TRUE(some_change_removed) << "the fixture has a spend with change to alice";
  EXPECT_EQ(spent, spent_expected);
  EXPECT_EQ(unspent, alice.balance - spent_in_pool);
  for (size_t i = 0; i < view.m_transfers.size(); ++i)
    EXPECT_EQ(view.m_transfers[i].m_key_image, full.m_transfers[i].m_key_image) << i;

  // Again: the same flags, records and totals.
  const auto confirmed = view.m_confirmed_txs.size();
  const auto payments = view.m_payments.size();
  std::vector<bool> flags;
  for (const auto &td : view.m_transfers)
    flags.push_back(td.m_spent);
  uint64_t spent2 = 0, unspent2 = 0;
  // A repeated import must change nothing: a second pass that booked the spends again would show
  // in the totals, the record counts or the spent flags saved above.
  EXPECT_EQ(view.import_key_images(rig->path("alice_ki"), spent2, unspent2), height);
  EXPECT_EQ(spent2, spent);
  EXPECT_EQ(unspent2, unspent);
  EXPECT_EQ(view.m_confirmed_txs.size(), confirmed);
  EXPECT_EQ(view.m_payments.size(), payments);
  for (size_t i = 0; i < view.m_transfers.size(); ++i)
    EXPECT_EQ(view.m_transfers[i].m_spent, flags[i]) << i;
  // One index entry per transfer means that no entry was left behind under an earlier image and
  // that no two transfers share one.
  EXPECT_EQ(view.m_key_images.size(), view.m_transfers.size());
}

TEST_F(wallet2_cold_exchange, key_image_file_layout)
{
  ASSERT_TRUE(rig->cold->export_key_images(rig->path("all"), true));
  const std::string all = read_file(rig->path("all"));
  const size_t n = rig->cold->m_transfers.size();
  // The 33 bytes are 32 of text and a version byte; then come 8 of IV, a head of 68 (offset 4,
  // public spend key 32, public view key 32), 96 per record (key image 32, signature 64) and 64
  // that authenticate the whole. With two records the file is 33 + 8 + 68 + 192 + 64 = 365 bytes
  // long.
  EXPECT_EQ(all.size(), 33u + 8 + 68 + 96 * n + 64);
  EXPECT_EQ(all.substr(0, 33), std::string("TessaldoVarnick key image export") + '\x03');
  const std::string body = rig->cold->decrypt_with_view_secret_key(all.substr(33));
  ASSERT_EQ(body.size(), 68 + 96 * n);
  // The offset is zero because the export was asked for all key images. It says which transfer the
  // first record belongs to.
  EXPECT_EQ(body.substr(0, 4), std::string(4, '\0'));
  const auto &address = rig->cold->get_account().get_keys().m_account_address;
  EXPECT_EQ(0, memcmp(body.data() + 4, &address.m_spend_public_key, 32));
  EXPECT_EQ(0, memcmp(body.data() + 36, &address.m_view_public_key, 32));
  EXPECT_EQ(0, memcmp(body.data() + 68, &rig->cold->m_transfers[0].m_key_image, 32));

  // This wallet never scanned or imported anything, so it has no transfers. Its export is still a
  // valid file, made of the head alone, and not an error.
  std::unique_ptr<tools::wallet2> empty = offline_twin(wallet_node_test::fixture_spend_key("carol"));
  const auto none = empty->export_key_images(true);
  EXPECT_EQ(none.first, 0u);
  EXPECT_TRUE(none.second.empty());
  ASSERT_TRUE(empty->export_key_images(rig->path("empty"), false));
  const std::string e = read_file(rig->path("empty"));
  EXPECT_EQ(e.size(), 33u + 8 + 68 + 64);
  EXPECT_EQ(empty->decrypt_with_view_secret_key(e.substr(33)).size(), 68u);
}

TEST_F(wallet2_cold_exchange, key_image_export_starts_at_the_first_request)
{
  // A twin with exactly the first ten outputs.
  ASSERT_GE(rig->cold->m_transfers.size(), 10u);
  std::unique_ptr<tools::wallet2> ten = offline_twin(wallet_node_test::fixture_spend_key("alice"));
  // The tuple holds the offset, the total and the records. Only the records are reused: stating a
  // total of 10 instead of the view wallet's own makes the twin a complete wallet of ten outputs.
  auto first_ten = rig->view->export_outputs(true, 0, 10);
  ASSERT_EQ(ten->import_outputs(exported_outputs(0, 10, std::get<2>(first_ten))), 10u);

  struct case_t
  {
    const char *what;
    std::vector<size_t> flagged;
    bool all;
    uint64_t offset;
  } cases[] = {
      {"transfer 5 flagged", {5}, false, 5},
      {"transfers 7 and 2 flagged", {7, 2}, false, 2},
      {"none flagged", {}, false, 10},
      {"all ignores the flags", {5}, true, 0},
  };
  for (const case_t &c : cases)
  {
    // The import set the flag on these transfers, and the case before may have set others, so each
    // case starts from none.
    for (auto &td : ten->m_transfers)
      td.m_key_image_request = false;
    for (size_t i : c.flagged)
      ten->m_transfers[i].m_key_image_request = true;
    const auto ski = ten->export_key_images(c.all);
    EXPECT_EQ(ski.first, c.offset) << c.what;
    ASSERT_EQ(ski.second.size(), 10 - c.offset) << c.what;
    for (size_t k = 0; k < ski.second.size(); ++k)
      EXPECT_EQ(ski.second[k].first, ten->m_transfers[c.offset + k].m_key_image) << c.what;
  }

  // Transfer 3 now holds the image of transfer 4. The export derives the image again from the
  // output and refuses the mismatch; the partial flag below turns this comparison off, and the
  // stored value goes out as it is.
  ten->m_transfers[3].m_key_image = rig->cold->m_transfers[4].m_key_image;
  EXPECT_EQ(error_text([&] { ten->export_key_images(true); }), "key_image generated not matched with cached key image");
  ten->m_transfers[3].m_key_image_partial = true;
  const auto partial = ten->export_key_images(true);
  EXPECT_EQ(partial.second[3].first, rig->cold->m_transfers[4].m_key_image) << "the stored image, unchecked";

  // A stored image that is not a point (y = 2 has no x) cannot be signed:
  // the export fails rather than hand out a signature that was never made.
  crypto::key_image no_point{};
  no_point.data[0] = 2;
  // Both states skip the comparison with the derived image, so the bad image gets as far as
  // signing. A known image that is not partial would stop earlier with the mismatch error.
  struct unsigned_case_t
  {
    const char *what;
    bool known;
    bool partial;
  } unsigned_cases[] = {
      {"a partial image", true, true},
      {"an image not yet known", false, false},
  };
  for (const unsigned_case_t &c : unsigned_cases)
  {
    tools::wallet2::transfer_details &td = ten->m_transfers[3];
    td.m_key_image = no_point;
    td.m_key_image_known = c.known;
    td.m_key_image_partial = c.partial;
    EXPECT_EQ(error_text([&] { ten->export_key_images(true); }), "Failed to generate ring signature") << c.what;
    // The variant that writes a file passes the same exception on instead of returning false.
    EXPECT_EQ(error_text([&] { ten->export_key_images(rig->path("no_point"), true); }),
              "Failed to generate ring signature")
        << c.what;
  }
}

TEST_F(wallet2_cold_exchange, key_image_files_refused)
{
  ASSERT_TRUE(rig->cold->export_key_images(rig->path("good"), true));
  const std::string good = read_file(rig->path("good"));
  tools::wallet2 &view = *rig->view;

  // A body of the view key's own cipher, whatever its length.
  const auto sealed = [&](const std::string &body) {
    // Sealing a changed body afresh makes it authentic, so the checks on size, account and offset
    // are reached. Changing bytes in a finished file would end at the authentication.
    return tools::exports::key_image_export_magic + view.encrypt_with_view_secret_key(body);
  };
  std::string body = rig->cold->decrypt_with_view_secret_key(good.substr(33));
  std::string altered = good;
  // The IV takes bytes 33 to 40, so byte 50 lies in the ciphertext. One flipped bit there is
  // enough for the authentication to fail.
  altered[50] ^= 1;
  std::string version2 = good;
  version2[32] = '\x02';

  struct case_t
  {
    const char *what;
    std::string bytes;
    std::string message; // after the file name
  } cases[] = {
      {"magic alone", good.substr(0, 33), "Failed to decrypt @: Unexpected ciphertext size"},
      {"altered", altered, "Failed to decrypt @: Failed to authenticate ciphertext"},
      {"version 2", version2, "Bad key image export file magic in @"},
      {"short magic", good.substr(0, 20), "Bad key image export file magic in @"},
      {"one byte beyond the records", sealed(body + "x"), "Bad data size from file @"},
      {"shorter than its head", sealed(body.substr(0, 67)), "Bad data size from file @"},
      {"another account", sealed(body.substr(0, 4) + std::string(32, '\1') + body.substr(36)),
       "Key images from @ are for a different account"},
      {"offset beyond the transfers", sealed(std::string("\xff\xff\0\0", 4) + body.substr(4)),
       "Offset larger than known outputs"},
  };
  for (const case_t &c : cases)
  {
    const std::string file = rig->path("refused");
    write_file(file, c.bytes);
    std::string expected = c.message;
    // The at sign stands for the path, which is known only at run time. The offset message names
    // no file and stays as written.
    const size_t at = expected.find('@');
    if (at != std::string::npos)
      expected.replace(at, 1, file);
    uint64_t spent = 0, unspent = 0;
    EXPECT_EQ(error_text([&] { view.import_key_images(file, spent, unspent); }), expected) << c.what;
  }
  // Each refusal has to come before the node is asked, so that a bad file doesn't cause a query
  // about its key images.
  EXPECT_EQ(rig->r.client.calls_to("/is_key_image_spent"), 0u);
}

TEST_F(wallet2_cold_exchange, signed_key_images_refused_before_anything_is_stored)
{
  tools::wallet2 &view = *rig->view;
  const auto ski = rig->cold->export_key_images(true);
  const size_t n = view.m_transfers.size();

  // An image with a point of order 2 added: off the prime-order subgroup.
  rct::key torsion{};
  // Little-endian, these bytes are 2^255 - 20, which is -1 modulo 2^255 - 19. The point with y =
  // -1 has x = 0 and order 2, so adding it leaves a valid curve point that is outside the
  // prime-order subgroup.
  torsion.bytes[0] = 0xec;
  for (int i = 1; i < 31; ++i)
    torsion.bytes[i] = 0xff;
  torsion.bytes[31] = 0x7f;
  auto twisted = ski.second;
  // The bad record comes last, so the records before it have already been accepted when it is
  // reached. This is what shows that nothing is stored until the whole list has been checked.
  const size_t victim = n - 1;
  twisted[victim].first = rct::rct2ki(rct::addKeys(rct::ki2rct(twisted[victim].first), torsion));

  // y = 2 with a clear sign bit: (y^2 - 1) / (d y^2 + 1) has no square root
  // modulo 2^255 - 19, so no curve point has this encoding.
  auto not_a_point = ski.second;
  not_a_point[victim].first = crypto::key_image{};
  not_a_point[victim].first.data[0] = 0x02;

  auto too_many = ski.second;
  // One record more than the view wallet has transfers. The copy is valid in itself, so the count
  // is what gets refused.
  too_many.push_back(too_many.back());

  auto forged = ski.second;
  // Both images stay genuine but each has the signature made for the other, so they pass the
  // subgroup check and fail at the signature.
  std::swap(forged[victim].second, forged[victim - 1].second);

  const auto key_images_before = view.m_key_images;
  std::vector<crypto::key_image> images_before;
  for (const auto &td : view.m_transfers)
    images_before.push_back(td.m_key_image);
  // Forget the victims' images so that the checks run for them.
  for (size_t i : {victim - 1, victim})
    view.m_transfers[i].m_key_image_known = false;

  struct case_t
  {
    const char *what;
    const std::vector<std::pair<crypto::key_image, crypto::signature>> *records;
    size_t offset;
    std::string message;
  } cases[] = {
      {"one record too many", &too_many, 0, "The blockchain is out of date compared to the signed key images"},
      {"offset beyond", &ski.second, n + 1, "Offset larger than known outputs"},
      {"torsion", &twisted, 0,
       "Key image out of validity domain: input " + std::to_string(victim) + "/" + std::to_string(n) +
           ", key image " + hex_of(twisted[victim].first)},
      // The subgroup check's own arithmetic refuses the encoding.
      {"not a point", &not_a_point, 0, "ge_frombytes_vartime failed at 380"},
  };
  for (const case_t &c : cases)
  {
    uint64_t spent = 0, unspent = 0;
    EXPECT_EQ(error_text([&] { view.import_key_images(*c.records, c.offset, spent, unspent); }), c.message)
        << c.what;
  }
  uint64_t spent = 0, unspent = 0;
  // Only the exception type is checked here: the helper gives the text in quotes when nothing was
  // thrown, so any other text means the signature check refused the set.
  EXPECT_NE(error_text<tools::error::signature_check_failed>(
                [&] { view.import_key_images(forged, 0, spent, unspent); }),
            "(no error)");
  EXPECT_EQ(view.m_key_images, key_images_before);
  for (size_t i = 0; i < n; ++i)
    EXPECT_EQ(view.m_transfers[i].m_key_image, images_before[i]) << i;
  EXPECT_EQ(rig->r.client.calls_to("/is_key_image_spent"), 0u);
  // The wallet is shared with the tests that follow, so the flags cleared for the checks are set
  // again.
  for (size_t i : {victim - 1, victim})
    view.m_transfers[i].m_key_image_known = true;
}

TEST_F(wallet2_cold_exchange, output_file_layout)
{
  std::unique_ptr<tools::wallet2> empty = offline_twin(wallet_node_test::fixture_spend_key("carol"));
  const std::string file = empty->export_outputs_to_str(false);
  // 29 characters of text and a version byte make the 30 bytes that the other tests cut off before
  // they decrypt.
  EXPECT_EQ(file.substr(0, 30), std::string("TessaldoVarnick output export") + '\x04');
  const std::string plain = empty->decrypt_with_view_secret_key(file.substr(30));
  const auto &address = empty->get_account().get_keys().m_account_address;
  // The two public keys take 64 bytes and the empty payload four: the tuple size 3, then offset,
  // total and record count, all zero. Unlike in the key image file, the keys come first here.
  ASSERT_EQ(plain.size(), 68u);
  EXPECT_EQ(0, memcmp(plain.data(), &address.m_spend_public_key, 32));
  EXPECT_EQ(0, memcmp(plain.data() + 32, &address.m_view_public_key, 32));
  EXPECT_EQ(plain.substr(64), std::string("\x03\x00\x00\x00", 4));
  EXPECT_EQ(file.size(), 30u + 8 + 68 + 64);
  EXPECT_EQ(empty->import_outputs_from_str(file), 0u);

  // One record: tuple of 3, offset 5, total, one record of version 1.
  const std::string one = rig->view->export_outputs_to_str(true, 5, 1);
  const std::string payload = rig->view->decrypt_with_view_secret_key(one.substr(30)).substr(64);
  EXPECT_EQ(payload.substr(0, 2), std::string("\x03\x05", 2));
  // The total is a variable-length integer with seven bits per byte: 100 takes one byte, 200 takes
  // two (0xc8 0x01). The positions of the bytes after it move accordingly.
  const size_t total_size = rig->view->m_transfers.size() < 128 ? 1 : 2;
  EXPECT_EQ(payload[2 + total_size], '\x01') << "one record";
  EXPECT_EQ(payload[3 + total_size], '\x01') << "record version";

  const std::string again = rig->view->export_outputs_to_str(true, 5, 1);
  EXPECT_EQ(again.substr(0, 30), one.substr(0, 30));
  // The same data exported twice must not use the same IV, because a stream cipher that repeats
  // key and IV would give the same keystream for both files.
  EXPECT_NE(again.substr(30, 8), one.substr(30, 8)) << "a fresh IV";
}

TEST_F(wallet2_cold_exchange, output_export_offsets)
{
  std::unique_ptr<tools::wallet2> six = offline_twin(wallet_node_test::fixture_spend_key("alice"));
  six->m_transfers.assign(rig->cold->m_transfers.begin(), rig->cold->m_transfers.begin() + 6);
  for (auto &td : six->m_transfers)
  {
    td.m_key_image_known = true;
    td.m_key_image_request = false;
  }
  // With the other flags as set above, transfer 1 is the first whose image is unknown. The
  // incremental export starts there and runs to the end, so it has 6 - 1 = 5 records even though
  // the later images are known.
  six->m_transfers[1].m_key_image_known = false;

  const auto incremental = six->export_outputs(false);
  EXPECT_EQ(std::get<0>(incremental), 1u);
  EXPECT_EQ(std::get<2>(incremental).size(), 5u);

  struct case_t
  {
    uint32_t start, count;
    // The count is cut to what is left: two from index 5 of six gives one record, and two from
    // index 6 gives none. The total stays 6 in each case, so the importer learns the full size
    // even from a part.
    size_t records;
  } cases[] = {{5, 2, 1}, {6, 2, 0}, {0, 6, 6}, {2, 3, 3}};
  for (const case_t &c : cases)
  {
    const auto r = six->export_outputs(true, c.start, c.count);
    EXPECT_EQ(std::get<0>(r), c.start);
    EXPECT_EQ(std::get<1>(r), 6u);
    ASSERT_EQ(std::get<2>(r).size(), c.records) << c.start;
    for (size_t k = 0; k < c.records; ++k)
      EXPECT_EQ(std::get<2>(r)[k].m_pubkey, six->m_transfers[c.start + k].get_public_key());
  }
  EXPECT_EQ(error_text<std::length_error>([&] { six->export_outputs_to_str(true, 7, 2); }), "vector::reserve");
  EXPECT_EQ(error_text([&] { six->export_outputs(true, 0, 0); }), "Nothing requested");
  EXPECT_EQ(error_text([&] { six->export_outputs(false, 1, 2); }),
            "Incremental mode is incompatible with non-zero start");

  for (auto &td : six->m_transfers)
    td.m_key_image_known = true;
  // With nothing unknown the start runs to the end of the list: offset 6 and no records, which is
  // a valid result and not an error.
  const auto known = six->export_outputs(false);
  EXPECT_EQ(std::get<0>(known), 6u);
  EXPECT_TRUE(std::get<2>(known).empty());
}

TEST_F(wallet2_cold_exchange, output_imports_refused_and_resized)
{
  const std::string good = rig->view->export_outputs_to_str(true);
  std::string version3 = good;
  version3[29] = '\x03';
  std::unique_ptr<tools::wallet2> bob_view =
      wallet_node_test::synced_wallet(rig->r.node, wallet_node_test::fixture_spend_key("bob"), nullptr, true);
  const std::string bobs = bob_view->export_outputs_to_str(true);

  struct case_t
  {
    const char *what;
    tools::wallet2 *into;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"version 3", rig->cold.get(), version3, "Bad magic from outputs"},
      {"another view key", rig->cold.get(), bobs, "Failed to decrypt outputs: Failed to authenticate ciphertext"},
      {"a refreshed wallet", rig->view.get(), good, "Failed to import outputs: Hot wallets cannot import outputs"},
      {"magic alone", rig->cold.get(), good.substr(0, 30), "Failed to decrypt outputs: Unexpected ciphertext size"},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(error_text([&] { c.into->import_outputs_from_str(c.bytes); }), c.message) << c.what;

  auto records = std::get<2>(rig->view->export_outputs(true, 0, 8));
  ASSERT_EQ(records.size(), 8u);
  std::unique_ptr<tools::wallet2> twin = offline_twin(wallet_node_test::fixture_spend_key("alice"));
  const std::vector<tools::wallet2::exported_transfer_details> two(records.begin(), records.begin() + 2);
  ASSERT_EQ(twin->import_outputs(exported_outputs(0, 2, two)), 2u);
  // The twin holds outputs 0 and 1, and an export that starts at 3 would leave a hole at index 2.
  // Transfers are addressed by index on both sides, so a gap is refused.
  EXPECT_EQ(error_text([&] { twin->import_outputs(exported_outputs(3, 5, two)); }),
            "Imported outputs omit more outputs that we know of. Try using export_outputs all.");
  // Offset 2 joins on without a gap, but three records would reach 2 + 3 = 5, past the stated
  // total of 4.
  EXPECT_EQ(error_text([&] { twin->import_outputs(exported_outputs(2, 4, std::vector<tools::wallet2::exported_transfer_details>(records.begin(), records.begin() + 3))); }),
            "Offset is larger than total outputs");
  // The older form with whole transfers has its own import, which makes the same check for a gap
  // with a shorter message.
  EXPECT_EQ(error_text([&] {
              twin->import_outputs(tools::exports::full_outputs(3, 5, std::vector<tools::wallet2::transfer_details>()));
            }),
            "Imported outputs omit more outputs that we know of");

  // Eight, then an export of five: the list and its index maps shrink.
  ASSERT_EQ(twin->import_outputs(exported_outputs(0, 8, records)), 8u);
  EXPECT_EQ(twin->m_key_images.size(), 8u);
  const std::vector<tools::wallet2::exported_transfer_details> five(records.begin(), records.begin() + 5);
  ASSERT_EQ(twin->import_outputs(exported_outputs(0, 5, five)), 5u);
  EXPECT_EQ(twin->m_key_images.size(), 5u);
  EXPECT_EQ(twin->m_pub_keys.size(), 5u);
  // An entry with a value of 5 or more would point past the end of the shortened list, so the size
  // of the map alone is not enough.
  for (const auto &e : twin->m_key_images)
    EXPECT_LT(e.second, 5u);

  // The index decides the rebuilt transaction's size: 65535 is the last
  // taken. The record is an output of the account made here at that index.
  std::unique_ptr<tools::wallet2> odd = offline_twin(wallet_node_test::fixture_spend_key("alice"));
  const auto &address = odd->get_account().get_keys().m_account_address;
  crypto::public_key tx_pub;
  crypto::secret_key tx_sec;
  crypto::generate_keys(tx_pub, tx_sec);
  crypto::key_derivation derivation;
  ASSERT_TRUE(crypto::generate_key_derivation(address.m_view_public_key, tx_sec, derivation));
  tools::wallet2::exported_transfer_details high;
  // The output key is derived for index 65535 from the transaction's secret key and the account's
  // public keys, as a sender would do it. The wallet can therefore derive the matching secret key
  // and key image from the public transaction key.
  ASSERT_TRUE(crypto::derive_public_key(derivation, 65535, address.m_spend_public_key, high.m_pubkey));
  high.m_tx_pubkey = tx_pub;
  high.m_internal_output_index = 65535;
  high.m_amount = 7;
  ASSERT_EQ(odd->import_outputs(exported_outputs(0, 1, {high})), 1u);
  // The rebuilt transaction gets empty places up to the output's index, so index 65535 needs 65536
  // outputs.
  EXPECT_EQ(odd->m_transfers.at(0).m_tx.vout.size(), 65536u);
  EXPECT_EQ(odd->m_transfers.at(0).get_public_key(), high.m_pubkey);
  const crypto::key_image high_image = odd->m_transfers.at(0).m_key_image;
  high.m_internal_output_index = 65536;
  high.m_amount = 8;
  EXPECT_EQ(error_text([&] { odd->import_outputs(exported_outputs(0, 1, {high})); }),
            "internal output index seems outrageously high, rejecting");
  // The refused record's transfer takes the record's amount and loses the
  // transaction rebuilt for the record before: it names no output at all
  // rather than the earlier output beside the new amount.
  EXPECT_EQ(odd->m_transfers.at(0).m_amount, 8u);
  EXPECT_TRUE(odd->m_transfers.at(0).m_tx.vout.empty());
  EXPECT_TRUE(odd->m_transfers.at(0).m_tx.extra.empty());

  // A refused record that says its key image is known leaves its transfer
  // saying so, at the index it had, with no output: the same record with a
  // sound index fills the slot again instead of being taken for an output
  // already imported there.
  high.m_flags = 0x08;
  EXPECT_EQ(error_text([&] { odd->import_outputs(exported_outputs(0, 1, {high})); }),
            "internal output index seems outrageously high, rejecting");
  ASSERT_TRUE(odd->m_transfers.at(0).m_key_image_known);
  ASSERT_TRUE(odd->m_transfers.at(0).m_tx.vout.empty());
  high.m_internal_output_index = 65535;
  ASSERT_EQ(odd->import_outputs(exported_outputs(0, 1, {high})), 1u);
  EXPECT_EQ(odd->m_transfers.at(0).m_tx.vout.size(), 65536u);
  EXPECT_EQ(odd->m_transfers.at(0).get_public_key(), high.m_pubkey);
  EXPECT_EQ(odd->m_transfers.at(0).m_key_image, high_image);
}

TEST_F(wallet2_cold_exchange, a_second_output_import_keeps_known_outputs)
{
  auto records = std::get<2>(rig->view->export_outputs(true, 0, 3));
  std::unique_ptr<tools::wallet2> twin = offline_twin(wallet_node_test::fixture_spend_key("alice"));
  ASSERT_EQ(twin->import_outputs(exported_outputs(0, 3, records)), 3u);
  // A marker in place of each image shows which records are taken again.
  crypto::key_image marker{};
  // No derivation gives this value, so a transfer that still has it was skipped by the second
  // import, and one with a real image was rebuilt.
  marker.data[0] = 1;
  for (auto &td : twin->m_transfers)
    td.m_key_image = marker;
  // Bit 3: the key image is known to the hot wallet. The first record says
  // so and is the same output: kept. The others say not, whatever the
  // suite's view wallet learnt before: taken again.
  records[0].m_flags |= 0x08;
  records[1].m_flags &= static_cast<uint8_t>(~0x08);
  records[2].m_flags &= static_cast<uint8_t>(~0x08);
  ASSERT_EQ(twin->import_outputs(exported_outputs(0, 3, records)), 3u);
  EXPECT_EQ(twin->m_transfers[0].m_key_image, marker);
  // The image was derived again from the spend key, so it has to equal the one the full wallet
  // found.
  EXPECT_EQ(twin->m_transfers[1].m_key_image, rig->full->m_transfers[1].m_key_image);
  EXPECT_EQ(twin->m_transfers[2].m_key_image, rig->full->m_transfers[2].m_key_image);
}

TEST_F(wallet2_cold_exchange, output_files_of_the_older_form)
{
  const tools::wallet2 &view = *rig->view;
  const auto &address = view.get_account().get_keys().m_account_address;
  const auto sealed = [&](const std::string &payload) {
    // The same head as in a current output file: public spend key, then public view key, with no
    // offset before them. Only the payload after the first 64 bytes is in the older form.
    std::string plain(reinterpret_cast<const char *>(&address.m_spend_public_key), 32);
    plain.append(reinterpret_cast<const char *>(&address.m_view_public_key), 32);
    return tools::exports::output_export_magic + view.encrypt_with_view_secret_key(plain + payload);
  };

  // Whole owned outputs, as older hot wallets wrote them.
  const std::vector<tools::wallet2::transfer_details> full(view.m_transfers.begin(), view.m_transfers.begin() + 4);
  std::string payload;
  ASSERT_TRUE(serialization::to_binary(tools::exports::full_outputs(0, 4, full), payload));
  // Whole transfers in this serialization are read with the setting for deprecated formats off as
  // well as on.
  for (bool deprecated : {false, true})
  {
    std::unique_ptr<tools::wallet2> twin = offline_twin(wallet_node_test::fixture_spend_key("alice"));
    twin->load_deprecated_formats(deprecated);
    ASSERT_EQ(twin->import_outputs_from_str(sealed(payload)), 4u) << deprecated;
    for (size_t i = 0; i < 4; ++i)
    {
      EXPECT_EQ(twin->m_transfers[i].m_key_image, rig->full->m_transfers[i].m_key_image) << i;
      EXPECT_EQ(twin->m_transfers[i].m_txid, view.m_transfers[i].m_txid) << "the record is kept whole";
    }
    // A body that reads in no form is no error: nothing is imported.
    EXPECT_EQ(twin->import_outputs_from_str(sealed(std::string("\x16\x00\x00\x00\x00\x01", 6))), 0u) << deprecated;
    EXPECT_EQ(twin->m_transfers.size(), 4u);
  }
}

}  // namespace wallet2_cold_exchange_test
