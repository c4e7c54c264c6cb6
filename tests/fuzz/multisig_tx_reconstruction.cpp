// A further signer of a multisig transfer rebuilds the initiator's
// transaction, which reaches it from another wallet, and signs it. Whatever
// the bytes, the rebuild and the signing must answer true or false or throw a
// std::exception (a point that does not decode), which the wallet turns into
// a refusal of the set: no crash, no other exception.
//
// The sources and the construction data are fixed for the run: one initiator
// build of two inputs at ring size 2 paying two outputs, small enough that
// the range proof's check leaves time for many inputs. The input edits that build's
// transaction blob, so that mutations start from a transaction the signer
// accepts and a few bytes reach any field: every 3 bytes are a little-endian
// 16-bit offset (modulo the blob size) and a byte XORed there, where 0 cuts
// the blob at that offset instead. The empty input is the blob itself. The
// accounts are drawn at start-up, so a finding replays against the structure
// of the blob rather than its exact bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <exception>
#include <memory>
#include <string>

#include "../unit/multisig/multisig_tx_rig.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "misc_log_ex.h"

namespace
{
  struct fixture
  {
    multisig_test::account acct{2};
    tx_test::wallet receiver;
    multisig_test::construction data;
    cryptonote::blobdata blob;
    rct::keyV c_0, s;
    std::unique_ptr<multisig_test::nonce_round> round;

    fixture()
    {
      el::ext::Loggers::setCategories("*:FATAL", true);
      data = multisig_test::paying(acct, receiver.address(), 2, 2, 4);
      data.destinations.erase(data.destinations.begin() + 1);
      data.change.amount = 0;
      multisig::signing::tx_builder_ringct_t initiator;
      if (!data.init(initiator, acct.keys_of({0}), false))
        abort();
      round.reset(new multisig_test::nonce_round(data.sources, 2));
      if (!multisig_test::initiator_signs(initiator, 2, *round, 0, c_0, s))
        abort();
      blob = cryptonote::tx_to_blob(data.tx);
    }
  };

  fixture &the_fixture()
  {
    static fixture f;
    return f;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fixture &f = the_fixture();
  std::string blob = f.blob;
  for (size_t i = 0; i + 3 <= size && !blob.empty(); i += 3)
  {
    const size_t at = (data[i] | (size_t(data[i + 1]) << 8)) % blob.size();
    if (data[i + 2] == 0)
      blob.resize(at);
    else
      blob[at] = static_cast<char>(blob[at] ^ data[i + 2]);
  }

  multisig_test::construction given = f.data;
  try
  {
    if (!cryptonote::parse_and_validate_tx_from_blob(blob, given.tx))
      return 0;
    multisig::signing::tx_builder_ringct_t signer;
    if (!given.init(signer, f.acct.keys_of({1}), true))
      return 0;
    rct::keyV c_0 = f.c_0, s = f.s;
    if (!signer.next_partial_sign(f.round->total_G, f.round->total_H, f.round->alpha[1],
                                  rct::sk2rct(f.acct.shares[1]), c_0, s))
      return 0;
    const bool finalized = multisig::signing::tx_builder_ringct_t::finalize_tx(given.sources, c_0, s, given.tx);
    // The blob as the initiator made it must come out signed, or the target
    // would be testing refusals only.
    if (size == 0 && !(finalized && multisig_test::clsags_verify(given.tx, given.sources)))
      abort();
  }
  catch (const std::exception &)
  {
  }
  return 0;
}
