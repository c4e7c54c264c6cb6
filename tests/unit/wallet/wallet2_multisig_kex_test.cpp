// The wallet's first multisig key-exchange message: it carries the blinded
// keys, never the wallet's own, and a wallet without a spend key cannot make
// one.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "../common/log_records.h"
#include "crypto/crypto.h"
#include "multisig/multisig.h"
#include "multisig/multisig_kex_msg.h"
#include "net/http.h"
#include "wallet/wallet2.h"

namespace wallet2_multisig_kex_test
{
namespace
{
  const larch::wipeable_string password("multisig-kex-test");

  std::unique_ptr<tools::wallet2> make_wallet()
  {
    std::unique_ptr<tools::wallet2> w(
        new tools::wallet2(cryptonote::MAINNET, 1, false, std::unique_ptr<larch::net_utils::http::http_client_factory>(
                                                              new net::http::client_factory())));
    w->m_subaddress_lookahead_major = 2;
    w->m_subaddress_lookahead_minor = 3;
    return w;
  }
}

TEST(wallet_multisig_kex, first_message_carries_the_blinded_keys)
{
  std::unique_ptr<tools::wallet2> w = make_wallet();
  // The wallet is given an empty name here, and the test sets up no folder for it.
  w->generate("", password);
  const cryptonote::account_keys &keys = w->get_account().get_keys();

  const multisig::multisig_kex_msg msg(w->get_multisig_first_kex_msg());
  EXPECT_EQ(msg.get_msg().size(), 189u);
  EXPECT_EQ(msg.get_round(), 1u);
  crypto::public_key blinded_spend_public;
  // The expected signing key is worked out independently of the message: blind the spend secret
  // key, then take its public key.
  ASSERT_TRUE(crypto::secret_key_to_public_key(multisig::get_multisig_blinded_secret_key(keys.m_spend_secret_key),
                                               blinded_spend_public));
  EXPECT_TRUE(msg.get_signing_pubkey() == blinded_spend_public);
  // The two checks work as a pair. If the blinding handed back its input, this one would still
  // pass, and the next would catch the wallet's real view key in the message.
  EXPECT_TRUE(msg.get_msg_privkey() == multisig::get_multisig_blinded_secret_key(keys.m_view_secret_key));
  EXPECT_FALSE(msg.get_msg_privkey() == keys.m_view_secret_key);

  // Only the signature is drawn afresh.
  const multisig::multisig_kex_msg again(w->get_multisig_first_kex_msg());
  // The second message is compared by its keys and not as a string, because a fresh signature
  // makes the bytes differ.
  EXPECT_TRUE(again.get_signing_pubkey() == msg.get_signing_pubkey());
  EXPECT_TRUE(again.get_msg_privkey() == msg.get_msg_privkey());
}

TEST(wallet_multisig_kex, view_only_wallet_fails_in_the_blinding)
{
  std::unique_ptr<tools::wallet2> full = make_wallet();
  full->generate("", password);
  const cryptonote::account_keys &keys = full->get_account().get_keys();
  std::unique_ptr<tools::wallet2> w = make_wallet();
  // Built from the address and the view secret key alone, so there is no spend secret key to
  // blind. The keys are a reference into the full wallet, which must outlive this call.
  w->generate("", password, keys.m_account_address, keys.m_view_secret_key);

  // Starts before the call, so that the error logged ahead of the throw is captured.
  common_test::log_records log("multisig:ERROR", {"multisig"});
  try
  {
    w->get_multisig_first_kex_msg();
    ADD_FAILURE() << "a view-only wallet made a first message";
  }
  catch (const std::runtime_error &e)
  {
    EXPECT_EQ(std::string(e.what()), "Unexpected null secret key (danger!).");
  }
  // The list must match exactly: the error is logged once in this category, with the same text as
  // the exception.
  EXPECT_EQ(log.messages("multisig"), std::vector<std::string>{"Unexpected null secret key (danger!)."});
}

}  // namespace wallet2_multisig_kex_test
