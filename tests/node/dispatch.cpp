/*
 * Answers the loopback node's HTTP requests: a table maps each path or JSON-RPC method to a
 * function that decodes the request, asks the chain and stores the reply. A request passes through
 * handle, which sends control traffic to the control object and records everything else, and then
 * through answer, which finds the entry, gets the control's plan and builds the reply. The plan
 * can replace the answer with a fault, cut or delay it, or change its fields. Requests and replies
 * are portable_storage trees, so overrides work on the tree after the chain has answered and
 * before it is encoded.
 */
#include "dispatch.h"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include "byte_slice.h"
#include "hex.h"
#include "span.h"
#include "storages/portable_storage.h"

namespace test_node
{
  namespace
  {
    using larch::serialization::portable_storage;
    using hsection = portable_storage::hsection;
    using namespace cryptonote;

    // One value per route serves both directions: the request body is parsed in this form and the
    // reply is encoded in it.
    enum class form
    {
      binary,
      json,
    };

    // A request's tree is built before its structure sees it: these caps
    // bound what a hostile body can make that cost. The largest honest
    // request, a block-id list or an output query, stays far below them.
    constexpr portable_storage::limits_t request_limits{1u << 20, 1u << 20, 1u << 20};

    enum class outcome
    {
      answered,  // the reply is complete, whatever its status says
      refused,   // the chain refused; the reply's "status" holds its reason
      bad_input, // the request does not fit its structure
    };

    // Decodes into the command's request, asks the chain, stores the reply
    // into `out` at `section`.
    using call_fn = std::function<outcome(portable_storage &in, hsection params, portable_storage &out,
                                          hsection section, std::string &status)>;

    // COMMAND cannot be deduced from the std::function parameter, so callers name it. That also
    // lets the generic lambdas of make_routes convert to a function with this command's exact
    // request and response types.
    template<class COMMAND>
    call_fn call(std::function<bool(const typename COMMAND::request &, typename COMMAND::response &)> answer)
    {
      return [answer](portable_storage &in, hsection params, portable_storage &out, hsection section,
                      std::string &status) {
        typename COMMAND::request req{};
        // A request that does not load ends here, before the chain is asked and with nothing
        // written to the reply.
        if (!req.load(in, params))
          return outcome::bad_input;
        typename COMMAND::response res{};
        const bool ok = answer(req, res);
        // The reply is stored even when the chain refused, so a path's caller can read the reason
        // in the body. The JSON-RPC side discards that tree and keeps only the status string.
        res.store(out, section);
        status = res.status;
        return ok ? outcome::answered : outcome::refused;
      };
    }

    struct route
    {
      form kind;
      call_fn fn;
    };

    http_reply error_reply(unsigned status, std::string text)
    {
      http_reply reply{};
      reply.status = status;
      reply.content_type = "text/plain";
      reply.body = std::move(text);
      return reply;
    }

    // The caller's tree is consumed as the whole body, so every override must already be applied.
    // A tree that cannot be written in binary becomes a plain-text 500 instead of a partial body.
    http_reply encode(portable_storage &out, form kind)
    {
      http_reply reply{};
      if (kind == form::binary)
      {
        larch::byte_slice bytes;
        if (!out.store_to_binary(bytes, 16 * 1024))
          return error_reply(500, "reply not encodable");
        reply.content_type = "application/octet-stream";
        reply.body.assign(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        return reply;
      }
      reply.content_type = "application/json";
      out.dump_as_json(reply.body, 0, false);
      return reply;
    }

    bool decode(portable_storage &in, form kind, const std::string &body)
    {
      if (kind == form::binary)
        return in.load_from_binary(larch::strspan<unsigned char>(body), &request_limits);
      return in.load_from_json(body);
    }

    // Shortens an array entry of any element type by n items and leaves an entry that is not an
    // array as it is. The size is compared first because the subtraction is unsigned: 5 items with
    // n = 2 leave 3, while 5 items with n = 9 leave 0 and do not wrap around.
    void drop_trailing(larch::serialization::storage_entry &entry, std::uint64_t n)
    {
      if (!std::holds_alternative<larch::serialization::array_entry>(entry))
        return;
      std::visit(
          [n](auto &arr) {
            arr.m_items.resize(arr.m_items.size() > n ? arr.m_items.size() - n : 0);
            // Resizing can invalidate iterators into the items, so the stored cursor is set again
            // from the resized container.
            arr.m_read_cursor = arr.m_items.end();
          },
          std::get<larch::serialization::array_entry>(entry).as_variant());
    }

    // `field` is what is left of the change's path below `at`.
    void apply_override(portable_storage &out, hsection at, std::string field, const field_override &change)
    {
      // A path is taken one name at a time. With "headers.1.depth" the name is "headers" and the
      // step is "1"; the call then recurs into the second section of that array with "depth" left,
      // which has no dot and is set there.
      const std::size_t dot = field.find('.');
      if (dot == std::string::npos)
      {
        // Without a drop count the value is written whether or not the field was there. With one,
        // a missing field stays missing.
        if (change.drop_last == 0)
          out.set_value(field, change.value, at);
        else if (larch::serialization::storage_entry *entry = out.find_storage_entry(field, at))
          drop_trailing(*entry, change.drop_last);
        return;
      }
      const std::string name = field.substr(0, dot);
      std::string rest = field.substr(dot + 1);
      const std::size_t step_end = rest.find('.');
      const std::string step = rest.substr(0, step_end);
      const bool every = step == "*";
      const bool one = !step.empty() && step.find_first_not_of("0123456789") == std::string::npos;
      // A star or a number counts as an array step only when another dot follows it. In "a.1"
      // nothing follows, so "1" is an ordinary field name inside section "a".
      if (step_end != std::string::npos && (every || one))
      {
        rest.erase(0, step_end + 1);
        const std::size_t wanted = one ? std::stoul(step) : 0;
        hsection child = nullptr;
        const auto arr = out.get_first_section(name, child, at);
        if (!arr)
          return;
        std::size_t n = 0;
        // Sections can only be walked in order, so a numbered step counts up to its index. An
        // index past the end, such as 5 in an array of 2, matches nothing and changes nothing.
        do
        {
          if (every || n == wanted)
            apply_override(out, child, rest, change);
          ++n;
        } while (out.get_next_section(arr, child));
        return;
      }
      // Missing sections on the way are created, so an override can add a nested field that the
      // chain's reply did not have.
      if (hsection next = out.open_section(name, at, true))
        apply_override(out, next, rest, change);
    }

    // The shift runs before the overrides, so an explicit override of "start_height" wins over it.
    // Later overrides in the list see the changes of earlier ones.
    void apply_overrides(portable_storage &out, hsection section, const call_plan &plan)
    {
      if (plan.start_height_shift != 0)
      {
        std::uint64_t start = 0;
        if (out.get_value("start_height", start, section))
        {
          // The sum is signed so that a negative shift can be held at zero: a start of 100 shifted
          // by -5 gives 95, and a start of 3 shifted by -10 gives 0. A reply without the field is
          // left alone.
          const std::int64_t shifted = static_cast<std::int64_t>(start) + plan.start_height_shift;
          out.set_value("start_height", static_cast<std::uint64_t>(std::max<std::int64_t>(0, shifted)), section);
        }
      }
      for (const field_override &change : plan.overrides)
        apply_override(out, section, change.field, change);
    }

    // A paid reply's group of fields, alone: what a busy or paying node says.
    void status_only(portable_storage &out, hsection section, const char *status)
    {
      out.set_value("status", std::string{status}, section);
      out.set_value("untrusted", false, section);
    }

    // What the chain's answer to a call turned out to be: a refusal of the
    // request itself goes back as it is, whatever faults the rules plan.
    struct answered
    {
      http_reply reply;
      bool request_refused = false;
    };

    // The faults of a control rule: some stand in for the answer, which is
    // then never asked for, and a cut body is laid over it.
    template <class Section, class Answer>
    http_reply planned_reply(const call_plan &plan, std::string &rpc_status, portable_storage &out,
                             Section status_section, form kind, Answer answer)
    {
      http_reply reply{};
      // An empty fault compares unequal to every kind, so a plan without one falls through to the
      // real answer.
      if (plan.fault == fault_kind::http_500)
        reply = error_reply(500, "Internal Server Error");
      else if (plan.fault == fault_kind::no_reply)
        reply.how = http_reply::delivery::no_reply;
      else if (plan.fault == fault_kind::busy || plan.fault == fault_kind::payment_required)
      {
        rpc_status = plan.fault == fault_kind::busy ? CORE_RPC_STATUS_BUSY : CORE_RPC_STATUS_PAYMENT_REQUIRED;
        // The section is asked for through a callable and only on this branch. For JSON-RPC,
        // opening it creates "result" in the reply, which must not appear next to an "error"
        // object.
        status_only(out, status_section(), rpc_status.c_str());
        reply = encode(out, kind);
      }
      else
      {
        answered a = answer();
        // Returned before the cut and the delay below, so a request that does not fit its
        // structure gets its error whole and at once.
        if (a.request_refused)
          return std::move(a.reply);
        reply = std::move(a.reply);
        if (plan.fault == fault_kind::truncated)
          reply.how = http_reply::delivery::truncated;
      }
      reply.delay = plan.delay;
      return reply;
    }

    // Routes are matched without the query: "/get_info?x=1" is looked up as "/get_info".
    std::string path_of(const std::string &target)
    {
      const std::size_t query = target.find('?');
      return query == std::string::npos ? target : target.substr(0, query);
    }

  }

  // The paths and methods, built once per dispatcher over its chain.
  struct dispatcher::routes
  {
    std::map<std::string, route> paths;
    std::map<std::string, call_fn> methods;
  };

  namespace
  {
    // `c` is only called through, never here: the name lists are built
    // without a chain.
    std::unique_ptr<dispatcher::routes> make_routes(chain *c)
    {
      // The functions keep the bare chain pointer, so the chain has to outlive the table whenever
      // its entries are called.
      auto table = std::make_unique<dispatcher::routes>();
      dispatcher::routes &r = *table;
#define TEST_NODE_BIND(member) [c](const auto &req, auto &res) { return c->member(req, res); }
      r.paths["/getblocks.bin"] = {form::binary, call<COMMAND_RPC_GET_BLOCKS_FAST>(TEST_NODE_BIND(get_blocks))};
      r.paths["/gethashes.bin"] = {form::binary, call<COMMAND_RPC_GET_HASHES_FAST>(TEST_NODE_BIND(get_hashes))};
      r.paths["/getblocks_by_height.bin"] = {
        form::binary, call<COMMAND_RPC_GET_BLOCKS_BY_HEIGHT>(TEST_NODE_BIND(get_blocks_by_height))};
      r.paths["/get_outs.bin"] = {form::binary, call<COMMAND_RPC_GET_OUTPUTS_BIN>(TEST_NODE_BIND(get_outs))};
      r.paths["/get_output_distribution.bin"] = {
        form::binary, call<COMMAND_RPC_GET_OUTPUT_DISTRIBUTION>(TEST_NODE_BIND(get_output_distribution))};
      r.paths["/get_info"] = {form::json, call<COMMAND_RPC_GET_INFO>(TEST_NODE_BIND(get_info))};
      r.paths["/gettransactions"] = {form::json, call<COMMAND_RPC_GET_TRANSACTIONS>(TEST_NODE_BIND(get_transactions))};
      r.paths["/is_key_image_spent"] = {form::json,
                                        call<COMMAND_RPC_IS_KEY_IMAGE_SPENT>(TEST_NODE_BIND(is_key_image_spent))};
      // JSON in both directions despite the name.
      r.paths["/get_transaction_pool_hashes.bin"] = {
        form::json, call<COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN>(TEST_NODE_BIND(get_transaction_pool_hashes))};
      r.paths["/sendrawtransaction"] = {form::json, call<COMMAND_RPC_SEND_RAW_TX>(TEST_NODE_BIND(send_raw_transaction))};
      r.paths["/start_mining"] = {form::json, call<COMMAND_RPC_START_MINING>(TEST_NODE_BIND(start_mining))};
      r.paths["/stop_mining"] = {form::json, call<COMMAND_RPC_STOP_MINING>(TEST_NODE_BIND(stop_mining))};
      r.paths["/mining_status"] = {form::json, call<COMMAND_RPC_MINING_STATUS>(TEST_NODE_BIND(mining_status))};
      r.paths["/save_bc"] = {form::json, call<COMMAND_RPC_SAVE_BC>(TEST_NODE_BIND(save_bc))};
      // The node knows no peers: a test that needs some overrides "white" or "gray".
      r.paths["/get_public_nodes"] = {form::json, call<COMMAND_RPC_GET_PUBLIC_NODES>([](const auto &, auto &res) {
                                        res.status = CORE_RPC_STATUS_OK;
                                        return true;
                                      })};

      r.methods["get_info"] = call<COMMAND_RPC_GET_INFO>(TEST_NODE_BIND(get_info));
      r.methods["get_version"] = call<COMMAND_RPC_GET_VERSION>(TEST_NODE_BIND(get_version));
      r.methods["hard_fork_info"] = call<COMMAND_RPC_HARD_FORK_INFO>(TEST_NODE_BIND(hard_fork_info));
      r.methods["get_fee_estimate"] = call<COMMAND_RPC_GET_BASE_FEE_ESTIMATE>(TEST_NODE_BIND(get_fee_estimate));
      r.methods["get_output_histogram"] =
        call<COMMAND_RPC_GET_OUTPUT_HISTOGRAM>(TEST_NODE_BIND(get_output_histogram));
      r.methods["get_output_distribution"] =
        call<COMMAND_RPC_GET_OUTPUT_DISTRIBUTION>(TEST_NODE_BIND(get_output_distribution));
      r.methods["get_txpool_backlog"] =
        call<COMMAND_RPC_GET_TRANSACTION_POOL_BACKLOG>(TEST_NODE_BIND(get_txpool_backlog));
      r.methods["getblockheaderbyheight"] =
        call<COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT>(TEST_NODE_BIND(get_block_header_by_height));
      r.methods["getblockheadersrange"] =
        call<COMMAND_RPC_GET_BLOCK_HEADERS_RANGE>(TEST_NODE_BIND(get_block_headers_range));
      // Access is free: no credits are asked for or granted, which a test
      // turns into a paying node by overriding the price fields.
      r.methods["rpc_access_info"] = call<COMMAND_RPC_ACCESS_INFO>([c](const auto &, auto &res) {
        res.status = CORE_RPC_STATUS_OK;
        res.height = c->height();
        return true;
      });
      r.methods["rpc_access_submit_nonce"] = call<COMMAND_RPC_ACCESS_SUBMIT_NONCE>([](const auto &, auto &res) {
        res.status = CORE_RPC_STATUS_OK;
        return true;
      });
#undef TEST_NODE_BIND
      return table;
    }
  }

  dispatcher::dispatcher(chain &node_chain, control &node_control)
    : m_control(node_control), m_routes(make_routes(&node_chain))
  {}

  // The routes type is completed in this file, so the destructor that destroys the table is
  // defined here too.
  dispatcher::~dispatcher() = default;

  std::vector<std::string> dispatcher::paths()
  {
    std::vector<std::string> out;
    // The null chain is only captured by the functions, and none of them is called here. Names
    // come out in the map's sorted order, with the JSON-RPC path added last because answer handles
    // it outside the table.
    const auto table = make_routes(nullptr);
    for (const auto &p : table->paths)
      out.push_back(p.first);
    out.push_back("/json_rpc");
    return out;
  }

  std::vector<std::string> dispatcher::json_rpc_methods()
  {
    std::vector<std::string> out;
    const auto table = make_routes(nullptr);
    for (const auto &m : table->methods)
      out.push_back(m.first);
    return out;
  }

  http_reply dispatcher::handle(const http_request &request)
  {
    const std::string path = path_of(request.target);
    // Control requests return before a record is made, so they do not appear among the recorded
    // calls.
    if (path == "/control")
      return m_control.handle(request);

    call_record record{};
    record.path = path;
    record.request_hex = larch::to_hex::string(larch::strspan<std::uint8_t>(request.body));
    http_reply reply = answer(path, request, record);
    // A dropped connection has no HTTP status, so it is recorded as 0.
    record.http_status = reply.how == http_reply::delivery::no_reply ? 0 : reply.status;
    m_control.record(std::move(record));
    return reply;
  }

  http_reply dispatcher::answer(const std::string &path, const http_request &request, call_record &record)
  {
    std::string &rpc_method = record.method;
    std::string &rpc_status = record.rpc_status;
    if (request.method != "POST" && request.method != "GET")
      return error_reply(405, "Method Not Allowed");

    const routes &table = *m_routes;
    portable_storage in;
    portable_storage out;

    if (path != "/json_rpc")
    {
      const auto found = table.paths.find(path);
      if (found == table.paths.end())
        return error_reply(404, "Not Found");
      const route &r = found->second;
      if (!decode(in, r.kind, request.body))
        return error_reply(400, "Bad Request: the body does not parse");

      // The plan is asked for only once the route is known and the body has parsed; the 405, 404
      // and 400 replies above are sent whatever the rules say.
      const call_plan plan = m_control.plan(path, {});
      if (plan.fault)
        record.fault = fault_kind_name(*plan.fault);
      return planned_reply(plan, rpc_status, out, [&] { return out.root(); }, r.kind, [&]() -> answered {
        // Only a misfit request is singled out. A refusal by the chain is encoded like a success,
        // with its reason in "status", and overrides apply to it too.
        if (r.fn(in, in.root(), out, out.root(), rpc_status) == outcome::bad_input)
          return {error_reply(400, "Bad Request: the body does not fit the request"), true};
        apply_overrides(out, out.root(), plan);
        // Read back after the overrides, so the record shows the status that the client receives.
        out.get_value("status", rpc_status, out.root());
        return {encode(out, r.kind)};
      });
    }

    // JSON-RPC 2.0: errors of the envelope come back as error objects with
    // status 200, as a daemon's do.
    out.set_value("jsonrpc", std::string{"2.0"}, nullptr);
    // Writes into the shared reply tree, which already holds the version and, once read, the id.
    // The message doubles as the recorded status.
    const auto rpc_error = [&](std::int64_t code, const std::string &message) {
      hsection error = out.open_section("error", nullptr, true);
      out.set_value("code", code, error);
      out.set_value("message", message, error);
      rpc_status = message;
      return encode(out, form::json);
    };
    if (!in.load_from_json(request.body))
      return rpc_error(json_rpc_parse_error, "Parse error");
    larch::serialization::storage_entry id;
    // Copied as a raw entry, so the id returns with the type it came in. This happens before the
    // method is checked, so the errors that follow carry it as well.
    if (in.get_value("id", id, nullptr))
      out.set_value("id", id, nullptr);
    const larch::serialization::storage_entry *method = in.find_storage_entry("method", in.root());
    if (!method || !std::holds_alternative<std::string>(*method))
      return rpc_error(json_rpc_invalid_request, "Invalid Request");
    rpc_method = std::get<std::string>(*method);
    const auto found = table.methods.find(rpc_method);
    if (found == table.methods.end())
      return rpc_error(json_rpc_method_not_found, "Method not found");
    hsection params = in.open_section("params", nullptr, false);
    if (!params)
    {
      // A method without fields may leave "params" out; anything but an
      // object in its place is refused.
      if (in.find_storage_entry("params", in.root()))
        return rpc_error(json_rpc_invalid_params, "Invalid params");
      // An absent "params" becomes an empty section, which gives the command's load a section to
      // read from.
      params = in.open_section("params", nullptr, true);
    }

    const call_plan plan = m_control.plan(path, rpc_method);
    if (plan.fault)
      record.fault = fault_kind_name(*plan.fault);
    const auto result_section = [&] { return out.open_section("result", nullptr, true); };
    return planned_reply(plan, rpc_status, out, result_section, form::json, [&]() -> answered {
      // Built apart, so that a refusal carries no half-filled result.
      portable_storage result;
      const outcome o = found->second(in, params, result, result.root(), rpc_status);
      if (o == outcome::bad_input)
        return {rpc_error(json_rpc_invalid_params, "Invalid params"), true};
      // Not marked as a refused request, so a planned cut or delay still applies to this error,
      // while overrides do not. An empty status gives the message "Failed".
      if (o == outcome::refused)
        return {rpc_error(json_rpc_refused, rpc_status.empty() ? std::string{"Failed"} : rpc_status)};
      apply_overrides(result, result.root(), plan);
      result.get_value("status", rpc_status, result.root());
      // The "result" section is opened only now that no error can follow, and the finished
      // top-level entries are copied into it.
      hsection section = result_section();
      for (auto &entry : result.root()->m_entry_map)
        out.set_value(entry.first, entry.second, section);
      return {encode(out, form::json)};
    });
  }
}
