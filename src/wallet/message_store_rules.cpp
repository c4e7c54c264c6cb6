// The processing rules: from the stored messages and the wallet's state
// alone, which multisig step can come next, or why none can.
#include <cstdio>

#include "common/i18n.h"
#include "wallet/message_store.h"
#include "wallet/wallet_internal.h"

namespace mms
{
  namespace
  {
    // One id per slot; the oldest message of a signer wins, later ones wait.
    template <class Match>
    std::vector<uint32_t> ids_per_slot(const std::vector<message> &messages, uint32_t n, Match match)
    {
      // Id 0 marks an empty slot, so the rules below count on real messages having non-zero ids.
      std::vector<uint32_t> ids(n, 0);
      for (const message &m : messages)
        if (match(m) && m.signer_index < n && ids[m.signer_index] == 0)
          ids[m.signer_index] = m.id;
      return ids;
    }

    // One id per slot; the newest message of a signer wins, and the older
    // ones it replaces are listed in `older`, in list order.
    template <class Match>
    std::vector<uint32_t> newest_ids_per_slot(const std::vector<message> &messages, uint32_t n, Match match,
                                              std::vector<uint32_t> &older)
    {
      // The vector always has n slots, so callers can index it by signer whether or not a message
      // matched.
      std::vector<uint32_t> ids(n, 0);
      for (const message &m : messages)
      {
        // An index of n or above has no slot. Without this test a message with a bad index would
        // write past the end of `ids`.
        if (!match(m) || m.signer_index >= n)
          continue;
        // For one signer with matching ids 4, 7 and 9 in list order, the slot goes 4, 7, 9 and
        // `older` receives 4, then 7. "Newest" thus means last in the list; no timestamp is
        // compared.
        if (ids[m.signer_index] != 0)
          older.push_back(ids[m.signer_index]);
        ids[m.signer_index] = m.id;
      }
      return ids;
    }

    // Counts from slot 1, because slot 0 is the wallet's own signer. For ids {5, 0, 8} the result
    // is 1.
    uint32_t count_other_signer_messages(const std::vector<uint32_t> &ids)
    {
      uint32_t count = 0;
      for (size_t i = 1; i < ids.size(); ++i)
        if (ids[i] != 0)
          ++count;
      return count;
    }

    // Slot 0 may be empty: {0, 6, 8} is complete, {5, 0, 8} is not. The empty test comes first
    // because size() - 1 would wrap around for an empty vector.
    bool every_slot_has_message(const std::vector<uint32_t> &ids)
    {
      return !ids.empty() && count_other_signer_messages(ids) == ids.size() - 1;
    }

    // Actions that consume no message, such as prepare_multisig, leave `ids` empty. The target
    // matters to send_tx, which passes a slot from 1 up; elsewhere it stays 0.
    next_action action(next_action_kind kind, std::vector<uint32_t> ids = {}, uint32_t target = 0)
    {
      next_action a;
      a.kind = kind;
      a.consumed_ids = std::move(ids);
      a.target_signer = target;
      return a;
    }

    // Needs at least one slot, which its callers ensure by testing every_slot_has_message first.
    // Signer i ends up at position i - 1, in signer order rather than the order of arrival.
    std::vector<uint32_t> other_slots(const std::vector<uint32_t> &ids)
    {
      return std::vector<uint32_t>(ids.begin() + 1, ids.end());
    }

    // The first "%s" takes a and later ones take b. The format is a translated text, so its
    // placeholders are searched for instead of being handed to a printf-style function.
    std::string format_two(const char *format, uint32_t a, uint32_t b)
    {
      const std::string fa = std::to_string(a), fb = std::to_string(b);
      std::string out;
      const std::string f = format;
      size_t pos = 0;
      int which = 0;
      for (size_t at; (at = f.find("%s", pos)) != std::string::npos; pos = at + 2)
        out += f.substr(pos, at - pos) + (which++ == 0 ? fa : fb);
      return out + f.substr(pos);
    }
  }

  // The checks run in the order of the multisig setup, and the first stage that applies returns,
  // so later stages may rely on the earlier ones being done. True comes with at least one entry in
  // `data_list`, false with a text in `wait_reason`.
  bool message_store::find_next_actions(const multisig_wallet_state &state, const bool force_sync,
                                        std::vector<next_action> &data_list, std::string &wait_reason) const
  {
    data_list.clear();
    wait_reason.clear();
    const uint32_t n = m_num_authorized_signers, required = m_num_required_signers;
    const auto waiting = [](const message &m) { return m.state == message_state::waiting; };

    const std::vector<uint32_t> auto_config = ids_per_slot(m_messages, n, [&](const message &m) {
      return m.type == message_type::auto_config_data && waiting(m);
    });
    // One waiting auto-config message, even the wallet's own in slot 0, is enough to enter this
    // stage. It then blocks all the later ones until the other signers' data is complete.
    if (count_other_signer_messages(auto_config) > 0 || (!auto_config.empty() && auto_config[0] != 0))
    {
      if (every_slot_has_message(auto_config))
      {
        data_list.push_back(action(next_action_kind::process_auto_config_data, other_slots(auto_config)));
        return true;
      }
      wait_reason = tr("Auto-config cannot proceed because auto config data from other signers is not complete");
      return false;
    }

    // This runs before the completeness test below, because processing a received signer config
    // may be what fills in the missing signers.
    for (const message &m : m_messages)
    {
      if (m.type == message_type::signer_config && waiting(m))
      {
        data_list.push_back(action(next_action_kind::process_signer_config, {m.id}));
        return true;
      }
    }

    if (!all_signers_configured())
    {
      wait_reason = tr("The signer config is not complete.");
      return false;
    }

    if (!state.multisig)
    {
      // The wallet's own key set has to exist before those of the others are looked at. Once an
      // outgoing one is stored, this step is not offered again and the wait for the others begins.
      if (!has_message_of_type(message_type::key_set, message_direction::out))
      {
        data_list.push_back(action(next_action_kind::prepare_multisig));
        return true;
      }
      // Only round 0 counts here; key sets for later exchange rounds have their own message type
      // and are matched further down.
      const std::vector<uint32_t> key_sets = ids_per_slot(m_messages, n, [&](const message &m) {
        return m.type == message_type::key_set && waiting(m) && m.round == 0;
      });
      if (every_slot_has_message(key_sets))
      {
        data_list.push_back(action(next_action_kind::make_multisig, other_slots(key_sets)));
        return true;
      }
      wait_reason = tr("Wallet can't go multisig because key sets from other signers are missing or not complete.");
      return false;
    }

    if (!state.multisig_ready)
    {
      // A key set counts only for the round the wallet is at. With one round passed, sets marked
      // round 1 match, while a set for round 2 that arrives early stays waiting until its turn.
      const std::vector<uint32_t> key_sets = ids_per_slot(m_messages, n, [&](const message &m) {
        return m.type == message_type::additional_key_set && waiting(m) && m.round == state.multisig_rounds_passed;
      });
      if (every_slot_has_message(key_sets))
      {
        data_list.push_back(action(next_action_kind::exchange_multisig_keys, other_slots(key_sets)));
        return true;
      }
      wait_reason = tr("Wallet can't start another key exchange round because key sets from other signers are "
                       "missing or not complete.");
      return false;
    }

    // Sync data records the number of outputs its sender had, so it is compared with the wallet's
    // own output count. Despite the name this is not a block height.
    const uint32_t wallet_height = static_cast<uint32_t>(state.owned_output_count);
    if (state.has_partial_key_images || force_sync)
    {
      bool own_sync_data = false;
      // Forcing drops the comparison of output counts, so sync data made at another count matches
      // as well.
      const auto this_round = [&](const message &m) {
        return m.type == message_type::multisig_sync_data && (force_sync || m.wallet_transfer_count == wallet_height);
      };
      // The message state is not tested here: own sync data that was already sent still counts,
      // otherwise a new export would be offered on every call.
      for (const message &m : m_messages)
        own_sync_data = own_sync_data || (this_round(m) && m.direction == message_direction::out);
      if (!own_sync_data)
      {
        data_list.push_back(action(next_action_kind::create_sync_data));
        return true;
      }
      // Every export wipes the nonces of the signer's earlier ones, so only
      // its newest sync data can still sign: importing an older one makes
      // the next signature fail as stale, and the recovery (a fresh
      // `mms sync`) would then meet the next older one. The older ones go
      // out with the action, unread.
      std::vector<uint32_t> stale;
      const std::vector<uint32_t> sync = newest_ids_per_slot(
          m_messages, n,
          [&](const message &m) { return this_round(m) && m.direction == message_direction::in && waiting(m); },
          stale);
      const uint32_t count = count_other_signer_messages(sync);
      wait_reason = tr("Syncing not done because multisig sync data from other signers are missing or not complete.");
      // In a 2-of-3 wallet a normal sync needs both other signers (count 2), while a forced one
      // goes ahead with a single other signer, since 1 + 1 >= 2.
      if (count == n - 1 || (count + 1 >= required && force_sync))
      {
        std::vector<uint32_t> ids;
        for (size_t i = 0; i < sync.size(); ++i)
          if (sync[i] != 0)
            ids.push_back(sync[i]);
        // The reason was set before the test as the default for the waiting case, so success has
        // to clear it again.
        wait_reason.clear();
        data_list.push_back(action(next_action_kind::process_sync_data, std::move(ids)));
        data_list.back().superseded_ids = std::move(stale);
        return true;
      }
      // Reached without forcing only, as a forced sync with enough signers returned above. For
      // 2-of-3 the hint reads "just 1 out of 2", since the wallet itself is left out of both
      // numbers.
      if (count + 1 >= required)
        wait_reason += format_two(tr("\nUse \"mms next sync\" if you want to sync with just %s out of %s authorized "
                                     "signers and transact just with them"),
                                  required - 1, n - 1);
      return false;
    }

    if (m_messages.empty())
    {
      wait_reason = tr("There are no messages waiting to be processed.");
      return false;
    }
    // The first waiting transaction in list order decides the action. The two flags only collect
    // hints for the case that no transaction is found.
    bool waiting_found = false, sync_waiting = false, note_waiting = false;
    for (const message &m : m_messages)
    {
      if (!waiting(m))
        continue;
      waiting_found = true;
      if (m.type == message_type::fully_signed_tx)
      {
        // With three signers this gives three entries: submit_tx, send_tx to signer 1 and send_tx
        // to signer 2, all for the same message id.
        data_list.push_back(action(next_action_kind::submit_tx, {m.id}));
        for (uint32_t j = 1; j < n; ++j)
          data_list.push_back(action(next_action_kind::send_tx, {m.id}, j));
        return true;
      }
      if (m.type == message_type::partially_signed_tx)
      {
        // Slot 0 means this wallet produced the partly signed transaction, so it goes on to
        // another signer. One from any other slot is offered for signing here.
        if (m.signer_index == 0)
        {
          for (uint32_t j = 1; j < n; ++j)
            data_list.push_back(action(next_action_kind::send_tx, {m.id}, j));
        }
        else
        {
          data_list.push_back(action(next_action_kind::sign_tx, {m.id}));
        }
        return true;
      }
      sync_waiting = sync_waiting || m.type == message_type::multisig_sync_data;
      note_waiting = note_waiting || m.type == message_type::note;
    }
    if (!waiting_found)
    {
      wait_reason = tr("There are no messages waiting to be processed.");
      return false;
    }
    // Sync data and notes do not lead to an action by themselves, so the text names the command
    // that handles each kind found.
    wait_reason = tr("There are waiting messages, but nothing is ready to process under normal circumstances");
    if (sync_waiting)
      wait_reason += tr("\nUse \"mms next sync\" if you want to force processing of the waiting sync data");
    if (note_waiting)
      wait_reason += tr("\nUse \"mms note\" to display the waiting notes");
    return false;
  }
}
