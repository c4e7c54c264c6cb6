// Spend proofs against the loopback test node: a transaction of two inputs
// with rings of 16 that one wallet made, proven and checked; the texts that
// check false or are refused, and the daemon calls each costs.

#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <unordered_set>

#include "../common/log_records.h"
#include "net/http.h"
#include "storages/portable_storage_template_helper.h"
#include "crypto/crypto.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet2_proof_test_support.h"
#include "wallet_node_rig.h"

namespace wallet2_spend_proofs_test
{
namespace
{
  using proof_test::node_rig;
  using proof_test::thrown_text;
  using wallet_node_test::count_of;

  // One node for the suite: alice spends two of her outputs to bob in one
  // transaction, which is mined.
  class wallet2_spend_proofs : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite()
    {
      rig = new node_rig();
      alice = wallet_node_test::synced_fixture_wallet(rig->node, "alice").release();
      bob = wallet_node_test::synced_fixture_wallet(rig->node, "bob").release();
      const std::vector<size_t> inputs = proof_test::spendable(*alice, 2);
      txid = proof_test::send(*rig, *alice, inputs, {{bob->get_address(), false, 1 * proof_test::coin}},
                              bob->get_address());
      alice->refresh(true);
      bob->refresh(true);
      for (const auto &td : alice->m_transfers)
        if (td.m_tx.vin.size() == 1 && td.m_tx.vin[0].type() == typeid(cryptonote::txin_gen))
          coinbase_txid = td.m_txid;
    }
    static void TearDownTestSuite()
    {
      delete alice;
      delete bob;
      delete rig;
    }

    void SetUp() override { rig->client.clear_log(); }

    static node_rig *rig;
    static tools::wallet2 *alice;
    static tools::wallet2 *bob;
    static crypto::hash txid;
    static crypto::hash coinbase_txid;
    common_test::log_records logs{"*:WARNING,wallet.wallet2:FATAL,net.http:FATAL",
                                  {"wallet.wallet2", "net.http", "default", "construct_tx", "cn"}};
  };
  node_rig *wallet2_spend_proofs::rig = nullptr;
  tools::wallet2 *wallet2_spend_proofs::alice = nullptr;
  tools::wallet2 *wallet2_spend_proofs::bob = nullptr;
  crypto::hash wallet2_spend_proofs::txid{};
  crypto::hash wallet2_spend_proofs::coinbase_txid{};
}

TEST_F(wallet2_spend_proofs, proof_of_two_rings_of_16_checks_for_its_message_only)
{
  const std::string proof = alice->get_spend_proof(txid, "paid in full");
  EXPECT_EQ(proof.size(), 12u + 88u * 2 * 16);
  EXPECT_EQ(proof.size(), 2828u);
  EXPECT_EQ(proof.substr(0, 12), "SpendProofV1");
  // One transaction fetch and one ring per input.
  EXPECT_EQ(rig->client.paths(), (std::vector<std::string>{"/gettransactions", "/get_outs.bin", "/get_outs.bin"}));

  // No key is needed to check: bob holds none of those inputs.
  rig->client.clear_log();
  EXPECT_TRUE(bob->check_spend_proof(txid, "paid in full", proof));
  EXPECT_EQ(rig->client.paths(), (std::vector<std::string>{"/gettransactions", "/get_outs.bin", "/get_outs.bin"}));
  EXPECT_FALSE(bob->check_spend_proof(txid, "paid in ful", proof));
  EXPECT_FALSE(bob->check_spend_proof(txid, "", proof));

  // An empty message hashes the id alone.
  const std::string bare = alice->get_spend_proof(txid, "");
  EXPECT_TRUE(bob->check_spend_proof(txid, "", bare));
  EXPECT_FALSE(bob->check_spend_proof(txid, "paid in full", bare));

  // A proof that does not fit the transaction's rings is false before any
  // ring is fetched.
  struct case_t
  {
    const char *what;
    std::string text;
  } cases[] = {
    {"a character more", proof + "1"},
    {"a character less", proof.substr(0, proof.size() - 1)},
    {"one ring's signatures", proof.substr(0, 12 + 88 * 16)},
    {"the bare header", "SpendProofV1"},
  };
  for (const case_t &c : cases)
  {
    rig->client.clear_log();
    EXPECT_FALSE(bob->check_spend_proof(txid, "paid in full", c.text)) << c.what;
    EXPECT_EQ(rig->client.paths(), std::vector<std::string>{"/gettransactions"}) << c.what;
  }
}

TEST_F(wallet2_spend_proofs, transaction_without_key_inputs_proves_with_the_bare_header)
{
  ASSERT_NE(coinbase_txid, crypto::null_hash);
  const std::string proof = alice->get_spend_proof(coinbase_txid, "mined");
  EXPECT_EQ(proof, "SpendProofV1");
  EXPECT_TRUE(bob->check_spend_proof(coinbase_txid, "mined", proof));
  EXPECT_EQ(count_of(rig->client.paths(), "/get_outs.bin"), 0u);
}

TEST_F(wallet2_spend_proofs, malformed_text_is_refused_not_checked_false)
{
  const std::string proof = alice->get_spend_proof(txid, "m");
  std::string bad_character = proof, overflowing_group = proof;
  bad_character[12 + 88 + 5] = '0'; // not in the base58 alphabet
  overflowing_group.replace(12 + 88 * 3, 11, "zzzzzzzzzzz");
  struct case_t
  {
    std::string text;
    const char *error;
    size_t transaction_fetches;
  } cases[] = {
    {"SpendProofV2" + proof.substr(12), "Signature header check error", 0},
    {"spendProofV1" + proof.substr(12), "Signature header check error", 0},
    {"SpendProof", "Signature header check error", 0},
    {"", "Signature header check error", 0},
    {bad_character, "Signature decoding error", 1},
    {overflowing_group, "Signature decoding error", 1},
  };
  for (const case_t &c : cases)
  {
    rig->client.clear_log();
    EXPECT_EQ(thrown_text([&] { bob->check_spend_proof(txid, "m", c.text); }), c.error) << c.text.substr(0, 20);
    EXPECT_EQ(count_of(rig->client.paths(), "/gettransactions"), c.transaction_fetches);
    EXPECT_EQ(count_of(rig->client.paths(), "/get_outs.bin"), 0u);
  }
}

TEST_F(wallet2_spend_proofs, only_the_wallet_that_made_every_input_can_prove)
{
  // Watch-only: refused before the daemon is asked.
  alice->m_watch_only = true;
  EXPECT_EQ(thrown_text([&] { alice->get_spend_proof(txid, "m"); }),
            "get_spend_proof requires spend secret key and is not available for a watch-only wallet");
  alice->m_watch_only = false;
  EXPECT_TRUE(rig->client.paths().empty());

  // Bob owns none of the inputs.
  EXPECT_EQ(thrown_text([&] { bob->get_spend_proof(txid, "m"); }), "This tx wasn't generated by this wallet!");

  // A wallet that knows one input and not the other: no proof either way.
  cryptonote::transaction tx;
  alice->fetch_one_tx(txid, {std::chrono::milliseconds(30000), nullptr, "fetch", "parse", "id"}, tx);
  ASSERT_EQ(tx.vin.size(), 2u);
  struct case_t
  {
    size_t unknown_input;
    const char *error;
  } cases[] = {
    {0, "This tx wasn't generated by this wallet!"},
    {1, "subset of key images belong to us, very weird!"},
  };
  for (const case_t &c : cases)
  {
    const crypto::key_image ki = boost::get<cryptonote::txin_to_key>(tx.vin[c.unknown_input]).k_image;
    const size_t index = alice->m_key_images.at(ki);
    alice->m_key_images.erase(ki);
    EXPECT_EQ(thrown_text([&] { alice->get_spend_proof(txid, "m"); }), c.error);
    alice->m_key_images[ki] = index;
  }

  // The map pointing past the transfers is named as such.
  const crypto::key_image first = boost::get<cryptonote::txin_to_key>(tx.vin[0]).k_image;
  const size_t index = alice->m_key_images.at(first);
  const size_t size = alice->m_transfers.size();
  alice->m_key_images[first] = size + 3;
  EXPECT_EQ(thrown_text([&] { alice->get_spend_proof(txid, "m"); }),
            "Key images cache contains illegal transfer offset: " + std::to_string(size + 3) +
              " m_transfers.size() = " + std::to_string(size));
  alice->m_key_images[first] = index;
  EXPECT_EQ(alice->get_spend_proof(txid, "m").size(), 2828u);
}

namespace
{
  // The node's replies, except that a "/get_outs.bin" reply has every ring
  // member not in `keep` replaced by bytes that decode as no point.
  class no_point_members_client : public net::http::client
  {
  public:
    explicit no_point_members_client(const std::unordered_set<crypto::public_key> &keep) : m_keep(keep)
    {
      // The first y without an x on the curve.
      for (unsigned char y = 2;; ++y)
      {
        memset(m_no_point.data, 0, sizeof(m_no_point.data));
        m_no_point.data[0] = y;
        if (!crypto::check_key(m_no_point))
          break;
      }
    }

    bool invoke(const boost::string_ref uri, const boost::string_ref method, const boost::string_ref body,
                std::chrono::milliseconds timeout, const larch::net_utils::http::http_response_info **reply = nullptr,
                const larch::net_utils::http::fields_list &fields = larch::net_utils::http::fields_list()) override
    {
      const larch::net_utils::http::http_response_info *got = nullptr;
      if (!client::invoke(uri, method, body, timeout, &got, fields))
        return false;
      m_last = *got;
      cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::response res;
      if (uri == "/get_outs.bin" &&
          larch::serialization::load_t_from_binary(res, larch::strspan<std::uint8_t>(m_last.body)))
      {
        for (auto &out : res.outs)
          if (m_keep.count(out.key) == 0)
            out.key = m_no_point;
        larch::byte_slice changed;
        if (larch::serialization::store_t_to_binary(res, changed, 1024))
          m_last.body.assign(reinterpret_cast<const char *>(changed.data()), changed.size());
      }
      if (reply)
        *reply = &m_last;
      return true;
    }

  private:
    std::unordered_set<crypto::public_key> m_keep;
    crypto::public_key m_no_point;
    larch::net_utils::http::http_response_info m_last;
  };

  class no_point_members_factory : public larch::net_utils::http::http_client_factory
  {
  public:
    explicit no_point_members_factory(std::unordered_set<crypto::public_key> keep) : m_keep(std::move(keep)) {}
    std::unique_ptr<larch::net_utils::http::abstract_http_client> create() override
    {
      return std::unique_ptr<larch::net_utils::http::abstract_http_client>(new no_point_members_client(m_keep));
    }

  private:
    std::unordered_set<crypto::public_key> m_keep;
  };
}

// The decoys are the daemon's word: a member that is no point fails the
// proof with an error, it does not reach the curve arithmetic.
TEST_F(wallet2_spend_proofs, ring_member_that_is_no_point_fails_the_proof)
{
  std::unordered_set<crypto::public_key> own;
  for (const auto &td : alice->m_transfers)
    own.insert(td.get_public_key());
  const auto w = wallet_node_test::synced_wallet(
    rig->node, wallet_node_test::fixture_spend_key("alice"),
    std::unique_ptr<larch::net_utils::http::http_client_factory>(new no_point_members_factory(own)));
  EXPECT_EQ(thrown_text([&] { w->get_spend_proof(txid, "m"); }), "Failed to generate ring signature");
}

TEST_F(wallet2_spend_proofs, unknown_transaction_is_named_by_the_reply_count)
{
  crypto::hash unknown;
  memset(unknown.data, 0x42, sizeof(unknown.data));
  const char *expected = "daemon returned wrong response for gettransactions, wrong txs count = 0, expected 1";
  EXPECT_EQ(thrown_text([&] { alice->get_spend_proof(unknown, "m"); }), expected);
  EXPECT_EQ(thrown_text([&] { bob->check_spend_proof(unknown, "m", "SpendProofV1"); }), expected);
}

}  // namespace wallet2_spend_proofs_test
