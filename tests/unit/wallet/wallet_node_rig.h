// What the wallet's tests and benchmarks need to run a wallet against the
// loopback test node: the node's process and a "/control" client patient
// enough for calls that mine thousands of blocks, the small fixture with its
// manifest and the spend keys of its wallets, and a scoped size of the
// shared thread pool.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/threadpool.h"
#include "common/util.h"
#include "control.h"
#include "fixture_builder.h"
#include "fixture_file.h"
#include "hex.h"
#include "node_process.h"
#include "platform/process.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "serialization/keyvalue_serialization.h"
#include "storages/http_abstract_invoke.h"
#include "storages/portable_storage_template_helper.h"
#include "test_paths.h"
#include "wallet/wallet2.h"

namespace wallet_node_test
{
  using node_test::node_process;
  namespace control_rpc = test_node::control_rpc;

  // A "mine" of thousands of blocks answers only when they are all made,
  // far later than any daemon call may take.
  constexpr std::chrono::milliseconds control_timeout{120000};

  //! The network of every wallet that talks to the test node: the node core
  //! pays the main network's addresses, and a node on the in-memory chain
  //! is started on the same network so that the whole rig speaks one.
  constexpr cryptonote::network_type node_nettype = cryptonote::MAINNET;

  inline std::string address_text(const cryptonote::account_public_address &a, bool is_subaddress = false)
  {
    return cryptonote::get_account_address_as_str(node_nettype, is_subaddress, a);
  }

  inline std::string address_of(const tools::wallet2 &w) { return w.get_account().get_public_address_str(node_nettype); }

  //! The options of a node on the node core, `more` after them.
  inline std::vector<std::string> core_node(std::vector<std::string> more = {})
  {
    more.insert(more.begin(), {"--chain", "core"});
    return more;
  }

  //! The options of a node on the in-memory chain over the main network,
  //! `more` after them: for what only that chain does ("mint", thousands of
  //! blocks at no proof-of-work cost).
  inline std::vector<std::string> memory_node(std::vector<std::string> more = {})
  {
    more.insert(more.begin(), {"--chain", "memory", "--network", "main"});
    return more;
  }

  // "override" with a "value" of the kind of V (a number, a text, a list of
  // numbers or of sections); the node reads the value of any kind.
  template <class V>
  struct override_with
  {
    std::string path;
    std::string method;
    std::uint64_t count = 1;
    std::string field;
    V value{};

    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(path)
      KV_SERIALIZE(method)
      KV_SERIALIZE(count)
      KV_SERIALIZE(field)
      KV_SERIALIZE(value)
    END_KV_SERIALIZE_MAP()
  };
  using override_params = override_with<std::uint64_t>;

  // The node's client with the "/control" calls the wallet's tests make.
  class control_client : public node_test::node_client
  {
  public:
    explicit control_client(const node_process &node) : node_client(node) {}

    //! One "/control" call; throws with the node's reason when it refuses.
    template <class RESULT = control_rpc::status_result, class PARAMS = control_rpc::empty_params>
    RESULT call(const std::string &method, const PARAMS &params = PARAMS{})
    {
      RESULT result{};
      larch::json_rpc::error error{};
      if (!larch::net_utils::invoke_http_json_rpc("/control", method, params, result, error, http, control_timeout))
        throw std::runtime_error("control " + method + " refused: " + error.message);
      return result;
    }

    void mine(std::uint64_t count, const std::string &address)
    {
      control_rpc::mine_params p;
      p.count = count;
      p.address = address;
      call("mine", p);
    }

    //! One block paying `amounts` to `address`, one output each.
    void mint(const std::string &address, const std::vector<std::uint64_t> &amounts)
    {
      control_rpc::mint_params p;
      p.address = address;
      p.amounts = amounts;
      call("mint", p);
    }

    void pop(std::uint64_t count)
    {
      control_rpc::pop_params p;
      p.count = count;
      call("pop", p);
    }

    crypto::hash block_id(std::uint64_t height)
    {
      control_rpc::block_id_params p;
      p.height = height;
      const auto r = call<control_rpc::block_id_result>("get_block_id", p);
      crypto::hash h{};
      if (!larch::from_hex::to_buffer(larch::as_mut_byte_span(h), larch::strspan<char>(r.block_id)))
        throw std::runtime_error("get_block_id answered no hash");
      return h;
    }

    std::uint64_t height() { return call<control_rpc::block_id_result>("get_block_id", control_rpc::block_id_params{}).height; }

    //! A "fail" or "shift_start_height" rule for the next `count` calls of `path` (0: until reset).
    void rule(const std::string &what, const std::string &path, std::uint64_t count, const std::string &kind,
              std::int64_t shift = 0)
    {
      control_rpc::rule_params p;
      p.path = path;
      p.count = count;
      p.kind = kind;
      p.shift = shift;
      call(what, p);
    }

    //! The paths of the daemon calls the node has seen, in order.
    std::vector<std::string> paths()
    {
      std::vector<std::string> out;
      for (const test_node::call_record &c : call<control_rpc::call_log_result>("get_call_log").calls)
        out.push_back(c.path);
      return out;
    }

    std::size_t calls_to(const std::string &path)
    {
      const std::vector<std::string> seen = paths();
      return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), path));
    }

    void clear_log() { call("clear_call_log"); }
  };

  inline std::size_t count_of(const std::vector<std::string> &paths, const std::string &path)
  {
    return static_cast<std::size_t>(std::count(paths.begin(), paths.end(), path));
  }

  //! The node's call log, decoded: every binary request to `path`, in order.
  template <class REQUEST>
  std::vector<REQUEST> logged_requests(control_client &client, const std::string &path)
  {
    std::vector<REQUEST> out;
    for (const test_node::call_record &c : client.call<control_rpc::call_log_result>("get_call_log").calls)
    {
      if (c.path != path)
        continue;
      std::string body;
      REQUEST req{};
      if (!larch::from_hex::to_string(body, larch::strspan<char>(c.request_hex)) ||
          !larch::serialization::load_t_from_binary(req, larch::strspan<unsigned char>(body)))
        throw std::runtime_error("a logged " + path + " request does not decode");
      out.push_back(std::move(req));
    }
    return out;
  }

  inline std::vector<cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::request> get_outs_requests(control_client &client)
  {
    return logged_requests<cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::request>(client, "/get_outs.bin");
  }

  //! Runs make_fixture, built beside the running program, with these options.
  inline void make_fixture(const std::vector<std::string> &options)
  {
    const std::string program = corvan_test::bin_dir() + "/make_fixture";
    std::vector<std::string> args{program};
    args.insert(args.end(), options.begin(), options.end());
    std::string output;
    int exit_code = -1;
    if (!platform::run_with_pipes(program, args, {}, "", output, exit_code) || exit_code != 0)
    {
      std::string command = program;
      for (const std::string &o : options)
        command += " " + o;
      throw std::runtime_error("make_fixture failed: " + command);
    }
  }

  //! The small fixture the build's test setup makes; made here, and removed
  //! when the process ends, when a test runs without that setup.
  inline const std::string &fixture_dir()
  {
    static std::once_flag once;
    static std::string dir;
    std::call_once(once, [] {
      const std::string made = corvan_test::bin_dir() + "/../node_fixture";
      if (std::filesystem::exists(made + "/" + test_node::fixture_manifest_name) &&
          std::filesystem::exists(made + "/" + test_node::fixture_chain_name))
      {
        dir = made;
        return;
      }
      dir = (std::filesystem::temp_directory_path() / ("wallet_node_fixture_" + std::to_string(::getpid()))).string();
      static const struct remover
      {
        ~remover()
        {
          std::error_code ignored;
          std::filesystem::remove_all(dir, ignored);
        }
      } remove_at_exit;
      make_fixture({"--out", dir, "--seed", "1"});
    });
    return dir;
  }

  inline test_node::fixture_manifest load_fixture_manifest()
  {
    test_node::fixture_manifest m;
    std::string error;
    if (!test_node::load_manifest(fixture_dir() + "/" + test_node::fixture_manifest_name, m, error))
      throw std::runtime_error("the fixture's manifest does not load: " + error);
    return m;
  }

  //! The fixture's wallets, in the order of its manifest.
  constexpr const char *fixture_wallet_names[] = {"alice", "bob", "carol"};

  inline crypto::secret_key fixture_spend_key(const std::string &name)
  {
    const std::string hex = test_node::fixture_spend_key_hex(name);
    crypto::secret_key key;
    if (!larch::from_hex::to_buffer(larch::as_mut_byte_span(key), larch::strspan<char>(hex)))
      throw std::runtime_error("no spend key for fixture wallet \"" + name + "\"");
    return key;
  }

  //! The options of a node serving the small fixture, `more` after them.
  inline std::vector<std::string> with_fixture(std::vector<std::string> more = {})
  {
    more.insert(more.begin(), {"--fixture", fixture_dir()});
    return more;
  }

  //! A test_node serving the small fixture on the default chain (the node
  //! core) with the options `more`, and its client.
  struct fixture_node
  {
    explicit fixture_node(const std::vector<std::string> &more = {}) : node(with_fixture(more)), client(node) {}

    node_process node;
    control_client client;
  };

  //! The wallet restored from `spend_key` with subaddresses (0,0..3) and
  //! (1,0..3), talking to no node yet, with the clients of `factory` (none:
  //! the program's own); with `view_only`, the account's view-only wallet.
  inline std::unique_ptr<tools::wallet2> restored_wallet(
      const crypto::secret_key &spend_key, bool view_only = false,
      std::unique_ptr<larch::net_utils::http::http_client_factory> factory = nullptr)
  {
    std::unique_ptr<tools::wallet2> w(new tools::wallet2(node_nettype, 1, true, std::move(factory)));
    w->m_account.generate(spend_key, true, false);
    if (view_only)
    {
      const cryptonote::account_keys keys = w->m_account.get_keys();
      w->m_account.create_from_viewkey(keys.m_account_address, keys.m_view_secret_key);
      w->m_watch_only = true;
    }
    w->m_account_public_address = w->m_account.get_keys().m_account_address;
    w->setup_new_blockchain();
    w->add_subaddress_account("second");
    w->expand_subaddresses({1, 3});
    return w;
  }

  //! The restored wallet, refreshed from `node`.
  inline std::unique_ptr<tools::wallet2> synced_wallet(
      const node_process &node, const crypto::secret_key &spend_key,
      std::unique_ptr<larch::net_utils::http::http_client_factory> factory = nullptr, bool view_only = false)
  {
    std::unique_ptr<tools::wallet2> w = restored_wallet(spend_key, view_only, std::move(factory));
    // The node's blocks carry one version from height 1 on, as the main
    // network's schedule does not have it.
    w->m_allow_mismatched_daemon_version = true;
    if (!w->set_daemon("127.0.0.1:" + node.port_text(), boost::none, true, larch::net_utils::ssl_support_t::disabled))
      throw std::runtime_error("set_daemon failed");
    w->refresh(true);
    return w;
  }

  //! The named fixture wallet, as synced_wallet makes it.
  inline std::unique_ptr<tools::wallet2> synced_fixture_wallet(const node_process &node, const std::string &name)
  {
    return synced_wallet(node, fixture_spend_key(name));
  }

  //! The concurrency of the shared thread pool for one scope.
  struct pool_size
  {
    explicit pool_size(unsigned n) : saved(tools::get_max_concurrency())
    {
      tools::set_max_concurrency(n);
      tools::threadpool::compute_instance().restart_workers();
    }
    ~pool_size()
    {
      tools::set_max_concurrency(saved);
      tools::threadpool::compute_instance().restart_workers();
    }
    pool_size(const pool_size &) = delete;
    pool_size &operator=(const pool_size &) = delete;

    unsigned saved;
  };
}
