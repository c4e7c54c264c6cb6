// The shell's commands for transaction keys, payment, spend and reserve
// proofs and message signatures. The cryptography lives in the wallet; these
// handlers parse the words, refuse what the wallet cannot do, and print.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <boost/format.hpp>
#include <boost/optional.hpp>

#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "device/device.hpp"
#include "hex.h"
#include "misc_log_ex.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet/simplewallet_text.h"
#include "wallet/wallet2.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Set below the includes, so that a category defined by one of those headers does not remain in
// force for the rest of this code.
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.simplewallet"

namespace cryptonote
{
  namespace
  {
    // Each usage text is used twice: the handler prints it when the word count is wrong, and
    // register_proof_commands hands it to the shell. A change in a command's words must be made
    // here as well as in the handler's count check.
    const char *const USAGE_GET_TX_KEY = "get_tx_key <txid>";
    const char *const USAGE_SET_TX_KEY = "set_tx_key <txid> <tx_key> [<subaddress>]";
    const char *const USAGE_CHECK_TX_KEY = "check_tx_key <txid> <txkey> <address>";
    const char *const USAGE_GET_TX_PROOF = "get_tx_proof <txid> <address> [<message>]";
    const char *const USAGE_CHECK_TX_PROOF = "check_tx_proof <txid> <address> <signature_file> [<message>]";
    const char *const USAGE_GET_SPEND_PROOF = "get_spend_proof <txid> [<message>]";
    const char *const USAGE_CHECK_SPEND_PROOF = "check_spend_proof <txid> <signature_file> [<message>]";
    const char *const USAGE_GET_RESERVE_PROOF = "get_reserve_proof (all|<amount>) [<message>]";
    const char *const USAGE_CHECK_RESERVE_PROOF = "check_reserve_proof <address> <signature_file> [<message>]";
    const char *const USAGE_SIGN = "sign [<account_index>,<address_index>] [--spend|--view] <filename>";
    const char *const USAGE_VERIFY = "verify <filename> <address> <signature>";

    // Each kind of proof has one fixed relative name, so a second proof of the same kind goes to
    // the same name in the working directory. A user who wants to keep several has to move or
    // rename each one.
    const char *const TX_PROOF_FILE = "corvan_tx_proof";
    const char *const SPEND_PROOF_FILE = "corvan_spend_proof";
    const char *const RESERVE_PROOF_FILE = "corvan_reserve_proof";

    // The wallet's readers refuse more than this; a bigger file is no proof.
    constexpr size_t MAX_SIGNATURE_FILE_SIZE = 1000000000;

    // Decodes the hex digits straight into the bytes of out and passes on the decoder's verdict.
    // Callers stop on false, because out holds no usable hash then.
    bool parse_hash(const std::string &word, crypto::hash &out)
    {
      return larch::from_hex::to_buffer(larch::as_mut_byte_span(out), larch::strspan<char>(word));
    }

    // Takes a pointer and a count instead of a string, so that parse_tx_key_string can decode one
    // group after another in place, without copying secret digits into temporary strings.
    bool parse_secret(const char *digits, std::size_t count, crypto::secret_key &out)
    {
      return larch::from_hex::to_buffer({reinterpret_cast<std::uint8_t *>(out.data), sizeof(out.data)},
                                        {digits, count});
    }

    // A transaction key string: the key, then one 64-digit group per
    // additional key, back to back. Every group must be whole.
    bool parse_tx_key_string(const std::string &text, crypto::secret_key &tx_key,
                             std::vector<crypto::secret_key> &additional_tx_keys)
    {
      // Each byte takes two hex digits, so a 32-byte key gives groups of 64.
      constexpr std::size_t digits = sizeof(crypto::secret_key) * 2;
      // A vector that already held keys must not add them to the ones read from this text.
      additional_tx_keys.clear();
      // The smaller of the two lengths keeps the read inside the text. With 10 digits the count is
      // 10, with an empty text it is 0, and the decoder then has too few digits to fill a key.
      if (!parse_secret(text.data(), std::min(digits, text.size()), tx_key))
        return false;
      // Starts after the first key and moves one group at a time. A 64-digit text never enters the
      // loop and has no additional keys; one of 192 digits runs it at 64 and 128 and yields two.
      for (std::size_t at = digits; at < text.size(); at += digits)
      {
        // The entry is added first so that the digits decode directly into it. When decoding
        // fails, that unfinished entry stays in the vector, so a caller must not use either output
        // after a false result.
        additional_tx_keys.emplace_back();
        // A leftover tail is caught here: with 130 digits, the pass at 128 has only 2 digits left
        // and the whole string is refused.
        if (!parse_secret(text.data() + at, std::min(digits, text.size() - at), additional_tx_keys.back()))
          return false;
      }
      return true;
    }

    // What the received amount, the pool flag and the confirmations of a key
    // or proof check say about `info` in `txid`.
    void print_received(network_type nettype, const address_parse_info &info, const crypto::hash &txid,
                        uint64_t received, bool in_pool, uint64_t confirmations)
    {
      // Built from the parsed address, not from the word the user typed, so an OpenAlias name
      // shows up as the address it stood for.
      const std::string address = get_account_address_as_str(nettype, info.is_subaddress, info.address);
      if (received == 0)
      {
        // Nothing received counts as a failure and ends the report, since the pool state and the
        // confirmations would add nothing to it.
        tools::fail_msg_writer() << address << " " << simple_wallet::tr("received nothing in txid") << " " << txid;
        return;
      }
      tools::success_msg_writer() << address << " " << simple_wallet::tr("received") << " " << print_money(received)
                                  << " " << simple_wallet::tr("in txid") << " " << txid;
      // The order of these tests matters. A pool transaction is in no block, so its confirmation
      // count is not printed. The all-ones value marks an unknown count and must be caught before
      // the last branch, which would otherwise print 18446744073709551615 confirmations.
      if (in_pool)
        tools::success_msg_writer() << simple_wallet::tr("WARNING: this transaction is not yet included in the "
                                                         "blockchain!");
      else if (confirmations == static_cast<uint64_t>(-1))
        tools::success_msg_writer() << simple_wallet::tr("WARNING: failed to determine number of confirmations!");
      else
        tools::success_msg_writer()
            << (boost::format(simple_wallet::tr("This transaction has %u confirmations")) % confirmations).str();
    }

    // Saves a proof under its fixed name, never armoured: the file is the
    // proof text the checker reads back.
    void save_proof(const tools::wallet2 &wallet, const char *name, const std::string &proof)
    {
      // The proof itself is not shown on the console, so after a failed save the user has to run
      // the command again to get one.
      if (wallet.save_to_file(name, proof, true))
        tools::success_msg_writer() << simple_wallet::tr("signature file saved to: ") << name;
      else
        tools::fail_msg_writer() << simple_wallet::tr("failed to save signature file");
    }

  }

  // Ties each command word to its handler, usage line and help text. The help describes what the
  // handlers and the wallet do with the words, so it has to follow any change in their meaning.
  void simple_wallet::register_proof_commands()
  {
    set_command("get_tx_key", &simple_wallet::get_tx_key, USAGE_GET_TX_KEY, "Get the transaction key (r) for a given <txid>.");
    set_command("set_tx_key", &simple_wallet::set_tx_key, USAGE_SET_TX_KEY,
                "Set the transaction key (r) for a given <txid> in case the tx was made by some other device or 3rd "
                "party wallet.");
    set_command("check_tx_key", &simple_wallet::check_tx_key, USAGE_CHECK_TX_KEY,
                "Check the amount going to <address> in <txid>.");
    set_command("get_tx_proof", &simple_wallet::get_tx_proof, USAGE_GET_TX_PROOF,
                "Generate a signature proving funds sent to <address> in <txid>, optionally with a challenge string "
                "<message>, using either the transaction secret key (when <address> is not your wallet's address) or "
                "the view secret key (otherwise), which does not disclose the secret key.");
    set_command("check_tx_proof", &simple_wallet::check_tx_proof, USAGE_CHECK_TX_PROOF,
                "Check the proof for funds going to <address> in <txid> with the challenge string <message> if any.");
    set_command("get_spend_proof", &simple_wallet::get_spend_proof, USAGE_GET_SPEND_PROOF,
                "Generate a signature proving that you generated <txid> using the spend secret key, optionally with a "
                "challenge string <message>.");
    set_command("check_spend_proof", &simple_wallet::check_spend_proof, USAGE_CHECK_SPEND_PROOF,
                "Check a signature proving that the signer generated <txid>, optionally with a challenge string "
                "<message>.");
    set_command("get_reserve_proof", &simple_wallet::get_reserve_proof, USAGE_GET_RESERVE_PROOF,
                "Generate a signature proving that you own at least this much, optionally with a challenge string "
                "<message>.\nIf 'all' is specified, you prove the entire sum of all of your existing accounts' "
                "balances.\nOtherwise, you prove the reserve of the smallest possible amount above <amount> available "
                "in your current account.");
    set_command("check_reserve_proof", &simple_wallet::check_reserve_proof, USAGE_CHECK_RESERVE_PROOF,
                "Check a signature proving that the owner of <address> holds at least this much, optionally with a "
                "challenge string <message>.");
    set_command("sign", &simple_wallet::sign, USAGE_SIGN,
                "Sign the contents of a file with the given subaddress (or the main address if not specified).");
    set_command("verify", &simple_wallet::verify, USAGE_VERIFY,
                "Verify a signature on the contents of a file.");
  }

  namespace
  {
    // Gives the text its full length in one step, so that the constructor below can use it as an
    // initialiser and have the final buffer in place before that buffer is locked.
    larch::wipeable_string zeroed_text(std::size_t size)
    {
      larch::wipeable_string text;
      text.resize(size);
      return text;
    }
  }

  // The lock takes the address and length of the text's buffer, so m_text has to be declared
  // before m_lock, and the text must not grow afterwards: a reallocation would move the keys off
  // the locked pages. The size counts the main key too, so two additional 32-byte keys make 3 * 32
  // * 2 = 192 characters.
  tx_keys_text::tx_keys_text(const crypto::secret_key &tx_key,
                             const std::vector<crypto::secret_key> &additional_tx_keys)
    : m_text(zeroed_text((1 + additional_tx_keys.size()) * sizeof(crypto::secret_key) * 2)),
      m_lock(m_text.data(), m_text.size())
  {
    // The digits are written by hand into the locked buffer. A helper that returns a string, as
    // used for hashes elsewhere, would leave a copy of the key in ordinary memory.
    static const char hex_digits[] = "0123456789abcdef";
    char *out = m_text.data();
    const auto append = [&out](const crypto::secret_key &key) {
      // Reading each byte as unsigned keeps the shifted value between 0 and 15. The byte 0xab
      // gives indices 10 and 11 and so the digits "ab"; as a negative signed char it would index
      // before the table.
      for (unsigned char byte : key.data)
      {
        *out++ = hex_digits[byte >> 4];
        *out++ = hex_digits[byte & 0x0f];
      }
    };
    // The main key comes first and the additional ones follow in order with no separator. This is
    // the layout parse_tx_key_string reads, so the output of get_tx_key can be passed to
    // set_tx_key or check_tx_key unchanged.
    append(tx_key);
    for (const crypto::secret_key &key : additional_tx_keys)
      append(key);
  }

  // Wiped while its pages are still held, before the lock goes.
  tx_keys_text::~tx_keys_text() { m_text.wipe(); }

  // ---- transaction keys

  bool simple_wallet::refuse_on_hw_device()
  {
    // A cold-signing device can give back the keys of the transactions it built.
    if (!m_wallet->key_on_device() || m_wallet->get_account().get_device().get_type() == hw::device::COLD)
      return false;
    tools::fail_msg_writer() << tr("command not supported by HW wallet");
    // True means refused, with the message already printed, so the caller only has to return.
    return true;
  }

  bool simple_wallet::get_tx_key(const std::vector<std::string> &args)
  {
    // The return value does not report success. In this handler only the background wallet refusal
    // returns false; wrong words, a failed unlock and a missing key all return true.
    if (refuse_in_background_wallet("cannot get tx key"))
      return false;
    if (refuse_on_hw_device())
      return true;
    if (args.size() != 1)
    {
      print_usage(USAGE_GET_TX_KEY);
      return true;
    }
    crypto::hash txid;
    if (!parse_hash(args[0], txid))
    {
      tools::fail_msg_writer() << tr("failed to parse txid");
      return true;
    }

    // Unlocked only after the words have parsed, so a mistyped txid ends the command before this
    // point. The object has to outlive the wallet call below, which reads the secret keys.
    scoped_wallet_unlock unlock(*this);
    if (!unlock.ok())
      return true;
    crypto::secret_key tx_key;
    std::vector<crypto::secret_key> additional_tx_keys;
    // A transaction without stored keys is an ordinary answer, given as false. The two key
    // variables may be used only after a true result.
    if (!m_wallet->get_tx_key(txid, tx_key, additional_tx_keys))
    {
      tools::fail_msg_writer() << tr("no tx keys found for this txid");
      return true;
    }
    // Straight to the console: a message writer would copy the keys into
    // the log file.
    const tx_keys_text keys(tx_key, additional_tx_keys);
    std::cout << tr("Tx key: ");
    // Writes from the locked buffer by pointer and length, so no temporary string with the keys is
    // made on the way to the stream.
    std::cout.write(keys.data(), static_cast<std::streamsize>(keys.size()));
    std::cout << std::endl;
    return true;
  }

  bool simple_wallet::set_tx_key(const std::vector<std::string> &args)
  {
    if (refuse_in_background_wallet("cannot set tx key"))
      return false;
    if (args.size() != 2 && args.size() != 3)
    {
      print_usage(USAGE_SET_TX_KEY);
      return true;
    }

    // Remains empty unless a subaddress was given. The failure branch at the end tests it to
    // decide whether the hint about subaddresses can still help.
    boost::optional<account_public_address> single_destination_subaddress;
    if (args.size() == 3)
    {
      address_parse_info info;
      if (get_account_address_from_str_or_url(info, m_wallet->nettype(), args[2], confirm_openalias_address))
      {
        // The third word exists only for a transfer that went to a subaddress, so a standard
        // address here is refused before anything is stored.
        if (!info.is_subaddress)
        {
          tools::fail_msg_writer() << tr("Last argument is an address, but not a subaddress");
          return true;
        }
        single_destination_subaddress = info.address;
      }
    }

    crypto::hash txid;
    if (!parse_hash(args[0], txid))
    {
      tools::fail_msg_writer() << tr("failed to parse txid");
      return true;
    }
    crypto::secret_key tx_key;
    std::vector<crypto::secret_key> additional_tx_keys;
    if (!parse_tx_key_string(args[1], tx_key, additional_tx_keys))
    {
      tools::fail_msg_writer() << tr("failed to parse tx_key");
      return true;
    }

    // Holds off the idle thread's refresh while the wallet's stored keys change. It is taken after
    // the parsing because an OpenAlias lookup can call back for the user's confirmation, and the
    // refresh need not wait for that.
    idle_lock_scope guard(*this);
    try
    {
      // The wallet reports a refusal by throwing, so the success line is reached only when the key
      // was stored.
      m_wallet->set_tx_key(txid, tx_key, additional_tx_keys, single_destination_subaddress);
      tools::success_msg_writer() << tr("Tx key successfully stored.");
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("Failed to store tx key: ") << e.what();
      if (!single_destination_subaddress)
        tools::fail_msg_writer() << tr("It could be because the transfer was to a subaddress. If this is the case, "
                                       "pass the subaddress last");
    }
    return true;
  }

  // Works from the key the user supplies, so it neither unlocks the wallet nor reads the wallet's
  // own secret keys. The wallet serves to tell the network and to run the check with the daemon.
  bool simple_wallet::check_tx_key(const std::vector<std::string> &args)
  {
    if (args.size() != 3)
    {
      print_usage(USAGE_CHECK_TX_KEY);
      return true;
    }
    // The daemon check itself asks the wallet, so the wallet comes first.
    if (!m_wallet)
    {
      tools::fail_msg_writer() << tr("wallet is null");
      return true;
    }
    if (!try_connect_to_daemon())
      return true;

    crypto::hash txid;
    if (!parse_hash(args[0], txid))
    {
      tools::fail_msg_writer() << tr("failed to parse txid");
      return true;
    }
    crypto::secret_key tx_key;
    std::vector<crypto::secret_key> additional_tx_keys;
    if (!parse_tx_key_string(args[1], tx_key, additional_tx_keys))
    {
      tools::fail_msg_writer() << tr("failed to parse tx key");
      return true;
    }
    address_parse_info info;
    // The word may be an address or an OpenAlias name, which the callback has the user confirm. It
    // is parsed for this wallet's network, so an address of another network fails here.
    if (!get_account_address_from_str_or_url(info, m_wallet->nettype(), args[2], confirm_openalias_address))
    {
      tools::fail_msg_writer() << tr("failed to parse address");
      return true;
    }

    try
    {
      uint64_t received = 0, confirmations = 0;
      bool in_pool = false;
      // The last three arguments are results. They are printed only once the call has returned; if
      // it throws, the zeros above are never shown as an answer.
      m_wallet->check_tx_key(txid, tx_key, additional_tx_keys, info.address, received, in_pool, confirmations);
      print_received(m_wallet->nettype(), info, txid, received, in_pool, confirmations);
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("error: ") << e.what();
    }
    return true;
  }

  // ---- payment proofs

  bool simple_wallet::get_tx_proof(const std::vector<std::string> &args)
  {
    if (refuse_in_background_wallet("cannot get tx proof"))
      return false;
    if (args.size() != 2 && args.size() != 3)
    {
      print_usage(USAGE_GET_TX_PROOF);
      return true;
    }
    crypto::hash txid;
    if (!parse_hash(args[0], txid))
    {
      tools::fail_msg_writer() << tr("failed to parse txid");
      return true;
    }
    address_parse_info info;
    if (!get_account_address_from_str_or_url(info, m_wallet->nettype(), args[1], confirm_openalias_address))
    {
      tools::fail_msg_writer() << tr("failed to parse address");
      return true;
    }

    scoped_wallet_unlock unlock(*this);
    if (!unlock.ok())
      return true;
    try
    {
      // A missing third word is passed as an empty message, and check_tx_proof treats its own
      // missing word the same way. Both sides must give the same message, because the signature
      // covers it.
      const std::string proof =
          m_wallet->get_tx_proof(txid, info.address, info.is_subaddress, args.size() == 3 ? args[2] : std::string());
      save_proof(*m_wallet, TX_PROOF_FILE, proof);
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("error: ") << e.what();
    }
    return true;
  }

  bool simple_wallet::check_tx_proof(const std::vector<std::string> &args)
  {
    if (args.size() != 3 && args.size() != 4)
    {
      print_usage(USAGE_CHECK_TX_PROOF);
      return true;
    }
    if (!try_connect_to_daemon())
      return true;
    crypto::hash txid;
    if (!parse_hash(args[0], txid))
    {
      tools::fail_msg_writer() << tr("failed to parse txid");
      return true;
    }
    address_parse_info info;
    if (!get_account_address_from_str_or_url(info, m_wallet->nettype(), args[1], confirm_openalias_address))
    {
      tools::fail_msg_writer() << tr("failed to parse address");
      return true;
    }
    std::string proof;
    if (!tools::wallet2::load_from_file(args[2], proof, MAX_SIGNATURE_FILE_SIZE))
    {
      tools::fail_msg_writer() << tr("failed to load signature file");
      return true;
    }

    try
    {
      uint64_t received = 0, confirmations = 0;
      bool in_pool = false;
      // There are two ways to fail. False means that the proof was checked and did not hold, while
      // an exception means that the check could not be completed, and its text is printed instead
      // of a verdict.
      if (m_wallet->check_tx_proof(txid, info.address, info.is_subaddress, args.size() == 4 ? args[3] : std::string(),
                                   proof, received, in_pool, confirmations))
      {
        tools::success_msg_writer() << tr("Good signature");
        // A good signature says nothing about the amount: this call can still report that the
        // address received nothing.
        print_received(m_wallet->nettype(), info, txid, received, in_pool, confirmations);
      }
      else
      {
        tools::fail_msg_writer() << tr("Bad signature");
      }
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("error: ") << e.what();
    }
    return true;
  }

  // ---- spend and reserve proofs

  bool simple_wallet::get_spend_proof(const std::vector<std::string> &args)
  {
    if (refuse_in_background_wallet("cannot get spend proof"))
      return false;
    // Stricter than refuse_on_hw_device: there is no exception for cold-signing devices, since
    // this proof is made with the spend secret key and not with a transaction key.
    if (m_wallet->key_on_device())
    {
      tools::fail_msg_writer() << tr("command not supported by HW wallet");
      return true;
    }
    if (args.size() != 1 && args.size() != 2)
    {
      print_usage(USAGE_GET_SPEND_PROOF);
      return true;
    }
    // A watch-only wallet lacks the spend secret key, so it is turned away before the daemon is
    // contacted or an unlock is tried.
    if (m_wallet->watch_only())
    {
      tools::fail_msg_writer() << tr("wallet is watch-only and cannot generate the proof");
      return true;
    }
    crypto::hash txid;
    if (!parse_hash(args[0], txid))
    {
      tools::fail_msg_writer() << tr("failed to parse txid");
      return true;
    }
    // Connecting comes before the unlock, so an unreachable daemon ends the command while the keys
    // are still locked.
    if (!try_connect_to_daemon())
      return true;

    scoped_wallet_unlock unlock(*this);
    if (!unlock.ok())
      return true;
    try
    {
      const std::string proof = m_wallet->get_spend_proof(txid, args.size() == 2 ? args[1] : std::string());
      save_proof(*m_wallet, SPEND_PROOF_FILE, proof);
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << e.what();
    }
    return true;
  }

  // Takes no address and prints no amount, unlike check_tx_proof: a spend proof says only that its
  // signer made the transaction.
  bool simple_wallet::check_spend_proof(const std::vector<std::string> &args)
  {
    if (args.size() != 2 && args.size() != 3)
    {
      print_usage(USAGE_CHECK_SPEND_PROOF);
      return true;
    }
    crypto::hash txid;
    if (!parse_hash(args[0], txid))
    {
      tools::fail_msg_writer() << tr("failed to parse txid");
      return true;
    }
    if (!try_connect_to_daemon())
      return true;
    std::string proof;
    if (!tools::wallet2::load_from_file(args[1], proof, MAX_SIGNATURE_FILE_SIZE))
    {
      tools::fail_msg_writer() << tr("failed to load signature file");
      return true;
    }
    try
    {
      if (m_wallet->check_spend_proof(txid, args.size() == 3 ? args[2] : std::string(), proof))
        tools::success_msg_writer() << tr("Good signature");
      else
        tools::fail_msg_writer() << tr("Bad signature");
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << e.what();
    }
    return true;
  }

  bool simple_wallet::get_reserve_proof(const std::vector<std::string> &args)
  {
    if (refuse_in_background_wallet("cannot get reserve proof"))
      return false;
    if (m_wallet->key_on_device())
    {
      tools::fail_msg_writer() << tr("command not supported by HW wallet");
      return true;
    }
    if (args.size() != 1 && args.size() != 2)
    {
      print_usage(USAGE_GET_RESERVE_PROOF);
      return true;
    }
    // Multisig wallets are refused as well as watch-only ones, because a single participant holds
    // only a share of the spend key.
    if (m_wallet->watch_only() || m_wallet->multisig())
    {
      tools::fail_msg_writer() << tr("The reserve proof can be generated only by a full wallet");
      return true;
    }
    // Empty stands for "all", the balances of all accounts. Otherwise it holds the account and the
    // least amount to prove: with account 2 selected and the word 10, the pair is 2 and ten coins
    // in atomic units.
    boost::optional<std::pair<uint32_t, uint64_t>> account_minreserve;
    if (args[0] != "all")
    {
      uint64_t amount = 0;
      // Any word other than the exact lower-case "all" is read as an amount, so "All" ends here
      // with an error.
      if (!parse_amount(amount, args[0]))
      {
        tools::fail_msg_writer() << tr("amount is wrong: ") << args[0];
        return true;
      }
      account_minreserve = std::make_pair(m_current_subaddress_account, amount);
    }
    if (!try_connect_to_daemon())
      return true;

    scoped_wallet_unlock unlock(*this);
    if (!unlock.ok())
      return true;
    try
    {
      const std::string proof =
          m_wallet->get_reserve_proof(account_minreserve, args.size() == 2 ? args[1] : std::string());
      save_proof(*m_wallet, RESERVE_PROOF_FILE, proof);
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << e.what();
    }
    return true;
  }

  bool simple_wallet::check_reserve_proof(const std::vector<std::string> &args)
  {
    if (args.size() != 2 && args.size() != 3)
    {
      print_usage(USAGE_CHECK_RESERVE_PROOF);
      return true;
    }
    if (!try_connect_to_daemon())
      return true;
    address_parse_info info;
    if (!get_account_address_from_str_or_url(info, m_wallet->nettype(), args[0], confirm_openalias_address))
    {
      tools::fail_msg_writer() << tr("failed to parse address");
      return true;
    }
    // The wallet call below receives the address without a flag for its kind, whereas
    // check_tx_proof passes is_subaddress along. The distinction therefore has to be made here.
    if (info.is_subaddress)
    {
      tools::fail_msg_writer() << tr("Address must not be a subaddress");
      return true;
    }
    std::string proof;
    if (!tools::wallet2::load_from_file(args[1], proof, MAX_SIGNATURE_FILE_SIZE))
    {
      tools::fail_msg_writer() << tr("failed to load signature file");
      return true;
    }

    // As in set_tx_key, the refresh is held off only once the address has been confirmed and the
    // file has been read.
    idle_lock_scope guard(*this);
    try
    {
      // Both are filled by the wallet, and the unspent part is derived from them: a total of 10
      // with 4 spent shows 6. The subtraction is unsigned, so it relies on spent never exceeding
      // total.
      uint64_t total = 0, spent = 0;
      if (m_wallet->check_reserve_proof(info.address, args.size() == 3 ? args[2] : std::string(), proof, total,
                                        spent))
        tools::success_msg_writer() << (boost::format(tr("Good signature -- total: %s, spent: %s, unspent: %s")) %
                                        print_money(total) % print_money(spent) % print_money(total - spent))
                                           .str();
      else
        tools::fail_msg_writer() << tr("Bad signature");
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << e.what();
    }
    return true;
  }

  // ---- message signatures

  bool simple_wallet::sign(const std::vector<std::string> &args)
  {
    if (refuse_in_background_wallet("cannot sign"))
      return false;
    if (m_wallet->key_on_device())
    {
      tools::fail_msg_writer() << tr("command not supported by HW wallet");
      return true;
    }
    if (args.empty() || args.size() > 3)
    {
      print_usage(USAGE_SIGN);
      return true;
    }
    if (m_wallet->watch_only())
    {
      tools::fail_msg_writer() << tr("wallet is watch-only and cannot sign");
      return true;
    }
    if (m_wallet->multisig())
    {
      tools::fail_msg_writer() << tr("This wallet is multisig and cannot sign");
      return true;
    }

    // Without options the message is signed with the spend key of index 0,0, the main address.
    tools::wallet2::message_signature_type_t type = tools::wallet2::sign_with_spend_key;
    subaddress_index index{0, 0};
    // The last word is always the file name, so the loop stops before it, and with a single word
    // it does not run at all. Options may come in any order and a later one replaces an earlier
    // one: "--view --spend notes.txt" signs with the spend key.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
    {
      unsigned major = 0, minor = 0;
      // Both numbers must be read: "1,3" selects account 1 and address 3, while "1" gives a count
      // of one, matches neither flag and is refused.
      if (std::sscanf(args[i].c_str(), "%u,%u", &major, &minor) == 2)
        index = {major, minor};
      else if (args[i] == "--spend")
        type = tools::wallet2::sign_with_spend_key;
      else if (args[i] == "--view")
        type = tools::wallet2::sign_with_view_key;
      else
      {
        tools::fail_msg_writer() << tr("Invalid subaddress index format, and not a signature type: ") << args[i];
        return true;
      }
    }

    const std::string &filename = args.back();
    std::string data;
    // Reading the file before the unlock lets a wrong path fail while the keys are still locked.
    if (!tools::wallet2::load_from_file(filename, data, MAX_SIGNATURE_FILE_SIZE))
    {
      tools::fail_msg_writer() << tr("failed to read file ") << filename;
      return true;
    }

    scoped_wallet_unlock unlock(*this);
    if (!unlock.ok())
      return true;
    // The signature is printed and not saved to a file, since verify takes it as a word on the
    // command line.
    tools::success_msg_writer() << m_wallet->sign(data, type, index);
    return true;
  }

  // Needs neither the daemon nor an unlock: the file, the signature and the public keys in the
  // address are enough.
  bool simple_wallet::verify(const std::vector<std::string> &args)
  {
    if (args.size() != 3)
    {
      print_usage(USAGE_VERIFY);
      return true;
    }
    const std::string &filename = args[0];
    const std::string &address_text = args[1];
    std::string data;
    if (!tools::wallet2::load_from_file(filename, data, MAX_SIGNATURE_FILE_SIZE))
    {
      tools::fail_msg_writer() << tr("failed to read file ") << filename;
      return true;
    }
    address_parse_info info;
    if (!get_account_address_from_str_or_url(info, m_wallet->nettype(), address_text, confirm_openalias_address))
    {
      tools::fail_msg_writer() << tr("failed to parse address");
      return true;
    }

    // No account or address index is passed, so the user must name the very address whose index
    // was used for signing. The type and old fields are read only after valid has been tested.
    const tools::wallet2::message_signature_result_t result = m_wallet->verify(data, info.address, args[2]);
    if (!result.valid)
    {
      tools::fail_msg_writer() << tr("Bad signature from ") << address_text;
      return true;
    }
    // The key is named because the two prove different things: a view key can be shared with
    // someone who cannot spend, so only a spend key signature shows control of the funds.
    const char *key = result.type == tools::wallet2::sign_with_spend_key  ? "spend key"
                      : result.type == tools::wallet2::sign_with_view_key ? "view key"
                                                                          : "unknown key combination (suspicious)";
    // A signature in the old format still counts as good, but the line marks it so that the reader
    // can tell.
    tools::success_msg_writer() << tr("Good signature from ") << address_text
                                << (result.old ? " (using old signature algorithm)" : "") << " with " << key;
    return true;
  }
}
