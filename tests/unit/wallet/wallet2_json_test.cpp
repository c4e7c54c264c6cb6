// Creating wallets from a JSON wallet file: the fields a file may
// hold, the refusals in the order they are checked, and the wallets made on
// disk from each allowed combination.

#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <boost/program_options/variables_map.hpp>

#include "common/log_records.h"
#include "common/temp_folder.h"
#include "cryptonote_basic/account.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/output_ownership.h"
#include "device/device.hpp"
#include "hex.h"
#include "mnemonics/electrum-words.h"
#include "mnemonics/languages.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_json.h"
#include "wallet/wallet_errors.h"
#include "wallet2_options_test_support.h"

namespace wallet2_json_test
{
namespace po = boost::program_options;

namespace
{
  // Keys go into the JSON text and into comparisons in this form: 64 digits for the 32 bytes of a
  // key. The refusal cases cut or extend that text to get wrong lengths.
  std::string hex_of(const crypto::secret_key &key) { return larch::to_hex::string(larch::as_byte_span(key)); }

  crypto::secret_key random_key()
  {
    // The public half is dropped. Tests that need it for an address compute it again with
    // public_of, so a key travels as one value.
    crypto::public_key pub;
    crypto::secret_key sec;
    // generate_keys yields a reduced scalar, so a key made here passes the reader's check of
    // secret keys. Cases that want a bad key have to spell one out.
    crypto::generate_keys(pub, sec);
    return sec;
  }

  crypto::public_key public_of(const crypto::secret_key &key)
  {
    crypto::public_key pub;
    // The expectation sits in the helper, so a key without a public half fails the calling test
    // instead of giving it a meaningless address.
    EXPECT_TRUE(crypto::secret_key_to_public_key(key, pub));
    return pub;
  }

  std::string seed_of(const crypto::secret_key &key)
  {
    larch::wipeable_string words;
    // The result is 25 words, the last being the checksum word that without_checksum cuts off at
    // the last space.
    EXPECT_TRUE(crypto::ElectrumWords::bytes_to_words(key, words, "English"));
    return std::string(words.data(), words.size());
  }

  // The 24 data words of a seed, without the checksum word.
  std::string without_checksum(const std::string &seed) { return seed.substr(0, seed.rfind(' ')); }

  // Addresses compare by their main-network text.
  std::string text_of(const cryptonote::account_public_address &address)
  {
    // The flag false asks for a standard address, not a subaddress. Comparing text also makes a
    // failed expectation readable.
    return cryptonote::get_account_address_as_str(cryptonote::MAINNET, false, address);
  }

  // The address of the deterministic wallet restored from `spend`.
  std::string restored_address(const crypto::secret_key &spend)
  {
    cryptonote::account_base account;
    // The first flag asks for recovery from the given key, and the second says that the view key
    // is not an independent random one. The view key is thus derived from the spend key, as for a
    // wallet restored from a seed.
    account.generate(spend, true, false);
    return text_of(account.get_keys().m_account_address);
  }

  // A JSON string literal of plain text (no characters that need escapes).
  std::string q(const std::string &text) { return "\"" + text + "\""; }

  // The fixture turns a JSON text into a wallet through a real file and real command line options.
  // Tests use make when they expect a result and failure when they expect a thrown message, then
  // look at the folder through wallet_files.
  class wallet2_json : public ::testing::Test
  {
  protected:
    // The ring database goes to the test's folder; no daemon is reached and
    // no TLS key is made.
    po::variables_map options(std::vector<std::string> extra = {}) const
    {
      // One round of key derivation keeps the many wallet creations fast. A test that opens a keys
      // file itself must pass the same count, or the password will not fit.
      std::vector<std::string> args = {"--shared-ringdb-dir=" + dir.path("rings"), "--kdf-rounds=1", "--offline",
                                       "--daemon-ssl=disabled"};
      // Switches of a single test, such as a network or a daemon login, are added behind the fixed
      // ones, which stay in force.
      args.insert(args.end(), extra.begin(), extra.end());
      return wallet_test::parsed_wallet_options(args);
    }

    // Returns the wallet together with its password. A null wallet without an exception is one of
    // the expected outcomes, so callers check the first member before using it.
    std::pair<std::unique_ptr<tools::wallet2>, tools::password_container>
    make(const std::string &json, const std::vector<std::string> &extra = {},
         const tools::wallet2_detail::password_prompter_t &prompt = {})
    {
      // Each call writes the same name again, so a loop over cases reads its own text each time,
      // and wallet_files has one fixed name to leave out.
      const std::string fields = dir.write("fields.json", json);
      return tools::wallet2::make_from_json(options(extra), true, fields, prompt);
    }

    // The message of the wallet error a creation throws; empty when none.
    std::string failure(const std::string &json, const std::vector<std::string> &extra = {})
    {
      // The refusals also write log lines; the recorder keeps them out of the test output for as
      // long as this call runs.
      common_test::log_records quiet("*:FATAL", {"wallet.wallet2", "cn", "mnemonic"});
      try
      {
        // The returned pair is dropped at once, so a wallet made by mistake is closed before the
        // caller lists the folder. Its files would still be there to be noticed.
        make(json, extra);
      }
      catch (const tools::error::wallet_internal_error &e)
      {
        // Just this error type is turned into text. Any other exception leaves the helper and
        // fails the test.
        return e.what();
      }
      // An empty text means that nothing was thrown. It does not tell a wallet from a null result,
      // so tests compare with a full message.
      return std::string();
    }

    // What the folder holds besides the JSON file and the ring database.
    std::vector<std::string> wallet_files() const
    {
      // Names are collected without descending into folders. A directory listing has no fixed
      // order, hence the sort before tests compare whole lists.
      std::vector<std::string> names;
      for (const auto &entry : std::filesystem::directory_iterator(dir.root()))
      {
        const std::string name = entry.path().filename().string();
        if (name != "fields.json" && name != "rings")
          names.push_back(name);
      }
      std::sort(names.begin(), names.end());
      return names;
    }

    // The name w is what the expected lists are built on: the cache is w and the keys file w.keys.
    std::string wallet_path() const { return dir.path("w"); }
    // The two required fields, without braces and without a trailing comma. A case adds its own,
    // as in \"{\" + head() + \", \\\"seed\\\": ...}\", so every further field text begins with a
    // comma.
    std::string head() const { return "\"version\": 1, \"filename\": " + q(wallet_path()); }

    // gtest builds a new fixture for each test, so each test starts with an empty folder. Cases
    // inside one test share it and therefore use numbered names when they create wallets.
    common_test::temp_folder dir;
  };
}

// These mistakes are reported by a null wallet and an empty password, not by an exception. An
// exception from make would end the test as a failure, which keeps this group apart from the
// refusals of the next test.
TEST_F(wallet2_json, missing_or_mistyped_fields_give_no_wallet_and_only_a_log_line)
{
  const std::string file = q(wallet_path());
  // A valid seed is needed for the seed_passphrase case, so that the seed itself gives no earlier
  // refusal and the type of the passphrase is what gets reported.
  const std::string seed = q(seed_of(random_key()));
  // The large numbers are one past what each type holds: 4294967296 is 2^32 for the version,
  // 18446744073709551616 is 2^64 for the scan height, and 2147483648 is 2^31 for the signed
  // address file field. A number with a decimal point, such as 1.0, does not count as an integer
  // even when its value is whole.
  struct case_t
  {
    std::string json;
    std::string line;
  } cases[] = {
    {"{\"filename\": " + file + "}", "Field version not found in JSON"},
    {"{\"version\": \"1\", \"filename\": " + file + "}", "Field version found in JSON, but not Uint"},
    {"{\"version\": -1, \"filename\": " + file + "}", "Field version found in JSON, but not Uint"},
    {"{\"version\": 1.0, \"filename\": " + file + "}", "Field version found in JSON, but not Uint"},
    {"{\"version\": 4294967296, \"filename\": " + file + "}", "Field version found in JSON, but not Uint"},
    {"{\"version\": true, \"filename\": " + file + "}", "Field version found in JSON, but not Uint"},
    {"{\"Version\": 1, \"filename\": " + file + "}", "Field version not found in JSON"},
    // A root that holds no fields at all.
    {"[1, 2]", "Field version not found in JSON"},
    {"1", "Field version not found in JSON"},
    {"\"version\"", "Field version not found in JSON"},
    {"null", "Field version not found in JSON"},
    {"{\"version\": 1}", "Field filename not found in JSON"},
    {"{\"version\": 1, \"filename\": 5}", "Field filename found in JSON, but not String"},
    {"{" + head() + ", \"scan_from_height\": 1.5}", "Field scan_from_height found in JSON, but not Uint64"},
    {"{" + head() + ", \"scan_from_height\": -1}", "Field scan_from_height found in JSON, but not Uint64"},
    {"{" + head() + ", \"scan_from_height\": 18446744073709551616}",
     "Field scan_from_height found in JSON, but not Uint64"},
    {"{" + head() + ", \"password\": null}", "Field password found in JSON, but not String"},
    {"{" + head() + ", \"viewkey\": 7}", "Field viewkey found in JSON, but not String"},
    {"{" + head() + ", \"spendkey\": [\"\"]}", "Field spendkey found in JSON, but not String"},
    {"{" + head() + ", \"seed\": {}}", "Field seed found in JSON, but not String"},
    {"{" + head() + ", \"seed\": " + seed + ", \"seed_passphrase\": 1}",
     "Field seed_passphrase found in JSON, but not String"},
    {"{" + head() + ", \"address\": false}", "Field address found in JSON, but not String"},
    {"{" + head() + ", \"create_address_file\": true}", "Field create_address_file found in JSON, but not Int"},
    {"{" + head() + ", \"create_address_file\": 2147483648}", "Field create_address_file found in JSON, but not Int"},
    {"{" + head() + ", \"create_address_file\": \"1\"}", "Field create_address_file found in JSON, but not Int"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.json);
    // Made anew for each case, so the lines compared below belong to this JSON text alone.
    common_test::log_records records("wallet.wallet2:ERROR", {"wallet.wallet2", "mnemonic"});
    auto result = make(c.json);
    EXPECT_FALSE(result.first);
    EXPECT_TRUE(result.second.password().empty());
    // The whole list is compared: one line and no more, so reading must stop at the first bad
    // field.
    EXPECT_EQ(std::vector<std::string>{c.line}, records.messages("wallet.wallet2"));
    EXPECT_TRUE(wallet_files().empty());
  }
}

// Several cases hold two faults to pin down which one is reported. Version 4294967295 with the
// filename 1 complains of the version, and an empty filename with an all-zero view key complains
// of the filename.
TEST_F(wallet2_json, refusals_throw_in_the_order_of_checking)
{
  const crypto::secret_key view = random_key(), spend = random_key();
  const std::string seed = seed_of(random_key());
  cryptonote::account_base other;
  // An account unrelated to view and spend. Its address is well formed for the main network, so it
  // gets as far as the comparison with the keys and fails there.
  other.generate();
  const std::string other_address =
      cryptonote::get_account_address_as_str(cryptonote::MAINNET, false, other.get_keys().m_account_address);
  // The public keys in this address fit view and spend. The network encoded in it is then the sole
  // reason for a refusal.
  const std::string testnet_address =
      cryptonote::get_account_address_as_str(cryptonote::TESTNET, false, {public_of(spend), public_of(view)});
  // Well-formed hex of the right length, so it passes parsing and reaches the separate check for a
  // zero key.
  const std::string zeros(64, '0');
  // The group order: reduced keys only.
  const std::string unreduced = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  // Both key fields start with a comma so that they can follow head() or each other in any
  // combination.
  const std::string vk = ", \"viewkey\": " + q(hex_of(view));
  const std::string sk = ", \"spendkey\": " + q(hex_of(spend));
  // A key needs exactly 64 hex digits. The cases try 62 digits, 63 digits, 66 digits, none, and 64
  // characters with a g at the end; they fail in parsing, while zero and unreduced keys parse and
  // fail in later checks.
  struct case_t
  {
    std::string json;
    std::string message;
  } cases[] = {
    {"", "Failed to parse JSON"},
    {"{", "Failed to parse JSON"},
    {"{} {}", "Failed to parse JSON"},
    {"{\"version\": 1,}", "Failed to parse JSON"},
    {"{'version': 1}", "Failed to parse JSON"},
    {"// note\n{\"version\": 1}", "Failed to parse JSON"},
    {"{\"version\": 2}", "Version 2 too new, we can only grok up to 1"},
    {"{\"version\": 4294967295, \"filename\": 1}", "Version 4294967295 too new, we can only grok up to 1"},
    {"{\"version\": 1, \"filename\": \"\", \"spendkey\": " + q(hex_of(spend)) + "}", "filename may not be empty"},
    {"{\"version\": 1, \"filename\": \"\", \"viewkey\": " + q(zeros) + "}", "filename may not be empty"},
    {"{" + head() + ", \"viewkey\": " + q(hex_of(view).substr(0, 62)) + "}", "failed to parse view key secret key"},
    {"{" + head() + ", \"viewkey\": " + q(hex_of(view).substr(0, 63) + "g") + "}",
     "failed to parse view key secret key"},
    {"{" + head() + ", \"viewkey\": " + q(hex_of(view) + "00") + "}", "failed to parse view key secret key"},
    {"{" + head() + ", \"viewkey\": \"\"}", "failed to parse view key secret key"},
    {"{" + head() + ", \"viewkey\": " + q(zeros) + "}", "view secret key may not be all zeroes"},
    {"{" + head() + ", \"viewkey\": " + q(unreduced) + "}", "failed to verify view key secret key"},
    {"{" + head() + ", \"spendkey\": " + q(hex_of(spend).substr(1)) + "}", "failed to parse spend key secret key"},
    {"{" + head() + ", \"spendkey\": " + q(zeros) + "}", "spend secret key may not be all zeroes"},
    {"{" + head() + ", \"spendkey\": " + q(unreduced) + "}", "failed to verify spend key secret key"},
    // The view key is read before the spend key.
    {"{" + head() + ", \"spendkey\": " + q(zeros) + ", \"viewkey\": " + q(zeros) + "}",
     "view secret key may not be all zeroes"},
    {"{" + head() + ", \"seed\": \"not a seed at all\"}", "Electrum-style word list failed verification"},
    {"{" + head() + ", \"seed\": \"\"}", "Electrum-style word list failed verification"},
    // Bytes that are no UTF-8 pass the JSON reader and make the decoder throw.
    {"{" + head() + ", \"seed\": \"" + without_checksum(seed) + "\x9d\"}",
     "Electrum-style word list failed verification"},
    {"{" + head() + ", \"seed\": " + q(seed) + vk + "}", "Both Electrum-style word list and private key(s) specified"},
    {"{" + head() + ", \"seed\": " + q(seed) + sk + "}", "Both Electrum-style word list and private key(s) specified"},
    {"{" + head() + "}",
     "At least one of either an Electrum-style word list, private view key, or private spend key must be specified"},
    {"{" + head() + ", \"address\": " + q(other_address) + "}",
     "At least one of either an Electrum-style word list, private view key, or private spend key must be specified"},
    {"{" + head() + vk + ", \"address\": \"nonsense\"}", "invalid address"},
    // Read for the network of the command line, the main one here.
    {"{" + head() + vk + ", \"address\": " + q(testnet_address) + "}", "invalid address"},
    {"{" + head() + vk + ", \"address\": " + q(other_address) + "}", "view key does not match standard address"},
    {"{" + head() + sk + ", \"address\": " + q(other_address) + "}", "spend key does not match standard address"},
    {"{" + head() + vk + sk + ", \"address\": " +
         q(cryptonote::get_account_address_as_str(cryptonote::MAINNET, false,
                                                  {public_of(random_key()), public_of(view)})) +
         "}",
     "spend key does not match standard address"},
    {"{" + head() + ", \"seed\": " + q(without_checksum(seed)) + "}", "Cannot generate deprecated wallets from JSON"},
    {"{" + head() + vk + "}",
     "failed to generate new wallet: Address must be specified in order to create watch-only wallet"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.json);
    // The full text is compared, including a prefix. The view key without an address carries
    // \"failed to generate new wallet: \", which shows that it passed the reader and was refused
    // during creation.
    EXPECT_EQ(c.message, failure(c.json));
    // Checked after each case, so a refusal that left a file behind is tied to the JSON text that
    // caused it.
    EXPECT_TRUE(wallet_files().empty());
  }

  // This case cannot go through make, which would write the JSON file before reading it.
  const std::string missing = dir.path("absent.json");
  common_test::log_records quiet("*:FATAL", {"wallet.wallet2"});
  try
  {
    tools::wallet2::make_from_json(options(), true, missing, {});
    // Reached whenever nothing is thrown, so a null wallet with a log line would not be accepted
    // for an absent file either.
    ADD_FAILURE() << "a missing file was read";
  }
  catch (const tools::error::wallet_internal_error &e)
  {
    EXPECT_EQ("Failed to load file " + missing, e.what());
  }
}

TEST_F(wallet2_json, a_seed_restores_its_wallet_with_the_seed_language_and_password)
{
  const crypto::secret_key key = random_key();
  // Two spaces before the seed and an escaped newline after it must not disturb the word decoder.
  // The text also repeats the password and adds an unknown nested field, which is skipped without
  // an error.
  auto result = make("{" + head() + ", \"seed\": " + q("  " + seed_of(key) + "\\n") +
                     ", \"password\": \"pw\", \"password\": \"second\", \"unknown\": [1, {\"x\": 2}]}");
  ASSERT_TRUE(result.first);
  tools::wallet2 &w = *result.first;
  // Of the two password fields the first one counts.
  EXPECT_EQ(larch::wipeable_string("pw"), result.second.password());
  EXPECT_EQ(restored_address(key), text_of(w.get_account().get_keys().m_account_address));
  EXPECT_EQ("English", w.get_seed_language());
  EXPECT_FALSE(w.watch_only());
  // Without a scan height the wallet starts from block 0, and the flag says that nobody chose
  // that. The scan height test below covers an explicit 0, where the flag differs.
  EXPECT_EQ(0u, w.get_refresh_from_block_height());
  EXPECT_FALSE(w.explicit_refresh_from_block_height());
  // Main network and no address file asked for: only the two wallet files.
  EXPECT_EQ((std::vector<std::string>{"w", "w.keys"}), wallet_files());

  // Receives the spend key on a successful check. The call needs it, but the test looks at the
  // returned verdict alone.
  crypto::secret_key spend_out;
  // Asks the file on disk, not the wallet in memory. The 1 is the number of derivation rounds and
  // has to match --kdf-rounds=1 of options().
  EXPECT_TRUE(tools::wallet2::verify_password(dir.path("w.keys"), "pw", false, hw::get_device("default"), 1,
                                              spend_out));
  // The counterpart of the check above: it shows that the file is really bound to the first
  // password and that verification can fail.
  EXPECT_FALSE(tools::wallet2::verify_password(dir.path("w.keys"), "second", false, hw::get_device("default"), 1,
                                               spend_out));
}

TEST_F(wallet2_json, a_seed_passphrase_offsets_the_recovery_key_unless_empty)
{
  const crypto::secret_key key = random_key();
  // An absent passphrase and an empty one leave the key as it is. The third case applies the
  // offset to the expected key by the same library function, so the test checks that the field
  // reaches it, not the arithmetic.
  struct case_t
  {
    std::string passphrase_field;
    crypto::secret_key spend;
  } cases[] = {
    {"", key},
    {", \"seed_passphrase\": \"\"", key},
    {", \"seed_passphrase\": \"open sesame\"", cryptonote::decrypt_key_with_passphrase(key, "open sesame")},
  };
  // Creation refuses a path that is already taken, so each case gets its own: w0, w1, w2.
  int n = 0;
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.passphrase_field);
    const std::string path = dir.path("w" + std::to_string(n++));
    // Version 0 is used on purpose: the reader refuses versions above 1 and accepts lower ones.
    auto result = make("{\"version\": 0, \"filename\": " + q(path) + ", \"seed\": " + q(seed_of(key)) +
                       c.passphrase_field + "}");
    ASSERT_TRUE(result.first);
    // No password field was given, so the wallet is made with an empty password and reports it as
    // such.
    EXPECT_TRUE(result.second.password().empty());
    EXPECT_EQ(restored_address(c.spend), text_of(result.first->get_account().get_keys().m_account_address));
  }
}

TEST_F(wallet2_json, keys_make_full_deterministic_or_view_only_wallets)
{
  const crypto::secret_key view = random_key(), spend = random_key();
  // The spend key comes first in this struct and the view key second. Swapping them would give a
  // valid address that fits neither given key.
  const cryptonote::account_public_address both = {public_of(spend), public_of(view)};
  // Any eight bytes serve as the payment id. They change the text of the integrated address but
  // not its public keys.
  const crypto::hash8 id = {{1, 2, 3, 4, 5, 6, 7, 8}};
  const std::string standard = cryptonote::get_account_address_as_str(cryptonote::MAINNET, false, both);
  const std::string integrated = cryptonote::get_account_integrated_address_as_str(cryptonote::MAINNET, both, id);
  // The given fields decide the kind of wallet: both keys give a full one, a spend key alone gives
  // one whose view key is derived, and a view key with an address gives one that can watch but not
  // spend.
  struct case_t
  {
    std::string fields;
    std::string address;
    bool watch_only;
  } cases[] = {
    // Keys from two unrelated random keys make a full wallet.
    {", \"viewkey\": " + q(hex_of(view)) + ", \"spendkey\": " + q(hex_of(spend)), standard, false},
    {", \"viewkey\": " + q(hex_of(view)) + ", \"spendkey\": " + q(hex_of(spend)) + ", \"address\": " + q(standard),
     standard, false},
    {", \"spendkey\": " + q(hex_of(spend)), restored_address(spend), false},
    {", \"viewkey\": " + q(hex_of(view)) + ", \"address\": " + q(standard), standard, true},
    // Only the public keys of an integrated address count.
    {", \"viewkey\": " + q(hex_of(view)) + ", \"address\": " + q(integrated), standard, true},
  };
  int n = 0;
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.fields);
    const std::string path = dir.path("k" + std::to_string(n++));
    auto result = make("{\"version\": 1, \"filename\": " + q(path) + c.fields + "}");
    ASSERT_TRUE(result.first);
    const tools::wallet2 &w = *result.first;
    EXPECT_EQ(c.address, text_of(w.get_account().get_keys().m_account_address));
    // The wallet's own text uses its network. It agrees with text_of here because no network
    // switch was passed.
    EXPECT_EQ(c.address, w.get_address_as_str());
    EXPECT_EQ(c.watch_only, w.watch_only());
    // Compares two truths. With a given view key both sides are true; with the spend key alone the
    // view key is derived, so it differs from view and the address differs from standard, and both
    // sides are false.
    EXPECT_EQ(hex_of(view) == hex_of(w.get_account().get_keys().m_view_secret_key), c.address == standard);
    EXPECT_TRUE(std::filesystem::exists(path + ".keys"));
  }
}

TEST_F(wallet2_json, scan_height_and_address_file_fields_reach_the_new_wallet)
{
  const crypto::secret_key spend = random_key();
  // A scan height of 0 is the default value, yet giving it sets the explicit flag. The largest
  // value, 2^64 - 1, still fits. The address file field is a number read as a truth value, so -7
  // asks for the file just as 1 does.
  struct case_t
  {
    std::string fields;
    uint64_t height;
    bool explicit_height;
    bool address_file;
  } cases[] = {
    {"", 0, false, false},
    {", \"scan_from_height\": 0", 0, true, false},
    {", \"scan_from_height\": 18446744073709551615", UINT64_MAX, true, false},
    {", \"scan_from_height\": 1234, \"create_address_file\": 1", 1234, true, true},
    {", \"create_address_file\": -7", 0, false, true},
    {", \"create_address_file\": 0", 0, false, false},
  };
  int n = 0;
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.fields);
    const std::string path = dir.path("h" + std::to_string(n++));
    auto result = make("{\"version\": 1, \"filename\": " + q(path) + ", \"spendkey\": " + q(hex_of(spend)) +
                       c.fields + "}");
    ASSERT_TRUE(result.first);
    EXPECT_EQ(c.height, result.first->get_refresh_from_block_height());
    EXPECT_EQ(c.explicit_height, result.first->explicit_refresh_from_block_height());
    // Both directions matter: the file must appear when asked for and must not appear otherwise.
    EXPECT_EQ(c.address_file, std::filesystem::exists(path + ".address.txt"));
  }
}

TEST_F(wallet2_json, the_address_is_read_for_the_network_of_the_command_line)
{
  const crypto::secret_key view = random_key(), spend = random_key();
  const cryptonote::account_public_address both = {public_of(spend), public_of(view)};
  const std::string fields = ", \"viewkey\": " + q(hex_of(view)) + ", \"address\": ";
  // With both switches given, the test network wins over the stage network.
  struct case_t
  {
    std::vector<std::string> switches;
    cryptonote::network_type nettype;
  } cases[] = {
    {{"--testnet"}, cryptonote::TESTNET},
    {{"--stagenet"}, cryptonote::STAGENET},
    {{"--testnet", "--stagenet"}, cryptonote::TESTNET},
  };
  int n = 0;
  for (const case_t &c : cases)
  {
    const std::string path = dir.path("n" + std::to_string(n++));
    // The address is written for the expected network. Read for another network it would be
    // refused as invalid, so success alone already shows which network was used.
    const std::string address = cryptonote::get_account_address_as_str(c.nettype, false, both);
    auto result = make("{\"version\": 1, \"filename\": " + q(path) + fields + q(address) + "}", c.switches);
    ASSERT_TRUE(result.first) << address;
    EXPECT_EQ(c.nettype, result.first->nettype());
    EXPECT_EQ(address, result.first->get_address_as_str());
  }
  // The opposite direction: a main network address with the right keys is refused once the command
  // line selects the stage network.
  EXPECT_EQ("invalid address",
            failure("{\"version\": 1, \"filename\": " + q(dir.path("x")) + fields +
                        q(cryptonote::get_account_address_as_str(cryptonote::MAINNET, false, both)) + "}",
                    {"--stagenet"}));
}

TEST_F(wallet2_json, creation_failures_are_wrapped_and_existing_files_kept)
{
  // Puts a foreign file at the place of the wallet cache. The JSON fields are all valid, so the
  // refusal can come from creation alone.
  dir.write("w", "someone's cache");
  const std::string message =
      failure("{" + head() + ", \"spendkey\": " + q(hex_of(random_key())) + ", \"password\": \"pw\"}");
  // Position 0 means that the message starts with this prefix. The rest is not fixed word for
  // word; it must merely name the path.
  EXPECT_EQ(0u, message.find("failed to generate new wallet: ")) << message;
  EXPECT_NE(std::string::npos, message.find(wallet_path())) << message;
  EXPECT_EQ("someone's cache", common_test::temp_folder::read(dir.path("w")));
  // The keys file must not have been written before the taken path was noticed, or a stray w.keys
  // would stay beside the foreign file.
  EXPECT_EQ(std::vector<std::string>{"w"}, wallet_files());
}

TEST_F(wallet2_json, a_cancelled_daemon_login_gives_no_wallet)
{
  int prompts = 0;
  // An empty optional is how a prompt reports that the user cancelled. The counter shows that the
  // prompt was reached at all.
  const tools::wallet2_detail::password_prompter_t cancel = [&prompts](const char *, bool) {
    ++prompts;
    return boost::optional<tools::password_container>();
  };
  common_test::log_records quiet("*:FATAL", {"wallet.wallet2"});
  // The login names a user without a password, which is what makes the prompt necessary. The JSON
  // fields are complete, so without the cancellation a wallet would be made.
  auto result = make("{" + head() + ", \"spendkey\": " + q(hex_of(random_key())) + ", \"password\": \"pw\"}",
                     {"--daemon-login=user"}, cancel);
  EXPECT_EQ(1, prompts);
  EXPECT_FALSE(result.first);
  // The password of the JSON file is not handed back when no wallet exists.
  EXPECT_TRUE(result.second.password().empty());
  EXPECT_TRUE(wallet_files().empty());
}

// A plain TEST cannot share a suite name with TEST_F, hence the second suite. Its tests call the
// reader directly and need no folder or options.
TEST(wallet2_json_file, an_old_english_seed_is_refused_as_deprecated)
{
  // A seed of the old English list, spelled with words that the current list
  // lacks so that it cannot read as English. The checksum word is one of the
  // first 24; the decoder itself says which.
  const Language::Base &old = *Language::EnglishOld::instance();
  const std::vector<std::string> &current = Language::English::instance()->get_word_list();
  const std::vector<std::string> &list = old.get_word_list();
  const uint32_t n = static_cast<uint32_t>(list.size());
  // A fixed seed and the raw output of the generator, which the C++ standard defines, give the
  // same words on every platform and run.
  std::mt19937 rng(21);
  std::vector<std::string> words;
  // Eight groups of 32 bits make the 256 bits of a key, and three words for each group make the 24
  // data words.
  for (int group = 0; group < 8; ++group)
  {
    const uint32_t x = static_cast<uint32_t>(rng());
    // Each word is stored as an offset from the one before it. For n = 1626 and x = 5000000: w1 is
    // 50, x / n is 3075, so w2 is 3125 % 1626 = 1499, and x / n / n is 1, so w3 is 1500.
    const uint32_t w1 = x % n, w2 = (x / n + w1) % n, w3 = (x / n / n + w2) % n;
    for (const uint32_t w : {w1, w2, w3})
      words.push_back(list[w]);
  }
  bool has_old_only_word = false;
  for (const std::string &w : words)
    has_old_only_word = has_old_only_word || std::find(current.begin(), current.end(), w) == current.end();
  // Guards the premise of the test. If all words were also in the current list, the seed could be
  // read as plain English and the refusal would not be tried.
  ASSERT_TRUE(has_old_only_word);

  std::string body;
  // The trailing space lets a candidate checksum word be appended directly as the 25th word.
  for (const std::string &w : words)
    body += w + " ";
  common_test::log_records quiet("*:FATAL", {"wallet.wallet2", "mnemonic"});
  bool found = false;
  for (const std::string &checksum : words)
  {
    const larch::wipeable_string seed = body + checksum;
    crypto::secret_key key;
    std::string language;
    // A wrong candidate is expected to fail here. The loop just moves on to the next of the 24
    // words.
    if (!crypto::ElectrumWords::words_to_bytes(seed, key, language))
      continue;
    found = true;
    ASSERT_EQ(tools::OLD_LANGUAGE_NAME, language);
    // The refusal has the same text for two reasons. Ruling out an old-style seed shows that the
    // language name is what causes it here.
    ASSERT_FALSE(crypto::ElectrumWords::is_old_style_seed(seed));

    tools::wallet2_detail::json_wallet_fields fields;
    try
    {
      tools::wallet2_detail::read_json_wallet_fields(
          "{\"version\": 1, \"filename\": \"w\", \"seed\": \"" + std::string(seed.data(), seed.size()) + "\"}",
          cryptonote::MAINNET, fields);
      ADD_FAILURE() << "an old English seed was accepted";
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      EXPECT_STREQ("Cannot generate deprecated wallets from JSON", e.what());
    }
    // One accepted checksum word is enough, and later ones could merely be repeats of the same
    // word.
    break;
  }
  // Without this the test would pass silently when no candidate decoded and the reader was never
  // called.
  EXPECT_TRUE(found);
}

TEST(wallet2_json_file, the_reader_keeps_the_first_of_repeated_keys_and_decodes_escapes)
{
  const crypto::secret_key view = random_key();
  tools::wallet2_detail::json_wallet_fields fields;
  // The later duplicates would each be fatal if read: version 9 is too new and zz is no key.
  // Success therefore shows that they are ignored. White space around the object is allowed.
  ASSERT_TRUE(tools::wallet2_detail::read_json_wallet_fields(
      "\n{\"version\": 1, \"version\": 9, \"filename\": \"a\\u0062\\\"c\", \"password\": \"p\\u00e9\", "
      "\"viewkey\": \"" + hex_of(view) + "\", \"viewkey\": \"zz\"}\t ",
      cryptonote::MAINNET, fields));
  EXPECT_EQ("ab\"c", fields.filename);
  EXPECT_EQ(larch::wipeable_string("p\xc3\xa9"), fields.password);
  EXPECT_TRUE(fields.has_viewkey);
  EXPECT_EQ(hex_of(view), hex_of(fields.viewkey));
  // Fields that are absent must leave their flags false, since a caller tells an absent key from a
  // given one by the flag and not by the key's value.
  EXPECT_FALSE(fields.has_spendkey);
  EXPECT_FALSE(fields.has_seed);
  EXPECT_FALSE(fields.has_address);
  EXPECT_FALSE(fields.scan_from_height_given);
  EXPECT_FALSE(fields.create_address_file);
}

TEST(wallet2_json_file, deep_nesting_is_read_without_exhausting_the_stack)
{
  tools::wallet2_detail::json_wallet_fields fields;
  // One million arrays inside each other, all closed, so the text is valid JSON. A parser that
  // makes one nested call per bracket would run out of stack and end the process.
  const std::string deep = "{\"x\": " + std::string(1000000, '[') + std::string(1000000, ']') + "}";
  common_test::log_records quiet("*:FATAL", {"wallet.wallet2"});
  // The text parses but has no version field, so the answer is false and not an exception.
  EXPECT_FALSE(tools::wallet2_detail::read_json_wallet_fields(deep, cryptonote::MAINNET, fields));
  // The same depth without closing brackets is a parse error and takes the throwing path, so both
  // exits are tried at full depth.
  EXPECT_THROW(tools::wallet2_detail::read_json_wallet_fields(std::string(1000000, '['), cryptonote::MAINNET, fields),
               tools::error::wallet_internal_error);
}

}  // namespace wallet2_json_test
