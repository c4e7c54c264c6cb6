/*
 * Tests the wallet's RPC payment code: submitting nonces to a daemon, booking the credits,
 * searching for nonces and hashing their blobs. Most of the tests join a real wallet2 to
 * payment_daemon through a scripted HTTP client, so a request passes through the wallet's JSON
 * code to answer() and back without a network. A search asks for terms, then repeats the continue
 * callback, the terms, a pass of hashes and the submissions, while the fixture and the daemon
 * record what happened. The nonce counter and the hash job are shared by the process, so tests
 * that depend on their values set them first.
 */
#include <gtest/gtest.h>

#include <randomx.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/thread.hpp>

#include "../common/log_records.h"
#include "crypto/slow-hash.h"
#include "cryptonote_basic/difficulty.h"
#include "hex.h"
#include "net/jsonrpc_structs.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "rpc/rpc_payment_signature.h"
#include "scripted_http_client.h"
#include "storages/portable_storage_template_helper.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet/wallet_rpc_payments.h"

namespace wallet_rpc_payments_test
{
namespace
{
  using wallet_test::scripted_reply;
  using wallet_test::scripted_request;
  namespace rpc_payment = tools::rpc_payment;

  // A hashing blob as daemons hand them out: the major version, then filler.
  std::string hashing_blob(unsigned char version, size_t size = 76)
  {
    std::string blob(size, '\0');
    // The filler puts nonzero bytes where the nonce goes: byte 39 is 39 * 7 + 3 = 276, cut to 20.
    // A nonce that was not written there would therefore change the hash.
    for (size_t i = 0; i < size; ++i)
      blob[i] = static_cast<char>(i * 7 + 3);
    // Written after the loop, because the filler has already put 3 in byte 0.
    blob[0] = static_cast<char>(version);
    return blob;
  }

  std::string hex_of(const std::string &bytes)
  {
    return larch::to_hex::string(larch::span<const uint8_t>(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()));
  }

  std::string json_rpc_result(const std::string &result)
  {
    // The result is spliced in as raw JSON, so the caller must pass a complete JSON value. The id
    // "0" is the one the wallet sends with its calls.
    return R"({"jsonrpc":"2.0","id":"0","result":)" + result + "}";
  }

  // A daemon that sells RPC access: it answers the payment terms and books the
  // nonces it is given. Each answer can be bent by the test.
  struct payment_daemon
  {
    // Difficulty 1 is met by any hash, so by default each hashed nonce is submitted and the nonce
    // list is predictable. Difficulty 0 tells the wallet that no payment is required.
    uint64_t diff = 1;
    uint64_t credits_per_hash_found = 5;
    std::string blob = hashing_blob(7);
    uint32_t cookie = 1234;
    uint64_t height = 1000;
    std::string top_hash = "top";
    // The daemon's running balance for this client. It is separate from the wallet's own book, so
    // a test that starts with credits in the wallet must set both.
    uint64_t credits = 0;

    // The reply to one submitted nonce; the default grants the announced credits.
    std::function<std::string(uint32_t nonce)> submit_reply;
    bool reachable = true;

    struct submission
    {
      uint32_t nonce;
      uint32_t cookie;
      std::string client;
    };
    // Filled before the reply is made, so nonces the daemon then refuses are listed too, in order
    // of arrival.
    std::vector<submission> submissions;
    int access_info_calls = 0;

    std::string grant(uint64_t earned)
    {
      // The reply carries the new total, not the growth. With 10 credits held and 5 earned it says
      // 15, and the wallet must work out the 5 from its own book.
      credits += earned;
      return json_rpc_result(R"({"status":"OK","untrusted":false,"credits":)" + std::to_string(credits) +
                             R"(,"top_hash":")" + top_hash + R"("})");
    }

    // Plays the server for one request. An unreachable daemon is a failed transport with no HTTP
    // status, which differs from the 400 for a body that does not parse and the 404 for an unknown
    // method.
    scripted_reply answer(const scripted_request &request)
    {
      if (!reachable || request.uri != "/json_rpc")
        return {false, 0, {}};
      // The nonce request type serves for both methods: for the terms call only the method name is
      // read from it.
      larch::json_rpc::request<cryptonote::COMMAND_RPC_ACCESS_SUBMIT_NONCE::request> call;
      if (!larch::serialization::load_t_from_json(call, request.body))
        return {true, 400, {}};
      if (call.method == "rpc_access_info")
      {
        ++access_info_calls;
        // The credits are fixed at 0 here whatever the balance is, so a test can tell whether the
        // wallet reports its own book or this field.
        return {true, 200,
                json_rpc_result(R"({"status":"OK","credits":0,"hashing_blob":")" + hex_of(blob) +
                                R"(","seed_height":0,"seed_hash":"","next_seed_hash":"","cookie":)" +
                                std::to_string(cookie) + R"(,"diff":)" + std::to_string(diff) +
                                R"(,"credits_per_hash_found":)" + std::to_string(credits_per_hash_found) +
                                R"(,"height":)" + std::to_string(height) + "}")};
      }
      if (call.method == "rpc_access_submit_nonce")
      {
        submissions.push_back({call.params.nonce, call.params.cookie, call.params.client});
        // A test's submit_reply replaces the whole JSON-RPC answer, so it can return an error
        // object as well as a result. It must call grant() itself if the balance is to grow.
        return {true, 200, submit_reply ? submit_reply(call.params.nonce) : grant(credits_per_hash_found)};
      }
      return {true, 404, {}};
    }

    std::vector<uint32_t> nonces() const
    {
      std::vector<uint32_t> out;
      for (const submission &s : submissions)
        out.push_back(s.nonce);
      return out;
    }
  };

  // A wallet whose daemon client talks to the payment daemon above.
  struct payment_fixture
  {
    payment_fixture()
      : http(std::make_shared<wallet_test::scripted_http_state>()),
        w(cryptonote::MAINNET, 1, false,
          std::unique_ptr<larch::net_utils::http::http_client_factory>(
              new wallet_test::scripted_http_client_factory(http)))
    {
      // The lambda holds a pointer to this fixture, so the fixture must stay where it was built.
      // Tests may assign another function to answer afterwards, which bypasses the daemon.
      http->answer = [this](const scripted_request &r) { return daemon.answer(r); };
    }

    // One search with the callbacks recording into this fixture; `passes`
    // passes at most.
    bool search(uint64_t target, uint32_t threads, unsigned passes)
    {
      // Returns what the search returns. That is true for an ordinary end, including one where
      // nothing was mined, and false for a wrong credit or an exception that ends the search.
      return w.search_for_rpc_payment(
          target, threads,
          [this](uint64_t d, uint64_t c) {
            started.push_back({d, c});
            return true;
          },
          [this, passes](unsigned n) {
            // The count is recorded before the limit is checked, so a search stopped by the limit
            // leaves passes + 1 entries. Two passes of 4 threads give 0, 4, 8, and the call with 8
            // is the one that returns false.
            hash_counts.push_back(n);
            return hash_counts.size() <= passes;
          },
          [this](uint64_t c) {
            found.push_back(c);
            return true;
          },
          [this](const std::string &m) { errors.push_back(m); });
    }

    payment_daemon daemon;
    // Declared before the wallet because members are built in this order and the wallet's client
    // factory is made from it.
    std::shared_ptr<wallet_test::scripted_http_state> http;
    tools::wallet2 w;
    std::vector<std::pair<uint64_t, uint64_t>> started;
    std::vector<unsigned> hash_counts;
    std::vector<uint64_t> found;
    std::vector<std::string> errors;
  };

  // Sets the process's nonce counter for one test.
  struct nonce_counter_at
  {
    // A pass of n threads then takes value + 1 to value + n. The earlier value is not put back, so
    // a test that checks exact nonces has to set its own start.
    explicit nonce_counter_at(uint32_t value) { rpc_payment::nonce_counter.store(value); }
  };

  // Puts a different hashing job in place for one test.
  struct hash_job_swap
  {
    // The exchange installs the new job and fetches the old one in a single atomic step. The
    // destructor restores it, so the swap must outlive the search that uses it.
    explicit hash_job_swap(rpc_payment::hash_job job) : saved(rpc_payment::search_hash_job.exchange(job)) {}
    ~hash_job_swap() { rpc_payment::search_hash_job.store(saved); }
    rpc_payment::hash_job saved;
  };

  void zero_hash(const cryptonote::blobdata &, uint32_t, uint64_t, const crypto::hash &, crypto::hash &out)
  {
    // A zero hash meets any difficulty, so each slot becomes a submission without the cost of a
    // real proof of work.
    out = crypto::hash{};
  }

  void nonce_hash(const cryptonote::blobdata &blob, uint32_t nonce, uint64_t, const crypto::hash &, crypto::hash &out)
  {
    // The nonce fills bytes 39 to 42, so 43 bytes is the shortest blob that can hold one.
    if (blob.size() < 43)
      throw std::logic_error("a job ran on a short blob");
    out = crypto::hash{};
    // With the nonce in the first four bytes and zeros after it, the hash is a very small number
    // and passes the low difficulties used here, yet still differs from nonce to nonce.
    std::memcpy(out.data, &nonce, sizeof(nonce));
  }

  std::string with_nonce(std::string blob, uint32_t nonce)
  {
    // The nonce goes in with its lowest byte first, whatever the host's byte order: 0xA1B2C3D4
    // becomes D4 C3 B2 A1 in bytes 39 to 42. The blob must have at least 43 bytes, and as it is
    // taken by value the caller's copy stays unchanged.
    for (int i = 0; i < 4; ++i)
      blob[39 + i] = static_cast<char>((nonce >> (8 * i)) & 0xff);
    return blob;
  }
}

// ---------------------------------------------------------------- payment

TEST(wallet_rpc_payments, client_signature_keeps_the_client_key_and_renews_the_rest)
{
  payment_fixture f;
  const std::string a = f.w.get_client_signature();
  const std::string b = f.w.get_client_signature();
  // The 208 characters are hex: 64 for the public key, 16 for the timestamp and 128 for the
  // signature.
  ASSERT_EQ(a.size(), 208u);
  ASSERT_EQ(b.size(), 208u);
  EXPECT_EQ(a.substr(0, 64), b.substr(0, 64));
  // Starts at 64 + 16 = 80, past the key and the timestamp, so it is the signature itself that
  // must differ between two calls.
  EXPECT_NE(a.substr(80), b.substr(80));

  crypto::public_key signer;
  uint64_t ts = 0;
  ASSERT_TRUE(cryptonote::verify_rpc_payment_signature(a, signer, ts));
  crypto::public_key expected;
  ASSERT_TRUE(crypto::secret_key_to_public_key(f.w.get_rpc_client_secret_key(), expected));
  // Ties the signer to the wallet's stored client key; a valid signature by some other key would
  // pass the check above.
  EXPECT_EQ(signer, expected);
}

TEST(wallet_rpc_payments, make_rpc_payment_sends_the_nonce_and_books_the_credits)
{
  payment_fixture f;
  // The wallet's book and the daemon's balance start equal at 10. The payment's worth is the
  // difference between the daemon's new total and this book: 15 - 10 = 5.
  f.w.rpc_payment_state().credits = 10;
  f.w.rpc_payment_state().stale = false;
  f.daemon.credits = 10;
  uint64_t credits = 0, balance = 0;
  ASSERT_TRUE(f.w.make_rpc_payment(77, 99, credits, balance));
  EXPECT_EQ(credits, 5u);
  EXPECT_EQ(balance, 15u);
  EXPECT_EQ(f.w.rpc_payment_state().credits, 15u);
  EXPECT_EQ(f.w.rpc_payment_state().top_hash, "top");
  EXPECT_TRUE(f.w.rpc_payment_state().stale);

  const std::vector<scripted_request> sent = f.http->taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].uri, "/json_rpc");
  EXPECT_EQ(sent[0].method, "POST");
  larch::json_rpc::request<cryptonote::COMMAND_RPC_ACCESS_SUBMIT_NONCE::request> call;
  ASSERT_TRUE(larch::serialization::load_t_from_json(call, sent[0].body));
  EXPECT_EQ(call.method, "rpc_access_submit_nonce");
  // std::get throws if the id was parsed as a number, so this also checks that the id is sent as a
  // string.
  EXPECT_EQ(std::get<std::string>(call.id), "0");
  EXPECT_EQ(call.params.nonce, 77u);
  EXPECT_EQ(call.params.cookie, 99u);
  crypto::public_key signer;
  uint64_t ts = 0;
  EXPECT_TRUE(cryptonote::verify_rpc_payment_signature(call.params.client, signer, ts));
}

TEST(wallet_rpc_payments, the_nonce_goes_under_the_daemon_rpc_mutex)
{
  payment_fixture f;
  bool held_elsewhere = false;
  f.http->answer = [&f, &held_elsewhere](const scripted_request &r) {
    std::thread other([&] {
      // The attempt has to come from another thread: the mutex is recursive, so the thread that
      // holds it could lock it again and would see nothing. If the lock does succeed, it is given
      // back at once.
      held_elsewhere = !f.w.daemon_rpc_mutex().try_lock();
      if (!held_elsewhere)
        f.w.daemon_rpc_mutex().unlock();
    });
    // Joining before the answer keeps the probe inside the time the request is in flight.
    other.join();
    return f.daemon.answer(r);
  };
  uint64_t credits = 0, balance = 0;
  ASSERT_TRUE(f.w.make_rpc_payment(1, 2, credits, balance));
  EXPECT_TRUE(held_elsewhere);
  ASSERT_TRUE(f.w.daemon_rpc_mutex().try_lock());
  f.w.daemon_rpc_mutex().unlock();

  // A caller may hold the mutex already.
  std::lock_guard<std::recursive_mutex> outer(f.w.daemon_rpc_mutex());
  // Works because the mutex is recursive; with a plain one the call would block on the lock its
  // own thread holds.
  EXPECT_TRUE(f.w.make_rpc_payment(3, 2, credits, balance));
}

TEST(wallet_rpc_payments, make_rpc_payment_judges_the_reply)
{
  // Each reply against a wallet holding 100 credits, top hash "top", not stale.
  struct case_t
  {
    const char *what;
    // An empty text stands for a request that got no answer, not for an empty body.
    std::string reply;
    bool accepted;
    uint64_t credits, balance; // when accepted
    bool stale;                // when accepted
    // Compared with what() in full, so a change to an error's wording shows up here.
    std::string error;         // what() when refused
  } cases[] = {
      {"same credits", json_rpc_result(R"({"status":"OK","credits":100,"top_hash":"top"})"), true, 0, 100, false, ""},
      {"new top hash, credits not grown", json_rpc_result(R"({"status":"OK","credits":100,"top_hash":"next"})"), true,
       0, 100, true, ""},
      {"fewer credits", json_rpc_result(R"({"status":"OK","credits":99,"top_hash":"next"})"), false, 0, 0, false,
       "RPC payment did not increase balance"},
      {"coded error beside status OK",
       R"({"jsonrpc":"2.0","id":"0","result":{"status":"OK","credits":200},"error":{"code":-17,"message":"dup"}})",
       false, 0, 0, false, "error -17 in rpc_access_submit_nonce RPC: Duplicate payment"},
      {"unknown code", R"({"jsonrpc":"2.0","id":"0","error":{"code":-8,"message":"x"}})", false, 0, 0, false,
       "error -8 in rpc_access_submit_nonce RPC: Unknown error"},
      // The code is judged in its 64 bits; only the error record holds it cut.
      {"code 2^32", R"({"jsonrpc":"2.0","id":"0","error":{"code":4294967296,"message":"x"}})", false, 0, 0, false,
       "error 0 in rpc_access_submit_nonce RPC: Unknown error"},
      {"empty status", json_rpc_result(R"({"credits":200})"), false, 0, 0, false, "no connection to daemon"},
      {"busy", json_rpc_result(R"({"status":"BUSY"})"), false, 0, 0, false, "daemon is busy"},
      {"payment required", json_rpc_result(R"({"status":"PAYMENT REQUIRED"})"), false, 0, 0, false,
       "payment required"},
      {"other status", json_rpc_result(R"({"status":"Stale","credits":200})"), false, 0, 0, false,
       "error in rpc_access_submit_nonce RPC: Stale"},
      {"no reply", "", false, 0, 0, false, "no connection to daemon"},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    // A new wallet for each case, so the book left by one reply cannot influence how the next is
    // judged.
    payment_fixture f;
    f.w.rpc_payment_state().credits = 100;
    f.w.rpc_payment_state().top_hash = "top";
    f.w.rpc_payment_state().stale = false;
    f.http->answer = [&c](const scripted_request &) {
      return c.reply.empty() ? scripted_reply{false, 0, {}} : scripted_reply{true, 200, c.reply};
    };
    // The 7s are markers that no accepted case produces. After a refusal they must still be there,
    // which shows the outputs are written only on success.
    uint64_t credits = 7, balance = 7;
    if (c.accepted)
    {
      ASSERT_TRUE(f.w.make_rpc_payment(1, 2, credits, balance));
      // This is the growth, not the total: a reply of 100 against a book of 100 is accepted with 0
      // credits.
      EXPECT_EQ(credits, c.credits);
      EXPECT_EQ(balance, c.balance);
      EXPECT_EQ(f.w.rpc_payment_state().credits, c.balance);
      EXPECT_EQ(f.w.rpc_payment_state().stale, c.stale);
      continue;
    }
    try
    {
      f.w.make_rpc_payment(1, 2, credits, balance);
      // Records the failure without leaving the test, so the checks of the book and the remaining
      // cases still run.
      ADD_FAILURE() << "accepted";
    }
    catch (const std::exception &e)
    {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // A refused payment leaves the book as it was.
    EXPECT_EQ(f.w.rpc_payment_state().credits, 100u);
    EXPECT_EQ(f.w.rpc_payment_state().top_hash, "top");
    EXPECT_FALSE(f.w.rpc_payment_state().stale);
    EXPECT_EQ(credits, 7u);
    EXPECT_EQ(balance, 7u);
  }
}

TEST(wallet_rpc_payments, refusals_have_their_error_types_and_log_the_failed_check)
{
  payment_fixture f;
  f.w.rpc_payment_state().credits = 100;
  f.http->answer = [](const scripted_request &) {
    // One credit against a book of 100 is a loss, which is reported as an internal error rather
    // than as an RPC error.
    return scripted_reply{true, 200, json_rpc_result(R"({"status":"OK","credits":1})")};
  };
  common_test::log_records logs("wallet.wallet2.rpc_payments:ERROR", {"wallet.wallet2.rpc_payments"});
  uint64_t credits = 0, balance = 0;
  EXPECT_THROW(f.w.make_rpc_payment(1, 2, credits, balance), tools::error::wallet_internal_error);
  bool logged = false;
  for (const common_test::record &r : logs.take())
    logged |= r.message == "res.credits < pre_call_credits. THROW EXCEPTION: error::wallet_internal_error";
  EXPECT_TRUE(logged);

  f.http->answer = [](const scripted_request &) {
    return scripted_reply{true, 200, json_rpc_result(R"({"status":"Stale"})")};
  };
  EXPECT_THROW(f.w.make_rpc_payment(1, 2, credits, balance), tools::error::wallet_generic_rpc_error);
  // Cleared so that the match found for the first refusal cannot count for the second.
  logged = false;
  for (const common_test::record &r : logs.take())
    logged |= r.message == "res.status != CORE_RPC_STATUS_OK. THROW EXCEPTION: tools::error::wallet_generic_rpc_error";
  EXPECT_TRUE(logged);

  f.http->answer = [](const scripted_request &) {
    return scripted_reply{true, 200, R"({"jsonrpc":"2.0","id":"0","error":{"code":-17,"message":"dup"}})"};
  };
  try
  {
    f.w.make_rpc_payment(1, 2, credits, balance);
    ADD_FAILURE() << "accepted";
  }
  catch (const tools::error::wallet_coded_rpc_error &e)
  {
    EXPECT_EQ(e.code(), -17);
    // The text is derived from the code -17; the daemon's own message, "dup", does not appear in
    // it.
    EXPECT_EQ(e.status(), "Duplicate payment");
  }
}

TEST(wallet_rpc_payments, a_code_beyond_32_bits_is_named_as_the_daemon_sent_it)
{
  payment_fixture f;
  f.http->answer = [](const scripted_request &) {
    return scripted_reply{true, 200, R"({"jsonrpc":"2.0","id":"0","error":{"code":4294967296,"message":"x"}})"};
  };
  // This record comes from the category "wallet.wallet2", not from the
  // "wallet.wallet2.rpc_payments" one that logs the failed checks.
  common_test::log_records logs("wallet.wallet2:ERROR", {"wallet.wallet2"});
  uint64_t credits = 0, balance = 0;
  try
  {
    f.w.make_rpc_payment(1, 2, credits, balance);
    ADD_FAILURE() << "accepted";
  }
  catch (const tools::error::wallet_coded_rpc_error &e)
  {
    // The error record holds 32 bits.
    EXPECT_EQ(e.code(), 0);
    EXPECT_EQ(e.status(), "Unknown error");
  }
  bool logged = false;
  // 4294967296 is 2^32, whose low 32 bits are 0. The exception can therefore only say 0, and the
  // log is where the full number is found.
  for (const common_test::record &r : logs.take())
    logged |= r.message == "Unknown error: 4294967296";
  EXPECT_TRUE(logged);
}

TEST(wallet_rpc_payments, payment_info_takes_the_credits_from_the_wallets_book)
{
  payment_fixture f;
  f.w.rpc_payment_state().credits = 42;
  f.daemon.diff = 9;
  bool required = false;
  uint64_t credits = 0, diff = 0, per_hash = 0, height = 0, seed_height = 0;
  cryptonote::blobdata blob;
  crypto::hash seed, next_seed;
  uint32_t cookie = 0;
  ASSERT_TRUE(f.w.get_rpc_payment_info(false, required, credits, diff, per_hash, blob, height, seed_height, seed,
                                       next_seed, cookie));
  EXPECT_TRUE(required);
  // The daemon's reply says 0 credits, so 42 can only come from the wallet's book.
  EXPECT_EQ(credits, 42u);
  EXPECT_EQ(diff, 9u);
  EXPECT_EQ(per_hash, 5u);
  EXPECT_EQ(blob, f.daemon.blob);
  EXPECT_EQ(height, 1000u);
  EXPECT_EQ(cookie, 1234u);
  EXPECT_TRUE(f.w.is_rpc_payment_required());

  f.daemon.diff = 0;
  // The stale mark makes the wallet ask for the terms again; otherwise the answer could still rest
  // on those fetched with difficulty 9.
  f.w.rpc_payment_state().stale = true;
  EXPECT_FALSE(f.w.is_rpc_payment_required());
}

TEST(wallet_rpc_payments, payment_info_fails_without_a_daemon_and_still_reports_the_book)
{
  payment_fixture f;
  f.daemon.reachable = false;
  f.w.rpc_payment_state().credits = 42;
  // Starts as true so that a value left over from before the call could not be mistaken for a
  // result; what the test relies on is the false return and the credits.
  bool required = true;
  uint64_t credits = 0, diff = 0, per_hash = 0, height = 0, seed_height = 0;
  cryptonote::blobdata blob;
  crypto::hash seed, next_seed;
  uint32_t cookie = 0;
  EXPECT_FALSE(f.w.get_rpc_payment_info(false, required, credits, diff, per_hash, blob, height, seed_height, seed,
                                        next_seed, cookie));
  EXPECT_EQ(credits, 42u);
  EXPECT_FALSE(f.w.is_rpc_payment_required());
}

TEST(wallet_rpc_payments, check_rpc_cost_books_into_the_wallets_state_under_default)
{
  payment_fixture f;
  common_test::log_records logs("default:WARNING", {"default"});
  // The balance went from 100 to 97, a cost of 3 where 1 was expected. The book takes 97, adds 1
  // to the expected spending and the other 2 to the discrepancy.
  f.w.check_rpc_cost("get_info", 97, 100, 1.0);
  EXPECT_EQ(f.w.rpc_payment_state().credits, 97u);
  EXPECT_EQ(f.w.rpc_payment_state().expected_spent, 1u);
  EXPECT_EQ(f.w.rpc_payment_state().discrepancy, 2u);
  bool logged = false;
  for (const common_test::record &r : logs.take())
    logged |= r.category == "default" && r.message == "Call get_info cost 3 credits, expected 1";
  EXPECT_TRUE(logged);
}

// ----------------------------------------------------------------- mining

TEST(rpc_payment_mining, a_pass_hashes_one_block_of_nonces_and_submits_in_slot_order)
{
  payment_fixture f;
  nonce_counter_at counter(10);
  EXPECT_TRUE(f.search(1000000, 4, 2));
  // From 10, a pass of 4 moves the counter to 14 and the slots take nonces downwards from there:
  // 14, 13, 12, 11. The second pass moves it to 18 and takes 18 to 15.
  EXPECT_EQ(f.daemon.nonces(), (std::vector<uint32_t>{14, 13, 12, 11, 18, 17, 16, 15}));
  EXPECT_EQ(rpc_payment::nonce_counter.load(), 18u);
  EXPECT_EQ(f.hash_counts, (std::vector<unsigned>{0, 4, 8}));
  EXPECT_EQ(f.started, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 5}}));
  EXPECT_EQ(f.found, std::vector<uint64_t>(8, 5));
  EXPECT_TRUE(f.errors.empty());
  for (const payment_daemon::submission &s : f.daemon.submissions)
    EXPECT_EQ(s.cookie, 1234u);
  // Two passes of 4 nonces at 5 credits make 40, far below the target, so it is the pass limit
  // that ends this search.
  EXPECT_EQ(f.w.rpc_payment_state().credits, 40u);
}

TEST(rpc_payment_mining, the_nonce_counter_wraps)
{
  payment_fixture f;
  nonce_counter_at counter(0xFFFFFFFEu);
  EXPECT_TRUE(f.search(1000000, 4, 1));
  // 0xFFFFFFFE + 4 wraps to 2 in 32 bits. Counting down from 2 crosses zero, so the last slot gets
  // 0xFFFFFFFF.
  EXPECT_EQ(f.daemon.nonces(), (std::vector<uint32_t>{2, 1, 0, 0xFFFFFFFFu}));
  EXPECT_EQ(rpc_payment::nonce_counter.load(), 2u);
}

TEST(rpc_payment_mining, only_nonces_whose_hash_meets_the_difficulty_are_submitted)
{
  // The hashes are computed here again, straight from the slow hash.
  payment_fixture f;
  f.daemon.diff = 3;
  nonce_counter_at counter(500);
  EXPECT_TRUE(f.search(1000000, 8, 1));
  std::vector<uint32_t> expected;
  for (uint32_t i = 0; i < 8; ++i)
  {
    // The counter goes from 500 to 508, and slot i takes 508 - i. Building the list in this order
    // lets it be compared directly with the submissions.
    const uint32_t nonce = 508 - i;
    const std::string blob = with_nonce(f.daemon.blob, nonce);
    crypto::hash h;
    // The blob has version 7, which is hashed with variant 1.
    crypto::cn_slow_hash(blob.data(), blob.size(), h, 1, f.daemon.height);
    if (cryptonote::check_hash(h, 3))
      expected.push_back(nonce);
  }
  // The sample must hold both passing and failing nonces; if all eight passed or none did, the
  // test would not show that the difficulty is applied.
  ASSERT_FALSE(expected.empty());
  ASSERT_LT(expected.size(), 8u);
  EXPECT_EQ(f.daemon.nonces(), expected);
}

TEST(rpc_payment_mining, a_credit_other_than_announced_ends_the_search_with_false)
{
  payment_fixture f;
  // Six credits are granted where five were announced. Even a surplus ends the search, and at the
  // first submission, although the other three slots also hold passing hashes.
  f.daemon.submit_reply = [&f](uint32_t) { return f.daemon.grant(6); };
  EXPECT_FALSE(f.search(1000000, 4, 5));
  EXPECT_EQ(f.daemon.submissions.size(), 1u);
  EXPECT_EQ(f.errors, std::vector<std::string>{"Found nonce, but daemon did not credit us with the expected amount"});
  EXPECT_TRUE(f.found.empty());
}

TEST(rpc_payment_mining, a_refused_nonce_is_reported_and_the_pass_goes_on)
{
  payment_fixture f;
  f.daemon.submit_reply = [](uint32_t) {
    return std::string(R"({"jsonrpc":"2.0","id":"0","error":{"code":-17,"message":"Duplicate payment"}})");
  };
  EXPECT_TRUE(f.search(1000000, 4, 1));
  // All four nonces are handed in, and the result is still true: a refusal costs one nonce, not
  // the pass or the search.
  EXPECT_EQ(f.daemon.submissions.size(), 4u);
  EXPECT_EQ(f.errors, std::vector<std::string>(
                          4, "Found nonce, but daemon errored out with error -17: Duplicate payment, continuing"));

  // Any other failure is reported with its text.
  payment_fixture g;
  g.daemon.submit_reply = [](uint32_t) { return json_rpc_result(R"({"status":"BUSY"})"); };
  EXPECT_TRUE(g.search(1000000, 2, 1));
  EXPECT_EQ(g.errors, std::vector<std::string>(
                          2, "Found nonce, but daemon errored out with: 'daemon is busy', continuing"));
}

TEST(rpc_payment_mining, the_search_stops_when_the_target_is_reached)
{
  payment_fixture f;
  // Each nonce earns 5, so the target of 10 is met after two submissions, in the middle of the
  // pass.
  EXPECT_TRUE(f.search(10, 4, 100));
  // The whole first pass is handed in; the next terms show the target met.
  EXPECT_EQ(f.daemon.submissions.size(), 4u);
  EXPECT_EQ(f.hash_counts, (std::vector<unsigned>{0, 4}));
}

TEST(rpc_payment_mining, nothing_is_mined_when_not_needed_or_refused)
{
  {
    payment_fixture f;
    f.daemon.diff = 0;
    EXPECT_TRUE(f.search(100, 4, 5));
    EXPECT_TRUE(f.started.empty());
    EXPECT_TRUE(f.daemon.submissions.empty());
  }
  {
    payment_fixture f;
    // Credits equal to the target already count as enough, so the start callback is not called.
    f.w.rpc_payment_state().credits = 100;
    EXPECT_TRUE(f.search(100, 4, 5));
    EXPECT_TRUE(f.started.empty());
  }
  {
    payment_fixture f;
    // A start callback that declines is an ordinary end with true, and the continue callback is
    // not reached.
    EXPECT_TRUE(f.w.search_for_rpc_payment(
        100, 4, [](uint64_t, uint64_t) { return false; },
        [&f](unsigned n) {
          f.hash_counts.push_back(n);
          return true;
        },
        [](uint64_t) { return true; }));
    EXPECT_TRUE(f.hash_counts.empty());
    EXPECT_TRUE(f.daemon.submissions.empty());
  }
  {
    payment_fixture f;
    // The continue callback runs before the first pass with a count of 0, so a caller can stop the
    // search before anything is hashed.
    EXPECT_TRUE(f.search(100, 4, 0));
    EXPECT_EQ(f.hash_counts, std::vector<unsigned>{0});
    EXPECT_TRUE(f.daemon.submissions.empty());
  }
  {
    // An empty start callback is an exception in the start.
    payment_fixture f;
    // Calling an empty std::function throws std::bad_function_call, which the search turns into
    // false instead of letting it out.
    EXPECT_FALSE(f.w.search_for_rpc_payment(
        100, 4, nullptr, [](unsigned) { return true; }, [](uint64_t) { return true; }));
  }
}

TEST(rpc_payment_mining, no_daemon_ends_the_search_normally)
{
  // Nothing to mine for is no failure: the shell would report one on every
  // idle round while the daemon is away.
  payment_fixture f;
  f.daemon.reachable = false;
  EXPECT_TRUE(f.search(100, 4, 5));
  EXPECT_TRUE(f.started.empty());

  // Terms that go missing once mining has begun end it the same way.
  payment_fixture g;
  g.daemon.submit_reply = [&g](uint32_t) {
    g.daemon.top_hash += "x"; // a new top hash: the next pass asks for the terms again
    g.daemon.reachable = false;
    // The grant matches the announced 5, so this submission succeeds and the search goes on to the
    // terms query that then fails.
    return g.daemon.grant(5);
  };
  EXPECT_TRUE(g.search(1000000, 1, 5));
  EXPECT_EQ(g.daemon.submissions.size(), 1u);
  EXPECT_EQ(g.hash_counts, (std::vector<unsigned>{0, 1}));
}

TEST(rpc_payment_mining, a_found_callback_refusing_ends_the_pass)
{
  payment_fixture f;
  unsigned calls = 0;
  EXPECT_TRUE(f.w.search_for_rpc_payment(
      1000000, 4, [](uint64_t, uint64_t) { return true; }, [&calls](unsigned) { return ++calls <= 2; },
      [](uint64_t) { return false; }));
  // Refusing in the found callback ends the current pass, not the search. Two passes run and each
  // stops after its first nonce, giving 2 submissions instead of 8.
  EXPECT_EQ(f.daemon.submissions.size(), 2u);
}

TEST(rpc_payment_mining, a_slot_whose_job_failed_is_never_submitted)
{
  // Slots start as zero hashes, which meet any difficulty.
  struct failing
  {
    static void job(const cryptonote::blobdata &blob, uint32_t nonce, uint64_t height, const crypto::hash &seed,
                    crypto::hash &out)
    {
      // The pass takes 104, 103, 102 and 101. The jobs for 104 and 102 throw, so those slots keep
      // their starting zero hash and would pass the difficulty if they were not left out.
      if (nonce % 2 == 0)
        throw std::runtime_error("hash job failed");
      nonce_hash(blob, nonce, height, seed, out);
    }
  };
  hash_job_swap swap(&failing::job);
  payment_fixture f;
  f.daemon.diff = 1;
  nonce_counter_at counter(100);
  EXPECT_TRUE(f.search(1000000, 4, 1));
  EXPECT_EQ(f.daemon.nonces(), (std::vector<uint32_t>{103, 101}));
}

TEST(rpc_payment_mining, thread_count_zero_takes_the_processor_count)
{
  hash_job_swap swap(&zero_hash);
  payment_fixture f;
  const unsigned processors = boost::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown, and the expected numbers below
  // would then mean nothing.
  ASSERT_GT(processors, 0u);
  // The target is set very high so that two passes stay below it even on a machine with many
  // processors.
  EXPECT_TRUE(f.search(1000000000, 0, 2));
  EXPECT_EQ(f.hash_counts, (std::vector<unsigned>{0, processors, 2 * processors}));
  EXPECT_EQ(f.daemon.submissions.size(), 2 * processors);
}

// The search over terms given by the test: blobs the wallet's proxy would
// already have refused, and queries that throw.
TEST(rpc_payment_mining, a_short_or_empty_blob_is_reported_every_second_and_never_hashed)
{
  hash_job_swap swap(&nonce_hash);
  // 42 is the longest blob that is still too short: it ends just before byte 42, the last one the
  // nonce needs.
  for (size_t size : {size_t(0), size_t(42)})
  {
    SCOPED_TRACE(size);
    rpc_payment::payment_terms terms;
    terms.payment_required = true;
    terms.diff = 1;
    terms.credits_per_hash_found = 5;
    terms.hashing_blob = hashing_blob(7, size);
    int submitted = 0;
    std::vector<unsigned> counts;
    std::vector<std::string> errors;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(rpc_payment::search(
        [&terms](bool, rpc_payment::payment_terms &t) {
          t = terms;
          return true;
        },
        [&submitted](uint32_t, uint32_t, uint64_t &c, uint64_t &b) {
          ++submitted;
          c = b = 5;
        },
        1000, 4, [](uint64_t, uint64_t) { return true; },
        [&counts](unsigned n) {
          counts.push_back(n);
          // Allows two rounds and stops at the third call, so the bad blob is reported twice.
          return counts.size() <= 2;
        },
        [](uint64_t) { return true; }, [&errors](const std::string &m) { errors.push_back(m); }));
    // Two rounds wait about a second each; 1900 ms leaves a little room for the timer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    EXPECT_EQ(errors, std::vector<std::string>(2, "Bad hashing blob from daemon, trying again"));
    // The count stays at 0 because a round with a bad blob adds no hashes.
    EXPECT_EQ(counts, (std::vector<unsigned>{0, 0, 0}));
    EXPECT_EQ(submitted, 0);
  }
}

TEST(rpc_payment_mining, a_throwing_terms_query_ends_the_search_with_false)
{
  for (bool throw_while_mining : {false, true})
  {
    SCOPED_TRACE(throw_while_mining);
    unsigned passes = 0;
    EXPECT_FALSE(rpc_payment::search(
        [throw_while_mining](bool mining, rpc_payment::payment_terms &t) {
          // The flag is false for the query before the start and true for those made between
          // passes, so the loop makes each kind throw in turn.
          if (mining == throw_while_mining)
            throw std::runtime_error("no terms");
          t.payment_required = true;
          t.diff = 1;
          return true;
        },
        [](uint32_t, uint32_t, uint64_t &, uint64_t &) {}, 1000, 1, [](uint64_t, uint64_t) { return true; },
        [&passes](unsigned) { return ++passes < 3; }, [](uint64_t) { return true; }, nullptr));
    // A failure of the first query comes before the continue callback. A failure while mining
    // comes after its first call, hence one pass counted.
    EXPECT_EQ(passes, throw_while_mining ? 1u : 0u);
  }
}

// ---------------------------------------------------------------- hashing

TEST(rpc_payment_hashing, each_blob_version_gets_its_proof_of_work)
{
  // version -> CryptoNight variant, or -1 for RandomX
  struct case_t
  {
    unsigned char version;
    // Versions up to 6 use variant 0, versions 7 to 11 use version - 6, and from 12 on it is
    // RandomX. The values 0x80 and 0xFF check that the byte is read as unsigned: as a signed char
    // they would be negative and land among the old versions.
    int variant;
  } cases[] = {{0, 0}, {1, 0}, {6, 0}, {7, 1}, {8, 2}, {9, 3}, {10, 4}, {11, 5}, {12, -1}, {0x80, -1}, {0xFF, -1}};

  crypto::hash seed{};
  seed.data[0] = 0x5e;
  randomx_cache *cache = randomx_alloc_cache(RANDOMX_FLAG_DEFAULT);
  ASSERT_NE(cache, nullptr);
  randomx_init_cache(cache, seed.data, sizeof(seed.data));
  // The VM works from the cache alone, with no dataset. This light mode is slower but gives the
  // same hashes and needs far less memory.
  randomx_vm *vm = randomx_create_vm(RANDOMX_FLAG_DEFAULT, cache, nullptr);
  ASSERT_NE(vm, nullptr);

  const uint32_t nonce = 0xA1B2C3D4u;
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(static_cast<unsigned>(c.version));
    const std::string blob = hashing_blob(c.version);
    const std::string noncified = with_nonce(blob, nonce);
    // Checks the test's own helper first, so that a wrong byte order in it is not taken for a
    // fault in the wallet's hashing.
    EXPECT_EQ(static_cast<unsigned char>(noncified[39]), 0xD4);
    EXPECT_EQ(static_cast<unsigned char>(noncified[42]), 0xA1);

    crypto::hash expected{};
    if (c.variant < 0)
      randomx_calculate_hash(vm, noncified.data(), noncified.size(), expected.data);
    else
      crypto::cn_slow_hash(noncified.data(), noncified.size(), expected, c.variant, 1000);

    crypto::hash got{};
    // Gets the blob without the nonce, so an equal hash shows that the function put the nonce in
    // the same four bytes itself.
    rpc_payment::hash_blob_with_nonce(blob, nonce, 1000, seed, got);
    EXPECT_EQ(got, expected);
  }
  // The VM uses the cache, so it is destroyed before the cache is released.
  randomx_destroy_vm(vm);
  randomx_release_cache(cache);
}

}  // namespace wallet_rpc_payments_test
