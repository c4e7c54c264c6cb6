// The imports of an offline exchange into a wallet with owned outputs, fed
// outside bytes: signed key images into the checked import (no daemon asked),
// and output records into the output import, through the whole file reader.
// The first byte, modulo 16, picks what is fed; the readers 0 to 3 take every
// value of their residue modulo 4 but 4 itself:
//   0  the input as signed key image records, after an offset byte and a
//      byte whose bits forget the wallet's key images so that the checks run;
//   1  the wallet's own signed key images with the input written over them
//      at an offset the next two bytes give;
//   2  the input as an output export body, read and imported;
//   3  the wallet's own output export body with the input written over it;
//   4  the input as the body of a whole output export file, sealed under the
//      wallet's view key as its view-only twin would seal it. It is picked
//      less often: the file's key comes from the view key by the slow hash,
//      twice for each input, which costs more than all the other readers.
// The wallet is put back after every input so that each meets the same one.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "quiet_logs.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_exports.h"
#include "wallet_tx_proof_fixture.h"

namespace
{
  using tx_proof_fixture::fixed_secret;
  using tx_proof_fixture::public_of;
  using signed_key_images = std::vector<std::pair<crypto::key_image, crypto::signature>>;

  constexpr size_t record_size = sizeof(crypto::key_image) + sizeof(crypto::signature);

  struct fixture
  {
    tools::wallet2 w{cryptonote::TESTNET, 1, true};
    std::string key_image_records, outputs_body;
    tools::wallet2::transfer_container transfers;
    std::unordered_map<crypto::key_image, size_t> key_images;
    std::unordered_map<crypto::public_key, size_t> pub_keys;
    std::unordered_map<crypto::public_key, cryptonote::subaddress_index> subaddresses;
    std::vector<std::vector<std::string>> labels;

    fixture()
    {
      fuzz::build_logs_but_write_none({"wallet.wallet2", "ringct", "cn", "serialization", "default"});
      w.m_account.generate(fixed_secret(1), true, false);
      const cryptonote::account_keys &keys = w.get_account().get_keys();
      w.m_account_public_address = keys.m_account_address;
      // A small window keeps each expansion an import asks for cheap.
      w.m_subaddress_lookahead_major = 2;
      w.m_subaddress_lookahead_minor = 3;
      w.setup_new_blockchain();

      // Three owned outputs, the second one at output index 1 of its
      // transaction and on a subaddress.
      for (std::uint8_t i = 0; i < 3; ++i)
      {
        const cryptonote::subaddress_index index{0, i == 1 ? 1u : 0u};
        const crypto::public_key spend_key =
            w.get_account().get_device().get_subaddress_spend_public_key(keys, index);
        const crypto::secret_key r = fixed_secret(10 + i);
        const crypto::public_key tx_pub = public_of(r);
        crypto::key_derivation derivation;
        crypto::generate_key_derivation(keys.m_account_address.m_view_public_key, r, derivation);
        const size_t out_index = i == 1 ? 1 : 0;
        crypto::public_key out_key;
        crypto::derive_public_key(derivation, out_index, spend_key, out_key);

        tools::wallet2::transfer_details td;
        td.m_tx.version = 2;
        td.m_tx.vout.resize(out_index + 1);
        cryptonote::set_tx_out(0, out_key, false, crypto::view_tag{}, td.m_tx.vout[out_index]);
        cryptonote::add_tx_pub_key_to_extra_bytes(td.m_tx.extra, tx_pub);
        td.m_txid = crypto::cn_fast_hash(&out_key, sizeof(out_key));
        td.m_internal_output_index = out_index;
        td.m_block_height = 10 + i;
        td.m_global_output_index = 100 + i;
        td.m_amount = 1000u * (i + 1);
        td.m_subaddr_index = index;
        cryptonote::keypair ephemeral;
        cryptonote::generate_key_image_helper(keys, w.m_subaddresses, out_key, tx_pub, {}, out_index, ephemeral,
                                              td.m_key_image, w.get_account().get_device());
        td.m_key_image_known = true;
        w.m_key_images[td.m_key_image] = w.m_transfers.size();
        w.m_pub_keys[out_key] = w.m_transfers.size();
        w.m_transfers.push_back(td);
      }

      for (const auto &record : w.export_key_images(true).second)
      {
        key_image_records.append(reinterpret_cast<const char *>(&record.first), sizeof(record.first));
        key_image_records.append(reinterpret_cast<const char *>(&record.second), sizeof(record.second));
      }
      auto outs = w.export_outputs(true);
      tools::exports::write_exported_outputs(
          tools::exports::exported_outputs(std::get<0>(outs), std::get<1>(outs), std::move(std::get<2>(outs))),
          outputs_body);

      transfers = w.m_transfers;
      key_images = w.m_key_images;
      pub_keys = w.m_pub_keys;
      subaddresses = w.m_subaddresses;
      labels = w.m_subaddress_labels;
    }

    std::string sealed_outputs(const std::string &body) const
    {
      const cryptonote::account_public_address &address = w.get_account().get_keys().m_account_address;
      std::string plain(reinterpret_cast<const char *>(&address.m_spend_public_key), sizeof(crypto::public_key));
      plain.append(reinterpret_cast<const char *>(&address.m_view_public_key), sizeof(crypto::public_key));
      return tools::exports::output_export_magic + w.encrypt_with_view_secret_key(plain + body);
    }

    void restore()
    {
      w.m_transfers = transfers;
      w.m_key_images = key_images;
      w.m_pub_keys = pub_keys;
      w.m_subaddresses = subaddresses;
      w.m_subaddress_labels = labels;
    }
  };

  std::string spliced(std::string body, const uint8_t *data, size_t size)
  {
    if (size < 2 || body.empty())
      return body;
    const size_t at = ((size_t(data[0]) << 8) | data[1]) % body.size();
    for (size_t i = 2; i < size && at + i - 2 < body.size(); ++i)
      body[at + i - 2] = static_cast<char>(data[i]);
    return body;
  }

  signed_key_images records_of(const std::string &bytes)
  {
    signed_key_images records(bytes.size() / record_size);
    for (size_t k = 0; k < records.size(); ++k)
    {
      std::memcpy(&records[k].first, bytes.data() + k * record_size, sizeof(crypto::key_image));
      std::memcpy(&records[k].second, bytes.data() + k * record_size + sizeof(crypto::key_image),
                  sizeof(crypto::signature));
    }
    return records;
  }

  // A refused import stores nothing: every transfer keeps its key image.
  void import_key_images(fixture &f, const signed_key_images &records, size_t offset, uint8_t forget)
  {
    for (size_t i = 0; i < f.w.m_transfers.size(); ++i)
      if (forget & (1u << i))
        f.w.m_transfers[i].m_key_image_known = false;
    std::vector<crypto::key_image> before;
    for (const auto &td : f.w.m_transfers)
      before.push_back(td.m_key_image);
    uint64_t spent = 0, unspent = 0;
    try
    {
      f.w.import_key_images(records, offset, spent, unspent, false);
    }
    catch (const std::exception &)
    {
      for (size_t i = 0; i < f.w.m_transfers.size(); ++i)
        if (f.w.m_transfers[i].m_key_image != before[i])
          __builtin_trap();
      return;
    }
    for (size_t k = 0; k < records.size(); ++k)
      if (f.w.m_transfers[offset + k].m_key_image != records[k].first || !f.w.m_transfers[offset + k].m_key_image_known)
        __builtin_trap();
  }

  // Whatever an import accepts leaves index maps that point into the list.
  void import_outputs(fixture &f, const std::string &body, bool whole_file)
  {
    size_t imported = 0;
    try
    {
      if (whole_file)
      {
        imported = f.w.import_outputs_from_str(f.sealed_outputs(body));
      }
      else
      {
        tools::exports::exported_outputs outputs;
        if (!tools::exports::read_exported_outputs(body, outputs))
          return;
        imported = f.w.import_outputs(outputs);
      }
    }
    catch (const std::exception &)
    {
      return;
    }
    if (imported != 0 && imported != f.w.m_transfers.size())
      __builtin_trap();
    for (const auto &entry : f.w.m_key_images)
      if (entry.second >= f.w.m_transfers.size())
        __builtin_trap();
    for (const auto &entry : f.w.m_pub_keys)
      if (entry.second >= f.w.m_transfers.size())
        __builtin_trap();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static fixture f;
  if (size == 0)
    return 0;
  const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  const unsigned pick = data[0] % 16;
  switch (pick == 4 ? 4 : pick % 4)
  {
  case 0:
    if (rest.size() >= 2)
      import_key_images(f, records_of(rest.substr(2)), static_cast<uint8_t>(rest[0]) % 4,
                        static_cast<uint8_t>(rest[1]));
    break;
  case 1:
    import_key_images(f, records_of(spliced(f.key_image_records, data + 1, size - 1)), 0, 0xff);
    break;
  case 2:
    import_outputs(f, rest, false);
    break;
  case 3:
    import_outputs(f, spliced(f.outputs_body, data + 1, size - 1), false);
    break;
  case 4:
    import_outputs(f, rest, true);
    break;
  }
  f.restore();
  return 0;
}
