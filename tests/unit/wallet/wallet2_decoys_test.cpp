// Rings for the inputs of a transaction, fetched from the loopback test node:
// what the wallet asks for, what it makes of the node's answers and of the
// answers the node's "/control" scripts in their place.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_records.h"
#include "common/temp_folder.h"
#include "hex.h"
#include "larch/net/tls_fixture.h"
#include "net/http.h"
#include "ringct/rctOps.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "storages/portable_storage_template_helper.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "daemon_links.h"
#include "node_rpc_proxy_test_rig.h"
#include "wallet2_daemon_test_support.h"
#include "wallet_mining_rig.h"
#include "wallet_node_rig.h"

namespace wallet2_decoys_test
{
namespace
{
  using wallet_node_test::control_client;
  using wallet_node_test::get_outs_requests;
  using wallet_node_test::node_process;
  using outs_t = std::vector<std::vector<tools::wallet2::get_outs_entry>>;
  using out_request = cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::request;

  // One record of a distribution reply, its counts as a plain list.
  struct plain_distribution
  {
    std::uint64_t amount = 0;
    std::uint64_t start_height = 0;
    bool binary = false;
    bool compress = false;
    std::vector<std::uint64_t> distribution;
    std::uint64_t base = 0;

    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(amount)
      KV_SERIALIZE(start_height)
      KV_SERIALIZE(binary)
      KV_SERIALIZE(compress)
      KV_SERIALIZE(distribution)
      KV_SERIALIZE(base)
    END_KV_SERIALIZE_MAP()
  };

  template <class VALUE>
  void override_field(control_client &client, const std::string &path, const std::string &field, const VALUE &value)
  {
    wallet_node_test::override_with<VALUE> p;
    p.path = path;
    p.field = field;
    p.value = value;
    client.call("override", p);
  }

  void script_distribution(control_client &client, const std::vector<plain_distribution> &records)
  {
    override_field(client, "/get_output_distribution.bin", "distributions", records);
  }

  plain_distribution counts_for(std::uint64_t amount, const std::vector<std::uint64_t> &counts)
  {
    plain_distribution d;
    d.amount = amount;
    d.distribution = counts;
    return d;
  }

  // One exchange as the wallet handed it to its client.
  struct timed_request
  {
    std::string uri;
    std::string body;
    std::chrono::milliseconds timeout;
  };

  // The program's own client, with every request's time-out noted on the
  // way through: the wait the wallet gives a call shows nowhere else.
  class timeout_recording_client : public larch::net_utils::http::abstract_http_client
  {
  public:
    explicit timeout_recording_client(std::shared_ptr<std::vector<timed_request>> log)
      : inner(net::http::client_factory().create()), log(std::move(log))
    {
    }
    bool set_proxy(const std::string &address) override { return inner->set_proxy(address); }
    void set_server(std::string host, std::string port, boost::optional<larch::net_utils::http::login> user,
                    larch::net_utils::ssl_options_t ssl) override
    {
      inner->set_server(std::move(host), std::move(port), std::move(user), std::move(ssl));
    }
    void set_auto_connect(bool on) override { inner->set_auto_connect(on); }
    bool connect(std::chrono::milliseconds timeout) override { return inner->connect(timeout); }
    bool disconnect() override { return inner->disconnect(); }
    bool abort() override { return inner->abort(); }
    bool is_connected(bool *ssl = nullptr) override { return inner->is_connected(ssl); }
    bool invoke(const boost::string_ref uri, const boost::string_ref method, const boost::string_ref body,
                std::chrono::milliseconds timeout, const larch::net_utils::http::http_response_info **reply = nullptr,
                const larch::net_utils::http::fields_list &fields = larch::net_utils::http::fields_list()) override
    {
      log->push_back({std::string(uri), std::string(body), timeout});
      return inner->invoke(uri, method, body, timeout, reply, fields);
    }
    bool invoke_get(const boost::string_ref uri, std::chrono::milliseconds timeout, const std::string &body = {},
                    const larch::net_utils::http::http_response_info **reply = nullptr,
                    const larch::net_utils::http::fields_list &fields = {}) override
    {
      log->push_back({std::string(uri), body, timeout});
      return inner->invoke_get(uri, timeout, body, reply, fields);
    }
    bool invoke_post(const boost::string_ref uri, const std::string &body, std::chrono::milliseconds timeout,
                     const larch::net_utils::http::http_response_info **reply = nullptr,
                     const larch::net_utils::http::fields_list &fields = {}) override
    {
      log->push_back({std::string(uri), body, timeout});
      return inner->invoke_post(uri, body, timeout, reply, fields);
    }
    std::uint64_t get_bytes_sent() const override { return inner->get_bytes_sent(); }
    std::uint64_t get_bytes_received() const override { return inner->get_bytes_received(); }

  private:
    std::unique_ptr<larch::net_utils::http::abstract_http_client> inner;
    std::shared_ptr<std::vector<timed_request>> log;
  };

  class timeout_recording_factory : public larch::net_utils::http::http_client_factory
  {
  public:
    explicit timeout_recording_factory(std::shared_ptr<std::vector<timed_request>> log) : log(std::move(log)) {}
    std::unique_ptr<larch::net_utils::http::abstract_http_client> create() override
    {
      return std::unique_ptr<larch::net_utils::http::abstract_http_client>(new timeout_recording_client(log));
    }

  private:
    std::shared_ptr<std::vector<timed_request>> log;
  };

  // The JSON-RPC method a request body names, or empty.
  std::string json_rpc_method_of(const timed_request &t)
  {
    const std::size_t at = t.body.find("\"method\"");
    const std::size_t colon = at == std::string::npos ? at : t.body.find(':', at);
    const std::size_t open = colon == std::string::npos ? colon : t.body.find('"', colon);
    const std::size_t close = open == std::string::npos ? open : t.body.find('"', open + 1);
    if (close == std::string::npos)
      return "";
    return t.body.substr(open + 1, close - open - 1);
  }

  // A wallet on a node of its own; `options` start the node.
  struct decoys_rig
  {
    explicit decoys_rig(const std::vector<std::string> &options = {"--fixture", wallet_node_test::fixture_dir()},
                        larch::net_utils::ssl_options_t ssl = larch::net_utils::ssl_support_t::disabled)
      : node(options), client(node), w(wallet_node_test::synced_fixture_wallet(node, "alice"))
    {
      if (ssl)
      {
        if (!w->set_daemon("127.0.0.1:" + node.port_text(), boost::none, true, std::move(ssl)))
          throw std::runtime_error("set_daemon over TLS failed");
      }
      client.clear_log();
    }

    //! `n` unspent, unlocked RingCT outputs of the wallet, oldest first.
    std::vector<size_t> rct_inputs(std::size_t n)
    {
      std::vector<size_t> all;
      for (size_t i = 0; i < w->m_transfers.size(); ++i)
      {
        const tools::wallet2::transfer_details &td = w->m_transfers[i];
        if (td.is_rct() && !td.m_spent && w->is_transfer_unlocked(td))
          all.push_back(i);
      }
      std::sort(all.begin(), all.end(), [&](size_t a, size_t b) {
        return w->m_transfers[a].m_global_output_index < w->m_transfers[b].m_global_output_index;
      });
      if (all.size() < n)
        throw std::runtime_error("the wallet has too few unlocked RingCT outputs");
      all.resize(n);
      return all;
    }

    outs_t get_outs(const std::vector<size_t> &inputs, size_t fake_outputs_count, bool rct = true)
    {
      outs_t outs;
      std::unordered_set<crypto::public_key> cache;
      w->get_outs(outs, inputs, fake_outputs_count, rct, cache);
      return outs;
    }

    node_process node;
    control_client client;
    std::unique_ptr<tools::wallet2> w;
  };

  // The thrown type's name and its report, or empty when nothing was thrown.
  std::string failure_of(const std::function<void()> &f)
  {
    try
    {
      f();
      return "";
    }
    catch (const tools::error::not_enough_outs_to_mix &e)
    {
      return tools::error::type_name(typeid(e)) + ": " + e.to_string();
    }
    catch (const tools::error::wallet_rpc_error &e)
    {
      return tools::error::type_name(typeid(e)) + ": " + e.to_string() + " [" + e.request() + "]";
    }
    catch (const std::exception &e)
    {
      return tools::error::type_name(typeid(e)) + ": " + e.what();
    }
  }

  rct::key commitment_of(const tools::wallet2::transfer_details &td)
  {
    return td.is_rct() ? rct::commit(td.amount(), td.m_mask) : rct::zeroCommit(td.amount());
  }

  // A complete ring: `ring_size` distinct members ascending by index, with
  // the input's own (index, key, commitment) among them.
  void expect_complete_ring(const std::vector<tools::wallet2::get_outs_entry> &ring,
                            const tools::wallet2::transfer_details &td, std::size_t ring_size, const std::string &what)
  {
    ASSERT_EQ(ring_size, ring.size()) << what;
    for (std::size_t i = 1; i < ring.size(); ++i)
      EXPECT_LT(std::get<0>(ring[i - 1]), std::get<0>(ring[i])) << what << " member " << i;
    const tools::wallet2::get_outs_entry real{td.m_global_output_index, td.get_public_key(), commitment_of(td)};
    EXPECT_EQ(1, std::count(ring.begin(), ring.end(), real)) << what;
  }

  std::vector<std::uint64_t> indices_of(const std::vector<tools::wallet2::get_outs_entry> &ring)
  {
    std::vector<std::uint64_t> out;
    for (const auto &m : ring)
      out.push_back(std::get<0>(m));
    return out;
  }
}

TEST(wallet2_decoys, two_rct_inputs_get_sorted_rings_of_sixteen_over_http_and_tls)
{
  net_test::certificates certs;
  for (const wallet_node_test::daemon_link &c : wallet_node_test::http_and_tls(certs))
  {
    std::vector<std::string> options{"--fixture", wallet_node_test::fixture_dir()};
    options.insert(options.end(), c.node_options.begin(), c.node_options.end());
    decoys_rig r(options, c.ssl);
    const std::vector<size_t> inputs = r.rct_inputs(2);
    outs_t outs;
    ASSERT_EQ("", failure_of([&] { outs = r.get_outs(inputs, 15); })) << c.name;
    ASSERT_EQ(2u, outs.size()) << c.name;
    for (std::size_t i = 0; i < 2; ++i)
      expect_complete_ring(outs[i], r.w->m_transfers[inputs[i]], 16, std::string(c.name) + " ring " + std::to_string(i));

    const std::vector<std::string> paths = r.client.paths();
    EXPECT_EQ(1u, wallet_node_test::count_of(paths, "/get_output_distribution.bin")) << c.name;
    // 75 candidates per RingCT input at ring size 16, in one request.
    const std::vector<out_request> requests = get_outs_requests(r.client);
    ASSERT_EQ(1u, requests.size()) << c.name;
    ASSERT_EQ(150u, requests[0].outputs.size()) << c.name;
    for (std::size_t g = 0; g < 2; ++g)
    {
      const auto first = requests[0].outputs.begin() + 75 * g;
      EXPECT_TRUE(std::is_sorted(first, first + 75, [](const auto &a, const auto &b) { return a.index < b.index; }))
          << c.name << " group " << g;
      EXPECT_TRUE(std::all_of(first, first + 75, [](const auto &o) { return o.amount == 0; })) << c.name;
    }
  }
}

// The ring assembly's debug lines, taken apart: for each input, which lines
// name which output index, in the order they came.
namespace
{
  struct index_line
  {
    std::size_t position;
    std::uint64_t index;
    std::string rest; // from "unlocked" on
  };

  bool parse_index_line(const std::string &line, index_line &out)
  {
    unsigned long long position = 0, of = 0, index = 0;
    int rest_at = 0;
    if (std::sscanf(line.c_str(), "Index %llu/%llu: idx %llu, %n", &position, &of, &index, &rest_at) != 3 ||
        rest_at == 0)
      return false;
    out = {static_cast<std::size_t>(position), index, line.substr(static_cast<std::size_t>(rest_at))};
    return true;
  }

  struct assembly_lines
  {
    std::vector<index_line> stored; // the stored ring's, before "Looking for"
    bool walked = false;            // "Looking for" came
    std::vector<index_line> walk;   // after it
  };

  const char stored_suffix[] = " (from existing ring)";

  bool ends_with(const std::string &text, const std::string &end)
  {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  }

  // Each input's lines end with its walk, which its "Looking for" line opens.
  std::vector<assembly_lines> assembly_lines_by_input(const std::vector<std::string> &messages)
  {
    std::vector<assembly_lines> inputs(1);
    for (const std::string &m : messages)
    {
      index_line l;
      const bool looking = m.rfind("Looking for ", 0) == 0;
      if (!looking && !parse_index_line(m, l))
        continue;
      const bool stored = !looking && ends_with(l.rest, stored_suffix);
      if (inputs.back().walked && (looking || stored))
        inputs.emplace_back();
      if (looking)
        inputs.back().walked = true;
      else if (stored)
        inputs.back().stored.push_back(l);
      else
        inputs.back().walk.push_back(l);
    }
    return inputs;
  }
}

// With debug logging on, each member of a ring has its lines by one rule,
// the real output as every decoy: nothing in them, nor in their order, tells
// which member is spent, whether the ring is drawn afresh or taken up from the
// ring database.
TEST(wallet2_decoys, the_debug_lines_of_a_ring_show_the_real_member_as_a_decoy)
{
  common_test::temp_folder ringdb;
  decoys_rig r;
  ASSERT_TRUE(r.w->set_ring_database(ringdb.root()));
  const std::vector<size_t> inputs = r.rct_inputs(2);
  struct case_t
  {
    const char *name;
    bool stored; // the rings of the call before are in the ring database
  } cases[] = {{"rings drawn afresh", false}, {"rings taken from the ring database", true}};
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    common_test::log_records log("wallet.wallet2:DEBUG", {"wallet.wallet2"});
    outs_t outs;
    ASSERT_EQ("", failure_of([&] { outs = r.get_outs(inputs, 15); }));
    ASSERT_EQ(2u, outs.size());

    const std::vector<std::string> messages = log.messages("wallet.wallet2");
    const std::vector<assembly_lines> per_input = assembly_lines_by_input(messages);
    ASSERT_EQ(outs.size(), per_input.size());

    for (std::size_t n = 0; n < outs.size(); ++n)
    {
      SCOPED_TRACE("input " + std::to_string(n));
      const assembly_lines &lines = per_input[n];
      EXPECT_TRUE(lines.walked);
      for (std::size_t i = 1; i < lines.walk.size(); ++i)
        EXPECT_LT(lines.walk[i - 1].position, lines.walk[i].position) << "walk lines out of request order";
      EXPECT_EQ(c.stored ? outs[n].size() : 0u, lines.stored.size());
      for (const tools::wallet2::get_outs_entry &member : outs[n])
      {
        const std::uint64_t index = std::get<0>(member);
        const bool real = index == r.w->m_transfers[inputs[n]].m_global_output_index;
        const std::string expected = "unlocked 1, key <" +
                                     larch::to_hex::string(larch::as_byte_span(std::get<1>(member))) + ">" +
                                     (c.stored ? stored_suffix : "");
        const std::vector<index_line> &own = c.stored ? lines.stored : lines.walk;
        std::vector<std::string> got;
        for (const index_line &l : own)
          if (l.index == index)
            got.push_back(l.rest);
        EXPECT_EQ(std::vector<std::string>{expected}, got) << (real ? "the real member " : "decoy ") << index;
        const std::vector<index_line> &other = c.stored ? lines.walk : lines.stored;
        EXPECT_TRUE(std::none_of(other.begin(), other.end(), [&](const index_line &l) { return l.index == index; }))
            << (real ? "the real member " : "decoy ") << index << " has a second line";
      }

      // Nor does any other line tell the real member apart: one that names
      // several of the ring's members, as a list of the drawn decoys would,
      // names the real one as well.
      const std::uint64_t real_index = r.w->m_transfers[inputs[n]].m_global_output_index;
      std::set<std::uint64_t> ring;
      for (const tools::wallet2::get_outs_entry &member : outs[n])
        ring.insert(std::get<0>(member));
      for (const std::string &message : messages)
      {
        // The numbers written as words of their own ("idx 23,"), not digits
        // inside a key or a fraction.
        std::set<std::uint64_t> named;
        std::istringstream words(message);
        std::string word;
        while (words >> word)
        {
          while (!word.empty() && (word.back() == ',' || word.back() == ':'))
            word.pop_back();
          if (!word.empty() && word.size() < 20 &&
              std::all_of(word.begin(), word.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) &&
              ring.count(std::stoull(word)))
            named.insert(std::stoull(word));
        }
        if (named.size() >= 3)
        {
          EXPECT_EQ(1u, named.count(real_index)) << "a line names decoys without the real member: " << message;
        }
      }
    }
  }
}

TEST(wallet2_decoys, a_large_request_travels_in_chunks_of_1000)
{
  decoys_rig r;
  // Ring size 1633: truncate(1633 * 1.5 + 1) + 50 = 2500 candidates. The
  // chain holds fewer outputs, so the ring ends short after the fetch.
  const std::string failure = failure_of([&] { r.get_outs(r.rct_inputs(1), 1632); });
  EXPECT_NE(failure.find("not enough outputs to use"), std::string::npos) << failure;
  std::vector<std::size_t> sizes;
  for (const out_request &req : get_outs_requests(r.client))
    sizes.push_back(req.outputs.size());
  EXPECT_EQ((std::vector<std::size_t>{1000, 1000, 500}), sizes);
}

TEST(wallet2_decoys, the_rct_distribution_reply_becomes_a_running_total)
{
  decoys_rig r;
  struct case_t
  {
    const char *name;
    std::vector<plain_distribution> records;
    bool ok;
    std::vector<std::uint64_t> table;
  } cases[] = {
    {"one record for amount 0", {counts_for(0, {0, 2, 0, 3})}, true, {0, 2, 2, 5}},
    {"two records", {counts_for(0, {1, 1}), counts_for(0, {1, 1})}, false, {}},
    {"a record for amount 5", {counts_for(5, {1, 1})}, false, {}},
    {"no record", {}, false, {}},
  };
  for (const case_t &c : cases)
  {
    if (c.records.empty())
      r.client.rule("fail", "/get_output_distribution.bin", 1, "busy");
    else
      script_distribution(r.client, c.records);
    const std::vector<std::uint64_t> untouched{7, 7, 7};
    std::vector<std::uint64_t> table = untouched;
    std::uint64_t start_height = 99;
    EXPECT_EQ(c.ok, r.w->get_rct_distribution(start_height, table)) << c.name;
    EXPECT_EQ(c.ok ? c.table : untouched, table) << c.name;
    EXPECT_EQ(c.ok ? 0u : 99u, start_height) << c.name;
  }
}

TEST(wallet2_decoys, scripted_daemon_replies_fail_with_their_texts)
{
  std::vector<std::uint64_t> decreasing(12, 5);
  decreasing[7] = std::numeric_limits<std::uint64_t>::max(); // wraps: the running total drops by one
  // 20 usable outputs (entry 1 of 11), so the request is indices 0 to 19
  // and then index 19 again.
  std::vector<std::uint64_t> twenty(11, 0);
  twenty[0] = 20;

  struct case_t
  {
    const char *name;
    std::size_t fake_outputs_count;
    std::function<void(decoys_rig &, std::uint64_t real_index)> script;
    std::vector<std::string> expected; // all in the report
  } cases[] = {
    {"a decreasing table", 15,
     [&](decoys_rig &r, std::uint64_t) { script_distribution(r.client, {counts_for(0, decreasing)}); },
     {"get_output_distribution", "Daemon reports non-monotonic rct output distribution"}},
    {"a changed real key", 15,
     [](decoys_rig &r, std::uint64_t) {
       override_field(r.client, "/get_outs.bin", "outs.*.key", std::string("not the key of any output here!!"));
     },
     {"wallet_internal_error", "Daemon response did not include the requested real output"}},
    {"a locked real output", 15,
     [](decoys_rig &r, std::uint64_t) { override_field(r.client, "/get_outs.bin", "outs.*.unlocked", false); },
     {"wallet_internal_error", "Daemon response did not include the requested real output"}},
    {"a short reply", 1632,
     [](decoys_rig &r, std::uint64_t) {
       test_node::control_rpc::rule_params p;
       p.path = "/get_outs.bin";
       p.field = "outs";
       p.drop = 1;
       r.client.call("trim", p);
     },
     {"wallet_internal_error", "daemon returned wrong response for get_outs.bin, wrong amounts count = 999, expected 1000"}},
    {"12 unlocked outputs", 15,
     [&](decoys_rig &r, std::uint64_t real_index) {
       script_distribution(r.client, {counts_for(0, twenty)});
       // Position p holds index p: 8 of the 19 decoys come back locked.
       std::size_t locked = 0;
       for (std::uint64_t p = 0; p < 20 && locked < 8; ++p)
         if (p != real_index)
         {
           override_field(r.client, "/get_outs.bin", "outs." + std::to_string(p) + ".unlocked", false);
           ++locked;
         }
     },
     {"not_enough_outs_to_mix", "not enough outputs to use", ", ring size = 16, scanty_outs:",
      "\n" + cryptonote::print_money(0) + " - 12"}},
    {"a busy daemon", 15, [](decoys_rig &r, std::uint64_t) { r.client.rule("fail", "/get_outs.bin", 1, "busy"); },
     {"daemon_busy"}},
  };
  decoys_rig r;
  const std::vector<size_t> inputs = r.rct_inputs(1);
  const std::uint64_t real_index = r.w->m_transfers[inputs[0]].m_global_output_index;
  ASSERT_LT(real_index, 20u) << "the scripted table of 20 outputs must hold the real one";
  for (const case_t &c : cases)
  {
    r.client.call("reset");
    c.script(r, real_index);
    const std::string failure = failure_of([&] { r.get_outs(inputs, c.fake_outputs_count); });
    for (const std::string &part : c.expected)
      EXPECT_NE(failure.find(part), std::string::npos) << c.name << ": " << failure;
  }
}

namespace
{
  // The scripted daemon, reached without a proxy.
  struct scripted_daemon_client : proxy_test::scripted_http_client
  {
    bool set_proxy(const std::string &) override { return true; }
  };
}

// A refusal in place of the draw's histogram or of its segregation
// distribution. A JSON-RPC error to the histogram reads as no connection: it
// is asked for as every histogram of the wallet is, without the daemon's
// error record; the distribution passes the daemon's code on. A status other
// than "OK" throws the call's own class, and the log names that class.
TEST(wallet2_decoys, daemon_refusals_of_the_histogram_and_the_distribution_end_as_each_call_reports_them)
{
  const std::string histogram =
      R"({"status":"OK","histogram":[{"amount":1000,"total_instances":100,"unlocked_instances":100,)"
      R"("recent_instances":10}]})";
  struct case_t
  {
    const char *name;
    const char *failing;            // the method refused
    proxy_test::scripted_reply refusal;
    const char *thrown;             // in the report
    const char *logged;             // the check the throw logs, or null
  } cases[] = {
      {"an error to the histogram", "get_output_histogram", proxy_test::rpc_error(-2, "refused"),
       "no connection to daemon, request = get_output_histogram", nullptr},
      {"an error to the distribution", "get_output_distribution", proxy_test::rpc_error(-2, "refused"),
       "error -2 in get_output_distribution RPC", nullptr},
      {"a failed histogram", "get_output_histogram", proxy_test::rpc_result(R"({"status":"Failed"})"),
       "failed to get output histogram",
       "reply.status != cryptonote::CORE_RPC_STATUS_OK. THROW EXCEPTION: error::get_histogram_error"},
      {"a failed distribution", "get_output_distribution", proxy_test::rpc_result(R"({"status":"Failed"})"),
       "failed to get output distribution",
       "reply.status != cryptonote::CORE_RPC_STATUS_OK. THROW EXCEPTION: error::get_output_distribution"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    // After the segregation fork of the main network, so that the
    // distribution is asked for.
    wallet_test::scripted_daemon_wallet<scripted_daemon_client> daemon(true, cryptonote::MAINNET);
    tools::wallet2 &w = *daemon.w;
    w.segregation_height(2000);
    daemon.client.handlers["get_info"] = [](const proxy_test::call_t &) {
      return proxy_test::rpc_result(R"({"status":"OK","height":3000})");
    };
    for (const char *method : {"get_output_histogram", "get_output_distribution"})
      daemon.client.handlers[method] = [&c, method, &histogram](const proxy_test::call_t &) {
        return std::string(c.failing) == method ? c.refusal : proxy_test::rpc_result(histogram);
      };
    // One output with a plain amount, old enough to spend.
    tools::wallet2::transfer_details td;
    td.m_block_height = 1;
    td.m_global_output_index = 3;
    td.m_amount = 1000;
    w.m_transfers.push_back(td);

    outs_t outs;
    std::unordered_set<crypto::public_key> cache;
    common_test::log_records logs("*:ERROR", {"wallet.wallet2", "net.http"});
    const std::string failure = failure_of([&] { w.get_outs(outs, {0}, 15, false, cache); });
    EXPECT_NE(std::string::npos, failure.find(c.thrown)) << failure;
    EXPECT_EQ(1u, daemon.client.count(c.failing));
    if (c.logged)
    {
      const std::vector<std::string> lines = logs.messages("wallet.wallet2");
      EXPECT_EQ(1, std::count(lines.begin(), lines.end(), c.logged));
    }
  }
}

TEST(wallet2_decoys, pre_rct_amounts_are_drawn_by_the_histogram)
{
  // Blocks of major version 3: coinbase outputs carry plain amounts.
  // A hundred blocks only to unlock coinbase outputs: the in-memory chain
  // makes them without the core's proof of work.
  node_process node(wallet_node_test::memory_node({"--major-version", "3"}));
  control_client client(node);
  std::unique_ptr<tools::wallet2> w = wallet_node_test::mining_wallet(node, client, 100);

  std::vector<size_t> inputs;
  for (size_t i = 0; i < w->m_transfers.size() && inputs.size() < 2; ++i)
    if (!w->m_transfers[i].is_rct() && w->is_transfer_unlocked(w->m_transfers[i]))
      inputs.push_back(i);
  ASSERT_EQ(2u, inputs.size());

  client.clear_log();
  outs_t outs;
  std::unordered_set<crypto::public_key> cache;
  // Few outputs share an amount, so the rings may end short; the request is
  // what this shows.
  failure_of([&] { w->get_outs(outs, inputs, 15, false, cache); });

  const std::vector<std::string> paths = client.paths();
  EXPECT_EQ(0u, wallet_node_test::count_of(paths, "/get_output_distribution.bin"));
  EXPECT_EQ(1u, wallet_node_test::count_of(paths, "/json_rpc"));
  const std::vector<out_request> requests = get_outs_requests(client);
  ASSERT_EQ(1u, requests.size());
  ASSERT_EQ(50u, requests[0].outputs.size()) << "25 candidates per pre-RingCT input at ring size 16";

  cryptonote::COMMAND_RPC_GET_OUTPUT_HISTOGRAM::request hreq{};
  cryptonote::COMMAND_RPC_GET_OUTPUT_HISTOGRAM::response hres{};
  for (std::size_t g = 0; g < 2; ++g)
  {
    const tools::wallet2::transfer_details &td = w->m_transfers[inputs[g]];
    hreq.amounts = {td.amount()};
    hreq.unlocked = true;
    ASSERT_TRUE(client.rpc<cryptonote::COMMAND_RPC_GET_OUTPUT_HISTOGRAM>("get_output_histogram", hreq, hres));
    ASSERT_EQ(1u, hres.histogram.size());
    const std::uint64_t unlocked = hres.histogram[0].unlocked_instances;
    // Block 1's digits have few outputs of their amount on a chain of 100 blocks.
    ASSERT_LE(unlocked, 25u) << "amount " << td.amount();
    std::vector<std::uint64_t> group;
    for (std::size_t p = 25 * g; p < 25 * (g + 1); ++p)
    {
      EXPECT_EQ(td.amount(), requests[0].outputs[p].amount);
      group.push_back(requests[0].outputs[p].index);
    }
    // Every usable index once, then the last one until the group is full.
    std::vector<std::uint64_t> expected;
    for (std::uint64_t i = 0; i < 25; ++i)
      expected.push_back(std::min(i, unlocked - 1));
    EXPECT_EQ(expected, group) << "amount " << td.amount() << ", " << unlocked << " unlocked";
  }
}

// The storing step: the rings drawn are the rings the ring database holds,
// zero decoys store the real output alone, and a call that ends in three
// failed sanity checks leaves no ring of its inputs behind.
TEST(wallet2_decoys, rings_are_stored_and_a_failed_sanity_check_leaves_none)
{
  common_test::temp_folder ringdb;
  decoys_rig r;
  ASSERT_TRUE(r.w->set_ring_database(ringdb.root()));
  const std::vector<size_t> inputs = r.rct_inputs(2);
  std::vector<crypto::key_image> key_images;
  for (const size_t i : inputs)
    key_images.push_back(r.w->m_transfers[i].m_key_image);
  const auto stored = [&] {
    std::vector<std::vector<std::uint64_t>> rings;
    if (!r.w->get_rings(key_images, rings))
      rings.clear();
    return rings;
  };

  struct case_t
  {
    const char *name;
    std::size_t fake_outputs_count;
  } cases[] = {{"ring size 16", 15}, {"no decoys", 0}};
  for (const case_t &c : cases)
  {
    r.client.clear_log();
    const outs_t outs = r.get_outs(inputs, c.fake_outputs_count);
    if (c.fake_outputs_count == 0)
    {
      EXPECT_TRUE(r.client.paths().empty()) << "rings of the real outputs alone ask the daemon nothing";
    }
    const std::vector<std::vector<std::uint64_t>> rings = stored();
    ASSERT_EQ(2u, rings.size()) << c.name;
    for (std::size_t i = 0; i < 2; ++i)
      EXPECT_EQ(indices_of(outs[i]), rings[i]) << c.name;
  }

  // The real table with its newest, never-picked entries raised to 10000
  // outputs: every ring then sits far below the median the check wants.
  std::uint64_t start_height = 0;
  std::vector<std::uint64_t> table;
  ASSERT_TRUE(r.w->get_rct_distribution(start_height, table));
  ASSERT_LT(table.back(), 10000u);
  std::vector<std::uint64_t> counts(table.size());
  for (std::size_t i = 0; i < table.size(); ++i)
    counts[i] = table[i] - (i ? table[i - 1] : 0);
  counts.back() += 10000 - table.back();
  script_distribution(r.client, {counts_for(0, counts)});
  const std::string failure = failure_of([&] { r.get_outs(inputs, 15); });
  EXPECT_NE(failure.find("Transaction sanity check failed"), std::string::npos) << failure;
  EXPECT_TRUE(stored().empty() || std::all_of(stored().begin(), stored().end(), [](const auto &ring) {
                return ring.empty();
              }));
}

// A ring the ring database knows for the key image is used again, so that
// the spend of the same output on another fork shows the same ring; a known
// ring larger than the ring now asked for cannot be, and is refused.
TEST(wallet2_decoys, a_known_ring_is_reused_unless_it_is_larger_than_the_ring_asked_for)
{
  common_test::temp_folder ringdb;
  decoys_rig r;
  ASSERT_TRUE(r.w->set_ring_database(ringdb.root()));
  const std::vector<size_t> inputs = r.rct_inputs(1);
  const tools::wallet2::transfer_details &td = r.w->m_transfers[inputs[0]];
  std::uint64_t start_height = 0;
  std::vector<std::uint64_t> table;
  ASSERT_TRUE(r.w->get_rct_distribution(start_height, table));

  // The real output and the oldest others: all of them old enough to use.
  const auto known_ring = [&](std::size_t size) {
    std::vector<std::uint64_t> ring{td.m_global_output_index};
    for (std::uint64_t i = 0; ring.size() < size; ++i)
      if (i != td.m_global_output_index)
        ring.push_back(i);
    std::sort(ring.begin(), ring.end());
    return ring;
  };
  ASSERT_LT(known_ring(17).back() + 10, table.back()) << "the chain has too few outputs for a known ring of 17";

  struct case_t
  {
    const char *name;
    std::size_t known_size;
    std::size_t fake_outputs_count;
    const char *refusal; // empty: reused
  } cases[] = {
      {"11 known, ring size 16", 11, 15, ""},
      {"16 known, ring size 16", 16, 15, ""},
      {"17 known, ring size 16", 17, 15,
       "An output in this transaction was previously spent on another chain with ring size 17, it cannot be spent "
       "now with ring size 16 as it is smaller: use a higher ring size"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint64_t> known = known_ring(c.known_size);
    r.w->unset_ring(std::vector<crypto::key_image>{td.m_key_image});
    ASSERT_TRUE(r.w->set_ring(td.m_key_image, known, false));
    common_test::log_records log("wallet.wallet2:INFO", {"wallet.wallet2"});
    outs_t outs;
    const std::string failure = failure_of([&] { outs = r.get_outs(inputs, c.fake_outputs_count); });
    const std::vector<std::string> lines = log.messages("wallet.wallet2");
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(),
                            "This output has a known ring, reusing (size " + std::to_string(c.known_size) + ")"));
    if (*c.refusal)
    {
      EXPECT_NE(failure.find("wallet_internal_error"), std::string::npos) << failure;
      EXPECT_NE(failure.find(std::string(": ") + c.refusal), std::string::npos) << failure;
      continue;
    }
    ASSERT_EQ("", failure);
    ASSERT_EQ(1u, outs.size());
    expect_complete_ring(outs[0], td, c.fake_outputs_count + 1, c.name);
    const std::vector<std::uint64_t> got = indices_of(outs[0]);
    for (const std::uint64_t member : known)
      EXPECT_EQ(1, std::count(got.begin(), got.end(), member)) << "known member " << member;
  }
}

// Outputs the ring database marks as spent are not drawn while others are
// left; when none is left, the line saying so comes once and the draw goes
// on over every output.
TEST(wallet2_decoys, outputs_marked_spent_are_drawn_only_when_no_other_is_left)
{
  common_test::temp_folder ringdb;
  // Enough outputs that 75 candidates are drawn, not all taken: the
  // in-memory chain, which makes blocks without proof of work.
  decoys_rig r(wallet_node_test::memory_node(wallet_node_test::with_fixture()));
  r.client.mine(400, wallet_node_test::address_of(*r.w));
  ASSERT_TRUE(r.w->set_ring_database(ringdb.root()));
  const std::vector<size_t> inputs = r.rct_inputs(1);
  const tools::wallet2::transfer_details &td = r.w->m_transfers[inputs[0]];
  std::uint64_t start_height = 0;
  std::vector<std::uint64_t> table;
  ASSERT_TRUE(r.w->get_rct_distribution(start_height, table));
  const std::uint64_t outputs = table.back();
  ASSERT_GT(outputs, 300u);

  // Every other output, the newest ones first in line for the draw; or
  // every output but the real one.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> every_other, all_but_real;
  for (std::uint64_t i = 0; i < outputs; ++i)
  {
    if (i == td.m_global_output_index)
      continue;
    all_but_real.push_back({0, i});
    if (i % 2)
      every_other.push_back({0, i});
  }

  struct case_t
  {
    const char *name;
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> *marked;
    bool all_marked;
  } cases[] = {
      {"every other output marked", &every_other, false},
      {"every output but the real one marked", &all_but_real, true},
  };
  const std::string allowing = "Not enough output not marked as spent, we'll allow outputs marked as spent";
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    // The ring the last case stored would be reused, not drawn.
    r.w->unset_ring(std::vector<crypto::key_image>{td.m_key_image});
    ASSERT_TRUE(r.w->set_blackballed_outputs(*c.marked, false));
    r.client.clear_log();
    common_test::log_records log("wallet.wallet2:INFO", {"wallet.wallet2"});
    failure_of([&] { r.get_outs(inputs, 15); });
    const std::vector<std::string> lines = log.messages("wallet.wallet2");
    const std::vector<out_request> requests = get_outs_requests(r.client);
    ASSERT_FALSE(requests.empty());
    ASSERT_EQ(75u, requests[0].outputs.size());
    std::size_t marked_drawn = 0;
    for (const auto &o : requests[0].outputs)
      marked_drawn += r.w->is_output_blackballed({o.amount, o.index});
    if (c.all_marked)
    {
      EXPECT_EQ(1, std::count(lines.begin(), lines.end(), allowing));
      EXPECT_EQ(74u, marked_drawn);
    }
    else
    {
      // Each marked pick lowers the usable count by one; half the outputs
      // are left, far more than 75 picks can use up.
      EXPECT_EQ(0, std::count(lines.begin(), lines.end(), allowing));
      EXPECT_EQ(0u, marked_drawn);
    }
  }
}

// Where the draws of a RingCT input go around the segregation fork: the
// makeup the wallet settles on, and whether it asks for the outputs up to
// the fork. The wallet is on the main network, where the fork height is its
// setting; its one output is the fixture wallet's oldest, placed below or at
// the fork.
TEST(wallet2_decoys, draws_split_around_the_segregation_fork)
{
  // Thousands of blocks: the in-memory chain, which makes them without proof
  // of work.
  decoys_rig r(wallet_node_test::memory_node(wallet_node_test::with_fixture()));
  // A fork above 1296 blocks that lies 1500 blocks below the top.
  r.client.mine(2900, wallet_node_test::address_of(*r.w));
  const std::uint64_t height = r.client.height();
  const tools::wallet2::transfer_details real = r.w->m_transfers[r.rct_inputs(1)[0]];

  struct case_t
  {
    const char *name;
    std::uint64_t fork;
    bool output_below_fork;
    bool segregate_pre_fork_outputs;
    bool key_reuse_mitigation2;
    const char *makeup;
    std::size_t segregation_requests;
  } cases[] = {
    {"before the fork", height + 10, true, false, true, "0 recent, 0 pre-fork, 0 post-fork, 75 full-chain", 0},
    // Segregated, an older output draws from the pre-fork outputs alone.
    {"segregated older output", height - 1500, true, true, true, "0 recent, 0 pre-fork, 0 post-fork, 75 full-chain", 1},
    {"1499 blocks after, older output", height - 1499, true, false, true,
     "0 recent, 12 pre-fork, 0 post-fork, 63 full-chain", 1},
    {"1500 blocks after, older output", height - 1500, true, false, true,
     "0 recent, 12 pre-fork, 12 post-fork, 51 full-chain", 1},
    {"1499 blocks after, newer output", height - 1499, false, true, true,
     "0 recent, 0 pre-fork, 0 post-fork, 75 full-chain", 1},
    {"1500 blocks after, newer output", height - 1500, false, true, true,
     "0 recent, 0 pre-fork, 25 post-fork, 50 full-chain", 1},
    {"neither segregation nor key reuse mitigation", height - 1500, true, false, false,
     "0 recent, 0 pre-fork, 0 post-fork, 75 full-chain", 0},
  };
  for (const case_t &c : cases)
  {
    const auto timed = std::make_shared<std::vector<timed_request>>();
    std::unique_ptr<tools::wallet2> w(
        new tools::wallet2(cryptonote::MAINNET, 1, true,
                           std::unique_ptr<larch::net_utils::http::http_client_factory>(
                               new timeout_recording_factory(timed))));
    ASSERT_TRUE(w->set_daemon("127.0.0.1:" + r.node.port_text(), boost::none, true,
                              larch::net_utils::ssl_support_t::disabled));
    w->segregation_height(c.fork);
    w->segregate_pre_fork_outputs(c.segregate_pre_fork_outputs);
    w->key_reuse_mitigation2(c.key_reuse_mitigation2);
    w->m_transfers = {real};
    w->m_transfers[0].m_block_height = c.output_below_fork ? c.fork - 1 : c.fork;
    r.client.clear_log();
    common_test::log_records log("wallet.wallet2:INFO", {"wallet.wallet2"});
    outs_t outs;
    std::unordered_set<crypto::public_key> cache;
    ASSERT_EQ("", failure_of([&] { w->get_outs(outs, {0}, 15, true, cache); })) << c.name;
    std::vector<std::string> makeups;
    for (const std::string &m : log.messages("wallet.wallet2"))
      if (m.rfind("Fake output makeup: ", 0) == 0)
        makeups.push_back(m);
    EXPECT_EQ(std::vector<std::string>{std::string("Fake output makeup: 75 requested: ") + c.makeup}, makeups)
        << c.name;
    std::size_t segregation_requests = 0;
    for (const test_node::call_record &call :
         r.client.call<test_node::control_rpc::call_log_result>("get_call_log").calls)
      segregation_requests += call.path == "/json_rpc" && call.method == "get_output_distribution";
    EXPECT_EQ(c.segregation_requests, segregation_requests) << c.name;
    // The distribution up to the fork waits 210000000 ms; the calls around
    // it keep the usual 210000 ms.
    std::size_t timed_segregation_requests = 0;
    for (const timed_request &t : *timed)
    {
      const std::string method = json_rpc_method_of(t);
      if (method == "get_output_distribution")
      {
        ++timed_segregation_requests;
        EXPECT_EQ(210000000, t.timeout.count()) << c.name;
      }
      else if (t.uri == "/get_outs.bin" || t.uri == "/get_output_distribution.bin")
      {
        EXPECT_EQ(210000, t.timeout.count()) << c.name << " " << t.uri;
      }
    }
    EXPECT_EQ(c.segregation_requests, timed_segregation_requests) << c.name;
    ASSERT_EQ(1u, outs.size()) << c.name;
    expect_complete_ring(outs[0], real, 16, c.name);
  }
}

}  // namespace wallet2_decoys_test
