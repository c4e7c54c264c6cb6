// Accounts, addresses, the address book and QR codes; balances and account
// tables; the transfer listing; status, wallet_info, bc_height and rescan_bc.
#include "simplewallet/simplewallet.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <sstream>

#include <boost/format.hpp>
#include <qrcodegen/qrcodegen.hpp>

#include "common/command_line.h"
#include "common/util.h"
#include "crypto/random.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "simplewallet/simplewallet_text.h"
#include "string_tools.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.simplewallet"

namespace cryptonote
{
  namespace
  {
    // These texts are used twice: as the help registered in register_listing_commands, and through
    // usage_error when a command cannot make sense of its words. A new subcommand should be added
    // to its text here as well.
    const char *const USAGE_ACCOUNT =
        "account\n"
        "  account new <label text with white spaces allowed>\n"
        "  account switch <index> \n"
        "  account label <index> <label text with white spaces allowed>\n"
        "  account tag <tag_name> <account_index_1> [<account_index_2> ...]\n"
        "  account untag <account_index_1> [<account_index_2> ...]\n"
        "  account tag_description <tag_name> <description>";
    const char *const USAGE_ADDRESS =
        "address [ new <label text with white spaces allowed> | mnew <amount of new addresses> | all | <index_min> "
        "[<index_max>] | label <index> <label text with white spaces allowed> | device [<index>] | one-off <account> "
        "<subaddress>]";
    const char *const USAGE_INTEGRATED_ADDRESS = "integrated_address [device] [<payment_id> | <address>]";
    const char *const USAGE_ADDRESS_BOOK =
        "address_book [(add (<address>|<integrated address>) [<description possibly with whitespaces>])|(delete "
        "<index>)]";
    const char *const USAGE_SHOW_BALANCE = "balance [detail]";
    const char *const USAGE_SHOW_TRANSFERS =
        "show_transfers [in|out|all|pending|failed|pool|coinbase] [index=<N1>[,<N2>,...]] [<min_height> "
        "[<max_height>]]";
    const char *const USAGE_RESCAN_BC = "rescan_bc [hard|soft|keep_ki] [start_height=0]";

    // More new subaddresses than this in one go would hold the console for
    // minutes and grow the wallet's key table beyond any sensible use.
    const uint32_t max_new_addresses = 65536;

    std::string usage_error(const char *usage) { return format_one(simple_wallet::tr("usage: %s"), usage); }

    // An empty range gives an empty string. The "new" forms of account and address rely on that to
    // fall back to a default label.
    std::string join_words(std::vector<std::string>::const_iterator begin, std::vector<std::string>::const_iterator end)
    {
      std::string text;
      for (auto it = begin; it != end; ++it)
      {
        if (it != begin)
          text += " ";
        text += *it;
      }
      return text;
    }

    // An unsigned 64-bit decimal with an optional sign; "-" negates modulo
    // 2^64, as the height arguments of the listing and rescan commands take it.
    bool parse_signed_height(const std::string &text, uint64_t &value)
    {
      if (text.empty())
        return false;
      bool negate = false;
      std::string digits = text;
      if (digits[0] == '+' || digits[0] == '-')
      {
        negate = digits[0] == '-';
        digits.erase(0, 1);
      }
      // Parsed into a local first, so value is left untouched when the word is not a number.
      uint64_t parsed = 0;
      if (!larch::string_tools::get_xtype_from_string(parsed, digits))
        return false;
      // Unsigned subtraction wraps by definition: "-1" becomes 0 - 1 = 18446744073709551615, the
      // largest height, while "+5" and "5" both give 5.
      value = negate ? static_cast<uint64_t>(0) - parsed : parsed;
      return true;
    }

    // The payment id as listed: the short form when only its first 8 bytes are
    // used, as for every encrypted payment id.
    std::string hash_hex(const crypto::hash &h)
    {
      // Gives the hash in full, two digits a byte. print_transfer_lines uses it for the
      // transaction hash; the shortened form of a payment id comes from listed_payment_id.
      return larch::to_hex::string(
          larch::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(h.data), sizeof(h.data)));
    }

    void print_address_row(tools::wallet2 &w, uint32_t account, uint32_t index,
                           const tools::wallet2::transfer_container &transfers)
    {
      // Any output received at the address marks it as used, spent or not. The search runs over
      // the transfers again for each row, so a long listing costs rows times transfers.
      bool used = false;
      for (const tools::wallet2::transfer_details &td : transfers)
        if (td.m_subaddr_index.major == account && td.m_subaddr_index.minor == index)
        {
          used = true;
          break;
        }
      // For index 0 the fixed words take the place of the stored label. That label is the name of
      // the account, and it shows in the account tables instead.
      tools::success_msg_writer(false) << index << "  " << w.get_subaddress_as_str({account, index}) << "  "
                                       << (index == 0 ? simple_wallet::tr("Primary address")
                                                      : w.get_subaddress_label({account, index}))
                                       << " " << (used ? simple_wallet::tr("(used)") : "");
    }

    // The order of the listing: confirmed rows by height, then the unconfirmed
    // ones grouped by their word, each group by time.
    bool listed_before(const simple_wallet::transfer_view &a, const simple_wallet::transfer_view &b)
    {
      // std::sort needs a strict ordering: two equal rows must compare false both ways, or its
      // behaviour is undefined. Each test below therefore returns only when the two sides differ,
      // or ends in a plain "less than".
      if (a.confirmed != b.confirmed)
        return a.confirmed;
      // block holds either a height (which() is 0) or a word such as "pool". Values may be
      // compared directly only when both rows hold the same kind.
      if (a.block.which() == b.block.which())
      {
        // Rows of one block, or with one word, go by time. Heights 100 (time 20), 100 (time 10)
        // and 90 come out as 90, 100 (time 10), 100 (time 20). The words go by alphabet: "failed",
        // "pending", "pool".
        if (a.block == b.block)
          return a.timestamp < b.timestamp;
        if (a.block.which() == 0)
          return boost::get<uint64_t>(a.block) < boost::get<uint64_t>(b.block);
        return boost::get<std::string>(a.block) < boost::get<std::string>(b.block);
      }
      // Reached when two rows with the same confirmed flag hold different kinds of block.
      // get_transfers gives heights to confirmed rows and words to the others, so this is a
      // fallback that keeps the order consistent.
      return a.block.which() == 0;
    }
  }

  std::string listed_payment_id(const crypto::hash &payment_id)
  {
    std::string hex = larch::to_hex::string(larch::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t *>(payment_id.data), sizeof(payment_id.data)));
    // Position 16 is the first digit after the leading 8 bytes. If nothing but zeros follows, the
    // 64 digits are cut to 16; a single non-zero digit further on keeps the full length.
    if (hex.find_first_not_of('0', 16) == std::string::npos)
      hex.resize(16);
    return hex;
  }

  // A wallet that owns only some of a spend's inputs (after a reorganisation,
  // or when another copy of the wallet with a longer subaddress lookahead
  // sent it) counts as sent only what it put in less the fee, and may see
  // more than that come back to it as change. Such a difference stands for
  // nothing, as it does where the record is made: 0, not a wrapped amount.
  uint64_t listed_amount_out(uint64_t amount_out, uint64_t change)
  {
    // With 12 out and 5 change, 7 is listed. With 5 out and 12 change the plain subtraction would
    // wrap to an amount near 2^64, so the comparison has to come first.
    return amount_out > change ? amount_out - change : 0;
  }

  std::string destination_text(const tools::wallet2 &w, const cryptonote::tx_destination_entry &d,
                                const crypto::hash &payment_id)
  {
    // The text kept with the destination wins over a rebuilt address. Only without it is the
    // address put together again, as an integrated one or a plain one.
    if (!d.original.empty())
      return d.original;
    if (d.is_integrated)
    {
      // An integrated address carries a short payment id, so the first 8 bytes of the 32-byte id
      // are taken and the rest is ignored.
      crypto::hash8 short_id;
      std::copy(payment_id.data, payment_id.data + sizeof(short_id.data), short_id.data);
      return cryptonote::get_account_integrated_address_as_str(w.nettype(), d.addr, short_id);
    }
    return cryptonote::get_account_address_as_str(w.nettype(), d.is_subaddress, d.addr);
  }

  bool parse_subaddress_index_list(const std::string &arg, std::set<uint32_t> &indices)
  {
    // Emptied up front and again on a bad number, so indices holds nothing whenever the result is
    // false.
    indices.clear();
    // compare copes with a word shorter than six characters, which simply does not match. This
    // failure is silent, while a bad number below prints a message.
    if (arg.compare(0, 6, "index=") != 0)
      return false;
    const std::string list = arg.substr(6);
    std::size_t start = 0;
    // Cuts the list at the commas. "index=2,0,2" gives the tokens 2, 0 and 2, and the set {0, 2}.
    // The end is tested after the insert, so the last token, which has no comma behind it, is
    // handled by the same code.
    for (;;)
    {
      const std::size_t comma = list.find(',', start);
      const std::string token = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      uint32_t index = 0;
      if (!larch::string_tools::get_xtype_from_string(index, token))
      {
        tools::fail_msg_writer() << simple_wallet::tr("failed to parse index: ") << token;
        indices.clear();
        return false;
      }
      indices.insert(index);
      if (comma == std::string::npos)
        return true;
      start = comma + 1;
    }
  }

  bool take_subaddress_index_list(std::vector<std::string> &args, std::set<uint32_t> &indices)
  {
    // The list is optional, so a missing one is a success and leaves indices as the caller passed
    // it. A false result means that a list was there but bad, and that the user has been told.
    if (args.empty() || args[0].compare(0, 6, "index=") != 0)
      return true;
    if (!parse_subaddress_index_list(args[0], indices))
      return false;
    // Removed so that the next word, a height in get_transfers, moves to the front.
    args.erase(args.begin());
    return true;
  }

  void simple_wallet::register_listing_commands()
  {
    set_command("balance", &simple_wallet::show_balance, USAGE_SHOW_BALANCE,
                "Show the wallet's balance of the currently selected account.");
    set_command("incoming_transfers", &simple_wallet::show_incoming_transfers, usage_incoming_transfers,
                "Show the incoming transfers, all or filtered by availability and address index.\n\n"
                "Output format:\n"
                "Amount, Spent(\"T\"|\"F\"), \"frozen\"|\"locked\"|\"unlocked\", RingCT, Global Index, Transaction "
                "Hash, Address Index, [Public Key, Key Image] ");
    set_command("bc_height", &simple_wallet::bc_height, "Show the blockchain height.", "");
    set_command("account", &simple_wallet::account, USAGE_ACCOUNT,
                "If no arguments are specified, the wallet shows all the existing accounts along with their "
                "balances.\n"
                "If the \"new\" argument is specified, the wallet creates a new account with its label initialized "
                "by the provided label text (which can be empty).\n"
                "If the \"switch\" argument is specified, the wallet switches to the account specified by "
                "<index>.\n"
                "If the \"label\" argument is specified, the wallet sets the label of the account specified by "
                "<index> to the provided label text.\n"
                "If the \"tag\" argument is specified, a tag <tag_name> is assigned to the specified accounts "
                "<account_index_1>, <account_index_2>, ....\n"
                "If the \"untag\" argument is specified, the tags assigned to the specified accounts "
                "<account_index_1>, <account_index_2> ..., are removed.\n"
                "If the \"tag_description\" argument is specified, the tag <tag_name> is assigned an arbitrary text "
                "<description>.");
    set_command("address", &simple_wallet::print_address, USAGE_ADDRESS,
                "If no arguments are specified or <index> is specified, the wallet shows the default or specified "
                "address. If \"all\" is specified, the wallet shows all the existing addresses in the currently "
                "selected account. If \"new \" is specified, the wallet creates a new address with the provided "
                "label text (which can be empty). If \"mnew\" is specified, the wallet creates as many new "
                "addresses as specified by the argument; the default label is set for the new addresses. If "
                "\"label\" is specified, the wallet sets the label of the address specified by <index> to the "
                "provided label text. If \"one-off\" is specified, the address for the specified index is "
                "generated and displayed, and remembered by the wallet");
    set_command("integrated_address", &simple_wallet::print_integrated_address, USAGE_INTEGRATED_ADDRESS,
                "Encode a payment ID into an integrated address for the current wallet public address (no argument "
                "uses a random payment ID), or decode an integrated address to standard address and payment ID");
    set_command("address_book", &simple_wallet::address_book, USAGE_ADDRESS_BOOK,
                "Print all entries in the address book, optionally adding/deleting an entry to/from it.");
    // This text describes the columns that print_transfer_lines writes. A change to the format
    // string there has to be carried over here.
    set_command("show_transfers", &simple_wallet::show_transfers, USAGE_SHOW_TRANSFERS,
                "Show the incoming/outgoing transfers within an optional height range.\n\n"
                "Output format:\n"
                "In or Coinbase:    Block Number, \"block\"|\"in\",              Time, Amount,  Transaction Hash, "
                "Payment ID, Subaddress Index,                     \"-\", Note\n"
                "Out:               Block Number, \"out\",                     Time, Amount*, Transaction Hash, "
                "Payment ID, Fee, Destinations, Input addresses**, \"-\", Note\n"
                "Pool:                            \"pool\", \"in\",              Time, Amount,  Transaction Hash, "
                "Payment Id, Subaddress Index,                     \"-\", Note, Double Spend Note\n"
                "Pending or Failed:               \"failed\"|\"pending\", \"out\", Time, Amount*, Transaction Hash, "
                "Payment ID, Fee, Input addresses**,               \"-\", Note\n\n"
                "* Excluding change and fee.\n"
                "** Set of address indices used as inputs in this transfer.");
    set_command("export_transfers", &simple_wallet::export_transfers, usage_export_transfers,
                "Export to CSV the incoming/outgoing transfers within an optional height range.");
    set_command("unspent_outputs", &simple_wallet::unspent_outputs, usage_unspent_outputs,
                "Show the unspent outputs of a specified address within an optional amount range.");
    set_command("rescan_bc", &simple_wallet::rescan_blockchain, USAGE_RESCAN_BC,
                "Rescan the blockchain from scratch. If \"hard\" is specified, you will lose any information which "
                "can not be recovered from the blockchain itself.");
    set_command("status", &simple_wallet::status, "Show the wallet's status.", "");
    set_command("wallet_info", &simple_wallet::wallet_info,
                "Show the wallet's information.", "");
    set_command("show_qr_code", &simple_wallet::show_qr_code, "show_qr_code [<subaddress_index>]",
                "Show the QR code of an address of the currently selected account.");
  }

  // ---- Accounts and addresses

  bool simple_wallet::account(const std::vector<std::string> &args)
  {
    // The tables are sums over the transfers, so they are read with the idle thread held off.
    if (args.empty())
    {
      idle_lock_scope scope(*this);
      print_accounts();
      return true;
    }

    const std::string &command = args[0];
    // From here on a branch is taken only when both the subcommand and the number of its words
    // fit. Anything else, such as "switch" without an index, falls through to the usage text at
    // the end.
    const std::vector<std::string> words(args.begin() + 1, args.end());
    tools::wallet2 &w = *m_wallet;

    if (command == "new")
    {
      if (refuse_in_background_wallet("cannot create new account"))
        return true;
      std::string label = join_words(words.begin(), words.end());
      if (label.empty())
        label = tr("(Untitled account)");
      // The idle thread's refresh grows the same subaddress tables when an
      // output arrives near the lookahead's end: the account is added, and
      // its index taken, only while it is held off.
      idle_lock_scope scope(*this);
      w.add_subaddress_account(label);
      // The new account is the last one, so with three accounts after the call its index is 2. It
      // also becomes the selected account at once.
      m_current_subaddress_account = static_cast<uint32_t>(w.get_num_subaddress_accounts() - 1);
      print_accounts();
      return true;
    }
    if (command == "switch" && words.size() == 1)
    {
      uint32_t index = 0;
      if (!larch::string_tools::get_xtype_from_string(index, words[0]))
      {
        tools::fail_msg_writer() << tr("failed to parse index: ") << words[0];
        return true;
      }
      // The refresh may add accounts meanwhile: the bound and the balance
      // are read in one stretch with it held off.
      idle_lock_scope scope(*this);
      if (index >= w.get_num_subaddress_accounts())
      {
        tools::fail_msg_writer() << tr("specify an index between 0 and ") << (w.get_num_subaddress_accounts() - 1);
        return true;
      }
      // Selecting an account changes nothing but this member. print_address, print_balance,
      // show_qr_code and get_transfers read it when they run.
      m_current_subaddress_account = index;
      print_balance(false);
      return true;
    }
    if (command == "label" && !words.empty())
    {
      if (refuse_in_background_wallet("cannot modify account"))
        return true;
      uint32_t index = 0;
      if (!larch::string_tools::get_xtype_from_string(index, words[0]))
      {
        tools::fail_msg_writer() << tr("failed to parse index: ") << words[0];
        return true;
      }
      const std::string label = join_words(words.begin() + 1, words.end());
      // A label written while the refresh resizes the label table would go
      // to storage it is freeing.
      idle_lock_scope scope(*this);
      try
      {
        // The name of an account is the label of its address 0. No bound is tested here; whatever
        // the wallet throws is shown as a message. Unlike "new", an empty text is passed on as it
        // is and gets no default.
        w.set_subaddress_label({index, 0}, label);
        print_accounts();
      }
      catch (const std::exception &e)
      {
        tools::fail_msg_writer() << e.what();
      }
      return true;
    }

    // The account indices of "tag" and "untag": the first bad word ends the command.
    const auto read_indices = [](std::vector<std::string>::const_iterator begin,
                                 std::vector<std::string>::const_iterator end, std::set<uint32_t> &indices) {
      // indices is complete only when the result is true. Both callers return on false before they
      // change a tag, so a bad word in the middle does not leave half of the accounts tagged.
      // Repeated indices collapse in the set.
      for (auto it = begin; it != end; ++it)
      {
        uint32_t index = 0;
        if (!larch::string_tools::get_xtype_from_string(index, *it))
        {
          tools::fail_msg_writer() << tr("failed to parse index: ") << *it;
          return false;
        }
        indices.insert(index);
      }
      return true;
    };

    if (command == "tag" && words.size() >= 2)
    {
      if (refuse_in_background_wallet("cannot modify account"))
        return true;
      const std::string &tag = words[0];
      std::set<uint32_t> indices;
      if (!read_indices(words.begin() + 1, words.end(), indices))
        return true;
      // The tags follow the account table the refresh grows, and the
      // balances printed after are sums over the transfers it appends to.
      idle_lock_scope scope(*this);
      try
      {
        w.set_account_tag(indices, tag);
        print_accounts_with_tag(tag);
      }
      catch (const std::exception &e)
      {
        tools::fail_msg_writer() << e.what();
      }
      return true;
    }
    if (command == "untag" && !words.empty())
    {
      if (refuse_in_background_wallet("cannot modify account"))
        return true;
      std::set<uint32_t> indices;
      if (!read_indices(words.begin(), words.end(), indices))
        return true;
      // As for "tag": the account table and the transfers are the refresh's.
      idle_lock_scope scope(*this);
      try
      {
        // The empty string stands for "no tag", as it does in print_accounts_with_tag and
        // print_accounts.
        w.set_account_tag(indices, "");
        print_accounts();
      }
      catch (const std::exception &e)
      {
        tools::fail_msg_writer() << e.what();
      }
      return true;
    }
    if (command == "tag_description" && !words.empty())
    {
      if (refuse_in_background_wallet("cannot modify account"))
        return true;
      const std::string &tag = words[0];
      // With the tag name as the only word the range is empty, and the description is set to an
      // empty text.
      const std::string description = join_words(words.begin() + 1, words.end());
      // The balances of the tag's accounts are sums over the transfers the
      // refresh appends to.
      idle_lock_scope scope(*this);
      try
      {
        w.set_account_tag_description(tag, description);
        print_accounts_with_tag(tag);
      }
      catch (const std::exception &e)
      {
        tools::fail_msg_writer() << e.what();
      }
      return true;
    }

    tools::fail_msg_writer() << usage_error(USAGE_ACCOUNT);
    return true;
  }

  // The subcommand words other than "device" are tried before a number is, and what matches
  // nothing ends at the usage text. A single idle guard covers the whole command, the display on a
  // device included.
  bool simple_wallet::print_address(const std::vector<std::string> &args)
  {
    // The idle thread's refresh appends to the transfers and grows the
    // subaddress tables that the rows are read from.
    idle_lock_scope scope(*this);
    tools::wallet2 &w = *m_wallet;
    const uint32_t account = m_current_subaddress_account;
    // One copy for all rows: adding subaddresses below does not change it.
    const tools::wallet2::transfer_container transfers = w.m_transfers;
    // Asks the wallet anew at each call. "new" and "mnew" depend on that, since they add an
    // address and then take count() - 1 as its index; a number stored once would point at an old
    // row.
    const auto count = [&w, account] { return static_cast<uint32_t>(w.get_num_subaddresses(account)); };
    const auto row = [&](uint32_t index) { print_address_row(w, account, index, transfers); };

    if (args.empty())
    {
      row(0);
      return true;
    }
    if (args.size() == 1 && args[0] == "all")
    {
      for (uint32_t i = 0; i < count(); ++i)
        row(i);
      return true;
    }
    if (args[0] == "new")
    {
      if (refuse_in_background_wallet("cannot add address"))
        return true;
      std::string label = join_words(args.begin() + 1, args.end());
      if (label.empty())
        label = tr("(Untitled address)");
      w.add_subaddress(account, label);
      // The address just added is the last of the account: with five addresses after the call, its
      // index is 4.
      const uint32_t index = count() - 1;
      row(index);
      w.device_show_address(account, index, boost::none);
      return true;
    }
    if (args[0] == "mnew")
    {
      if (refuse_in_background_wallet("cannot add addresses"))
        return true;
      if (args.size() != 2)
      {
        tools::fail_msg_writer() << tr("Expected exactly one argument for the amount of new addresses");
        return true;
      }
      uint32_t n = 0;
      if (!larch::string_tools::get_xtype_from_string(n, args[1]))
      {
        tools::fail_msg_writer() << tr("failed to parse the amount of new addresses: ") << args[1];
        return true;
      }
      // The limit itself is allowed: 65536 passes and 65537 is refused. An amount of 0 passes too,
      // and then nothing is added or printed.
      if (n > max_new_addresses)
      {
        tools::fail_msg_writer() << tr("the amount of new addresses must be lower or equal to ")
                                 << std::to_string(max_new_addresses);
        return true;
      }
      // The row is printed right after its address is added, so count() - 1 is the new index in
      // each round. Unlike "new", nothing is shown on a device.
      for (uint32_t i = 0; i < n; ++i)
      {
        w.add_subaddress(account, tr("(Untitled address)"));
        row(count() - 1);
      }
      return true;
    }
    if (args[0] == "one-off")
    {
      if (refuse_in_background_wallet("cannot add address"))
        return true;
      if (args.size() != 3)
      {
        tools::fail_msg_writer() << tr("Expected exactly two arguments for index");
        return true;
      }
      // Both numbers are given by the user, so the address may belong to an account other than the
      // selected one. No bound is tested against the existing accounts or addresses.
      uint32_t major = 0, minor = 0;
      if (!larch::string_tools::get_xtype_from_string(major, args[1]) ||
          !larch::string_tools::get_xtype_from_string(minor, args[2]))
      {
        tools::fail_msg_writer() << tr("failed to parse index: ") << args[1] << " " << args[2];
        return true;
      }
      // Registered for output detection only: no label, no lookahead.
      const cryptonote::subaddress_index index{major, minor};
      w.create_one_off_subaddress(index);
      tools::success_msg_writer(false) << boost::format(tr("Address at %u %u: %s")) % major % minor %
                                              w.get_subaddress_as_str(index);
      return true;
    }
    if (args.size() >= 2 && args[0] == "label")
    {
      if (refuse_in_background_wallet("cannot modify address"))
        return true;
      uint32_t index = 0;
      if (!larch::string_tools::get_xtype_from_string(index, args[1]))
      {
        tools::fail_msg_writer() << tr("failed to parse index: ") << args[1];
        return true;
      }
      if (index >= count())
      {
        tools::fail_msg_writer() << tr("specify an index between 0 and ") << (count() - 1);
        return true;
      }
      w.set_subaddress_label({account, index}, join_words(args.begin() + 2, args.end()));
      row(index);
      return true;
    }
    uint32_t index_min = 0;
    // When the first word is not a number this test simply fails and "device" is tried below, so
    // no message is printed here.
    if (args.size() <= 2 && larch::string_tools::get_xtype_from_string(index_min, args[0]))
    {
      uint32_t index_max = index_min;
      if (args.size() == 2 && !larch::string_tools::get_xtype_from_string(index_max, args[1]))
      {
        tools::fail_msg_writer() << tr("failed to parse index: ") << args[1];
        return true;
      }
      // The two bounds may come in either order. With five addresses, "address 7 3" becomes 3 to
      // 7, the upper end is then cut to 4, and rows 3 and 4 are printed.
      if (index_max < index_min)
        std::swap(index_min, index_max);
      if (index_min >= count())
      {
        tools::fail_msg_writer() << tr("<index_min> is already out of bound");
        return true;
      }
      if (index_max >= count())
      {
        message_writer() << tr("<index_max> exceeds the bound");
        // index_min is known to be below count() here, so count() is at least 1 and the
        // subtraction cannot wrap. The range stays non-empty after the cut.
        index_max = count() - 1;
      }
      for (uint32_t i = index_min; i <= index_max; ++i)
        row(i);
      return true;
    }
    if (args[0] == "device")
    {
      // Without an index the primary address of the selected account is the one shown on the
      // device.
      uint32_t index = 0;
      if (args.size() >= 2)
      {
        if (!larch::string_tools::get_xtype_from_string(index, args[1]))
        {
          tools::fail_msg_writer() << tr("failed to parse index: ") << args[1];
          return true;
        }
        if (index >= count())
        {
          tools::fail_msg_writer() << tr("<index> is out of bounds");
          return true;
        }
      }
      row(index);
      w.device_show_address(account, index, boost::none);
      return true;
    }
    tools::fail_msg_writer() << usage_error(USAGE_ADDRESS);
    return true;
  }

  bool simple_wallet::print_integrated_address(const std::vector<std::string> &args_in)
  {
    tools::wallet2 &w = *m_wallet;
    // A copy, because the leading "device" is erased from it so that the tests below see the same
    // positions with and without that word.
    std::vector<std::string> args = args_in;
    bool on_device = false;
    if (!args.empty() && args[0] == "device")
    {
      on_device = true;
      args.erase(args.begin());
    }
    if (args.size() > 1)
    {
      tools::fail_msg_writer() << usage_error(USAGE_INTEGRATED_ADDRESS);
      return true;
    }
    // get_public_integrated_address_str takes no account index, so the result carries the wallet's
    // main address. With another account selected, the payments would arrive under account 0,
    // hence the refusal in both branches that create an address.
    const char *const only_account_0 = tr("Integrated addresses can only be created for account 0");
    crypto::hash8 payment_id;
    if (args.empty())
    {
      if (m_current_subaddress_account != 0)
      {
        tools::fail_msg_writer() << only_account_0;
        return true;
      }
      // Fills the id in place over its full size; until this line its bytes are not initialised.
      crypto::generate_random_bytes_thread_safe(sizeof(payment_id.data), reinterpret_cast<uint8_t *>(payment_id.data));
      tools::success_msg_writer(false) << tr("Random payment ID: ") << payment_id;
      tools::success_msg_writer(false) << tr("Matching integrated address: ")
                                       << w.get_account().get_public_integrated_address_str(payment_id, w.nettype());
      if (on_device)
        w.device_show_address(m_current_subaddress_account, 0, payment_id);
      return true;
    }
    // A word is first tried as a payment id and only then as an address, so this one argument
    // position serves both encoding and decoding.
    if (tools::wallet2::parse_short_payment_id(args[0], payment_id))
    {
      if (m_current_subaddress_account != 0)
      {
        tools::fail_msg_writer() << only_account_0;
        return true;
      }
      tools::success_msg_writer(false) << w.get_account().get_public_integrated_address_str(payment_id, w.nettype());
      if (on_device)
        w.device_show_address(m_current_subaddress_account, 0, payment_id);
      return true;
    }
    cryptonote::address_parse_info info;
    // From here on an address is taken apart and not created, so the selected account does not
    // matter. The address has to belong to the wallet's own network.
    if (!cryptonote::get_account_address_from_str(info, w.nettype(), args[0]))
    {
      tools::fail_msg_writer() << tr("failed to parse payment ID or address");
      return true;
    }
    if (info.has_payment_id)
    {
      const std::string id_hex = larch::to_hex::string(larch::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t *>(info.payment_id.data), sizeof(info.payment_id.data)));
      tools::success_msg_writer(false) << boost::format(tr("Standard address: %s, payment ID: %s")) %
                                              cryptonote::get_account_address_as_str(w.nettype(), false, info.address) %
                                              id_hex;
      if (on_device)
        w.device_show_address(m_current_subaddress_account, 0, info.payment_id);
      return true;
    }
    // An address without a payment id has nothing to split off, so only its kind is told.
    tools::success_msg_writer(false) << (info.is_subaddress ? tr("Subaddress: ") : tr("Standard address: "))
                                     << cryptonote::get_account_address_as_str(w.nettype(), info.is_subaddress,
                                                                                info.address);
    return true;
  }

  bool simple_wallet::address_book(const std::vector<std::string> &args)
  {
    if (refuse_in_background_wallet("cannot get address book"))
      return true;
    tools::wallet2 &w = *m_wallet;
    // A change is made first and the listing below follows it, so the user sees the book as it is
    // afterwards. A word that cannot be parsed returns before the listing.
    if (!args.empty())
    {
      // Both subcommands need an argument, so a single word is refused even when it is "add" or
      // "delete". This also makes args[1] valid in the branches below.
      if (args.size() == 1 || (args[0] != "add" && args[0] != "delete"))
      {
        tools::fail_msg_writer() << usage_error(USAGE_ADDRESS_BOOK);
        return true;
      }
      if (args[0] == "add")
      {
        cryptonote::address_parse_info info;
        // The word may also be a name that has to be looked up; confirm_openalias_address is
        // handed in as the callback for that case.
        if (!cryptonote::get_account_address_from_str_or_url(info, w.nettype(), args[1], confirm_openalias_address))
        {
          tools::fail_msg_writer() << tr("failed to parse address");
          return true;
        }
        const std::string description = join_words(args.begin() + 2, args.end());
        // Null tells the wallet that the address came without a payment id. The id and the address
        // are separate fields of a row, and the listing below joins them again.
        w.add_address_book_row(info.address, info.has_payment_id ? &info.payment_id : nullptr, description,
                               info.is_subaddress);
      }
      else
      {
        uint64_t row = 0;
        if (!larch::string_tools::get_xtype_from_string(row, args[1]))
        {
          tools::fail_msg_writer() << tr("failed to parse index");
          return true;
        }
        w.delete_address_book_row(static_cast<std::size_t>(row));
      }
    }

    const std::vector<tools::wallet2::address_book_row> book = w.get_address_book();
    if (book.empty())
    {
      tools::success_msg_writer(false) << tr("Address book is empty.");
      return true;
    }
    for (std::size_t i = 0; i < book.size(); ++i)
    {
      const tools::wallet2::address_book_row &row = book[i];
      // This number is the position in the list, and it is what "delete" takes. The count starts
      // at 0 in each listing, so the numbers of later entries can change after a deletion.
      tools::success_msg_writer(false) << tr("Index: ") << i;
      // The row keeps the address and the payment id apart, so an entry with an id is encoded
      // again as one integrated address. The others are printed in plain form.
      const std::string address =
          row.m_has_payment_id
              ? cryptonote::get_account_integrated_address_as_str(w.nettype(), row.m_address, row.m_payment_id)
              : cryptonote::get_account_address_as_str(w.nettype(), row.m_is_subaddress, row.m_address);
      tools::success_msg_writer(false) << tr("Address: ") << address;
      tools::success_msg_writer(false) << tr("Description: ") << row.m_description << "\n";
    }
    return true;
  }

  bool simple_wallet::show_qr_code(const std::vector<std::string> &args)
  {
    // The bounds are those of the subaddress tables, which the idle
    // thread's refresh grows.
    idle_lock_scope scope(*this);
    tools::wallet2 &w = *m_wallet;
    uint32_t index = 0;
    // Without an argument the index stays 0, the primary address of the selected account, and the
    // bounds are not tested.
    if (!args.empty())
    {
      if (!larch::string_tools::get_xtype_from_string(index, args[0]))
      {
        tools::fail_msg_writer() << tr("invalid index: must be an unsigned integer");
        return true;
      }
      // The account is tested first: || stops there, so get_num_subaddresses is not asked about an
      // account that does not exist.
      if (m_current_subaddress_account >= w.get_num_subaddress_accounts() ||
          index >= w.get_num_subaddresses(m_current_subaddress_account))
      {
        tools::fail_msg_writer() << tr("<subaddress_index> is out of bounds");
        return true;
      }
    }

    // The prefix turns the bare address into a URI, so a program that scans the code can tell what
    // kind of text it holds.
    const std::string text = "corvan:" + w.get_subaddress_as_str({m_current_subaddress_account, index});
    try
    {
      // The lowest level of error correction leaves the most room for data, which keeps the symbol
      // small enough for a console.
      const qrcodegen::QrCode qr = qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::LOW);
      // Two module rows per console line, with a quiet zone of two modules;
      // getModule counts a module outside the symbol as light.
      static const char *const full_block = "\xe2\x96\x88";
      static const char *const upper_half = "\xe2\x96\x80";
      static const char *const lower_half = "\xe2\x96\x84";
      std::ostringstream out;
      const int size = qr.getSize();
      // For a symbol of 29 modules y runs -2, 0, ... 30, which is 17 lines of 33 characters. The
      // size of a QR symbol is odd, so the last line reaches row 31, one row past the quiet zone,
      // where getModule still answers light.
      for (int y = -2; y < size + 2; y += 2)
      {
        for (int x = -2; x < size + 2; ++x)
        {
          // y is the upper row of the pair and y + 1 the lower one. Dark modules are drawn and
          // light ones left blank, so the four combinations map to the full block, the two halves
          // and a space.
          const bool top = qr.getModule(x, y), bottom = qr.getModule(x, y + 1);
          out << (top && bottom ? full_block : top ? upper_half : bottom ? lower_half : " ");
        }
        out << "\n";
      }
      std::cout << out.str() << std::flush;
    }
    catch (const std::length_error &)
    {
      // encodeText throws data_too_long, which derives from std::length_error, when the text fits
      // no symbol size. Nothing has been printed by then, because the picture is built in a string
      // first.
      tools::fail_msg_writer() << tr("Failed to generate QR code, input too large");
    }
    return true;
  }

  // ---- Balances and account tables

  bool simple_wallet::show_balance(const std::vector<std::string> &args)
  {
    if (args.size() > 1 || (args.size() == 1 && args[0] != "detail"))
    {
      tools::fail_msg_writer() << usage_error(USAGE_SHOW_BALANCE);
      return true;
    }
    idle_lock_scope scope(*this);
    print_balance(args.size() == 1);
    return true;
  }

  // Takes no idle guard of its own, though it walks over the transfers. show_balance and the
  // "switch" branch of account hold one around the call.
  void simple_wallet::print_balance(bool detail)
  {
    tools::wallet2 &w = *m_wallet;
    const uint32_t account = m_current_subaddress_account;

    // At most one note is shown. Partial key images of a multisig wallet go first, because they
    // are completed by another command than missing ones are.
    std::string key_image_note;
    if (w.multisig() && w.has_multisig_partial_key_images())
      key_image_note = tr(" (Some owned outputs have partial key images - import_multisig_info needed)");
    else if (w.has_unknown_key_images())
      key_image_note = tr(" (Some owned outputs have missing key images - export_outputs, import_outputs, "
                          "export_key_images, and import_key_images needed)");

    tools::success_msg_writer(false) << tr("Currently selected account: [") << account << tr("] ")
                                     << w.get_subaddress_label({account, 0});
    const std::vector<std::string> &tags = w.get_account_tags().second;
    // The list of tags can be shorter than the list of accounts. An account beyond its end counts
    // as untagged, and reading it without this test would be out of bounds.
    const std::string tag = account < tags.size() ? tags[account] : std::string();
    tools::success_msg_writer(false) << tr("Tag: ") << (tag.empty() ? std::string(tr("(No tag assigned)")) : tag);

    uint64_t blocks_to_unlock = 0, time_to_unlock = 0;
    const uint64_t unlocked = w.unlocked_balance(account, false, &blocks_to_unlock, &time_to_unlock);
    std::string unlock_text;
    // Funds can wait for a number of blocks, for a time, or for both, so there are three wordings.
    // With 3 blocks and no time the text is " (3 block(s) to unlock)"; with both at zero it stays
    // empty.
    if (blocks_to_unlock > 0 && time_to_unlock > 0)
      unlock_text = (boost::format(" (%lu block(s) and %s to unlock)") % blocks_to_unlock %
                     get_human_readable_timespan(time_to_unlock))
                        .str();
    else if (blocks_to_unlock > 0)
      unlock_text = (boost::format(" (%lu block(s) to unlock)") % blocks_to_unlock).str();
    else if (time_to_unlock > 0)
      unlock_text = (boost::format(" (%s to unlock)") % get_human_readable_timespan(time_to_unlock)).str();

    tools::success_msg_writer(false) << tr("Balance: ") << cryptonote::print_money(w.balance(account, false)) << ", "
                                     << tr("unlocked balance: ") << cryptonote::print_money(unlocked) << unlock_text
                                     << key_image_note;

    const std::map<uint32_t, uint64_t> balances = w.balance_per_subaddress(account, false);
    const auto unlocked_balances = w.unlocked_balance_per_subaddress(account, false);
    if (!detail || balances.empty())
      return;

    tools::success_msg_writer(false) << tr("Balance per address:");
    tools::success_msg_writer(false) << boost::format("%15s %21s %21s %7s %21s") % tr("Address") % tr("Balance") %
                                            tr("Unlocked balance") % tr("Outputs") % tr("Label");
    const tools::wallet2::transfer_container &transfers = w.m_transfers;
    for (const auto &entry : balances)
    {
      const uint32_t minor = entry.first;
      // Counts the outputs of this address that are not spent, locked ones included, so the number
      // belongs to the balance column and not to the unlocked one.
      std::size_t outputs = 0;
      for (const tools::wallet2::transfer_details &td : transfers)
        if (!td.m_spent && td.m_subaddr_index.major == account && td.m_subaddr_index.minor == minor)
          ++outputs;
      // An address may be missing from the second map, and is then shown with an unlocked amount
      // of 0. The lookup uses find because operator[] does not exist for a const map.
      const auto found = unlocked_balances.find(minor);
      const uint64_t unlocked_amount = found == unlocked_balances.end() ? 0 : found->second.first;
      tools::success_msg_writer(false)
          << boost::format(tr("%8u %6s %21s %21s %7u %21s")) % minor %
                 w.get_subaddress_as_str({account, minor}).substr(0, 6) % cryptonote::print_money(entry.second) %
                 cryptonote::print_money(unlocked_amount) % outputs % w.get_subaddress_label({account, minor});
    }
  }

  void simple_wallet::print_accounts_with_tag(const std::string &tag)
  {
    tools::wallet2 &w = *m_wallet;
    const std::pair<std::map<std::string, std::string>, std::vector<std::string>> account_tags = w.get_account_tags();
    // The empty tag selects the untagged accounts and needs no entry in the table, so only a real
    // tag is looked up. An unknown one ends the method before any table header is printed.
    if (!tag.empty())
    {
      const auto it = account_tags.first.find(tag);
      if (it == account_tags.first.end())
      {
        tools::fail_msg_writer() << format_one(tr("Tag %s is unregistered."), tag);
        return;
      }
      tools::success_msg_writer(false) << tr("Accounts with tag: ") << tag;
      tools::success_msg_writer(false) << tr("Tag's description: ") << it->second;
    }
    else
    {
      tools::success_msg_writer(false) << tr("Untagged accounts:");
    }
    tools::success_msg_writer(false) << boost::format("  %15s %21s %21s %21s") % tr("Account") % tr("Balance") %
                                            tr("Unlocked balance") % tr("Label");
    uint64_t total_balance = 0, total_unlocked = 0;
    for (uint32_t i = 0; i < w.get_num_subaddress_accounts(); ++i)
    {
      // An account past the end of the tag list gets an empty tag here, which makes it match the
      // request for untagged accounts.
      const std::string account_tag = i < account_tags.second.size() ? account_tags.second[i] : std::string();
      if (account_tag != tag)
        continue;
      const uint64_t balance = w.balance(i, false);
      const uint64_t unlocked = w.unlocked_balance(i, false);
      // The star marks the account that is currently selected. The address is cut to its first six
      // characters, enough to recognise it in a table.
      tools::success_msg_writer(false) << boost::format(tr(" %c%8u %6s %21s %21s %21s")) %
                                              (i == m_current_subaddress_account ? '*' : ' ') % i %
                                              w.get_subaddress_as_str({i, 0}).substr(0, 6) %
                                              cryptonote::print_money(balance) % cryptonote::print_money(unlocked) %
                                              w.get_subaddress_label({i, 0});
      // Added after the tag test, so the total covers the rows of this table and not the whole
      // wallet.
      total_balance += balance;
      total_unlocked += unlocked;
    }
    tools::success_msg_writer(false)
        << tr("------------------------------------------------------------------------------------");
    tools::success_msg_writer(false) << boost::format(tr("%15s   %21s %21s")) % "Total" %
                                            cryptonote::print_money(total_balance) %
                                            cryptonote::print_money(total_unlocked);
  }

  void simple_wallet::print_accounts()
  {
    tools::wallet2 &w = *m_wallet;
    const std::pair<std::map<std::string, std::string>, std::vector<std::string>> account_tags = w.get_account_tags();
    const std::size_t accounts = w.get_num_subaddress_accounts();
    // Starts with the number of accounts and loses those of each tag: with 5 accounts, two tagged
    // "a" and one tagged "b", 2 remain. A registered tag without accounts takes away nothing.
    std::size_t untagged = accounts;
    for (const auto &entry : account_tags.first)
    {
      print_accounts_with_tag(entry.first);
      untagged -= static_cast<std::size_t>(
          std::count(account_tags.second.begin(), account_tags.second.end(), entry.first));
      tools::success_msg_writer(false) << "";
    }
    // Skipped when every account has a tag, so no empty table is printed.
    if (untagged > 0)
      print_accounts_with_tag("");
    // True when at least one account is tagged. Without tags, the total of the one untagged table
    // is already that of the wallet, and a grand total would repeat it.
    if (untagged < accounts)
      tools::success_msg_writer(false) << tr("\nGrand total:\n  Balance: ") << cryptonote::print_money(w.balance_all(false))
                                       << tr(", unlocked balance: ")
                                       << cryptonote::print_money(w.unlocked_balance_all(false));
  }

  // ---- Transfer listing

  bool simple_wallet::get_transfers(std::vector<std::string> &args, std::vector<transfer_view> &transfers)
  {
    // Words are taken from the front of args in a fixed order: filter, index list, lowest height,
    // highest height. Each may be absent. What is recognised is erased, and the rest stays in args
    // for the caller. A false result means that a message has been printed.
    tools::wallet2 &w = *m_wallet;
    bool in = true, out = true, pending = true, failed = true, pool = true, coinbase = true;
    if (!args.empty())
    {
      struct filter_t
      {
        const char *word;
        bool in, out, pending, failed, pool, coinbase;
      };
      // A filter is wider than its word: "in" also takes pool and coinbase rows, "out" also takes
      // pending and failed ones, and "pending" shows the incoming pool rows too. "failed" and
      // "coinbase" stand for one kind each.
      static const filter_t filters[] = {
          {"in", true, false, false, false, true, true},       {"incoming", true, false, false, false, true, true},
          {"out", false, true, true, true, false, false},      {"outgoing", false, true, true, true, false, false},
          {"pending", false, false, true, false, true, false}, {"failed", false, false, false, true, false, false},
          {"pool", false, false, false, false, true, false},   {"coinbase", false, false, false, false, false, true},
          {"all", true, true, true, true, true, true},         {"both", true, true, true, true, true, true},
      };
      // A word that matches no filter stays in args with the six flags still true. A misspelt
      // filter such as "inn" is therefore read as a height further down and refused there.
      for (const filter_t &f : filters)
        if (args[0] == f.word)
        {
          in = f.in;
          out = f.out;
          pending = f.pending;
          failed = f.failed;
          pool = f.pool;
          coinbase = f.coinbase;
          args.erase(args.begin());
          break;
        }
    }

    std::set<uint32_t> subaddr_indices;
    if (!take_subaddress_index_list(args, subaddr_indices))
      return false;

    uint64_t min_height = 0, max_height = std::numeric_limits<uint64_t>::max();
    // A word with '=' in it is not taken for a height; it stays in args for the caller. The upper
    // bound is looked for only after a lower one, so a single number is the lowest height.
    if (!args.empty() && args[0].find('=') == std::string::npos)
    {
      if (!parse_signed_height(args[0], min_height))
      {
        tools::fail_msg_writer() << tr("bad min_height parameter:") << " " << args[0];
        return false;
      }
      args.erase(args.begin());
      if (!args.empty() && args[0].find('=') == std::string::npos)
      {
        if (!parse_signed_height(args[0], max_height))
        {
          tools::fail_msg_writer() << tr("bad max_height parameter:") << " " << args[0];
          return false;
        }
        args.erase(args.begin());
      }
    }

    const uint32_t account = m_current_subaddress_account;
    const uint64_t local_height = w.get_blockchain_current_height();

    // One query of the wallet returns ordinary and coinbase payments together, so it is needed for
    // either flag.
    if (in || coinbase)
    {
      std::list<std::pair<crypto::hash, tools::wallet2::payment_details>> payments;
      w.get_payments(payments, min_height, max_height, account, subaddr_indices);
      for (const auto &entry : payments)
      {
        const tools::wallet2::payment_details &pd = entry.second;
        // With the filter "coinbase" the ordinary payments are dropped here. The reverse test is
        // not needed, since each filter that turns "in" on turns "coinbase" on as well.
        if (!pd.m_coinbase && !in)
          continue;
        std::string locked_text;
        if (w.is_transfer_unlocked(pd.m_unlock_time, pd.m_block_height))
        {
          locked_text = "unlocked";
        }
        else
        {
          locked_text = "locked";
          // The unlock time has two meanings: from 500000000 upwards it is a point in time in
          // seconds, below that a block height. The two branches must not be mixed, because one
          // yields a time span and the other a number of blocks.
          if (pd.m_unlock_time > 499999999)
          {
            // The daemon's time is moved ahead by 60 seconds, or by 120 once the rules of fork
            // version 2 apply. An unlock time 1000 seconds away is then shown as 880 seconds. Once
            // the threshold has passed it, the plain "locked" remains and the subtraction cannot
            // wrap.
            const uint64_t threshold = w.get_daemon_adjusted_time() + (w.use_fork_rules(2, 0) ? 120 : 60);
            if (threshold < pd.m_unlock_time)
              locked_text = get_human_readable_timespan(pd.m_unlock_time - threshold);
          }
          else
          {
            // The later of two limits counts: ten blocks above the payment's own, or the height it
            // names. A payment in block 100 with unlock time 0, seen at local height 105, gives
            // max(110, 0) - 105, shown as "5 blks".
            const uint64_t h = std::max(pd.m_block_height + 10, pd.m_unlock_time);
            if (h >= local_height)
              locked_text = std::to_string(h - local_height) + " blks";
          }
        }
        transfer_view row;
        row.type = row.direction = pd.m_coinbase ? tr("block") : tr("in");
        row.block = pd.m_block_height;
        row.timestamp = pd.m_timestamp;
        row.confirmed = true;
        row.amount = pd.m_amount;
        row.hash = pd.m_tx_hash;
        // For incoming payments the first half of the pair is the payment id, and the transaction
        // hash is inside the details. For outgoing ones below, the first half is the transaction
        // hash.
        row.payment_id = listed_payment_id(entry.first);
        row.outputs.emplace_back(w.get_subaddress_as_str(pd.m_subaddr_index), pd.m_amount);
        row.index.insert(pd.m_subaddr_index.minor);
        row.note = w.get_tx_note(pd.m_tx_hash);
        row.unlocked = locked_text;
        transfers.push_back(std::move(row));
      }
    }

    if (out)
    {
      std::list<std::pair<crypto::hash, tools::wallet2::confirmed_transfer_details>> payments;
      w.get_payments_out(payments, min_height, max_height, account, subaddr_indices);
      for (const auto &entry : payments)
      {
        const tools::wallet2::confirmed_transfer_details &pd = entry.second;
        // The largest 64-bit value marks a record whose change is not known. It is counted as 0;
        // taken as a number it would make listed_amount_out return 0 for the whole transfer.
        const uint64_t change = pd.m_change == static_cast<uint64_t>(-1) ? 0 : pd.m_change;
        // The outputs include the change, so what is missing against the inputs is the fee. With
        // 100 in, 98 out and 30 of that change, the fee is 2 and the listed amount 68.
        const uint64_t fee = pd.m_amount_in - pd.m_amount_out;
        transfer_view row;
        row.type = row.direction = "out";
        row.block = pd.m_block_height;
        row.timestamp = pd.m_timestamp;
        row.confirmed = true;
        row.amount = listed_amount_out(pd.m_amount_out, change);
        row.hash = entry.first;
        row.payment_id = listed_payment_id(pd.m_payment_id);
        row.fee = fee;
        for (const cryptonote::tx_destination_entry &d : pd.m_dests)
          row.outputs.emplace_back(destination_text(w, d, pd.m_payment_id), d.amount);
        // For outgoing rows these are the addresses whose outputs were spent, while for incoming
        // rows the set holds the receiving address.
        row.index = pd.m_subaddr_indices;
        row.note = w.get_tx_note(entry.first);
        row.unlocked = "-";
        transfers.push_back(std::move(row));
      }
    }

    if (pool)
    {
      // The pool is brought up to date through the daemon, which can fail. Catching that here
      // costs only the pool rows; the confirmed rows found above and the pending ones below are
      // still listed.
      try
      {
        manual_refresh_mark mark(*this);
        std::vector<std::tuple<cryptonote::transaction, crypto::hash, bool>> process_txs;
        w.update_pool_state(process_txs, false, false);
        if (!process_txs.empty())
          w.process_pool_state(process_txs);
        std::list<std::pair<crypto::hash, tools::wallet2::pool_payment_details>> payments;
        // Takes no heights, because a transaction in the pool has none. A height range therefore
        // does not filter the pool rows, nor the pending and failed ones below.
        w.get_unconfirmed_payments(payments, account, subaddr_indices);
        for (const auto &entry : payments)
        {
          const tools::wallet2::payment_details &pd = entry.second.m_pd;
          transfer_view row;
          row.type = "pool";
          // The word stands where confirmed rows have their height, and listed_before groups by
          // it. The explicit std::string picks the text side of the variant.
          row.block = std::string("pool");
          row.timestamp = pd.m_timestamp;
          row.direction = "in";
          row.amount = pd.m_amount;
          row.hash = pd.m_tx_hash;
          row.payment_id = listed_payment_id(entry.first);
          row.outputs.emplace_back(w.get_subaddress_as_str(pd.m_subaddr_index), pd.m_amount);
          row.index.insert(pd.m_subaddr_index.minor);
          row.note = w.get_tx_note(pd.m_tx_hash);
          // Appended after the user's own note, so both appear in the last column.
          if (entry.second.m_double_spend_seen)
            row.note += tr("[Double spend seen on the network: this transaction may or may not end up being mined] ");
          row.unlocked = "locked";
          transfers.push_back(std::move(row));
        }
      }
      catch (const std::exception &e)
      {
        tools::fail_msg_writer() << "Failed to get pool state:" << e.what();
      }
    }

    if (pending || failed)
    {
      // Pending and failed transfers come from the same query; the state of each decides below
      // which of the two flags applies to it.
      std::list<std::pair<crypto::hash, tools::wallet2::unconfirmed_transfer_details>> payments;
      w.get_unconfirmed_payments_out(payments, account, subaddr_indices);
      for (const auto &entry : payments)
      {
        const tools::wallet2::unconfirmed_transfer_details &pd = entry.second;
        const bool is_failed = pd.m_state == tools::wallet2::unconfirmed_transfer_details::failed;
        // With the filter "failed", a pending transfer is skipped because pending is false, while
        // a failed one passes. The filter "pending" works the other way round.
        if (is_failed ? !failed : !pending)
          continue;
        const std::string kind = is_failed ? "failed" : "pending";
        const uint64_t fee = pd.m_amount_in - pd.m_amount_out;
        transfer_view row;
        row.type = kind;
        row.block = kind;
        row.timestamp = pd.m_timestamp;
        row.direction = "out";
        row.amount = listed_amount_out(pd.m_amount_out, pd.m_change);
        row.hash = entry.first;
        row.payment_id = listed_payment_id(pd.m_payment_id);
        row.fee = fee;
        for (const cryptonote::tx_destination_entry &d : pd.m_dests)
          row.outputs.emplace_back(destination_text(w, d, pd.m_payment_id), d.amount);
        row.index = pd.m_subaddr_indices;
        row.note = w.get_tx_note(entry.first);
        row.unlocked = "-";
        transfers.push_back(std::move(row));
      }
    }

    // The rows were collected kind by kind, so only this sort brings incoming and outgoing ones
    // into one order. It covers the whole vector, including rows that were in it before the call.
    std::sort(transfers.begin(), transfers.end(), listed_before);
    return true;
  }

  bool simple_wallet::on_transfer_rows(
      const std::vector<std::string> &args_in, std::size_t max_args, const char *usage,
      const std::function<void(const std::vector<std::string> &, const std::vector<transfer_view> &)> &body)
  {
    // Counted before the idle guard is taken, so a command with too many words ends without
    // holding up the idle thread.
    if (args_in.size() > max_args)
    {
      tools::fail_msg_writer() << usage_error(usage);
      return true;
    }
    std::vector<std::string> args = args_in;
    // Held through both get_transfers and body, so the rows still agree with the wallet while body
    // works on them.
    idle_lock_scope scope(*this);
    std::vector<transfer_view> rows;
    // body gets the words that get_transfers did not take. It is not called when the words were
    // bad, and the result is true in either case because the user has already been told.
    if (get_transfers(args, rows))
      body(args, rows);
    return true;
  }

  bool simple_wallet::show_transfers(const std::vector<std::string> &args)
  {
    // Four words at most: a filter, an index list and two heights.
    return on_transfer_rows(args, 4, USAGE_SHOW_TRANSFERS,
                            [](const std::vector<std::string> &, const std::vector<transfer_view> &rows) {
                              print_transfer_lines(rows);
                            });
  }

  void simple_wallet::print_transfer_lines(const std::vector<transfer_view> &rows)
  {
    for (const transfer_view &row : rows)
    {
      // Failed rows are red, confirmed ones green when money came in and magenta when it went out.
      // Pool and pending rows keep the default colour, which sets them apart from what is settled.
      int color = larch::console_color_default;
      if (row.type == "failed")
        color = larch::console_color_red;
      else if (row.confirmed)
        color = (row.direction == "in" || row.direction == "block") ? larch::console_color_green
                                                                     : larch::console_color_magenta;
      std::string destinations = "-";
      if (!row.outputs.empty())
      {
        destinations.clear();
        for (const auto &output : row.outputs)
        {
          if (!destinations.empty())
            destinations += ", ";
          // The address of an incoming row is one of the wallet's own, so six characters are
          // enough to recognise it. An outgoing one is printed in full, because it may be the only
          // place where the user can read it.
          destinations += (row.direction == "in" ? output.first.substr(0, 6) : output.first) + ":" +
                           cryptonote::print_money(output.second);
        }
      }
      // boost::format goes by the type of the value and not by the letters after the width, so the
      // first column takes a height or a word alike. The figure after the dot cuts longer text;
      // the hash and the payment id have none and are printed whole.
      message_writer(color, false) << boost::format("%8.8llu %6.6s %8.8s %25.25s %20.20s %s %s %14.14s %s %s - %s") %
                                          row.block % row.direction % row.unlocked %
                                          tools::get_human_readable_timestamp(row.timestamp) %
                                          cryptonote::print_money(row.amount) % hash_hex(row.hash) % row.payment_id %
                                          cryptonote::print_money(row.fee) % destinations %
                                          format_subaddress_indices(row.index) % row.note;
    }
  }

  // ---- status, wallet_info, bc_height, rescan_bc

  bool simple_wallet::status(const std::vector<std::string> &)
  {
    // The local height is the length of the block list the idle thread's
    // refresh appends to.
    idle_lock_scope scope(*this);
    tools::wallet2 &w = *m_wallet;
    const uint64_t local_height = w.get_blockchain_current_height();
    uint32_t version = 0;
    bool ssl = false;
    // Fills version and ssl as a side effect, and both are used only after it has succeeded.
    // Without a daemon the local height is still worth printing, so this counts as an answer and
    // not as an error.
    if (!w.check_connection(&version, &ssl, 200000))
    {
      tools::success_msg_writer(false) << "Refreshed " << local_height << "/?, no daemon connected";
      return true;
    }
    std::string err;
    // A failure is told through err and not through the height, so the number must not be used
    // before err has been tested.
    const uint64_t daemon_height = get_daemon_blockchain_height(err);
    if (!err.empty())
    {
      tools::fail_msg_writer() << "Refreshed " << local_height << "/?, daemon connection error";
      return true;
    }
    // "synced" needs the two heights to be equal; any difference reads as "syncing". The version
    // packs two numbers into 32 bits: 196622 is 3 * 65536 + 14 and is printed as v3.14.
    tools::success_msg_writer(false) << "Refreshed " << local_height << "/" << daemon_height << ", "
                                     << (local_height == daemon_height ? "synced" : "syncing") << ", daemon RPC v"
                                     << (version >> 16) << "." << (version & 0xffff) << ", "
                                     << (ssl ? "SSL" : "no SSL");
    return true;
  }

  bool simple_wallet::wallet_info(const std::vector<std::string> &)
  {
    tools::wallet2 &w = *m_wallet;
    const std::string description = w.get_description();
    message_writer() << tr("Filename: ") << w.get_wallet_file();
    message_writer() << tr("Description: ") << (description.empty() ? std::string(tr("<Not set>")) : description);
    message_writer() << tr("Address: ") << w.get_account().get_public_address_str(w.nettype());

    bool ready = false;
    uint32_t threshold = 0, total = 0;
    std::string type;
    // The first match wins, so a watch-only wallet is reported as such whatever else it is. The
    // multisig call also fills the three variables that its text needs, which makes the order
    // within that branch matter.
    if (w.watch_only())
      type = tr("Watch only");
    else if (w.multisig(&ready, &threshold, &total))
      type = (boost::format(tr("%u/%u multisig%s")) % threshold % total % (ready ? "" : " (not yet finalized)")).str();
    else if (w.is_background_wallet())
      type = tr("Background wallet");
    else
      type = tr("Normal");
    message_writer() << tr("Type: ") << type;

    // Mainnet is the name for any network type other than the two tested below.
    const char *network = tr("Mainnet");
    if (w.nettype() == cryptonote::TESTNET)
      network = tr("Testnet");
    else if (w.nettype() == cryptonote::STAGENET)
      network = tr("Stagenet");
    message_writer() << tr("Network type: ") << network;
    return true;
  }

  bool simple_wallet::bc_height(const std::vector<std::string> &)
  {
    if (!try_connect_to_daemon())
      return true;
    std::string err;
    // This is the height of the daemon's chain, not how far the wallet has got; status prints the
    // two side by side.
    const uint64_t height = get_daemon_blockchain_height(err);
    if (!err.empty())
      tools::fail_msg_writer() << tr("failed to get blockchain height: ") << err;
    else
      tools::success_msg_writer(false) << height;
    return true;
  }

  bool simple_wallet::rescan_blockchain(const std::vector<std::string> &args)
  {
    tools::wallet2 &w = *m_wallet;
    // A sync in the background stops the rescan as well, not just an open background wallet, so
    // both are tested here and the helper's result is not used.
    if (w.is_background_wallet() || w.is_background_syncing())
    {
      refuse_in_background_wallet("cannot rescan");
      return false;
    }
    // The refresh below checks the daemon without a word, as it does at
    // start-up; a rescan the user asked for must say why it does nothing,
    // and before the hard rescan's question, not after the user agreed.
    if (!try_connect_to_daemon())
      return true;

    // Without words the rescan is a soft one from height 0, and no question is asked.
    ResetType reset_type = ResetSoft;
    uint64_t start_height = 0;
    bool height_given = false;
    if (!args.empty())
    {
      // The mode has to be the first word, so a height cannot be given without one: "rescan_bc
      // 5000" ends with the usage text.
      if (args[0] == "hard")
        reset_type = ResetHard;
      else if (args[0] == "soft")
        reset_type = ResetSoft;
      else if (args[0] == "keep_ki")
        reset_type = ResetSoftKeepKI;
      else
      {
        tools::fail_msg_writer() << usage_error(USAGE_RESCAN_BC);
        return true;
      }
      if (args.size() > 1)
      {
        height_given = true;
        if (!parse_signed_height(args[1], start_height))
          start_height = 0;
      }

      if (reset_type == ResetHard)
      {
        message_writer() << tr("Warning: this will lose any information which can not be recovered from the blockchain.");
        message_writer() << tr("This includes destination addresses, tx secret keys, tx notes, etc");
        const std::string answer = input_line(tr("Rescan anyway?"), true);
        // What a hard rescan throws away cannot be brought back: only a yes
        // typed by the user goes ahead, the end of input does not.
        if (input_at_end() || !command_line::is_yes(answer))
          return true;
      }

      // Only a height typed by the user leads to this question. A rescan from above the wallet's
      // restore height passes over the blocks in between, so it needs a word of warning.
      if (height_given && start_height > w.get_refresh_from_block_height())
      {
        message_writer() << tr("Warning: your restore height is higher than wallet restore height: ")
                         << w.get_refresh_from_block_height();
        const std::string answer = input_line(tr("Rescan anyway ? (Y/Yes/N/No): "));
        if (!input_at_end() && !command_line::is_yes(answer))
          return true;
      }
    }

    // Set once the questions are over, and kept until refresh_main has returned, so it covers the
    // whole rescan.
    manual_refresh_mark mark(*this);
    return refresh_main(start_height, reset_type, true);
  }
}
