// What the keys-file, secrets and saved-file tests share: a key device that
// records what the wallet asks of it, wallets with one kdf round, and the
// password keys computed once per password.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "crypto/chacha.h"
#include "device/device.hpp"
#include "device/device_default.hpp"
#include "net/http.h"
#include "wallet/wallet2.h"

namespace wallet_test
{
  // The software device with its answers under the test's control. The
  // registry owns it; tests reset it before use.
  class test_device : public hw::core::device_default
  {
  public:
    bool set_name(const std::string &name) override
    {
      m_name = name;
      return true;
    }
    std::string get_name() const override { return m_name; }
    bool init() override
    {
      ++init_calls;
      return init_result;
    }
    bool connect() override
    {
      ++connect_calls;
      if (on_connect)
        on_connect();
      return connect_result;
    }
    device_protocol_t device_protocol() const override { return protocol; }
    bool get_public_address(cryptonote::account_public_address &address) override
    {
      if (!has_address)
        return false;
      address = this->address;
      return true;
    }
    bool verify_keys(const crypto::secret_key &secret_key, const crypto::public_key &public_key) override
    {
      verified.push_back(public_key);
      return device_default::verify_keys(secret_key, public_key);
    }

    void reset()
    {
      init_calls = connect_calls = 0;
      init_result = connect_result = true;
      protocol = PROTOCOL_DEFAULT;
      has_address = false;
      verified.clear();
      on_connect = nullptr;
    }

    int init_calls = 0;
    int connect_calls = 0;
    bool init_result = true;
    bool connect_result = true;
    device_protocol_t protocol = PROTOCOL_DEFAULT;
    bool has_address = false;
    cryptonote::account_public_address address;
    std::vector<crypto::public_key> verified;
    // What happens elsewhere while the wallet connects to the device.
    std::function<void()> on_connect;

  private:
    std::string m_name = "keys-file-test";
  };

  inline test_device &registered_test_device()
  {
    static test_device *device = [] {
      test_device *d = new test_device();
      if (!hw::register_device("keys-file-test", d))
        delete d;
      return static_cast<test_device *>(&hw::get_device("keys-file-test"));
    }();
    return *device;
  }

  inline std::unique_ptr<tools::wallet2> make_wallet(cryptonote::network_type nettype = cryptonote::MAINNET,
                                                     bool unattended = false)
  {
    return std::unique_ptr<tools::wallet2>(
        new tools::wallet2(nettype, 1, unattended, std::unique_ptr<larch::net_utils::http::http_client_factory>(
                                                       new net::http::client_factory())));
  }

  // A wallet with fresh keys, set up for `password` and named `path` (empty
  // for a wallet in memory).
  inline std::unique_ptr<tools::wallet2> make_full_wallet(const std::string &path,
                                                          const larch::wipeable_string &password,
                                                          tools::wallet2::AskPasswordType ask =
                                                              tools::wallet2::AskPasswordToDecrypt,
                                                          cryptonote::network_type nettype = cryptonote::MAINNET,
                                                          bool unattended = false)
  {
    std::unique_ptr<tools::wallet2> w = make_wallet(nettype, unattended);
    if (!path.empty())
      w->prepare_file_names(path);
    w->m_account.generate();
    w->m_account_public_address = w->m_account.get_keys().m_account_address;
    w->m_ask_password = ask;
    w->setup_keys(password);
    return w;
  }

  // A saved record: 8 bytes of nonce, a varint length, exactly that many bytes.
  inline bool split_record(const std::string &record, std::string &iv, std::string &payload)
  {
    if (record.size() < 8)
      return false;
    iv = record.substr(0, 8);
    uint64_t length = 0;
    size_t pos = 8;
    for (int shift = 0;; shift += 7)
    {
      if (pos >= record.size() || shift > 63)
        return false;
      const unsigned char b = static_cast<unsigned char>(record[pos++]);
      length |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80))
        break;
    }
    if (record.size() - pos != length)
      return false;
    payload = record.substr(pos);
    return true;
  }

  // The record split_record takes apart: the nonce, the payload's length as
  // a varint, the payload.
  inline std::string join_record(const crypto::chacha_iv &iv, const std::string &payload)
  {
    std::string record(reinterpret_cast<const char *>(iv.data), sizeof(iv.data));
    for (uint64_t n = payload.size();; n >>= 7)
    {
      record += static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
      if (n <= 0x7f)
        break;
    }
    return record + payload;
  }

  inline unsigned file_mode(const std::string &path)
  {
    return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 07777;
  }

  inline crypto::chacha_key password_key(const larch::wipeable_string &password)
  {
    crypto::chacha_key key;
    crypto::generate_chacha_key(password.data(), password.size(), key, 1);
    return key;
  }
}
