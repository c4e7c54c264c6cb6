// A light-wallet server on 127.0.0.1 over TLS with a self-signed
// certificate, answering with the project's reply structures, and a wallet in
// light-wallet mode that trusts exactly that certificate; with the keys and
// key images a test builds the server's replies from.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/temp_folder.h"
#include "crypto/crypto-ops.h"
#include "crypto/crypto.h"
#include "error_text.h"
#include "hex.h"
#include "larch/net/tls_fixture.h"
#include "loopback_http_server.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "storages/portable_storage_template_helper.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_light_rpc.h"
#include "wallet2_keys_test_support.h"

namespace light_wallet_test
{
  // The hash depends only on the text, so a test can name a transaction by a short string and get
  // the same id in a server reply and in the event it expects.
  inline crypto::hash hash_of(const std::string &text) { return crypto::cn_fast_hash(text.data(), text.size()); }

  // Encodes the object's own bytes in memory order, so T must be a flat type such as a hash or
  // key, without pointers or padding. A 32-byte hash gives 64 digits.
  template <class T>
  std::string hex_of(const T &v)
  {
    return larch::to_hex::string(larch::span<const uint8_t>(reinterpret_cast<const uint8_t *>(&v), sizeof(v)));
  }

  template <class T>
  std::string json_of(const T &v)
  {
    std::string out;
    larch::serialization::store_t_to_json(v, out, 0, false);
    return out;
  }

  // The replies the server gives, by path; a test changes them between calls.
  struct light_replies
  {
    // Held by answer while it reads a reply. A test that changes a reply while a request may be
    // running must hold it too, or a half-changed structure could be sent.
    std::mutex lock;
    tools::COMMAND_RPC_LOGIN::response login;
    tools::COMMAND_RPC_GET_ADDRESS_INFO::response info;
    tools::COMMAND_RPC_GET_ADDRESS_TXS::response txs;
    tools::COMMAND_RPC_IMPORT_WALLET_REQUEST::response import;
    tools::COMMAND_RPC_GET_UNSPENT_OUTS::response unspent;
    tools::COMMAND_RPC_GET_RANDOM_OUTS::response random;
    cryptonote::COMMAND_RPC_SUBMIT_RAW_TX::response submit;

    net_test::http_reply answer(const net_test::http_request &req)
    {
      // Each return expression is evaluated before the guard is released, so the JSON is built
      // under the lock.
      const std::lock_guard<std::mutex> guard(lock);
      // Targets are compared whole, so "/login?x=1" would not match and would end in the 404
      // below.
      if (req.target == "/login")
        return net_test::http_reply::with_body(200, json_of(login));
      if (req.target == "/get_address_info")
        return net_test::http_reply::with_body(200, json_of(info));
      if (req.target == "/get_address_txs")
        return net_test::http_reply::with_body(200, json_of(txs));
      if (req.target == "/import_wallet_request")
        return net_test::http_reply::with_body(200, json_of(import));
      if (req.target == "/get_unspent_outs")
        return net_test::http_reply::with_body(200, json_of(unspent));
      if (req.target == "/get_random_outs")
        return net_test::http_reply::with_body(200, json_of(random));
      if (req.target == "/submit_raw_tx")
        return net_test::http_reply::with_body(200, json_of(submit));
      return net_test::http_reply::with_body(404, "", {}, "Not Found");
    }
  };

  // One money callback as a value. Equality covers all four fields, so a test can compare a whole
  // vector of events at once.
  struct lw_event
  {
    std::string kind;
    uint64_t height;
    crypto::hash txid;
    uint64_t amount;

    bool operator==(const lw_event &o) const
    {
      return kind == o.kind && height == o.height && txid == o.txid && amount == o.amount;
    }
  };

  // It stands in the namespace of lw_event so that googletest finds it by argument-dependent
  // lookup and prints readable events when a comparison fails.
  inline std::ostream &operator<<(std::ostream &o, const lw_event &e)
  {
    return o << e.kind << "(" << e.height << ", " << hex_of(e.txid) << ", " << e.amount << ")";
  }

  // The three money callbacks share one vector, which keeps their order relative to each other.
  // Block heights go to a separate vector, so the order between a block and a payment is not
  // recorded.
  class lw_recorder : public tools::i_wallet2_callback
  {
  public:
    std::vector<lw_event> events;
    std::vector<uint64_t> new_blocks;

    void on_lw_new_block(uint64_t height) override { new_blocks.push_back(height); }
    void on_lw_money_received(uint64_t height, const crypto::hash &txid, uint64_t amount) override
    {
      events.push_back({"received", height, txid, amount});
    }
    void on_lw_unconfirmed_money_received(uint64_t height, const crypto::hash &txid, uint64_t amount) override
    {
      events.push_back({"unconfirmed", height, txid, amount});
    }
    void on_lw_money_spent(uint64_t height, const crypto::hash &txid, uint64_t amount) override
    {
      events.push_back({"spent", height, txid, amount});
    }
  };

  // The key image the account spends output `index` of a transaction with
  // public key `tx_key` with, on its main address: x = Hs(8·a·R, i) + b,
  // I = x·Hp(P).
  inline crypto::key_image own_key_image(const cryptonote::account_keys &keys, const crypto::public_key &tx_key,
                                  uint64_t index, const crypto::secret_key *extra_secret = nullptr)
  {
    crypto::key_derivation d;
    // An ASSERT macro cannot be used in a function that returns a value. A failure here marks the
    // test as failed, but the computation still runs on.
    EXPECT_TRUE(crypto::generate_key_derivation(tx_key, keys.m_view_secret_key, d));
    crypto::secret_key x;
    crypto::derive_secret_key(d, index, keys.m_spend_secret_key, x);
    // With an extra secret the output's key becomes x = Hs(8·a·R, i) + b + extra, added modulo the
    // group order. A null pointer leaves the main address's key.
    if (extra_secret)
      sc_add(reinterpret_cast<unsigned char *>(&x), reinterpret_cast<const unsigned char *>(&x),
             reinterpret_cast<const unsigned char *>(extra_secret));
    crypto::public_key p;
    // P is computed from the final x, after any extra secret was added, because the key image
    // needs a matching pair.
    EXPECT_TRUE(crypto::secret_key_to_public_key(x, p));
    crypto::key_image ki;
    crypto::generate_key_image(p, x, ki);
    return ki;
  }

  // Goes through key generation because 32 random bytes often do not decode to a curve point. The
  // secret half is dropped.
  inline crypto::public_key random_point()
  {
    crypto::public_key pub;
    crypto::secret_key sec;
    crypto::generate_keys(pub, sec);
    return pub;
  }

  // The server's self-signed certificate (P-256, so that making it takes
  // milliseconds) and the SHA-256 of its DER form, which the wallet pins.
  class server_certificate
  {
  public:
    server_certificate()
    {
      // The key is written without a passphrase, so context() can load it without a password
      // callback. The alternative name covers the address the rig connects to.
      net_test::run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                             "-keyout", dir_.path("lw.key"), "-out", dir_.path("lw.crt"), "-subj",
                             "/CN=light wallet server", "-days", "2", "-addext", "subjectAltName=IP:127.0.0.1"});
    }

    // Reads both files again on each call and gives an independent context. Boost throws if either
    // file cannot be loaded.
    std::shared_ptr<boost::asio::ssl::context> context() const
    {
      auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
      ctx->use_certificate_chain_file(dir_.path("lw.crt"));
      ctx->use_private_key_file(dir_.path("lw.key"), boost::asio::ssl::context::pem);
      return ctx;
    }

    std::vector<uint8_t> fingerprint() const
    {
      std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(dir_.path("lw.crt").c_str(), "r"), &std::fclose);
      if (!f)
        throw std::runtime_error("no certificate file");
      std::unique_ptr<X509, void (*)(X509 *)> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr), &X509_free);
      if (!cert)
        throw std::runtime_error("the certificate does not read");
      // The buffer has room for the largest digest OpenSSL makes, 64 bytes. X509_digest reports 32
      // for SHA-256, and the resize below cuts the vector to that.
      std::vector<uint8_t> md(EVP_MAX_MD_SIZE);
      unsigned int size = 0;
      if (!X509_digest(cert.get(), EVP_sha256(), md.data(), &size))
        throw std::runtime_error("no digest");
      md.resize(size);
      return md;
    }

  private:
    common_test::temp_folder dir_;
  };

  // A wallet in light-wallet mode pointed at a loopback server over TLS
  // that trusts exactly the server's self-signed certificate.
  struct light_wallet_rig
  {
    // Members are built in the order they are declared, not in the order of this list. The
    // certificate therefore exists before its context is made, and the replies before the server's
    // handler can use them.
    light_wallet_rig()
      : server([this](const net_test::http_request &r) { return replies.answer(r); }, cert.context()),
        w(wallet_test::make_wallet(cryptonote::TESTNET))
    {
      w->m_account.generate();
      // The account is generated directly on the member, so the wallet's separate copy of the
      // address has to be set by hand to match the new keys.
      w->m_account_public_address = w->m_account.get_keys().m_account_address;
      w->m_light_wallet = true;
      // The wallet gets the address of a member, so the recorder is declared before the wallet and
      // outlives it. The rig cannot be copied or moved, since the mutex in the replies forbids
      // both.
      w->m_callback = &cb;
      if (!w->set_daemon("127.0.0.1:" + server.port_text(), boost::none, true,
                         larch::net_utils::ssl_options_t({cert.fingerprint()}, "")))
        throw std::runtime_error("set_daemon failed");
    }

    const cryptonote::account_keys &keys() const { return w->m_account.get_keys(); }

    server_certificate cert;
    // Declared before the server, so it is destroyed after it: the server's handler reads these
    // replies through the rig's this pointer.
    light_replies replies;
    net_test::loopback_http_server server;
    lw_recorder cb;
    std::unique_ptr<tools::wallet2> w; // last: it hangs up before the server stops
  };

  using wallet_test::error_text;
}
