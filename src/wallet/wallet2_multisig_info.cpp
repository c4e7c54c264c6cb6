// The multisig info exchange. No signer alone can make the key image of an
// owned output, so each one exports its partial key images of every output
// together with fresh nonce commitments; an importer with enough of them
// installs the full key images, keeps the others' commitments for signing,
// and re-synchronises from the first output whose key image was partial so
// that spends of it are seen. An import that cannot re-synchronise changes
// nothing it would need the chain to bring back.
//
// An export is read from outside bytes: its cipher proves only that it comes
// from a holder of the shared view key, so every point in it is checked to
// lie in the main subgroup, and every signer it names must be one of the
// wallet's, before anything of it is kept.
#include "wallet/wallet2.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "common/combinator.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "memwipe.h"
#include "misc_log_ex.h"
#include "multisig/multisig.h"
#include "ringct/rctOps.h"
#include "serialization/binary_archive.h"
#include "wallet/wallet2_multisig_bodies.h"
#include "wallet/wallet_errors.h"
#include "wipeable_string.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    void wipe_nonces(std::vector<rct::key> &nonces)
    {
      if (!nonces.empty())
        memwipe(nonces.data(), nonces.size() * sizeof(rct::key));
    }

    void wipe_nonce_lists(std::vector<std::vector<rct::key>> &lists)
    {
      for (std::vector<rct::key> &nonces : lists)
        wipe_nonces(nonces);
    }

    struct nonce_lists_wiped_on_exit
    {
      std::vector<std::vector<rct::key>> &lists;
      ~nonce_lists_wiped_on_exit() { wipe_nonce_lists(lists); }
    };

    bool key_less(const crypto::public_key &a, const crypto::public_key &b)
    {
      return std::memcmp(&a, &b, sizeof(crypto::public_key)) < 0;
    }

    // One accepted export: the signer its header names and its records.
    struct info_source
    {
      crypto::public_key signer;
      std::vector<wallet2::multisig_info> records;
    };

    // What an import changes, kept while it detaches and scans again: the
    // wallet's cache as its file holds it, and the rescan lists. The old
    // nonce lists move in here, and are wiped unless restore() gives them
    // back.
    class import_undo
    {
    public:
      explicit import_undo(wallet2 &w) : m_wallet(w), m_rescan_info(w.m_multisig_rescan_info)
      {
        size_t size = 0;
        WALLET_THROW_IF(!wallet2_detail::measure_cache_body(w, size), error::wallet_internal_error,
                        "Failed to keep the wallet's state for the multisig import");
        m_cache.resize(size);
        WALLET_THROW_IF(!wallet2_detail::write_cache_body(w, m_cache.data(), size), error::wallet_internal_error,
                        "Failed to keep the wallet's state for the multisig import");
        m_rescan_k.swap(w.m_multisig_rescan_k);
      }
      ~import_undo() { wipe_nonce_lists(m_rescan_k); }
      import_undo(const import_undo &) = delete;
      import_undo &operator=(const import_undo &) = delete;

      void restore()
      {
        binary_archive<false> ar(m_cache.data(), m_cache.size());
        if (!m_wallet.serialize(ar) || !ar.good() || !ar.eof())
          MERROR("Failed to restore the wallet's state after a failed multisig import");
        m_wallet.m_multisig_rescan_info = m_rescan_info;
        wipe_nonce_lists(m_wallet.m_multisig_rescan_k);
        m_wallet.m_multisig_rescan_k.swap(m_rescan_k);
      }

    private:
      wallet2 &m_wallet;
      larch::wipeable_string m_cache;
      std::vector<std::vector<wallet2::multisig_info>> m_rescan_info;
      std::vector<std::vector<rct::key>> m_rescan_k;
    };

    // The key image of `td` with the others' partial key images of `infos`:
    // the wallet's own part plus each distinct partial image.
    crypto::key_image composite_key_image(const wallet2 &w, const wallet2::transfer_details &td,
                                          const std::vector<wallet2::multisig_info> &infos)
    {
      const crypto::public_key tx_key = w.get_tx_pub_key_from_received_outs(td);
      const std::vector<crypto::public_key> additional_tx_keys =
          cryptonote::get_additional_tx_pub_keys_from_extra(td.m_tx);
      std::vector<crypto::key_image> pkis;
      for (const wallet2::multisig_info &info : infos)
        pkis.insert(pkis.end(), info.m_partial_key_images.begin(), info.m_partial_key_images.end());
      crypto::key_image ki;
      const bool made = multisig::generate_multisig_composite_key_image(
          w.get_account().get_keys(), w.m_subaddresses, td.get_public_key(), tx_key, additional_tx_keys,
          td.m_internal_output_index, pkis, ki);
      WALLET_THROW_IF(!made, error::wallet_internal_error, "Failed to generate key image");
      return ki;
    }
  }

  cryptonote::blobdata wallet2::export_multisig()
  {
    const crypto::public_key signer = get_multisig_signer_public_key();
    const cryptonote::account_keys &keys = get_account().get_keys();
    // Two nonces per input for every group of signers the others may form.
    const uint64_t pairs_per_output =
        2 * tools::combinations_count(static_cast<uint32_t>(m_multisig_signers.size() - m_multisig_threshold),
                                      static_cast<uint32_t>(m_multisig_signers.size() - 1));

    std::vector<multisig_info> records(m_transfers.size());
    for (size_t n = 0; n < m_transfers.size(); ++n)
    {
      transfer_details &td = m_transfers[n];
      const crypto::public_key out_key = td.get_public_key();
      // A new export makes every commitment published before it worthless.
      wipe_nonces(td.m_multisig_k);
      td.m_multisig_k.clear();

      multisig_info &info = records[n];
      info.m_partial_key_images.resize(keys.m_multisig_keys.size());
      for (size_t j = 0; j < keys.m_multisig_keys.size(); ++j)
        CHECK_AND_ASSERT_THROW_MES(
            multisig::generate_multisig_key_image(keys, j, out_key, info.m_partial_key_images[j]),
            "Failed to generate key image");
      info.m_lr_pairs.reserve(pairs_per_output);
      for (uint64_t p = 0; p < pairs_per_output; ++p)
      {
        td.m_multisig_k.push_back(rct::skGen());
        rct::multisig_kLRki kLRki = get_multisig_kLRki(n, td.m_multisig_k.back());
        info.m_lr_pairs.push_back({kLRki.L, kLRki.R});
        memwipe(&kLRki.k, sizeof(kLRki.k));
      }
      info.m_signer_public_key = signer;
    }

    std::string body;
    CHECK_AND_ASSERT_THROW_MES(multisig_files::write_info_body(records, body), "Failed to serialize multisig data");

    std::string plaintext;
    plaintext.reserve(multisig_files::export_header_size + body.size());
    plaintext.append(reinterpret_cast<const char *>(&keys.m_account_address.m_spend_public_key),
                     sizeof(crypto::public_key));
    plaintext.append(reinterpret_cast<const char *>(&keys.m_account_address.m_view_public_key),
                     sizeof(crypto::public_key));
    plaintext.append(reinterpret_cast<const char *>(&signer), sizeof(crypto::public_key));
    plaintext += body;
    return multisig_files::export_magic + encrypt_with_view_secret_key(plaintext, true);
  }

  size_t wallet2::import_multisig(std::vector<cryptonote::blobdata> blobs, bool refresh)
  {
    CHECK_AND_ASSERT_THROW_MES(m_multisig, "Wallet is not multisig");

    // The previous import's data is still in place while this refresh
    // re-adds the transfers it covered.
    if (refresh && !m_multisig_rescan_k.empty() && !m_multisig_rescan_info.empty())
      this->refresh(false);

    const crypto::public_key own_signer = get_multisig_signer_public_key();
    const cryptonote::account_public_address &address = get_account().get_keys().m_account_address;
    std::vector<info_source> sources;
    std::unordered_set<crypto::public_key> seen_signers;
    for (const cryptonote::blobdata &blob : blobs)
    {
      const std::string &magic = multisig_files::export_magic;
      WALLET_THROW_IF(blob.size() < magic.size() || blob.compare(0, magic.size(), magic) != 0,
                      error::wallet_internal_error, "Bad multisig info file magic in ");
      const std::string plaintext = decrypt_with_view_secret_key(blob.substr(magic.size()), true);
      WALLET_THROW_IF(plaintext.size() < multisig_files::export_header_size, error::wallet_internal_error,
                      "Bad data size");
      crypto::public_key spend, view, signer;
      memcpy(&spend, plaintext.data(), sizeof(spend));
      memcpy(&view, plaintext.data() + 32, sizeof(view));
      memcpy(&signer, plaintext.data() + 64, sizeof(signer));
      WALLET_THROW_IF(spend != address.m_spend_public_key || view != address.m_view_public_key,
                      error::wallet_internal_error, "Multisig info is for a different account");
      if (signer == own_signer)
      {
        MINFO("Multisig info from this wallet ignored");
        continue;
      }
      if (!seen_signers.insert(signer).second)
      {
        MINFO("Duplicate multisig info ignored");
        continue;
      }

      info_source source{signer, {}};
      const std::string body = plaintext.substr(multisig_files::export_header_size);
      if (!multisig_files::read_info_body(body, source.records))
      {
        CHECK_AND_ASSERT_THROW_MES(m_load_deprecated_formats, "Failed to load output data");
        multisig_files::read_portable_info_body(body, source.records);
      }
      // A point with a torsion part would let the exporter steer the key
      // image or the signature it helps make.
      for (const multisig_info &record : source.records)
      {
        for (const multisig_info::LR &lr : record.m_lr_pairs)
          CHECK_AND_ASSERT_THROW_MES(rct::isInMainSubgroup(lr.m_L) && rct::isInMainSubgroup(lr.m_R),
                                     "Multisig value is not in the main subgroup");
        for (const crypto::key_image &pki : record.m_partial_key_images)
          CHECK_AND_ASSERT_THROW_MES(rct::isInMainSubgroup(rct::ki2rct(pki)),
                                     "Multisig partial key image is not in the main subgroup");
      }
      MINFO(source.records.size() << " outputs found");
      sources.push_back(std::move(source));
    }

    CHECK_AND_ASSERT_THROW_MES(m_multisig_signers.size() >= sources.size() + 1 &&
                                   sources.size() + 1 >= m_multisig_threshold,
                               "Wrong number of multisig sources");

    // The own nonces of every transfer, then those the last import kept for
    // transfers a detach took away and a refresh has not brought back yet.
    std::vector<std::vector<rct::key>> k;
    nonce_lists_wiped_on_exit wipe_k{k};
    k.reserve(std::max(m_transfers.size(), m_multisig_rescan_k.size()));
    for (const transfer_details &td : m_transfers)
      k.push_back(td.m_multisig_k);
    for (size_t t = m_transfers.size(); t < m_multisig_rescan_k.size(); ++t)
      k.push_back(m_multisig_rescan_k[t]);

    size_t n = k.size();
    for (const info_source &source : sources)
      n = std::min(n, source.records.size());
    if (!sources.empty() && n == 0)
      return 0;
    if (sources.empty() && k.empty())
      return 0;

    // The header names the signer that the importer skipped or counted, so
    // the records must name the same one: otherwise one signer could count
    // twice under two names.
    for (const info_source &source : sources)
    {
      const crypto::public_key &named = source.records.front().m_signer_public_key;
      CHECK_AND_ASSERT_THROW_MES(std::find(m_multisig_signers.begin(), m_multisig_signers.end(), named) !=
                                     m_multisig_signers.end(),
                                 "Signer is not a member of this multisig wallet");
      for (size_t t = 0; t < n; ++t)
        CHECK_AND_ASSERT_THROW_MES(source.records[t].m_signer_public_key == source.signer,
                                   "Mismatched signers in imported multisig info");
    }

    for (info_source &source : sources)
      source.records.resize(n);
    std::sort(sources.begin(), sources.end(), [](const info_source &a, const info_source &b) {
      return key_less(a.records.front().m_signer_public_key, b.records.front().m_signer_public_key);
    });

    // The others' partial key images decide the key images installed. Two
    // outputs given one would share its entry in the key-image map, and the
    // spend of either would mark the other spent: only a lying co-signer
    // makes that, as distinct outputs have distinct key images. The key
    // images the records do not replace count as well.
    std::unordered_set<crypto::key_image> key_images;
    for (size_t t = 0; t < m_transfers.size(); ++t)
    {
      const transfer_details &td = m_transfers[t];
      crypto::key_image ki;
      if (t < n)
      {
        std::vector<multisig_info> infos;
        for (const info_source &source : sources)
          infos.push_back(source.records[t]);
        ki = composite_key_image(*this, td, infos);
      }
      else if (td.m_key_image_known && !td.m_key_image_partial)
        ki = td.m_key_image;
      else
        continue;
      WALLET_THROW_IF(!key_images.insert(ki).second, error::wallet_internal_error,
                      "Multisig info gives two outputs the same key image");
    }

    std::vector<std::vector<multisig_info>> rescan_info = m_multisig_rescan_info;
    if (rescan_info.size() < n)
      rescan_info.resize(n);
    for (size_t t = 0; t < n; ++t)
    {
      std::vector<multisig_info> &entry = rescan_info[t];
      entry.clear();
      for (const info_source &source : sources)
        entry.push_back(source.records[t]);
    }
    const auto install_held_transfers = [&] {
      for (size_t t = 0; t < n && t < m_transfers.size(); ++t)
        update_multisig_rescan_info(m_multisig_rescan_k, m_multisig_rescan_info, t);
    };

    // Offline, nothing would scan again what a detach takes away: the
    // transfers above it, with the nonces that go with them, would stay gone
    // and be stored so. The chain and the transfers stay, and every transfer
    // held takes its records here; a spend of one that went unseen stays
    // unseen until a spent rescan.
    if (m_offline)
    {
      m_multisig_rescan_info = std::move(rescan_info);
      wipe_nonce_lists(m_multisig_rescan_k);
      m_multisig_rescan_k = k;
      install_held_transfers();
      return n;
    }

    // A refresh that fails after the detach would leave the wallet without
    // the transfers above it, and without their nonces once it is stored:
    // the wallet goes back to what it was before, so that a reported failure
    // changes nothing.
    import_undo undo(*this);
    try
    {
      m_multisig_rescan_info = std::move(rescan_info);
      m_multisig_rescan_k = k;

      // Spends of an output whose key image was partial were not seen: the
      // chain is scanned again from the first of them.
      for (size_t t = 0; t < n && t < m_transfers.size(); ++t)
      {
        if (!m_transfers[t].m_key_image_partial)
          continue;
        const uint64_t height = m_transfers[t].m_block_height;
        MINFO("Multisig info importing from block height " << height);
        handle_reorg(height);
        break;
      }

      install_held_transfers();

      if (refresh)
        this->refresh(false);
    }
    catch (...)
    {
      undo.restore();
      throw;
    }
    return n;
  }

  void wallet2::update_multisig_rescan_info(const std::vector<std::vector<rct::key>> &multisig_k,
                                            const std::vector<std::vector<tools::wallet2::multisig_info>> &info,
                                            size_t n)
  {
    CHECK_AND_ASSERT_THROW_MES(n < m_transfers.size(), "Bad index in update_multisig_info");
    CHECK_AND_ASSERT_THROW_MES(multisig_k.size() >= m_transfers.size(), "Mismatched sizes of multisig_k and info");
    CHECK_AND_ASSERT_THROW_MES(n < info.size(), "Bad multisig info size");
    MDEBUG("update_multisig_rescan_info: updating index " << n);

    transfer_details &td = m_transfers[n];
    td.m_multisig_info = info[n];
    const auto old = m_key_images.find(td.m_key_image);
    if (old != m_key_images.end() && old->second == n)
      m_key_images.erase(old);
    td.m_key_image = get_multisig_composite_key_image(n);
    td.m_key_image_known = true;
    td.m_key_image_request = false;
    td.m_key_image_partial = false;
    td.m_multisig_k = multisig_k[n];
    m_key_images[td.m_key_image] = n;
  }

  crypto::key_image wallet2::get_multisig_composite_key_image(size_t n) const
  {
    CHECK_AND_ASSERT_THROW_MES(n < m_transfers.size(), "Bad output index");
    return composite_key_image(*this, m_transfers[n], m_transfers[n].m_multisig_info);
  }
}
