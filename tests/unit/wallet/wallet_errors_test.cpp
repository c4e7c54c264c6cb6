/*
 * Tests the wallet's exception classes and the WALLET_THROW forms that raise them. The first tests
 * build errors directly with a made-up location and compare message, type, base classes, fields
 * and report; the later ones throw through the macros and check the recorded site and the log
 * records. Records are read through log_capture::scope, or through `positions`, which adds file,
 * line and function. Log level, decimal point, caught records and the rendering counter are
 * process-wide, so tests set what they depend on. Several tests work out the throw site from
 * __LINE__, so the distance between those lines matters.
 */
#include <gtest/gtest.h>

#include "el_registry.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "../cryptonote_basic/log_capture.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "wallet/wallet_errors.h"
#include "wallet2_keys_test_support.h"

// The files built after this one in the same batch keep their own default.
#pragma push_macro("CORVAN_DEFAULT_LOG_CATEGORY")
#undef CORVAN_DEFAULT_LOG_CATEGORY
// The throw forms are macros, so the record of the failed check takes the category in force where
// they are used. The log tests expect wallet.wallet2 there, while the report goes out under
// net.http.
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace wallet_errors_test
{
namespace
{
  namespace error = tools::error;

  // Written from the root of the tree, as error locations are; it has to follow the file if the
  // file moves.
  const std::string this_file = "tests/unit/wallet/wallet_errors_test.cpp";

  // The location text of a throw site, path and line joined by a colon, as e.location() returns
  // it.
  std::string at(int line) { return this_file + ":" + std::to_string(line); }

  // What a catcher sees of one error.
  struct seen_t
  {
    // Copies, so the result can be read after the error object is gone.
    std::string what, type, report, location;
    bool logic = false, runtime = false;
  };

  // E is deduced as the exact class, so to_string() is looked up there and gives that class's own
  // report, with the data it appends.
  template <typename E>
  seen_t seen(const E &e)
  {
    seen_t s;
    s.what = e.what();
    // The mangled name under the Itanium C++ ABI, where each part is preceded by its length:
    // N5tools5error11zero_amountE is tools::error::zero_amount.
    s.type = typeid(e).name();
    s.report = e.to_string();
    s.location = e.location();
    // Asked of the std::exception, as a catch-all handler would.
    const std::exception *any = &e;
    // The casts go down from std::exception, so they succeed only if the object really derives
    // from that standard class.
    s.logic = dynamic_cast<const std::logic_error *>(any) != nullptr;
    s.runtime = dynamic_cast<const std::runtime_error *>(any) != nullptr;
    return s;
  }

  // Returns a function that builds the error when called. The arguments are captured by copy, so a
  // table can be filled first and each error built later: make<error::not_enough_money>(5, 7, 1)
  // ends up constructing not_enough_money("L:1", 5, 7, 1).
  template <typename E, typename... A>
  std::function<seen_t()> make(A... args)
  {
    return [=]() { return seen(E("L:1", args...)); };
  }

  // A miner transaction of version 1, whose weight is its blob size.
  cryptonote::transaction small_tx()
  {
    cryptonote::transaction tx;
    tx.version = 1;
    // One input and one output make the blob differ from that of a default transaction, so
    // comparing blobs shows whether an error kept this transaction.
    tx.vin.push_back(cryptonote::txin_gen{7});
    cryptonote::tx_out out;
    out.amount = 5;
    out.target = cryptonote::txout_to_key{};
    tx.vout.push_back(out);
    return tx;
  }

  // A record with the position the logging service was given, as a log line
  // shows it (the path from the root of the source tree).
  struct placed_record
  {
    el::Level level;
    std::string category, message, file, func;
    unsigned line;
  };

  // The logging library creates the callback object itself from the type, so the tests have no
  // instance to ask. The records therefore go to a static list reached through caught().
  class position_sink final : public el::LogDispatchCallback
  {
  public:
    static std::vector<placed_record> &caught()
    {
      // A function-local static exists from its first use, whatever the order in which other
      // statics are set up.
      static std::vector<placed_record> r;
      return r;
    }

  protected:
    void handle(const el::LogDispatchData *data) override
    {
      const el::LogMessage *m = data->logMessage();
      // The fields are copied because the message belongs to the logger and is not kept after the
      // dispatch. The file is cut to its path from the root here, so the tests can compare it with
      // a fixed text.
      caught().push_back({m->level(), m->logger()->id(), m->message(), el::ext::strip_source_prefix(m->file().c_str()),
                          m->func(), static_cast<unsigned>(m->line())});
    }
  };

  // Catches the records of the wallet's and the report's categories with
  // their positions while it lives.
  class positions
  {
  public:
    // m_logs is built before this body runs, so the category levels are already set when the
    // callback is installed.
    positions() : m_logs("*:WARNING,wallet.wallet2:ERROR,net.http:WARNING")
    {
      // The list is shared by all instances, so leftovers of an earlier one must go before the
      // callback starts to fill it.
      position_sink::caught().clear();
      el::Helpers::installLogDispatchCallback<position_sink>("wallet_errors_position_sink");
    }
    // The identifier has to be the one used for installing. The body runs before m_logs is
    // destroyed, so the callback goes first.
    ~positions() { el::Helpers::uninstallLogDispatchCallback<position_sink>("wallet_errors_position_sink"); }

    // Returns the records since the last call and forgets them, so a second take() in the same
    // test sees just the later throw. Records of other categories are dropped.
    std::vector<placed_record> take()
    {
      std::vector<placed_record> out;
      for (const placed_record &r : position_sink::caught())
        if (r.category == "wallet.wallet2" || r.category == "net.http")
          out.push_back(r);
      position_sink::caught().clear();
      // The scope collects records of its own; they are emptied along with the list, and the
      // result is not needed.
      m_logs.take();
      return out;
    }

  private:
    log_capture::scope m_logs;
  };

  // An error whose report counts its renderings.
  class counted_error : public error::wallet_error_base<std::logic_error>
  {
  public:
    // Static, because the throw form creates the error itself and the test never holds that object
    // while it is being reported.
    static int &renders()
    {
      static int n = 0;
      return n;
    }
    // Takes the location as an rvalue string and nothing else, the shape WALLET_THROW needs for a
    // class without further arguments.
    explicit counted_error(std::string &&loc) : wallet_error_base(std::move(loc), "counted") {}
    std::string to_string() const
    {
      // Counts each rendering before handing on to the base, so the report text itself stays the
      // usual one.
      ++renders();
      return wallet_error_base::to_string();
    }
  };

  cryptonote::tx_destination_entry destination(std::uint64_t amount, std::uint8_t fill, bool subaddress)
  {
    cryptonote::tx_destination_entry d;
    d.amount = amount;
    // The keys are plain byte patterns, `fill` for the spend key and `fill` + 1 for the view key:
    // fill 1 gives 0x01... and 0x02.... Different fills thus give different address texts.
    memset(&d.addr.m_spend_public_key, fill, sizeof(d.addr.m_spend_public_key));
    memset(&d.addr.m_view_public_key, fill + 1, sizeof(d.addr.m_view_public_key));
    d.is_subaddress = subaddress;
    return d;
  }
}

TEST(wallet_errors, classes_build_their_messages_and_family)
{
  struct case_t
  {
    std::function<seen_t()> build;
    std::string what;
    // Some names used in the table are aliases, and the type shows what stands behind them:
    // file_exists, file_not_found, file_read_error and file_save_error are file_error_base<0> to
    // <3>, and get_outs_error is failed_rpc_request<transfer_error, 3>. Renumbering those
    // templates changes these strings.
    const char *type;
    // True for a class under std::logic_error, false for one under std::runtime_error.
    bool logic;
  };
  // The wording of the system message depends on the platform, so the expected text is composed
  // from the code's own message().
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  // The sum limit in the overflow row is 2^64 - 1 = 18446744073709551615 atomic units, written
  // with twelve decimal places. tx_too_big appears twice, since its message says "is" for a built
  // transaction and "would be" for an estimate.
  const case_t cases[] = {
    {make<error::zero_amount>(), "destination amount is zero", "N5tools5error11zero_amountE", true},
    {make<error::zero_destination>(), "transaction has no destination", "N5tools5error16zero_destinationE", true},
    {make<error::nonzero_unlock_time>(), "transaction cannot have non-zero unlock time",
     "N5tools5error19nonzero_unlock_timeE", true},
    {make<error::not_enough_money>(5, 7, 1), "not enough money", "N5tools5error16not_enough_moneyE", true},
    {make<error::not_enough_unlocked_money>(5, 7, 1), "not enough unlocked money",
     "N5tools5error25not_enough_unlocked_moneyE", true},
    {make<error::tx_not_possible>(5, 7, 1), "tx not possible", "N5tools5error15tx_not_possibleE", true},
    {make<error::not_enough_outs_to_mix>(error::not_enough_outs_to_mix::scanty_outs_t{}, 15),
     "not enough outputs to use", "N5tools5error22not_enough_outs_to_mixE", true},
    {make<error::tx_rejected>(cryptonote::transaction(), std::string("Failed"), std::string()),
     "transaction was rejected by daemon", "N5tools5error11tx_rejectedE", true},
    {make<error::tx_outcome_unknown>(crypto::hash{}), "daemon did not answer whether it took the transaction",
     "N5tools5error18tx_outcome_unknownE", true},
    {make<error::tx_not_constructed>(error::tx_not_constructed::sources_t{},
                                     error::tx_not_constructed::destinations_t{}, cryptonote::MAINNET),
     "transaction was not constructed", "N5tools5error18tx_not_constructedE", true},
    {make<error::tx_sum_overflow>(error::tx_sum_overflow::destinations_t{}, std::uint64_t(1), cryptonote::MAINNET),
     "transaction sum + fee exceeds 18446744.073709551615", "N5tools5error15tx_sum_overflowE", true},
    {make<error::tx_too_big>(small_tx(), std::uint64_t(10)), "transaction is too big", "N5tools5error10tx_too_bigE",
     true},
    {make<error::tx_too_big>(std::uint64_t(200000), std::uint64_t(150000)), "transaction would be too big",
     "N5tools5error10tx_too_bigE", true},
    {make<error::subtract_fee_from_bad_index>(3), "subtractfeefrom: bad index: 3 (indexes are 0-based)",
     "N5tools5error27subtract_fee_from_bad_indexE", true},
    {make<error::subtract_fee_from_bad_index>(-1), "subtractfeefrom: bad index: -1 (indexes are 0-based)",
     "N5tools5error27subtract_fee_from_bad_indexE", true},
    {make<error::get_outs_error>(std::string("BUSY")), "failed to get random outs",
     "N5tools5error18failed_rpc_requestINS0_14transfer_errorELi3EEE", true},
    {make<error::acc_outs_lookup_error>(cryptonote::transaction(), crypto::public_key{}, cryptonote::account_keys()),
     "account outs lookup error", "N5tools5error21acc_outs_lookup_errorE", true},
    {make<error::get_tx_pool_error>(), "error getting transaction pool", "N5tools5error17get_tx_pool_errorE", true},
    {make<error::out_of_hashchain_bounds_error>(), "Index out of bounds of hashchain",
     "N5tools5error29out_of_hashchain_bounds_errorE", true},
    {make<error::reorg_depth_error>(std::string("too deep")), "too deep", "N5tools5error17reorg_depth_errorE", true},
    {make<error::incorrect_fork_version>(std::string("v9")), "v9", "N5tools5error22incorrect_fork_versionE", true},
    {make<error::get_blocks_error>(std::string("BUSY")), "failed to get blocks",
     "N5tools5error18failed_rpc_requestINS0_13refresh_errorELi0EEE", true},
    {make<error::get_hashes_error>(std::string("BUSY")), "failed to get hashes",
     "N5tools5error18failed_rpc_requestINS0_13refresh_errorELi1EEE", true},
    {make<error::daemon_busy>(std::string("r")), "daemon is busy", "N5tools5error11daemon_busyE", true},
    {make<error::no_connection_to_daemon>(std::string("r")), "no connection to daemon",
     "N5tools5error23no_connection_to_daemonE", true},
    {make<error::payment_required>(std::string("r")), "payment required", "N5tools5error16payment_requiredE", true},
    {make<error::get_histogram_error>(std::string("r")), "failed to get output histogram",
     "N5tools5error19get_histogram_errorE", true},
    {make<error::get_output_distribution>(std::string("r")), "failed to get output distribution",
     "N5tools5error23get_output_distributionE", true},
    {make<error::is_key_image_spent_error>(std::string("r")), "error from is_key_image_spent call",
     "N5tools5error24is_key_image_spent_errorE", true},
    {make<error::wallet_coded_rpc_error>(std::string("getblocks"), -9, std::string("Core is busy")),
     "error -9 in getblocks RPC: Core is busy", "N5tools5error22wallet_coded_rpc_errorE", true},
    {make<error::wallet_generic_rpc_error>(std::string("hard_fork_info"), std::string("Failed")),
     "error in hard_fork_info RPC: Failed", "N5tools5error24wallet_generic_rpc_errorE", true},
    {make<error::file_exists>(std::string("w")), "file already exists \"w\"", "N5tools5error15file_error_baseILi0EEE",
     true},
    {make<error::file_not_found>(std::string("w")), "file not found \"w\"", "N5tools5error15file_error_baseILi1EEE",
     true},
    {make<error::file_read_error>(std::string("")), "failed to read file \"\"", "N5tools5error15file_error_baseILi2EEE",
     true},
    {make<error::file_save_error>(std::string("w"), denied),
     "failed to save file \"w\": " + denied.message(), "N5tools5error15file_error_baseILi3EEE",
     true},
    {make<error::account_index_outofbound>(), "account index is out of bound",
     "N5tools5error24account_index_outofboundE", true},
    {make<error::address_index_outofbound>(), "address index is out of bound",
     "N5tools5error24address_index_outofboundE", true},
    {make<error::bitmessage_api_error>(std::string("fault")), "PyBitmessage returned fault",
     "N5tools5error20bitmessage_api_errorE", true},
    {make<error::no_connection_to_bitmessage>(std::string("127.0.0.1:8442")),
     "no connection to PyBitmessage at address 127.0.0.1:8442", "N5tools5error27no_connection_to_bitmessageE", true},
    {make<error::background_wallet_already_open>(std::string("w.background")),
     "background wallet w.background is already opened by another wallet program",
     "N5tools5error30background_wallet_already_openE", true},
    {make<error::background_custom_password_same_as_wallet_password>(),
     "custom background password must be different than wallet password",
     "N5tools5error50background_custom_password_same_as_wallet_passwordE", true},
    {make<error::wont_reprocess_recent_txs_via_untrusted_daemon>(),
     "The wallet has already seen 1 or more recent transactions than the scanned tx",
     "N5tools5error46wont_reprocess_recent_txs_via_untrusted_daemonE", true},
    {make<error::invalid_password>(), "invalid password", "N5tools5error16invalid_passwordE", true},
    {make<error::invalid_priority>(), "invalid priority", "N5tools5error16invalid_priorityE", true},
    {make<error::invalid_spend_key>(), "invalid spend key", "N5tools5error17invalid_spend_keyE", true},
    {make<error::invalid_multisig_seed>(), "invalid multisig seed", "N5tools5error21invalid_multisig_seedE", true},
    {make<error::signature_check_failed>(std::string("bad")), "Signature check failed bad",
     "N5tools5error22signature_check_failedE", true},
    {make<error::wallet_files_doesnt_correspond>(std::string("K"), std::string("W")), "file W does not correspond to K",
     "N5tools5error30wallet_files_doesnt_correspondE", true},
    {make<error::wallet_internal_error>(std::string("Bad multisig info file magic in ")),
     "Bad multisig info file magic in ", "N5tools5error21wallet_internal_errorE", false},
    {make<error::unexpected_txin_type>(cryptonote::transaction()), "one of tx inputs has unexpected type",
     "N5tools5error20unexpected_txin_typeE", false},
    {make<error::wallet_not_initialized>(), "wallet is not initialized", "N5tools5error22wallet_not_initializedE",
     false},
    {make<error::password_needed>(std::string("need it")), "need it", "N5tools5error15password_neededE", false},
    {make<error::password_entry_failed>(std::string("no tty")), "no tty", "N5tools5error21password_entry_failedE",
     false},
    {make<error::multisig_export_needed>(),
     "This signature was made with stale data: export fresh multisig data, which other participants must then use",
     "N5tools5error22multisig_export_neededE", false},
    {make<error::multisig_import_needed>(),
     "Not enough multisig data was found to sign: import multisig data from more other participants",
     "N5tools5error22multisig_import_neededE", false},
  };
  for (const case_t &c : cases)
  {
    // The error is built here, inside the loop, and not when the table was made.
    const seen_t s = c.build();
    SCOPED_TRACE(s.type);
    EXPECT_EQ(c.what, s.what);
    EXPECT_EQ(c.type, s.type);
    EXPECT_EQ("L:1", s.location);
    EXPECT_EQ(c.logic, s.logic);
    // With the check before it, this demands exactly one family: a class that is both or neither
    // fails.
    EXPECT_NE(c.logic, s.runtime);
    // Every report starts with the base report.
    EXPECT_EQ(0u, s.report.find("L:1:" + s.type + ": " + s.what)) << s.report;
  }
}

TEST(wallet_errors, fields_keep_the_constructor_arguments)
{
  // The arguments after the location are available amount, transaction amount and fee.
  const error::not_enough_money money("L", 5, 7, 1);
  EXPECT_EQ(5u, money.available());
  EXPECT_EQ(7u, money.tx_amount());
  const error::not_enough_unlocked_money unlocked("L", 5, 7, 1);
  EXPECT_EQ(5u, unlocked.available());
  EXPECT_EQ(7u, unlocked.tx_amount());
  const error::tx_not_possible possible("L", 5, 7, 1);
  EXPECT_EQ(5u, possible.available());
  EXPECT_EQ(7u, possible.tx_amount());
  EXPECT_EQ(1u, possible.fee());

  // The map goes from an amount to the number of outputs found for it: 3 outputs of amount 100,
  // where 15 decoys were asked for.
  const error::not_enough_outs_to_mix mix("L", {{100, 3}}, 15);
  EXPECT_EQ(15u, mix.mixin_count());
  EXPECT_EQ(3u, mix.scanty_outs().at(100));

  const error::tx_rejected rejected("L", cryptonote::transaction(), "Failed", "double spend");
  EXPECT_EQ("Failed", rejected.status());
  EXPECT_EQ("double spend", rejected.reason());

  // The order is request, code, status; the message puts the code first, as in "error -9 in
  // getblocks RPC: Core is busy".
  const error::wallet_coded_rpc_error coded("L", "getblocks", -9, "Core is busy");
  EXPECT_EQ(-9, coded.code());
  EXPECT_EQ("Core is busy", coded.status());
  EXPECT_EQ("getblocks", coded.request());

  // The keys file comes first in the constructor but last in the message, "file W does not
  // correspond to K", so swapped arguments are easy to miss.
  const error::wallet_files_doesnt_correspond files("L", "K", "W");
  EXPECT_EQ("K", files.keys_file());
  EXPECT_EQ("W", files.wallet_file());

  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  // The reason from the error code is part of the message alone; file() still returns the bare
  // name.
  const error::file_save_error with_code("L", "w", denied);
  EXPECT_EQ("failed to save file \"w\": " + denied.message(), with_code.what());
  EXPECT_EQ("w", with_code.file());
  // The text is file not found "x": 14 characters, a space and the quoted name, 18 in all.
  EXPECT_EQ(18u, std::string(error::file_not_found("L", "x").what()).size());

  const cryptonote::transaction tx = small_tx();
  // Built from a transaction, the error works out the weight itself and keeps a copy of the
  // transaction, which tx_valid() announces.
  const error::tx_too_big from_tx("L", tx, 10);
  EXPECT_TRUE(from_tx.tx_valid());
  EXPECT_EQ(cryptonote::tx_to_blob(tx).size(), from_tx.tx_weight()) << "a version-1 weight is its blob size";
  EXPECT_EQ(10u, from_tx.tx_weight_limit());
  EXPECT_EQ(cryptonote::tx_to_blob(tx), cryptonote::tx_to_blob(from_tx.tx()));
  // Built from two numbers, there is no transaction: tx_valid() is false and tx() is an empty one,
  // so a handler has to ask before using it.
  const error::tx_too_big estimated("L", 200000, 150000);
  EXPECT_FALSE(estimated.tx_valid());
  EXPECT_EQ(200000u, estimated.tx_weight());
  EXPECT_EQ(150000u, estimated.tx_weight_limit());
  EXPECT_TRUE(estimated.tx().vin.empty());

  cryptonote::tx_source_entry source;
  source.amount = 9;
  // Amounts 9 and 4 differ, so sources and destinations mixed up would show. The network is kept
  // because the report needs it to write addresses.
  const error::tx_not_constructed not_built("L", {source}, {destination(4, 1, true)}, cryptonote::TESTNET);
  ASSERT_EQ(1u, not_built.sources().size());
  EXPECT_EQ(9u, not_built.sources()[0].amount);
  ASSERT_EQ(1u, not_built.destinations().size());
  EXPECT_TRUE(not_built.destinations()[0].is_subaddress);
  EXPECT_EQ(cryptonote::TESTNET, not_built.nettype());

  const error::tx_sum_overflow overflow("L", {destination(4, 1, false)}, 3, cryptonote::STAGENET);
  EXPECT_EQ(3u, overflow.fee());
  EXPECT_EQ(4u, overflow.destinations().at(0).amount);
  EXPECT_EQ(cryptonote::STAGENET, overflow.nettype());

  cryptonote::account_keys keys;
  // Byte patterns 0x5a and 0x3c keep the account's view key and the transaction key apart, so a
  // swapped field would be noticed.
  memset(&keys.m_account_address.m_view_public_key, 0x5a, sizeof(keys.m_account_address.m_view_public_key));
  crypto::public_key tx_key;
  memset(&tx_key, 0x3c, sizeof(tx_key));
  const error::acc_outs_lookup_error lookup("L", tx, tx_key, keys);
  EXPECT_EQ(tx_key, lookup.tx_pub_key());
  EXPECT_EQ(keys.m_account_address.m_view_public_key, lookup.acc_keys().m_account_address.m_view_public_key);
  EXPECT_EQ(cryptonote::tx_to_blob(tx), cryptonote::tx_to_blob(lookup.tx()));

  EXPECT_EQ("BUSY", error::get_blocks_error("L", "BUSY").status());
  EXPECT_EQ("R", error::daemon_busy("L", "R").request());
}

TEST(wallet_errors, reports_append_the_class_data)
{
  // Amounts in a report are written with the process-wide decimal point, so the table needs it at
  // twelve.
  cryptonote::set_default_decimal_point(12);
  // The JSON of a default transaction, taken from the same function and not written out, so the
  // table does not depend on its layout.
  const std::string tx_json = cryptonote::obj_to_json_str(cryptonote::transaction());
  struct case_t
  {
    std::function<std::string()> report;
    // What the class adds after the base report. It is compared with the end of the report, so the
    // leading type name need not be repeated.
    std::string appended;
  };
  // The ring size in a report is the number of decoys plus the real output: 15 gives 16 and 10
  // gives 11. Of the three classes built from available, amount and fee, tx_not_possible alone
  // prints the fee. The rejection reason is added in brackets, and an empty one leaves no
  // brackets.
  const case_t cases[] = {
    {[] { return error::zero_amount("L").to_string(); }, ""},
    {[] { return error::not_enough_money("L", 1000000000000, 2500000000000, 1).to_string(); },
     ", available = 1.000000000000, tx_amount = 2.500000000000"},
    {[] { return error::not_enough_unlocked_money("L", 1, 2, 3).to_string(); },
     ", available = 0.000000000001, tx_amount = 0.000000000002"},
    {[] { return error::tx_not_possible("L", 1, 2, 3).to_string(); },
     ", available = 0.000000000001, tx_amount = 0.000000000002, fee = 0.000000000003"},
    {[] { return error::not_enough_outs_to_mix("L", {}, 15).to_string(); }, ", ring size = 16, scanty_outs:"},
    {[] { return error::not_enough_outs_to_mix("L", {{1000000000000, 3}}, 10).to_string(); },
     ", ring size = 11, scanty_outs:\n1.000000000000 - 3"},
    {[] { return error::no_connection_to_daemon("L", "getblocks.bin").to_string(); }, ", request = getblocks.bin"},
    {[] { return error::wallet_coded_rpc_error("L", "getinfo", 7, "x").to_string(); }, ", request = getinfo"},
    {[] { return error::get_hashes_error("L", "BUSY").to_string(); }, ", status = BUSY"},
    {[] { return error::get_outs_error("L", "Failed").to_string(); }, ", status = Failed"},
    {[] { return error::tx_rejected("L", cryptonote::transaction(), "Failed", "").to_string(); },
     ", status = Failed, tx:\n" + tx_json},
    {[] { return error::tx_rejected("L", cryptonote::transaction(), "Failed", "low fee").to_string(); },
     ", status = Failed, tx:\n" + tx_json + " (low fee)"},
    {[] {
       crypto::hash txid;
       // 32 bytes of 0xab print as 64 hex digits, between the angle brackets that the hash's
       // stream output adds.
       memset(&txid, 0xab, sizeof(txid));
       return error::tx_outcome_unknown("L", txid).to_string();
     },
     ", txid = <abababababababababababababababababababababababababababababababab>"},
    {[] { return error::unexpected_txin_type("L", cryptonote::transaction()).to_string(); }, ", tx:\n" + tx_json},
    {[] { return error::file_save_error("L", "w").to_string(); }, ""},
    {[] { return error::tx_too_big("L", 200000, 150000).to_string(); }, ", tx_weight_limit = 150000, tx weight = 200000"},
    {[] { return error::tx_too_big("L", small_tx(), 7).to_string(); },
     ", tx_weight_limit = 7, tx weight = " + std::to_string(cryptonote::tx_to_blob(small_tx()).size()) + ", tx:\n" +
       cryptonote::obj_to_json_str(small_tx())},
    {[] { return error::tx_sum_overflow("L", {}, 2, cryptonote::MAINNET).to_string(); },
     "exceeds 18446744.073709551615, fee = 0.000000000002, destinations:"},
    {[] {
       // Two destinations, one standard and one subaddress, show that each line picks its prefix
       // from is_subaddress and that both follow the error's own network.
       return error::tx_sum_overflow("L", {destination(1, 1, false), destination(2000000000000, 3, true)}, 2,
                                     cryptonote::TESTNET)
         .to_string();
     },
     ", destinations:\n0.000000000001 -> " +
       cryptonote::get_account_address_as_str(cryptonote::TESTNET, false, destination(1, 1, false).addr) +
       "\n2.000000000000 -> " +
       cryptonote::get_account_address_as_str(cryptonote::TESTNET, true, destination(1, 3, true).addr)},
    {[] { return error::tx_not_constructed("L", {}, {}, cryptonote::MAINNET).to_string(); },
     ": transaction was not constructed\nSources:\nDestinations:"},
    {[] {
       // Sources and destinations are numbered from 0, each under its own heading; the headings
       // stay even when the lists are empty, as the row before shows.
       cryptonote::tx_source_entry one, two;
       one.amount = 1;
       two.amount = 3000000000000;
       return error::tx_not_constructed("L", {one, two}, {destination(5, 1, true)}, cryptonote::STAGENET).to_string();
     },
     "\nSources:\n  source 0:\n    amount: 0.000000000001\n  source 1:\n    amount: 3.000000000000\nDestinations:"
     "\n  0: " +
       cryptonote::get_account_address_as_str(cryptonote::STAGENET, true, destination(5, 1, true).addr) +
       " 0.000000000005"},
    {[] { return error::acc_outs_lookup_error("L", small_tx(), {}, {}).to_string(); },
     ": account outs lookup error, tx: " + cryptonote::obj_to_json_str(small_tx())},
  };
  for (const case_t &c : cases)
  {
    const std::string report = c.report();
    // Without this the subtraction below could wrap around for a report shorter than the expected
    // tail, and substr would throw.
    ASSERT_GE(report.size(), c.appended.size());
    EXPECT_EQ(c.appended, report.substr(report.size() - c.appended.size())) << report;
  }
  // An empty tail matches any report, so the classes that append nothing are settled here, with
  // the report written out in full.
  EXPECT_EQ("L:N5tools5error11zero_amountE: destination amount is zero", error::zero_amount("L").to_string());
  EXPECT_EQ("L:N5tools5error23no_connection_to_daemonE: no connection to daemon, request = R",
            error::no_connection_to_daemon("L", "R").to_string());
  EXPECT_EQ("L:N5tools5error15file_error_baseILi3EEE: failed to save file \"w\"",
            error::file_save_error("L", "w").to_string());
  // The limit in the overflow message keeps the decimal point it was built
  // with; the report's amounts take the current one.
  const error::tx_sum_overflow overflow("L", {}, 2, cryptonote::MAINNET);
  // From here the fee of 2 prints as "2", while the limit still has its twelve decimals, because
  // that text was composed in the constructor.
  cryptonote::set_default_decimal_point(0);
  EXPECT_EQ("L:N5tools5error15tx_sum_overflowE: transaction sum + fee exceeds 18446744.073709551615, fee = 2, "
            "destinations:",
            overflow.to_string());
  cryptonote::set_default_decimal_point(12);
  // Amounts follow the decimal point at rendering.
  const error::not_enough_money money("L", 1000000000000, 2500000000000, 0);
  // Changed after the error was built: the stored values are plain atomic units and become text in
  // to_string().
  cryptonote::set_default_decimal_point(0);
  EXPECT_NE(std::string::npos, money.to_string().find(", available = 1000000000000, tx_amount = 2500000000000"));
  // The setting is process-wide, so it goes back to twelve for the tests that run after this one.
  cryptonote::set_default_decimal_point(12);
}

TEST(wallet_errors, handlers_catch_by_class_base_and_family)
{
  // EXPECT_THROW catches by reference to the type it is given, so naming a base here passes only
  // if the thrown class derives from it. Wallet code with handlers for these bases depends on the
  // same relations.
  EXPECT_THROW(throw error::zero_amount("L"), error::transfer_error);
  EXPECT_THROW(throw error::get_blocks_error("L", "s"), error::refresh_error);
  // Although it concerns a transaction, this one belongs to the refresh errors and not to the
  // transfer errors.
  EXPECT_THROW(throw error::acc_outs_lookup_error("L", {}, {}, {}), error::refresh_error);
  EXPECT_THROW(throw error::tx_too_big("L", 2, 1), error::transfer_error);
  EXPECT_THROW(throw error::tx_not_constructed("L", {}, {}, cryptonote::MAINNET), error::transfer_error);
  EXPECT_THROW(throw error::tx_sum_overflow("L", {}, 0, cryptonote::MAINNET), error::transfer_error);
  EXPECT_THROW(throw error::daemon_busy("L", "r"), error::wallet_rpc_error);
  EXPECT_THROW(throw error::account_index_outofbound("L"), error::index_outofbound);
  EXPECT_THROW(throw error::wallet_not_initialized("L"), error::wallet_internal_error);
  EXPECT_THROW(throw error::file_save_error("L", "w"), std::logic_error);
  EXPECT_THROW(throw error::multisig_import_needed("L"), std::runtime_error);
}

TEST(wallet_errors, throw_forms_carry_the_site_relative_to_the_source_root)
{
  std::string first, second, same_a, same_b;
  try
  {
    WALLET_THROW_IF(true, tools::error::zero_amount);
  }
  catch (const error::zero_amount &e)
  {
    first = e.location();
    // The report opens with the location and a colon, then the type.
    EXPECT_EQ(0u, e.to_string().find(first + ":N5tools5error11zero_amountE"));
  }
  // Seven lines up is the WALLET_THROW_IF. Adding or removing a line in between makes the number
  // wrong, so the offset has to change with the block.
  const int first_line = __LINE__ - 7;
  try
  {
    WALLET_THROW(error::zero_amount);
  }
  catch (const error::zero_amount &e)
  {
    second = e.location();
  }
  // Six lines up is the WALLET_THROW; the same care applies.
  const int second_line = __LINE__ - 6;
  EXPECT_EQ(at(first_line), first);
  EXPECT_EQ(at(second_line), second);

  for (int i = 0; i < 2; ++i)
  {
    try
    {
      // The condition is true on both passes, so one site throws twice, and its location must be
      // the same each time.
      WALLET_THROW_IF(i >= 0, error::wallet_internal_error, "loop");
    }
    catch (const error::wallet_internal_error &e)
    {
      (i == 0 ? same_a : same_b) = e.location();
    }
  }
  EXPECT_EQ(same_a, same_b);
  // Two sites in one file must differ, which they can do only by their line.
  EXPECT_NE(first, same_a);
}

TEST(wallet_errors, false_condition_evaluates_no_argument)
{
  int evaluated = 0;
  // Counts its calls, so it shows whether the macro evaluated the argument that contains it.
  auto message = [&evaluated]() {
    ++evaluated;
    return std::string("composed");
  };
  // The condition is false. Throw sites may therefore compose costly messages, or ones that make
  // sense only after a failure, in the argument list.
  EXPECT_NO_THROW(WALLET_THROW_IF(evaluated != 0, error::wallet_internal_error, message()));
  EXPECT_EQ(0, evaluated);
  EXPECT_THROW(WALLET_THROW_IF(evaluated == 0, error::wallet_internal_error, message()), error::wallet_internal_error);
  // Once and not twice: the message goes into the exception, and the log records must not evaluate
  // the argument again.
  EXPECT_EQ(1, evaluated);
}

TEST(wallet_errors, throws_log_the_check_and_the_report_as_the_levels_allow)
{
  log_capture::scope logs;
  struct case_t
  {
    int level;
    bool report_logged;
  };
  // The check is logged as an error at every level tried here, while the report is a warning that
  // appears from level 1 on.
  const case_t cases[] = {{0, false}, {1, true}, {2, true}, {4, true}};
  for (const case_t &c : cases)
  {
    clog_set_level(c.level);
    // Drops what was caught before this case, so that the count below belongs to one throw.
    logs.take();
    // The condition holds for each level of the table, and its text, as written here, is what the
    // first record must quote.
    EXPECT_THROW(WALLET_THROW_IF(c.level >= 0, error::file_read_error, "k.keys"), error::file_read_error);
    std::vector<log_capture::record_t> ours;
    // Other categories may write at the higher levels, so just the two that belong to a throw are
    // counted.
    for (const log_capture::record_t &r : logs.take())
      if (r.category == "wallet.wallet2" || r.category == "net.http")
        ours.push_back(r);
    // Fatal, because the lines below index into the records.
    ASSERT_EQ(c.report_logged ? 2u : 1u, ours.size()) << "level " << c.level;
    EXPECT_EQ(el::Level::Error, ours[0].level);
    EXPECT_EQ("wallet.wallet2", ours[0].category);
    // The macro writes the condition and the class as they are spelled at the site, hence
    // "error::" and not "tools::error::".
    EXPECT_EQ("c.level >= 0. THROW EXCEPTION: error::file_read_error", ours[0].message);
    if (c.report_logged)
    {
      EXPECT_EQ(el::Level::Warning, ours[1].level);
      EXPECT_EQ("net.http", ours[1].category);
      // The report leads with the location of the throw; the line number after the colon is left
      // open here.
      EXPECT_EQ(0u, ours[1].message.find(this_file + ":"));
      EXPECT_NE(std::string::npos, ours[1].message.find(":N5tools5error15file_error_baseILi2EEE: failed to read file "
                                                        "\"k.keys\""));
    }
  }
  // The level is process-wide, so it is set back for the tests that follow.
  clog_set_level(0);
}

TEST(wallet_errors, relative_source_path_strips_every_form_of_the_root)
{
  struct case_t
  {
    std::string path, relative;
  };
  // This build's own forms of the root, whatever the tree's folder is called.
  std::vector<case_t> own;
  // Each prefix ends in a slash, so a path is made by plain joining. The second case has "src/" in
  // the middle of the path, which must not be taken for the start of the relative part.
  for (const std::string &root : el::ext::source_tree_prefixes())
  {
    own.push_back({root + "src/wallet/wallet2.cpp", "src/wallet/wallet2.cpp"});
    own.push_back({root + "contrib/larch/src/log_output.cpp", "contrib/larch/src/log_output.cpp"});
  }
  own.push_back({el::ext::source_tree_prefix() + "src/wallet/wallet2.cpp", "src/wallet/wallet2.cpp"});
  // With an empty list the loop above would have added nothing, and this build's own forms would
  // go untested.
  ASSERT_FALSE(el::ext::source_tree_prefixes().empty());
  for (const case_t &c : own)
    EXPECT_EQ(c.relative, error::relative_source_path(c.path.c_str())) << c.path;

  // Other builds' layouts, each with its forms of the root: the absolute one
  // and the one from the build folder that ccache gives.
  struct layout_t
  {
    const char *name;
    // Given to the overload that takes its prefixes as an argument, so these layouts can be tested
    // whatever tree this build lives in.
    std::vector<std::string> prefixes;
    std::vector<case_t> cases;
  };
  // The rows rule out a mere search for "src/": with the tree itself named src,
  // "../src/src/src/x.cpp" must lose just its first folder and become "src/src/x.cpp". Leading
  // "./" and a second "../" are dropped too. An absolute path under none of the prefixes comes
  // back unchanged, as with /home/other.
  const layout_t layouts[] = {
    {"the build folder inside the tree",
     {"/home/dev/tessaldo/", "../"},
     {
       {"/home/dev/tessaldo/src/wallet/wallet2.cpp", "src/wallet/wallet2.cpp"},
       {"../src/wallet/wallet2.cpp", "src/wallet/wallet2.cpp"},
       {"../../src/wallet/ringdb.cpp", "src/wallet/ringdb.cpp"},
       {"./src/x.cpp", "src/x.cpp"},
       {"src/x.cpp", "src/x.cpp"},
     }},
    {"a tree named src with the build folder beside it",
     {"/home/dev/src/", "../src/"},
     {
       {"/home/dev/src/src/wallet/wallet2.cpp", "src/wallet/wallet2.cpp"},
       {"../src/src/wallet/wallet2.cpp", "src/wallet/wallet2.cpp"},
       {"../src/src/src/x.cpp", "src/src/x.cpp"},
       {"../src/contrib/larch/src/log_output.cpp", "contrib/larch/src/log_output.cpp"},
       {"../src/tests/unit/wallet/wallet_errors_test.cpp", "tests/unit/wallet/wallet_errors_test.cpp"},
       {"/home/dev/src/tests/unit/src/x.cpp", "tests/unit/src/x.cpp"},
       {"./src/x.cpp", "src/x.cpp"},
       {"src/x.cpp", "src/x.cpp"},
       // Another tree of the same name is not this one.
       {"/home/other/src/src/x.cpp", "/home/other/src/src/x.cpp"},
     }},
    {"a tree named src inside a folder named src",
     {"/srv/src/src/", "../src/"},
     {
       {"/srv/src/src/src/wallet/wallet2.cpp", "src/wallet/wallet2.cpp"},
       {"../src/src/wallet/wallet2.cpp", "src/wallet/wallet2.cpp"},
     }},
  };
  for (const layout_t &l : layouts)
    for (const case_t &c : l.cases)
      EXPECT_EQ(c.relative, error::relative_source_path(c.path.c_str(), l.prefixes)) << l.name << ": " << c.path;
}

// The wallet's files are built in batches, which name them by absolute path:
// an error thrown there still names its site from the root of the tree.
TEST(wallet_errors, a_site_in_a_batched_wallet_file_is_named_from_the_root)
{
  // Installed before the wallet call, so the record of its throw is caught together with its file.
  positions logs;
  const std::unique_ptr<tools::wallet2> w = wallet_test::make_wallet(cryptonote::TESTNET);
  try
  {
    // An empty tag is refused, which makes this a convenient way to raise an error inside one of
    // the wallet's own source files.
    w->set_account_tag_description("", "");
    FAIL() << "an empty tag was taken";
  }
  catch (const error::wallet_internal_error &e)
  {
    // Found at position 0, so nothing of an absolute path is left in front. The line is not
    // compared, since it moves with that file.
    EXPECT_EQ(0u, e.location().find("src/wallet/wallet2_attributes.cpp:")) << e.location();
  }
  const std::vector<placed_record> got = logs.take();
  ASSERT_FALSE(got.empty());
  // The log record goes through its own stripping of the path, apart from the one used for the
  // error's location, so it is checked as well.
  EXPECT_EQ("src/wallet/wallet2_attributes.cpp", got[0].file);
}

TEST(wallet_errors, throw_records_carry_the_site_and_the_errors_header)
{
  positions logs;
  // At level 0 the report would not be written, and this test compares both records.
  clog_set_level(1);
  int site = 0;
  try
  {
    // Names the next line, so the macro has to stay directly below. `site` lives outside the try
    // block because it is compared after the catch, and setting it to a positive number also makes
    // the condition true.
    site = __LINE__ + 1;
    WALLET_THROW_IF(site > 0, tools::error::no_connection_to_daemon, "get_random_outs");
  }
  catch (const error::no_connection_to_daemon &)
  {
  }
  std::vector<placed_record> got = logs.take();
  ASSERT_EQ(2u, got.size());
  // The check, at the site, under the site's category and as the site writes it.
  EXPECT_EQ(el::Level::Error, got[0].level);
  EXPECT_EQ("wallet.wallet2", got[0].category);
  EXPECT_EQ("site > 0. THROW EXCEPTION: tools::error::no_connection_to_daemon", got[0].message);
  EXPECT_EQ(this_file, got[0].file);
  // The check record and the error's location must agree on the line, since a reader goes from
  // either of them to the source.
  EXPECT_EQ(static_cast<unsigned>(site), got[0].line);
  // The report, from the routine in the errors header; the site shows only in
  // the report's leading location.
  EXPECT_EQ(el::Level::Warning, got[1].level);
  EXPECT_EQ("net.http", got[1].category);
  EXPECT_EQ(at(site) + ":N5tools5error23no_connection_to_daemonE: no connection to daemon, request = get_random_outs",
            got[1].message);
  EXPECT_EQ("src/wallet/wallet_errors.h", got[1].file);
  // The function text may hold more than the bare name, such as a signature, so the name is merely
  // searched for.
  EXPECT_NE(std::string::npos, got[1].func.find("throw_wallet_ex")) << got[1].func;

  try
  {
    site = __LINE__ + 1;
    WALLET_THROW(error::invalid_password);
  }
  catch (const error::invalid_password &)
  {
  }
  // The first take() emptied the list, so these two records belong to the second throw.
  got = logs.take();
  ASSERT_EQ(2u, got.size());
  // Without a condition the text starts directly with "THROW EXCEPTION", where the conditional
  // form puts the condition and a full stop first.
  EXPECT_EQ("THROW EXCEPTION: error::invalid_password", got[0].message);
  EXPECT_EQ(static_cast<unsigned>(site), got[0].line);
  EXPECT_EQ(at(site) + ":N5tools5error16invalid_passwordE: invalid password", got[1].message);
  EXPECT_EQ("src/wallet/wallet_errors.h", got[1].file);
  clog_set_level(0);
}

TEST(wallet_errors, report_is_rendered_only_when_its_record_is_written)
{
  positions logs;
  struct case_t
  {
    int level;
    int renders;
  };
  // At level 0 the report is not logged and must cost nothing. At level 1 it is rendered exactly
  // once, even though the record is seen by more than one listener.
  for (const case_t &c : {case_t{0, 0}, case_t{1, 1}})
  {
    clog_set_level(c.level);
    // The counter is static and would otherwise carry over from the previous case.
    counted_error::renders() = 0;
    EXPECT_THROW(WALLET_THROW(counted_error), counted_error);
    EXPECT_EQ(c.renders, counted_error::renders()) << "level " << c.level;
  }
  clog_set_level(0);
}

// The throw sites pass literals, text pointers, narrower and wider integers;
// the object caught is always of exactly the class named at the site.
TEST(wallet_errors, throw_forms_take_the_site_argument_types_and_throw_the_named_class)
{
  positions logs;
  // Text pointers, as throw sites often have them, where the error classes keep strings; the macro
  // has to pass them on without the site converting them.
  const char *const method = "getblocks";
  const char *const status = "Method not found";
  // A 64-bit code: the value -32601 fits an int and must arrive unchanged in the message.
  const std::int64_t rpc_code = -32601;
  const unsigned int index = 7;
  // A signed int where the fee is a 64-bit unsigned amount; being non-negative, it keeps its
  // value.
  const int int_fee = 2;
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  struct case_t
  {
    std::function<void()> raise;
    // A reference is enough, since type_info objects live until the program ends.
    const std::type_info &type;
    std::string what;
  };
  // The lambdas that capture by reference use the locals above, which is fine because they are
  // called before this test returns. For the aliases the expected type is the template itself,
  // such as file_error_base<2> for file_read_error.
  const case_t cases[] = {
    {[] { WALLET_THROW_IF(true, error::zero_amount); }, typeid(error::zero_amount), "destination amount is zero"},
    {[&] { WALLET_THROW_IF(true, error::not_enough_money, std::uint64_t(1), std::uint64_t(2), int_fee); },
     typeid(error::not_enough_money), "not enough money"},
    {[&] { WALLET_THROW_IF(true, error::subtract_fee_from_bad_index, index); },
     typeid(error::subtract_fee_from_bad_index), "subtractfeefrom: bad index: 7 (indexes are 0-based)"},
    {[&] { WALLET_THROW_IF(true, error::wallet_coded_rpc_error, method, rpc_code, status); },
     typeid(error::wallet_coded_rpc_error), "error -32601 in getblocks RPC: Method not found"},
    {[] { WALLET_THROW_IF(true, error::daemon_busy, "hard_fork_info"); }, typeid(error::daemon_busy),
     "daemon is busy"},
    {[&] { WALLET_THROW(error::no_connection_to_daemon, method); }, typeid(error::no_connection_to_daemon),
     "no connection to daemon"},
    {[] { WALLET_THROW_IF(true, error::file_read_error, "failed to load keys from buffer"); },
     typeid(error::file_error_base<2>), "failed to read file \"failed to load keys from buffer\""},
    {[&] { WALLET_THROW_IF(true, error::file_save_error, std::string("w.keys"), denied); },
     typeid(error::file_error_base<3>), "failed to save file \"w.keys\": " + denied.message()},
    {[] { WALLET_THROW_IF(true, error::wallet_internal_error, "Bad multisig info file magic in "); },
     typeid(error::wallet_internal_error), "Bad multisig info file magic in "},
    {[&] { WALLET_THROW_IF(true, error::tx_sum_overflow, std::vector<cryptonote::tx_destination_entry>(), int_fee,
                           cryptonote::MAINNET); },
     typeid(error::tx_sum_overflow), "transaction sum + fee exceeds 18446744.073709551615"},
    {[] { WALLET_THROW_IF(true, error::tx_too_big, std::uint64_t(9), std::uint64_t(8)); }, typeid(error::tx_too_big),
     "transaction would be too big"},
    {[] { WALLET_THROW_IF(true, error::get_blocks_error, std::string("BUSY")); },
     typeid(error::failed_rpc_request<error::refresh_error, 0>), "failed to get blocks"},
    {[] { WALLET_THROW_IF(true, error::wallet_files_doesnt_correspond, std::string("K"), std::string("W")); },
     typeid(error::wallet_files_doesnt_correspond), "file W does not correspond to K"},
  };
  // Set before any row is raised: the overflow error writes its limit into the message at
  // construction, with the decimal point of that moment.
  cryptonote::set_default_decimal_point(12);
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.type.name());
    try
    {
      c.raise();
      // Not fatal, so the remaining rows still run. It throws nothing itself, and the handler
      // below is not entered.
      ADD_FAILURE() << "nothing thrown";
    }
    catch (const std::exception &e)
    {
      // typeid on a reference to a polymorphic class gives the type of the object itself. Equality
      // therefore fails for a derived wrapper, and also for a copy cut down to a base class.
      EXPECT_EQ(c.type, typeid(e));
      EXPECT_EQ(c.what, e.what());
    }
  }
  // A handler for a base catches a class thrown through the forms.
  EXPECT_THROW(WALLET_THROW_IF(true, error::zero_amount), error::transfer_error);
  // The handlers named here are a wallet base and the two standard families, so the macros must
  // throw the object itself and lose none of its bases.
  EXPECT_THROW(WALLET_THROW(error::daemon_busy, "r"), std::logic_error);
  EXPECT_THROW(WALLET_THROW(error::wallet_not_initialized), std::runtime_error);
}

}  // namespace wallet_errors_test

#pragma pop_macro("CORVAN_DEFAULT_LOG_CATEGORY")
