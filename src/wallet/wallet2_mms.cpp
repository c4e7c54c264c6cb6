// The wallet's snapshot for the message store, which never reaches into the
// wallet itself.
#include "misc_log_ex.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  bool wallet2::multisig_wallet_state_available() const { return !multisig() || m_original_keys_available; }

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
      // The group knows this signer by the address it had before the
      // conversion, and the state file is encrypted under that view key.
      WALLET_THROW_IF(!m_original_keys_available, error::wallet_internal_error,
                      "MMS use not possible because own original TessaldoVarnick address not available");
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
