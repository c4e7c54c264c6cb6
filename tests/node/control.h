// The test node's "/control" endpoint: JSON-RPC 2.0 methods by which a test
// drives the chain (mine, mint, pop, timestamps, fixture transactions, pool holds)
// and bends the node's daemon replies (faults, delays, a shifted start
// height, field overrides), and the log of every daemon call the node saw.
//
// A rule names a path and, inside "/json_rpc", optionally one method; it
// holds for its next `count` matching calls, or until "reset" with count 0.
// Faults queue in the order they were set.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional/optional.hpp>

#include "chain.h"
#include "cryptonote_basic/cryptonote_config.h"
#include "serialization/keyvalue_serialization.h"
#include "server.h"
#include "storages/portable_storage.h"

namespace test_node
{
  enum class fault_kind
  {
    http_500,          // HTTP 500, no body of the path's form
    busy,              // status "BUSY" in the path's form
    payment_required,  // status "PAYMENT REQUIRED" in the path's form
    no_reply,          // the connection closes; the request is never answered nor acted on
    truncated,         // the real reply, cut halfway through its announced body
  };

  //! "http_500", "busy", "payment_required", "no_reply", "truncated".
  bool fault_kind_from_string(const std::string &text, fault_kind &kind);
  const char *fault_kind_name(fault_kind kind);

  //! What test_node --help says of "/control": a heading, then each method
  //! with its "params" on a line of its own.
  std::string control_methods_help();

  struct field_override
  {
    // Dotted for nested sections: "a.b"; a "*" step reaches every section of
    // the array before it ("outs.*.key"), a number step one of them
    // ("outs.3.unlocked").
    std::string field;
    larch::serialization::storage_entry value;
    // "trim": the array `field` loses this many trailing elements instead.
    std::uint64_t drop_last = 0;
  };

  // What the rules make of one call.
  struct call_plan
  {
    boost::optional<fault_kind> fault;
    std::chrono::milliseconds delay{0};
    std::int64_t start_height_shift = 0;
    std::vector<field_override> overrides;
  };

  struct call_record
  {
    std::uint64_t seq = 0;
    std::string path;
    std::string method; // the JSON-RPC method, when there is one
    std::uint32_t http_status = 0;
    std::string rpc_status; // the reply's "status" or JSON-RPC error message
    std::string fault;      // the injected fault's name, or empty
    std::string request_hex; // the request body as it came, in hex

    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(seq)
      KV_SERIALIZE(path)
      KV_SERIALIZE(method)
      KV_SERIALIZE(http_status)
      KV_SERIALIZE(rpc_status)
      KV_SERIALIZE(fault)
      KV_SERIALIZE(request_hex)
    END_KV_SERIALIZE_MAP()
  };

  // The methods of "/control" with their "params" and "result". Every result
  // carries "status" "OK"; a refusal is a JSON-RPC error with the reason.
  namespace control_rpc
  {
    struct status_result
    {
      std::string status;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(status)
      END_KV_SERIALIZE_MAP()
    };

    struct empty_params
    {
      BEGIN_KV_SERIALIZE_MAP()
      END_KV_SERIALIZE_MAP()
    };

    // "mine"
    struct mine_params
    {
      std::uint64_t count = 1;
      std::string address; // the network's address text
      bool include_pool = true;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE_OPT(count, (std::uint64_t)1)
        KV_SERIALIZE(address)
        KV_SERIALIZE_OPT(include_pool, true)
      END_KV_SERIALIZE_MAP()
    };

    // "mine" and "pop" answer the new height and the ids mined.
    struct chain_result
    {
      std::string status;
      std::uint64_t height = 0;
      std::vector<std::string> block_ids;
      std::string top_block_id;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(status)
        KV_SERIALIZE(height)
        KV_SERIALIZE(block_ids)
        KV_SERIALIZE(top_block_id)
      END_KV_SERIALIZE_MAP()
    };

    // "mint": one block whose miner transaction pays `amounts` to the
    // address, one output each; it answers as "mine" does.
    struct mint_params
    {
      std::string address; // the network's address text
      std::vector<std::uint64_t> amounts;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(address)
        KV_SERIALIZE(amounts)
      END_KV_SERIALIZE_MAP()
    };

    // "pop"
    struct pop_params
    {
      std::uint64_t count = 1;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE_OPT(count, (std::uint64_t)1)
      END_KV_SERIALIZE_MAP()
    };

    // "get_block_id"
    struct block_id_params
    {
      std::uint64_t height = 0;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(height)
      END_KV_SERIALIZE_MAP()
    };

    struct block_id_result
    {
      std::string status;
      std::string block_id;
      std::uint64_t height = 0; // the chain's height

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(status)
        KV_SERIALIZE(block_id)
        KV_SERIALIZE(height)
      END_KV_SERIALIZE_MAP()
    };

    // "set_timestamps": the next block's timestamp and the spacing after it;
    // a timestamp of 0 gives the blocks the node's clock again.
    struct timestamps_params
    {
      std::uint64_t next_timestamp = 0;
      std::uint64_t spacing = 120;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(next_timestamp)
        KV_SERIALIZE_OPT(spacing, (std::uint64_t)120)
      END_KV_SERIALIZE_MAP()
    };

    // "set_daemon_time": 0 follows the wall clock.
    struct daemon_time_params
    {
      std::uint64_t now = 0;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(now)
      END_KV_SERIALIZE_MAP()
    };

    // "add_tx"
    struct add_tx_params
    {
      std::string tx_as_hex;
      bool next_block = false; // else the pool

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(tx_as_hex)
        KV_SERIALIZE_OPT(next_block, false)
      END_KV_SERIALIZE_MAP()
    };

    struct tx_result
    {
      std::string status;
      std::string tx_hash;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(status)
        KV_SERIALIZE(tx_hash)
      END_KV_SERIALIZE_MAP()
    };

    // "hold_tx", "release_tx", "drop_tx", "mark_double_spend"
    struct pool_tx_params
    {
      std::string tx_hash;
      bool seen = true; // "mark_double_spend" only

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(tx_hash)
        KV_SERIALIZE_OPT(seen, true)
      END_KV_SERIALIZE_MAP()
    };

    // "set_tx_reply_form": "as_requested", "whole", "split" or "pruned".
    struct tx_reply_form_params
    {
      std::string form;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(form)
      END_KV_SERIALIZE_MAP()
    };

    // "fail", "delay", "shift_start_height", "override" and "trim" share
    // these; each reads its own fields.
    struct rule_params
    {
      std::string path;
      std::string method;
      std::uint64_t count = 1;
      std::string kind;     // "fail"
      std::uint64_t ms = 0; // "delay"
      std::int64_t shift = 0; // "shift_start_height"
      std::string field;    // "override", with "value" of any kind; "trim"
      std::uint64_t drop = 0; // "trim": trailing elements removed from the array `field`

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(path)
        KV_SERIALIZE(method)
        KV_SERIALIZE_OPT(count, (std::uint64_t)1)
        KV_SERIALIZE(kind)
        KV_SERIALIZE(ms)
        KV_SERIALIZE(shift)
        KV_SERIALIZE(field)
        KV_SERIALIZE_OPT(drop, (std::uint64_t)0)
      END_KV_SERIALIZE_MAP()
    };

    // "get_call_log"
    struct call_log_result
    {
      std::string status;
      std::vector<call_record> calls;

      BEGIN_KV_SERIALIZE_MAP()
        KV_SERIALIZE(status)
        KV_SERIALIZE(calls)
      END_KV_SERIALIZE_MAP()
    };
  }

  class control
  {
  public:
    control(chain &node_chain, cryptonote::network_type nettype);

    //! Consumes one use of each rule that matches.
    call_plan plan(const std::string &path, const std::string &method);
    void record(call_record record);
    const std::vector<call_record> &calls() const noexcept { return m_calls; }

    //! Answers one "/control" request.
    http_reply handle(const http_request &request);

  private:
    struct rule
    {
      std::string path;
      std::string method;
      std::uint64_t remaining = 0; // 0: until reset
      fault_kind fault = fault_kind::http_500;
      std::chrono::milliseconds delay{0};
      std::int64_t shift = 0;
      field_override change;

      bool matches(const std::string &p, const std::string &m) const
      {
        return path == p && (method.empty() || method == m);
      }
    };

    bool run(const std::string &method, larch::serialization::portable_storage &in,
             larch::serialization::portable_storage::hsection params, larch::serialization::portable_storage &out,
             larch::serialization::portable_storage::hsection result, std::string &error);

    chain &m_chain;
    cryptonote::network_type m_nettype;
    std::vector<rule> m_faults;
    std::vector<rule> m_delays;
    std::vector<rule> m_shifts;
    std::vector<rule> m_overrides;
    std::vector<call_record> m_calls;
    std::uint64_t m_next_seq = 1;
  };
}
