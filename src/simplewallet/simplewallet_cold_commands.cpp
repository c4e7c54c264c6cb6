// The cold-signing round between a view-only wallet and the wallet that holds
// the spend key: sign_transfer signs the unsigned set on the offline side,
// submit_transfer relays the signed set on the online side. Every set built
// elsewhere is shown to the user before it is signed or sent.
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/format.hpp>

#include "common/command_line.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "simplewallet/simplewallet.h"
#include "wallet/wallet2.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.simplewallet"

namespace cryptonote
{
  namespace
  {
    const char *const UNSIGNED_TX_FILE = "unsigned_corvan_tx";
    // Written by sign_transfer and read by submit_transfer, which takes no file name of its own.
    // Both must keep using this one constant, or the signed set is not found.
    const char *const SIGNED_TX_FILE = "signed_corvan_tx";

    // Byte order over the raw address, which gives std::map the strict ordering it needs. The
    // order carries no meaning and is not visible to the user, because the summary walks the list
    // and not the map.
    struct address_less
    {
      bool operator()(const account_public_address &a, const account_public_address &b) const
      {
        return std::memcmp(&a, &b, sizeof(a)) < 0;
      }
    };

    // One destination of a loaded set: how it is shown and what it still gets.
    struct shown_destination
    {
      std::string text;
      uint64_t amount = 0;
      // Set when change uses up the whole entry. It keeps such an entry apart from one whose
      // amount was zero in the set, which the summary counts as a dummy output.
      bool removed = false;
    };

    // The destinations of a loaded set merged by address, listed in the order
    // they first appear so the summary reads like the set.
    class shown_destinations
    {
    public:
      // The pointer leads into m_list, so the next add may invalidate it. accept_loaded_tx is done
      // with a pointer before it adds again.
      shown_destination *find(const account_public_address &addr)
      {
        const auto it = m_index.find(addr);
        return it == m_index.end() ? nullptr : &m_list[it->second];
      }
      // The list size before the push is the position the new entry is about to get. The address
      // must not be indexed yet: emplace would keep the old position and find would not reach the
      // new entry. accept_loaded_tx calls this only after find returned null.
      void add(const account_public_address &addr, std::string text, uint64_t amount)
      {
        m_index.emplace(addr, m_list.size());
        m_list.push_back(shown_destination{std::move(text), amount, false});
      }
      // A later payment to the same address starts a new entry at the end.
      void remove(const account_public_address &addr)
      {
        // The address must be present, since the iterator is used unchecked; accept_loaded_tx has
        // found it just before. The list entry is only flagged, as erasing it would shift the
        // positions that the map holds for later entries.
        const auto it = m_index.find(addr);
        m_list[it->second].removed = true;
        m_index.erase(it);
      }
      const std::vector<shown_destination> &in_order() const { return m_list; }

    private:
      std::vector<shown_destination> m_list;
      // Position in m_list of the live entry for each address. Removed entries have no key here.
      std::map<account_public_address, size_t, address_less> m_index;
    };

    // The payment id words of the summary from one transaction's extra; sets
    // `encrypted_id` when the transaction carries a real encrypted id.
    void describe_payment_id(const std::vector<uint8_t> &extra, std::string &text,
                             boost::optional<crypto::hash8> &encrypted_id)
    {
      std::vector<tx_extra_field> fields;
      if (!parse_tx_extra(extra, fields))
        return;
      tx_extra_nonce nonce;
      if (!find_tx_extra_field_by_type(fields, nonce))
        return;
      crypto::hash8 short_id;
      crypto::hash long_id;
      if (get_encrypted_payment_id_from_tx_extra_nonce(nonce.nonce, short_id))
      {
        if (!text.empty())
          text += ", ";
        // A null id is named as a dummy and leaves `encrypted_id` unset, so the destinations are
        // shown as plain addresses and not as integrated ones.
        if (short_id == crypto::null_hash8)
        {
          text += "dummy encrypted payment ID";
        }
        else
        {
          text += "encrypted payment ID " + larch::to_hex::string(larch::as_byte_span(short_id));
          encrypted_id = short_id;
        }
      }
      else if (get_payment_id_from_tx_extra_nonce(nonce.nonce, long_id))
      {
        if (!text.empty())
          text += ", ";
        text += "unencrypted payment ID " + larch::to_hex::string(larch::as_byte_span(long_id)) + " (OBSOLETE)";
      }
    }
  }

  const char *const simple_wallet::usage_sign_transfer = "sign_transfer [export_raw] [<filename>]";

  // Sums up the set, checks its change claims and asks the user; the overloads below adapt their
  // set types to the two callbacks. True means a yes. A background wallet, a bad change claim, any
  // other answer and the end of input give false. For example, inputs of 10 that pay 3 to A and
  // 6.9 to the wallet's own address, with 6.9 claimed as change, are shown as 3 to A, 6.9 change
  // and a fee of 0.1.
  bool simple_wallet::accept_loaded_tx(
      const std::function<size_t()> &get_num_txes,
      const std::function<const tools::wallet2::tx_construction_data &(size_t)> &get_tx,
      const std::string &extra_message)
  {
    if (refuse_in_background_wallet("cannot load tx"))
      return false;

    const network_type nettype = m_wallet->nettype();
    uint64_t amount = 0, amount_to_dests = 0, change = 0;
    size_t min_ring_size = std::numeric_limits<size_t>::max();
    shown_destinations dests;
    // The first transaction with change, or -1 until one is found. Later change is compared with
    // the change address of that transaction.
    int first_known_non_zero_change_index = -1;
    std::string payment_id_string;
    for (size_t n = 0; n < get_num_txes(); ++n)
    {
      const tools::wallet2::tx_construction_data &cd = get_tx(n);

      // Fresh for each transaction, so one transaction's id is not attached to the destinations of
      // the next.
      boost::optional<crypto::hash8> encrypted_id;
      describe_payment_id(cd.extra, payment_id_string, encrypted_id);

      for (const tx_source_entry &src : cd.sources)
      {
        amount += src.amount;
        min_ring_size = std::min(min_ring_size, src.outputs.size());
      }

      for (const tx_destination_entry &entry : cd.splitted_dsts)
      {
        if (shown_destination *known = dests.find(entry.addr))
        {
          known->amount += entry.amount;
        }
        else
        {
          std::string text = get_account_address_as_str(nettype, entry.is_subaddress, entry.addr);
          // Only a standard address can be joined with a payment id into an integrated address, so
          // a subaddress keeps its plain form.
          if (encrypted_id && !entry.is_subaddress)
            text = get_account_integrated_address_as_str(nettype, entry.addr, *encrypted_id) + " (" + text +
                   " with encrypted payment id " + larch::to_hex::string(larch::as_byte_span(*encrypted_id)) + ")";
          dests.add(entry.addr, std::move(text), entry.amount);
        }
        // Change is counted here too, since it is among the destinations of the set. Taking it off
        // a listed entry later leaves this sum alone, so the fee below is inputs minus all
        // destinations.
        amount_to_dests += entry.amount;
      }

      // Change is only a claim made by the set. It has to be covered by what the destinations so
      // far pay to that address, otherwise the summary would not match the real outputs. When the
      // claim is zero, the change address is not looked at.
      if (cd.change_dts.amount > 0)
      {
        shown_destination *paid = dests.find(cd.change_dts.addr);
        if (!paid)
        {
          tools::fail_msg_writer() << tr("Claimed change does not go to a paid address");
          return false;
        }
        if (paid->amount < cd.change_dts.amount)
        {
          tools::fail_msg_writer() << tr("Claimed change is larger than payment to the change address");
          return false;
        }
        if (first_known_non_zero_change_index == -1)
          first_known_non_zero_change_index = static_cast<int>(n);
        const tools::wallet2::tx_construction_data &first = get_tx(static_cast<size_t>(first_known_non_zero_change_index));
        if (std::memcmp(&cd.change_dts.addr, &first.change_dts.addr, sizeof(cd.change_dts.addr)) != 0)
        {
          tools::fail_msg_writer() << tr("Change goes to more than one address");
          return false;
        }
        // Only the claimed part leaves the payment list. If 7 goes to the address and 5 is change,
        // 2 stays listed as a payment; if all 7 is change, the entry is removed.
        paid->amount -= cd.change_dts.amount;
        if (paid->amount == 0)
          dests.remove(cd.change_dts.addr);
        change += cd.change_dts.amount;
      }
    }

    if (payment_id_string.empty())
      payment_id_string = "no payment ID";

    std::string dest_string;
    size_t n_dummy_outputs = 0;
    for (const shown_destination &d : dests.in_order())
    {
      if (d.removed)
        continue;
      if (d.amount == 0)
      {
        ++n_dummy_outputs;
        continue;
      }
      if (!dest_string.empty())
        dest_string += ", ";
      dest_string += (boost::format(tr("sending %s to %s")) % print_money(d.amount) % d.text).str();
    }
    if (n_dummy_outputs > 0)
    {
      if (!dest_string.empty())
        dest_string += ", ";
      dest_string += std::to_string(n_dummy_outputs) + " " + tr("dummy output(s)");
    }
    if (dest_string.empty())
      dest_string = tr("with no destinations");

    std::string change_string;
    if (change > 0)
    {
      // Every change went to this one address (checked above); transaction 0
      // may have none.
      const tools::wallet2::tx_construction_data &first =
          get_tx(static_cast<size_t>(first_known_non_zero_change_index));
      // Change of account 0 is shown as a standard address, change of a higher account as a
      // subaddress.
      const std::string address = get_account_address_as_str(nettype, first.subaddr_account > 0, first.change_dts.addr);
      change_string = (boost::format(tr("%s change to %s")) % print_money(change) % address).str();
    }
    else
    {
      change_string = tr("no change");
    }

    const uint64_t fee = amount - amount_to_dests;
    const std::string prompt =
        (boost::format(tr("Loaded %lu transactions, for %s, fee %s, %s, %s, with min ring size %lu, %s. %sIs this "
                          "okay?")) %
         static_cast<unsigned long>(get_num_txes()) % print_money(amount) % print_money(fee) % dest_string %
         change_string % static_cast<unsigned long>(min_ring_size) % payment_id_string % extra_message)
            .str();
    const std::string answer = input_line(prompt, true);
    return !input_at_end() && command_line::is_yes(answer);
  }

  bool simple_wallet::accept_loaded_tx(const tools::wallet2::unsigned_tx_set &txs)
  {
    std::string extra_message;
    // Outputs can travel in either of two containers. new_transfers is looked at first, and
    // transfers only when that list is empty.
    if (!std::get<2>(txs.new_transfers).empty())
      extra_message = (boost::format("%u outputs to import. ") % std::get<2>(txs.new_transfers).size()).str();
    else if (!std::get<2>(txs.transfers).empty())
      extra_message = (boost::format("%u outputs to import. ") % std::get<2>(txs.transfers).size()).str();
    // The second lambda spells out its reference return type. Without it the lambda would return a
    // copy, and the reference handed on by std::function would dangle.
    return accept_loaded_tx([&txs]() { return txs.txes.size(); },
                            [&txs](size_t n) -> const tools::wallet2::tx_construction_data & { return txs.txes[n]; },
                            extra_message);
  }

  bool simple_wallet::accept_loaded_tx(const tools::wallet2::signed_tx_set &txs)
  {
    std::string extra_message;
    if (!txs.key_images.empty())
      extra_message = (boost::format("%u key images to import. ") % txs.key_images.size()).str();
    return accept_loaded_tx([&txs]() { return txs.ptx.size(); },
                            [&txs](size_t n) -> const tools::wallet2::tx_construction_data & {
                              return txs.ptx[n].construction_data;
                            },
                            extra_message);
  }

  bool simple_wallet::accept_loaded_tx(const tools::wallet2::multisig_tx_set &txs)
  {
    return accept_loaded_tx([&txs]() { return txs.m_ptx.size(); },
                            [&txs](size_t n) -> const tools::wallet2::tx_construction_data & {
                              return txs.m_ptx[n].construction_data;
                            },
                            std::string());
  }

  bool simple_wallet::sign_transfer(const std::vector<std::string> &args)
  {
    // The wallet kinds that this command does not serve are turned away before the password is
    // asked for. Each check prints its own reason.
    if (m_wallet->key_on_device())
    {
      tools::fail_msg_writer() << tr("command not supported by HW wallet");
      return true;
    }
    if (m_wallet->multisig())
    {
      tools::fail_msg_writer() << tr("This is a multisig wallet, it can only sign with sign_multisig");
      return true;
    }
    if (m_wallet->watch_only())
    {
      tools::fail_msg_writer() << tr("This is a watch only wallet");
      return true;
    }
    if (refuse_in_background_wallet("cannot sign transfer"))
      return false;

    std::string unsigned_filename = UNSIGNED_TX_FILE;
    bool export_raw = false;
    // A lone `export_raw` is the keyword and not a file name. `export_raw a` exports and reads the
    // file a, while `a export_raw` gives the usage text.
    if (args.size() == 1)
    {
      if (args[0] == "export_raw")
        export_raw = true;
      else
        unsigned_filename = args[0];
    }
    else if (args.size() == 2 && args[0] == "export_raw")
    {
      export_raw = true;
      unsigned_filename = args[1];
    }
    else if (!args.empty())
    {
      tools::fail_msg_writer() << (boost::format(tr("usage: %s")) % usage_sign_transfer).str();
      return true;
    }

    // Declared before the unlocker and so destroyed after it: the idle lock is held for as long as
    // the unlocker exists, which covers the signing and the confirmation inside it.
    idle_lock_scope guard(*this);
    boost::optional<larch::wipeable_string> password;
    std::unique_ptr<tools::wallet_keys_unlocker> unlocker;
    if (!unlock_keys(password, unlocker))
      return true;

    std::vector<tools::wallet2::pending_tx> ptx;
    try
    {
      const bool signed_ok = m_wallet->sign_tx(
          unsigned_filename, SIGNED_TX_FILE, ptx,
          [this](const tools::wallet2::unsigned_tx_set &tx) { return accept_loaded_tx(tx); }, export_raw);
      if (!signed_ok)
      {
        tools::fail_msg_writer() << tr("Failed to sign transaction");
        return true;
      }
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("Failed to sign transaction: ") << e.what();
      return true;
    }

    std::string txids;
    for (const tools::wallet2::pending_tx &t : ptx)
    {
      if (!txids.empty())
        txids += ", ";
      txids += larch::to_hex::string(larch::as_byte_span(get_transaction_hash(t.tx)));
    }
    tools::success_msg_writer(true) << tr("Transaction successfully signed to file ") << SIGNED_TX_FILE << ", txid "
                                    << txids;
    if (export_raw)
    {
      // The wallet names the raw files so: one transaction keeps the bare name.
      std::string raw_files;
      // One transaction gives signed_corvan_tx_raw; three give signed_corvan_tx_raw_0 to
      // signed_corvan_tx_raw_2. The names are built from that rule and not read back from disk, so
      // this loop must follow any change in the wallet's naming.
      for (size_t i = 0; i < ptx.size(); ++i)
      {
        if (i > 0)
          raw_files += ", ";
        raw_files += std::string(SIGNED_TX_FILE) + "_raw";
        if (ptx.size() != 1)
          raw_files += "_" + std::to_string(i);
      }
      tools::success_msg_writer(true) << tr("Transaction raw hex data exported to ") << raw_files;
    }
    return true;
  }

  bool simple_wallet::submit_transfer(const std::vector<std::string> &)
  {
    if (m_wallet->key_on_device())
    {
      tools::fail_msg_writer() << tr("command not supported by HW wallet");
      return true;
    }
    // Connecting comes first, so without a daemon the signed set is not loaded and its key images
    // are not imported.
    if (!try_connect_to_daemon())
      return true;

    // Loading the set imports its key images and relaying records the
    // transactions: no refresh of the idle thread may run meanwhile.
    idle_lock_scope guard(*this);
    try
    {
      std::vector<tools::wallet2::pending_tx> ptx_vector;
      const bool loaded = m_wallet->load_tx(
          SIGNED_TX_FILE, ptx_vector,
          [this](const tools::wallet2::signed_tx_set &tx) { return accept_loaded_tx(tx); });
      if (!loaded)
      {
        tools::fail_msg_writer() << tr("Failed to load transaction from file");
        return true;
      }
      relay_or_save(ptx_vector, false);
    }
    catch (const std::exception &)
    {
      handle_transfer_exception(std::current_exception(), m_wallet->is_trusted_daemon());
    }
    catch (...)
    {
      LOG_ERROR("Unknown error");
      tools::fail_msg_writer() << tr("unknown error");
    }
    return true;
  }
}
