// Signers for the message store's tests: real key pairs, so that
// signatures, key derivations and address checks behave as in a wallet.
#pragma once

#include <memory>
#include <string>

#include "crypto/crypto.h"
#include "fake_http_client.h"
#include "wallet/message_store.h"

namespace mms_test
{
  struct signer_keys
  {
    cryptonote::account_public_address address;
    crypto::secret_key view_secret_key;
    crypto::secret_key spend_secret_key;

    signer_keys()
    {
      crypto::generate_keys(address.m_spend_public_key, spend_secret_key);
      crypto::generate_keys(address.m_view_public_key, view_secret_key);
    }

    mms::multisig_wallet_state state(const std::string &file = std::string()) const
    {
      mms::multisig_wallet_state s;
      s.address = address;
      s.nettype = cryptonote::TESTNET;
      s.view_secret_key = view_secret_key;
      s.store_file_path = file;
      return s;
    }
  };

  inline std::unique_ptr<larch::net_utils::http::abstract_http_client> fake_client()
  {
    return std::unique_ptr<larch::net_utils::http::abstract_http_client>(
        new wallet_test::fake_http_client(std::make_shared<wallet_test::fake_http_client_state>()));
  }
}
