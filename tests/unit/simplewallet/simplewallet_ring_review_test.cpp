// The look at the rings of built transactions before the user confirms them:
// a scripted daemon says where each ring member was created, and the review
// either refuses the rings, reports them, or warns about inputs that an
// observer could link.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_records.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "node_rpc_proxy_test_rig.h"
#include "ringct/rctOps.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "rpc/rpc_payment_signature.h"
#include "shell_test_io.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet_tester.h"
#include "storages/portable_storage_template_helper.h"
#include "wallet/wallet2.h"
#include "wallet2_daemon_test_support.h"

namespace simplewallet_ring_review_test
{
using cryptonote::simple_wallet;

namespace
{
  using proxy_test::call_t;
  using proxy_test::scripted_reply;
  using shell_test::captured_stdout;
  using shell_test::piped_stdin;
  using tools::wallet2;

  // The major version sits in the upper 16 bits and the minor in the lower, so 1.3 is 65539 and
  // 1.4 is 65540. The pair straddles the point from which the review asks the daemon for outputs.
  constexpr uint32_t rpc_1_3 = (1u << 16) | 3u, rpc_1_4 = (1u << 16) | 4u;

  // One byte repeated over the whole hash stands for a transaction id, so two origins with the
  // same fill byte compare as the same transaction.
  crypto::hash ring_review_hash(unsigned char fill)
  {
    crypto::hash h;
    std::memset(h.data, fill, sizeof(h.data));
    return h;
  }

  template <class T> std::string ring_review_hex(const T &pod)
  {
    return larch::to_hex::string(larch::as_byte_span(pod));
  }

  // The secret half is dropped because nothing here is signed. A ring member only has to be a
  // valid key that differs from the others.
  crypto::public_key fresh_key()
  {
    crypto::public_key pub;
    crypto::secret_key sec;
    crypto::generate_keys(pub, sec);
    return pub;
  }

  // Where the daemon says one output was created: a height and the fill byte
  // of its transaction's id.
  struct origin_t
  {
    // Compared with the chain height: with a chain of 1000 blocks, 999 is accepted and 1000 is
    // refused.
    uint64_t height;
    unsigned char tx;
  };

  // One input: its ring as absolute output indices, the real member's place,
  // and whether the construction data names the output it spends.
  struct input_spec
  {
    std::vector<uint64_t> ring;
    // A position within `ring`, not a global index: ring {1, 2, 100} with real 2 spends output
    // 100.
    size_t real;
    // When false, `spending` puts an unrelated key at the real place too, so no source entry
    // matches the output the wallet is spending.
    bool known = true;
  };

  // The scripted client, taking the wallet's "no proxy".
  struct ring_review_client : proxy_test::scripted_http_client
  {
    bool set_proxy(const std::string &) override { return true; }
  };

  // A shell whose wallet talks to a daemon the test scripts: RPC version,
  // chain height, and per global output index where it was created.
  struct ring_review_rig
  {
    // `with_file`: keys and cache files with password "pw", for the commands
    // that store the wallet; else keys in memory only, which is quicker.
    explicit ring_review_rig(uint64_t chain_height, uint32_t rpc_version = rpc_1_4, bool with_file = false)
      : daemon(true, cryptonote::TESTNET), client(daemon.client), tester(shell)
    {
      // The pointer is taken before the wallet is handed to the shell below. Moving the owner
      // leaves the object where it is, so the pointer stays good, while `daemon.w` must not be
      // used afterwards.
      wallet = daemon.w.get();
      // Nothing is scanned: a small subaddress table keeps the set-up quick.
      wallet->set_subaddress_lookahead(1, 1);
      if (with_file)
      {
        wallet->generate(dir.file("w"), "pw");
      }
      else
      {
        // In-memory set-up does by hand what the tests need from `generate`: account keys, the
        // address copied from them, and a fresh chain record. The address has to be copied after
        // the keys are made.
        wallet->m_account.generate();
        wallet->m_account_public_address = wallet->m_account.get_keys().m_account_address;
        wallet->setup_new_blockchain();
      }
      wallet->allow_mismatched_daemon_version(true);
      crypto::public_key ignored;
      // The wallet signs its RPC requests with this secret. The public half is dropped here and
      // derived again in the test that checks who signed.
      crypto::generate_keys(ignored, wallet->m_rpc_client_secret_key);
      tester.wallet_file() = dir.file("w");
      tester.wallet_slot() = std::move(daemon.w);

      // The reply carries the chain height as well as the version, so a first review can run
      // without get_info. The values are captured by copy because the constructor's parameters are
      // gone when the handler runs.
      client.handlers["get_version"] = [rpc_version, chain_height](const call_t &) {
        return proxy_test::rpc_result("{\"status\":\"OK\",\"version\":" + std::to_string(rpc_version) +
                                      ",\"current_height\":" + std::to_string(chain_height) +
                                      ",\"target_height\":0,\"hard_forks\":[]}");
      };
      // Gives the same height as get_version, so it makes no difference to a test which of the two
      // the wallet reads.
      client.handlers["get_info"] = [chain_height](const call_t &) {
        return proxy_test::rpc_result("{\"status\":\"OK\",\"height\":" + std::to_string(chain_height) +
                                      ",\"target_height\":0}");
      };
      // Captures `this`, so a rig has to stay where it was built. Copying or moving it would leave
      // the handler pointing at the old object.
      client.handlers["/get_outs.bin"] = [this](const call_t &c) { return answer_get_outs(c); };
    }

    // Plays the daemon's side of /get_outs.bin: decodes the request, looks up each index in
    // `origins`, and encodes one entry per index in the order asked. The fields `status`,
    // `deliver` and `short_by_one` bend the reply for the failure cases.
    scripted_reply answer_get_outs(const call_t &c)
    {
      cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::request req;
      EXPECT_TRUE(larch::serialization::load_t_from_binary(req, larch::strspan<unsigned char>(c.body)));
      // Recorded before any failure is played, so a request that gets no reply still counts; the
      // "no reply" case expects exactly 1.
      requests.push_back(req);
      if (!deliver)
        return {false, 0, {}};
      cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::response res;
      res.status = status;
      for (const auto &o : req.outputs)
      {
        cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::out_entry e;
        const auto it = origins.find(o.index);
        // An index without a script fails the test, but an entry is still added below. The count
        // then stays right and the review does not also stop for a missing output.
        EXPECT_NE(origins.end(), it) << "no origin scripted for output " << o.index;
        if (it != origins.end())
        {
          e.height = it->second.height;
          e.txid = ring_review_hash(it->second.tx);
        }
        res.outs.push_back(e);
      }
      // Three outputs asked for then bring back two, with the status still OK, so only a check of
      // the count can notice.
      if (short_by_one && !res.outs.empty())
        res.outs.pop_back();
      larch::byte_slice body;
      EXPECT_TRUE(larch::serialization::store_t_to_binary(res, body, 1024));
      return {true, 200, std::string(reinterpret_cast<const char *>(body.data()), body.size())};
    }

    // A transaction spending one new owned output per input, each the real
    // member of its ring.
    wallet2::pending_tx spending(const std::vector<input_spec> &inputs)
    {
      wallet2::pending_tx ptx;
      ptx.tx.version = 2;
      // The null type carries no signature data, so none has to be made, and the transaction can
      // still be hashed for its txid.
      ptx.tx.rct_signatures.type = rct::rct_type_null;
      wallet2::tx_construction_data &cd = ptx.construction_data;
      for (const input_spec &in : inputs)
      {
        // This key ties the views together: it is the target of the wallet's transfer and, for a
        // known input, the real member of the source's ring.
        const crypto::public_key owned = fresh_key();
        wallet2::transfer_details td;
        cryptonote::tx_out out;
        out.target = cryptonote::txout_to_key{owned};
        td.m_tx.vout.push_back(out);
        // The transfer's transaction has a single output, so the index has to be 0 to reach the
        // key just pushed.
        td.m_internal_output_index = 0;
        wallet->m_transfers.push_back(td);
        // The index of the transfer pushed on the line before. A second transaction built on the
        // same rig therefore selects later transfers than the first.
        cd.selected_transfers.push_back(wallet->m_transfers.size() - 1);

        cryptonote::tx_source_entry src;
        for (size_t k = 0; k < in.ring.size(); ++k)
        {
          rct::ctkey member{};
          // Decoys get fresh keys, and so does the real place when `known` is false, which leaves
          // the owned key out of the sources.
          member.dest = rct::pk2rct(k == in.real && in.known ? owned : fresh_key());
          src.outputs.push_back({in.ring[k], member});
        }
        src.real_output = in.real;
        // Amounts follow the input's place: the size is read before the push, so the first input
        // gets 1000000000000, shown as 1.000000000000, and the second twice that.
        src.amount = (cd.sources.size() + 1) * 1000000000000ull;
        cd.sources.push_back(src);

        cryptonote::txin_to_key key_in;
        key_in.amount = 0;
        // A transaction stores offsets, each relative to the one before: ring {5, 9, 30} becomes
        // {5, 4, 21}. The review has to turn them back before it asks the daemon.
        key_in.key_offsets = cryptonote::absolute_output_offsets_to_relative(in.ring);
        // The fill byte is 0x40 for the first input and 0x41 for the second. It starts again with
        // each transaction, so first inputs of different transactions share a key image.
        std::memset(&key_in.k_image, 0x40 + static_cast<int>(ptx.tx.vin.size()), sizeof(key_in.k_image));
        ptx.tx.vin.push_back(key_in);
      }
      return ptx;
    }

    struct outcome
    {
      bool go_on;
      std::string report;  // what went to the stream
      std::string printed; // what went to the console
    };

    // Runs the review with the console captured, and keeps the stream and the console apart: the
    // refusals tested here are printed to the console and leave the report empty.
    outcome review(const std::vector<wallet2::pending_tx> &ptxs, bool verbose)
    {
      std::ostringstream report;
      captured_stdout cap;
      const bool go_on = shell.review_ring_members(ptxs, report, verbose);
      return {go_on, report.str(), cap.text()};
    }

    // Members are built in this order and destroyed in reverse. `client` refers into `daemon` and
    // `tester` wraps `shell`, so each must follow what it uses; the folder comes first and
    // outlives the shell that holds the wallet.
    shell_test::scratch_dir dir;
    wallet_test::scripted_daemon_wallet<ring_review_client> daemon;
    ring_review_client &client;
    simple_wallet shell;
    cryptonote::simple_wallet_tester tester;
    wallet2 *wallet = nullptr;

    // Filled by the test before the review, keyed by global output index.
    std::map<uint64_t, origin_t> origins;
    // The decoded requests in order of arrival, one for each input the review got as far as asking
    // about.
    std::vector<cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::request> requests;
    std::string status = "OK";
    bool deliver = true;
    bool short_by_one = false;
  };

  // Starts with a line break but has none at the end. The review ends each transaction's part of
  // the report with its own, which is why the expected texts append one.
  const std::string close_blocks_warning =
      "\nWarning: Some input keys being spent are from blocks that are temporally very close, which can break the "
      "anonymity of ring signatures. Make sure this is intentional!";
  const std::string same_tx_warning =
      "\nWarning: Some input keys being spent are from the same transaction, which can break the anonymity of ring "
      "signatures. Make sure this is intentional!";
}

// The boundaries are pinned from both sides: heights 500 and 504 warn, 500 and 505 do not. When
// inputs share a source transaction, that warning alone is given even if the blocks are close too.
// Only real members of one transaction's inputs are compared, while the height check covers decoys
// as well.
TEST(review_ring_members, warns_of_inputs_from_one_transaction_or_nearby_blocks_and_refuses_unconfirmed_rings)
{
  // Outputs 1..3 and 11..13 are decoys far apart; 100+ are real outputs at
  // chosen heights in chosen transactions.
  const std::map<uint64_t, origin_t> decoys = {{1, {10, 1}}, {2, {300, 2}}, {3, {600, 3}},
                                               {11, {150, 4}}, {12, {450, 5}}, {13, {750, 6}}};
  // Each case scripts the daemon and gives the result in full. `txs` holds one list of inputs per
  // transaction, and the origins in `reals` are added to the shared decoys.
  struct case_t
  {
    const char *name;
    uint32_t rpc_version;
    std::vector<std::vector<input_spec>> txs;
    std::map<uint64_t, origin_t> reals;
    bool short_by_one;
    std::string status;
    bool deliver;
    bool go_on;
    std::string report;
    std::string printed;
    // How many rings were asked for before the review ended. An input that no source names stops
    // it before its own request, so two inputs give 1; a member at the chain height is seen only
    // in the reply, so there the second input counts as well.
    size_t requests;
  } cases[] = {
      {"a daemon before RPC 1.4 is not asked",
       rpc_1_3, {{{{1, 2, 100}, 2}, {{11, 12, 101}, 2}}}, {{100, {500, 7}}, {101, {500, 7}}}, false, "OK", true,
       true, "", "", 0},
      {"real outputs 4 blocks apart",
       rpc_1_4, {{{{1, 3, 100}, 2}, {{11, 12, 101}, 2}}}, {{100, {500, 7}}, {101, {504, 8}}}, false, "OK", true,
       true, close_blocks_warning + "\n", "", 2},
      {"real outputs 5 blocks apart, either order",
       rpc_1_4, {{{{1, 3, 100}, 2}, {{11, 12, 101}, 2}}}, {{100, {505, 7}}, {101, {500, 8}}}, false, "OK", true,
       true, "\n", "", 2},
      {"decoys close together do not count",
       rpc_1_4, {{{{1, 2, 100}, 2}, {{1, 2, 101}, 2}}}, {{100, {100, 7}}, {101, {900, 8}}}, false, "OK", true,
       true, "\n", "", 2},
      {"one source transaction, also close",
       rpc_1_4, {{{{1, 2, 100}, 2}, {{11, 12, 101}, 2}}}, {{100, {500, 7}}, {101, {501, 7}}}, false, "OK", true,
       true, same_tx_warning + "\n", "", 2},
      {"one source transaction, far apart",
       rpc_1_4, {{{{1, 2, 100}, 2}, {{11, 12, 101}, 2}, {{3, 13, 102}, 2}}},
       {{100, {100, 7}}, {101, {500, 8}}, {102, {900, 7}}}, false, "OK", true, true, same_tx_warning + "\n", "", 3},
      {"inputs of different transactions are not compared",
       rpc_1_4, {{{{1, 2, 100}, 2}}, {{{11, 12, 101}, 2}}}, {{100, {500, 7}}, {101, {500, 7}}}, false, "OK", true,
       true, "\n\n", "", 2},
      {"a member just below the chain height",
       rpc_1_4, {{{{1, 100}, 0}}}, {{100, {999, 7}}}, false, "OK", true, true, "\n", "", 1},
      {"a member at the chain height",
       rpc_1_4, {{{{1, 2, 100}, 0}, {{11, 12, 101}, 0}}}, {{100, {500, 7}}, {101, {1000, 8}}}, false, "OK", true,
       false, "",
       "Error: output key's originating block height shouldn't be higher than the blockchain height\n", 2},
      {"one output short",
       rpc_1_4, {{{{1, 2, 100}, 2}}}, {{100, {500, 7}}}, true, "OK", true, false, "",
       "Error: daemon returned an invalid number of outputs\n", 1},
      {"a busy daemon",
       rpc_1_4, {{{{1, 2, 100}, 2}}}, {{100, {500, 7}}}, false, "BUSY", true, false, "",
       "Error: failed to get output: daemon is busy. Please try again later.\n", 1},
      {"a refusal names the daemon's status",
       rpc_1_4, {{{{1, 2, 100}, 2}}}, {{100, {500, 7}}}, false, "Failed", true, false, "",
       "Error: failed to get output: Failed\n", 1},
      {"no reply",
       rpc_1_4, {{{{1, 2, 100}, 2}}}, {{100, {500, 7}}}, false, "OK", false, false, "",
       "Error: failed to get output: possibly lost connection to daemon\n", 1},
      {"an input whose spent output no source names",
       rpc_1_4, {{{{1, 2, 100}, 2}, {{11, 12, 101}, 2, false}}}, {{100, {500, 7}}, {101, {900, 8}}}, false, "OK",
       true, false, "", "Error: failed to find construction data for tx input\n", 1},
  };

  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    // A new rig for each case, since transfers, recorded requests and the known height would carry
    // over. The chain height of 1000 is the limit the two height cases test.
    ring_review_rig rig(1000, c.rpc_version);
    rig.origins = decoys;
    // `insert` keeps an entry that is already there, so the real outputs must use indices the
    // decoys do not; they start at 100.
    rig.origins.insert(c.reals.begin(), c.reals.end());
    rig.short_by_one = c.short_by_one;
    rig.status = c.status;
    rig.deliver = c.deliver;
    std::vector<wallet2::pending_tx> ptxs;
    for (const auto &tx : c.txs)
      ptxs.push_back(rig.spending(tx));

    // Without the verbose form the report holds just the warnings and one line end per
    // transaction, so two transactions without a warning give two line breaks.
    const ring_review_rig::outcome r = rig.review(ptxs, false);
    EXPECT_EQ(c.go_on, r.go_on);
    EXPECT_EQ(c.report, r.report);
    EXPECT_EQ(c.printed, r.printed);
    ASSERT_EQ(c.requests, rig.requests.size());

    // Each request asks for one input's ring by absolute index, with the
    // origin transactions, paid for by the wallet's RPC client key, within
    // 15 s.
    crypto::public_key client_public;
    ASSERT_TRUE(crypto::secret_key_to_public_key(rig.wallet->get_rpc_client_secret_key(), client_public));
    size_t n = 0;
    // Requests are matched to inputs in the order both were made. A review that stopped early has
    // fewer requests than inputs; the break leaves only the inner loop, and any later transaction
    // then breaks at once.
    for (const auto &tx : c.txs)
      for (const input_spec &in : tx)
      {
        if (n == rig.requests.size())
          break;
        const auto &req = rig.requests[n];
        std::vector<uint64_t> asked;
        for (const auto &o : req.outputs)
        {
          EXPECT_EQ(0u, o.amount);
          asked.push_back(o.index);
        }
        // The transaction holds relative offsets, so equality with the ring as specified shows
        // that they were converted to absolute indices.
        EXPECT_EQ(in.ring, asked);
        EXPECT_TRUE(req.get_txid);
        crypto::public_key signer;
        uint64_t ts = 0;
        // Besides checking the signature, this recovers the key that made it, which is then
        // compared with the public half of the wallet's client key.
        EXPECT_TRUE(cryptonote::verify_rpc_payment_signature(req.client, signer, ts));
        EXPECT_EQ(client_public, signer);
        ++n;
      }
    // Counted from the client's own log of calls, independently of the requests the handler
    // recorded.
    size_t n_bin = 0;
    for (const call_t &call : rig.client.calls)
      if (call.uri == "/get_outs.bin")
      {
        EXPECT_EQ(std::chrono::milliseconds(15000), call.timeout);
        EXPECT_EQ("POST", call.http_method);
        ++n_bin;
      }
    EXPECT_EQ(c.requests, n_bin);
  }
}

TEST(review_ring_members, a_daemon_that_cannot_be_reached_or_cannot_say_its_height_stops_the_review)
{
  {
    ring_review_rig rig(1000);
    // With no handler for get_version the version exchange cannot succeed, so the review ends
    // before any ring is asked for.
    rig.client.handlers.erase("get_version");
    rig.origins = {{1, {10, 1}}};
    const ring_review_rig::outcome r = rig.review({rig.spending({{{1}, 0}})}, true);
    EXPECT_FALSE(r.go_on);
    EXPECT_EQ("", r.report);
    const std::string last = "Error: failed to connect to daemon\n";
    // Needed before the subtraction below, which would wrap if the text were shorter than `last`.
    // Only the end is compared, so other console output may come before the error.
    ASSERT_GE(r.printed.size(), last.size());
    EXPECT_EQ(last, r.printed.substr(r.printed.size() - last.size())) << r.printed;
    EXPECT_TRUE(rig.requests.empty());
  }
  {
    // The height the version exchange brought is spent by a first review;
    // the next one must ask, and the daemon is busy.
    ring_review_rig rig(1000);
    rig.origins = {{1, {10, 1}}};
    const wallet2::pending_tx ptx = rig.spending({{{1}, 0}});
    ASSERT_TRUE(rig.review({ptx}, false).go_on);
    // Drops what the proxy remembers, so the second review cannot reuse the height of the first.
    // The busy get_info has to be in place before that review starts.
    rig.wallet->node_rpc_proxy().invalidate();
    rig.client.handlers["get_info"] = [](const call_t &) { return proxy_test::rpc_result("{\"status\":\"BUSY\"}"); };
    const ring_review_rig::outcome r = rig.review({ptx}, true);
    EXPECT_FALSE(r.go_on);
    EXPECT_EQ("", r.report);
    EXPECT_EQ("Error: failed to get blockchain height: BUSY\n", r.printed);
    // The one request belongs to the first review; the second stopped at the height.
    EXPECT_EQ(1u, rig.requests.size());
  }
}

// The review asks for the outputs itself: a value of the reply that cannot be
// converted is logged under the shell's category.
TEST(review_ring_members, a_refused_value_of_the_outputs_reply_is_logged_under_console_handler)
{
  ring_review_rig rig(1000);
  rig.origins = {{1, {10, 1}}};
  rig.client.handlers["/get_outs.bin"] = [](const call_t &) {
    larch::serialization::portable_storage reply;
    // The reply's status is a string, so an integer stored under that name decodes as a portable
    // storage but fails when the field is converted.
    reply.set_value("status", uint64_t(5), nullptr);
    larch::byte_slice body;
    EXPECT_TRUE(reply.store_to_binary(body, 0));
    return scripted_reply{true, 200, std::string(reinterpret_cast<const char *>(body.data()), body.size())};
  };
  // The names from typeid differ between compilers, so the expected message is built from them
  // rather than written out.
  const std::string refusal = std::string("WRONG DATA CONVERSION: from type=") + typeid(uint64_t).name() +
                              " to type " + typeid(std::string).name();
  // Several categories are recorded, not just the expected one, so that a message logged under
  // another of them shows up in the comparison.
  common_test::log_records logs("*:ERROR", {"default", "net.http", "serialization", "console_handler",
                                            "wallet.simplewallet", "wallet.wallet2"});
  EXPECT_FALSE(rig.review({rig.spending({{{1}, 0}})}, false).go_on);
  std::vector<std::string> categories;
  for (const common_test::record &r : logs.take())
    if (r.message == refusal)
      categories.push_back(r.category);
  // Comparing the whole list also requires that the refusal is logged once, not repeated by a
  // second layer.
  EXPECT_EQ(categories, std::vector<std::string>{"console_handler"});
}

TEST(review_ring_members, print_ring_members_shows_each_ring_as_heights_and_a_79_wide_bar)
{
  // With the chain at height 79 each height is its own place on the bar.
  ring_review_rig rig(79, rpc_1_4, true);
  // Heights run from 0 to 78, which reaches both ends of the bar, and 78 is the highest that a
  // chain of height 79 allows.
  rig.origins = {{5, {3, 1}}, {9, {10, 2}}, {30, {40, 3}}, {31, {78, 4}}, {40, {12, 5}}, {41, {0, 6}}};
  const wallet2::pending_tx first = rig.spending({{{5, 9, 30}, 1}, {{31, 40, 41}, 1}});
  const wallet2::pending_tx second = rig.spending({{{30, 41}, 0}});

  {
    // The password prompt reads from this pipe. The scope ends the redirection before the reviews,
    // so the prompt's text cannot mix with theirs.
    piped_stdin in("pw\n");
    captured_stdout cap;
    rig.shell.process_command({"set", "print-ring-members", "1"});
  }
  ASSERT_TRUE(rig.wallet->print_ring_members());

  // Takes places counted from 0, so a mark must lie below 79; height 78 lands on the last
  // character before the closing stroke.
  const auto bar = [](std::map<size_t, char> marks) {
    std::string b(79, '_');
    for (const auto &m : marks)
      b[m.first] = m.second;
    return "\n|" + b + "|\n";
  };
  const auto txid = [](const wallet2::pending_tx &p) {
    return "<" + ring_review_hex(cryptonote::get_transaction_hash(p.tx)) + ">";
  };
  const auto key_image = [](const wallet2::pending_tx &p, size_t i) {
    return ring_review_hex(boost::get<cryptonote::txin_to_key>(p.tx.vin[i]).k_image);
  };
  // Heights are listed in ring order, not sorted, hence "78 *12 0" for outputs 31, 40 and 41. The
  // star marks the real member both in the list and on the bar. Amounts start again at 1 in the
  // second transaction.
  const std::string expected =
      "\nTransaction 1/2: txid=" + txid(first) +
      "\nInput 1/2 (" + key_image(first, 0) + "): amount=1.000000000000"
      "\nOriginating block heights:  3 *10 40" + bar({{3, 'o'}, {10, '*'}, {40, 'o'}}) +
      "\nInput 2/2 (" + key_image(first, 1) + "): amount=2.000000000000"
      "\nOriginating block heights:  78 *12 0" + bar({{78, 'o'}, {12, '*'}, {0, 'o'}}) +
      // The real outputs at 10 and 12 are 2 blocks apart.
      close_blocks_warning + "\n" +
      "\nTransaction 2/2: txid=" + txid(second) +
      "\nInput 1/1 (" + key_image(second, 0) + "): amount=1.000000000000"
      "\nOriginating block heights:  *40 0" + bar({{40, '*'}, {0, 'o'}}) + "\n";

  // The setting itself is passed as the verbose flag, so the value stored by the set command is
  // what selects the long form.
  const ring_review_rig::outcome r = rig.review({first, second}, rig.wallet->print_ring_members());
  EXPECT_TRUE(r.go_on);
  EXPECT_EQ(expected, r.report);
  EXPECT_EQ("", r.printed);

  // The same transactions without the setting: only the warning and the
  // line ends.
  const ring_review_rig::outcome quiet = rig.review({first, second}, false);
  EXPECT_TRUE(quiet.go_on);
  // The first line break ends the warned transaction's part, the second that of the transaction
  // without a warning.
  EXPECT_EQ(close_blocks_warning + "\n\n", quiet.report);
}

}  // namespace simplewallet_ring_review_test
