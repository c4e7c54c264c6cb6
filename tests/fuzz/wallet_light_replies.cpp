// Light-wallet server replies from untrusted bytes, through what the wallet
// makes of them: the first byte picks the call (login, import request,
// address summary, transaction list, a whole light-wallet refresh, or the
// owned outputs rebuilt from "/get_unspent_outs" followed by rings from
// "/get_random_outs"), the rest is the body the server answers every request
// with. The wallet takes the reply into its records and balances or refuses
// it with one of its own errors; any other exception, a crash or a sanitizer
// report is a finding.
//
// The client is in-process and reports a TLS connection, as the wallet
// sends nothing to a server it reaches without one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "hex.h"
#include "misc_log_ex.h"
#include "ringct/rctOps.h"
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

  // 0: the full wallet; 1: its view-only form; 2: a multisig member, whose
  // spend key is only a share of the account's.
  void make_kind(wallet2 &w, unsigned kind)
  {
    const cryptonote::account_keys keys = w.m_account.get_keys();
    if (kind == 1)
    {
      w.m_account.create_from_viewkey(keys.m_account_address, keys.m_view_secret_key);
      w.m_watch_only = true;
    }
    else if (kind == 2)
    {
      crypto::secret_key share = keys.m_spend_secret_key;
      reinterpret_cast<unsigned char *>(&share)[0] ^= 1;
      w.m_account.create_from_keys(keys.m_account_address, share, keys.m_view_secret_key);
      w.m_multisig = true;
    }
  }

  // The owned outputs and both indexes agree: each index entry names an
  // output that has that key or key image, and only a known image is indexed.
  void check_owned_outputs(const wallet2 &w)
  {
    if (w.m_pub_keys.size() != w.m_transfers.size())
      abort();
    for (const auto &e : w.m_pub_keys)
      if (e.second >= w.m_transfers.size() || w.m_transfers[e.second].get_public_key() != e.first)
        abort();
    for (const auto &e : w.m_key_images)
      if (e.second >= w.m_transfers.size() || w.m_transfers[e.second].m_key_image != e.first ||
          !w.m_transfers[e.second].m_key_image_known)
        abort();
    for (const wallet2::transfer_details &td : w.m_transfers)
      if (td.m_key_image_known && w.m_key_images.count(td.m_key_image) == 0)
        abort();
  }

  // Runs `f`: true when it returns, false when it throws one of the
  // wallet's own errors.
  template <class F>
  bool wallet_call(F f)
  {
    try
    {
      f();
      return true;
    }
    catch (const tools::error::logic_family &)
    {
    }
    catch (const tools::error::runtime_family &)
    {
    }
    return false;
  }

  // The rebuild from "/get_unspent_outs", then rings for up to eight owned
  // outputs from "/get_random_outs" (the same body, which may hold both
  // replies' fields, and the transaction list the rebuild looks up).
  void rebuild_and_ring(wallet2 &w, size_t fake_outputs_count)
  {
    wallet_call([&] { w.light_wallet_get_address_txs(); });
    if (!wallet_call([&] { w.light_wallet_get_unspent_outs(); }))
    {
      // A refused reply leaves the outputs as they were: none.
      if (!w.m_transfers.empty() || !w.m_key_images.empty() || !w.m_pub_keys.empty())
        abort();
      return;
    }
    check_owned_outputs(w);

    std::vector<size_t> selected;
    for (size_t i = 0; i < w.m_transfers.size() && selected.size() < 8; ++i)
      selected.push_back(i);
    if (selected.empty())
      return;
    std::vector<std::vector<wallet2::get_outs_entry>> outs;
    if (!wallet_call([&] { w.light_wallet_get_outs(outs, selected, fake_outputs_count); }))
      return;
    if (outs.size() != selected.size())
      abort();
    for (size_t r = 0; r < outs.size(); ++r)
    {
      const std::vector<wallet2::get_outs_entry> &ring = outs[r];
      const wallet2::transfer_details &td = w.m_transfers[selected[r]];
      const wallet2::get_outs_entry real{td.m_global_output_index, td.get_public_key(),
                                         rct::commit(td.amount(), td.m_mask)};
      if (ring.size() != fake_outputs_count + 1 || std::count(ring.begin(), ring.end(), real) != 1)
        abort();
      for (size_t i = 1; i < ring.size(); ++i)
        if (std::get<0>(ring[i - 1]) > std::get<0>(ring[i]))
          abort();
    }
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
    switch (data[0] % 6)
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
      // As a full, a view-only or a multisig wallet (which makes no key
      // images of its own); twice: the second pass over the same reply must
      // add nothing.
      make_kind(*w, (data[0] / 6) % 3);
      w->light_wallet_get_address_txs();
      // A transaction is recorded once, however often the reply lists it.
      for (const auto &p : w->m_payments)
        if (w->m_payments.count(p.first) != 1)
          abort();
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
    case 4:
      w->refresh(true);
      break;
    default:
      rebuild_and_ring(*w, (data[0] / 6) % 16);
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
