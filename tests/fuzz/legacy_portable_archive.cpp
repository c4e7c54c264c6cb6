// Legacy archives come from old wallet files and from other parties (transaction
// sets, exports, reserve proofs). Any input must either load or be refused with
// the archive library's exception: no other exception, no allocation sized by a
// stored count, no read past the input.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/binary_iarchive.hpp>

#include "cryptonote_basic/legacy_chain_types.h"
#include "ringct/legacy_rct_types.h"
#include "serialization/legacy/native_archive.h"
#include "serialization/legacy/portable_binary_iarchive.h"
#include "serialization/legacy/unordered_containers.h"

namespace
{
  // The encoding of the curve's neutral point: y = 1 in little-endian order, so byte 0 is 1 and
  // the other 31 are zero.
  rct::key identity()
  {
    rct::key k{};
    k.bytes[0] = 1;
    return k;
  }

  // Whatever loaded, the commitments-only rule must hold.
  void check_out_pk(const rct::rctSigBase &rv)
  {
    // Only dest is compared; the mask may be whatever the input gave. An empty outPk passes.
    for (const rct::ctkey &k : rv.outPk)
      if (!(k.dest == identity()))
        abort();
  }

  // Runs body on an archive over bytes. Only archive_exception counts as a refusal: anything else,
  // such as std::bad_alloc or std::length_error, leaves the fuzz entry point uncaught and ends the
  // process, which is how the fuzzer learns of it.
  template <class Archive, class F>
  void load(const std::string &bytes, F &&body)
  {
    std::istringstream is(bytes);
    try
    {
      // This must precede the constructor below, which reads the archive header from the same
      // stream. Both stand inside the try, so a bad header is an ordinary refusal.
      if constexpr (std::is_same<Archive, boost::archive::binary_iarchive>::value)
        serialization::legacy::check_native_signature(is);
      Archive ar(is);
      body(ar);
    }
    catch (const boost::archive::archive_exception &)
    {
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  const std::string bytes(reinterpret_cast<const char *>(data + 1), size - 1);
  using portable = boost::archive::portable_binary_iarchive;
  using native = boost::archive::binary_iarchive;

  // The first byte only picks the case and is not part of the archive: 8 gives 8 % 6 = 2, a native
  // transaction read from the second byte on.
  switch (data[0] % 6)
  {
  case 0:
    load<portable>(bytes, [](portable &ar) {
      cryptonote::transaction tx;
      ar >> tx;
      check_out_pk(tx.rct_signatures);
    });
    break;
  case 1:
    load<portable>(bytes, [](portable &ar) {
      rct::rctSig rv;
      ar >> rv;
      check_out_pk(rv);
    });
    break;
  case 2:
    load<native>(bytes, [](native &ar) {
      cryptonote::transaction tx;
      ar >> tx;
      check_out_pk(tx.rct_signatures);
    });
    break;
  case 3:
    load<portable>(bytes, [](portable &ar) {
      std::vector<cryptonote::tx_source_entry> sources;
      std::vector<cryptonote::tx_destination_entry> destinations;
      rct::multisig_out out;
      rct::RCTConfig config;
      // The values share one stream, so a later one is reached only when those before it loaded.
      ar >> sources >> destinations >> out >> config;
    });
    break;
  case 4:
    load<portable>(bytes, [](portable &ar) {
      std::unordered_map<crypto::hash, std::vector<crypto::secret_key>> keys;
      std::unordered_multimap<crypto::hash, std::string> notes;
      std::unordered_set<rct::key> set;
      std::unordered_map<crypto::public_key, crypto::signature> proofs;
      ar >> keys >> notes >> set >> proofs;
    });
    break;
  // Reached only for remainder 5.
  default:
    load<native>(bytes, [](native &ar) {
      std::unordered_map<std::string, std::string> attributes;
      std::vector<cryptonote::tx_destination_entry> destinations;
      rct::rctSigBase base;
      rct::rctSigPrunable prunable;
      ar >> attributes >> destinations >> base >> prunable;
      // Skipped when any of the four reads throws, the prunable part included.
      check_out_pk(base);
    });
    break;
  }
  return 0;
}
