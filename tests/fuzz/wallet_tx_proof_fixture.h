// A transaction for payment-proof fuzzing and timing, made without a chain
// from keys fixed in the source: every output pays one recipient's main
// address in clear amounts, with one additional public key per output, so an
// outbound proof of it holds one pair per output plus one.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "cryptonote_basic/cryptonote_basic.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "wallet/wallet2.h"

namespace tx_proof_fixture
{
  // The same scalar for the same tag in every run, so inputs replay.
  inline crypto::secret_key fixed_secret(std::uint8_t tag)
  {
    const std::uint8_t seed[2] = {0x7e, tag};
    crypto::ec_scalar s;
    crypto::hash_to_scalar(seed, sizeof(seed), s);
    crypto::secret_key k;
    std::memcpy(k.data, s.data, sizeof(s.data));
    return k;
  }

  inline crypto::public_key public_of(const crypto::secret_key &k)
  {
    crypto::public_key p;
    crypto::secret_key_to_public_key(k, p);
    return p;
  }

  struct fixture
  {
    std::unique_ptr<tools::wallet2> sender;
    cryptonote::account_public_address recipient{};
    cryptonote::transaction tx;
    crypto::secret_key tx_key;
    std::vector<crypto::secret_key> additional_tx_keys;
    uint64_t paid = 0;
    std::string message = "payment";
    std::string proof; // the sender's outbound proof of `tx` to `recipient`
  };

  inline std::unique_ptr<fixture> make(std::size_t outputs)
  {
    std::unique_ptr<fixture> f(new fixture);
    f->sender.reset(new tools::wallet2(cryptonote::TESTNET));
    f->sender->m_account.generate(fixed_secret(1), true, false);
    f->recipient.m_spend_public_key = public_of(fixed_secret(2));
    f->recipient.m_view_public_key = public_of(fixed_secret(3));

    f->tx_key = fixed_secret(4);
    f->tx.version = 2;
    cryptonote::txin_to_key in;
    in.key_offsets = {1};
    f->tx.vin.push_back(in);
    crypto::key_derivation derivation;
    crypto::generate_key_derivation(f->recipient.m_view_public_key, f->tx_key, derivation);
    std::vector<crypto::public_key> additional_pubs;
    for (std::size_t i = 0; i < outputs; ++i)
    {
      f->additional_tx_keys.push_back(fixed_secret(static_cast<std::uint8_t>(16 + i)));
      additional_pubs.push_back(public_of(f->additional_tx_keys.back()));
      crypto::public_key out_key;
      crypto::derive_public_key(derivation, i, f->recipient.m_spend_public_key, out_key);
      crypto::view_tag tag;
      crypto::derive_view_tag(derivation, i, tag);
      cryptonote::tx_out out;
      cryptonote::set_tx_out(1000 * (i + 1), out_key, true, tag, out);
      f->tx.vout.push_back(out);
      f->paid += 1000 * (i + 1);
    }
    cryptonote::add_tx_pub_key_to_extra(f->tx, public_of(f->tx_key));
    cryptonote::add_additional_tx_pub_keys_to_extra(f->tx.extra, additional_pubs);
    f->tx.rct_signatures.type = rct::rct_type_null;
    f->proof = f->sender->get_tx_proof(f->tx, f->tx_key, f->additional_tx_keys, f->recipient, false, f->message);
    return f;
  }
}
