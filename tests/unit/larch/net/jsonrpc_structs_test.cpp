/*
 * Pins how JSON-RPC envelopes are written and read. Request tests fill a request, serialise it and
 * compare the whole text. Reply tests parse text into a portable_storage, load a response from it
 * and then check the fields together with the log lines the load produced. The recorder has to be
 * created before load() runs, or the refusal's line is missed. Small local structs stand in for
 * real params and results.
 */
#include "net/jsonrpc_structs.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_records.h"
#include "serialization/keyvalue_serialization.h"
#include "storages/portable_storage_template_helper.h"

namespace
{
namespace jsonrpc_structs_test
{
using larch::serialization::portable_storage;
using larch::serialization::storage_entry;

namespace
{
  struct no_fields
  {
    BEGIN_KV_SERIALIZE_MAP()
    END_KV_SERIALIZE_MAP()
  };

  // count has no initialiser, so a plain sample_params leaves it indeterminate; the tests wrap the
  // struct in struct_init and expect 0.
  struct sample_params
  {
    std::string client;
    std::uint64_t count;

    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(client)
      KV_SERIALIZE(count)
    END_KV_SERIALIZE_MAP()
  };

  // height is 32 bits wide on purpose of the range row below: 4294967295 is the last value that
  // fits and 4294967296 must be refused.
  struct sample_result
  {
    std::string status;
    std::uint32_t height;

    BEGIN_KV_SERIALIZE_MAP()
      KV_SERIALIZE(status)
      KV_SERIALIZE(height)
    END_KV_SERIALIZE_MAP()
  };

  // Inherits the fields and the serialisation map unchanged. It exists as a separate type so that
  // reply_log_category can be specialised for it while sample_result keeps the default.
  struct quiet_result : sample_result
  {
  };
}

}  // namespace jsonrpc_structs_test
}

namespace larch
{
namespace json_rpc
{
  // A specialisation has to sit in the primary template's namespace and come before the first use
  // that would instantiate it, which is why the test's namespace is closed and reopened around it.
  // It names the bare result type, although envelope wraps that type in struct_init.
  template<>
  struct reply_log_category<jsonrpc_structs_test::quiet_result>
  {
    static constexpr const char* value = "serialization";
  };
}
}

namespace
{
namespace jsonrpc_structs_test
{

namespace
{
  template<class result>
  using envelope = larch::json_rpc::response<larch::misc_utils::struct_init<result>, larch::json_rpc::error>;

  // params cannot be deduced from a lambda, so callers name it. fill runs after the id and version
  // are set and could therefore override them.
  template<class params>
  std::string body_of(std::function<void(larch::json_rpc::request<larch::misc_utils::struct_init<params>>&)> fill)
  {
    larch::json_rpc::request<larch::misc_utils::struct_init<params>> req;
    req.jsonrpc = "2.0";
    req.id = std::string("0");
    fill(req);
    std::string body;
    // EXPECT rather than ASSERT, because ASSERT_TRUE returns without a value and cannot be used in
    // a function that returns a string.
    EXPECT_TRUE(larch::serialization::store_t_to_json(req, body, 0, true));
    return body;
  }

  // typeid names depend on the compiler, so the one for std::string is taken at run time. The
  // built-in types are spelled out in the expected lines (l, m, j, d, b), which ties those texts
  // to the Itanium ABI names on a platform with 64-bit long.
  const std::string string_type = typeid(std::string).name();

  // The refusal's own record: the conversion that threw logs too, under the
  // default category of whichever unit instantiated it.
  std::vector<common_test::record> envelope_lines(const std::vector<common_test::record>& all)
  {
    std::vector<common_test::record> out;
    for (const auto& r : all)
      if (r.category == "net.http" || r.category == "serialization")
        out.push_back(r);
    return out;
  }
}

// Comparing whole bodies fixes the field order, the two-space indent and the CRLF line ends, so a
// change in any of them fails here.
TEST(json_rpc_request, body_lists_id_jsonrpc_method_params_with_the_id_as_a_string)
{
  EXPECT_EQ(body_of<sample_params>([](auto& r) {
    r.method = "get_sample";
    r.params.client = "c";
    r.params.count = 3;
  }), "{\r\n  \"id\": \"0\",\r\n  \"jsonrpc\": \"2.0\",\r\n  \"method\": \"get_sample\",\r\n  \"params\": {\r\n"
      "    \"client\": \"c\",\r\n    \"count\": 3\r\n  }\r\n}");
  // Params without fields are still written, as an object with a line break between its braces
  // rather than as {} or as a missing member.
  EXPECT_EQ(body_of<no_fields>([](auto& r) { r.method = "get_version"; }),
    "{\r\n  \"id\": \"0\",\r\n  \"jsonrpc\": \"2.0\",\r\n  \"method\": \"get_version\",\r\n  \"params\": {\r\n  }\r\n}");
}

TEST(json_rpc_request, id_keeps_its_alternative_and_value_initialised_params_are_zero)
{
  larch::json_rpc::request<larch::misc_utils::struct_init<sample_params>> req;
  EXPECT_EQ(req.params.count, 0u);
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(req.id));
  // The alternative held by the id decides its JSON form: this one comes out as a bare 7, while
  // the string set by body_of comes out quoted.
  req.id = std::uint64_t(7);
  req.method = "m";
  std::string body;
  // With false as the last argument the line breaks go but the indent stays, hence the runs of
  // spaces in the expected text. jsonrpc was not set and is written as an empty string, not left
  // out.
  ASSERT_TRUE(larch::serialization::store_t_to_json(req, body, 0, false));
  EXPECT_EQ(body, R"({  "id": 7,  "jsonrpc": "",  "method": "m",  "params": {    "client": "",    "count": 0  }})");
}

TEST(struct_init, zeroes_members_that_have_no_initialiser)
{
  using wrapped = larch::misc_utils::struct_init<sample_result>;
  alignas(wrapped) unsigned char memory[sizeof(wrapped)];
  // Fresh memory is often zero by chance. After this fill a height that nobody initialises reads
  // as 0xa5a5a5a5 and the test fails.
  std::memset(memory, 0xa5, sizeof(memory));
  // No parentheses after the type: wrapped() could have the language zero the object and hide a
  // wrapper that does not do so itself.
  wrapped* w = new (memory) wrapped;
  EXPECT_EQ(w->height, 0u);
  EXPECT_EQ(w->status, "");
  // Placement new has no matching delete, so the destructor is called by hand to release the
  // string member.
  w->~wrapped();
}

TEST(json_rpc_response, loads_by_the_envelope_rules)
{
  using env_t = envelope<sample_result>;
  struct case_t
  {
    const char* name;
    std::string reply;
    bool loads;
    // Runs after a refused load as well, so a row can also state what the envelope holds after a
    // failure.
    std::function<void(const env_t&)> check;
    std::vector<std::string> http; // "net.http" error lines
  } cases[] = {
    {"neither_result_nor_error", R"({"jsonrpc": "2.0", "id": "0"})", true, [](const env_t& e) {
       // A reply with neither member still loads; the caller sees an empty result and an error of
       // code 0.
       EXPECT_EQ(e.jsonrpc, "2.0");
       EXPECT_EQ(e.result.status, "");
       EXPECT_EQ(e.result.height, 0u);
       EXPECT_EQ(e.error.code, 0);
       EXPECT_EQ(e.error.message, "");
     }, {}},
    {"result", R"({"result": {"status": "OK", "height": 5, "other": [1]}})", true, [](const env_t& e) {
       // The unknown member "other" is skipped and does not make the load fail.
       EXPECT_EQ(e.result.status, "OK");
       EXPECT_EQ(e.result.height, 5u);
     }, {}},
    {"result_as_string_is_ignored", R"({"result": "OK"})", true,
     [](const env_t& e) { EXPECT_EQ(e.result.status, ""); }, {}},
    {"result_as_array_is_ignored", R"({"result": [{"status": "OK"}]})", true,
     [](const env_t& e) { EXPECT_EQ(e.result.status, ""); }, {}},
    {"error_with_negative_code_and_message", R"({"error": {"code": -32601, "message": "Method not found"}})", true,
     [](const env_t& e) {
       EXPECT_EQ(e.error.code, -32601);
       EXPECT_EQ(e.error.message, "Method not found");
     }, {}},
    {"error_with_message_only", R"({"error": {"message": "busy"}})", true, [](const env_t& e) {
       EXPECT_EQ(e.error.code, 0);
       EXPECT_EQ(e.error.message, "busy");
     }, {}},
    {"error_of_code_0_and_empty_message", R"({"error": {"code": 0, "message": ""}})", true, [](const env_t& e) {
       // These values equal the ones left when no error member is present, so the loaded fields
       // alone do not tell the two replies apart.
       EXPECT_EQ(e.error.code, 0);
       EXPECT_EQ(e.error.message, "");
     }, {}},
    {"error_code_at_the_signed_maximum", R"({"error": {"code": 9223372036854775807}})", true,
     [](const env_t& e) { EXPECT_EQ(e.error.code, INT64_MAX); }, {}},
    {"error_as_string_is_ignored", R"({"error": "bad"})", true,
     [](const env_t& e) { EXPECT_EQ(e.error.message, ""); }, {}},
    {"error_code_as_text", R"({"error": {"code": "-1"}})", false, [](const env_t&) {},
     {"Exception on unserializing: WRONG DATA CONVERSION: from type=" + string_type + " to type l"}},
    {"error_code_as_fraction", R"({"error": {"code": 1.5}})", false, [](const env_t&) {},
     {"Exception on unserializing: WRONG DATA CONVERSION: from type=d to type l"}},
    {"error_code_as_bool", R"({"error": {"code": true}})", false, [](const env_t&) {},
     {"Exception on unserializing: WRONG DATA CONVERSION: from type=b to type l"}},
    {"error_code_past_the_signed_maximum", R"({"error": {"code": 9223372036854775808}})", false, [](const env_t&) {},
     {"Exception on unserializing: uint value overhead: try to set value 9223372036854775808 to type l with max "
      "possible value = 9223372036854775807"}},
    {"error_message_as_number", R"({"error": {"message": 1}})", false, [](const env_t&) {},
     {"Exception on unserializing: WRONG DATA CONVERSION: from type=m to type " + string_type}},
    {"id_as_number", R"({"id": 12})", true, [](const env_t& e) {
       // ASSERT leaves the lambda here, which keeps std::get from throwing when the id holds
       // another alternative.
       ASSERT_TRUE(std::holds_alternative<std::uint64_t>(e.id));
       EXPECT_EQ(std::get<std::uint64_t>(e.id), 12u);
     }, {}},
    {"id_as_string", R"({"id": "abc"})", true, [](const env_t& e) {
       ASSERT_TRUE(std::holds_alternative<std::string>(e.id));
       EXPECT_EQ(std::get<std::string>(e.id), "abc");
     }, {}},
    {"id_as_object", R"({"id": {"x": 1}})", true, [](const env_t& e) {
       EXPECT_TRUE(std::holds_alternative<larch::serialization::section>(e.id));
     }, {}},
    {"missing_id_keeps_initial_value", R"({})", true, [](const env_t& e) {
       ASSERT_TRUE(std::holds_alternative<std::uint64_t>(e.id));
       EXPECT_EQ(std::get<std::uint64_t>(e.id), 0u);
     }, {}},
    {"jsonrpc_as_number", R"({"jsonrpc": 2, "result": {"status": "OK"}})", false,
     [](const env_t& e) { EXPECT_EQ(e.result.status, ""); },
     {"Exception on unserializing: WRONG DATA CONVERSION: from type=m to type " + string_type}},
    {"fields_before_a_refusal_keep_their_values",
     R"({"jsonrpc": "2.0", "result": {"status": "OK"}, "error": {"code": "x"}})", false, [](const env_t& e) {
       // A refused load is not rolled back. jsonrpc and result are read before error, so both
       // survive the bad code; in the row above, jsonrpc itself is refused and result stays empty.
       EXPECT_EQ(e.jsonrpc, "2.0");
       EXPECT_EQ(e.result.status, "OK");
     }, {"Exception on unserializing: WRONG DATA CONVERSION: from type=" + string_type + " to type l"}},
    {"result_field_out_of_range", R"({"result": {"height": 4294967296}})", false, [](const env_t&) {},
     {"Exception on unserializing: uint value overhead: try to set value 4294967296 to type j with max possible "
      "value = 4294967295"}},
  };
  for (const auto& c : cases)
  {
    // Each reply is loaded once straight from JSON and once after a trip through the binary
    // format. Both must give the same values and the same error text, so the binary form has to
    // preserve the number types named in those lines.
    for (const bool binary : {false, true})
    {
      SCOPED_TRACE(std::string(c.name) + (binary ? " (binary)" : " (json)"));
      portable_storage ps;
      ASSERT_TRUE(ps.load_from_json(c.reply));
      if (binary)
      {
        larch::byte_slice bytes;
        ASSERT_TRUE(ps.store_to_binary(bytes, 0));
        // The span only views the slice, so bytes must stay alive until this load returns.
        ASSERT_TRUE(ps.load_from_binary(larch::span<const unsigned char>(bytes.data(), bytes.size())));
      }
      // Created after the parsing steps, so that only what load() logs is captured.
      common_test::log_records records("*:ERROR", {"net.http", "serialization", "default"});
      env_t env;
      EXPECT_EQ(env.load(ps, nullptr), c.loads);
      c.check(env);
      // Compares the full list: a row that loads must log nothing under net.http, and a refused
      // one exactly its single line.
      EXPECT_EQ(records.messages("net.http"), c.http);
    }
  }
}

TEST(json_rpc_response, refusal_is_reported_in_the_category_its_result_type_names)
{
  portable_storage ps;
  // A number where a string is expected forces the refusal. Both blocks below load from this one
  // storage, so only the result type differs between them.
  ASSERT_TRUE(ps.load_from_json(R"({"result": {"status": 1}})"));
  const std::string line = "Exception on unserializing: WRONG DATA CONVERSION: from type=m to type " + string_type;
  {
    common_test::log_records records("*:ERROR", {"net.http", "serialization"});
    envelope<quiet_result> env;
    EXPECT_FALSE(env.load(ps, nullptr));
    const auto got = envelope_lines(records.take());
    // One line across both categories, so the refusal moves to the named category instead of being
    // reported twice.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].category, "serialization");
    EXPECT_EQ(got[0].message, line);
  }
  {
    common_test::log_records records("*:ERROR", {"net.http", "serialization"});
    envelope<sample_result> env;
    EXPECT_FALSE(env.load(ps, nullptr));
    const auto got = envelope_lines(records.take());
    ASSERT_EQ(got.size(), 1u);
    // sample_result has no specialisation and therefore reports under the default category.
    EXPECT_EQ(got[0].category, "net.http");
    EXPECT_EQ(got[0].message, line);
  }
}
}  // namespace jsonrpc_structs_test
}
