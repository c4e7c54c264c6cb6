// The message store: its signer table, its message list and their
// bookkeeping.
#include "wallet/message_store.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>

#include "common/command_line.h"
#include "common/i18n.h"
#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "wallet/wallet_errors.h"
#include "wallet/wallet_internal.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Keeps the state of one multisig group: a fixed table of signers, in which index 0 is this
// wallet, and a list of messages with ids that are handed out in rising order. init builds the
// table and names the file, and process_wallet_created_data turns wallet output into messages
// through add_message. mark_message_done later moves them to their final state and has the
// transport drop its copy of a received one. Methods that take the wallet state save the file
// themselves after a change; those that work by id alone change memory only, so their effect
// reaches the file with a later save.
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.mms"

namespace mms
{
  // Leaves an inactive store without signers or a file name, in which save does nothing. The
  // transporter takes over ownership of the HTTP client.
  message_store::message_store(std::unique_ptr<larch::net_utils::http::abstract_http_client> http_client)
    : m_active(false),
      m_num_authorized_signers(0),
      m_num_required_signers(0),
      m_send_automatically(false),
      // No network until a group is started or read from its file.
      m_nettype(static_cast<cryptonote::network_type>(255)),
      m_signers(),
      m_messages(),
      m_next_id(1),
      m_filename(),
      m_transporter(std::move(http_client)),
      m_run(true)
  {
  }

  // The second argument is the translation context, so the texts of this namespace are looked up
  // under "tools::mms" and must be filed there.
  const char *tr(const char *str) { return i18n_translate(str, "tools::mms"); }

  namespace
  {
    uint64_t now_seconds() { return static_cast<uint64_t>(std::time(nullptr)); }

    // Appends one code point in its shortest UTF-8 form. The lead byte tells the length and each
    // further byte carries six bits.
    void append_utf8(std::string &out, uint32_t cp)
    {
      if (cp < 0x80)
        out += static_cast<char>(cp);
      else if (cp < 0x800)
      {
        // For example 0xE9 becomes C3 A9: the upper bits 0x03 go into the lead byte, the lower
        // six, 0x29, into the second.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
      else if (cp < 0x10000)
      {
        // For example 0x20AC becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
      else
      {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
  }

  const char *message_type_text(const message_type type)
  {
    switch (type)
    {
    case message_type::key_set: return tr("key set");
    case message_type::additional_key_set: return tr("additional key set");
    case message_type::multisig_sync_data: return tr("multisig sync data");
    case message_type::partially_signed_tx: return tr("partially signed tx");
    case message_type::fully_signed_tx: return tr("fully signed tx");
    case message_type::note: return tr("note");
    case message_type::signer_config: return tr("signer config");
    case message_type::auto_config_data: return tr("auto-config data");
    }
    // Reached when a number outside the enumeration was cast to the type. With no default label in
    // the switch, compilers can warn about an enumerator that has no text.
    return tr("unknown message type");
  }

  const char *message_direction_text(const message_direction direction)
  {
    switch (direction)
    {
    case message_direction::in: return tr("in");
    case message_direction::out: return tr("out");
    }
    return tr("unknown message direction");
  }

  const char *message_state_text(const message_state state)
  {
    switch (state)
    {
    case message_state::ready_to_send: return tr("ready to send");
    case message_state::sent: return tr("sent");
    case message_state::waiting: return tr("waiting");
    case message_state::processed: return tr("processed");
    case message_state::cancelled: return tr("cancelled");
    }
    return tr("unknown message state");
  }

  // Labels and addresses come from other signers and reach the console: a
  // control character could drive the terminal, and '<' '>' could pose as
  // the store's own markers. The decoder follows the lead bytes only, so an
  // overlong form decodes and is then written back in its shortest form.
  std::string clean_foreign_text(const std::string &text, const std::size_t max_length)
  {
    // The limit counts bytes, not characters, and applies before decoding.
    const std::string cut = text.substr(0, std::min(text.size(), max_length));
    std::string out;
    // No character gets longer on its way through, because the shortest form never exceeds the
    // bytes it was read from, so this reservation is enough.
    out.reserve(cut.size());
    for (std::size_t i = 0; i < cut.size();)
    {
      const unsigned char lead = static_cast<unsigned char>(cut[i]);
      std::size_t follow;
      uint32_t cp;
      if (lead < 0x80)
      {
        follow = 0;
        cp = lead;
      }
      else if ((lead & 0xE0) == 0xC0)
      {
        follow = 1;
        cp = lead & 0x1F;
      }
      else if ((lead & 0xF0) == 0xE0)
      {
        follow = 2;
        cp = lead & 0x0F;
      }
      else if ((lead & 0xF8) == 0xF0)
      {
        follow = 3;
        cp = lead & 0x07;
      }
      else
        return "(Illegal UTF-8 string)";
      // The subtraction cannot wrap, as i is below cut.size(). A sequence that runs past the end
      // rejects the whole text, not just its tail: "ab" followed by a lone C3 gives the
      // placeholder.
      if (cut.size() - i - 1 < follow)
        return "(Illegal UTF-8 string)";
      // Each following byte shifts in six bits: C3 A9 starts as 3 and ends as (3 << 6) | 0x29 =
      // 0xE9.
      for (std::size_t k = 1; k <= follow; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(cut[i + k]) & 0x3F);
      i += follow + 1;
      // Tests the decoded value and not the bytes, so a long spelling gains nothing: C0 BC decodes
      // to 0x3C, which is '<', and comes out as '?'. The range 0x80 to 0x9F holds the second block
      // of control characters.
      if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == '<' || cp == '>')
        cp = '?';
      append_utf8(out, cp);
    }
    return out;
  }

  // Starts a group from nothing: former signers and messages are dropped and ids begin at 1 again.
  // num_authorized_signers must be at least 1, because entry 0 is filled in right away and
  // set_signer throws for an index beyond the table.
  void message_store::init(const multisig_wallet_state &state, const std::string &own_label,
                           const std::string &own_transport_address, const uint32_t num_authorized_signers,
                           const uint32_t num_required_signers)
  {
    // Before anything changes: a store made here could never be saved.
    refuse_another_wallets_file(state.store_file_path);
    m_num_authorized_signers = num_authorized_signers;
    m_num_required_signers = num_required_signers;
    m_signers.clear();
    m_messages.clear();
    m_next_id = 1;
    // One entry per signer, in index order. Later accesses check an index against
    // m_num_authorized_signers and then use it on this vector, so the count and the vector's size
    // must stay equal.
    for (uint32_t i = 0; i < num_authorized_signers; ++i)
    {
      authorized_signer signer;
      signer.index = i;
      signer.own_signer = i == 0;
      m_signers.push_back(std::move(signer));
    }
    set_signer(state, 0, own_label, own_transport_address, state.address);
    m_nettype = state.nettype;
    m_active = true;
    // On a store that had no file name, the save inside set_signer did nothing. The first write is
    // the one below, with the network and the active flag already in place.
    m_filename = state.store_file_path;
    save(state);
  }

  // Changes just the fields that are given; an empty optional leaves the stored value as it is.
  // Texts are cleaned and cut on the way in, so what is stored can differ from what was passed.
  void message_store::set_signer(const multisig_wallet_state &state, const uint32_t index,
                                 const boost::optional<std::string> &label,
                                 const boost::optional<std::string> &transport_address,
                                 const boost::optional<cryptonote::account_public_address> account_address)
  {
    WALLET_THROW_IF(index >= m_num_authorized_signers, tools::error::wallet_internal_error,
                    "Invalid signer index " + std::to_string(index));
    authorized_signer &m = m_signers[index];
    if (label)
      m.label = clean_foreign_text(*label, 50);
    if (transport_address)
      m.transport_address = clean_foreign_text(*transport_address, 200);
    if (account_address)
    {
      // A raw address cannot show whether it was ever set, so this flag does, and
      // all_signers_configured relies on it.
      m.has_account_address = true;
      m.account_address = *account_address;
    }
    save(state);
  }

  const authorized_signer &message_store::get_signer(const uint32_t index) const
  {
    WALLET_THROW_IF(index >= m_num_authorized_signers, tools::error::wallet_internal_error,
                    "Invalid signer index " + std::to_string(index));
    return m_signers[index];
  }

  // On failure `index` keeps its old value, so the result has to be checked before it is used.
  bool message_store::get_signer_index_by_corvan_address(const cryptonote::account_public_address &corvan_address,
                                                         uint32_t &index) const
  {
    for (const authorized_signer &m : m_signers)
    {
      if (std::memcmp(&m.account_address, &corvan_address, sizeof(corvan_address)) == 0)
      {
        index = m.index;
        return true;
      }
    }
    MWARNING("No authorized signer with TessaldoVarnick address " << format_account_address(corvan_address));
    return false;
  }

  // The comparison is exact and the first match wins, so with two equal labels the lower index is
  // returned. Stored labels have been through clean_foreign_text, and a raw label that was altered
  // there will not match.
  bool message_store::get_signer_index_by_label(const std::string &label, uint32_t &index) const
  {
    for (const authorized_signer &m : m_signers)
    {
      if (m.label == label)
      {
        index = m.index;
        return true;
      }
    }
    MWARNING("No authorized signer with label " << label);
    return false;
  }

  // Demands label, transport address and account address of every signer, while
  // all_signers_labelled is content with the labels.
  bool message_store::all_signers_configured() const
  {
    for (const authorized_signer &m : m_signers)
      if (m.label.empty() || m.transport_address.empty() || !m.has_account_address)
        return false;
    return true;
  }

  bool message_store::all_signers_labelled() const
  {
    for (const authorized_signer &m : m_signers)
      if (m.label.empty())
        return false;
    return true;
  }

  // Fits label and transport address into max_width bytes for display. The label has priority, and
  // the address is added only if more than 10 bytes remain.
  std::string message_store::format_signer(const authorized_signer &signer, const uint32_t max_width) const
  {
    const std::size_t width = max_width;
    if (signer.label.size() > width)
      return signer.label.substr(0, width >= 2 ? width - 2 : 0) + "..";
    std::string s = signer.label;
    // With a width of 30 and the label "alice", 25 bytes remain. After ": " an address of up to 23
    // bytes fits whole; a longer one gives its first 21 bytes and "..", again 30 in total.
    const std::size_t avail = width - signer.label.size();
    if (!signer.transport_address.empty() && avail > 10)
    {
      s += ": ";
      if (signer.transport_address.size() <= avail - 2)
        s += signer.transport_address;
      else
        s += signer.transport_address.substr(0, avail - 4) + "..";
    }
    return s;
  }

  // The text depends on m_nettype, so it is meaningful only after the network has been set.
  std::string message_store::format_account_address(const cryptonote::account_public_address &address) const
  {
    return cryptonote::get_account_address_as_str(m_nettype, false, address);
  }

  // Creates a message, saves the store and returns the position in the list. That position shifts
  // when an earlier message is deleted; the id is the handle that lasts.
  size_t message_store::add_message(const multisig_wallet_state &state, const uint32_t signer_index,
                                    const message_type type, const message_direction direction,
                                    const std::string &content)
  {
    message m;
    m.id = m_next_id++;
    m.type = type;
    m.direction = direction;
    m.content = content;
    m.created = now_seconds();
    m.modified = m.created;
    m.sent = 0;
    m.signer_index = signer_index;
    // The direction fixes the starting state, and mark_message_done continues from it:
    // ready_to_send becomes sent, waiting becomes processed.
    m.state = direction == message_direction::out ? message_state::ready_to_send : message_state::waiting;
    m.wallet_transfer_count = static_cast<uint32_t>(state.owned_output_count);
    // Only additional key sets are exchanged in several rounds that must be told apart; other
    // types carry 0.
    m.round = type == message_type::additional_key_set ? state.multisig_rounds_passed : 0;
    m.signature_count = 0;
    m.hash = crypto::null_hash;
    m_messages.push_back(std::move(m));
    save(state);
    // `m` has been moved from, so the log line reads the stored element instead.
    const message &added = m_messages.back();
    MINFO("Added " << message_direction_text(direction) << " message " << added.id << " for signer "
                   << signer_index << " of type " << message_type_text(type));
    return m_messages.size() - 1;
  }

  // Searches by id, since ids and positions drift apart once messages are deleted. An unknown id
  // is logged and leaves `index` untouched; the overload below throws instead.
  bool message_store::get_message_index_by_id(const uint32_t id, size_t &index) const
  {
    for (size_t i = 0; i < m_messages.size(); ++i)
    {
      if (m_messages[i].id == id)
      {
        index = i;
        return true;
      }
    }
    MWARNING("No message found with an id of " << id);
    return false;
  }

  size_t message_store::get_message_index_by_id(const uint32_t id) const
  {
    size_t index = 0;
    const bool found = get_message_index_by_id(id, index);
    WALLET_THROW_IF(!found, tools::error::wallet_internal_error, "Invalid message id " + std::to_string(id));
    return index;
  }

  bool message_store::get_message_by_id(const uint32_t id, message &m) const
  {
    size_t index = 0;
    if (!get_message_index_by_id(id, index))
      return false;
    m = m_messages[index];
    return true;
  }

  message message_store::get_message_by_id(const uint32_t id) const
  {
    return m_messages[get_message_index_by_id(id)];
  }

  // The reference points into m_messages and is valid only until the list grows or shrinks.
  message &message_store::message_by_id_or_throw(const uint32_t id) { return m_messages[get_message_index_by_id(id)]; }

  bool message_store::has_message_of_type(const message_type type, const message_direction direction) const
  {
    for (const message &m : m_messages)
      if (m.type == type && m.direction == direction)
        return true;
    return false;
  }

  bool message_store::has_message_with_hash(const crypto::hash &hash) const
  {
    for (const message &m : m_messages)
      if (m.hash == hash)
        return true;
    return false;
  }

  // Removes the transport's copy and keeps the message in the list. A message without a transport
  // id has nothing to remove there.
  void message_store::delete_message_at_transport(const uint32_t id)
  {
    const message &m = m_messages[get_message_index_by_id(id)];
    if (!m.transport_id.empty())
      m_transporter.delete_message(m.transport_id);
  }

  // The transport copy goes first, while the entry with its transport id still exists. If that
  // call throws, the entry stays and the deletion can be tried again.
  void message_store::delete_message(const uint32_t id)
  {
    delete_message_at_transport(id);
    m_messages.erase(m_messages.begin() + get_message_index_by_id(id));
  }

  void message_store::remove_all_messages()
  {
    for (const message &m : m_messages)
      delete_message_at_transport(m.id);
    // Cleared only after the loop, so an exception from the transport leaves the list whole.
    m_messages.clear();
  }

  // Moves a message one step to its final state. In any other state only the modification time
  // changes, so a repeated call does not delete at the transport again.
  void message_store::mark_message_done(const uint32_t id)
  {
    message &m = message_by_id_or_throw(id);
    if (m.state == message_state::waiting)
    {
      // The transport copy is kept until the message has been used. If the removal throws, the
      // state is still waiting.
      delete_message_at_transport(id);
      m.state = message_state::processed;
    }
    else if (m.state == message_state::ready_to_send)
    {
      m.state = message_state::sent;
    }
    m.modified = now_seconds();
  }

  // Superseded messages are finished along with the consumed ones, so they do not stay waiting. An
  // unknown id throws and leaves the messages before it already marked.
  void message_store::mark_action_messages_done(const next_action &action)
  {
    for (const uint32_t id : action.consumed_ids)
      mark_message_done(id);
    for (const uint32_t id : action.superseded_ids)
      mark_message_done(id);
  }

  void message_store::process_wallet_created_data(const multisig_wallet_state &state, const message_type type,
                                                  const std::string &content)
  {
    switch (type)
    {
    case message_type::key_set:
    case message_type::additional_key_set:
    case message_type::multisig_sync_data:
      // Starts at 1 to leave out this wallet: with three signers, messages go to 1 and 2. Each one
      // is a separate entry with its own id and state.
      for (uint32_t i = 1; i < m_num_authorized_signers; ++i)
        add_message(state, i, type, message_direction::out, content);
      break;
    case message_type::partially_signed_tx:
      // With a threshold of 1 the creator's signature is the only one needed.
      add_message(state, 0,
                  m_num_required_signers == 1 ? message_type::fully_signed_tx : message_type::partially_signed_tx,
                  message_direction::in, content);
      break;
    case message_type::fully_signed_tx:
      // A transaction is filed as an incoming message of signer 0, so it starts out waiting in
      // this wallet and nothing is sent yet.
      add_message(state, 0, message_type::fully_signed_tx, message_direction::in, content);
      break;
    // Notes, signer configurations and auto-config data are not produced by the wallet through
    // this path, so they are refused.
    default:
      WALLET_THROW(tools::error::wallet_internal_error,
                   "Illegal message type " + std::to_string(static_cast<uint32_t>(type)));
    }
  }

  // set_options looks these options up by the same names as plain strings, so a name has to change
  // in both places.
  void message_store::init_options(boost::program_options::options_description &desc_params)
  {
    // PyBitmessage's own API defaults: a local endpoint and its stock login,
    // which the user replaces with the login configured in PyBitmessage.
    const command_line::arg_descriptor<std::string> arg_bitmessage_address = {
        "bitmessage-address", tr("Use PyBitmessage instance at URL <arg>"), "http://localhost:8442/", false};
    const command_line::arg_descriptor<std::string> arg_bitmessage_login = {
        "bitmessage-login", tr("Specify <arg> as username:password for PyBitmessage API"), "username:kelvomit", false};
    command_line::add_arg(desc_params, arg_bitmessage_address);
    command_line::add_arg(desc_params, arg_bitmessage_login);
  }

  // Expects both options to be present in `vm`; as<>() throws for a missing one.
  void message_store::set_options(const boost::program_options::variables_map &vm)
  {
    const std::string address = vm["bitmessage-address"].as<std::string>();
    std::string &login_text = const_cast<std::string &>(vm["bitmessage-login"].as<std::string>());
    // Copied before the original is wiped, as both hold the same text. The wipe reaches into the
    // map itself, so the login can be read from `vm` only once and a second call with the same map
    // would not find it.
    const larch::wipeable_string login(login_text);
    if (!login_text.empty())
      memwipe(&login_text[0], login_text.size());
    set_options(address, login);
  }

  void message_store::set_options(const std::string &bitmessage_address, const larch::wipeable_string &bitmessage_login)
  {
    m_transporter.set_options(bitmessage_address, bitmessage_login);
  }
}

namespace mms
{
  // Does nothing while no file name is set, which lets set_signer and add_message call it without
  // a check of their own.
  void message_store::save(const multisig_wallet_state &state)
  {
    if (!m_filename.empty())
      write_to_file(state, m_filename);
  }
}
