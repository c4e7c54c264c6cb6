// Cold signing between a view-only wallet that follows the test node and the
// account's wallet with the spend key: the unsigned set one way, the signed
// set and its raw transactions the other, the commit of what came back, and
// the sets each side refuses without changing anything.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "nft/fee_proof.h"
#include "nft/nft_config.h"
#include "serialization/containers.h"
#include "serialization/serialization.h"
#include "span.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_tx_sets.h"
#include "wallet/wallet_errors.h"
#include "error_text.h"
#include "daemon_links.h"
#include "wallet_legacy_test_support.h"
#include "wallet_node_rig.h"

namespace wallet2_cold_signing_test
{
namespace
{
  using cryptonote::account_public_address;
  using cryptonote::tx_destination_entry;
  using tools::wallet2;
  using wallet_test::error_text;
  using ptx_list = std::vector<wallet2::pending_tx>;
  constexpr uint64_t coin = 1000000000000ull;
  constexpr size_t fake_outs = 15;

  using wallet_node_test::dest;
  using wallet_node_test::random_address;

  std::string read_file(const std::string &path)
  {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string blob_hex(const cryptonote::transaction &tx)
  {
    // The raw files hold hexadecimal text, the form that is also sent to the node, so the tests
    // compare in hex.
    return larch::to_hex::string(larch::strspan<std::uint8_t>(cryptonote::tx_to_blob(tx)));
  }

  // Gives the nonces in the order they have in the extra field, which the tests rely on. Fields of
  // other types make the pointer form of boost::get return null and are passed over.
  std::vector<std::string> nonces_of(const std::vector<uint8_t> &extra)
  {
    std::vector<cryptonote::tx_extra_field> fields;
    EXPECT_TRUE(cryptonote::parse_tx_extra(extra, fields));
    std::vector<std::string> nonces;
    for (const auto &f : fields)
      if (const auto *n = boost::get<cryptonote::tx_extra_nonce>(&f))
        nonces.push_back(n->nonce);
    return nonces;
  }

  bool is_fee_proof(const std::string &nonce)
  {
    // The first byte of a nonce tells its kind. The test for empty comes first because there would
    // be no byte to read, and the cast avoids comparing a negative char with the tag.
    return !nonce.empty() && static_cast<uint8_t>(nonce[0]) == cryptonote::tx_extra_nonce_tvk_fee_proof;
  }

  // What the transfer command hands the planner for an integrated address:
  // the receiver's part, the treasury's share, the proof of the split, the id.
  struct integrated_transfer
  {
    std::vector<tx_destination_entry> dsts;
    std::vector<uint8_t> extra;
  };

  integrated_transfer integrated_transfer_of(uint64_t amount, const account_public_address &to,
                                             const crypto::hash8 &pid)
  {
    cryptonote::address_parse_info treasury;
    EXPECT_TRUE(cryptonote::get_account_address_from_str(treasury, cryptonote::MAINNET,
                                                         cryptonote::tvk_nft::fee_treasury_address));
    integrated_transfer t;
    // The division rounds down and the receiver gets the rest, so the two parts always add up to
    // the amount. With a divisor of 100, for example, 1050 splits into 10 and 1040.
    const uint64_t share = amount / cryptonote::tvk_fee_proof_divisor;
    tx_destination_entry receiver = dest(amount - share, to);
    receiver.is_integrated = true;
    receiver.original = cryptonote::get_account_integrated_address_as_str(wallet_node_test::node_nettype, to, pid);
    t.dsts = {receiver, dest(share, treasury.address)};
    cryptonote::tvk_fee_proof proof;
    std::string bytes;
    // The proof is made over the same two amounts as the destinations above; they have to be
    // changed together.
    EXPECT_TRUE(cryptonote::make_tvk_fee_proof(amount - share, share, 0, 1, proof));
    EXPECT_TRUE(cryptonote::serialize_tvk_fee_proof(proof, bytes));
    // The proof goes in before the payment id here. The round test expects the id first in both
    // the unsigned set and the relayed transaction, so the order is changed on the way.
    EXPECT_TRUE(cryptonote::add_extra_nonce_to_tx_extra(t.extra, bytes));
    cryptonote::blobdata nonce;
    cryptonote::set_encrypted_payment_id_to_tx_extra_nonce(nonce, pid);
    EXPECT_TRUE(cryptonote::add_extra_nonce_to_tx_extra(t.extra, nonce));
    return t;
  }

  // The full wallet's key images teach the view-only one which outputs are
  // spent, as a real cold pair does before it plans.
  void share_key_images(wallet2 &from, wallet2 &to, const std::string &file)
  {
    // An ASSERT leaves only the function it stands in, and only one without a return value. A
    // failure here is recorded, but the calling test goes on.
    ASSERT_TRUE(from.export_key_images(file, true));
    uint64_t spent = 0, unspent = 0;
    to.import_key_images(file, spent, unspent);
  }

  struct scratch_dir
  {
    explicit scratch_dir(const std::string &name)
      : dir((std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))).string())
    {
      std::filesystem::create_directories(dir);
    }
    ~scratch_dir()
    {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
    std::string operator/(const std::string &name) const { return dir + "/" + name; }
    std::string dir;
  };

  // What a set may change in a wallet: the key-image state of every owned
  // output and its indexes, the cold key images, the keys and records of
  // sent transactions.
  struct key_state
  {
    // Each transfer is kept in its serialized form, so a change to any serialized field shows
    // without naming the fields. Sent transactions and their keys are compared by number.
    std::vector<std::string> transfers;
    std::map<std::string, size_t> key_images, pub_keys;
    std::map<std::string, std::string> cold_key_images;
    size_t tx_keys = 0, unconfirmed = 0;

    bool operator==(const key_state &o) const
    {
      return transfers == o.transfers && key_images == o.key_images && pub_keys == o.pub_keys &&
             cold_key_images == o.cold_key_images && tx_keys == o.tx_keys && unconfirmed == o.unconfirmed;
    }
  };

  template <class T>
  std::string hex_of(const T &pod)
  {
    return larch::to_hex::string(larch::as_byte_span(pod));
  }

  key_state state_of(const wallet2 &w)
  {
    key_state s;
    for (const auto &td : w.m_transfers)
    {
      std::string one;
      EXPECT_TRUE(serialization::to_binary(td, one));
      s.transfers.push_back(one);
    }
    for (const auto &e : w.m_key_images)
      s.key_images[hex_of(e.first)] = e.second;
    for (const auto &e : w.m_pub_keys)
      s.pub_keys[hex_of(e.first)] = e.second;
    for (const auto &e : w.m_cold_key_images)
      s.cold_key_images[hex_of(e.first)] = hex_of(e.second);
    s.tx_keys = w.m_tx_keys.size();
    s.unconfirmed = w.m_unconfirmed_txs.size();
    return s;
  }

  bool logged(const std::vector<common_test::record> &records, el::Level level, const std::string &message)
  {
    // Both level and text have to match exactly, so the expected messages in the tests are
    // complete and not fragments.
    return std::any_of(records.begin(), records.end(), [&](const common_test::record &r) {
      return r.level == level && r.message == message;
    });
  }

  std::string all_messages(const std::vector<common_test::record> &records)
  {
    std::string text;
    for (const auto &r : records)
      text += "  [" + r.category + "] " + r.message + "\n";
    return text;
  }

  std::string seal(const wallet2 &w, const std::string &magic, const std::string &body)
  {
    // Seals any body with the account's view key and the current version. The result
    // authenticates, which lets a test get past decryption and reach the parser with a body of its
    // own.
    return magic + tools::tx_sets::current_version + w.encrypt_with_view_secret_key(body);
  }

  std::string with_byte(std::string text, size_t at, char byte)
  {
    text[at] = byte;
    return text;
  }
}

// ----------------------------------------------------------------- the round

TEST(wallet2_cold_signing, view_only_plans_full_wallet_signs_view_only_commits_over_http_and_tls)
{
  net_test::certificates certs;
  // The whole round runs once per link, each time with its own node and directory, because it
  // sends transactions and mines a block.
  for (const wallet_node_test::daemon_link &c : wallet_node_test::http_and_tls(certs))
  {
    SCOPED_TRACE(c.name);
    scratch_dir files(std::string("cold_signing_") + c.name);
    std::vector<std::string> options{"--fixture", wallet_node_test::fixture_dir()};
    options.insert(options.end(), c.node_options.begin(), c.node_options.end());
    wallet_node_test::node_process node(options);
    wallet_node_test::control_client client(node);
    const crypto::secret_key alice = wallet_node_test::fixture_spend_key("alice");
    std::unique_ptr<wallet2> view = wallet_node_test::synced_wallet(node, alice, nullptr, true);
    std::unique_ptr<wallet2> full = wallet_node_test::synced_wallet(node, alice);
    std::unique_ptr<wallet2> bob = wallet_node_test::synced_fixture_wallet(node, "bob");
    if (c.ssl)
    {
      // The wallet was synced over the plain link first. From here on its requests for planning
      // and committing go over TLS.
      ASSERT_TRUE(view->set_daemon("127.0.0.1:" + node.port_text(), boost::none, true, c.ssl));
    }
    share_key_images(*full, *view, files / "alice_ki");

    // One transfer to an integrated address, with its fee proof.
    const crypto::hash8 pid{{9, 8, 7, 6, 5, 4, 3, 2}};
    const integrated_transfer t = integrated_transfer_of(coin, bob->get_address(), pid);
    ptx_list planned = view->create_transactions_2(t.dsts, fake_outs, 0, t.extra, 0, {});
    ASSERT_EQ(1u, planned.size());
    ASSERT_TRUE(view->save_tx(planned, files / "unsigned"));
    const std::string unsigned_file = read_file(files / "unsigned");
    ASSERT_GT(unsigned_file.size(), 32u);
    EXPECT_EQ("TessaldoVarnick unsigned tx set", unsigned_file.substr(0, 31));
    // The text is 31 bytes long, so the version byte is at index 31 and the ciphertext starts at
    // 32.
    EXPECT_EQ('\x05', unsigned_file[31]);

    // The signer gets the plain id first among the nonces, and the proof.
    wallet2::unsigned_tx_set seen;
    ASSERT_TRUE(full->parse_unsigned_tx_from_str(unsigned_file, seen));
    ASSERT_EQ(1u, seen.txes.size());
    const std::vector<std::string> unsigned_nonces = nonces_of(seen.txes[0].extra);
    ASSERT_EQ(2u, unsigned_nonces.size());
    crypto::hash8 restored{};
    ASSERT_TRUE(cryptonote::get_encrypted_payment_id_from_tx_extra_nonce(unsigned_nonces[0], restored));
    // The id equals the original, so the unsigned set carries it unencrypted. Encryption is left
    // to the signer, who makes the transaction key it depends on.
    EXPECT_EQ(pid, restored);
    EXPECT_TRUE(is_fee_proof(unsigned_nonces[1]));

    ptx_list kept;
    // The last argument asks for the raw transactions beside the signed set. One transaction gives
    // a single file with no index in its name; several give one numbered file each, as the end of
    // this test shows.
    ASSERT_TRUE(full->sign_tx(files / "unsigned", files / "f", kept, nullptr, true));
    ASSERT_EQ(1u, kept.size());
    EXPECT_TRUE(std::filesystem::exists(files / "f"));
    EXPECT_FALSE(std::filesystem::exists(files / "f_raw_0"));
    const std::string raw = read_file(files / "f_raw");
    EXPECT_EQ(blob_hex(kept[0].tx), raw);

    ptx_list loaded;
    ASSERT_TRUE(view->load_tx(files / "f", loaded));
    ASSERT_EQ(1u, loaded.size());
    const crypto::hash txid = cryptonote::get_transaction_hash(loaded[0].tx);
    EXPECT_EQ(cryptonote::get_transaction_hash(kept[0].tx), txid);
    // The relayed extra: the encrypted id first, then the proof.
    const std::vector<std::string> relayed = nonces_of(loaded[0].tx.extra);
    ASSERT_EQ(2u, relayed.size());
    crypto::hash8 encrypted{};
    EXPECT_TRUE(cryptonote::get_encrypted_payment_id_from_tx_extra_nonce(relayed[0], encrypted));
    // The same reader as before, but the id no longer equals the original: signing encrypted it.
    // The receiver's payment further down shows that it decrypts back.
    EXPECT_NE(pid, encrypted);
    EXPECT_TRUE(is_fee_proof(relayed[1]));

    // Drops the requests made while syncing and planning, so that exactly one sent transaction can
    // be expected after the commit.
    client.clear_log();
    view->commit_tx(loaded);
    const std::vector<wallet_node_test::sent_tx> sent = wallet_node_test::sent_txs(client);
    ASSERT_EQ(1u, sent.size());
    EXPECT_NE(std::string::npos, sent[0].body.find("\"" + raw + "\""));
    EXPECT_EQ("OK", sent[0].rpc_status);
    EXPECT_EQ(1u, view->m_unconfirmed_txs.count(txid));

    // Only the signer knows the transaction key.
    crypto::secret_key key;
    std::vector<crypto::secret_key> additional;
    // The signed set carries a placeholder in place of the real key, so after the commit the
    // view-only wallet still has no transaction key to give.
    EXPECT_FALSE(view->get_tx_key(txid, key, additional));
    ASSERT_TRUE(full->get_tx_key(txid, key, additional));
    EXPECT_TRUE(key == kept[0].tx_key);

    // The reward goes to a random address, so the block adds no output to the wallets under test
    // apart from what the transaction pays.
    client.mine(1, wallet_node_test::address_text(random_address()));
    bob->refresh(true);
    crypto::hash long_pid = crypto::null_hash;
    // Payments are looked up by a 32-byte id. A short id takes the first 8 bytes and the rest stay
    // zero, which is how the receiving wallet files it.
    std::memcpy(long_pid.data, pid.data, sizeof(pid.data));
    std::list<wallet2::payment_details> payments;
    bob->get_payments(long_pid, payments);
    ASSERT_EQ(1u, payments.size());
    EXPECT_EQ(txid, payments.front().m_tx_hash);
    // Bob gets the amount less the treasury's share, the same division as in the split.
    EXPECT_EQ(coin - coin / cryptonote::tvk_fee_proof_divisor, payments.front().m_amount);

    // Three transactions: the raw files take their index.
    std::vector<tx_destination_entry> many;
    // 35 destinations don't fit into one transaction, and the planner splits them into three.
    // Small amounts keep the sum within what the wallet can spend.
    for (int i = 0; i < 35; ++i)
      many.push_back(dest(coin / 100, random_address()));
    // The change came back: the view-only wallet asks for its key image.
    view->refresh(true);
    full->refresh(true);
    share_key_images(*full, *view, files / "alice_ki2");
    planned = view->create_transactions_2(many, fake_outs, 0, {}, 0, {});
    ASSERT_EQ(3u, planned.size());
    ASSERT_TRUE(view->save_tx(planned, files / "unsigned3"));
    kept.clear();
    ASSERT_TRUE(full->sign_tx(files / "unsigned3", files / "f3", kept, nullptr, true));
    ASSERT_EQ(3u, kept.size());
    // With several transactions the name without an index must not appear, or a reader could take
    // one of them for the whole set.
    EXPECT_FALSE(std::filesystem::exists(files / "f3_raw"));
    loaded.clear();
    ASSERT_TRUE(view->load_tx(files / "f3", loaded));
    ASSERT_EQ(3u, loaded.size());
    for (size_t i = 0; i < 3; ++i)
    {
      // The index in the file name follows the order of the set, so file i, kept transaction i and
      // loaded transaction i are the same one.
      EXPECT_EQ(blob_hex(kept[i].tx), read_file(files / ("f3_raw_" + std::to_string(i)))) << i;
      EXPECT_EQ(cryptonote::get_transaction_hash(kept[i].tx), cryptonote::get_transaction_hash(loaded[i].tx)) << i;
    }
  }
}

// ------------------------------------------------------------ the refusals

namespace
{
  // One node; a view-only wallet that knows its spends plans, the full
  // wallet signs, and a second view-only wallet that knows no key image yet
  // reads what they wrote.
  struct signing_rig
  {
    // Prepares one planned and one signed set that the tests below share. The constructor throws
    // on failure because the ASSERT macros return from their function and can't be used in a
    // constructor.
    signing_rig() : files("cold_signing_refusals")
    {
      const crypto::secret_key alice = wallet_node_test::fixture_spend_key("alice");
      planner = wallet_node_test::synced_wallet(r.node, alice, nullptr, true);
      full = wallet_node_test::synced_wallet(r.node, alice);
      // This wallet is not given the key images. Any that a refused set left behind would
      // therefore show as a change in its state.
      loader = wallet_node_test::synced_wallet(r.node, alice, nullptr, true);
      share_key_images(*full, *planner, files / "alice_ki");
      planned = planner->create_transactions_2({dest(coin / 10, random_address())}, fake_outs, 0, {}, 0, {});
      unsigned_text = planner->dump_tx_to_str(planned);
      if (!full->parse_unsigned_tx_from_str(unsigned_text, unsigned_set))
        throw std::runtime_error("the planned set does not read");
      // Signing works on a copy, so the set kept in the rig stays exactly as it was read and the
      // tests can change copies of it.
      wallet2::unsigned_tx_set to_sign = unsigned_set;
      signed_text = full->sign_tx_dump_to_str(to_sign, kept, signed_set);
      if (signed_text.empty())
        throw std::runtime_error("the planned set does not sign");
    }

    // Declared first and so destroyed last: the wallets below were synced from this node.
    wallet_node_test::fixture_node r;
    scratch_dir files;
    std::unique_ptr<wallet2> planner, full, loader;
    ptx_list planned, kept;
    std::string unsigned_text, signed_text;
    wallet2::unsigned_tx_set unsigned_set;
    wallet2::signed_tx_set signed_set;
  };

  class wallet2_cold_signing_sets : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite() { rig = new signing_rig(); }
    static void TearDownTestSuite() { delete rig; }

    static signing_rig *rig;
  };
  signing_rig *wallet2_cold_signing_sets::rig = nullptr;

  // Lengths of the text alone. The version byte is at the index given by the length, and the
  // ciphertext starts one after it.
  constexpr size_t unsigned_magic_size = 31, signed_magic_size = 29;
}

TEST_F(wallet2_cold_signing_sets, the_signed_set_holds_the_signers_key_images_and_its_change)
{
  const wallet2 &full = *rig->full;
  ASSERT_EQ(1u, rig->signed_set.ptx.size());
  // The set has one image for each transfer of the signer, in order, and not only for the spent
  // ones. The reader assigns them by position.
  ASSERT_EQ(full.m_transfers.size(), rig->signed_set.key_images.size());
  for (size_t i = 0; i < full.m_transfers.size(); ++i)
    EXPECT_EQ(full.m_transfers[i].m_key_image, rig->signed_set.key_images[i]) << i;

  const wallet2::pending_tx &sent = rig->signed_set.ptx[0];
  const wallet2::pending_tx &kept = rig->kept[0];
  // The signer replaces the real transaction key with the number one and clears the additional
  // keys before the set leaves it. The real keys stay in the list returned to the caller and in
  // the signer's own records.
  crypto::secret_key placeholder{};
  placeholder.data[0] = 1;
  EXPECT_TRUE(sent.tx_key == placeholder);
  EXPECT_TRUE(sent.additional_tx_keys.empty());
  EXPECT_FALSE(kept.tx_key == placeholder);
  EXPECT_EQ(cryptonote::get_transaction_hash(sent.tx), cryptonote::get_transaction_hash(kept.tx));
  // The split destinations include the change, so inputs less outputs is exactly the fee. It has
  // to agree with the fee field of the set and with the one in the signed transaction.
  uint64_t in = 0, out = 0;
  for (const auto &src : sent.construction_data.sources)
    in += src.amount;
  for (const auto &d : sent.construction_data.splitted_dsts)
    out += d.amount;
  EXPECT_EQ(in - out, sent.fee);
  EXPECT_EQ(sent.fee, sent.tx.rct_signatures.txnFee);
  EXPECT_EQ(rig->unsigned_set.txes[0].selected_transfers, sent.selected_transfers);

  // The change comes back to the signer: its key image travels with the set.
  ASSERT_NE(0u, sent.change_dts.amount);
  ASSERT_EQ(1u, rig->signed_set.tx_key_images.size());
  // The image is filed under the output's public key. The loop checks that this key belongs to an
  // output of the transaction itself.
  const crypto::public_key change_key = rig->signed_set.tx_key_images.begin()->first;
  bool is_output = false;
  for (const auto &o : sent.tx.vout)
  {
    crypto::public_key k;
    is_output = is_output || (cryptonote::get_output_public_key(o, k) && k == change_key);
  }
  EXPECT_TRUE(is_output);
}

TEST_F(wallet2_cold_signing_sets, readers_refuse_what_is_not_a_whole_set_of_this_account)
{
  wallet2 &w = *rig->loader;
  const std::string &sig = rig->signed_text;
  const std::string &uns = rig->unsigned_text;
  // The plain bodies are taken out so that they can be sealed again with one byte added. Appending
  // to the file itself would fail at the authentication and never test the parser.
  const std::string signed_body = w.decrypt_with_view_secret_key(sig.substr(signed_magic_size + 1));
  const std::string unsigned_body = w.decrypt_with_view_secret_key(uns.substr(unsigned_magic_size + 1));
  struct case_t
  {
    const char *name;
    bool is_signed;
    std::string text;
    std::string message;
  };
  std::vector<case_t> cases = {
      {"flipped byte", true, with_byte(sig, signed_magic_size + 20, sig[signed_magic_size + 20] ^ 0x10),
       "Failed to decrypt signed transaction: Failed to authenticate ciphertext"},
      {"flipped byte", false, with_byte(uns, unsigned_magic_size + 20, uns[unsigned_magic_size + 20] ^ 0x10),
       "Failed to decrypt unsigned tx: Failed to authenticate ciphertext"},
      {"cut short", true, sig.substr(0, signed_magic_size + 1 + 71),
       "Failed to decrypt signed transaction: Unexpected ciphertext size"},
      {"cut short", false, uns.substr(0, unsigned_magic_size + 1 + 71),
       "Failed to decrypt unsigned tx: Unexpected ciphertext size"},
      {"magic alone", true, sig.substr(0, signed_magic_size), "Unsupported version in signed transaction"},
      {"magic alone", false, uns.substr(0, unsigned_magic_size), "Unsupported version in unsigned tx"},
      {"other magic", true, uns, "Bad magic from signed transaction"},
      {"other magic", false, sig, "Bad magic from unsigned tx"},
      {"empty", true, "", "Bad magic from signed transaction"},
      {"empty", false, "", "Bad magic from unsigned tx"},
      {"one trailing body byte", true, seal(w, tools::tx_sets::signed_magic, signed_body + '\0'),
       "Failed to deserialize signed transaction"},
      {"one trailing body byte", false, seal(w, tools::tx_sets::unsigned_magic, unsigned_body + '\0'),
       "Failed to parse data from unsigned tx"},
  };
  // Values below, between and above the known versions, with 0xff as a negative value where char
  // is signed. Versions 3 to 5 are left out because the reader knows them.
  for (const char version : {'\x00', '\x01', '\x02', '\x06', '\x7f', '\xff'})
  {
    cases.push_back({"unknown version", true, with_byte(sig, signed_magic_size, version),
                     "Unsupported version in signed transaction"});
    cases.push_back({"unknown version", false, with_byte(uns, unsigned_magic_size, version),
                     "Unsupported version in unsigned tx"});
  }
  for (const char version : {'\x03', '\x04'})
  {
    cases.push_back({"deprecated version", true, with_byte(sig, signed_magic_size, version),
                     "Not loading deprecated format"});
    cases.push_back({"deprecated version", false, with_byte(uns, unsigned_magic_size, version),
                     "Not loading deprecated format"});
  }

  // The deprecated versions are refused only while this setting is off; with it on, the reader
  // would go on to parse them and give other messages.
  ASSERT_FALSE(w.load_deprecated_formats());
  const key_state before = state_of(w);
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(std::string(c.name) + (c.is_signed ? ", signed set" : ", unsigned set"));
    common_test::log_records logs("*:FATAL,wallet.wallet2:WARNING", {"wallet.wallet2"});
    bool read = true;
    if (c.is_signed)
    {
      ptx_list out;
      // A set that can't be read is reported by the return value and a warning. The readers don't
      // let the decryption exception out.
      ASSERT_NO_THROW(read = w.parse_tx_from_str(c.text, out, nullptr));
      EXPECT_TRUE(out.empty());
    }
    else
    {
      wallet2::unsigned_tx_set out;
      ASSERT_NO_THROW(read = w.parse_unsigned_tx_from_str(c.text, out));
    }
    EXPECT_FALSE(read);
    const auto records = logs.take();
    EXPECT_TRUE(logged(records, el::Level::Warning, c.message)) << all_messages(records);
    // Checked after each case, so a change is traced to the input that caused it.
    EXPECT_TRUE(state_of(w) == before);
  }

  // What is read: the same sets as written.
  wallet2::unsigned_tx_set u;
  EXPECT_TRUE(w.parse_unsigned_tx_from_str(uns, u));
  EXPECT_EQ(rig->unsigned_set.txes.size(), u.txes.size());
  EXPECT_TRUE(state_of(w) == before);
}

TEST_F(wallet2_cold_signing_sets, signed_set_refused_by_its_checks_or_its_reader_changes_nothing)
{
  wallet2 &w = *rig->loader;
  const wallet2::signed_tx_set &good = rig->signed_set;
  size_t last_selected = 0;
  for (size_t idx : good.ptx[0].selected_transfers)
    last_selected = std::max(last_selected, idx);
  wallet2::signed_tx_set short_images = good;
  // Leaves the images 0 to last_selected - 1, one too few. If the highest selected index is 12,
  // twelve images remain and index 12 has none.
  short_images.key_images.resize(last_selected);

  const size_t selected = good.ptx[0].selected_transfers[0];
  std::vector<wallet2::signed_tx_set> seen;
  bool changed = false;
  struct case_t
  {
    const char *name;
    std::string text;
    std::function<bool(const wallet2::signed_tx_set &)> accept;
    el::Level level;
    std::string message;
  } cases[] = {
      {"a transfer index beyond the set's key images", tools::tx_sets::write_signed(w, short_images),
       nullptr, el::Level::Warning,
       "Failed to validate signed transaction: failed loading signed tx: ptx selected transfer is outside the "
       "bounds of imported key images"},
      {"the callback refuses", rig->signed_text,
       [&](const wallet2::signed_tx_set &s) {
         seen.push_back(s);
         return false;
       },
       el::Level::Info, "Transactions rejected by callback"},
      // The wallet's record of a spent output changes while the user is
      // asked (a refresh, a reorganisation): the check after the import fails.
      {"the check after the import fails", rig->signed_text,
       [&](const wallet2::signed_tx_set &) {
         // The reader has looked at the transfer once when it asks the callback. Flipping the flag
         // at that moment lets the first check pass and the second one fail, after the key images
         // have been imported, so they have to be taken back.
         w.m_transfers[selected].m_rct = !w.m_transfers[selected].m_rct;
         changed = true;
         return true;
       },
       el::Level::Warning,
       "Failed to validate signed transaction (post import): sanity_check_pending_tx: transfer - 'is rct' "
       "mismatch"},
  };
  const key_state before = state_of(w);
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    // The level goes down to info because a refusal by the callback is logged as information and
    // not as a warning.
    common_test::log_records logs("*:FATAL,wallet.wallet2:INFO,wallet.tx_builder:ERROR", {"wallet.wallet2"});
    ptx_list out;
    EXPECT_FALSE(w.parse_tx_from_str(c.text, out, c.accept));
    EXPECT_TRUE(out.empty());
    const auto records = logs.take();
    EXPECT_TRUE(logged(records, c.level, c.message)) << all_messages(records);
    // Undoes the test's own change before the comparison. Otherwise the flipped flag would itself
    // count as a difference, hiding whether the import was rolled back.
    if (changed)
    {
      w.m_transfers[selected].m_rct = !w.m_transfers[selected].m_rct;
      changed = false;
    }
    EXPECT_TRUE(state_of(w) == before);
  }
  // The callback got the set once, with the signer's images complete, so a user can inspect them
  // before accepting.
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(good.key_images, seen[0].key_images);
}

TEST_F(wallet2_cold_signing_sets, signed_set_is_kept_only_when_it_checks_out)
{
  // A wallet of its own: this one keeps what it imports.
  std::unique_ptr<wallet2> w =
      wallet_node_test::synced_wallet(rig->r.node, wallet_node_test::fixture_spend_key("alice"), nullptr, true);
  const wallet2 &full = *rig->full;

  // An empty set checks out, imports its key images and yields nothing.
  wallet2::signed_tx_set empty = rig->signed_set;
  empty.ptx.clear();
  // Starts with one element, so the empty result shows that the reader clears the list and doesn't
  // just leave it alone.
  ptx_list out(1);
  ASSERT_TRUE(w->parse_tx_from_str(tools::tx_sets::write_signed(*w, empty), out, nullptr));
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(full.m_transfers.size(), w->m_transfers.size());
  for (size_t i = 0; i < w->m_transfers.size(); ++i)
  {
    EXPECT_TRUE(w->m_transfers[i].m_key_image_known) << i;
    EXPECT_EQ(full.m_transfers[i].m_key_image, w->m_transfers[i].m_key_image) << i;
  }

  // The whole set: the transactions, and the change's key image kept.
  common_test::log_records logs("*:FATAL,wallet.wallet2:WARNING", {"wallet.wallet2"});
  ASSERT_TRUE(w->parse_tx_from_str(rig->signed_text, out, nullptr));
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(cryptonote::get_transaction_hash(rig->kept[0].tx), cryptonote::get_transaction_hash(out[0].tx));
  const auto records = logs.take();
  EXPECT_TRUE(logged(records, el::Level::Warning, "Loaded signed tx data from binary: 1 transactions"))
      << all_messages(records);
  EXPECT_TRUE(logged(records, el::Level::Warning, cryptonote::obj_to_json_str(out[0].tx)));
  for (const auto &e : rig->signed_set.tx_key_images)
    EXPECT_EQ(e.second, w->m_cold_key_images.at(e.first));

  // A cold key image already known keeps its value.
  wallet2::signed_tx_set other = rig->signed_set;
  // The same set with a zero image for the change output. The first value has to stay, so a later
  // set can't replace an image the wallet already relies on.
  other.tx_key_images.begin()->second = crypto::key_image{};
  ASSERT_TRUE(w->parse_tx_from_str(tools::tx_sets::write_signed(*w, other), out, nullptr));
  for (const auto &e : rig->signed_set.tx_key_images)
    EXPECT_EQ(e.second, w->m_cold_key_images.at(e.first));

  // The key images of a signed set through the plain import: all, or only
  // the spent ones.
  std::unique_ptr<wallet2> fresh =
      wallet_node_test::synced_wallet(rig->r.node, wallet_node_test::fixture_spend_key("alice"), nullptr, true);
  wallet2::signed_tx_set s = rig->signed_set;
  // With the last argument true, only the transfers selected by the set's transactions get their
  // images; with false, every image is taken by its position.
  ASSERT_TRUE(fresh->import_key_images(s, 0, true));
  const std::set<size_t> spent(s.ptx[0].selected_transfers.begin(), s.ptx[0].selected_transfers.end());
  for (size_t i = 0; i < fresh->m_transfers.size(); ++i)
    EXPECT_EQ(spent.count(i) != 0, fresh->m_transfers[i].m_key_image_known) << i;
  ASSERT_TRUE(fresh->import_key_images(s, 0, false));
  for (size_t i = 0; i < fresh->m_transfers.size(); ++i)
    EXPECT_TRUE(fresh->m_transfers[i].m_key_image_known) << i;
  // One image more than there are transfers can't be assigned. This import returns false, where
  // the import of signed key images throws.
  s.key_images.push_back(crypto::key_image{});
  EXPECT_FALSE(fresh->import_key_images(s, 0, false));
}

TEST_F(wallet2_cold_signing_sets, signing_refuses_unknown_outputs_and_an_unlock_time)
{
  // A signer that has never seen the outputs: every transaction is built,
  // then the unknown selection stops it.
  {
    std::unique_ptr<wallet2> blank = wallet_node_test::restored_wallet(wallet_node_test::fixture_spend_key("alice"));
    wallet2::unsigned_tx_set set = rig->unsigned_set;
    // The set brings no outputs of its own, so signing can't fill the blank wallet along the way
    // and the missing selection is certain to be noticed.
    ASSERT_TRUE(std::get<2>(set.new_transfers).empty()) << "the planner knew every key image";
    ptx_list kept;
    wallet2::signed_tx_set out;
    const size_t idx = set.txes[0].selected_transfers[0];
    EXPECT_EQ("Cold wallet signing: No record of output " + std::to_string(idx) +
                  " in this wallet, run `export_outputs all` on the online wallet and `import_outputs` here.",
              error_text<tools::error::wallet_internal_error>([&] { blank->sign_tx(set, kept, out); }));
    // The error comes after the transactions were built, so both lists already have one entry. The
    // key images are added later and are still missing, which makes the set incomplete.
    EXPECT_EQ(1u, kept.size());
    EXPECT_EQ(1u, out.ptx.size());
    EXPECT_TRUE(out.key_images.empty());
  }
  {
    wallet2::unsigned_tx_set set = rig->unsigned_set;
    // This check comes before any transaction is built: unlike above, both lists stay empty and
    // the signer has stored no new transaction key.
    set.txes[0].unlock_time = 10;
    ptx_list kept;
    wallet2::signed_tx_set out;
    const auto keys_before = rig->full->m_tx_keys.size();
    EXPECT_EQ("transaction cannot have non-zero unlock time",
              error_text<tools::error::nonzero_unlock_time>([&] { rig->full->sign_tx(set, kept, out); }));
    EXPECT_TRUE(kept.empty());
    EXPECT_TRUE(out.ptx.empty());
    EXPECT_EQ(keys_before, rig->full->m_tx_keys.size());
  }
  // An empty set signs to nothing but the signer's key images.
  {
    wallet2::unsigned_tx_set set = rig->unsigned_set;
    set.txes.clear();
    ptx_list kept;
    wallet2::signed_tx_set out;
    EXPECT_TRUE(rig->full->sign_tx(set, kept, out));
    EXPECT_TRUE(out.ptx.empty());
    EXPECT_TRUE(out.tx_key_images.empty());
    // The images are those of the signer's transfers and don't depend on there being a transaction
    // to sign.
    EXPECT_EQ(rig->full->m_transfers.size(), out.key_images.size());
  }
  // The file variant: the callback's refusal writes nothing.
  {
    ASSERT_TRUE(rig->planner->save_tx(rig->planned, rig->files / "u"));
    ptx_list kept;
    common_test::log_records logs("*:FATAL,wallet.wallet2:INFO", {"wallet.wallet2"});
    // The raw export is switched on too, but the callback is asked before signing, so neither a
    // file nor a kept transaction results.
    EXPECT_FALSE(rig->full->sign_tx(rig->files / "u", rig->files / "s", kept,
                                    [](const wallet2::unsigned_tx_set &) { return false; }, true));
    EXPECT_TRUE(logged(logs.take(), el::Level::Info, "Transactions rejected by callback"));
    EXPECT_FALSE(std::filesystem::exists(rig->files / "s"));
    EXPECT_TRUE(kept.empty());
    // An input file that doesn't exist gives false, not an exception.
    EXPECT_FALSE(rig->full->sign_tx(rig->files / "missing", rig->files / "s", kept, nullptr, false));
  }
}

TEST_F(wallet2_cold_signing_sets, sets_of_another_kdf_round_count_authenticate_but_do_not_read)
{
  std::unique_ptr<wallet2> other = wallet_node_test::restored_wallet(wallet_node_test::fixture_spend_key("alice"));
  // The round count goes into the cipher key, while the authentication uses the view key itself. A
  // different count therefore passes the authentication and gives a wrong body.
  other->m_kdf_rounds = 2;
  const std::string ciphertext = rig->signed_text.substr(signed_magic_size + 1);
  std::string body;
  ASSERT_NO_THROW(body = other->decrypt_with_view_secret_key(ciphertext));
  EXPECT_NE(rig->loader->decrypt_with_view_secret_key(ciphertext), body);

  common_test::log_records logs("*:FATAL,wallet.wallet2:WARNING", {"wallet.wallet2"});
  ptx_list out;
  // The reader finds the mismatch only when the body doesn't parse, so the message speaks of
  // deserializing and not of decryption.
  EXPECT_FALSE(other->parse_tx_from_str(rig->signed_text, out, nullptr));
  wallet2::unsigned_tx_set u;
  EXPECT_FALSE(other->parse_unsigned_tx_from_str(rig->unsigned_text, u));
  const auto records = logs.take();
  EXPECT_TRUE(logged(records, el::Level::Warning, "Failed to deserialize signed transaction")) << all_messages(records);
  EXPECT_TRUE(logged(records, el::Level::Warning, "Failed to parse data from unsigned tx")) << all_messages(records);
}

TEST_F(wallet2_cold_signing_sets, deprecated_versions_read_with_the_setting_on)
{
  using namespace wallet_legacy_test;
  using K = portable_kind;
  std::unique_ptr<wallet2> own =
      wallet_node_test::synced_wallet(rig->r.node, wallet_node_test::fixture_spend_key("alice"), nullptr, true);
  wallet2 &w = *own;
  w.load_deprecated_formats(true);

  unsigned_set_form<0> uform;
  uform.txes.resize(1);
  uform.txes[0].tcd = rig->unsigned_set.txes[0];
  // A recognisable number that has to come back as the first element of the transfers, which shows
  // that the old pair was mapped to the right place in the current tuple.
  uform.transfers.first = 7;
  const std::string ubody = write_root<K>(uform);
  // The same transactions under a newer form version. The deprecated reader has to refuse it, not
  // read it as the older form.
  unsigned_set_form<1> newer;
  newer.txes = uform.txes;
  const std::string newer_body = write_root<K>(newer);

  signed_set_form<1> sform;
  sform.key_images = rig->signed_set.key_images;
  sform.tx_key_images.items.assign(rig->signed_set.tx_key_images.begin(), rig->signed_set.tx_key_images.end());
  const std::string sbody = write_root<K>(sform);

  const std::string &um = tools::tx_sets::unsigned_magic, &sm = tools::tx_sets::signed_magic;
  for (const bool encrypted : {false, true})
  {
    SCOPED_TRACE(encrypted ? "version 4" : "version 3");
    const char version = encrypted ? '\x04' : '\x03';
    // Version 3 holds the body in plain and version 4 encrypts it; otherwise both have the same
    // form, so one body serves both passes.
    const auto wrap = [&](const std::string &magic, const std::string &body) {
      return magic + version + (encrypted ? w.encrypt_with_view_secret_key(body) : body);
    };
    wallet2::unsigned_tx_set u;
    ASSERT_TRUE(w.parse_unsigned_tx_from_str(wrap(um, ubody), u));
    ASSERT_EQ(1u, u.txes.size());
    EXPECT_EQ(rig->unsigned_set.txes[0].selected_transfers, u.txes[0].selected_transfers);
    EXPECT_EQ(7u, std::get<0>(u.transfers));

    common_test::log_records logs("*:FATAL,wallet.wallet2:WARNING", {"wallet.wallet2"});
    wallet2::unsigned_tx_set refused;
    EXPECT_FALSE(w.parse_unsigned_tx_from_str(wrap(um, newer_body), refused));
    EXPECT_TRUE(logged(logs.take(), el::Level::Warning, "Failed to parse data from unsigned tx"));

    // Again filled beforehand, so that an empty list means it was cleared. The form has no
    // transactions but does have key images, and these are taken over.
    ptx_list out(1);
    ASSERT_TRUE(w.parse_tx_from_str(wrap(sm, sbody), out, nullptr));
    EXPECT_TRUE(out.empty());
    for (const auto &e : rig->signed_set.tx_key_images)
      EXPECT_EQ(e.second, w.m_cold_key_images.at(e.first));
    // Half a body stops in the middle of a value. The two versions log different texts, which
    // shows which of the two paths refused it.
    EXPECT_FALSE(w.parse_tx_from_str(wrap(sm, sbody.substr(0, sbody.size() / 2)), out, nullptr));
    EXPECT_TRUE(logged(logs.take(), el::Level::Warning,
                       encrypted ? "Failed to parse decrypted data from signed transaction"
                                 : "Failed to parse data from signed transaction"));
  }
}

TEST(wallet2_cold_signing, decoding_an_amount_of_no_ringct_type_gives_zero)
{
  common_test::log_records logs("*:FATAL,wallet.wallet2:ERROR", {"wallet.wallet2"});
  rct::rctSig rv;
  rv.type = rct::rct_type_null;
  rct::key mask{};
  crypto::key_derivation derivation{};
  hw::device &hwdev = hw::get_device("default");
  EXPECT_EQ(0u, tools::decodeRct(rv, derivation, 0, mask, hwdev));
  const auto records = logs.take();
  ASSERT_EQ(1u, records.size());
  // A position of zero means that the message starts with this text; the type number that follows
  // is left open.
  EXPECT_EQ(0u, records[0].message.rfind("Unsupported rct type: ", 0)) << records[0].message;
}

}  // namespace wallet2_cold_signing_test
