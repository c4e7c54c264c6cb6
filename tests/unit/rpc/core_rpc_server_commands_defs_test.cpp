/*
 * Pins down how the daemon RPC requests are written and how the responses are read, in JSON and in
 * the binary storage form. Request tests fill a command's request, store it, and compare the
 * resulting key sets or exact text. Response tests feed tables of JSON replies to run_load_cases,
 * which loads them directly and again after a binary round trip, then compares the return value,
 * the members and the error lines logged per category. The JSON-RPC section reuses that runner
 * with the command's structures wrapped in request and reply envelopes. The output count codec is
 * tested on its own as well as through the distribution response.
 */
#include "rpc/core_rpc_server_commands_defs.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_records.h"
#include "net/jsonrpc_structs.h"
#include "storages/portable_storage_template_helper.h"

namespace
{
namespace core_rpc_server_commands_defs_test
{
using namespace cryptonote;
using larch::serialization::portable_storage;

namespace
{
  // Fills the whole hash with one value, so that looking at a single byte, first or last, is
  // enough to tell which hash arrived.
  crypto::hash hash_of(unsigned char fill)
  {
    crypto::hash h;
    std::memset(h.data, fill, sizeof(h.data));
    return h;
  }

  bool is_zero(const void* p, std::size_t n)
  {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
      if (b[i])
        return false;
    return true;
  }

  // Returns the object's bytes as they lie in memory, for comparison with the blob a reply
  // carried. It suits plain byte-array types such as crypto::hash; a type with padding or pointers
  // would give meaningless text.
  template<class T>
  std::string raw(const T& value)
  {
    return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
  }

  // Copies the bytes with an explicit length, so zero bytes inside binary data do not cut the text
  // short.
  std::string text_of(const larch::byte_slice& bytes)
  {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  // The span only views the string. Calls like span_of(text_of(bin)) work because the temporary
  // string lives until the end of the full expression, so the load must finish there and the span
  // must not be kept for a later statement.
  larch::span<const unsigned char> span_of(const std::string& s)
  {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
  }

  // Collects the names directly inside the section and does not descend into nested ones, which is
  // why the tests on params open that section first. As a set, the result says nothing about the
  // order of storing.
  std::set<std::string> keys_of(const larch::serialization::section& sec)
  {
    std::set<std::string> keys;
    for (const auto& kv : sec.m_entry_map)
      keys.insert(kv.first);
    return keys;
  }

  std::string string_of(const std::string& fill, std::size_t n)
  {
    std::string out;
    while (out.size() < n)
      out += fill;
    out.resize(n);
    return out;
  }

  // The name of std::string depends on the standard library, so it is asked for at run time. The
  // one-letter names written out in the expected lines are the Itanium ABI codes: m for unsigned
  // long, j for unsigned int, t for unsigned short, h for unsigned char and b for bool.
  const std::string string_type = typeid(std::string).name();

  // Builds the complete line logged when a stored value has a type the member cannot take. Both
  // arguments are typeid names, with the stored type first: a number offered to a bool is
  // refused("m", "b").
  std::string refused(const char* from, const char* to)
  {
    return std::string("Exception on unserializing: WRONG DATA CONVERSION: from type=") + from + " to type " + to;
  }

  // The error records of the two categories that a reply's refusal and its
  // tolerated faults are reported in.
  struct reply_records
  {
    std::vector<std::string> http;
    std::vector<std::string> serialization;
  };

  // Sorts the messages by category and keeps their order within it, which the comparisons with
  // whole vectors depend on. A record of another category, such as "default", is dropped and so
  // does not influence a case.
  reply_records split(const std::vector<common_test::record>& records)
  {
    reply_records out;
    for (const auto& r : records)
    {
      if (r.category == "net.http")
        out.http.push_back(r.message);
      else if (r.category == "serialization")
        out.serialization.push_back(r.message);
    }
    return out;
  }

  // The returned object does the catching, so the caller must keep it in a variable for as long as
  // errors are to be collected. Warnings lie below the level asked for and do not reach the
  // expected lists.
  common_test::log_records error_records()
  {
    return common_test::log_records("*:ERROR", {"net.http", "serialization", "default"});
  }
}

// ---- requests -------------------------------------------------------------

namespace
{
  struct golden_request
  {
    const char* name;
    // Hides the request type, so that commands with unrelated structures fit into one table. It
    // writes the same request to the binary and to the JSON output.
    std::function<void(larch::byte_slice&, std::string&)> store;
    // The exact key set expected of both forms: a key too many fails the case just as a missing
    // one does.
    std::set<std::string> keys;
  };

  // Captures the fill step and runs it on a fresh request each time, so no case sees the members
  // of another. The inner function must return void for ASSERT_TRUE to compile, and a failure
  // leaves that function alone: the test body goes on and then checks whatever was stored.
  template<class R>
  std::function<void(larch::byte_slice&, std::string&)> stored(std::function<void(R&)> fill)
  {
    return [fill](larch::byte_slice& bin, std::string& json) {
      R req;
      fill(req);
      ASSERT_TRUE(larch::serialization::store_t_to_binary(req, bin, 0));
      ASSERT_TRUE(larch::serialization::store_t_to_json(req, json, 0, true));
    };
  }

  // Stores a request exactly as its constructor leaves it, which shows which initial values
  // already differ from the defaults that are omitted.
  template<class R>
  std::function<void(larch::byte_slice&, std::string&)> stored()
  {
    return stored<R>([](R&) {});
  }
}

TEST(rpc_requests, carry_exactly_the_keys_whose_values_differ_from_their_defaults)
{
  const golden_request cases[] = {
    {"blocks_fast_defaults_with_ids", stored<COMMAND_RPC_GET_BLOCKS_FAST::request>([](auto& r) {
       // A non-empty id list brings in the block_ids key, and the next case shows it vanish with
       // an empty list. By contrast client, start_height and prune have no omitted default here:
       // they appear even when nothing was set.
       r.block_ids.push_back(hash_of(1));
       r.prune = true;
     }), {"client", "block_ids", "start_height", "prune"}},
    {"blocks_fast_without_ids", stored<COMMAND_RPC_GET_BLOCKS_FAST::request>(),
     {"client", "start_height", "prune"}},
    {"blocks_fast_every_option", stored<COMMAND_RPC_GET_BLOCKS_FAST::request>([](auto& r) {
       // These four members are absent from the two cases above because they still had their
       // defaults. Giving each a different value makes all four keys appear.
       r.requested_info = 2;
       r.no_miner_tx = true;
       r.pool_info_since = 7;
       r.max_block_count = 9;
     }), {"client", "requested_info", "start_height", "prune", "no_miner_tx", "pool_info_since", "max_block_count"}},
    {"hashes_fast_without_ids", stored<COMMAND_RPC_GET_HASHES_FAST::request>(), {"client", "start_height"}},
    {"blocks_by_height", stored<COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::request>([](auto& r) { r.heights = {1, 2}; }),
     {"client", "heights"}},
    {"outputs_bin_get_txid_true", stored<COMMAND_RPC_GET_OUTPUTS_BIN::request>([](auto& r) {
       r.outputs.push_back({0, 5});
       // For get_txid the omitted value is true. Setting it removes the key, while the next case
       // leaves the member at its initial false and therefore carries it, since a receiver would
       // otherwise assume true.
       r.get_txid = true;
     }), {"client", "outputs"}},
    {"outputs_bin_get_txid_false", stored<COMMAND_RPC_GET_OUTPUTS_BIN::request>([](auto& r) {
       r.outputs.push_back({0, 5});
     }), {"client", "outputs", "get_txid"}},
    {"output_distribution_defaults", stored<COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::request>([](auto& r) {
       r.amounts = {0};
       // The omitted value of binary is true as well. The following case does not touch the
       // member, whose initial value is false, so binary shows up there among the keys although
       // its fill step never mentions it.
       r.binary = true;
     }), {"client", "amounts"}},
    {"output_distribution_every_option", stored<COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::request>([](auto& r) {
       r.amounts = {0};
       r.from_height = 1;
       r.to_height = 2;
       r.cumulative = true;
       r.compress = true;
     }), {"client", "amounts", "from_height", "to_height", "cumulative", "binary", "compress"}},
    {"send_raw_tx_defaults", stored<COMMAND_RPC_SEND_RAW_TX::request>([](auto& r) {
       r.tx_as_hex = "00";
       // Sanity checks follow the same pattern: true is omitted and false has to be sent. A sender
       // that dropped the false would get the checks it wanted to switch off.
       r.do_sanity_checks = true;
     }), {"client", "tx_as_hex"}},
    {"send_raw_tx_without_sanity_checks", stored<COMMAND_RPC_SEND_RAW_TX::request>([](auto& r) {
       r.do_sanity_checks = false;
       r.do_not_relay = true;
     }), {"client", "tx_as_hex", "do_not_relay", "do_sanity_checks"}},
    {"submit_raw_tx", stored<COMMAND_RPC_SUBMIT_RAW_TX::request>(), {"address", "view_key", "tx"}},
    {"get_transactions_without_ids", stored<COMMAND_RPC_GET_TRANSACTIONS::request>(), {"client", "decode_as_json"}},
    {"get_transactions_every_option", stored<COMMAND_RPC_GET_TRANSACTIONS::request>([](auto& r) {
       r.txs_hashes = {"ab"};
       r.prune = true;
       r.split = true;
     }), {"client", "txs_hashes", "decode_as_json", "prune", "split"}},
    {"is_key_image_spent", stored<COMMAND_RPC_IS_KEY_IMAGE_SPENT::request>([](auto& r) { r.key_images = {"aa"}; }),
     {"client", "key_images"}},
    {"pool_hashes", stored<COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::request>(), {"client"}},
    {"get_info", stored<COMMAND_RPC_GET_INFO::request>(), {"client"}},
    {"start_mining", stored<COMMAND_RPC_START_MINING::request>(),
     {"miner_address", "threads_count", "do_background_mining", "ignore_battery"}},
    {"stop_mining", stored<COMMAND_RPC_STOP_MINING::request>(), {}},
    {"mining_status", stored<COMMAND_RPC_MINING_STATUS::request>(), {}},
    {"save_bc", stored<COMMAND_RPC_SAVE_BC::request>(), {}},
    {"public_nodes_white_only", stored<COMMAND_RPC_GET_PUBLIC_NODES::request>([](auto& r) { r.white = true; }), {}},
    {"public_nodes_with_gray", stored<COMMAND_RPC_GET_PUBLIC_NODES::request>([](auto& r) {
       // White defaults to true on the wire but starts as false in the structure. It must be set
       // here for the key set to shrink to gray alone; the case below leaves it unset and so
       // carries white.
       r.white = true;
       r.gray = true;
     }), {"gray"}},
    {"public_nodes_blocked_not_white", stored<COMMAND_RPC_GET_PUBLIC_NODES::request>([](auto& r) {
       r.include_blocked = true;
     }), {"white", "include_blocked"}},
  };

  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    larch::byte_slice bin;
    std::string json;
    c.store(bin, json);

    // Both outputs are parsed back into generic storage and not into the request type, because
    // loading a request would fill in the defaults and hide which keys were really present.
    portable_storage from_bin;
    ASSERT_TRUE(from_bin.load_from_binary(larch::span<const unsigned char>(bin.data(), bin.size())));
    EXPECT_EQ(keys_of(from_bin.root_section()), c.keys);

    portable_storage from_json;
    ASSERT_TRUE(from_json.load_from_json(json));
    EXPECT_EQ(keys_of(from_json.root_section()), c.keys);
  }
}

TEST(rpc_requests, carry_defaulted_flags_with_their_value_and_empty_texts_as_empty_strings)
{
  // get_txid is deliberately left alone, so its initial false differs from the omitted true and
  // has to appear in the text. Keys are written in name order, which puts it between client and
  // outputs.
  COMMAND_RPC_GET_OUTPUTS_BIN::request outs;
  outs.outputs.push_back({0, 5});
  std::string json;
  ASSERT_TRUE(larch::serialization::store_t_to_json(outs, json, 0, false));
  EXPECT_EQ(json, R"({  "client": "",  "get_txid": false,  "outputs": [{    "amount": 0,    "index": 5  }]})");

  COMMAND_RPC_SEND_RAW_TX::request send;
  send.tx_as_hex = "0a";
  // The same string is passed again without clearing it. The exact comparison holds because
  // storing replaces the former text and does not append to it.
  ASSERT_TRUE(larch::serialization::store_t_to_json(send, json, 0, false));
  EXPECT_EQ(json, R"({  "client": "",  "do_sanity_checks": false,  "tx_as_hex": "0a"})");

  COMMAND_RPC_GET_TRANSACTIONS::request txs;
  ASSERT_TRUE(larch::serialization::store_t_to_json(txs, json, 0, false));
  EXPECT_EQ(json, R"({  "client": "",  "decode_as_json": false})");

  COMMAND_RPC_GET_PUBLIC_NODES::request nodes;
  nodes.white = true;
  nodes.gray = true;
  ASSERT_TRUE(larch::serialization::store_t_to_json(nodes, json, 0, false));
  // White was set to its omitted value, so gray is the sole key left. This is the counterpart of
  // the send request above, where a false flag is the one that must be written.
  EXPECT_EQ(json, R"({  "gray": true})");

  COMMAND_RPC_STOP_MINING::request stop;
  ASSERT_TRUE(larch::serialization::store_t_to_json(stop, json, 0, false));
  EXPECT_EQ(json, "{}");
}

TEST(rpc_requests, carry_id_lists_as_one_blob_of_raw_hashes)
{
  COMMAND_RPC_GET_BLOCKS_FAST::request req;
  req.client = "c";
  // Two different fill bytes make the order visible: the blob must be 32 bytes of 0xaa followed by
  // 32 of 0xbb, with no count or separator between them.
  req.block_ids = {hash_of(0xaa), hash_of(0xbb)};
  req.start_height = 0x0102;
  req.prune = true;
  larch::byte_slice bin;
  ASSERT_TRUE(larch::serialization::store_t_to_binary(req, bin, 0));

  portable_storage ps;
  ASSERT_TRUE(ps.load_from_binary(span_of(text_of(bin))));
  std::string ids;
  ASSERT_TRUE(ps.get_value("block_ids", ids, nullptr));
  EXPECT_EQ(ids, std::string(32, '\xaa') + std::string(32, '\xbb'));
  std::uint64_t height = 0;
  ASSERT_TRUE(ps.get_value("start_height", height, nullptr));
  EXPECT_EQ(height, 0x0102u);
  // Reading into the generic entry keeps the stored type visible. Reading straight into a bool
  // would not show which type the value had in the storage.
  larch::serialization::storage_entry prune;
  ASSERT_TRUE(ps.get_value("prune", prune, nullptr));
  ASSERT_TRUE(std::holds_alternative<bool>(prune));
  EXPECT_TRUE(std::get<bool>(prune));
}

// ---- responses ------------------------------------------------------------

namespace
{
  struct load_case
  {
    const char* name;
    std::string reply; // JSON; also run through the binary form
    // The value load must return. A false result stands for a refused reply; some malformed fields
    // are merely logged and the load still returns true.
    bool loads;
    std::function<bool(portable_storage&)> load;
    // The complete list of errors expected in "net.http", in order. An empty list demands silence,
    // so an unexpected error fails the case even if the members are right.
    std::vector<std::string> http;
    // The same for "serialization", where blobs of a wrong length are reported while the load goes
    // on.
    std::vector<std::string> serialization;
  };

  // A fresh response of type R loaded from the storage, its members then
  // checked; `prepare` sets members before the load.
  template<class R>
  std::function<bool(portable_storage&)> loaded(std::function<void(const R&)> check,
    std::function<void(R&)> prepare = [](R&) {})
  {
    // The check runs after a refused load too, so a case can state what was read before the
    // refusal. The load result is saved first and returned afterwards, leaving the comparison with
    // the expected value to the runner.
    return [check, prepare](portable_storage& ps) {
      R res;
      prepare(res);
      const bool ok = res.load(ps, nullptr);
      check(res);
      return ok;
    };
  }

  // Runs a table through both forms with the same expectations. An ASSERT that fails while the
  // input is being prepared leaves this function, so the remaining cases of the table are then
  // skipped; differences in results or log lines are reported and the loop continues.
  void run_load_cases(const std::vector<load_case>& cases)
  {
    for (const auto& c : cases)
    {
      for (const bool binary : {false, true})
      {
        SCOPED_TRACE(std::string(c.name) + (binary ? " (binary)" : " (json)"));
        portable_storage ps;
        ASSERT_TRUE(ps.load_from_json(c.reply));
        portable_storage bin;
        if (binary)
        {
          // The binary form is made from the parsed JSON, so one reply text serves both runs. The
          // result goes into a second storage, which must outlive the load call below.
          larch::byte_slice bytes;
          ASSERT_TRUE(ps.store_to_binary(bytes, 0));
          ASSERT_TRUE(bin.load_from_binary(span_of(text_of(bytes))));
        }
        // Catching starts after the conversions, so that the compared lines come from loading the
        // response and not from preparing its input.
        auto records = error_records();
        EXPECT_EQ(c.load(binary ? bin : ps), c.loads);
        const reply_records got = split(records.take());
        EXPECT_EQ(got.http, c.http);
        EXPECT_EQ(got.serialization, c.serialization);
      }
    }
  }

  // Builds the line logged for a blob that cannot be divided into whole elements, for example 33
  // bytes with 32-byte hashes, where one byte is left over. The text is compared byte for byte, so
  // its spelling has to follow the logged message.
  std::string blob_size_line(std::size_t size, std::size_t element, const char* type)
  {
    return "size in blob " + std::to_string(size) + " not have not zero modulo for sizeof(value_type) = " +
      std::to_string(element) + ", type " + type;
  }

  // The counterpart for a blob that should hold one single value. The expected size of 32 is
  // written into the text, so this helper fits 32-byte types such as a hash, a public key or an
  // rct::key and no others.
  std::string pod_size_line(const char* type, std::size_t size, const char* name)
  {
    return std::string("unserialize_t_val_as_blob: size of ") + type + " = 32, but stored blod size = " +
      std::to_string(size) + ", value name = " + name;
  }
}

TEST(rpc_responses, load_by_the_common_conventions)
{
  using info = COMMAND_RPC_GET_INFO::response;
  using fast = COMMAND_RPC_GET_BLOCKS_FAST::response;
  // The order of reading matters in this table: when untrusted is refused because it holds a
  // number, status has already been stored, so "OK" is expected although the load returns false.
  run_load_cases({
    {"empty_section_keeps_initial_values", "{}", true, loaded<info>([](const info& r) {
       EXPECT_EQ(r.status, "");
       EXPECT_FALSE(r.untrusted);
       EXPECT_EQ(r.credits, 0u);
       EXPECT_EQ(r.height, 0u);
     }), {}, {}},
    {"status_as_number_refuses", R"({"status": 5})", false, loaded<info>([](const info&) {}),
     {refused("m", string_type.c_str())}, {}},
    {"untrusted_as_integer_refuses", R"({"status": "OK", "untrusted": 1})", false,
     loaded<info>([](const info& r) { EXPECT_EQ(r.status, "OK"); }), {refused("m", "b")}, {}},
    {"missing_credits_stay_zero", R"({"status": "OK", "top_hash": "not even hex"})", true,
     loaded<info>([](const info& r) {
       EXPECT_EQ(r.credits, 0u);
       // The top hash is kept as plain text, so something that is not hex passes without an error.
       EXPECT_EQ(r.top_hash, "not even hex");
     }), {}, {}},
    {"status_other_than_ok_still_loads", R"({"status": "BUSY", "credits": 7})", true,
     loaded<info>([](const info& r) {
       // The status is stored and not judged here: a busy reply loads like a good one, and it is
       // up to the caller to look at the member.
       EXPECT_EQ(r.status, CORE_RPC_STATUS_BUSY);
       EXPECT_EQ(r.credits, 7u);
     }), {}, {}},
    {"absent_default_overwrites_previous_value", R"({"status": "OK"})", true,
     loaded<fast>([](const fast& r) {
       // These keys are missing from the reply, yet the values prepared below are overwritten: 99
       // becomes 0 and the filled lists become empty. A response object used twice therefore does
       // not keep old blocks or a stale time.
       EXPECT_EQ(r.daemon_time, 0u);
       EXPECT_TRUE(r.blocks.empty());
       EXPECT_TRUE(r.output_indices.empty());
       // The extent announces no pool lists: they are neither read nor cleared.
       EXPECT_EQ(r.added_pool_txs.size(), 1u);
       EXPECT_EQ(r.removed_pool_txids.size(), 1u);
     }, [](fast& r) {
       // The members are given non-default contents before the load. On a fresh object a cleared
       // member and an untouched one would look the same.
       r.daemon_time = 99;
       r.blocks.resize(2);
       r.output_indices.resize(1);
       r.added_pool_txs.resize(1);
       r.removed_pool_txids.resize(1);
     }), {}, {}},
  });
}

TEST(rpc_responses, load_blocks_and_hashes)
{
  using fast = COMMAND_RPC_GET_BLOCKS_FAST::response;
  using hashes = COMMAND_RPC_GET_HASHES_FAST::response;
  using by_height = COMMAND_RPC_GET_BLOCKS_BY_HEIGHT::response;
  // Hashes travel as raw bytes inside the JSON string, so 32 printable letters make a valid one.
  const std::string h32 = string_of("h", 32);
  const std::string hash_type = typeid(crypto::hash).name();
  run_load_cases({
    {"full_pool_extent_ignores_removed_ids",
     R"({"status": "OK", "pool_info_extent": 2, "daemon_time": 12,
         "added_pool_txs": [{"tx_hash": ")" + h32 + R"(", "tx_blob": "tx", "double_spend_seen": true}],
         "remaining_added_pool_txids": ")" + h32 + h32 + R"(",
         "removed_pool_txids": ")" + h32 + R"("})",
     true, loaded<fast>([](const fast& r) {
       // Extent 2 reads the added transactions and remaining ids but not the removed ones, which
       // stay empty although the reply has a 32-byte list. The next two cases use extent 1: there
       // the removed ids are read, and a missing key empties the three prepared entries.
       EXPECT_EQ(r.pool_info_extent, 2);
       EXPECT_EQ(r.daemon_time, 12u);
       ASSERT_EQ(r.added_pool_txs.size(), 1u);
       EXPECT_EQ(raw(r.added_pool_txs[0].tx_hash), std::string(32, 'h'));
       EXPECT_EQ(r.added_pool_txs[0].tx_blob, "tx");
       EXPECT_TRUE(r.added_pool_txs[0].double_spend_seen);
       EXPECT_EQ(r.remaining_added_pool_txids.size(), 2u);
       EXPECT_TRUE(r.removed_pool_txids.empty());
     }), {}, {}},
    {"incremental_extent_without_removed_ids_empties_them", R"({"pool_info_extent": 1})", true,
     loaded<fast>([](const fast& r) { EXPECT_TRUE(r.removed_pool_txids.empty()); },
       [](fast& r) { r.removed_pool_txids.resize(3); }), {}, {}},
    {"incremental_extent_reads_removed_ids",
     R"({"pool_info_extent": 1, "removed_pool_txids": ")" + h32 + R"("})", true,
     loaded<fast>([](const fast& r) { EXPECT_EQ(r.removed_pool_txids.size(), 1u); }), {}, {}},
    {"unpruned_block_with_record_txs_refuses",
     R"({"blocks": [{"block": "b", "txs": [{"blob": "x"}]}]})", false, loaded<fast>([](const fast&) {}),
     {refused("N5larch13serialization7sectionE", string_type.c_str())}, {}},
    {"unpruned_block_txs_are_blobs_with_zero_hash",
     R"({"blocks": [{"block": "b", "block_weight": 5, "txs": ["t1", "t2"]}, {"block": "c"}],
         "output_indices": [{"indices": [{"indices": [1, 2]}, {}, {"indices": [3]}]}]})", true,
     loaded<fast>([](const fast& r) {
       // In a block not marked as pruned, txs is a list of plain strings. The case before offers
       // records instead, and the whole reply is refused because a section cannot become a string.
       ASSERT_EQ(r.blocks.size(), 2u);
       EXPECT_FALSE(r.blocks[0].pruned);
       EXPECT_EQ(r.blocks[0].block, "b");
       EXPECT_EQ(r.blocks[0].block_weight, 5u);
       ASSERT_EQ(r.blocks[0].txs.size(), 2u);
       EXPECT_EQ(r.blocks[0].txs[1].blob, "t2");
       EXPECT_TRUE(is_zero(r.blocks[0].txs[1].prunable_hash.data, 32));
       // The second block names neither weight nor transactions and gets 0 and an empty list.
       EXPECT_EQ(r.blocks[1].block_weight, 0u);
       EXPECT_TRUE(r.blocks[1].txs.empty());
       ASSERT_EQ(r.output_indices.size(), 1u);
       // The middle entry of the reply is an empty section. It must stay as an empty element,
       // because dropping it would move the indices of the third transaction to the second place.
       ASSERT_EQ(r.output_indices[0].indices.size(), 3u);
       EXPECT_EQ(r.output_indices[0].indices[0].indices, (std::vector<std::uint64_t>{1, 2}));
       EXPECT_TRUE(r.output_indices[0].indices[1].indices.empty());
     }), {}, {}},
    {"pruned_records_without_prunable_hash_get_zero_hash",
     R"({"blocks": [{"pruned": true, "block": "b", "txs": [{"blob": "p1", "prunable_hash": ")" + h32 + R"("},
                                                       {"blob": "p2"}]}]})", true,
     loaded<fast>([](const fast& r) {
       // With pruned set, the entries of txs are records holding a blob and an optional hash. The
       // first keeps its 32 bytes, and the second, which has none, gets a zero hash and no error
       // line.
       ASSERT_EQ(r.blocks.size(), 1u);
       EXPECT_TRUE(r.blocks[0].pruned);
       ASSERT_EQ(r.blocks[0].txs.size(), 2u);
       EXPECT_EQ(raw(r.blocks[0].txs[0].prunable_hash), std::string(32, 'h'));
       EXPECT_EQ(r.blocks[0].txs[1].blob, "p2");
       EXPECT_TRUE(is_zero(r.blocks[0].txs[1].prunable_hash.data, 32));
     }), {}, {}},
    {"pool_tx_hash_of_wrong_length_is_logged_and_left_zero",
     R"({"pool_info_extent": 2, "added_pool_txs": [{"tx_hash": "short", "tx_blob": "t"}]})", true,
     loaded<fast>([](const fast& r) {
       // "short" has 5 bytes where 32 are needed. That is logged but does not refuse the reply:
       // the hash is zero, the entry remains and its blob is still read, so a caller cannot take a
       // true result as proof of a valid hash.
       ASSERT_EQ(r.added_pool_txs.size(), 1u);
       EXPECT_TRUE(is_zero(r.added_pool_txs[0].tx_hash.data, 32));
       EXPECT_EQ(r.added_pool_txs[0].tx_blob, "t");
     }), {}, {pod_size_line(hash_type.c_str(), 5, "tx_hash")}},
    {"block_ids_of_33_bytes_are_logged_and_left_empty",
     R"({"status": "OK", "m_block_ids": ")" + string_of("i", 33) + R"(", "start_height": 4})", true,
     loaded<hashes>([](const hashes& r) {
       // 33 bytes are one hash and one byte over. The whole list is left empty instead of keeping
       // the first hash, and the fields after it are still read.
       EXPECT_TRUE(r.m_block_ids.empty());
       EXPECT_EQ(r.start_height, 4u);
     }), {}, {blob_size_line(33, 32, "N6crypto4hashE")}},
    {"block_ids_in_chain_order",
     R"({"m_block_ids": ")" + string_of("a", 32) + string_of("b", 32) + R"(", "current_height": 9})", true,
     loaded<hashes>([](const hashes& r) {
       // 64 bytes split into two hashes in the order of the blob, so the second begins at byte 32,
       // the first 'b'.
       ASSERT_EQ(r.m_block_ids.size(), 2u);
       EXPECT_EQ(r.m_block_ids[1].data[0], 'b');
       EXPECT_EQ(r.current_height, 9u);
     }), {}, {}},
    {"blocks_by_height", R"({"blocks": [{"block": "x"}, {"block": "y", "pruned": true, "txs": [{"blob": "z"}]}]})",
     true, loaded<by_height>([](const by_height& r) {
       // Blocks asked for by height use the same two entry forms: the first has no transactions,
       // and the second is pruned and so lists its transactions as records.
       ASSERT_EQ(r.blocks.size(), 2u);
       EXPECT_EQ(r.blocks[1].block, "y");
       ASSERT_EQ(r.blocks[1].txs.size(), 1u);
       EXPECT_EQ(r.blocks[1].txs[0].blob, "z");
     }), {}, {}},
  });
}

TEST(rpc_responses, store_and_load_block_entries_in_both_forms)
{
  COMMAND_RPC_GET_BLOCKS_FAST::response out;
  out.status = "OK";
  out.blocks.resize(2);
  out.blocks[0].block = "plain";
  // The hashes are set to non-zero values on purpose. If the unpruned form carried them, the zero
  // check after the load would notice.
  out.blocks[0].txs = {{"a", hash_of(1)}, {"b", hash_of(2)}};
  out.blocks[1].pruned = true;
  out.blocks[1].block = "pruned";
  out.blocks[1].block_weight = 77;
  out.blocks[1].txs = {{"c", hash_of(3)}};
  larch::byte_slice bin;
  ASSERT_TRUE(larch::serialization::store_t_to_binary(out, bin, 0));

  COMMAND_RPC_GET_BLOCKS_FAST::response in;
  ASSERT_TRUE(larch::serialization::load_t_from_binary(in, span_of(text_of(bin))));
  ASSERT_EQ(in.blocks.size(), 2u);
  // The unpruned form carries blobs only: their hashes do not travel.
  ASSERT_EQ(in.blocks[0].txs.size(), 2u);
  EXPECT_EQ(in.blocks[0].txs[1].blob, "b");
  EXPECT_TRUE(is_zero(in.blocks[0].txs[1].prunable_hash.data, 32));
  EXPECT_TRUE(in.blocks[1].pruned);
  EXPECT_EQ(in.blocks[1].block_weight, 77u);
  ASSERT_EQ(in.blocks[1].txs.size(), 1u);
  // The pruned entry does keep its hash, and checking byte 31 shows that it arrived in full
  // length.
  EXPECT_EQ(in.blocks[1].txs[0].prunable_hash.data[31], 3);
}

TEST(rpc_output_counts, decode_the_known_vectors)
{
  struct case_t
  {
    const char* name;
    // Counts are stored as varints: seven bits per byte, lowest group first, with the top bit set
    // while more bytes follow. So 0x80 0x01 is 0 + (1 << 7) = 128. Nine such bytes cover bits 0 to
    // 62, which lets a tenth byte of 1 supply bit 63, while 2 would need bit 64 and is refused.
    // Texts containing a zero byte need the explicit length.
    std::string data;
    // False for the overlong and the non-minimal encoding, such as 0x80 0x00 for zero. Data that
    // ends after a continuation byte counts as good: 0x85 alone yields its low seven bits, 5.
    bool ok;
    std::vector<std::uint64_t> counts;
  } cases[] = {
    {"three_counts", std::string("\x05\x80\x01\x00", 4), true, {5, 128, 0}},
    {"non_minimal", std::string("\x80\x00", 2), false, {}},
    {"ends_inside_a_value", std::string("\x01\x85", 2), true, {1, 5}},
    {"empty", "", true, {}},
    {"bit_63", std::string(9, '\x80') + "\x01", true, {std::uint64_t(1) << 63}},
    {"past_64_bits", std::string(9, '\x80') + "\x02", false, {}},
    {"max", std::string(9, '\xff') + "\x01", true, {~std::uint64_t(0)}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto records = error_records();
    if (c.ok)
    {
      EXPECT_EQ(decompress_output_counts(c.data), c.counts);
      EXPECT_TRUE(split(records.take()).http.empty());
    }
    else
    {
      // Written out instead of using EXPECT_THROW because the text of the exception is checked
      // too. If nothing is thrown, the line after the call records the failure.
      try
      {
        decompress_output_counts(c.data);
        ADD_FAILURE() << "decoded";
      }
      catch (const std::runtime_error& e)
      {
        EXPECT_STREQ(e.what(), "Error decompressing data");
      }
      // A refusal shows up twice, as the exception and as one logged line of the same text.
      // Callers that catch the exception still leave a trace in the log.
      EXPECT_EQ(split(records.take()).http, std::vector<std::string>{"Error decompressing data"});
    }
  }
}

TEST(rpc_output_counts, encode_minimally_and_read_back)
{
  EXPECT_EQ(compress_output_counts({5, 128, 0}), std::string("\x05\x80\x01\x00", 4));
  // The values sit on both sides of the length steps: 127 is the last to fit one byte, 16383 =
  // 2^14 - 1 the last to fit two, and the final two need all ten bytes.
  const std::vector<std::uint64_t> counts = {0, 1, 127, 128, 16383, 16384, std::uint64_t(1) << 63, ~std::uint64_t(0)};
  const std::string data = compress_output_counts(counts);
  // One term per value in the order above, 30 bytes in total. The equality also rules out a count
  // or padding around the values.
  EXPECT_EQ(data.size(), 1 + 1 + 1 + 2 + 2 + 3 + 10 + 10u);
  EXPECT_EQ(decompress_output_counts(data), counts);
}

TEST(rpc_responses, load_outputs_and_distributions)
{
  using outs = COMMAND_RPC_GET_OUTPUTS_BIN::response;
  using dist = COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::response;
  const std::string k32 = string_of("k", 32);
  const std::string key_type = typeid(crypto::public_key).name();
  const std::string mask_type = typeid(rct::key).name();
  run_load_cases({
    {"out_entries",
     R"({"outs": [{"key": ")" + k32 + R"(", "mask": ")" + k32 + R"(", "unlocked": true, "height": 3,
                   "txid": ")" + k32 + R"("}, {"key": "k", "mask": ")" + string_of("m", 33) + R"("}]})",
     true, loaded<outs>([](const outs& r) {
       // Both faults of the second entry are logged in the order the fields are read, the one-byte
       // key before the 33-byte mask. The entry is kept with zeros in both places, so the number
       // of outputs still matches the reply.
       ASSERT_EQ(r.outs.size(), 2u);
       EXPECT_EQ(r.outs[0].key.data[0], 'k');
       EXPECT_EQ(r.outs[0].mask.bytes[31], 'k');
       EXPECT_TRUE(r.outs[0].unlocked);
       EXPECT_EQ(r.outs[0].height, 3u);
       EXPECT_EQ(r.outs[0].txid.data[5], 'k');
       EXPECT_TRUE(is_zero(r.outs[1].key.data, 32));
       EXPECT_TRUE(is_zero(r.outs[1].mask.bytes, 32));
     }), {}, {pod_size_line(key_type.c_str(), 1, "key"), pod_size_line(mask_type.c_str(), 33, "mask")}},
    {"integer_array_counts",
     R"({"distributions": [{"amount": 0, "start_height": 10, "binary": false, "distribution": [1, 2, 3], "base": 4}]})",
     true, loaded<dist>([](const dist& r) {
       ASSERT_EQ(r.distributions.size(), 1u);
       EXPECT_EQ(r.distributions[0].start_height, 10u);
       // With binary false the counts are an ordinary integer array. A negative element there
       // refuses the whole reply, as the next case shows, unlike a blob of the wrong length, which
       // is just logged.
       EXPECT_EQ(r.distributions[0].distribution, (std::vector<std::uint64_t>{1, 2, 3}));
       EXPECT_EQ(r.distributions[0].base, 4u);
     }), {}, {}},
    {"negative_integer_count_refuses",
     R"({"distributions": [{"binary": false, "distribution": [-1, -2]}]})", false, loaded<dist>([](const dist&) {}),
     {"Exception on unserializing: unexpected int value with signed storage value less than 0, and unsigned "
      "receiver value"}, {}},
    {"blob_counts", R"({"distributions": [{"binary": true, "distribution": ")" + std::string("\\u0002") +
       string_of("\\u0000", 6 * 7) + std::string("\\u0001") + string_of("\\u0000", 6 * 7) + R"("}]})",
     true, loaded<dist>([](const dist& r) {
       ASSERT_EQ(r.distributions.size(), 1u);
       // The blob holds 8-byte little-endian integers. One escape gives the low byte and 6 * 7
       // characters give seven zero bytes, so the two groups read as 2 and 1. A blob of 9 bytes
       // leaves one over and results in an empty list.
       EXPECT_EQ(r.distributions[0].distribution, (std::vector<std::uint64_t>{2, 1}));
     }), {}, {}},
    {"blob_counts_of_wrong_length", R"({"distributions": [{"binary": true, "distribution": "123456789"}]})", true,
     loaded<dist>([](const dist& r) { EXPECT_TRUE(r.distributions[0].distribution.empty()); }),
     {}, {blob_size_line(9, 8, "m")}},
    {"compressed_counts", R"({"distributions": [{"binary": true, "compress": true, "compressed_data": "\u0005\u0007"}]})",
     true, loaded<dist>([](const dist& r) {
       // With compress set, the counts come from compressed_data as varints; 5 and 7 take one byte
       // each. The malformed case holds 0x81 0x00, a two-byte form of 1. The decoder logs and
       // throws, and the load then logs the exception once more, hence two lines.
       EXPECT_EQ(r.distributions[0].distribution, (std::vector<std::uint64_t>{5, 7}));
     }), {}, {}},
    {"malformed_compressed_counts_refuse",
     R"({"distributions": [{"binary": true, "compress": true, "compressed_data": "\u0001\u0081\u0000"}]})", false,
     loaded<dist>([](const dist&) {}),
     {"Error decompressing data", "Exception on unserializing: Error decompressing data"}, {}},
  });
}

TEST(rpc_responses, store_each_form_of_the_distribution_and_read_it_back)
{
  // Goes through the four combinations of the two flags, including compress without binary, which
  // must bring the counts back as well.
  for (const bool binary : {false, true})
    for (const bool compress : {false, true})
    {
      SCOPED_TRACE(std::to_string(binary) + std::to_string(compress));
      COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::response out;
      out.distributions.resize(1);
      out.distributions[0].amount = 0;
      out.distributions[0].binary = binary;
      out.distributions[0].compress = compress;
      // The counts need one, two, one and three bytes as varints, and they do not increase
      // steadily, so a form that assumed rising values would fail.
      out.distributions[0].distribution = {3, 300, 0, 70000};
      out.distributions[0].base = 2;
      larch::byte_slice bin;
      ASSERT_TRUE(larch::serialization::store_t_to_binary(out, bin, 0));
      portable_storage ps;
      ASSERT_TRUE(ps.load_from_binary(span_of(text_of(bin))));
      COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::response in;
      // Uses the response's own load on the parsed storage, the path the reply tables take, so
      // writer and reader are checked against each other and not against a fixed text.
      ASSERT_TRUE(in.load(ps, nullptr));
      ASSERT_EQ(in.distributions.size(), 1u);
      EXPECT_EQ(in.distributions[0].distribution, out.distributions[0].distribution);
      EXPECT_EQ(in.distributions[0].base, 2u);
    }
}

TEST(rpc_responses, load_transactions_and_pool)
{
  using send = COMMAND_RPC_SEND_RAW_TX::response;
  using submit = COMMAND_RPC_SUBMIT_RAW_TX::response;
  using txs = COMMAND_RPC_GET_TRANSACTIONS::response;
  using spent = COMMAND_RPC_IS_KEY_IMAGE_SPENT::response;
  using pool = COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::response;
  // Some values are passed on without judging them: submit answers "success" where other replies
  // say "OK", and a spent status of 3 is kept as it is. Pool hashes follow the blob rule, so 64
  // bytes give two hashes, while 40 bytes leave 8 over and give an empty list with a logged line.
  run_load_cases({
    {"send_raw_tx_flags", R"({"status": "Failed", "reason": "r", "double_spend": true, "fee_too_low": true,
                               "nonzero_unlock_time": true})", true,
     loaded<send>([](const send& r) {
       EXPECT_EQ(r.reason, "r");
       EXPECT_TRUE(r.double_spend);
       EXPECT_TRUE(r.fee_too_low);
       EXPECT_TRUE(r.nonzero_unlock_time);
       // The flag is missing from the reply and must read as false; callers look at these flags to
       // learn why a transaction was turned down.
       EXPECT_FALSE(r.low_mixin);
     }), {}, {}},
    {"submit_raw_tx", R"({"status": "success", "error": "", "credits": 5})", true,
     loaded<submit>([](const submit& r) { EXPECT_EQ(r.status, "success"); }), {}, {}},
    {"pool_entry_skips_the_chain_fields",
     R"({"txs": [{"tx_hash": "aa", "in_pool": true, "block_height": 5, "relayed": true, "received_timestamp": 9,
                  "output_indices": [1]}]})", true,
     loaded<txs>([](const txs& r) {
       ASSERT_EQ(r.txs.size(), 1u);
       // An entry marked in_pool ignores the height and output indices even though the reply
       // contains them, and reads the relay state and reception time instead.
       EXPECT_EQ(r.txs[0].block_height, 0u);
       EXPECT_TRUE(r.txs[0].output_indices.empty());
       EXPECT_TRUE(r.txs[0].relayed);
       EXPECT_EQ(r.txs[0].received_timestamp, 9u);
     }), {}, {}},
    {"entry_without_in_pool_reads_the_chain_fields",
     R"({"txs": [{"tx_hash": "bb", "as_hex": "00", "block_height": 5, "confirmations": 2, "block_timestamp": 3,
                  "output_indices": [7, 8], "relayed": true, "received_timestamp": 9}],
         "txs_as_hex": ["00"], "missed_tx": ["cc"]})", true,
     loaded<txs>([](const txs& r) {
       ASSERT_EQ(r.txs.size(), 1u);
       EXPECT_EQ(r.txs[0].tx_hash, "bb");
       EXPECT_EQ(r.txs[0].block_height, 5u);
       EXPECT_EQ(r.txs[0].confirmations, 2u);
       EXPECT_EQ(r.txs[0].block_timestamp, 3u);
       EXPECT_EQ(r.txs[0].output_indices, (std::vector<std::uint64_t>{7, 8}));
       // The reverse of the pool case: without in_pool the chain fields are read, and the relay
       // flag and timestamp in the reply are left out. A reader of this structure has to check
       // in_pool before relying on either group.
       EXPECT_FALSE(r.txs[0].relayed);
       EXPECT_EQ(r.txs[0].received_timestamp, 0u);
       EXPECT_EQ(r.txs_as_hex, std::vector<std::string>{"00"});
       EXPECT_EQ(r.missed_tx, std::vector<std::string>{"cc"});
     }), {}, {}},
    {"negative_output_index_refuses", R"({"txs": [{"output_indices": [-1]}]})", false,
     loaded<txs>([](const txs&) {}),
     {"Exception on unserializing: unexpected int value with signed storage value less than 0, and unsigned "
      "receiver value"}, {}},
    {"output_index_as_text_refuses", R"({"txs": [{"output_indices": ["x"]}]})", false,
     loaded<txs>([](const txs&) {}), {refused(string_type.c_str(), "m")}, {}},
    {"spent_status_values_are_kept", R"({"spent_status": [0, 3, 1]})", true,
     loaded<spent>([](const spent& r) { EXPECT_EQ(r.spent_status, (std::vector<int>{0, 3, 1})); }), {}, {}},
    {"pool_hashes", R"({"tx_hashes": ")" + string_of("p", 64) + R"("})", true,
     loaded<pool>([](const pool& r) { EXPECT_EQ(r.tx_hashes.size(), 2u); }), {}, {}},
    {"pool_hashes_of_wrong_length", R"({"tx_hashes": ")" + string_of("p", 40) + R"("})", true,
     loaded<pool>([](const pool& r) { EXPECT_TRUE(r.tx_hashes.empty()); }),
     {}, {blob_size_line(40, 32, "N6crypto4hashE")}},
  });
}

TEST(rpc_responses, load_node_information_mining_and_public_nodes)
{
  using info = COMMAND_RPC_GET_INFO::response;
  using status = COMMAND_RPC_MINING_STATUS::response;
  using nodes = COMMAND_RPC_GET_PUBLIC_NODES::response;
  using basic = COMMAND_RPC_SAVE_BC::response;
  // The refusal cases use numbers just past or well past the member's range: 2^32 for
  // threads_count, 256 for the one-byte target and 70000 for a port. Such a value must refuse the
  // reply, because cutting it down would turn 256 into 0 without notice.
  run_load_cases({
    {"info_without_weight_fields", R"({"height": 100, "mainnet": true, "version": "v", "restricted": true})", true,
     loaded<info>([](const info& r) {
       EXPECT_EQ(r.height, 100u);
       EXPECT_TRUE(r.mainnet);
       EXPECT_EQ(r.version, "v");
       EXPECT_TRUE(r.restricted);
       EXPECT_EQ(r.block_weight_limit, 0u);
       EXPECT_EQ(r.block_weight_median, 0u);
     }, [](info& r) {
       // Prepared with 5 and 6 so that the zeros checked above can only come from the load, which
       // resets both weight fields when the reply lacks them.
       r.block_weight_limit = 5;
       r.block_weight_median = 6;
     }), {}, {}},
    {"mining_status", R"({"status": "OK", "active": true, "threads_count": 4, "bg_target": 255, "speed": 10})", true,
     loaded<status>([](const status& r) {
       EXPECT_TRUE(r.active);
       EXPECT_EQ(r.threads_count, 4u);
       // 255 is the largest value the member can hold, and the refused 256 further down marks the
       // other side of the limit.
       EXPECT_EQ(r.bg_target, 255);
       EXPECT_EQ(r.speed, 10u);
     }), {}, {}},
    {"threads_count_past_u32", R"({"threads_count": 4294967296})", false, loaded<status>([](const status&) {}),
     {"Exception on unserializing: uint value overhead: try to set value 4294967296 to type j with max possible "
      "value = 4294967295"}, {}},
    {"bg_target_past_u8", R"({"bg_target": 256})", false, loaded<status>([](const status&) {}),
     {"Exception on unserializing: uint value overhead: try to set value 256 to type h with max possible value = "
      "255"}, {}},
    {"negative_block_target", R"({"block_target": -1})", false, loaded<status>([](const status&) {}),
     {"Exception on unserializing: unexpected int value with signed storage value less than 0, and unsigned "
      "receiver value"}, {}},
    {"public_nodes", R"({"status": "OK", "white": [{"host": "h", "rpc_port": 18081, "rpc_credits_per_hash": 4,
                                                      "last_seen": 3}]})", true,
     loaded<nodes>([](const nodes& r) {
       // The reply has no gray list, which results in an empty one and not in a refusal.
       EXPECT_TRUE(r.gray.empty());
       ASSERT_EQ(r.white.size(), 1u);
       EXPECT_EQ(r.white[0].host, "h");
       EXPECT_EQ(r.white[0].rpc_port, 18081);
       EXPECT_EQ(r.white[0].rpc_credits_per_hash, 4u);
     }), {}, {}},
    {"public_node_port_past_u16", R"({"gray": [{"rpc_port": 70000}]})", false, loaded<nodes>([](const nodes&) {}),
     {"Exception on unserializing: uint value overhead: try to set value 70000 to type t with max possible value = "
      "65535"}, {}},
    {"basic_group_only", R"({"status": "OK", "untrusted": true, "credits": 3})", true,
     loaded<basic>([](const basic& r) {
       EXPECT_EQ(r.status, CORE_RPC_STATUS_OK);
       EXPECT_TRUE(r.untrusted);
     }), {}, {}},
  });
}

// ---- JSON-RPC methods inside their envelopes ------------------------------

namespace
{
  // Pairs the command's response with the error type of JSON-RPC, giving the structure that is
  // loaded from the root of a reply.
  template<class command>
  using reply_envelope = larch::json_rpc::response<typename command::response, larch::json_rpc::error>;

  // Works like loaded, but starts at the envelope and hands just its result to the check. The
  // check also runs when the load fails; cases that expect a refusal can leave it out, since the
  // default does nothing.
  template<class command>
  std::function<bool(portable_storage&)> in_envelope(
    std::function<void(const typename command::response&)> check = [](const typename command::response&) {})
  {
    return [check](portable_storage& ps) {
      reply_envelope<command> env;
      const bool ok = env.load(ps, nullptr);
      check(env.result);
      return ok;
    };
  }

  // Builds the complete body for a method, with the params at their initial values unless fill
  // changes them. It returns a string, so EXPECT_TRUE is used where ASSERT_TRUE would not compile.
  // The tables call it while they are being set up, before any SCOPED_TRACE, so a failed store is
  // reported without the name of its case.
  template<class command>
  std::string request_body(const char* method, std::function<void(typename command::request&)> fill =
    [](typename command::request&) {})
  {
    larch::json_rpc::request<typename command::request> env;
    env.jsonrpc = "2.0";
    env.id = std::string("0");
    env.method = method;
    fill(env.params);
    std::string body;
    EXPECT_TRUE(larch::serialization::store_t_to_json(env, body, 0, true));
    return body;
  }
}

TEST(json_rpc_methods, request_bodies_are_keyed_id_jsonrpc_method_params)
{
  struct case_t
  {
    const char* name;
    std::string body;
    // The exact text, with CRLF line breaks and two spaces per level. Empty params still appear as
    // an open and a closed brace on separate lines.
    std::string expected;
  } cases[] = {
    {"get_version_has_empty_params", request_body<COMMAND_RPC_GET_VERSION>("get_version"),
     "{\r\n  \"id\": \"0\",\r\n  \"jsonrpc\": \"2.0\",\r\n  \"method\": \"get_version\",\r\n  \"params\": {\r\n  }\r\n}"},
    {"histogram_without_amounts", request_body<COMMAND_RPC_GET_OUTPUT_HISTOGRAM>("get_output_histogram"),
     "{\r\n  \"id\": \"0\",\r\n  \"jsonrpc\": \"2.0\",\r\n  \"method\": \"get_output_histogram\",\r\n"
     "  \"params\": {\r\n    \"client\": \"\",\r\n    \"max_count\": 0,\r\n    \"min_count\": 0,\r\n"
     "    \"recent_cutoff\": 0,\r\n    \"unlocked\": false\r\n  }\r\n}"},
    {"submit_nonce_keys_in_name_order",
     request_body<COMMAND_RPC_ACCESS_SUBMIT_NONCE>("rpc_access_submit_nonce", [](auto& p) {
       p.client = "c";
       // The nonce is set before the cookie, yet cookie comes first in the text: the order follows
       // the key names and not the assignments.
       p.nonce = 7;
       p.cookie = 9;
     }),
     "{\r\n  \"id\": \"0\",\r\n  \"jsonrpc\": \"2.0\",\r\n  \"method\": \"rpc_access_submit_nonce\",\r\n"
     "  \"params\": {\r\n    \"client\": \"c\",\r\n    \"cookie\": 9,\r\n    \"nonce\": 7\r\n  }\r\n}"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.body, c.expected);
  }
}

TEST(json_rpc_methods, request_params_carry_exactly_the_keys_that_differ_from_defaults)
{
  struct case_t
  {
    const char* name;
    std::string body;
    // The keys expected inside params. The four envelope keys are checked separately, as they are
    // the same for all methods in the table.
    std::set<std::string> params;
  } cases[] = {
    {"get_version", request_body<COMMAND_RPC_GET_VERSION>("get_version"), {}},
    {"hard_fork_info", request_body<COMMAND_RPC_HARD_FORK_INFO>("hard_fork_info"), {"client", "version"}},
    {"get_fee_estimate", request_body<COMMAND_RPC_GET_BASE_FEE_ESTIMATE>("get_fee_estimate"),
     {"client", "grace_blocks"}},
    {"histogram_with_amounts", request_body<COMMAND_RPC_GET_OUTPUT_HISTOGRAM>("get_output_histogram",
       [](auto& p) { p.amounts = {1}; }),
     {"amounts", "client", "max_count", "min_count", "recent_cutoff", "unlocked"}},
    {"get_txpool_backlog", request_body<COMMAND_RPC_GET_TRANSACTION_POOL_BACKLOG>("get_txpool_backlog"), {"client"}},
    {"get_info", request_body<COMMAND_RPC_GET_INFO>("get_info"), {"client"}},
    {"output_distribution_binary_default", request_body<COMMAND_RPC_GET_OUTPUT_DISTRIBUTION>(
       "get_output_distribution", [](auto& p) {
         p.amounts = {0};
         // Binary is at its omitted value here and disappears. The next case leaves it false, so
         // it is listed there although its fill step does not set it.
         p.binary = true;
       }), {"amounts", "client"}},
    {"output_distribution_json_form", request_body<COMMAND_RPC_GET_OUTPUT_DISTRIBUTION>(
       "get_output_distribution", [](auto& p) {
         p.amounts = {0};
         p.from_height = 5;
         p.cumulative = true;
       }), {"amounts", "binary", "client", "cumulative", "from_height"}},
    {"rpc_access_info", request_body<COMMAND_RPC_ACCESS_INFO>("rpc_access_info"), {"client"}},
    {"header_by_height_without_pow_hash", request_body<COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT>(
       "getblockheaderbyheight"), {"client", "height"}},
    {"header_by_height_with_pow_hash", request_body<COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT>(
       "getblockheaderbyheight", [](auto& p) { p.fill_pow_hash = true; }), {"client", "fill_pow_hash", "height"}},
    {"headers_range", request_body<COMMAND_RPC_GET_BLOCK_HEADERS_RANGE>("getblockheadersrange"),
     {"client", "end_height", "start_height"}},
    {"headers_range_with_pow_hash", request_body<COMMAND_RPC_GET_BLOCK_HEADERS_RANGE>("getblockheadersrange",
       [](auto& p) { p.fill_pow_hash = true; }), {"client", "end_height", "fill_pow_hash", "start_height"}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    portable_storage ps;
    ASSERT_TRUE(ps.load_from_json(c.body));
    // The params key must be present even when its section is empty, as it is for get_version.
    EXPECT_EQ(keys_of(ps.root_section()), (std::set<std::string>{"id", "jsonrpc", "method", "params"}));
    auto* params = ps.open_section("params", nullptr, false);
    // Stops the test before the null pointer would be dereferenced in the next line.
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(keys_of(*params), c.params);
    // For requests that ask for the proof-of-work hash, the presence of the key is not enough: it
    // has to be stored as a real boolean and be true. The generic entry is used so that no
    // conversion can hide a number.
    if (c.params.count("fill_pow_hash"))
    {
      larch::serialization::storage_entry flag;
      ASSERT_TRUE(ps.get_value("fill_pow_hash", flag, params));
      ASSERT_TRUE(std::holds_alternative<bool>(flag));
      EXPECT_TRUE(std::get<bool>(flag));
    }
  }
}

TEST(json_rpc_methods, refused_results_are_reported_in_each_methods_category)
{
  // The stored 5 is an unsigned 64-bit number and status is a string, so all cases of this test
  // expect this one line.
  const std::string line = refused("m", string_type.c_str());
  const std::string bad = R"({"jsonrpc": "2.0", "id": "0", "result": {"status": 5}})";
  const std::vector<std::string> none;
  const std::vector<std::string> one = {line};
  // The same bad reply goes to all methods, and just the place of the line differs: the first five
  // report in "serialization" and the other six in "net.http". Moving a method's load to other
  // macros or helpers could change its category, which would show here.
  run_load_cases({
    {"get_info", bad, false, in_envelope<COMMAND_RPC_GET_INFO>(), none, one},
    {"rpc_access_info", bad, false, in_envelope<COMMAND_RPC_ACCESS_INFO>(), none, one},
    {"get_version", bad, false, in_envelope<COMMAND_RPC_GET_VERSION>(), none, one},
    {"get_fee_estimate", bad, false, in_envelope<COMMAND_RPC_GET_BASE_FEE_ESTIMATE>(), none, one},
    {"getblockheaderbyheight", bad, false, in_envelope<COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT>(), none, one},
    {"hard_fork_info", bad, false, in_envelope<COMMAND_RPC_HARD_FORK_INFO>(), one, none},
    {"rpc_access_submit_nonce", bad, false, in_envelope<COMMAND_RPC_ACCESS_SUBMIT_NONCE>(), one, none},
    {"get_output_histogram", bad, false, in_envelope<COMMAND_RPC_GET_OUTPUT_HISTOGRAM>(), one, none},
    {"getblockheadersrange", bad, false, in_envelope<COMMAND_RPC_GET_BLOCK_HEADERS_RANGE>(), one, none},
    {"get_output_distribution", bad, false, in_envelope<COMMAND_RPC_GET_OUTPUT_DISTRIBUTION>(), one, none},
    {"get_txpool_backlog", bad, false, in_envelope<COMMAND_RPC_GET_TRANSACTION_POOL_BACKLOG>(), one, none},
  });
}

TEST(json_rpc_methods, load_node_status_results)
{
  using version = COMMAND_RPC_GET_VERSION;
  using fee = COMMAND_RPC_GET_BASE_FEE_ESTIMATE;
  using backlog = COMMAND_RPC_GET_TRANSACTION_POOL_BACKLOG;
  using histogram = COMMAND_RPC_GET_OUTPUT_HISTOGRAM;
  using fork = COMMAND_RPC_HARD_FORK_INFO;
  run_load_cases({
    {"version_without_heights_or_forks", R"({"result": {"status": "OK", "version": 196613, "release": true}})", true,
     in_envelope<version>([](const version::response& r) {
       EXPECT_EQ(r.version, 196613u);
       EXPECT_TRUE(r.release);
       // Heights and the fork list are optional; without them the result has zeros and an empty
       // list and still loads.
       EXPECT_EQ(r.current_height, 0u);
       EXPECT_EQ(r.target_height, 0u);
       EXPECT_TRUE(r.hard_forks.empty());
     }), {}, {}},
    {"version_with_forks", R"({"result": {"hard_forks": [{"hf_version": 1, "height": 0}, {"hf_version": 2,
                                                          "height": 100}], "current_height": 5}})", true,
     in_envelope<version>([](const version::response& r) {
       ASSERT_EQ(r.hard_forks.size(), 2u);
       // The forks keep the order of the reply, so the second entry is version 2 at height 100.
       EXPECT_EQ(r.hard_forks[1].hf_version, 2);
       EXPECT_EQ(r.hard_forks[1].height, 100u);
       EXPECT_EQ(r.current_height, 5u);
     }), {}, {}},
    {"fee_without_quantization_mask", R"({"result": {"fee": 20000, "fees": [1, 2, 3, 4]}})", true,
     in_envelope<fee>([](const fee::response& r) {
       EXPECT_EQ(r.fee, 20000u);
       // A missing mask becomes 1 and not 0. Rounding to a multiple of 1 changes nothing, whereas
       // a 0 would be unusable as a divisor.
       EXPECT_EQ(r.quantization_mask, 1u);
       EXPECT_EQ(r.fees, (std::vector<std::uint64_t>{1, 2, 3, 4}));
     }), {}, {}},
    {"fee_with_quantization_mask", R"({"result": {"quantization_mask": 10000}})", true,
     in_envelope<fee>([](const fee::response& r) { EXPECT_EQ(r.quantization_mask, 10000u); }), {}, {}},
    {"backlog_of_25_bytes", R"({"result": {"backlog": ")" + string_of("b", 25) + R"("}})", true,
     in_envelope<backlog>([](const backlog::response& r) { EXPECT_TRUE(r.backlog.empty()); }), {},
     {blob_size_line(25, 24, "N10cryptonote16tx_backlog_entryE")}},
    {"backlog_of_48_bytes", R"({"result": {"backlog": ")" +
       std::string("\\u0001") + string_of("\\u0000", 7 * 6) + std::string("\\u0002") + string_of("\\u0000", 7 * 6) +
       std::string("\\u0003") + string_of("\\u0000", 7 * 6) + string_of("\\u0000", 8 * 6) +
       std::string("\\u0009") + string_of("\\u0000", 7 * 6) + string_of("\\u0000", 8 * 6) + R"("}})", true,
     in_envelope<backlog>([](const backlog::response& r) {
       // An entry takes 24 bytes, three 8-byte little-endian integers in the order weight, fee,
       // time in pool, so 48 bytes hold two. The escapes spell 1, 2, 3 for the first and 0, 9, 0
       // for the second. The case with 25 bytes has one left over and ends with an empty backlog
       // and a logged line.
       ASSERT_EQ(r.backlog.size(), 2u);
       EXPECT_EQ(r.backlog[0].weight, 1u);
       EXPECT_EQ(r.backlog[0].fee, 2u);
       EXPECT_EQ(r.backlog[0].time_in_pool, 3u);
       EXPECT_EQ(r.backlog[1].weight, 0u);
       EXPECT_EQ(r.backlog[1].fee, 9u);
       EXPECT_EQ(r.backlog[1].time_in_pool, 0u);
     }), {}, {}},
    {"histogram_second_record_lacks_recent_instances",
     R"({"result": {"histogram": [{"amount": 1, "total_instances": 2, "unlocked_instances": 3, "recent_instances": 4},
                                  {"amount": 5, "total_instances": 6}]}})", true,
     in_envelope<histogram>([](const histogram::response& r) {
       ASSERT_EQ(r.histogram.size(), 2u);
       EXPECT_EQ(r.histogram[0].recent_instances, 4u);
       EXPECT_EQ(r.histogram[1].amount, 5u);
       // The second record names just its amount and total. Its missing counters are 0 and must
       // not take over the 3 and 4 of the record before.
       EXPECT_EQ(r.histogram[1].unlocked_instances, 0u);
       EXPECT_EQ(r.histogram[1].recent_instances, 0u);
     }), {}, {}},
    {"hard_fork_info", R"({"result": {"version": 16, "enabled": true, "window": 10080, "votes": 1, "threshold": 0,
                                      "voting": 16, "state": 2, "earliest_height": 1000, "credits": 5}})", true,
     in_envelope<fork>([](const fork::response& r) {
       // The reply gives distinct values to most of the fields, so a mix-up between, say, window
       // and earliest height would be noticed.
       EXPECT_EQ(r.version, 16);
       EXPECT_TRUE(r.enabled);
       EXPECT_EQ(r.window, 10080u);
       EXPECT_EQ(r.voting, 16);
       EXPECT_EQ(r.state, 2u);
       EXPECT_EQ(r.earliest_height, 1000u);
       EXPECT_EQ(r.credits, 5u);
     }), {}, {}},
  });
}

TEST(json_rpc_methods, load_block_header_results)
{
  using one = COMMAND_RPC_GET_BLOCK_HEADER_BY_HEIGHT;
  using range = COMMAND_RPC_GET_BLOCK_HEADERS_RANGE;
  // The two commands share the header fields but not the log category: the same oversized nonce is
  // reported in "serialization" for the single header and in "net.http" for the range.
  run_load_cases({
    {"reply_without_block_header", R"({"result": {"status": "OK"}})", true,
     in_envelope<one>([](const one::response& r) {
       EXPECT_EQ(r.status, "OK");
       // Without a header section the load still succeeds and the header has its initial values. A
       // caller that must tell this from a real header at height 0 can look at the empty hash.
       EXPECT_EQ(r.block_header.height, 0u);
       EXPECT_EQ(r.block_header.hash, "");
       EXPECT_FALSE(r.block_header.orphan_status);
     }), {}, {}},
    {"header_without_weights",
     R"({"result": {"block_header": {"major_version": 16, "height": 12, "hash": "h", "nonce": 4294967295,
                                     "orphan_status": false, "wide_difficulty": "0x1", "miner_tx_hash": "m"}}})",
     true, in_envelope<one>([](const one::response& r) {
       EXPECT_EQ(r.block_header.major_version, 16);
       EXPECT_EQ(r.block_header.height, 12u);
       EXPECT_EQ(r.block_header.hash, "h");
       // 2^32 - 1 is the largest nonce the member holds; the following case adds one and is
       // refused.
       EXPECT_EQ(r.block_header.nonce, 4294967295u);
       EXPECT_EQ(r.block_header.wide_difficulty, "0x1");
       EXPECT_EQ(r.block_header.miner_tx_hash, "m");
       // The weights are missing from this header and read as 0, so a zero weight can mean that
       // the reply did not state it.
       EXPECT_EQ(r.block_header.block_weight, 0u);
       EXPECT_EQ(r.block_header.long_term_weight, 0u);
     }), {}, {}},
    {"nonce_past_u32", R"({"result": {"block_header": {"nonce": 4294967296}}})", false, in_envelope<one>(), {},
     {"Exception on unserializing: uint value overhead: try to set value 4294967296 to type j with max possible "
      "value = 4294967295"}},
    {"orphan_status_as_number", R"({"result": {"block_header": {"orphan_status": 1}}})", false, in_envelope<one>(),
     {}, {refused("m", "b")}},
    {"empty_headers", R"({"result": {"status": "OK", "headers": []}})", true,
     in_envelope<range>([](const range::response& r) { EXPECT_TRUE(r.headers.empty()); }), {}, {}},
    {"headers_in_order", R"({"result": {"headers": [{"height": 1, "block_weight": 7}, {"height": 2}]}})", true,
     in_envelope<range>([](const range::response& r) {
       // The second header has no weight and must show 0, not the 7 of the first, while the order
       // of the reply is kept.
       ASSERT_EQ(r.headers.size(), 2u);
       EXPECT_EQ(r.headers[0].block_weight, 7u);
       EXPECT_EQ(r.headers[1].height, 2u);
       EXPECT_EQ(r.headers[1].block_weight, 0u);
     }), {}, {}},
    {"range_header_nonce_past_u32", R"({"result": {"headers": [{"nonce": 4294967296}]}})", false,
     in_envelope<range>(),
     {"Exception on unserializing: uint value overhead: try to set value 4294967296 to type j with max possible "
      "value = 4294967295"}, {}},
  });
}

TEST(json_rpc_methods, load_rpc_access_results)
{
  using info = COMMAND_RPC_ACCESS_INFO;
  using submit = COMMAND_RPC_ACCESS_SUBMIT_NONCE;
  // The access info refuses a cookie outside 0 to 2^32 - 1 on either side: 4294967296 fails as too
  // large and -1 as negative, each with its own message in "serialization".
  run_load_cases({
    {"access_info", R"({"result": {"status": "OK", "hashing_blob": "0a0b", "seed_height": 2048, "seed_hash": "s",
                                   "cookie": 4294967295, "diff": 100, "credits_per_hash_found": 5, "height": 3000}})",
     true, in_envelope<info>([](const info::response& r) {
       EXPECT_EQ(r.hashing_blob, "0a0b");
       EXPECT_EQ(r.seed_height, 2048u);
       EXPECT_EQ(r.seed_hash, "s");
       // The next seed hash is not in the reply and stays an empty text, with no error logged.
       EXPECT_EQ(r.next_seed_hash, "");
       EXPECT_EQ(r.cookie, 4294967295u);
       EXPECT_EQ(r.diff, 100u);
       EXPECT_EQ(r.credits_per_hash_found, 5u);
       EXPECT_EQ(r.height, 3000u);
     }), {}, {}},
    {"cookie_past_u32", R"({"result": {"cookie": 4294967296}})", false, in_envelope<info>(), {},
     {"Exception on unserializing: uint value overhead: try to set value 4294967296 to type j with max possible "
      "value = 4294967295"}},
    {"negative_cookie", R"({"result": {"cookie": -1}})", false, in_envelope<info>(), {},
     {"Exception on unserializing: unexpected int value with signed storage value less than 0, and unsigned "
      "receiver value"}},
    {"submit_nonce_status_only", R"({"result": {"status": "OK"}})", true,
     in_envelope<submit>([](const submit::response& r) {
       EXPECT_EQ(r.status, "OK");
       // A reply to a submitted nonce may carry the status alone; credits and top hash are then 0
       // and empty.
       EXPECT_EQ(r.credits, 0u);
       EXPECT_EQ(r.top_hash, "");
     }), {}, {}},
  });
}
}  // namespace core_rpc_server_commands_defs_test
}
