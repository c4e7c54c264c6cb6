/*
 * Exercises mms::message_store through its public calls, from an empty store up to the choice of a
 * group's next action. Each store gets a fake HTTP client and is filled by init and add_message,
 * or by a state file that the test encrypts itself under the key derived from the wallet's view
 * secret key. Signers are real key pairs, whose state() supplies the wallet data that the store's
 * calls take. The rules tests share a rig holding a group of three with two required signatures.
 * Message ids start at 1 and rise by one, so the expected id lists depend on the order of the add
 * calls.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <tuple>

#include "common/log_records.h"
#include "common/temp_folder.h"
#include "fake_http_client.h"
#include "wallet/wallet_errors.h"
#include "message_store_support.h"
#include "wallet/message_store.h"

namespace message_store_test
{
namespace
{
  // Each call makes its own client state, so two stores in one test share nothing through their
  // clients.
  std::unique_ptr<larch::net_utils::http::abstract_http_client> fake_client()
  {
    return std::unique_ptr<larch::net_utils::http::abstract_http_client>(
        new wallet_test::fake_http_client(std::make_shared<wallet_test::fake_http_client_state>()));
  }
}

TEST(message_store, a_new_store_is_inactive_and_empty)
{
  mms::message_store store(fake_client());
  EXPECT_FALSE(store.get_active());
  EXPECT_FALSE(store.get_auto_send());
  EXPECT_EQ(store.get_num_authorized_signers(), 0u);
  EXPECT_EQ(store.get_num_required_signers(), 0u);
  EXPECT_TRUE(store.get_all_signers().empty());
  EXPECT_TRUE(store.get_all_messages().empty());
  EXPECT_TRUE(store.running());
  EXPECT_TRUE(store.transporter().running());
  store.set_auto_send(true);
  EXPECT_TRUE(store.get_auto_send());
}

TEST(message_store, stop_from_another_thread_clears_both_run_flags)
{
  mms::message_store store(fake_client());
  // The join makes sure that stop has finished before the flags are read, so the checks below
  // cannot race with it.
  std::thread other([&] { store.stop(); });
  other.join();
  EXPECT_FALSE(store.running());
  // A single stop on the store has to reach the transporter as well, which keeps a run flag of its
  // own.
  EXPECT_FALSE(store.transporter().running());
}

// ---- signers and messages ------------------------------------------------------------



TEST(message_store, init_makes_one_own_slot_and_empty_others)
{
  mms_test::signer_keys me;
  mms::message_store store(fake_client());
  store.init(me.state(), "me", "BM-me", 3, 2);
  ASSERT_EQ(store.get_all_signers().size(), 3u);
  // Slot 0 is the wallet's own and gets its account address at once. The other slots have only
  // their index until set_signer or a received config fills them.
  for (uint32_t i = 0; i < 3; ++i)
  {
    EXPECT_EQ(store.get_signer(i).index, i);
    EXPECT_EQ(store.get_signer(i).own_signer, i == 0);
    EXPECT_EQ(store.get_signer(i).has_account_address, i == 0);
  }
  EXPECT_TRUE(store.get_active());
  EXPECT_EQ(store.get_nettype(), cryptonote::TESTNET);

  mms::message_store none(fake_client());
  try
  {
    // With no signers there is not even a slot 0 for the wallet itself, so init fails on that
    // index. The try block is there because the text of the error is compared, which EXPECT_THROW
    // would not do.
    none.init(me.state(), "me", "BM-me", 0, 0);
    FAIL() << "a group of no signers was made";
  }
  catch (const tools::error::wallet_internal_error &e)
  {
    EXPECT_EQ(std::string(e.what()), "Invalid signer index 0");
  }
}

TEST(message_store, foreign_text_is_cut_cleaned_and_made_canonical)
{
  const std::string sixty(60, 'a');
  struct case_t
  {
    const char *name;
    std::string text;
    // The limit counts bytes, not characters. In the second case 49 letters and a two-byte
    // character make 51 bytes; the cut at 50 leaves a lone lead byte, and the whole text is then
    // replaced by the error string.
    size_t limit;
    // A control or markup character becomes one question mark, however many bytes it had: C2 85 is
    // a single character and gives a single mark. The overlong C1 81 decodes to (1 << 6) + 1 =
    // 0x41 and is written back as the one byte A.
    std::string expected;
  } cases[] = {
      {"cut at the limit", sixty, 50, std::string(50, 'a')},
      {"cut inside a character", std::string(49, 'a') + "\xC3\xA9", 50, "(Illegal UTF-8 string)"},
      {"control and markup", "a\x1b<b>\x7f", 50, "a??b??"},
      {"C1 control", "x\xC2\x85y", 50, "x?y"},
      {"overlong A", "\xC1\x81", 50, "A"},
      {"four-byte character", "\xF0\x9F\x98\x80", 50, "\xF0\x9F\x98\x80"},
      {"bad lead byte", "a\xFF", 50, "(Illegal UTF-8 string)"},
      {"empty", "", 50, ""},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(mms::clean_foreign_text(c.text, c.limit), c.expected) << c.name;
}

TEST(message_store, format_signer_fits_the_width)
{
  mms::message_store store(fake_client());
  mms::authorized_signer s;
  s.label = "abcdefghijkl";
  // The two dots count towards the width: 8 letters and 2 dots make 10.
  EXPECT_EQ(store.format_signer(s, 10), "abcdefgh..");
  s.label = "abc";
  s.transport_address = std::string(40, 'x');
  // The label with its colon and space takes 5 places, 23 characters of the address follow, and
  // the dots bring the sum to 30.
  EXPECT_EQ(store.format_signer(s, 30), "abc: " + std::string(23, 'x') + "..");
  EXPECT_EQ(store.format_signer(s, 30).size(), 30u);
}

TEST(message_store, wallet_created_data_becomes_messages_by_type)
{
  mms_test::signer_keys me;
  mms::multisig_wallet_state state = me.state();
  // Not zero on purpose, so that the messages which take their round from the state can be told
  // from those which stay at round 0.
  state.multisig_rounds_passed = 2;
  struct case_t
  {
    mms::message_type given;
    uint32_t required;
    // Signer index, type and direction of each message, in the order of creation. A key set goes
    // out once to each other signer, here 1 and 2, while a transaction is filed once as incoming
    // under the wallet's own slot 0.
    std::vector<std::tuple<uint32_t, mms::message_type, mms::message_direction>> expected;
  } cases[] = {
      {mms::message_type::key_set, 2,
       {{1, mms::message_type::key_set, mms::message_direction::out},
        {2, mms::message_type::key_set, mms::message_direction::out}}},
      {mms::message_type::partially_signed_tx, 1,
       {{0, mms::message_type::fully_signed_tx, mms::message_direction::in}}},
      {mms::message_type::partially_signed_tx, 2,
       {{0, mms::message_type::partially_signed_tx, mms::message_direction::in}}},
      {mms::message_type::fully_signed_tx, 2, {{0, mms::message_type::fully_signed_tx, mms::message_direction::in}}},
  };
  for (const case_t &c : cases)
  {
    mms::message_store store(fake_client());
    store.init(state, "me", "BM-me", 3, c.required);
    // A partially signed transaction is filed as fully signed when the group requires one
    // signature, since the wallet's own is then enough. With two required it keeps its type.
    store.process_wallet_created_data(state, c.given, "data");
    const auto &messages = store.get_all_messages();
    ASSERT_EQ(messages.size(), c.expected.size());
    for (size_t i = 0; i < messages.size(); ++i)
    {
      EXPECT_EQ(messages[i].id, i + 1);
      EXPECT_EQ(messages[i].signer_index, std::get<0>(c.expected[i]));
      EXPECT_EQ(messages[i].type, std::get<1>(c.expected[i]));
      EXPECT_EQ(messages[i].direction, std::get<2>(c.expected[i]));
      // The state says two rounds have passed, yet none of these types may pick that number up.
      EXPECT_EQ(messages[i].round, 0u);
    }
  }
  mms::message_store store(fake_client());
  store.init(state, "me", "BM-me", 3, 2);
  store.add_message(state, 1, mms::message_type::additional_key_set, mms::message_direction::out, "k");
  // An additional key set belongs to a particular round of the key exchange, so it does take the 2
  // from the state.
  EXPECT_EQ(store.get_all_messages().back().round, 2u);
  try
  {
    store.process_wallet_created_data(state, mms::message_type::note, "n");
    FAIL() << "a note was taken as wallet data";
  }
  catch (const tools::error::wallet_internal_error &e)
  {
    // The number in the text is that of message_type::note.
    EXPECT_EQ(std::string(e.what()), "Illegal message type 5");
  }
}

TEST(message_store, marking_done_moves_waiting_and_ready_only)
{
  mms_test::signer_keys me;
  const auto state = me.state();
  mms::message_store store(fake_client());
  store.init(state, "me", "BM-me", 2, 2);
  store.add_message(state, 1, mms::message_type::note, mms::message_direction::out, "a");
  store.add_message(state, 1, mms::message_type::note, mms::message_direction::in, "b");
  // Where a message ends up depends on its direction: the outgoing one becomes sent, the incoming
  // one processed.
  store.mark_message_done(1);
  store.mark_message_done(2);
  EXPECT_EQ(store.get_message_by_id(1).state, mms::message_state::sent);
  EXPECT_EQ(store.get_message_by_id(2).state, mms::message_state::processed);
  // Marking a finished message again must change nothing.
  store.mark_message_done(1);
  EXPECT_EQ(store.get_message_by_id(1).state, mms::message_state::sent);
  store.delete_message(1);
  EXPECT_EQ(store.get_all_messages().size(), 1u);
  // An id is not a position. Message 2 now stands first in the list, and asking for id 1 must
  // throw instead of returning it.
  EXPECT_THROW(store.get_message_by_id(1), tools::error::wallet_internal_error);
}

// ---- auto-config tokens and the config checksum ----------------------------------

TEST(message_store, tokens_are_normalised_or_refused)
{
  // a6 is the first byte of Keccak-256(01 02 03 04).
  struct case_t
  {
    // Accepted spellings may be in upper case, lack the mms prefix, or have the letter o for 0 and
    // l for 1. Refused are a missing or an extra character, a changed digit that no longer fits
    // the checksum, a wrong prefix and a digit that is not hexadecimal.
    const char *typed;
    bool accepted;
  } cases[] = {
      {"mms01020304a6", true}, {"MMS01020304A6", true},  {"01020304a6", true},     {"mmso1o2o3o4a6", true},
      {"mms0l020304a6", true}, {"mms01020304a", false},  {"mms01020304a6x", false}, {"mms01020305a6", false},
      {"xyz01020304a6", false}, {"mms0102030zz6", false},
  };
  for (const case_t &c : cases)
  {
    std::string adjusted;
    EXPECT_EQ(mms::message_store::normalise_auto_config_token(c.typed, adjusted), c.accepted) << c.typed;
    if (c.accepted)
    {
      // However it was typed, an accepted token comes out in one form, so that two signers who
      // typed it differently still hold the same string.
      EXPECT_EQ(adjusted, "mms01020304a6") << c.typed;
    }
  }
  for (int i = 0; i < 20; ++i)
  {
    const std::string token = mms::message_store::new_auto_config_token();
    std::string adjusted;
    // Three characters of prefix, eight hex digits for four bytes and two for the checksum byte
    // make 13.
    EXPECT_EQ(token.size(), 13u);
    EXPECT_TRUE(mms::message_store::normalise_auto_config_token(token, adjusted));
    // A new token is already in its normal form, so normalising must give it back unchanged.
    EXPECT_EQ(adjusted, token);
  }
}

TEST(message_store, config_checksum_ignores_slot_order_and_labels)
{
  // Two stores read from bodies that differ only in slot order and labels.
  auto store_with = [](const std::vector<std::pair<std::string, std::string>> &slots) {
    mms::store_body body;
    body.active = true;
    body.num_authorized_signers = 2;
    body.num_required_signers = 2;
    for (uint32_t i = 0; i < slots.size(); ++i)
    {
      mms::authorized_signer s;
      s.label = slots[i].first;
      s.transport_address = slots[i].second;
      s.index = i;
      // The own slot is the first one, so the two cases also differ in which transport address
      // belongs to the wallet itself. The checksum must not depend on that either: each wallet of
      // a group has itself in slot 0 and so sees the same group in another order.
      s.own_signer = i == 0;
      body.signers.push_back(s);
    }
    return body;
  };
  struct case_t
  {
    std::vector<std::pair<std::string, std::string>> slots;
    const char *expected;
  } cases[] = {
      {{{"a", "BM-a"}, {"b", "BM-b"}}, "8f7ee0d8"},
      {{{"x", "BM-b"}, {"y", "BM-a"}}, "8f7ee0d8"},
  };
  mms_test::signer_keys me;
  for (const case_t &c : cases)
  {
    common_test::temp_folder dir;
    const std::string file = dir.path("w.mms");
    const mms::store_body body = store_with(c.slots);
    mms::file_data data;
    data.magic_string = "MMS";
    crypto::chacha_key key;
    // The view key and the single round must match what the store uses, or the file cannot be
    // decrypted.
    crypto::generate_chacha_key(me.view_secret_key.data, 32, key, 1);
    const std::string plain = mms::serialize_store_body(body);
    // chacha20 writes as many bytes as it reads into this buffer, so the buffer needs its full
    // size before the call.
    data.encrypted_data.resize(plain.size());
    crypto::chacha20(plain.data(), plain.size(), key, data.iv, &data.encrypted_data[0]);
    dir.write("w.mms", mms::serialize_file_data(data));
    mms::message_store store(fake_client());
    store.read_from_file(me.state(), file, false);
    EXPECT_EQ(store.signer_config_checksum(), c.expected);
  }
}

// A received config is matched with the table by account address; every
// label comes from the config. The store read from a state file may be a group
// of one, which has no slot for a signer it does not know: such a config is
// refused and the table, and its file, stay as they were.
TEST(message_store, a_received_signer_config_merges_by_address_or_is_refused_whole)
{
  common_test::log_records quiet("wallet.mms:FATAL", {"wallet.mms"});
  mms_test::signer_keys me, x, y;
  struct slot_t
  {
    std::string label, transport;
    const mms_test::signer_keys *keys;  // no address when null
  };
  struct case_t
  {
    const char *name;
    // The table as it stands in the state file before the merge. An entry without keys is a free
    // slot that a new signer can take.
    std::vector<slot_t> table;  // slot 0 is this wallet
    std::vector<slot_t> config;
    const char *error;          // empty when merged
    // In the first case the own entry is found by address at position 1 of the config. It gives
    // slot 0 a new label, but BM-me stays and BM-elsewhere is dropped; x and y then fill slots 1
    // and 2 in config order. In the group of one, x would need a slot 1 that does not exist, which
    // is the index named in the error.
    std::vector<slot_t> merged;
  } cases[] = {
      {"only itself known, three in the config",
       {{"me", "BM-me", &me}, {"", "", nullptr}, {"", "", nullptr}},
       {{"x", "BM-x", &x}, {"me-there", "BM-elsewhere", &me}, {"y", "BM-y", &y}},
       "",
       {{"me-there", "BM-me", &me}, {"x", "BM-x", &x}, {"y", "BM-y", &y}}},
      {"the wrong number of signers",
       {{"me", "BM-me", &me}, {"", "", nullptr}, {"", "", nullptr}},
       {{"x", "BM-x", &x}, {"me", "BM-me", &me}},
       "Wrong number of signers in config: 2",
       {{"me", "BM-me", &me}, {"", "", nullptr}, {"", "", nullptr}}},
      {"a group of one, its own address", {{"me", "BM-me", &me}}, {{"me-there", "BM-m", &me}}, "",
       {{"me-there", "BM-me", &me}}},
      {"a group of one, another address", {{"me", "BM-me", &me}}, {{"x", "BM-x", &x}}, "Invalid signer index 1",
       {{"me", "BM-me", &me}}},
  };
  // Builds the stored table as well as the received config. In a config the own_signer flag and
  // the indexes are those of the sender: in the first case x carries the flag, so a merge that
  // trusted it would give slot 0 to the wrong signer.
  const auto signers_of = [](const std::vector<slot_t> &slots) {
    std::vector<mms::authorized_signer> signers(slots.size());
    for (uint32_t i = 0; i < slots.size(); ++i)
    {
      signers[i].label = slots[i].label;
      signers[i].transport_address = slots[i].transport;
      signers[i].has_account_address = slots[i].keys != nullptr;
      if (slots[i].keys)
        signers[i].account_address = slots[i].keys->address;
      signers[i].index = i;
      signers[i].own_signer = i == 0;
    }
    return signers;
  };
  crypto::chacha_key key;
  crypto::generate_chacha_key(me.view_secret_key.data, 32, key, 1);
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    common_test::temp_folder dir;
    const std::string file = dir.path("w.mms");
    mms::store_body body;
    body.active = true;
    body.num_authorized_signers = static_cast<uint32_t>(c.table.size());
    // One required signer is a number that suits the groups of one and of three alike.
    body.num_required_signers = 1;
    body.nettype = cryptonote::TESTNET;
    body.signers = signers_of(c.table);
    mms::file_data data;
    data.magic_string = "MMS";
    const std::string plain = mms::serialize_store_body(body);
    data.encrypted_data.resize(plain.size());
    crypto::chacha20(plain.data(), plain.size(), key, data.iv, &data.encrypted_data[0]);
    dir.write("w.mms", mms::serialize_file_data(data));
    mms::message_store store(fake_client());
    // The state carries the file path, so the merge can save to the file that the last check of
    // the loop reads.
    const mms::multisig_wallet_state state = me.state(file);
    store.read_from_file(state, file, false);
    // Taken after the load and before the merge, so a difference can come only from the merge.
    // Both merged cases change the own label, which makes a save visible in the bytes.
    const std::string before = common_test::temp_folder::read(file);

    // Stays empty when nothing is thrown, which is also what the cases without an error expect.
    std::string error;
    try
    {
      store.merge_received_signer_config(state, mms::serialize_signers(signers_of(c.config)));
    }
    catch (const tools::error::wallet_internal_error &e)
    {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    // Has to stop the test on a mismatch, because the loop below uses the expected size to index
    // the store's slots.
    ASSERT_EQ(store.get_all_signers().size(), c.merged.size());
    for (uint32_t i = 0; i < c.merged.size(); ++i)
    {
      const mms::authorized_signer &s = store.get_signer(i);
      EXPECT_EQ(s.label, c.merged[i].label) << i;
      EXPECT_EQ(s.transport_address, c.merged[i].transport) << i;
      EXPECT_EQ(s.has_account_address, c.merged[i].keys != nullptr) << i;
      if (c.merged[i].keys)
      {
        EXPECT_TRUE(s.account_address == c.merged[i].keys->address) << i;
      }
    }
    // Saved when merged, untouched when refused.
    EXPECT_EQ(common_test::temp_folder::read(file) == before, !error.empty());
  }
}

// ---- processing rules ------------------------------------------------------------------

namespace
{
  // A wallet in slot 0 with two other signers, two signatures required. The state is a public
  // member, so a case can change its multisig flags after init; find_next_actions gets it as an
  // argument and sees the change.
  struct rules_rig
  {
    mms_test::signer_keys me, one, two;
    // Members are initialised in the order of their declaration, so me has to stand before state.
    mms::multisig_wallet_state state = me.state();
    mms::message_store store{fake_client()};

    // With complete false slot 2 keeps no label and no addresses, which makes the signer config
    // incomplete.
    explicit rules_rig(bool complete = true)
    {
      store.init(state, "me", "BM-me", 3, 2);
      store.set_signer(state, 1, std::string("one"), std::string("BM-one"), one.address);
      if (complete)
        store.set_signer(state, 2, std::string("two"), std::string("BM-two"), two.address);
    }
    uint32_t add(uint32_t signer, mms::message_type type, mms::message_direction direction, uint32_t round = 0)
    {
      const size_t at = store.add_message(state, signer, type, direction, "x");
      // Received messages carry the sender's round.
      const_cast<mms::message &>(store.get_all_messages()[at]).round = round;
      // add_message returns a position in the list, while mark_message_done and the lists of
      // consumed messages work with ids, so the id is what the cases get.
      return store.get_all_messages()[at].id;
    }
  };
}

TEST(message_store_rules, the_next_action_follows_the_group_state)
{
  using k = mms::next_action_kind;
  using t = mms::message_type;
  const auto in = mms::message_direction::in;
  const auto out = mms::message_direction::out;
  struct case_t
  {
    const char *name;
    bool complete;
    // Runs on a new rig for each case, so ids start at 1 again. The lambdas capture in and out by
    // reference, which holds because both outlive the table.
    std::function<void(rules_rig &)> setup;
    bool force_sync;
    // An empty list also means that find_next_actions must return false; wait_reason then says
    // why, and it is empty when there is an action.
    std::vector<std::pair<k, std::vector<uint32_t>>> expected;
    std::string wait_reason;
  } cases[] = {
      {"fresh group", true, [](rules_rig &) {}, false, {{k::prepare_multisig, {}}}, ""},
      {"one key set of two", true,
       [&](rules_rig &r) {
         // The two outgoing key sets are ids 1 and 2 and show that the wallet has done its own
         // part. Only signer 1 has answered, so signer 2 is still missing.
         r.add(1, t::key_set, out);
         r.add(2, t::key_set, out);
         r.add(1, t::key_set, in);
       },
       false, {}, "Wallet can't go multisig because key sets from other signers are missing or not complete."},
      {"both key sets, the older of two from slot 1", true,
       [&](rules_rig &r) {
         // The incoming sets are id 3 from signer 2 and ids 4 and 5 from signer 1. The result goes
         // by slot and takes the lower id of a signer's two, hence 4 before 3, and 5 is left out.
         r.add(1, t::key_set, out);
         r.add(2, t::key_set, out);
         r.add(2, t::key_set, in);
         r.add(1, t::key_set, in);
         r.add(1, t::key_set, in);
       },
       false, {{k::make_multisig, {4, 3}}}, ""},
      {"a key set of round 1 does not count", true,
       [&](rules_rig &r) {
         // Both others have sent a key set, but the one from signer 2 is of round 1 while the
         // group is still at round 0, so it counts as missing.
         r.add(1, t::key_set, out);
         r.add(1, t::key_set, in);
         r.add(2, t::key_set, in, 1);
       },
       false, {}, "Wallet can't go multisig because key sets from other signers are missing or not complete."},
      {"incomplete auto-config data blocks a signer config", true,
       [&](rules_rig &r) {
         // Auto-config data is needed from both other signers and only signer 1 has sent it. The
         // signer config waiting as id 2 must not be processed ahead of that.
         r.add(1, t::auto_config_data, in);
         r.add(1, t::signer_config, in);
       },
       false, {}, "Auto-config cannot proceed because auto config data from other signers is not complete"},
      {"a signer config is taken with an incomplete table", false,
       [&](rules_rig &r) { r.add(0, t::signer_config, in); }, false, {{k::process_signer_config, {1}}}, ""},
      {"incomplete table", false, [&](rules_rig &r) { r.add(1, t::key_set, in); }, false, {},
       "The signer config is not complete."},
      {"sync data from one of two", true,
       [&](rules_rig &r) {
         // With two signatures required the data of one other signer would do for a transaction,
         // but the normal rule waits for both; the reason text offers the forced way.
         r.state.multisig = r.state.multisig_ready = r.state.has_partial_key_images = true;
         r.add(1, t::multisig_sync_data, out);
         r.add(1, t::multisig_sync_data, in);
       },
       false, {},
       "Syncing not done because multisig sync data from other signers are missing or not complete.\nUse \"mms next "
       "sync\" if you want to sync with just 1 out of 2 authorized signers and transact just with them"},
      {"sync data from one of two, forced", true,
       [&](rules_rig &r) {
         // The same messages as in the case before, now with force_sync. Id 1 is the wallet's own
         // outgoing data, so only id 2 is consumed.
         r.state.multisig = r.state.multisig_ready = r.state.has_partial_key_images = true;
         r.add(1, t::multisig_sync_data, out);
         r.add(1, t::multisig_sync_data, in);
       },
       true, {{k::process_sync_data, {2}}}, ""},
      {"a fully signed transaction", true,
       [&](rules_rig &r) {
         // A fully signed transaction leaves a choice: submit it, or send it to signer 1 or to
         // signer 2. The three actions refer to the same message, as only one of them is to be
         // carried out.
         r.state.multisig = r.state.multisig_ready = true;
         r.add(0, t::fully_signed_tx, in);
       },
       false, {{k::submit_tx, {1}}, {k::send_tx, {1}}, {k::send_tx, {1}}}, ""},
      {"a waiting note only", true,
       [&](rules_rig &r) {
         // A note calls for no action, yet it is waiting, so the reason differs from the one for
         // an empty waiting list.
         r.state.multisig = r.state.multisig_ready = true;
         r.add(1, t::note, in);
       },
       false, {},
       "There are waiting messages, but nothing is ready to process under normal circumstances\nUse \"mms note\" to "
       "display the waiting notes"},
      {"only sent messages", true,
       [&](rules_rig &r) {
         // The inner call adds the note and yields its id, which is then marked as sent. What
         // remains is a message that no longer waits.
         r.state.multisig = r.state.multisig_ready = true;
         r.store.mark_message_done(r.add(1, t::note, out));
       },
       false, {}, "There are no messages waiting to be processed."},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    rules_rig r(c.complete);
    c.setup(r);
    std::vector<mms::next_action> actions;
    std::string wait_reason;
    const bool found = r.store.find_next_actions(r.state, c.force_sync, actions, wait_reason);
    EXPECT_EQ(found, !c.expected.empty());
    EXPECT_EQ(wait_reason, c.wait_reason);
    ASSERT_EQ(actions.size(), c.expected.size());
    for (size_t i = 0; i < actions.size(); ++i)
    {
      EXPECT_EQ(actions[i].kind, c.expected[i].first);
      EXPECT_EQ(actions[i].consumed_ids, c.expected[i].second);
    }
    if (!actions.empty() && actions.back().kind == k::send_tx)
    {
      // The sends are listed in slot order, so the last one goes to signer 2.
      EXPECT_EQ(actions.back().target_signer, 2u);
    }
  }
}

// Each export wipes the nonces of the signer's earlier ones: of two sync data
// from one signer only the newer can still sign, so it is the one imported,
// and the older leaves the waiting list with the action.
TEST(message_store_rules, sync_takes_each_signers_newest_data_and_retires_the_older)
{
  using t = mms::message_type;
  const auto in = mms::message_direction::in;
  const auto out = mms::message_direction::out;
  struct case_t
  {
    const char *name;
    bool force_sync;
    bool from_slot_2;
    // Consumed ids are the messages to import, superseded ids those overtaken by newer data from
    // the same signer. Signer 1 has sent 2 and 3, so 3 is imported and 2 is retired, whether or
    // not signer 2 has answered.
    std::vector<uint32_t> consumed, superseded;
  } cases[] = {
      // own data is id 1, slot 1 sent ids 2 and 3, slot 2 id 4
      {"from every other signer", false, true, {3, 4}, {2}},
      {"forced, with one signer's data", true, false, {3}, {2}},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    rules_rig r;
    r.state.multisig = r.state.multisig_ready = r.state.has_partial_key_images = true;
    r.add(1, t::multisig_sync_data, out);
    r.add(1, t::multisig_sync_data, in);
    r.add(1, t::multisig_sync_data, in);
    // Without data from signer 2 the action comes about only because that case forces the sync.
    if (c.from_slot_2)
      r.add(2, t::multisig_sync_data, in);
    std::vector<mms::next_action> actions;
    std::string wait_reason;
    ASSERT_TRUE(r.store.find_next_actions(r.state, c.force_sync, actions, wait_reason)) << wait_reason;
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, mms::next_action_kind::process_sync_data);
    EXPECT_EQ(actions[0].consumed_ids, c.consumed);
    EXPECT_EQ(actions[0].superseded_ids, c.superseded);
    // Has to finish the superseded messages along with the consumed ones. An old one left waiting
    // could be offered again at the next sync, with nonces that are already gone.
    r.store.mark_action_messages_done(actions[0]);
    for (const mms::message &m : r.store.get_all_messages())
      EXPECT_NE(m.state, mms::message_state::waiting) << m.id;
  }
}

}  // namespace message_store_test
