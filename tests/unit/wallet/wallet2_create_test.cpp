// Creating wallets: what each way of creation leaves in memory and on disk,
// the files it refuses to overwrite, the start height of new and restored
// wallets, the address-file rule per network, the device wallet's small
// lookahead, and the chain a new wallet starts with.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../common/log_records.h"
#include "../common/temp_folder.h"
#include "crypto/crypto.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/tx_weight.h"
#include "device/device_default.hpp"
#include "hex.h"
#include "net/http.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

namespace wallet2_create_test
{
namespace
{
  // The two keys of an address, in a form that compares.
  std::pair<crypto::public_key, crypto::public_key> keys_of(const cryptonote::account_public_address &a)
  {
    return {a.m_spend_public_key, a.m_view_public_key};
  }

  // Creation and the later load_keys() calls share this one password, so a keys file written by
  // one wallet opens in another.
  const larch::wipeable_string password("create-test");

  // Most tests run with a small subaddress window (creation keeps the one it
  // finds), which spares them ten thousand key derivations per wallet.
  std::unique_ptr<tools::wallet2> make_wallet(cryptonote::network_type nettype = cryptonote::TESTNET,
                                              bool default_window = false)
  {
    std::unique_ptr<tools::wallet2> w(
        new tools::wallet2(nettype, 1, false, std::unique_ptr<larch::net_utils::http::http_client_factory>(
                                                  new net::http::client_factory())));
    // The window has to be in place before the caller runs generate() or restore(), because
    // creation fills the subaddress table from it. With 2 accounts of 3 addresses that is 6
    // entries, against 50 * 200 = 10000 for the default.
    if (!default_window)
    {
      w->m_subaddress_lookahead_major = 2;
      w->m_subaddress_lookahead_minor = 3;
    }
    return w;
  }

  bool exists(const std::string &path)
  {
    // The error_code overload does not throw. A lookup that fails reads as an absent file, so the
    // test goes on and reports through its own expectation.
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  }

  std::vector<std::string> folder_entries(const std::string &folder)
  {
    // Names come in the order the file system gives them, which is unspecified, and subfolders are
    // not entered. Compare the result with a list of at most one name, or sort it first.
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    return names;
  }

  struct keys_t
  {
    crypto::public_key spend_public, view_public;
    crypto::secret_key spend_secret, view_secret;
    // The braces fill the address in its declared order, spend key and then view key, the same
    // order keys_of() uses.
    cryptonote::account_public_address address() const { return {spend_public, view_public}; }
  };

  // Keys of a deterministic account, whose view key follows from its spend
  // key: every way of creation then gives the same address.
  keys_t fresh_keys()
  {
    cryptonote::account_base account;
    // The account is random on each call. Tests that compare wallets therefore take one keys_t and
    // hand it to all of them.
    account.generate();
    const cryptonote::account_keys &keys = account.get_keys();
    keys_t k;
    k.spend_public = keys.m_account_address.m_spend_public_key;
    k.view_public = keys.m_account_address.m_view_public_key;
    k.spend_secret = keys.m_spend_secret_key;
    k.view_secret = keys.m_view_secret_key;
    return k;
  }

  // The ways of creation that take a path and the caller's address-file flag.
  enum class way_t
  {
    // Failure traces print a way as its number: 0 is spend_key, 1 is view_only and 2 is from_keys.
    // Reordering the values changes what those traces mean.
    spend_key,
    view_only,
    from_keys,
  };

  void create(tools::wallet2 &w, way_t way, const std::string &path, bool address_file, const keys_t &k)
  {
    // There is no default branch, so a way added to way_t without a case here would leave the
    // wallet uncreated.
    switch (way)
    {
    case way_t::spend_key:
      // The two flags after the key are recover and two-random. True and false mean that this very
      // spend key is used and the view key is derived from it, which makes the wallet's address
      // equal k.address().
      w.generate(path, password, k.spend_secret, true, false, address_file);
      break;
    case way_t::view_only:
      // This overload and the next differ in the secret keys they take. The view key alone gives a
      // watch-only wallet, while the spend key followed by the view key gives a full one.
      w.generate(path, password, k.address(), k.view_secret, address_file);
      break;
    case way_t::from_keys:
      w.generate(path, password, k.address(), k.spend_secret, k.view_secret, address_file);
      break;
    }
  }

  // The software device holding a key pair of its own, reporting itself as a
  // hardware device, with every address display asked of it on record.
  class keyed_device : public hw::core::device_default
  {
  public:
    bool set_name(const std::string &name) override
    {
      m_name = name;
      return true;
    }
    std::string get_name() const override { return m_name; }
    // This value sends the wallet down its hardware paths, such as the small lookahead and the
    // display on the device, while operations not overridden here still run in the software
    // device.
    device_type get_type() const override { return device_type::LEDGER; }
    bool get_public_address(cryptonote::account_public_address &address) override
    {
      address = keys.address();
      return true;
    }
    bool get_secret_keys(crypto::secret_key &viewkey, crypto::secret_key &spendkey) override
    {
      // The view key is the first output here and the spend key the second, the reverse of the
      // order in an address. Both are secret_key, so the compiler would not notice a swap.
      viewkey = keys.view_secret;
      spendkey = keys.spend_secret;
      return true;
    }
    void display_address(const cryptonote::subaddress_index &index,
                         const boost::optional<crypto::hash8> &payment_id) override
    {
      // Calls pile up for as long as the device lives, so a test that counts them has to clear the
      // list when it is done.
      displayed.emplace_back(index, payment_id);
    }

    // Drawn once per device object. Each wallet restored from the registered device thus gets the
    // same address within one run.
    keys_t keys = fresh_keys();
    std::vector<std::pair<cryptonote::subaddress_index, boost::optional<crypto::hash8>>> displayed;

  private:
    std::string m_name = "create-test";
  };

  keyed_device &registered_keyed_device()
  {
    // The static local runs this lambda on the first call and keeps its result, so the device is
    // registered once per process however many tests ask for it.
    static keyed_device *device = [] {
      keyed_device *d = new keyed_device();
      // The new object is freed here just when the registry turns it down. After a successful
      // registration it must stay alive, because the lookup below hands out that same object.
      if (!hw::register_device("create-test", d))
        delete d;
      // The cast is unchecked and relies on the name "create-test" belonging to a keyed_device. No
      // other kind of device may be registered under it.
      return static_cast<keyed_device *>(&hw::get_device("create-test"));
    }();
    return *device;
  }

  // Runs the test body with the working folder moved to a fresh folder, so
  // that anything an in-memory wallet writes by mistake would show there.
  struct in_temp_folder
  {
    common_test::temp_folder folder;
    // Read by the member initializer, before the constructor body changes the working folder. On
    // the way out the destructor body moves back first and the folder member is destroyed after
    // that, so the process is not left standing in a folder that is going away.
    std::string previous = std::filesystem::current_path().string();
    in_temp_folder() { std::filesystem::current_path(folder.root()); }
    ~in_temp_folder() { std::filesystem::current_path(previous); }
  };
}

TEST(wallet_creation, empty_path_makes_a_working_wallet_in_memory_and_writes_nothing)
{
  in_temp_folder cwd;
  const keys_t k = fresh_keys();
  const std::vector<way_t> ways = {way_t::spend_key, way_t::view_only, way_t::from_keys};
  for (way_t way : ways)
  {
    SCOPED_TRACE(static_cast<int>(way));
    std::unique_ptr<tools::wallet2> w = make_wallet();
    // The address file is asked for on purpose: with an empty path even an explicit request must
    // leave the folder empty.
    create(*w, way, "", true, k);
    EXPECT_TRUE(folder_entries(cwd.folder.root()).empty());
    EXPECT_FALSE(w->is_keys_file_locked());
    EXPECT_EQ(w->get_address_as_str(), cryptonote::get_account_address_as_str(cryptonote::TESTNET, false, k.address()));
    // One entry is the genesis block, which creation puts in without any scan.
    EXPECT_EQ(w->m_blockchain.size(), 1u);
    EXPECT_EQ(w->get_num_subaddress_accounts(), 1u);
  }
  // A random wallet too, and the multisig path has its own test.
  std::unique_ptr<tools::wallet2> w = make_wallet();
  w->generate("", password);
  EXPECT_TRUE(folder_entries(cwd.folder.root()).empty());
}

TEST(wallet_creation, a_path_gives_keys_and_cache_files_under_the_keys_file_lock)
{
  common_test::temp_folder folder;
  const keys_t k = fresh_keys();
  std::unique_ptr<tools::wallet2> w = make_wallet(cryptonote::MAINNET);
  const std::string path = folder.path("w");
  create(*w, way_t::from_keys, path, false, k);
  EXPECT_TRUE(exists(path));
  EXPECT_TRUE(exists(path + ".keys"));
  EXPECT_FALSE(exists(path + ".address.txt"));
  // The lock is checked while the wallet object is still alive, since it is this object that holds
  // it.
  EXPECT_TRUE(w->is_keys_file_locked());
  EXPECT_EQ(w->get_wallet_file(), path);
  EXPECT_EQ(w->get_keys_file(), path + ".keys");
  // This checks the derived name alone and says nothing about whether such a file is on disk.
  EXPECT_EQ(w->get_mms_file(), path + ".mms");
}

TEST(wallet_creation, existing_files_are_refused_before_anything_is_written)
{
  struct case_t
  {
    const char *existing;
  };
  // Each file is tried alone, because either one is enough to stop the creation.
  const case_t cases[] = {{"w"}, {"w.keys"}};
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.existing);
    common_test::temp_folder folder;
    folder.write(c.existing, "do not touch");
    std::unique_ptr<tools::wallet2> w = make_wallet();
    try
    {
      w->generate(folder.path("w"), password);
      ADD_FAILURE() << "created over an existing file";
    }
    catch (const tools::error::file_exists &e)
    {
      // The exception must name the file that was in the way: for the second case that is the path
      // ending in "w.keys", not the wallet path passed in.
      EXPECT_EQ(e.file(), folder.path(c.existing));
    }
    // Comparing the whole listing also catches a half-made wallet, for example a new "w.keys"
    // written beside an existing "w".
    EXPECT_EQ(folder_entries(folder.root()), std::vector<std::string>{c.existing});
    EXPECT_EQ(common_test::temp_folder::read(folder.path(c.existing)), "do not touch");
  }
}

TEST(wallet_creation, restored_wallet_keeps_height_zero_and_a_new_one_gets_an_estimate)
{
  const keys_t k = fresh_keys();
  {
    std::unique_ptr<tools::wallet2> w = make_wallet();
    w->generate("", password, k.spend_secret, true);
    EXPECT_EQ(w->get_refresh_from_block_height(), 0u);
  }
  {
    // A height the caller set before a restore stays.
    std::unique_ptr<tools::wallet2> w = make_wallet();
    w->set_refresh_from_block_height(1234);
    w->generate("", password, k.spend_secret, true);
    EXPECT_EQ(w->get_refresh_from_block_height(), 1234u);
  }
  {
    // The estimate follows the clock, which may step while generate() runs:
    // the estimates taken on either side bound the one taken inside, and
    // are one and the same unless a step fell in between.
    std::unique_ptr<tools::wallet2> w = make_wallet();
    const uint64_t before = w->estimate_blockchain_height();
    w->generate("", password);
    const uint64_t after = w->estimate_blockchain_height();
    // Without this check the two bounds below could hold at zero, and a wallet that received no
    // estimate at all would pass.
    EXPECT_GT(before, 0u);
    EXPECT_GE(w->get_refresh_from_block_height(), before);
    EXPECT_LE(w->get_refresh_from_block_height(), after);
  }
}

TEST(wallet_creation, spend_key_generation_returns_the_spend_key_and_derives_the_view_key)
{
  const keys_t k = fresh_keys();
  std::unique_ptr<tools::wallet2> a = make_wallet();
  std::unique_ptr<tools::wallet2> b = make_wallet();
  const crypto::secret_key ra = a->generate("", password, k.spend_secret, true);
  const crypto::secret_key rb = b->generate("", password, k.spend_secret, true);
  EXPECT_TRUE(ra == k.spend_secret);
  EXPECT_TRUE(rb == k.spend_secret);
  // Deterministic: the same spend key gives the same address.
  EXPECT_EQ(a->get_address_as_str(), b->get_address_as_str());
  EXPECT_EQ(a->get_address().m_spend_public_key, k.spend_public);
  // The wallet keeps the address in a member of its own besides the one in its account, and
  // creation has to set both alike.
  EXPECT_EQ(keys_of(a->m_account_public_address), keys_of(a->get_address()));

  // Two-random: the view key is not derived, so two wallets from the same
  // spend key differ in their view key.
  std::unique_ptr<tools::wallet2> c = make_wallet();
  std::unique_ptr<tools::wallet2> d = make_wallet();
  // The last argument turns two-random on. Recover is still true, so the spend key stays the given
  // one and just the view key is drawn at random.
  c->generate("", password, k.spend_secret, true, true);
  d->generate("", password, k.spend_secret, true, true);
  EXPECT_EQ(c->get_address().m_spend_public_key, k.spend_public);
  EXPECT_NE(c->get_address().m_view_public_key, d->get_address().m_view_public_key);

  // Without the recover flag the spend key is random.
  std::unique_ptr<tools::wallet2> e = make_wallet();
  // The key passed in is ignored here. The return value is the sole way for the test to learn
  // which spend key was drawn.
  const crypto::secret_key re = e->generate("", password, k.spend_secret, false);
  EXPECT_FALSE(re == k.spend_secret);
  crypto::public_key pub;
  // An assertion rather than an expectation, since pub has no defined value when the conversion
  // fails.
  ASSERT_TRUE(crypto::secret_key_to_public_key(re, pub));
  EXPECT_EQ(e->get_address().m_spend_public_key, pub);
}

TEST(wallet_creation, each_way_sets_the_type_flags)
{
  const keys_t k = fresh_keys();
  struct case_t
  {
    way_t way;
    bool watch_only;
  };
  const case_t cases[] = {{way_t::spend_key, false}, {way_t::view_only, true}, {way_t::from_keys, false}};
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(static_cast<int>(c.way));
    std::unique_ptr<tools::wallet2> w = make_wallet();
    // Leftovers of an earlier wallet in the same object are reset.
    w->m_multisig = true;
    w->m_multisig_threshold = 2;
    w->m_multisig_signers.resize(3);
    w->m_original_keys_available = true;
    // These transfers are blank. Their number is what matters: creation must bring it from 2 back
    // to 0.
    w->m_transfers.resize(2);
    create(*w, c.way, "", false, k);
    EXPECT_EQ(w->watch_only(), c.watch_only);
    EXPECT_FALSE(w->multisig());
    EXPECT_EQ(w->m_multisig_threshold, 0u);
    EXPECT_TRUE(w->m_multisig_signers.empty());
    EXPECT_FALSE(w->m_original_keys_available);
    EXPECT_TRUE(w->m_transfers.empty());
    EXPECT_EQ(w->get_device_type(), hw::device::device_type::SOFTWARE);
    EXPECT_EQ(keys_of(w->m_account_public_address), keys_of(k.address()));
  }
}

TEST(wallet_creation, address_file_is_written_off_the_main_network_except_from_keys)
{
  struct case_t
  {
    way_t way;
    cryptonote::network_type nettype;
    bool asked;
    bool written;
  };
  // The rows follow one rule: the file is written if it was asked for, or if the network is not
  // the main one and the way is not from_keys. So spend_key on TESTNET writes it unasked, while
  // from_keys on TESTNET does not.
  const case_t cases[] = {
      {way_t::spend_key, cryptonote::MAINNET, false, false}, {way_t::spend_key, cryptonote::MAINNET, true, true},
      {way_t::spend_key, cryptonote::TESTNET, false, true},  {way_t::spend_key, cryptonote::STAGENET, false, true},
      {way_t::view_only, cryptonote::MAINNET, false, false}, {way_t::view_only, cryptonote::MAINNET, true, true},
      {way_t::view_only, cryptonote::STAGENET, false, true}, {way_t::from_keys, cryptonote::MAINNET, false, false},
      {way_t::from_keys, cryptonote::MAINNET, true, true},   {way_t::from_keys, cryptonote::TESTNET, false, false},
      {way_t::from_keys, cryptonote::TESTNET, true, true},
  };
  const keys_t k = fresh_keys();
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.way)) + "/" + std::to_string(c.nettype) + "/" +
                 std::to_string(c.asked));
    // Each row needs its own folder, because a second creation at the same path would be refused
    // over the files of the first.
    common_test::temp_folder folder;
    std::unique_ptr<tools::wallet2> w = make_wallet(c.nettype);
    create(*w, c.way, folder.path("w"), c.asked, k);
    EXPECT_EQ(exists(folder.path("w.address.txt")), c.written);
    if (c.written)
    {
      // The text must match exactly, so a trailing newline would fail. The expected address is
      // built for the row's network, as the same keys read differently on each.
      EXPECT_EQ(common_test::temp_folder::read(folder.path("w.address.txt")),
                cryptonote::get_account_address_as_str(c.nettype, false, k.address()));
    }
  }
}

TEST(wallet_creation, view_only_wallet_writes_a_view_only_keys_file)
{
  common_test::temp_folder folder;
  const keys_t k = fresh_keys();
  {
    // The inner scope destroys this wallet, and with it the keys file lock, before the second
    // wallet opens the file.
    std::unique_ptr<tools::wallet2> w = make_wallet();
    w->generate(folder.path("w"), password, k.address(), k.view_secret);
    EXPECT_TRUE(w->watch_only());
  }
  std::unique_ptr<tools::wallet2> loaded = make_wallet();
  ASSERT_TRUE(loaded->load_keys(folder.path("w.keys"), password));
  EXPECT_TRUE(loaded->watch_only());
  EXPECT_EQ(keys_of(loaded->get_account().get_keys().m_account_address), keys_of(k.address()));
  // The keys file must carry no spend secret: after loading, the member equals a
  // default-constructed key.
  EXPECT_TRUE(loaded->get_account().get_keys().m_spend_secret_key == crypto::secret_key());
}

TEST(wallet_creation, new_chain_starts_at_the_genesis_block_with_the_primary_account)
{
  struct case_t
  {
    cryptonote::network_type nettype;
    const char *genesis;
  };
  // The hashes are written out because the comparison with generate_genesis() further down would
  // move along with any change to how the genesis block is built.
  const case_t cases[] = {
      {cryptonote::TESTNET, "48ca7cd3c8de5b6a4d53d2861fbdaedca141553559f9be9520068053cda8430b"},
      {cryptonote::STAGENET, "76ee3cc98646292206cd3e86f74d88b4dcc1d937088645e9b0cbca84b7ce74eb"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.genesis);
    // The full default window is needed here, as the table size checked below is that of 50
    // accounts with 200 addresses each.
    std::unique_ptr<tools::wallet2> w = make_wallet(c.nettype, true);
    w->generate("", password);
    ASSERT_EQ(w->m_blockchain.size(), 1u);
    EXPECT_EQ(larch::to_hex::string(larch::as_byte_span(w->m_blockchain[0])), c.genesis);
    EXPECT_EQ(w->m_blockchain.genesis(), w->m_blockchain[0]);

    cryptonote::block genesis;
    w->generate_genesis(genesis);
    EXPECT_EQ(cryptonote::get_block_hash_value(genesis), w->m_blockchain[0]);
    // Before any refresh, the reward the wallet reports is the sum of the outputs in the genesis
    // block's miner transaction.
    EXPECT_EQ(w->last_block_reward(), cryptonote::get_outs_money_amount(genesis.miner_tx));
    EXPECT_GT(w->last_block_reward(), 0u);

    ASSERT_EQ(w->get_num_subaddress_accounts(), 1u);
    EXPECT_EQ(w->get_subaddress_label({0, 0}), "Primary account");
    // The table reaches the lookahead window past the first account.
    EXPECT_EQ(w->m_subaddresses.size(), 50u * 200u);
    // The table maps a spend public key to its subaddress index. The main address is entered under
    // the account's own spend key, at {0, 0}.
    const auto main_entry = w->m_subaddresses.find(w->get_address().m_spend_public_key);
    ASSERT_NE(main_entry, w->m_subaddresses.end());
    EXPECT_EQ(main_entry->second, (cryptonote::subaddress_index{0, 0}));
  }
}

TEST(wallet_creation, a_second_creation_in_the_same_object_starts_a_fresh_chain)
{
  std::unique_ptr<tools::wallet2> w = make_wallet();
  w->generate("", password);
  // Brings the wallet to two accounts, so the count of one at the end shows that the second
  // generate() dropped the old table rather than adding to it.
  w->add_subaddress_account("second");
  w->generate("", password);
  EXPECT_EQ(w->m_blockchain.size(), 1u);
  EXPECT_EQ(w->get_num_subaddress_accounts(), 1u);
}

TEST(wallet_creation, device_wallet_runs_with_a_small_lookahead_while_its_keys_file_keeps_the_default)
{
  keyed_device &device = registered_keyed_device();
  common_test::temp_folder folder;
  {
    std::unique_ptr<tools::wallet2> w = make_wallet(cryptonote::TESTNET, true);
    w->restore(folder.path("w"), password, "create-test");
    EXPECT_EQ(w->get_device_type(), hw::device::device_type::LEDGER);
    EXPECT_EQ(w->device_name(), "create-test");
    // The wallet came in with the untouched default of 50 and 200, and restoring from a device cut
    // it to 5 and 20, giving 100 table entries instead of 10000.
    EXPECT_EQ(w->get_subaddress_lookahead(), (std::pair<size_t, size_t>(5, 20)));
    EXPECT_EQ(w->m_subaddresses.size(), 5u * 20u);
    EXPECT_EQ(keys_of(w->m_account_public_address), keys_of(device.keys.address()));
    // A device holds an existing wallet: it scans from where the caller
    // says, without an estimate.
    EXPECT_EQ(w->get_refresh_from_block_height(), 0u);
    // The testnet rule applies to device wallets too.
    EXPECT_TRUE(exists(folder.path("w.address.txt")));

    // The address display goes to the device for a device wallet.
    w->device_show_address(1, 2, boost::none);
    // Exactly one entry also means that restore() itself put nothing on the display.
    ASSERT_EQ(device.displayed.size(), 1u);
    EXPECT_EQ(device.displayed[0].first, (cryptonote::subaddress_index{1, 2}));
    device.displayed.clear();
    // The registered device outlives this wallet and is shared with other tests, so the account is
    // moved to the software device before the wallet is destroyed.
    w->get_account().set_device(hw::get_device("default"));
  }
  std::unique_ptr<tools::wallet2> loaded = make_wallet();
  ASSERT_TRUE(loaded->load_keys(folder.path("w.keys"), password));
  // This wallet was made with a window of 2 and 3, so 50 and 200 can have come from nowhere but
  // the keys file. The reduced 5 and 20 were not saved.
  EXPECT_EQ(loaded->get_subaddress_lookahead(), (std::pair<size_t, size_t>(50, 200)));
  loaded->get_account().set_device(hw::get_device("default"));
}

TEST(wallet_creation, device_wallet_keeps_a_lookahead_set_before)
{
  registered_keyed_device();
  std::unique_ptr<tools::wallet2> w = make_wallet();
  // 3 and 7 differ from the test window, the device window and the default, so the check below
  // cannot pass by coincidence.
  w->m_subaddress_lookahead_major = 3;
  w->m_subaddress_lookahead_minor = 7;
  w->restore("", password, "create-test");
  EXPECT_EQ(w->get_subaddress_lookahead(), (std::pair<size_t, size_t>(3, 7)));
  w->get_account().set_device(hw::get_device("default"));
}

TEST(wallet_creation, unknown_device_fails_without_files)
{
  // The failure is expected to log errors, which are captured here instead of filling the test
  // output.
  common_test::log_records quiet("*:WARNING,wallet.wallet2:ERROR,device:ERROR", {"wallet.wallet2", "device", "default"});
  common_test::temp_folder folder;
  std::unique_ptr<tools::wallet2> w = make_wallet();
  EXPECT_ANY_THROW(w->restore(folder.path("w"), password, "no-such-device"));
  // An empty folder shows that the device is looked up before the first file is written, so a
  // mistyped name leaves nothing that would block a second try at the same path.
  EXPECT_TRUE(folder_entries(folder.root()).empty());
}

}  // namespace wallet2_create_test
