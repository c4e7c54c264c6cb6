// Light-wallet server replies from untrusted bytes, through what the wallet
// makes of them: the first byte picks the call (login, import request,
// address summary, transaction list, or a whole light-wallet refresh), the
// rest is the body the server answers every request with. The wallet takes
// the reply into its records and balances or refuses it with one of its own
// errors; any other exception, a crash or a sanitizer report is a finding.
//
// The client is in-process and reports a TLS connection, as the wallet
// sends nothing to a server it reaches without one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "hex.h"
#include "misc_log_ex.h"
#include "net/abstract_http_client.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"
#include "wallet/wallet_light_rpc.h"

namespace
{
  using tools::wallet2;

  class reply_client : public larch::net_utils::http::abstract_http_client
  {
  public:
    explicit reply_client(const std::string &body) : body_(body) {}

    void set_server(std::string, std::string, boost::optional<larch::net_utils::http::login>,
                    larch::net_utils::ssl_options_t) override
    {
    }
    void set_auto_connect(bool) override {}
    bool connect(std::chrono::milliseconds) override { return true; }
    bool disconnect() override { return true; }
    bool is_connected(bool *ssl = nullptr) override
    {
      if (ssl)
        *ssl = true;
      return true;
    }
    bool invoke(const boost::string_ref, const boost::string_ref, const boost::string_ref, std::chrono::milliseconds,
                const larch::net_utils::http::http_response_info **reply = nullptr,
                const larch::net_utils::http::fields_list & = larch::net_utils::http::fields_list()) override
    {
      info_.status_code = 200;
      info_.body = body_;
      if (reply)
        *reply = &info_;
      return true;
    }
    bool invoke_get(const boost::string_ref uri, std::chrono::milliseconds timeout, const std::string &body = std::string(),
                    const larch::net_utils::http::http_response_info **reply = nullptr,
                    const larch::net_utils::http::fields_list &fields = larch::net_utils::http::fields_list()) override
    {
      return invoke(uri, "GET", body, timeout, reply, fields);
    }
    bool invoke_post(const boost::string_ref uri, const std::string &body, std::chrono::milliseconds timeout,
                     const larch::net_utils::http::http_response_info **reply = nullptr,
                     const larch::net_utils::http::fields_list &fields = larch::net_utils::http::fields_list()) override
    {
      return invoke(uri, "POST", body, timeout, reply, fields);
    }
    uint64_t get_bytes_sent() const override { return 0; }
    uint64_t get_bytes_received() const override { return 0; }

  private:
    std::string body_;
    larch::net_utils::http::http_response_info info_;
  };

  class reply_factory : public larch::net_utils::http::http_client_factory
  {
  public:
    explicit reply_factory(const std::string &body) : body_(body) {}
    std::unique_ptr<larch::net_utils::http::abstract_http_client> create() override
    {
      return std::unique_ptr<larch::net_utils::http::abstract_http_client>(new reply_client(body_));
    }

  private:
    std::string body_;
  };

  // A fixed account, so that a seed can carry key images that are its own.
  constexpr char spend_key_hex[] = "1f3b8e0c52a6d47790e1c2b3a4958677f8e9d0c1b2a3948576f8e9d0c1b2a304";

  std::unique_ptr<wallet2> make_wallet(const std::string &body)
  {
    auto w = std::make_unique<wallet2>(cryptonote::TESTNET, 1, true,
                                       std::unique_ptr<larch::net_utils::http::http_client_factory>(
                                           new reply_factory(body)));
    crypto::secret_key spend;
    if (!larch::from_hex::to_buffer(larch::span<uint8_t>(reinterpret_cast<uint8_t *>(&spend), sizeof(spend)),
                                    larch::span<const char>(spend_key_hex, std::strlen(spend_key_hex))))
      abort();
    w->m_account.generate(spend, true);
    w->m_light_wallet = true;
    return w;
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  el::ext::Loggers::setCategories("*:FATAL", true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  const std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
  std::unique_ptr<wallet2> w = make_wallet(body);
  try
  {
    switch (data[0] % 5)
    {
    case 0:
    {
      bool new_address = false;
      const bool logged_in = w->light_wallet_login(new_address);
      if (logged_in != w->m_light_wallet_connected)
        abort();
      break;
    }
    case 1:
    {
      tools::COMMAND_RPC_IMPORT_WALLET_REQUEST::response res;
      w->light_wallet_import_wallet_request(res);
      break;
    }
    case 2:
    {
      tools::COMMAND_RPC_GET_ADDRESS_INFO::response res;
      w->light_wallet_get_address_info(res);
      break;
    }
    case 3:
      // Twice: the second pass over the same reply must add nothing.
      w->light_wallet_get_address_txs();
      {
        // (A pool transfer that the same reply also lists as mined may come
        // and go again, so the pending transfers are not compared.)
        const size_t payments = w->m_payments.size(), confirmed = w->m_confirmed_txs.size(),
                     table = w->m_light_wallet_address_txs.size();
        w->light_wallet_get_address_txs();
        if (w->m_payments.size() != payments || w->m_confirmed_txs.size() != confirmed ||
            w->m_light_wallet_address_txs.size() != table)
          abort();
      }
      break;
    default:
      w->refresh(true);
      break;
    }
  }
  catch (const tools::error::logic_family &)
  {
  }
  catch (const tools::error::runtime_family &)
  {
  }
  return 0;
}
