/*
 * Checks both sides of HTTP digest authentication, each against values recomputed by the rfc2617
 * helpers of the test. On the client side a 401 goes into on_unauthorized, and authorization_field
 * then gives the header, which is parsed and compared. On the server side check returns nothing
 * when a request passes and a 401 reply when it is refused, so most tests first fetch a nonce from
 * such a reply and then answer it. The server's random source is passed in, which makes its nonces
 * repeatable. The last test joins the real client to the real server.
 */
#include "net/http_auth.h"

#include <gtest/gtest.h>

#include <regex>

#include "loopback_http_server.h"

namespace
{
namespace http_auth_test
{
namespace
{
  using larch::net_utils::http::digest_client;
  using larch::net_utils::http::digest_request;
  using larch::net_utils::http::digest_server;
  using larch::net_utils::http::fields_list;
  using larch::net_utils::http::http_response_info;
  using larch::net_utils::http::login;
  namespace rfc2617 = net_test::rfc2617;

  // The one account of these tests. The values written by answer() must use the same name and
  // password to pass.
  login alice() { return login{"alice", larch::wipeable_string{"open sesame"}}; }

  // Puts the fields into header.other_fields, where the client looks for challenges. Replies made
  // by the server carry theirs in extra_fields instead.
  http_response_info unauthorized(const fields_list &fields)
  {
    http_response_info reply;
    reply.status_code = 401;
    reply.header.other_fields = fields;
    return reply;
  }

  http_response_info challenge(const std::string &value) { return unauthorized({{"WWW-Authenticate", value}}); }

  // Ties the helper to the worked example of the standard first, because the tests below take its
  // results as the right answers.
  TEST(rfc2617_fixture, computes_the_rfc_example)
  {
    EXPECT_EQ("6629fae49393a05397450978507c4ef1",
              rfc2617::response("Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                                "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth"));
  }

  TEST(digest_client, chooses_only_usable_challenges)
  {
    struct case_t
    {
      // One entry for each WWW-Authenticate field of the same reply, in order; an empty list means
      // a 401 without a challenge.
      std::vector<std::string> values;
      digest_client::status expected;
      const char *nonce; //!< of the challenge used, when accepted
    };
    // Scheme, parameter names and algorithm are matched in any case, and even a missing space
    // after the scheme is accepted. A challenge needs a nonce and a qop list that has auth in it.
    // An empty opaque, charset, userhash, a stray or missing comma and a non-ASCII byte each make
    // it unusable. In the nonce written as n1 and a backslash, the backslash escapes the closing
    // quote, so the string never ends. Of two usable challenges the first wins.
    const case_t cases[] = {
      {{"Digest realm=\"r\", qop=\"auth\", nonce=\"n1\""}, digest_client::challenge_accepted, "n1"},
      {{"DIGEST realm=\"r\",qop=auth,nonce=\"n1\""}, digest_client::challenge_accepted, "n1"},
      {{"digestrealm=\"r\",qop=auth,nonce=\"n1\""}, digest_client::challenge_accepted, "n1"},
      {{"  Digest   REALM = \"r\" , QoP=\"auth\" , NoNcE=\"n1\"  "}, digest_client::challenge_accepted, "n1"},
      {{"Digest realm=\"r\", algorithm=md5, qop=\"auth\", nonce=\"n1\""}, digest_client::challenge_accepted, "n1"},
      {{"Digest realm=\"r\", algorithm=\"MD5\", qop=\"auth\", nonce=\"n1\""}, digest_client::challenge_accepted, "n1"},
      {{"Digest realm=\"r\", algorithm=MD5-sess, qop=\"auth\", nonce=\"n1\""}, digest_client::challenge_unusable, ""},
      {{"Digest realm=\"r\", nonce=\"n1\""}, digest_client::challenge_unusable, ""},
      {{"Digest realm=\"r\", qop=\"auth-int\", nonce=\"n1\""}, digest_client::challenge_unusable, ""},
      {{"Digest realm=\"r\", qop=\"auth-int, auth\", nonce=\"n1\""}, digest_client::challenge_accepted, "n1"},
      {{"Basic realm=\"r\""}, digest_client::challenge_unusable, ""},
      {{"Digest realm=\"r\", qop=auth, nonce=\"n1\", opaque=\"\""}, digest_client::challenge_unusable, ""},
      {{"Digest realm=\"r\", qop=auth, nonce=\"n1\", charset=UTF-8"}, digest_client::challenge_unusable, ""},
      {{"Digest realm=\"r\", qop=auth, nonce=\"n1\", userhash=true"}, digest_client::challenge_unusable, ""},
      {{"Digest realm=\"r\", qop=auth, nonce=\"n1\","}, digest_client::challenge_unusable, ""},
      {{"Digest realm=\"r\",, qop=auth, nonce=\"n1\""}, digest_client::challenge_unusable, ""},
      {{"Digest realm=\"r\" qop=auth, nonce=\"n1\""}, digest_client::challenge_unusable, ""},
      {{"Digest realm=\"r\", qop=auth, nonce2=\"n1\""}, digest_client::challenge_unusable, ""},
      {{"Digest realm=\"r\", qop=auth, nonce=\"n1\\\""}, digest_client::challenge_unusable, ""},
      {{"Digest realm=\"r\xc3\xa9\", qop=auth, nonce=\"n1\""}, digest_client::challenge_unusable, ""},
      {{"Digest realm=\"r\", qop=auth, nonce=\"n1\", domain=\"/a /b\", stale=FALSE"}, digest_client::challenge_accepted, "n1"},
      {{"Basic realm=\"r\"", "Digest realm=\"r\", qop=auth, nonce=\"first\"", "Digest realm=\"r\", qop=auth, nonce=\"second\""},
       digest_client::challenge_accepted, "first"},
      {{}, digest_client::challenge_unusable, ""},
    };
    for (const case_t &c : cases)
    {
      // The unrelated field in front and the odd case of the name below make the client search by
      // name, without regard to case.
      fields_list fields{{"Content-Length", "0"}};
      for (const std::string &v : c.values)
        fields.emplace_back("www-AUTHENTICATE", v);
      digest_client client{alice()};
      // The last challenge stands for the case in messages; back() on an empty list would be
      // undefined, hence the test.
      const std::string what = c.values.empty() ? std::string("(none)") : c.values.back();
      ASSERT_EQ(c.expected, client.on_unauthorized(unauthorized(fields))) << what;
      const auto field = client.authorization_field("GET", "/");
      // An unusable challenge must leave the client with nothing to send, so the field is there
      // exactly when the status says accepted.
      ASSERT_EQ(c.expected == digest_client::challenge_accepted, bool(field)) << what;
      if (field)
      {
        EXPECT_EQ("Authorization", field->first);
        EXPECT_EQ(c.nonce, rfc2617::parameters(field->second)["nonce"]) << what;
      }
    }
  }

  TEST(digest_client, writes_the_authorization_value_in_its_order)
  {
    // One challenge serves all three requests below, so they share the nonce "abc" and differ in
    // count and cnonce.
    digest_client client{alice()};
    ASSERT_EQ(digest_client::challenge_accepted,
              client.on_unauthorized(challenge("Digest realm=\"corvan\", qop=\"auth\", nonce=\"abc\", opaque=\"op\"")));
    std::string last_cnonce;
    for (const char *nc : {"00000001", "00000002", "00000003"})
    {
      const auto field = client.authorization_field("POST", "/json_rpc");
      ASSERT_TRUE(field);
      // The pattern fixes the order of the parameters and which of them are quoted. Group 1 is the
      // count and group 2 the cnonce: 22 base64 characters and "==" are the form of 16 bytes.
      const std::regex shape{"^Digest algorithm=MD5,nonce=\"abc\",realm=\"corvan\",response=\"[0-9a-f]{32}\","
                             "uri=\"/json_rpc\",username=\"alice\",opaque=\"op\",qop=auth,nc=([0-9a-f]{8}),"
                             "cnonce=\"([A-Za-z0-9+/]{22}==)\"$"};
      std::smatch m;
      ASSERT_TRUE(std::regex_match(field->second, m, shape)) << field->second;
      EXPECT_EQ(nc, m[1].str());
      // A fresh cnonce is due for each request. The first round compares with the empty string and
      // so passes.
      EXPECT_NE(last_cnonce, m[2].str());
      last_cnonce = m[2];
      auto p = rfc2617::parameters(field->second);
      // The cnonce can't be known beforehand, so the expected response is computed from the one
      // that was sent.
      EXPECT_EQ(rfc2617::response("alice", "corvan", "open sesame", "POST", "/json_rpc", "abc", nc, p["cnonce"], "auth"),
                p["response"]);
    }
  }

  TEST(digest_client, keeps_backslash_escapes_of_a_nonce)
  {
    digest_client client{alice()};
    ASSERT_EQ(digest_client::challenge_accepted,
              client.on_unauthorized(challenge("Digest realm=\"r\", qop=auth, nonce=\"a\\\"b\"")));
    const auto field = client.authorization_field("GET", "/");
    ASSERT_TRUE(field);
    // The nonce goes back with its backslash, just as it stood in the challenge; unescaping it
    // would send the server another value.
    EXPECT_NE(std::string::npos, field->second.find(",nonce=\"a\\\"b\",")) << field->second;
    // The challenge had no opaque, so the answer must not make one up.
    EXPECT_EQ(std::string::npos, field->second.find("opaque")) << field->second;
  }

  TEST(digest_client, renews_on_stale_and_gives_up_otherwise)
  {
    const std::string usable = "Digest realm=\"r\", qop=auth, nonce=\"n1\"";
    struct case_t
    {
      std::string second;
      digest_client::status expected;
    };
    // The second 401 follows an answer to the first. A true stale, quoted or not and in any case,
    // says that only the nonce is outdated, so the client tries again; a new nonce without it
    // means the login itself was refused.
    const case_t cases[] = {
      {"Digest realm=\"r\", qop=auth, nonce=\"n2\", stale=true", digest_client::challenge_accepted},
      {"Digest realm=\"r\", qop=auth, nonce=\"n2\", stale=\"TRUE\"", digest_client::challenge_accepted},
      {"Digest realm=\"r\", qop=auth, nonce=\"n2\", stale=false", digest_client::credentials_rejected},
      {"Digest realm=\"r\", qop=auth, nonce=\"n2\"", digest_client::credentials_rejected},
      {"Basic realm=\"r\"", digest_client::credentials_rejected},
    };
    for (const case_t &c : cases)
    {
      digest_client client{alice()};
      ASSERT_EQ(digest_client::challenge_accepted, client.on_unauthorized(challenge(usable)));
      ASSERT_TRUE(client.authorization_field("GET", "/"));
      EXPECT_EQ(c.expected, client.on_unauthorized(challenge(c.second))) << c.second;
      const auto field = client.authorization_field("GET", "/");
      if (c.expected == digest_client::challenge_accepted)
      {
        ASSERT_TRUE(field);
        auto p = rfc2617::parameters(field->second);
        EXPECT_EQ("n2", p["nonce"]);
        // The count belongs to the nonce: after the change from n1 to n2 it starts at 1 again
        // instead of going on with 2.
        EXPECT_EQ("00000001", p["nc"]);
      }
      else
      {
        EXPECT_FALSE(field) << c.second;
        // Refused for good, until a stale challenge comes.
        EXPECT_EQ(digest_client::credentials_rejected, client.on_unauthorized(challenge(usable)));
        // A stale challenge lifts even the refusal recorded just above.
        EXPECT_EQ(digest_client::challenge_accepted, client.on_unauthorized(challenge(usable + ", stale=true")));
      }
    }
  }

  TEST(digest_client, without_login_generates_nothing)
  {
    // boost::none means no login at all, unlike a login with an empty name or password.
    digest_client client{boost::none};
    EXPECT_FALSE(client.has_login());
    EXPECT_FALSE(client.authorization_field("GET", "/"));
  }

  // ---- the server check ----

  struct counting_random
  {
    unsigned calls = 0;
    // Fills the buffer from the number of the call: the first call writes 31, 32, 33 and so on,
    // the second 62, 63, 64. Nonces thus repeat from run to run but differ from one call to the
    // next.
    void operator()(std::size_t n, std::uint8_t *out)
    {
      ++calls;
      for (std::size_t i = 0; i < n; ++i)
        out[i] = std::uint8_t(calls * 31 + i);
    }
  };

  // Reads the first challenge field of a 401. The reply must have one, since front() on an empty
  // list is undefined.
  std::string nonce_of(const http_response_info &reply)
  {
    return rfc2617::parameters(reply.extra_fields.front().second)["nonce"];
  }

  std::string stale_of(const http_response_info &reply)
  {
    return rfc2617::parameters(reply.extra_fields.front().second)["stale"];
  }

  //! An Authorization value written by the test, answering `nonce`.
  std::string answer(const std::string &user, const std::string &password, const std::string &method,
    const std::string &nonce, const std::string &nc, const std::string &qop = "auth",
    const std::string &algorithm = "MD5", bool upper = false)
  {
    // The uri and cnonce are fixed, because the server learns both from the header itself.
    const std::string uri = "/json_rpc";
    const std::string cnonce = "Y25vbmNl";
    std::string response;
    // The session form hashes the usual user, realm and password digest once more with nonce and
    // cnonce. Any other algorithm name gets the plain MD5 response, so in the SHA-256 case the
    // name alone is what differs.
    if (algorithm == "MD5-sess")
    {
      const std::string ha1 = rfc2617::md5_hex(rfc2617::md5_hex(user + ":corvan-rpc:" + password) + ":" + nonce + ":" + cnonce);
      const std::string ha2 = rfc2617::md5_hex(method + ":" + uri);
      response = rfc2617::md5_hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
    }
    else
      response = rfc2617::response(user, "corvan-rpc", password, method, uri, nonce, nc, cnonce, qop);
    // Changes the hex digits of the response and nothing else, to show that the server compares
    // them without regard to case.
    if (upper)
    {
      for (char &ch : response)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    }
    std::string out = "Digest username=\"" + user + "\",realm=\"corvan-rpc\",nonce=\"" + nonce + "\",uri=\"" + uri +
      "\",algorithm=" + algorithm + ",response=\"" + response + "\"";
    // An empty qop leaves out nc and cnonce too, which gives the older form of the header without
    // a count.
    if (!qop.empty())
      out += ",qop=" + qop + ",nc=" + nc + ",cnonce=\"" + cnonce + "\"";
    return out;
  }

  // Sends one request to the server. An empty authorization means that the field is missing, not
  // that it is empty; the result is empty when the request passes.
  boost::optional<http_response_info> check(digest_server &server, const std::string &authorization, const char *method = "POST")
  {
    fields_list fields{{"Host", "127.0.0.1"}};
    if (!authorization.empty())
      fields.emplace_back("authorization", authorization);
    return server.check(digest_request{method, fields});
  }

  TEST(digest_server, challenges_a_request_without_authorization)
  {
    counting_random random;
    // std::ref matters: a copied generator would count its own calls and leave the counter read
    // below at 0.
    digest_server server{alice(), std::ref(random)};
    const auto reply = check(server, "");
    ASSERT_TRUE(reply);
    EXPECT_EQ(401, reply->status_code);
    EXPECT_EQ("Unauthorized", reply->status_text);
    EXPECT_EQ("text/html", reply->mime_type);
    EXPECT_EQ("<html><head><title>Unauthorized Access</title></head><body><h1>401 Unauthorized</h1></body></html>", reply->body);
    ASSERT_EQ(2u, reply->extra_fields.size());
    const std::string nonce = nonce_of(*reply);
    EXPECT_EQ(24u, nonce.size());
    EXPECT_EQ("WWW-authenticate", reply->extra_fields.front().first);
    EXPECT_EQ("Digest qop=\"auth\",algorithm=MD5,realm=\"corvan-rpc\",nonce=\"" + nonce + "\",stale=false",
              reply->extra_fields.front().second);
    EXPECT_EQ("Digest qop=\"auth\",algorithm=MD5-sess,realm=\"corvan-rpc\",nonce=\"" + nonce + "\",stale=false",
              reply->extra_fields.back().second);
    // One call for two challenge fields: the MD5 and the MD5-sess offer share a single nonce.
    EXPECT_EQ(1u, random.calls);
  }

  TEST(digest_server, accepts_and_refuses_as_the_nonce_and_count_say)
  {
    struct case_t
    {
      const char *name;
      // A function, because the answer can be computed only after the server has given out its
      // nonce.
      std::function<std::string(const std::string &nonce)> first; //!< the request after the first challenge
      bool passes;
      const char *stale; //!< of the 401 when refused
    };
    // The first request on a nonce may start at any count, or have none. The user name is compared
    // with its case. An outdated nonce with the right login gives stale=true, so that a client
    // tries again; a wrong login, method, qop or algorithm gives false.
    const case_t cases[] = {
      {"md5", [](const std::string &n) { return answer("alice", "open sesame", "POST", n, "00000001"); }, true, ""},
      {"any nc first", [](const std::string &n) { return answer("alice", "open sesame", "POST", n, "0000abcd"); }, true, ""},
      {"no qop first", [](const std::string &n) { return answer("alice", "open sesame", "POST", n, "", ""); }, true, ""},
      {"upper-case hex", [](const std::string &n) { return answer("alice", "open sesame", "POST", n, "00000001", "auth", "MD5", true); }, true, ""},
      {"lower-case md5", [](const std::string &n) { return answer("alice", "open sesame", "POST", n, "00000001", "auth", "md5"); }, true, ""},
      {"md5-sess", [](const std::string &n) { return answer("alice", "open sesame", "POST", n, "00000001", "auth", "MD5-sess"); }, true, ""},
      {"sha-256", [](const std::string &n) { return answer("alice", "open sesame", "POST", n, "00000001", "auth", "SHA-256"); }, false, "false"},
      {"user case", [](const std::string &n) { return answer("Alice", "open sesame", "POST", n, "00000001"); }, false, "false"},
      {"password", [](const std::string &n) { return answer("alice", "open", "POST", n, "00000001"); }, false, "false"},
      {"method", [](const std::string &n) { return answer("alice", "open sesame", "GET", n, "00000001"); }, false, "false"},
      {"qop auth-int", [](const std::string &n) { return answer("alice", "open sesame", "POST", n, "00000001", "auth-int"); }, false, "false"},
      {"old nonce", [](const std::string &) { return answer("alice", "open sesame", "POST", "b2xkIG5vbmNlIG9sZCBub25j", "00000001"); }, false, "true"},
      {"unparsable", [](const std::string &) { return std::string("Digest username=alice"); }, false, "false"},
    };
    for (const case_t &c : cases)
    {
      counting_random random;
      digest_server server{alice(), std::ref(random)};
      const auto first = check(server, "");
      ASSERT_TRUE(first);
      const auto reply = check(server, c.first(nonce_of(*first)));
      // A reply means refusal, hence the negation.
      EXPECT_EQ(!c.passes, bool(reply)) << c.name;
      if (reply)
      {
        EXPECT_EQ(c.stale, stale_of(*reply)) << c.name;
        // Each refusal hands out a new nonce, so the one just tried is of no more use.
        EXPECT_NE(nonce_of(*first), nonce_of(*reply)) << c.name;
      }
    }
  }

  TEST(digest_server, later_requests_need_the_matching_count)
  {
    struct case_t
    {
      const char *second_nc;
      const char *qop;
      bool passes;
    };
    // After count 1 the server takes exactly 2. A skipped count (3), a repeated one (1), a lower
    // one (0) and a request without any are refused.
    const case_t cases[] = {{"00000002", "auth", true}, {"00000003", "auth", false}, {"00000000", "auth", false},
                            {"00000001", "auth", false}, {"", "", false}};
    for (const case_t &c : cases)
    {
      counting_random random;
      digest_server server{alice(), std::ref(random)};
      const std::string nonce = nonce_of(*check(server, ""));
      // The empty result means that this request passed, and it is what sets the count for the
      // next one.
      ASSERT_FALSE(check(server, answer("alice", "open sesame", "POST", nonce, "00000001")));
      const auto reply = check(server, answer("alice", "open sesame", "POST", nonce, c.second_nc, c.qop));
      EXPECT_EQ(!c.passes, bool(reply)) << c.second_nc;
      if (reply)
      {
        // The login was right and just the count was off, so the client is told to go on with the
        // new nonce rather than give up.
        EXPECT_EQ("true", stale_of(*reply));
      }
    }
  }

  TEST(digest_server, refuses_everything_before_the_first_challenge)
  {
    counting_random random;
    digest_server server{alice(), std::ref(random)};
    // No nonce has been given out yet, and an empty one must not match that state, although the
    // response is computed with the right password.
    const auto with_empty_nonce = check(server, answer("alice", "open sesame", "POST", "", "00000001"));
    ASSERT_TRUE(with_empty_nonce);
    counting_random other_random;
    // A second server is needed, because the refusal above has already given the first one a
    // nonce.
    digest_server fresh{alice(), std::ref(other_random)};
    const auto guessed = check(fresh, answer("alice", "open sesame", "POST", "AAAAAAAAAAAAAAAAAAAAAA==", "00000001"));
    ASSERT_TRUE(guessed);
    EXPECT_EQ("true", stale_of(*guessed));
  }

  TEST(digest_server, answers_the_client_of_this_library)
  {
    counting_random random;
    digest_server server{alice(), std::ref(random)};
    digest_client client{alice()};
    const fields_list none{};
    const auto first = server.check(digest_request{"POST", none});
    ASSERT_TRUE(first);
    http_response_info as_received = *first;
    // Stands in for the trip over the wire: the server writes its fields to extra_fields, the
    // client reads them from other_fields.
    as_received.header.other_fields = first->extra_fields;
    ASSERT_EQ(digest_client::challenge_accepted, client.on_unauthorized(as_received));
    // Three requests on one challenge: the client counts 1, 2, 3 and the server must follow
    // without sending a new nonce.
    for (int i = 0; i < 3; ++i)
    {
      const auto field = client.authorization_field("POST", "/json_rpc");
      ASSERT_TRUE(field);
      const fields_list fields{{field->first, field->second}};
      EXPECT_FALSE(server.check(digest_request{"POST", fields})) << i << ": " << field->second;
    }
  }
}
}  // namespace http_auth_test
}
