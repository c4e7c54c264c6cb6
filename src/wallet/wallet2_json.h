// The JSON wallet file: a small file from which a wallet is created
// without any dialog. Reading and checking it is kept apart from creating the
// wallet, so that everything a file can make the reader do happens before a
// wallet object or a wallet file exists.
#pragma once

#include <stdint.h>

#include <string>

#include "crypto/crypto.h"
#include "cryptonote_basic/cryptonote_config.h"
#include "wipeable_string.h"

namespace tools
{
  namespace wallet2_detail
  {
    // What a JSON wallet file asks for, every key and combination already
    // checked. The keys are the decoded secrets; the seed is present only as
    // the recovery key it gave (after the passphrase offset).
    struct json_wallet_fields
    {
      std::string filename;
      uint64_t scan_from_height = 0;
      bool scan_from_height_given = false;
      larch::wipeable_string password;
      bool has_viewkey = false;
      crypto::secret_key viewkey;
      bool has_spendkey = false;
      crypto::secret_key spendkey;
      bool has_seed = false;
      crypto::secret_key recovery_key;
      std::string seed_language;
      bool has_address = false;
      std::string address;
      bool create_address_file = false;
    };

    // Reads the file text for the network `nettype`. False, with the
    // reason logged, when a field is missing or of the wrong type (also when
    // the root is no object); every other refusal throws
    // tools::error::wallet_internal_error.
    bool read_json_wallet_fields(const larch::wipeable_string &text, cryptonote::network_type nettype,
                                 json_wallet_fields &fields);
  }
}
