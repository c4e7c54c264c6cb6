// The invocation layer over a scripted client: what goes out (path, method,
// body, header fields, timeout), the failure lines and their categories, the
// binary reply caps on both sides of the limit, and the JSON-RPC envelope's
// outcomes. No server is needed: every limit and failure is a function of the
// reply record that the client hands back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_records.h"
#include "loopback_http_server.h"
#include "net/http_client.h"
#include "net/abstract_http_client.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "serialization/keyvalue_serialization.h"
#include "storages/http_abstract_invoke.h"
#include "storages/portable_storage.h"

namespace
{
namespace http_abstract_invoke_test
{
namespace
{
  namespace http = larch::net_utils::http;
  namespace ser = larch::serialization;
  using std::chrono::milliseconds;

  // Records each request and answers with the scripted outcome.
  class scripted_client final : public http::abstract_http_client
  {
  public:
    // Owns copies of what was passed. The uri, method and body arrive as string_ref views into the
    // caller's buffers, which may be gone by the time a test reads them.
    struct sent_request
    {
      std::string uri;
      std::string method;
      std::string body;
      milliseconds timeout;
      http::fields_list fields;
    };

    // This and `hand_reply` are separate switches, so a test can script a client that succeeds
    // without giving a reply, or one that fails while still giving one.
    bool invoke_result = true;
    bool hand_reply = true;
    // The invocation layer receives a pointer to this record, not a copy, so it must stay alive
    // and unchanged for the length of a call.
    http::http_response_info reply;
    std::vector<sent_request> sent;

    // Scripts the reply for the calls that follow. It may be called again between calls: the
    // record is cleared before the new status and body go in, so nothing from an earlier reply
    // carries over.
    void answer(std::int32_t status, std::string body)
    {
      reply.clear();
      reply.status_code = status;
      reply.body = std::move(body);
    }

    bool invoke(const boost::string_ref uri, const boost::string_ref method, const boost::string_ref body,
      milliseconds timeout, const http::http_response_info **ppresponse_info,
      const http::fields_list &additional_params) override
    {
      // Recorded before the outcome is decided, so a call scripted to fail still shows up in
      // `sent`.
      sent.push_back({std::string(uri), std::string(method), std::string(body), timeout, additional_params});
      // With `hand_reply` off the caller's pointer is left as it was rather than set to null. The
      // null response cases therefore also depend on the caller having initialised that pointer.
      if (ppresponse_info && hand_reply)
        *ppresponse_info = &reply;
      return invoke_result;
    }

    // The connection calls are inert and report success, so `invoke_result`, `hand_reply` and
    // `reply` alone decide the outcome of a call.
    void set_server(std::string, std::string, boost::optional<http::login>, larch::net_utils::ssl_options_t) override {}
    void set_auto_connect(bool) override {}
    bool connect(milliseconds) override { return true; }
    bool disconnect() override { return true; }
    bool is_connected(bool * = nullptr) override { return true; }
    // The invocation layer must go through `invoke` alone.
    bool invoke_get(const boost::string_ref, milliseconds, const std::string &, const http::http_response_info **,
      const http::fields_list &) override
    {
      // ADD_FAILURE marks the test as failed without returning, which lets it be used in a
      // function that returns a value. The false below then makes the call under test fail as
      // well.
      ADD_FAILURE() << "invoke_get called";
      return false;
    }
    bool invoke_post(const boost::string_ref, const std::string &, milliseconds, const http::http_response_info **,
      const http::fields_list &) override
    {
      ADD_FAILURE() << "invoke_post called";
      return false;
    }
    std::uint64_t get_bytes_sent() const override { return 0; }
    std::uint64_t get_bytes_received() const override { return 0; }
  };

  // Collects just the names directly under the root. Returning a set makes the comparisons
  // independent of the order in which fields were stored, while a missing or an extra name still
  // shows.
  std::set<std::string> root_names(ser::portable_storage &ps)
  {
    std::set<std::string> out;
    for (const auto &entry : ps.root()->m_entry_map)
      out.insert(entry.first);
    return out;
  }

  std::string binary_of(const cryptonote::COMMAND_RPC_GET_HASHES_FAST::response &r)
  {
    // EXPECT rather than ASSERT, because the fatal form contains a plain `return` and does not
    // compile in a function that returns a string.
    larch::byte_slice slice;
    EXPECT_TRUE(ser::store_t_to_binary(r, slice, 0));
    return std::string(reinterpret_cast<const char *>(slice.data()), slice.size());
  }

  // Hand-written binary storage, so that each count sits exactly where the
  // test wants it. Header, then the root section.
  std::string storage_header()
  {
    // These nine bytes fill the header size that the loader's "packet size" message names. The
    // ninth is the one that the "unknown format ver" case changes.
    return std::string("\x01\x11\x01\x01\x01\x01\x02\x01\x01", 9);
  }

  // Encodes a count the way the storage format does: the low two bits give the width (0, 1, 2, 3
  // for 1, 2, 4, 8 bytes) and the value sits above them. For example 1 becomes the byte 04, 64
  // becomes 257 and so 01 01, and 196609 becomes 786438, written 06 00 0c 00. Values must stay
  // below 2^62, since the shift would drop higher bits.
  std::string varint(std::size_t n)
  {
    std::string out;
    std::uint64_t v;
    std::size_t bytes;
    if (n < 64)
      v = n << 2, bytes = 1;
    else if (n < 16384)
      v = n << 2 | 1, bytes = 2;
    else if (n < (std::size_t(1) << 30))
      v = n << 2 | 2, bytes = 4;
    else
      v = std::uint64_t(n) << 2 | 3, bytes = 8;
    // Writes the lowest byte first by shifting, so the result does not depend on the byte order of
    // the host.
    for (std::size_t i = 0; i < bytes; ++i)
      out += static_cast<char>(v >> (8 * i));
    return out;
  }

  // Field names carry a plain one-byte length, not a varint, so a name here must not exceed 255
  // characters.
  std::string name(const std::string &n) { return std::string(1, static_cast<char>(n.size())) + n; }

  constexpr char type_uint8 = 8;
  constexpr char type_string = 10;
  constexpr char type_object = 12;
  // Combined with an element type to mark an array of that type: 12 with this flag gives the byte
  // 8c. The `|` promotes both sides to int, hence the cast back to char where it is used; without
  // it the concatenation would depend on a narrowing conversion.
  constexpr char array_flag = char(0x80);

  // {"a": [ {}, {}, ... count ]}: `count` objects, one field.
  std::string with_objects(std::size_t count)
  {
    // The root has one field whatever `count` is, so the number of fields cannot reach its own cap
    // first. The root section itself is not part of `count`.
    std::string out = storage_header() + varint(1) + name("a") + char(type_object | array_flag) + varint(count);
    // Each element is a section with zero fields, which is one zero byte. A count of 0 gives an
    // empty array, and other tests use that as a small body that loads.
    for (std::size_t i = 0; i < count; ++i)
      out += varint(0);
    return out;
  }

  // {"f000000": 0, "f000001": 0, ...}: `count` fields in the root.
  std::string with_fields(std::size_t count)
  {
    std::string out = storage_header() + varint(count);
    for (std::size_t i = 0; i < count; ++i)
    {
      std::string key = std::to_string(i);
      // Pads the number to seven digits, so 12 becomes "0000012" and the field "f0000012". The
      // names are distinct, equally long and in ascending order. An index of more than seven
      // digits would make the subtraction wrap around, so `count` must not exceed 10000000.
      key.insert(0, 7 - key.size(), '0');
      // One field is eleven bytes: a length byte, eight characters of name, the type byte and a
      // one-byte value of zero. Adding '\0' as a char appends it, whereas adding it as a string
      // literal would append nothing.
      out += name("f" + key) + type_uint8 + '\0';
    }
    return out;
  }

  // {"s": ["x", "x", ...]}: `count` strings, one field.
  std::string with_strings(std::size_t count)
  {
    std::string out = storage_header() + varint(1) + name("s") + char(type_string | array_flag) + varint(count);
    // Two bytes for each string: the varint for length 1, which is 04, and then the character.
    for (std::size_t i = 0; i < count; ++i)
      out += varint(1) + "x";
    return out;
  }

  // A reply that takes any tree: the caps alone decide.
  struct any_reply
  {
    // Optional with a default of 0, so trees without this name load too. Tests that expect a
    // refusal set it to 42 first, a value that neither the default nor the scripted bodies would
    // produce, so any write to the response shows.
    std::uint64_t marker = 0;
    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE_OPT(marker, (std::uint64_t)0)
    END_KV_SERIALIZE_MAP()
  };
  // For tests in which the content of the request does not matter.
  struct empty_request
  {
    BEGIN_KV_SERIALIZE_MAP()
    END_KV_SERIALIZE_MAP()
  };

  // Three and a half minutes. The scripted client just records it, so no test waits on it there.
  const milliseconds timeout{210000};

  // The reply's refused value is logged in the category the caller passes,
  // "default" when it passes none; the load's own record stays where it was.
  TEST(http_invoke, a_refused_reply_value_is_logged_in_the_callers_category)
  {
    const std::string negative =
      "unexpected int value with signed storage value less than 0, and unsigned receiver value";
    ser::portable_storage tree;
    // Stored explicitly as a signed 64-bit value. The tree is valid and loads, and the refusal
    // comes later, when -1 has to go into the unsigned `marker`. This separates the conversion's
    // log record from that of a malformed body.
    tree.set_value("marker", std::int64_t(-1), nullptr);
    larch::byte_slice bytes;
    ASSERT_TRUE(tree.store_to_binary(bytes, 0));
    const std::string binary(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    struct case_t
    {
      const char *name;
      std::string body;
      std::function<bool(scripted_client &)> call;
      const char *category;
    };
    // Each form of call appears without a category, with one, or both. The category is the last
    // parameter, so naming it means spelling out the method, and for JSON-RPC the id as well.
    const case_t cases[] = {
      {"binary, none passed", binary, [](scripted_client &client) {
        any_reply res;
        return larch::net_utils::invoke_http_bin("/a.bin", empty_request{}, res, client, timeout);
      }, "default"},
      {"binary", binary, [](scripted_client &client) {
        any_reply res;
        return larch::net_utils::invoke_http_bin("/a.bin", empty_request{}, res, client, timeout, "POST",
          "console_handler");
      }, "console_handler"},
      {"JSON, none passed", "{\"marker\": -1}", [](scripted_client &client) {
        any_reply res;
        return larch::net_utils::invoke_http_json("/a", empty_request{}, res, client, timeout);
      }, "default"},
      {"JSON", "{\"marker\": -1}", [](scripted_client &client) {
        any_reply res;
        return larch::net_utils::invoke_http_json("/a", empty_request{}, res, client, timeout, "POST", "net.http");
      }, "net.http"},
      {"JSON-RPC", "{\"jsonrpc\": \"2.0\", \"id\": \"0\", \"result\": {\"marker\": -1}}",
        [](scripted_client &client) {
          any_reply res;
          larch::json_rpc::error error{};
          return larch::net_utils::invoke_http_json_rpc("/json_rpc", "m", empty_request{}, res, error, client,
            timeout, "POST", "0", "serialization");
        }, "serialization"},
      {"JSON-RPC by command", "{\"jsonrpc\": \"2.0\", \"id\": \"0\", \"result\": {\"version\": -1}}",
        [](scripted_client &client) {
          using command = cryptonote::COMMAND_RPC_GET_VERSION;
          command::response res;
          return larch::net_utils::invoke_http_json_rpc<command>("/json_rpc", "m", command::request{}, res, client,
            timeout, "POST", "0", "console_handler");
        }, "console_handler"},
    };
    for (const case_t &c : cases)
    {
      // Listens to all the categories used in the table, so a record that went to the wrong one is
      // seen as a mismatch and not just as an absence.
      common_test::log_records log("*:ERROR", {"net.http", "serialization", "default", "console_handler"});
      scripted_client client;
      client.answer(200, c.body);
      EXPECT_FALSE(c.call(client)) << c.name;
      std::vector<std::string> categories;
      // Keeps the two wordings a refused conversion can have, the bare text and the one with the
      // "WRONG DATA CONVERSION: " prefix. Other error records, such as the load's own, are passed
      // over.
      for (const common_test::record &r : log.take())
        if (r.message == negative || r.message.rfind("WRONG DATA CONVERSION: ", 0) == 0)
          categories.push_back(r.category);
      // Comparing the whole list also requires that the refusal is logged exactly once.
      EXPECT_EQ(categories, std::vector<std::string>{c.category}) << c.name;
    }
  }

  TEST(http_invoke, binary_request_goes_out_as_storage_without_content_type)
  {
    scripted_client client;
    cryptonote::COMMAND_RPC_GET_HASHES_FAST::response reply_in;
    reply_in.status = "OK";
    reply_in.start_height = 7;
    reply_in.current_height = 99;
    reply_in.m_block_ids.resize(2);
    // Marks the second id alone, so a reply whose ids were lost, swapped or cut short would not
    // pass the checks at the end.
    reply_in.m_block_ids[1].data[0] = 0x5a;
    client.answer(200, binary_of(reply_in));

    cryptonote::COMMAND_RPC_GET_HASHES_FAST::request req;
    req.client = "paid";
    req.start_height = 12;
    req.block_ids.resize(3);
    cryptonote::COMMAND_RPC_GET_HASHES_FAST::response res;
    ASSERT_TRUE(larch::net_utils::invoke_http_bin("/gethashes.bin", req, res, client, timeout, "POST"));

    ASSERT_EQ(client.sent.size(), 1u);
    const auto &out = client.sent[0];
    EXPECT_EQ(out.uri, "/gethashes.bin");
    EXPECT_EQ(out.method, "POST");
    EXPECT_EQ(out.timeout, timeout);
    // The list is empty, so the binary form adds no Content-Type and no other field of its own.
    EXPECT_TRUE(out.fields.empty());

    // The body is the request's binary storage, nothing more.
    larch::byte_slice expected;
    ASSERT_TRUE(ser::store_t_to_binary(req, expected, 0));
    EXPECT_EQ(out.body, std::string(reinterpret_cast<const char *>(expected.data()), expected.size()));
    // The byte comparison above uses the same serializer as the code under test. Loading the body
    // back and checking the names shows in addition that it is a readable tree with the request's
    // fields.
    ser::portable_storage sent_tree;
    ASSERT_TRUE(sent_tree.load_from_binary(larch::strspan<unsigned char>(out.body)));
    EXPECT_EQ(root_names(sent_tree), (std::set<std::string>{"block_ids", "client", "start_height"}));

    EXPECT_EQ(res.status, "OK");
    EXPECT_EQ(res.start_height, 7u);
    EXPECT_EQ(res.current_height, 99u);
    ASSERT_EQ(res.m_block_ids.size(), 2u);
    EXPECT_EQ(res.m_block_ids[1].data[0], 0x5a);
  }

  // The function called decides the format, not the path: a ".bin" target still gets a JSON body
  // and the JSON content type.
  TEST(http_invoke, json_request_carries_content_type_even_on_a_bin_path)
  {
    scripted_client client;
    client.answer(200, "{\"status\": \"OK\", \"credits\": 5}");
    cryptonote::COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::request req;
    req.client = "c";
    cryptonote::COMMAND_RPC_GET_TRANSACTION_POOL_HASHES_BIN::response res;
    ASSERT_TRUE(larch::net_utils::invoke_http_json("/get_transaction_pool_hashes.bin", req, res, client,
      milliseconds(15000), "POST"));

    ASSERT_EQ(client.sent.size(), 1u);
    const auto &out = client.sent[0];
    EXPECT_EQ(out.uri, "/get_transaction_pool_hashes.bin");
    EXPECT_EQ(out.timeout, milliseconds(15000));
    // Compares the complete list, so an additional field would fail the test just as a missing one
    // would.
    EXPECT_EQ(out.fields, (http::fields_list{{"Content-Type", "application/json; charset=utf-8"}}));
    std::string expected;
    ser::store_t_to_json(req, expected, 0, true);
    EXPECT_EQ(out.body, expected);
    ser::portable_storage sent_tree;
    ASSERT_TRUE(sent_tree.load_from_json(out.body));
    EXPECT_EQ(root_names(sent_tree), (std::set<std::string>{"client"}));

    EXPECT_EQ(res.status, "OK");
    EXPECT_EQ(res.credits, 5u);
  }

  // Each failure the client or the status can cause, in both forms: false,
  // one INFO line under "net.http", the response as the caller left it.
  TEST(http_invoke, transport_and_status_failures_log_one_line_and_leave_response)
  {
    struct case_t
    {
      bool invoke_result;
      bool hand_reply;
      std::int32_t status;
      const char *tail;
    };
    // The first two rows show that a false from the client settles the matter: the line has no
    // tail, whether or not a reply with status 200 was handed over. The third needs success
    // without a reply. The rest show that 200 is the one status accepted, with 201 and 204 refused
    // like 500.
    const case_t cases[] = {
      {false, true, 200, ""},
      {false, false, 0, ""},
      {true, false, 0, ", internal error (null response ptr)"},
      {true, true, 201, ", wrong response code: 201"},
      {true, true, 204, ", wrong response code: 204"},
      {true, true, 301, ", wrong response code: 301"},
      {true, true, 401, ", wrong response code: 401"},
      {true, true, 500, ", wrong response code: 500"},
      {true, true, -1, ", wrong response code: -1"},
    };
    for (const bool binary : {true, false})
    {
      for (const case_t &c : cases)
      {
        SCOPED_TRACE(std::string(binary ? "binary" : "json") + c.tail);
        common_test::log_records log("*:INFO", {"net.http", "serialization"});
        scripted_client client;
        client.invoke_result = c.invoke_result;
        client.hand_reply = c.hand_reply;
        // A body that would load fine: only the status may refuse it.
        client.answer(c.status, binary ? with_objects(0) : std::string("{\"marker\": 3}"));
        any_reply res;
        // If the body were loaded despite the failure, 42 would turn into 3 for JSON or into the
        // default 0 for binary.
        res.marker = 42;
        const bool ok = binary
          ? larch::net_utils::invoke_http_bin("/x/path.bin", empty_request{}, res, client, timeout, "POST")
          : larch::net_utils::invoke_http_json("/x/path.bin", empty_request{}, res, client, timeout, "POST");
        EXPECT_FALSE(ok);
        EXPECT_EQ(res.marker, 42u);
        const auto records = log.take();
        // "serialization" is captured as well, so a single record also means that the loader
        // logged nothing. ASSERT protects the indexing below.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].category, "net.http");
        EXPECT_EQ(records[0].level, el::Level::Info);
        // The two spaces before the path are part of the expected text.
        EXPECT_EQ(records[0].message, std::string("Failed to invoke http request to  /x/path.bin") + c.tail);
      }
    }
  }

  TEST(http_invoke, failures_without_info_logging_still_fail_silently)
  {
    common_test::log_records log("*:WARNING", {"net.http"});
    scripted_client client;
    any_reply res;
    client.invoke_result = false;
    EXPECT_FALSE(larch::net_utils::invoke_http_bin("/a", empty_request{}, res, client, timeout));
    // The switch has to go back to true, or the second call would stop at the client's failure and
    // not reach the status check.
    client.invoke_result = true;
    client.answer(500, "");
    EXPECT_FALSE(larch::net_utils::invoke_http_json("/a", empty_request{}, res, client, timeout));
    EXPECT_TRUE(log.take().empty());
  }

  // Bodies that status 200 cannot save: the loader refuses and logs at ERROR
  // in "serialization"; the invocation adds nothing.
  TEST(http_invoke, bad_bodies_fail_with_the_loader_line_only)
  {
    struct case_t
    {
      bool binary;
      std::string body;
      const char *line_start;
    };
    // Each binary row gets one step further or fails differently: no bytes, a complete header with
    // no root section after it, a changed ninth byte, and text that is long enough (13 bytes) to
    // pass the size check and fail on the signature. The last row gives the JSON parser a body
    // that the binary form accepts.
    const case_t cases[] = {
      {true, "", "portable_storage: wrong binary format, packet size = 0 less than expected sizeof(storage_block_header)=9"},
      {true, storage_header(), "Exception at [portable_storage::load_from_binary], what="},
      {true, std::string("\x01\x11\x01\x01\x01\x01\x02\x01\x02\x00", 10), "portable_storage: wrong binary format - unknown format ver = "},
      {true, "{\"marker\": 3}", "portable_storage: wrong binary format - signature mismatch"},
      {false, "{\"marker\": ", "Failed to parse json"},
      {false, with_objects(0), "Failed to parse json"},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.line_start);
      common_test::log_records log("*:INFO", {"net.http", "serialization"});
      scripted_client client;
      client.answer(200, c.body);
      any_reply res;
      res.marker = 42;
      const bool ok = c.binary
        ? larch::net_utils::invoke_http_bin("/b", empty_request{}, res, client, timeout)
        : larch::net_utils::invoke_http_json("/b", empty_request{}, res, client, timeout);
      EXPECT_FALSE(ok);
      EXPECT_EQ(res.marker, 42u);
      // A parser may log its refusal before the loader's summary; the
      // summary comes last and nothing is added under "net.http".
      const auto records = log.take();
      ASSERT_FALSE(records.empty());
      for (const auto &r : records)
      {
        EXPECT_EQ(r.category, "serialization");
        EXPECT_EQ(r.level, el::Level::Error);
      }
      // Tests for a prefix, since some of these lines go on with details that the table does not
      // fix.
      EXPECT_EQ(records.back().message.rfind(c.line_start, 0), 0u) << records.back().message;
    }
  }

  // Each binary cap admits exactly 3 x 65536; JSON has no such cap.
  TEST(http_invoke, binary_reply_caps_sit_at_196608)
  {
    struct case_t
    {
      std::string (*build)(std::size_t);
      const char *refusal;
    };
    // Each builder drives one count up and keeps the other two small, so the refusal text tells
    // which cap was hit.
    const case_t cases[] = {
      {with_objects, "Too many objects"},
      {with_fields, "Too many object fields"},
      {with_strings, "Too many strings"},
    };
    for (const case_t &c : cases)
    {
      SCOPED_TRACE(c.refusal);
      common_test::log_records log("*:ERROR", {"serialization"});
      scripted_client client;
      any_reply res;
      // The largest count that is still admitted. The response ignores names it does not know, so
      // nothing except a cap could make this call fail.
      client.answer(200, c.build(196608));
      EXPECT_TRUE(larch::net_utils::invoke_http_bin("/c.bin", empty_request{}, res, client, timeout));
      EXPECT_TRUE(log.take().empty());

      // One element more, through the same client and response, and the call must fail.
      client.answer(200, c.build(196609));
      EXPECT_FALSE(larch::net_utils::invoke_http_bin("/c.bin", empty_request{}, res, client, timeout));
      const auto messages = log.messages("serialization");
      ASSERT_EQ(messages.size(), 2u); // the refusal, then the loader's summary
      EXPECT_EQ(messages[0], c.refusal);
      EXPECT_EQ(messages[1], std::string("Exception at [portable_storage::load_from_binary], what=") + c.refusal);
    }
  }

  TEST(http_invoke, json_replies_have_no_count_caps)
  {
    // Builds a list of 196609 empty strings, one more than the binary form admits, with a comma
    // before each except the first.
    std::string body = "{\"s\": [";
    for (std::size_t i = 0; i < 196609; ++i)
      body += i ? ",\"\"" : "\"\"";
    body += "]}";
    scripted_client client;
    client.answer(200, body);
    any_reply res;
    EXPECT_TRUE(larch::net_utils::invoke_http_json("/d", empty_request{}, res, client, timeout));
  }

  TEST(http_invoke, response_load_failure_is_the_result)
  {
    common_test::log_records log("*:ERROR", {"net.http", "serialization", "default"});
    scripted_client client;
    // "start_height" as a string of letters cannot become a number.
    client.answer(200, "{\"start_height\": \"abc\"}");
    cryptonote::COMMAND_RPC_GET_HASHES_FAST::response res;
    // Status 200 and well-formed JSON are not enough: the call returns what loading into the
    // response returns. The test asks just for some error record and does not fix its wording.
    EXPECT_FALSE(larch::net_utils::invoke_http_json("/e", cryptonote::COMMAND_RPC_GET_HASHES_FAST::request{}, res,
      client, timeout));
    EXPECT_FALSE(log.take().empty());
  }

  // The binary form hands the tree's strings to the response instead of
  // copying them: what the response holds must be what a copying load gives,
  // string for string, for single strings and lists of them alike.
  TEST(http_invoke, binary_reply_loads_as_a_copying_load_does)
  {
    using blocks_fast = cryptonote::COMMAND_RPC_GET_BLOCKS_FAST;
    blocks_fast::response sent;
    sent.status = "OK";
    sent.top_hash = std::string(64, 'f');
    // Makes every string recognisable by length and letter. Blocks are 40, 41 and 42 characters of
    // a, b and c, and block b has b + 1 transactions of 17, 34 and 51 characters of k, l and m. A
    // string that was emptied, swapped or handed over twice would differ from the copying load.
    for (int b = 0; b < 3; ++b)
    {
      cryptonote::block_complete_entry entry;
      // One pruned entry between two unpruned ones, so both kinds go through the same reply.
      entry.pruned = b == 1;
      entry.block = std::string(40 + b, static_cast<char>('a' + b));
      for (int t = 0; t < b + 1; ++t)
      {
        cryptonote::tx_blob_entry tx;
        tx.blob = std::string(17 * (t + 1), static_cast<char>('k' + t));
        if (entry.pruned)
          tx.prunable_hash.data[0] = static_cast<char>(t + 1);
        entry.txs.push_back(tx);
      }
      sent.blocks.push_back(entry);
      sent.output_indices.emplace_back();
    }
    larch::byte_slice bytes;
    ASSERT_TRUE(ser::store_t_to_binary(sent, bytes, 0));
    const std::string body(reinterpret_cast<const char *>(bytes.data()), bytes.size());

    scripted_client client;
    client.answer(200, body);
    blocks_fast::response invoked;
    ASSERT_TRUE(larch::net_utils::invoke_http_bin("/getblocks.bin", blocks_fast::request{}, invoked, client, timeout));
    blocks_fast::response copied;
    // The reference result, loaded from the test's own `body` and not from the record held by the
    // client, so the call above cannot have affected it.
    ASSERT_TRUE(ser::load_t_from_binary(copied, larch::strspan<unsigned char>(body)));

    ASSERT_EQ(invoked.blocks.size(), copied.blocks.size());
    for (std::size_t b = 0; b < copied.blocks.size(); ++b)
    {
      EXPECT_EQ(invoked.blocks[b].block, copied.blocks[b].block) << b;
      ASSERT_EQ(invoked.blocks[b].txs.size(), copied.blocks[b].txs.size()) << b;
      for (std::size_t t = 0; t < copied.blocks[b].txs.size(); ++t)
      {
        EXPECT_EQ(invoked.blocks[b].txs[t].blob, copied.blocks[b].txs[t].blob) << b << "/" << t;
        EXPECT_EQ(invoked.blocks[b].txs[t].prunable_hash, copied.blocks[b].txs[t].prunable_hash) << b << "/" << t;
      }
    }
    EXPECT_EQ(invoked.status, "OK");
    EXPECT_EQ(invoked.top_hash, sent.top_hash);
    larch::byte_slice again;
    // Storing the response again and comparing bytes covers the fields that are not compared one
    // by one, such as `output_indices`.
    ASSERT_TRUE(ser::store_t_to_binary(invoked, again, 0));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(again.data()), again.size()), body);
    // The reply itself is left as it came.
    EXPECT_EQ(client.reply.body, body);
  }

  // ---- JSON-RPC -------------------------------------------------------------

  using get_version = cryptonote::COMMAND_RPC_GET_VERSION;

  TEST(http_invoke_json_rpc, request_envelope_is_id_jsonrpc_method_params)
  {
    scripted_client client;
    client.answer(200, "{\"jsonrpc\": \"2.0\", \"id\": \"0\", \"result\": {\"status\": \"OK\", \"version\": 196613}}");
    get_version::response res;
    larch::json_rpc::error err;
    ASSERT_TRUE(larch::net_utils::invoke_http_json_rpc("/json_rpc", "get_version", get_version::request{}, res, err,
      client, timeout, "POST", "0"));
    EXPECT_EQ(res.status, "OK");
    EXPECT_EQ(res.version, 196613u);

    ASSERT_EQ(client.sent.size(), 1u);
    const auto &out = client.sent[0];
    EXPECT_EQ(out.uri, "/json_rpc");
    EXPECT_EQ(out.method, "POST");
    EXPECT_EQ(out.fields, (http::fields_list{{"Content-Type", "application/json; charset=utf-8"}}));
    ser::portable_storage tree;
    ASSERT_TRUE(tree.load_from_json(out.body));
    EXPECT_EQ(root_names(tree), (std::set<std::string>{"id", "jsonrpc", "method", "params"}));
    std::string id, version, method;
    ASSERT_TRUE(tree.get_value("id", id, nullptr));
    ASSERT_TRUE(tree.get_value("jsonrpc", version, nullptr));
    ASSERT_TRUE(tree.get_value("method", method, nullptr));
    EXPECT_EQ(id, "0");
    EXPECT_EQ(version, "2.0");
    EXPECT_EQ(method, "get_version");
    // The name check above shows that "params" exists; this shows that it is a section, even for a
    // request with nothing set.
    EXPECT_NE(tree.open_section("params", nullptr, false), nullptr);
  }

  TEST(http_invoke_json_rpc, outcomes_of_error_objects_and_transport_failures)
  {
    struct case_t
    {
      const char *label;
      std::int32_t status;
      std::string body;
      bool ok;
      std::int64_t code;
      std::string message;
      // Whether the response is replaced. If false, it must keep the values it had before the
      // call.
      bool result_copied;
      std::string error_line; // empty: no "net.http" error line
    };
    // An error object counts as a failure if its code is not 0 or its message is not empty, and it
    // then wins over a result in the same reply. One with code 0 and an empty message counts as
    // success, even with no result. Failures before an envelope is read leave code 0 and an empty
    // message. The replies carry no "id" or "jsonrpc" and are accepted without them.
    const case_t cases[] = {
      {"status 500", 500, "{\"result\": {\"version\": 3}}", false, 0, "", false, ""},
      {"not json", 200, "<html>", false, 0, "", false, ""},
      {"result and error", 200,
       "{\"result\": {\"version\": 3}, \"error\": {\"code\": -32601, \"message\": \"Method not found\"}}", false,
       -32601, "Method not found", false,
       "RPC call of \"get_version\" returned error: -32601, message: Method not found"},
      {"code 0 with message", 200, "{\"error\": {\"code\": 0, \"message\": \"busy\"}}", false, 0, "busy", false,
       "RPC call of \"get_version\" returned error: 0, message: busy"},
      {"positive code", 200, "{\"error\": {\"code\": 7}}", false, 7, "", false,
       "RPC call of \"get_version\" returned error: 7, message: "},
      {"empty error, no result", 200, "{\"error\": {\"code\": 0, \"message\": \"\"}}", true, 0, "", true, ""},
      {"result only", 200, "{\"result\": {\"version\": 3, \"status\": \"OK\"}}", true, 0, "", true, ""},
    };
    // The second pass turns error records off and expects the same return values, error object and
    // response, so the outcome must not hang on whether the line is logged.
    for (const bool error_logging : {true, false})
    {
      for (const case_t &c : cases)
      {
        SCOPED_TRACE(std::string(c.label) + (error_logging ? "" : ", error logging off"));
        common_test::log_records log(error_logging ? "*:ERROR" : "*:FATAL", {"net.http", "serialization"});
        scripted_client client;
        client.answer(c.status, c.body);
        get_version::response res;
        res.status = "untouched";
        res.version = 99;
        larch::json_rpc::error err;
        // Stale values that no row produces. They tell a reset error object (0 and empty) from one
        // that was not touched.
        err.code = 1234;
        err.message = "stale";
        const bool ok = larch::net_utils::invoke_http_json_rpc("/json_rpc", "get_version", get_version::request{},
          res, err, client, timeout, "POST", "0");
        EXPECT_EQ(ok, c.ok);
        if (c.ok)
        {
          // The error object is only written on failure.
          EXPECT_EQ(err.code, 1234);
          EXPECT_EQ(err.message, "stale");
        }
        else
        {
          EXPECT_EQ(err.code, c.code);
          EXPECT_EQ(err.message, c.message);
        }
        if (c.result_copied)
        {
          // The result replaces the whole response: fields it lacks read as initial values.
          const bool has_version = c.body.find("version") != std::string::npos;
          EXPECT_EQ(res.version, has_version ? 3u : 0u);
          EXPECT_EQ(res.status, has_version ? "OK" : "");
        }
        else
        {
          EXPECT_EQ(res.status, "untouched");
          EXPECT_EQ(res.version, 99u);
        }
        std::vector<std::string> error_lines;
        // Leaves out the loader's errors under "serialization", which the row with a body that is
        // not JSON can cause.
        for (const auto &r : log.take())
          if (r.category == "net.http" && r.level == el::Level::Error)
            error_lines.push_back(r.message);
        if (error_logging && !c.error_line.empty())
          EXPECT_EQ(error_lines, std::vector<std::string>{c.error_line});
        else
          EXPECT_TRUE(error_lines.empty());
      }
    }
  }

  TEST(http_invoke_json_rpc, transport_failure_resets_the_error_object)
  {
    scripted_client client;
    // Here the client itself fails, a path the table above does not take: its failures come from
    // the status or the body. The old code and message must not survive, or a caller could take
    // them for the server's answer.
    client.invoke_result = false;
    get_version::response res;
    larch::json_rpc::error err;
    err.code = -5;
    err.message = "from before";
    EXPECT_FALSE(larch::net_utils::invoke_http_json_rpc("/json_rpc", "get_version", get_version::request{}, res, err,
      client, timeout, "POST", "0"));
    EXPECT_EQ(err.code, 0);
    EXPECT_EQ(err.message, "");
  }

  TEST(http_invoke_json_rpc, command_form_matches_full_form)
  {
    // One success, one error object and one result that cannot be converted, since "x" is not a
    // number.
    const std::string bodies[] = {
      "{\"result\": {\"version\": 3}}",
      "{\"error\": {\"code\": -1, \"message\": \"no\"}}",
      "{\"result\": {\"version\": \"x\"}}",
    };
    for (const std::string &body : bodies)
    {
      SCOPED_TRACE(body);
      common_test::log_records log("*:FATAL", {"net.http"});
      scripted_client full_client, command_client;
      full_client.answer(200, body);
      command_client.answer(200, body);
      get_version::response full_res, command_res;
      larch::json_rpc::error err;
      const bool full = larch::net_utils::invoke_http_json_rpc("/json_rpc", "get_version", get_version::request{},
        full_res, err, full_client, timeout, "POST", "0");
      // This form has no error parameter, so a caller learns just that the call failed. The
      // comparison is therefore limited to the return value, the response and the body sent.
      const bool command = larch::net_utils::invoke_http_json_rpc<get_version>("/json_rpc", "get_version",
        get_version::request{}, command_res, command_client, timeout, "POST", "0");
      EXPECT_EQ(full, command);
      EXPECT_EQ(full_res.version, command_res.version);
      ASSERT_EQ(command_client.sent.size(), 1u);
      EXPECT_EQ(full_client.sent[0].body, command_client.sent[0].body);
    }
  }

  // The one call with a timeout far beyond the others passes it unchanged.
  TEST(http_invoke_json_rpc, timeout_reaches_the_client_unchanged)
  {
    scripted_client client;
    client.answer(200, "{\"result\": {}}");
    // A thousand times the timeout used elsewhere in these tests, a little over 58 hours. The
    // empty result object is enough for the call to succeed.
    cryptonote::COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::response res;
    larch::json_rpc::error err;
    EXPECT_TRUE(larch::net_utils::invoke_http_json_rpc("/json_rpc", "get_output_distribution",
      cryptonote::COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::request{}, res, err, client, milliseconds(210000000), "POST",
      "0"));
    ASSERT_EQ(client.sent.size(), 1u);
    EXPECT_EQ(client.sent[0].timeout, milliseconds(210000000));
  }

  // ---- through the real client ---------------------------------------------

  // The same calls over a loopback connection: the bytes on the wire carry
  // the body unchanged and the header fields each form promises.
  struct wire_fixture
  {
    // Read by the default handler when a request comes in, so a test fills it after construction
    // but before making its call.
    std::string reply_body;
    // Declared before `client`, so it exists when its port is needed and is destroyed after the
    // client is. `reply_body` comes before both, because the default handler refers to it.
    net_test::loopback_http_server server;
    http::http_simple_client client;

    //! Without a handler: 200 with `reply_body`, framed by Content-Length.
    explicit wire_fixture(net_test::loopback_http_server::handler scripted = nullptr)
      : server(scripted ? std::move(scripted) : [this](const net_test::http_request &) {
          return net_test::http_reply::with_body(200, reply_body);
        })
    {
      // No login and no TLS, so the server sees the plain request. The tests do not connect
      // explicitly; the first call does it.
      client.set_server("127.0.0.1", server.port_text(), boost::none, larch::net_utils::ssl_support_t::disabled);
    }
  };

  TEST(http_invoke_wire, binary_call_sends_storage_without_content_type)
  {
    wire_fixture f;
    cryptonote::COMMAND_RPC_GET_HASHES_FAST::response reply_in;
    reply_in.current_height = 1234;
    reply_in.m_block_ids.resize(3);
    f.reply_body = binary_of(reply_in);

    cryptonote::COMMAND_RPC_GET_HASHES_FAST::request req;
    req.start_height = 5;
    cryptonote::COMMAND_RPC_GET_HASHES_FAST::response res;
    ASSERT_TRUE(larch::net_utils::invoke_http_bin("/gethashes.bin", req, res, f.client, timeout, "POST"));
    EXPECT_EQ(res.current_height, 1234u);
    EXPECT_EQ(res.m_block_ids.size(), 3u);

    const auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/gethashes.bin");
    EXPECT_FALSE(requests[0].has_field("Content-Type"));
    larch::byte_slice expected;
    ASSERT_TRUE(ser::store_t_to_binary(req, expected, 0));
    EXPECT_EQ(requests[0].body, std::string(reinterpret_cast<const char *>(expected.data()), expected.size()));
    // The announced length equals the size of the stored request, so nothing was added to the body
    // on its way out.
    EXPECT_EQ(requests[0].field("Content-Length"), std::to_string(expected.size()));
  }

  TEST(http_invoke_wire, json_rpc_call_sends_envelope_with_content_type)
  {
    wire_fixture f;
    f.reply_body = "{\"id\": \"0\", \"jsonrpc\": \"2.0\", \"result\": {\"status\": \"OK\", \"version\": 65545}}";
    get_version::response res;
    larch::json_rpc::error err;
    // The full form goes first and the command form second, so the connection check below also
    // shows that both can share one client.
    ASSERT_TRUE(larch::net_utils::invoke_http_json_rpc("/json_rpc", "get_version", get_version::request{}, res, err,
      f.client, timeout, "POST", "0"));
    EXPECT_EQ(res.version, 65545u);
    // A second call keeps the connection.
    ASSERT_TRUE(larch::net_utils::invoke_http_json_rpc<get_version>("/json_rpc", "get_version",
      get_version::request{}, res, f.client, timeout, "POST", "0"));
    // Two requests over one connection: the first reply was read to its end and left the
    // connection usable.
    EXPECT_EQ(f.server.connection_count(), 1);

    const auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/json_rpc");
    EXPECT_EQ(requests[0].field("Content-Type"), "application/json; charset=utf-8");
    ser::portable_storage tree;
    ASSERT_TRUE(tree.load_from_json(requests[0].body));
    EXPECT_EQ(root_names(tree), (std::set<std::string>{"id", "jsonrpc", "method", "params"}));
  }

  // A reply announcing a body past the client's cap is refused before any
  // of it is read; the call reports the first failure line.
  TEST(http_invoke_wire, reply_past_the_body_cap_fails_the_call)
  {
    // Announces 1 GiB but sends 4096 bytes. The refusal has to come from the announced length,
    // since a client that went on reading would be waiting for bytes that do not arrive.
    wire_fixture f{[](const net_test::http_request &) {
      return net_test::http_reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n" + std::string(4096, 'x'));
    }};
    common_test::log_records log("*:INFO", {"net.http", "net", "serialization"});
    any_reply res;
    EXPECT_FALSE(larch::net_utils::invoke_http_bin("/getblocks.bin", empty_request{}, res, f.client, timeout));
    // The client may log lines of its own under "net.http", so the test looks at the last one. It
    // has no tail, as when the client returns false, and not the wording for a wrong status.
    const auto lines = log.messages("net.http");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Failed to invoke http request to  /getblocks.bin");
  }
}
}  // namespace http_abstract_invoke_test
}
