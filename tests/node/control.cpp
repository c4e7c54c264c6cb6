/*
 * Answers the JSON-RPC calls by which a test steers the node. A request body enters at handle,
 * which checks the envelope and passes the method to run; run either acts on the chain or stores a
 * rule in one of four lists. Those rules take effect later, when plan is asked about a daemon call
 * and collects the fault, delay, height shift and reply changes that match it, using up their
 * counts. Calls passed to record build the log that get_call_log returns.
 */
#include "control.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "hex.h"
#include "span.h"

namespace test_node
{
  namespace
  {
    using larch::serialization::portable_storage;
    using hsection = portable_storage::hsection;
    using namespace control_rpc;

    // Ties a fault kind to the text that names it in a "fail" call.
    struct named_fault
    {
      const char *name;
      fault_kind kind;
    };
    // Parsing, naming and the help text all read this one table. A kind without a row cannot be
    // chosen by a "fail" call and is named "unknown".
    constexpr named_fault fault_names[] = {
      {"http_500", fault_kind::http_500},
      {"busy", fault_kind::busy},
      {"payment_required", fault_kind::payment_required},
      {"no_reply", fault_kind::no_reply},
      {"truncated", fault_kind::truncated},
    };

    std::string hex_of(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

    bool hash_of(const std::string &text, crypto::hash &out, std::string &error)
    {
      if (!larch::from_hex::to_buffer(larch::as_mut_byte_span(out), larch::strspan<char>(text)))
      {
        error = "not a 32-byte hex hash: \"" + text + "\"";
        return false;
      }
      return true;
    }

    // The tail of a rule list keeps its order: faults are served first set,
    // first served.
    template<class F>
    void consume_matches(std::vector<F> &rules, const std::string &path, const std::string &method, bool first_only,
                         const std::function<void(const F &)> &use)
    {
      // The loop header has no increment because erase already returns the next rule; stepping
      // again would skip one.
      for (auto it = rules.begin(); it != rules.end();)
      {
        if (!it->matches(path, method))
        {
          ++it;
          continue;
        }
        // The rule is used before its count is touched, since erasing it would leave the reference
        // dangling.
        use(*it);
        // A remaining count of 0 means no limit, and testing it first keeps the decrement from
        // running on it. A rule set with count 2 drops to 1 at its first match and stays, then
        // reaches 0 at the second and is erased; one set with 0 stays until a reset.
        if (it->remaining != 0 && --it->remaining == 0)
          it = rules.erase(it);
        else
          ++it;
        // Later matching rules keep their full counts and wait for later calls.
        if (first_only)
          return;
      }
    }

    http_reply json_reply(portable_storage &out)
    {
      http_reply reply{};
      reply.content_type = "application/json";
      out.dump_as_json(reply.body, 0, false);
      return reply;
    }

    // Adds the error beside what the caller has already put in the reply, the "jsonrpc" field and,
    // once read, the "id".
    http_reply envelope_error(portable_storage &out, std::int64_t code, const std::string &message)
    {
      hsection error = out.open_section("error", nullptr, true);
      out.set_value("code", code, error);
      out.set_value("message", message, error);
      return json_reply(out);
    }
  }

  bool fault_kind_from_string(const std::string &text, fault_kind &kind)
  {
    for (const named_fault &f : fault_names)
    {
      if (text == f.name)
      {
        kind = f.kind;
        return true;
      }
    }
    return false;
  }

  const char *fault_kind_name(fault_kind kind)
  {
    for (const named_fault &f : fault_names)
      if (f.kind == kind)
        return f.name;
    return "unknown";
  }

  std::string control_methods_help()
  {
    std::string faults;
    // The separator goes in front of each name but the first, giving "http_500, busy,
    // payment_required" and so on.
    for (const named_fault &f : fault_names)
      faults += (faults.empty() ? "" : ", ") + std::string{f.name};
    // The shared opening of the help for the five methods that set a rule.
    const std::string rule = "the next \"count\" (1; 0: all) calls of \"path\" (and \"method\") ";
    // In the order run() tries them, so that one added there and missed here
    // shows at a glance.
    const std::pair<const char *, std::string> methods[] = {
      {"mine", "\"count\" blocks (1) paid to \"address\"; the first takes the pool unless \"include_pool\" is false"},
      {"mint", "one block paying \"amounts\" to \"address\", one output each (--chain memory only)"},
      {"pop", "takes \"count\" blocks (1) off the top of the chain"},
      {"get_block_id", "the id of the block at \"height\", and the chain's height"},
      {"set_timestamps", "stamps the next block \"next_timestamp\", each after it \"spacing\" (120) later; 0: the clock"},
      {"set_daemon_time", "sets the node's clock to \"now\"; 0: the wall clock"},
      {"add_tx", "puts \"tx_as_hex\" in the pool, and with \"next_block\" in the next block mined"},
      {"hold_tx", "keeps pool transaction \"tx_hash\" out of the blocks mined"},
      {"release_tx", "lets held \"tx_hash\" into the blocks mined again"},
      {"drop_tx", "removes \"tx_hash\" from the pool"},
      {"mark_double_spend", "sets the double-spend flag of pool transaction \"tx_hash\" to \"seen\" (true)"},
      {"set_tx_reply_form", "serves transactions in \"form\": as_requested, whole, split or pruned"},
      {"fail", rule + "fail as \"kind\": " + faults},
      {"delay", rule + "wait \"ms\" before their reply"},
      {"shift_start_height", rule + "answer their \"start_height\" moved by \"shift\""},
      {"override", rule + "answer \"value\" in \"field\" (dotted: \"a.b\", \"outs.*.key\", \"outs.3.unlocked\")"},
      {"trim", rule + "answer the array \"field\" without its last \"drop\" elements"},
      {"reset", "drops every rule: fail, delay, shift_start_height, override, trim"},
      {"get_call_log", "every daemon call the node saw, as \"calls\""},
      {"clear_call_log", "empties that log"},
    };
    std::string text =
      "\"/control\" on the same port takes JSON-RPC 2.0 calls, "
      "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":...,\"params\":{...}}:\n";
    for (const auto &m : methods)
    {
      std::string name = m.first;
      // Pads the names so that the descriptions line up at column 20. The size plus one is there
      // for a name of 20 characters or more, which resize would otherwise cut short or leave
      // touching its description; "shift_start_height", at 18, gets two spaces.
      name.resize(std::max<std::size_t>(name.size() + 1, 20), ' ');
      text += "  " + name + m.second + "\n";
    }
    return text;
  }

  control::control(chain &node_chain, cryptonote::network_type nettype) : m_chain(node_chain), m_nettype(nettype) {}

  // Each question uses up rule counts, so this must be asked just once per daemon call. A call
  // gets at most one fault, one delay and one shift, each from the oldest matching rule, but all
  // of the matching overrides in the order they were set. Two "fail" rules of count 1 on the same
  // path therefore hit two calls in a row, while two overrides of count 1 both change the first
  // call.
  call_plan control::plan(const std::string &path, const std::string &method)
  {
    call_plan plan{};
    consume_matches<rule>(m_faults, path, method, true, [&](const rule &r) { plan.fault = r.fault; });
    consume_matches<rule>(m_delays, path, method, true, [&](const rule &r) { plan.delay = r.delay; });
    consume_matches<rule>(m_shifts, path, method, true, [&](const rule &r) { plan.start_height_shift = r.shift; });
    consume_matches<rule>(m_overrides, path, method, false,
                          [&](const rule &r) { plan.overrides.push_back(r.change); });
    return plan;
  }

  void control::record(call_record record)
  {
    // Numbers keep rising for the life of the object: clear_call_log empties the list but does not
    // restart the sequence, so a number is not reused after a clear.
    record.seq = m_next_seq++;
    m_calls.push_back(std::move(record));
  }

  http_reply control::handle(const http_request &request)
  {
    portable_storage out;
    out.set_value("jsonrpc", std::string{"2.0"}, nullptr);

    portable_storage in;
    // Without a parsed body there is no id to read, so this error goes out without one.
    if (!in.load_from_json(request.body))
      return envelope_error(out, -32700, "Parse error");
    larch::serialization::storage_entry id;
    // The id is copied as a raw entry, which returns it in the type the caller used. It is read
    // ahead of the remaining checks so that their errors carry it too.
    if (in.get_value("id", id, nullptr))
      out.set_value("id", id, nullptr);

    std::string method;
    // Looks at the stored type itself, so that a method given as a number counts as an invalid
    // request.
    const larch::serialization::storage_entry *method_entry = in.find_storage_entry("method", in.root());
    if (!method_entry || !std::holds_alternative<std::string>(*method_entry))
      return envelope_error(out, -32600, "Invalid Request");
    method = std::get<std::string>(*method_entry);

    hsection params = in.open_section("params", nullptr, false);
    // Opened without creating, so a null section means that "params" is either absent or not an
    // object. The lookup below tells the two apart: a value of another type is refused, while an
    // absent one becomes an empty section, so that run has a section to load from in either case.
    if (!params)
    {
      if (in.find_storage_entry("params", in.root()))
        return envelope_error(out, -32602, "Invalid params");
      params = in.open_section("params", nullptr, true);
    }

    // The result is built in its own storage: a refusal must not leave half
    // a result beside the error.
    portable_storage result_storage;
    std::string error;
    bool ran = false;
    try
    {
      // The load helper in run reports params that do not fit by throwing, and other exceptions
      // from the method end up in the same catch. All of them become a -32602 reply.
      ran = run(method, in, params, result_storage, result_storage.root(), error);
    }
    catch (const std::exception &e)
    {
      error = std::string{"Invalid params: "} + e.what();
    }
    // The code is chosen by comparing the text with the one run sets at its very end. The two
    // strings must stay identical, or an unknown method would be reported as -32602.
    if (!ran)
      return envelope_error(out, error == "Method not found" ? -32601 : -32602, error);

    hsection result = out.open_section("result", nullptr, true);
    for (auto &entry : result_storage.root()->m_entry_map)
      out.set_value(entry.first, entry.second, result);
    // Added for every method that succeeds, so one that stores nothing, such as "reset", still
    // answers with a result holding its status.
    out.set_value("status", std::string{cryptonote::CORE_RPC_STATUS_OK}, result);
    return json_reply(out);
  }

  // Tries the method names one after another. A branch returns true with its fields stored in
  // result, or false with error set; params that do not fit leave by an exception instead. Results
  // go to a separate storage that handle copies only on success.
  bool control::run(const std::string &method, portable_storage &in, hsection params, portable_storage &out,
                    hsection result, std::string &error)
  {
    // Throwing spares each branch a check of its own; handle turns the exception into the error
    // reply.
    const auto load = [&](auto &p) {
      if (!p.load_fields(in, params))
        throw std::runtime_error("params do not fit " + method);
    };
    // The common answer of "mine", "mint" and "pop". It reads the chain after the change, so
    // height and top block are the new ones: at height 11 the top block is number 10. A pop passes
    // no ids and gets an empty list.
    const auto chain_state = [&](std::vector<crypto::hash> ids) {
      chain_result r{};
      r.height = m_chain.height();
      for (const crypto::hash &h : ids)
        r.block_ids.push_back(hex_of(h));
      r.top_block_id = hex_of(m_chain.block_id(r.height - 1));
      r.store(out, result);
      return true;
    };

    const auto address_of = [&](const std::string &text, cryptonote::account_public_address &address) {
      cryptonote::address_parse_info info{};
      if (!cryptonote::get_account_address_from_str(info, m_nettype, text))
      {
        error = "not an address of this network: \"" + text + "\"";
        return false;
      }
      address = info.address;
      return true;
    };

    if (method == "mine")
    {
      mine_params p{};
      load(p);
      cryptonote::account_public_address address{};
      if (!address_of(p.address, address))
        return false;
      std::vector<crypto::hash> ids;
      if (!m_chain.mine(p.count, address, p.include_pool, ids, error))
        return false;
      return chain_state(std::move(ids));
    }
    if (method == "mint")
    {
      mint_params p{};
      load(p);
      cryptonote::account_public_address address{};
      if (!address_of(p.address, address))
        return false;
      crypto::hash id{};
      if (!m_chain.mint(address, p.amounts, id, error))
        return false;
      return chain_state({id});
    }
    if (method == "pop")
    {
      pop_params p{};
      load(p);
      if (!m_chain.pop(p.count, error))
        return false;
      return chain_state({});
    }
    if (method == "get_block_id")
    {
      block_id_params p{};
      load(p);
      block_id_result r{};
      r.height = m_chain.height();
      // The height counts blocks from 0, so at height 11 the last valid request is 10. The check
      // comes before the lookup, which is then asked only for a height below the chain's.
      if (p.height >= r.height)
      {
        error = "no block at height " + std::to_string(p.height);
        return false;
      }
      r.block_id = hex_of(m_chain.block_id(p.height));
      r.store(out, result);
      return true;
    }
    if (method == "set_timestamps")
    {
      timestamps_params p{};
      load(p);
      m_chain.set_block_timestamps(p.next_timestamp, p.spacing);
      return true;
    }
    if (method == "set_daemon_time")
    {
      daemon_time_params p{};
      load(p);
      m_chain.set_daemon_time(p.now);
      return true;
    }
    if (method == "add_tx")
    {
      add_tx_params p{};
      load(p);
      std::string blob;
      if (!larch::from_hex::to_string(blob, larch::strspan<char>(p.tx_as_hex)))
      {
        error = "tx_as_hex is not hex";
        return false;
      }
      tx_result r{};
      crypto::hash txid{};
      // The flag only selects the placement: true asks for the next mined block, false for the
      // pool alone.
      if (!m_chain.add_transaction(blob, p.next_block ? tx_placement::next_block : tx_placement::pool, txid, error))
        return false;
      r.tx_hash = hex_of(txid);
      r.store(out, result);
      return true;
    }
    // These four take the same parameters and need a decoded hash before they reach the chain. The
    // "seen" value matters only to "mark_double_spend".
    if (method == "hold_tx" || method == "release_tx" || method == "drop_tx" || method == "mark_double_spend")
    {
      pool_tx_params p{};
      load(p);
      crypto::hash txid{};
      if (!hash_of(p.tx_hash, txid, error))
        return false;
      if (method == "hold_tx")
        return m_chain.hold_pool_tx(txid, error);
      if (method == "release_tx")
        return m_chain.release_pool_tx(txid, error);
      if (method == "drop_tx")
        return m_chain.drop_pool_tx(txid, error);
      return m_chain.mark_double_spend_seen(txid, p.seen, error);
    }
    if (method == "set_tx_reply_form")
    {
      tx_reply_form_params p{};
      load(p);
      static const std::pair<const char *, tx_reply_form> forms[] = {
        {"as_requested", tx_reply_form::as_requested},
        {"whole", tx_reply_form::whole},
        {"split", tx_reply_form::split},
        {"pruned", tx_reply_form::pruned},
      };
      // Names must match exactly, including case; "Whole" falls through to the error. A form added
      // to this list also needs a mention in the help text.
      for (const auto &f : forms)
      {
        if (p.form == f.first)
        {
          m_chain.set_tx_reply_form(f.second);
          return true;
        }
      }
      error = "unknown reply form \"" + p.form + "\"";
      return false;
    }
    // The five rule methods share one parameter set and the path check. Each branch then fills in
    // its own part and appends the rule as its last step, so a refused call leaves the lists as
    // they were.
    if (method == "fail" || method == "delay" || method == "shift_start_height" || method == "override" ||
        method == "trim")
    {
      rule_params p{};
      load(p);
      if (p.path.empty() || p.path.front() != '/')
      {
        error = "a rule needs a path";
        return false;
      }
      rule r{};
      r.path = p.path;
      r.method = p.method;
      // The count goes in unchanged, so a request for 0 gives a rule that plan never uses up.
      r.remaining = p.count;
      if (method == "fail")
      {
        if (!fault_kind_from_string(p.kind, r.fault))
        {
          error = "unknown fault kind \"" + p.kind + "\"";
          return false;
        }
        m_faults.push_back(std::move(r));
      }
      else if (method == "delay")
      {
        r.delay = std::chrono::milliseconds{p.ms};
        m_delays.push_back(std::move(r));
      }
      else if (method == "shift_start_height")
      {
        r.shift = p.shift;
        m_shifts.push_back(std::move(r));
      }
      else if (method == "trim")
      {
        if (p.field.empty() || p.drop == 0)
        {
          error = "a trim needs \"field\" and \"drop\"";
          return false;
        }
        // A trim is kept as a reply change in the same list as the overrides, so the two kinds
        // reach the plan in the order they were set. With "drop" 2, drop_last is 2 and no
        // replacement value is stored.
        r.change.field = p.field;
        r.change.drop_last = p.drop;
        m_overrides.push_back(std::move(r));
      }
      else
      {
        // The value is taken from the params as a raw entry, because its type depends on the field
        // being replaced and cannot be fixed in the parameter struct.
        if (p.field.empty() || !in.get_value("value", r.change.value, params))
        {
          error = "an override needs \"field\" and \"value\"";
          return false;
        }
        r.change.field = p.field;
        m_overrides.push_back(std::move(r));
      }
      return true;
    }
    if (method == "reset")
    {
      // Only rules go. The call log, the block timestamps, the daemon clock and the transaction
      // reply form keep what earlier calls set.
      m_faults.clear();
      m_delays.clear();
      m_shifts.clear();
      m_overrides.clear();
      return true;
    }
    if (method == "get_call_log")
    {
      call_log_result r{};
      // The log is copied, so reading it does not empty it and a second call returns the same
      // entries plus any recorded since.
      r.calls = m_calls;
      r.store(out, result);
      return true;
    }
    if (method == "clear_call_log")
    {
      m_calls.clear();
      return true;
    }
    // Reached when no branch above took the name; handle looks for exactly this text to pick the
    // error code.
    error = "Method not found";
    return false;
  }
}
