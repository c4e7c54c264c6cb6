// Both transaction set readers of a wallet with owned outputs, fed outside
// bytes. The bytes are sealed under the wallet's own view key, as its offline
// twin would, so that they get past the file's signature to the body reader,
// the checks of the transactions and the key-image import. The first byte
// picks what is fed:
//   0, 1  the input as the whole body of an unsigned or a signed set;
//   2, 3  a real unsigned or signed body of this wallet with the input
//         written over it at an offset the next two bytes give;
//   4, 5  the input as the whole file after the magic (version byte
//         included), with the deprecated forms enabled.
// A signed set that is read may change the wallet; it is put back after
// every input so that each input meets the same wallet.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "crypto/chacha.h"
#include "crypto/crypto.h"
#include "crypto/hash.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "quiet_logs.h"
#include "ringct/rctOps.h"
#include "serialization/serialization.h"
#include "wallet/wallet2.h"
#include "wallet/wallet2_tx_sets.h"
#include "wallet_tx_proof_fixture.h"

namespace
{
  constexpr uint64_t coin = 1000000000000ull;

  using tx_proof_fixture::fixed_secret;
  using tx_proof_fixture::public_of;

  struct fixture
  {
    tools::wallet2 w{cryptonote::TESTNET, 1, true};
    crypto::chacha_key key;
    std::string unsigned_body, signed_body;
    tools::wallet2::transfer_container transfers;
    std::unordered_map<crypto::key_image, size_t> key_images;
    std::unordered_map<crypto::public_key, size_t> pub_keys;

    fixture()
    {
      fuzz::build_logs_but_write_none({"wallet.wallet2", "wallet.tx_builder", "cn", "ringct"});
      w.m_account.generate(fixed_secret(1), true, false);
      const cryptonote::account_keys &keys = w.get_account().get_keys();
      w.m_account_public_address = keys.m_account_address;
      w.setup_new_blockchain();
      crypto::generate_chacha_key(&keys.m_view_secret_key, sizeof(keys.m_view_secret_key), key, 1);

      // Three owned outputs, each the only output of its transaction.
      std::vector<cryptonote::tx_source_entry> sources;
      for (std::uint8_t i = 0; i < 3; ++i)
      {
        const crypto::secret_key r = fixed_secret(10 + i);
        const crypto::public_key tx_pub = public_of(r);
        crypto::key_derivation derivation;
        crypto::generate_key_derivation(keys.m_account_address.m_view_public_key, r, derivation);
        crypto::public_key out_key;
        crypto::derive_public_key(derivation, 0, keys.m_account_address.m_spend_public_key, out_key);
        crypto::view_tag tag;
        crypto::derive_view_tag(derivation, 0, tag);

        tools::wallet2::transfer_details td;
        td.m_tx.version = 2;
        cryptonote::tx_out out;
        cryptonote::set_tx_out(0, out_key, true, tag, out);
        td.m_tx.vout.push_back(out);
        cryptonote::add_tx_pub_key_to_extra_bytes(td.m_tx.extra, tx_pub);
        td.m_txid = crypto::cn_fast_hash(&out_key, sizeof(out_key));
        td.m_block_height = 10 + i;
        td.m_global_output_index = 100 + 10 * i;
        td.m_amount = (i + 1) * coin;
        td.m_rct = true;
        td.m_mask = rct::sk2rct(fixed_secret(20 + i));
        cryptonote::keypair ephemeral;
        cryptonote::generate_key_image_helper(keys, w.m_subaddresses, out_key, tx_pub, {}, 0, ephemeral,
                                              td.m_key_image, w.get_account().get_device());
        td.m_key_image_known = true;
        w.m_key_images[td.m_key_image] = w.m_transfers.size();
        w.m_pub_keys[out_key] = w.m_transfers.size();
        w.m_transfers.push_back(td);

        cryptonote::tx_source_entry src;
        const rct::key decoy_commitment = rct::commit(5 * coin, rct::sk2rct(fixed_secret(30 + i)));
        src.outputs = {{td.m_global_output_index - 1, {rct::pk2rct(public_of(fixed_secret(40 + i))), decoy_commitment}},
                       {td.m_global_output_index, {rct::pk2rct(out_key), rct::commit(td.m_amount, td.m_mask)}}};
        src.real_output = 1;
        src.real_out_tx_key = tx_pub;
        src.real_output_in_tx_index = 0;
        src.amount = td.m_amount;
        src.rct = true;
        src.mask = td.m_mask;
        sources.push_back(src);
      }

      // One planned transaction spending the first two to another account.
      tools::wallet2::tx_construction_data cd;
      cd.sources = {sources[0], sources[1]};
      cd.selected_transfers = {0, 1};
      cryptonote::tx_destination_entry to;
      to.amount = coin;
      to.addr.m_spend_public_key = public_of(fixed_secret(50));
      to.addr.m_view_public_key = public_of(fixed_secret(51));
      cd.change_dts.amount = 3 * coin - coin - coin / 100;
      cd.change_dts.addr = keys.m_account_address;
      cd.splitted_dsts = {to, cd.change_dts};
      cd.dests = {to};
      cd.use_rct = true;
      cd.rct_config = {3, 4}; // padded Bulletproofs+, as the planner asks
      cd.use_view_tags = true;
      cd.subaddr_indices = {0};
      tools::wallet2::unsigned_tx_set set;
      set.txes = {cd};
      set.new_transfers = std::make_tuple(uint64_t(3), uint64_t(3), std::vector<tools::wallet2::exported_transfer_details>());
      serialization::to_binary(set, unsigned_body);
      try
      {
        std::vector<tools::wallet2::pending_tx> kept;
        tools::wallet2::signed_tx_set signed_set;
        if (w.sign_tx(set, kept, signed_set))
          serialization::to_binary(signed_set, signed_body);
      }
      catch (...)
      {
        // The templates of modes 2 and 3 then reach less deep; the reader
        // is still fed.
      }
      transfers = w.m_transfers;
      key_images = w.m_key_images;
      pub_keys = w.m_pub_keys;
    }

    // What the offline twin writes: nonce, cipher text, signature.
    std::string seal(const std::string &magic, const std::string &body) const
    {
      const crypto::chacha_iv iv{};
      std::string out = magic + tools::tx_sets::current_version;
      const size_t head = out.size();
      out.append(reinterpret_cast<const char *>(&iv), sizeof(iv));
      out.resize(head + sizeof(iv) + body.size());
      crypto::chacha20(body.data(), body.size(), key, iv, &out[head + sizeof(iv)]);
      crypto::hash hash;
      crypto::cn_fast_hash(out.data() + head, out.size() - head, hash);
      const cryptonote::account_keys &keys = w.get_account().get_keys();
      crypto::signature signature;
      crypto::generate_signature(hash, public_of(keys.m_view_secret_key), keys.m_view_secret_key, signature);
      out.append(reinterpret_cast<const char *>(&signature), sizeof(signature));
      return out;
    }

    void restore()
    {
      w.m_transfers = transfers;
      w.m_key_images = key_images;
      w.m_pub_keys = pub_keys;
      w.m_cold_key_images.clear();
      w.load_deprecated_formats(false);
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

  void read_unsigned(fixture &f, const std::string &text)
  {
    tools::wallet2::unsigned_tx_set set;
    if (!f.w.parse_unsigned_tx_from_str(text, set))
      return;
    std::string again;
    if (!serialization::to_binary(set, again))
      __builtin_trap();
  }

  void read_signed(fixture &f, const std::string &text)
  {
    std::vector<tools::wallet2::pending_tx> ptx;
    size_t shown = 0;
    const bool read = f.w.parse_tx_from_str(text, ptx, [&](const tools::wallet2::signed_tx_set &s) {
      shown = s.ptx.size();
      return true;
    });
    if (read && ptx.size() != shown)
      __builtin_trap();
    if (!read && !ptx.empty())
      __builtin_trap();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static fixture f;
  if (size == 0)
    return 0;
  const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  const std::string &um = tools::tx_sets::unsigned_magic, &sm = tools::tx_sets::signed_magic;
  switch (data[0] % 6)
  {
  case 0:
    read_unsigned(f, f.seal(um, rest));
    break;
  case 1:
    read_signed(f, f.seal(sm, rest));
    break;
  case 2:
    read_unsigned(f, f.seal(um, spliced(f.unsigned_body, data + 1, size - 1)));
    break;
  case 3:
    read_signed(f, f.seal(sm, spliced(f.signed_body, data + 1, size - 1)));
    break;
  case 4:
    f.w.load_deprecated_formats(true);
    read_unsigned(f, um + rest);
    break;
  default:
    f.w.load_deprecated_formats(true);
    read_signed(f, sm + rest);
    break;
  }
  f.restore();
  return 0;
}
