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
// Whatever a binary reader accepts must write out and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quiet_logs.h"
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
    }
    std::vector<std::unique_ptr<wallet2>> ws;
    std::vector<crypto::public_key> signers;
  };

  group &the_group()
  {
    static group g;
    return g;
  }

  void sealed_export(const std::string &rest, bool deprecated)
  {
    if (rest.empty())
      return;
    group &g = the_group();
    wallet2 &w = *g.ws[0];
    w.load_deprecated_formats(deprecated);
    const cryptonote::account_public_address address = w.get_address();
    std::string plain(reinterpret_cast<const char *>(&address.m_spend_public_key), 32);
    plain.append(reinterpret_cast<const char *>(&address.m_view_public_key), 32);
    plain.append(reinterpret_cast<const char *>(&g.signers[static_cast<uint8_t>(rest[0]) % 3]), 32);
    plain.append(rest, 1, std::string::npos);
    const std::string text = tools::multisig_files::export_magic + w.encrypt_with_view_secret_key(plain, true);
    try
    {
      w.import_multisig({text}, false);
    }
    catch (const std::exception &)
    {
    }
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
    sealed_export(rest, deprecated);
    break;
  default:
    sealed_set(rest, deprecated);
    break;
  }
  return 0;
}
