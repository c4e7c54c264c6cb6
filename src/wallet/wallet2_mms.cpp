// The wallet's snapshot for the message store, which never reaches into the
// wallet itself.
#include "misc_log_ex.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // The group knows a multisig signer by the address it had before the
    // conversion, and the state file is encrypted under that view key.
    void require_original_keys(const wallet2 &w)
    {
      WALLET_THROW_IF(!w.m_original_keys_available, error::wallet_internal_error,
                      "MMS use not possible because own original TessaldoVarnick address not available");
    }
  }

  bool wallet2::multisig_wallet_state_available() const
  {
    if (!multisig())
      return true;
    // Through the refusal itself, so that the log holds the same record as
    // when building the state is refused.
    try
    {
      require_original_keys(*this);
      return true;
    }
    catch (const error::wallet_internal_error &)
    {
      return false;
    }
  }

  mms::multisig_wallet_state wallet2::get_multisig_wallet_state() const
  {
    mms::multisig_wallet_state state;
    state.nettype = m_nettype;
    state.multisig = multisig(&state.multisig_ready);
    state.multisig_rounds_passed = m_multisig_rounds_passed;
    state.owned_output_count = m_transfers.size();
    if (state.multisig)
    {
      for (const transfer_details &td : m_transfers)
        state.has_partial_key_images = state.has_partial_key_images || td.m_key_image_partial;
      require_original_keys(*this);
      state.address = m_original_address;
      state.view_secret_key = m_original_view_secret_key;
    }
    else
    {
      state.address = m_account.get_keys().m_account_address;
      state.view_secret_key = m_account.get_keys().m_view_secret_key;
    }
    state.store_file_path = m_mms_file;
    return state;
  }
}
