// The readers of the multisig export and multisig transaction set bodies, as
// they are once deciphered, fed outside bytes; then the same bytes sealed
// under the view key of a finished 2-of-3 signer, so that they get past the
// files' signatures into the import and the set checks. The first byte picks
// what is fed:
//   0, 1  an export body, binary or legacy;
//   2, 3  a set body, binary or legacy;
//   4     an export of this group (header of the account and a signer
//         picked by the next byte, the rest as body) through the import;
//   5     a set whose body is the rest, through the set reader.
// Bit 3 of the first byte turns the deprecated forms on for 4 and 5.
// Bit 4 makes 4 build its records from the rest, so that the import gets
// past the signer and subgroup checks to the key images it installs: one
// byte of flags, then records, each a byte giving its number of partial key
// images (bits 0-1) and of nonce pairs (bits 2-3), and 32 bytes per point,
// read as the scalar times G, all under the header's signer. With flag bit 0
// the second record gives the second output the first one's key image.
// Whatever a binary reader accepts must write out and read back the same,
// and whatever the import accepts leaves each key image to one transfer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto-ops.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "fuzz_input_reader.h"
#include "quiet_logs.h"
#include "ringct/rctOps.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_multisig_bodies.h"

namespace
{
  using tools::wallet2;

  void info_body(const std::string &body)
  {
    std::vector<wallet2::multisig_info> records;
    if (!tools::multisig_files::read_info_body(body, records))
      return;
    std::string written;
    if (!tools::multisig_files::write_info_body(records, written))
      __builtin_trap();
    std::vector<wallet2::multisig_info> back;
    if (!tools::multisig_files::read_info_body(written, back) || back.size() != records.size())
      __builtin_trap();
    for (size_t i = 0; i < records.size(); ++i)
      if (!(back[i].m_signer_public_key == records[i].m_signer_public_key) ||
          back[i].m_lr_pairs.size() != records[i].m_lr_pairs.size() ||
          back[i].m_partial_key_images != records[i].m_partial_key_images)
        __builtin_trap();
  }

  void portable_info_body(const std::string &body)
  {
    std::vector<wallet2::multisig_info> records;
    try
    {
      tools::multisig_files::read_portable_info_body(body, records);
    }
    catch (...)
    {
    }
  }

  void set_body(const std::string &body)
  {
    wallet2::multisig_tx_set set;
    if (!tools::multisig_files::read_tx_set_body(body, set))
      return;
    std::string written;
    if (!tools::multisig_files::write_tx_set_body(set, written))
      __builtin_trap();
    wallet2::multisig_tx_set back;
    if (!tools::multisig_files::read_tx_set_body(written, back) || back.m_ptx.size() != set.m_ptx.size() ||
        back.m_signers != set.m_signers)
      __builtin_trap();
  }

  void portable_set_body(const std::string &body)
  {
    wallet2::multisig_tx_set set;
    tools::multisig_files::read_portable_tx_set_body(body, set);
  }

  std::vector<std::string> others(const std::vector<std::string> &msgs, size_t i)
  {
    std::vector<std::string> out;
    for (size_t j = 0; j < msgs.size(); ++j)
      if (j != i)
        out.push_back(msgs[j]);
    return out;
  }

  // A 2-of-3 group made once; the first signer reads.
  struct group
  {
    group()
    {
      const larch::wipeable_string pw("fuzz");
      for (int i = 0; i < 3; ++i)
      {
        ws.emplace_back(new wallet2(cryptonote::TESTNET, 1, true));
        ws.back()->generate("", pw);
      }
      std::vector<std::string> msgs;
      for (auto &w : ws)
        msgs.push_back(w->get_multisig_first_kex_msg());
      std::vector<std::string> next;
      for (size_t i = 0; i < ws.size(); ++i)
        next.push_back(ws[i]->make_multisig(pw, others(msgs, i), 2));
      for (int round = 0; round < 4; ++round)
      {
        bool ready = false;
        ws[0]->multisig(&ready);
        if (ready)
          break;
        msgs = next;
        next.clear();
        for (size_t i = 0; i < ws.size(); ++i)
          next.push_back(ws[i]->exchange_multisig_keys(pw, others(msgs, i)));
      }
      for (auto &w : ws)
        signers.push_back(w->get_multisig_signer_public_key());
      hold_two_outputs(*ws[0]);
      // As a cold signer runs: the import has no chain to scan again, and
      // the held transfers stay for the next input.
      ws[0]->set_offline(true);
      held = ws[0]->m_transfers;
    }

    // Two outputs of the group in one transaction, found but not yet
    // covered by any import.
    static void hold_two_outputs(wallet2 &w)
    {
      const cryptonote::account_keys &keys = w.get_account().get_keys();
      crypto::public_key tx_pub;
      crypto::secret_key tx_sec;
      crypto::generate_keys(tx_pub, tx_sec);
      cryptonote::transaction_prefix tx;
      tx.version = 2;
      cryptonote::add_tx_pub_key_to_extra_bytes(tx.extra, tx_pub);
      crypto::key_derivation derivation;
      if (!crypto::generate_key_derivation(keys.m_account_address.m_view_public_key, tx_sec, derivation))
        __builtin_trap();
      for (size_t i = 0; i < 2; ++i)
      {
        crypto::public_key out_key;
        if (!crypto::derive_public_key(derivation, i, keys.m_account_address.m_spend_public_key, out_key))
          __builtin_trap();
        cryptonote::tx_out out;
        cryptonote::set_tx_out(0, out_key, false, crypto::view_tag{}, out);
        tx.vout.push_back(out);
      }
      for (size_t i = 0; i < 2; ++i)
      {
        wallet2::transfer_details td;
        td.m_tx = tx;
        td.m_internal_output_index = i;
        td.m_key_image_partial = true;
        w.m_transfers.push_back(td);
      }
    }

    void reset_held()
    {
      wallet2 &w = *ws[0];
      w.m_transfers = held;
      w.m_key_images.clear();
      w.m_multisig_rescan_info.clear();
      w.m_multisig_rescan_k.clear();
    }

    std::vector<std::unique_ptr<wallet2>> ws;
    std::vector<crypto::public_key> signers;
    wallet2::transfer_container held;
  };

  group &the_group()
  {
    static group g;
    return g;
  }

  rct::key point_of(fuzz_input::reader &in)
  {
    rct::key k{};
    const std::string bytes = in.bytes(sizeof(k.bytes));
    std::memcpy(k.bytes, bytes.data(), bytes.size());
    sc_reduce32(k.bytes);
    return rct::scalarmultBaseKey(k);
  }

  // The records of a steered export, as the comment at the top reads them.
  std::string built_body(wallet2 &w, const crypto::public_key &signer, const std::string &spec)
  {
    fuzz_input::reader in(reinterpret_cast<const uint8_t *>(spec.data()), spec.size());
    const uint8_t flags = in.byte();
    std::vector<wallet2::multisig_info> records;
    while (!in.empty())
    {
      const uint8_t shape = in.byte();
      wallet2::multisig_info record;
      record.m_signer_public_key = signer;
      for (int i = 0; i < (shape & 3); ++i)
        record.m_partial_key_images.push_back(rct::rct2ki(point_of(in)));
      for (int i = 0; i < ((shape >> 2) & 3); ++i)
      {
        const rct::key L = point_of(in);
        record.m_lr_pairs.push_back({L, point_of(in)});
      }
      records.push_back(record);
    }
    if ((flags & 1) && records.size() >= 2 && w.m_transfers.size() >= 2)
    {
      rct::key first, second;
      for (size_t t = 0; t < 2; ++t)
      {
        w.m_transfers[t].m_multisig_info = {records[t]};
        (t == 0 ? first : second) = rct::ki2rct(w.get_multisig_composite_key_image(t));
        w.m_transfers[t].m_multisig_info.clear();
      }
      rct::key delta;
      rct::subKeys(delta, first, second);
      records[1].m_partial_key_images.push_back(rct::rct2ki(delta));
    }
    std::string body;
    if (!tools::multisig_files::write_info_body(records, body))
      __builtin_trap();
    return body;
  }

  void key_images_each_to_one_transfer(const wallet2 &w)
  {
    for (size_t t = 0; t < w.m_transfers.size(); ++t)
    {
      const wallet2::transfer_details &td = w.m_transfers[t];
      if (!td.m_key_image_known || td.m_key_image_partial)
        continue;
      const auto it = w.m_key_images.find(td.m_key_image);
      if (it == w.m_key_images.end() || it->second != t)
        __builtin_trap();
    }
  }

  void sealed_export(const std::string &rest, bool deprecated, bool steered)
  {
    if (rest.empty())
      return;
    group &g = the_group();
    g.reset_held();
    wallet2 &w = *g.ws[0];
    w.load_deprecated_formats(deprecated);
    const cryptonote::account_public_address address = w.get_address();
    const crypto::public_key &signer = g.signers[static_cast<uint8_t>(rest[0]) % 3];
    std::string plain(reinterpret_cast<const char *>(&address.m_spend_public_key), 32);
    plain.append(reinterpret_cast<const char *>(&address.m_view_public_key), 32);
    plain.append(reinterpret_cast<const char *>(&signer), 32);
    if (steered)
      plain += built_body(w, signer, rest.substr(1));
    else
      plain.append(rest, 1, std::string::npos);
    const std::string text = tools::multisig_files::export_magic + w.encrypt_with_view_secret_key(plain, true);
    try
    {
      w.import_multisig({text}, false);
    }
    catch (const std::exception &)
    {
      return;
    }
    key_images_each_to_one_transfer(w);
  }

  void sealed_set(const std::string &body, bool deprecated)
  {
    wallet2 &w = *the_group().ws[0];
    w.load_deprecated_formats(deprecated);
    wallet2::multisig_tx_set set;
    w.parse_multisig_tx_from_str(tools::multisig_files::tx_set_magic + w.encrypt_with_view_secret_key(body, true),
                                 set);
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::build_logs_but_write_none({"wallet.wallet2", "multisig", "serialization"});
  the_group();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  const std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  const bool deprecated = (data[0] & 0x08) != 0;
  switch ((data[0] & 0x07) % 6)
  {
  case 0:
    info_body(rest);
    break;
  case 1:
    portable_info_body(rest);
    break;
  case 2:
    set_body(rest);
    break;
  case 3:
    portable_set_body(rest);
    break;
  case 4:
    sealed_export(rest, deprecated, (data[0] & 0x10) != 0);
    break;
  default:
    sealed_set(rest, deprecated);
    break;
  }
  return 0;
}
