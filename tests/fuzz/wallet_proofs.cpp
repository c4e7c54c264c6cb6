// Proof and signature texts come from other parties. The first byte picks
// the reader: a message signature through `verify`, the signature blocks
// of a spend proof for ring sizes the next bytes give, or a reserve proof
// payload through the binary or the legacy reader. None may crash, read
// past its input or throw anything but its own refusal; a payload that
// reads must write back to bytes that read to the same proof.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "misc_log_ex.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_proofs.h"
#include "wallet/wallet_errors.h"

namespace
{
  const tools::wallet2 &signer()
  {
    static const std::unique_ptr<tools::wallet2> w = [] {
      std::unique_ptr<tools::wallet2> made(new tools::wallet2(cryptonote::TESTNET));
      made->m_account.generate();
      return made;
    }();
    return *w;
  }

  bool same(const std::vector<tools::wallet2::reserve_proof_entry> &a,
            const std::vector<tools::wallet2::reserve_proof_entry> &b)
  {
    if (a.size() != b.size())
      return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].txid != b[i].txid || a[i].index_in_tx != b[i].index_in_tx || a[i].shared_secret != b[i].shared_secret ||
          a[i].key_image != b[i].key_image || !(a[i].shared_secret_signature == b[i].shared_secret_signature) ||
          !(a[i].key_image_signature == b[i].key_image_signature))
        return false;
    return true;
  }

  void round_trip(const std::vector<tools::wallet2::reserve_proof_entry> &entries,
                  const tools::proofs::reserve_proof_keys &keys)
  {
    std::string written;
    if (!tools::proofs::write_reserve_proof_payload(entries, keys, written))
      std::abort();
    std::vector<tools::wallet2::reserve_proof_entry> again;
    tools::proofs::reserve_proof_keys again_keys;
    if (!tools::proofs::read_reserve_proof_payload(written, again, again_keys) || !same(entries, again) ||
        again_keys != keys)
      std::abort();
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  el::ext::Loggers::setCategories("*:FATAL", true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  if (size < 1)
    return 0;
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  switch (data[0] % 4)
  {
  case 0:
  {
    const auto r = signer().verify("message", signer().get_address(), text);
    if (!r.valid && (r.version != 0 || r.old || r.type != 2))
      std::abort();
    break;
  }
  case 1:
  {
    // Up to four rings, their sizes in the first bytes.
    const size_t rings = text.empty() ? 0 : static_cast<unsigned char>(text[0]) % 5;
    if (text.size() < 1 + rings)
      return 0;
    std::vector<size_t> ring_sizes;
    for (size_t i = 0; i < rings; ++i)
      ring_sizes.push_back(static_cast<unsigned char>(text[1 + i]) % 17);
    std::vector<std::vector<crypto::signature>> signatures;
    try
    {
      if (tools::proofs::decode_spend_proof_signatures(text.substr(1 + rings), ring_sizes, signatures))
      {
        if (signatures.size() != ring_sizes.size())
          std::abort();
        for (size_t i = 0; i < rings; ++i)
          if (signatures[i].size() != ring_sizes[i])
            std::abort();
      }
    }
    catch (const tools::error::wallet_internal_error &)
    {
    }
    break;
  }
  case 2:
  {
    std::vector<tools::wallet2::reserve_proof_entry> entries;
    tools::proofs::reserve_proof_keys keys;
    if (tools::proofs::read_reserve_proof_payload(text, entries, keys))
      round_trip(entries, keys);
    break;
  }
  default:
  {
    std::vector<tools::wallet2::reserve_proof_entry> entries;
    tools::proofs::reserve_proof_keys keys;
    if (tools::proofs::read_legacy_reserve_proof_payload(text, entries, keys))
      round_trip(entries, keys);
    break;
  }
  }
  return 0;
}
