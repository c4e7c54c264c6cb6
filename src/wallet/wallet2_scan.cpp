// Scanning a batch of blocks for the wallet's outputs, and deciding for one
// output whether it is ours, under which subaddress, with which key image and
// amount.
//
// A batch is worked in three parallel phases before anything is applied:
// every transaction's extra field is parsed, every transaction public key is
// turned into its derivation once, and every output is tested against the
// subaddress table (view tag first: one hash rejects almost every foreign
// output before any point arithmetic). The blocks are then applied in chain
// order on the calling thread, and transaction processing only confirms and
// records what the phases found. Nothing of the wallet changes before the
// apply phase, so a failure in a phase leaves the wallet as it was.
#include "wallet/wallet2.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <tuple>

#include "common/threadpool.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/tx_weight.h"
#include "hex.h"
#include "memwipe.h"
#include "ringct/rctOps.h"
#include "ringct/rctSigs.h"
#include "wallet/wallet_errors.h"

#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    // A block older than the account by more than this many seconds cannot
    // pay it; the margin covers clocks and timestamps that disagree.
    constexpr uint64_t creation_time_margin = 86400;

    // Output checks of newer blocks are cheap per transaction (one view tag
    // per output), so they go to the pool in batches of this many.
    constexpr size_t output_check_batch = 100;
    constexpr uint8_t batched_output_check_version = 15;

    template <typename T>
    std::string hex_of(const T &pod)
    {
      return larch::to_hex::string(larch::span<const uint8_t>(reinterpret_cast<const uint8_t *>(&pod), sizeof(pod)));
    }

    // A derivation that failed stands as the identity point: it matches no
    // output, so what was sent under that key is simply not found.
    void set_identity(crypto::key_derivation &derivation)
    {
      static_assert(sizeof(derivation) == sizeof(rct::key), "a derivation is a 32-byte point");
      const rct::key identity = rct::identity();
      std::memcpy(&derivation, identity.bytes, sizeof(derivation));
    }

    bool is_zero(const crypto::key_derivation &derivation)
    {
      static const crypto::key_derivation zero{};
      return std::memcmp(&derivation, &zero, sizeof(zero)) == 0;
    }

    bool is_miner_transaction(const cryptonote::transaction &tx)
    {
      return tx.vin.size() == 1 && boost::get<cryptonote::txin_gen>(&tx.vin[0]) != nullptr;
    }

    // Milliseconds of a monotonic clock, cut before any difference is taken.
    uint64_t monotonic_ms()
    {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
      return static_cast<uint64_t>(ns) / 1000000;
    }

    // The device leaves the parsing mode on every way out of a batch.
    class device_mode_reset
    {
    public:
      explicit device_mode_reset(hw::device &hwdev) : m_hwdev(hwdev) {}
      ~device_mode_reset() { m_hwdev.set_mode(hw::device::NONE); }
      device_mode_reset(const device_mode_reset &) = delete;
      device_mode_reset &operator=(const device_mode_reset &) = delete;

    private:
      hw::device &m_hwdev;
    };

    // Serialises the password request of output scans across all wallets of
    // the process: one prompt at a time, and one successful prompt per refresh.
    std::mutex &scan_password_mutex()
    {
      static std::mutex mutex;
      return mutex;
    }

    // Tests the first `n_vouts` outputs of `tx` under each main key of its
    // slot. Only the first main key is tried with the additional keys: a
    // transaction has one set of per-output keys, made beside its first key.
    void check_tx_outputs(const std::unordered_map<crypto::public_key, cryptonote::subaddress_index> &subaddresses,
                          const cryptonote::transaction &tx, size_t n_vouts, wallet2::tx_cache_data &slot,
                          hw::device &hwdev)
    {
      std::vector<crypto::key_derivation> additional_derivations;
      additional_derivations.reserve(slot.additional.size());
      for (const wallet2::is_out_data &entry : slot.additional)
        additional_derivations.push_back(entry.derivation);
      const std::vector<crypto::key_derivation> none;

      for (size_t k = 0; k < n_vouts; ++k)
      {
        crypto::public_key output_public_key;
        if (!cryptonote::get_output_public_key(tx.vout[k], output_public_key))
          continue;
        const boost::optional<crypto::view_tag> view_tag = cryptonote::get_output_view_tag(tx.vout[k]);
        for (size_t l = 0; l < slot.primary.size(); ++l)
        {
          wallet2::is_out_data &entry = slot.primary[l];
          WALLET_THROW_IF(entry.received.size() != n_vouts, error::wallet_internal_error,
                          "Unexpected received array size");
          entry.received[k] = cryptonote::is_out_to_acc_precomp(subaddresses, output_public_key, entry.derivation,
                                                                l == 0 ? additional_derivations : none, k, hwdev,
                                                                view_tag);
        }
      }
    }

    // One transaction of the output phase: the outputs to test and its slot.
    struct output_check_entry
    {
      const cryptonote::transaction *tx;
      size_t n_vouts;
      size_t slot;
    };
  }

  // ------------------------------------------------------------- amounts

  uint64_t decodeRct(const rct::rctSig &rv, const crypto::key_derivation &derivation, unsigned int i, rct::key &mask,
                     hw::device &hwdev)
  {
    // The shared secret opens this output's amount: wiped however we leave.
    crypto::ec_scalar scalar;
    struct scalar_wipe
    {
      crypto::ec_scalar &s;
      ~scalar_wipe() { memwipe(&s, sizeof(s)); }
    } wipe{scalar};
    try
    {
      hwdev.derivation_to_scalar(derivation, i, scalar);
      const rct::key &secret = reinterpret_cast<const rct::key &>(scalar);
      switch (rv.type)
      {
      case rct::rct_type_simple:
      case rct::rct_type_bulletproof:
      case rct::rct_type_bulletproof2:
      case rct::rct_type_clsag:
      case rct::rct_type_bulletproof_plus:
        return rct::decodeRctSimple(rv, secret, i, mask, hwdev);
      case rct::rct_type_full:
        return rct::decodeRct(rv, secret, i, mask, hwdev);
      default:
        MERROR("Unsupported rct type: " << static_cast<int>(rv.type));
        return 0;
      }
    }
    catch (const std::exception &)
    {
      MERROR("Failed to decode input " << i);
      return 0;
    }
  }

  // ------------------------------------------------------ output ownership

  void wallet2::check_acc_out_precomp(const cryptonote::tx_out &o, const crypto::key_derivation &derivation,
                                      const std::vector<crypto::key_derivation> &additional_derivations, size_t i,
                                      tx_scan_info_t &tx_scan_info) const
  {
    hw::device &hwdev = m_account.get_device();
    std::lock_guard<hw::device> lock(hwdev);
    hwdev.set_mode(hw::device::TRANSACTION_PARSE);
    crypto::public_key output_public_key;
    if (!cryptonote::get_output_public_key(o, output_public_key))
    {
      tx_scan_info.error = true;
      MERROR("wrong type id in transaction out");
      return;
    }
    tx_scan_info.received = cryptonote::is_out_to_acc_precomp(m_subaddresses, output_public_key, derivation,
                                                              additional_derivations, i, hwdev,
                                                              cryptonote::get_output_view_tag(o));
    tx_scan_info.money_transfered = tx_scan_info.received ? o.amount : 0;
    tx_scan_info.error = false;
  }

  void wallet2::check_acc_out_precomp(const cryptonote::tx_out &o, const crypto::key_derivation &derivation,
                                      const std::vector<crypto::key_derivation> &additional_derivations, size_t i,
                                      const is_out_data *is_out_data, tx_scan_info_t &tx_scan_info,
                                      bool &already_seen) const
  {
    tx_scan_info.received = boost::none;
    if (already_seen)
    {
      // Attributed under an earlier transaction public key.
      tx_scan_info.error = false;
      return;
    }
    if (is_out_data && i < is_out_data->received.size())
    {
      // The pool already answered; its answer stands, found or not.
      tx_scan_info.received = is_out_data->received[i];
      tx_scan_info.money_transfered = tx_scan_info.received ? o.amount : 0;
      tx_scan_info.error = false;
      if (tx_scan_info.received)
        already_seen = true;
      return;
    }
    check_acc_out_precomp(o, derivation, additional_derivations, i, tx_scan_info);
    if (tx_scan_info.received)
      already_seen = true;
  }

  void wallet2::scan_output(const cryptonote::transaction &tx, bool miner_tx, const crypto::public_key &tx_pub_key,
                            size_t i, tx_scan_info_t &tx_scan_info, int &num_vouts_received,
                            std::unordered_map<cryptonote::subaddress_index, uint64_t> &tx_money_got_in_outs,
                            std::vector<size_t> &outs, bool pool)
  {
    (void)tx_pub_key;
    WALLET_THROW_IF(i >= tx.vout.size(), error::wallet_internal_error, "Invalid vout index");

    // The key image needs the spend key, which an encrypted wallet keeps
    // encrypted until the user gives the password once for this refresh.
    if (m_ask_password == AskPasswordToDecrypt && !m_unattended && !m_watch_only && m_multisig_rescan_k.empty() &&
        !m_background_syncing)
    {
      std::lock_guard<std::mutex> lock(scan_password_mutex());
      if (!m_scan_keys_unlocker && !m_processing_background_cache)
      {
        boost::optional<larch::wipeable_string> pwd;
        if (m_callback)
          pwd = m_callback->on_get_password(pool ? "output found in pool" : "output received");
        WALLET_THROW_IF(!pwd, error::password_needed,
                        tr("Password is needed to compute key image for incoming corvan"));
        WALLET_THROW_IF(!verify_password(*pwd), error::password_needed,
                        tr("Invalid password: password is needed to compute key image for incoming corvan"));
        m_scan_keys_unlocker.reset(new wallet_keys_unlocker(*this, true, *pwd));
      }
    }

    crypto::public_key output_public_key;
    WALLET_THROW_IF(!cryptonote::get_output_public_key(tx.vout[i], output_public_key), error::wallet_internal_error,
                    "Failed to get output public key");

    if (m_multisig || m_background_syncing)
    {
      // No single party can make the key image: it is built later from the
      // partial images, or by the wallet that holds the spend key.
      tx_scan_info.in_ephemeral.pub = output_public_key;
      tx_scan_info.in_ephemeral.sec = crypto::secret_key();
      std::memset(&tx_scan_info.ki, 0, sizeof(tx_scan_info.ki));
    }
    else
    {
      const bool r = cryptonote::generate_key_image_helper_precomp(
          m_account.get_keys(), output_public_key, tx_scan_info.received->derivation, i, tx_scan_info.received->index,
          tx_scan_info.in_ephemeral, tx_scan_info.ki, m_account.get_device());
      WALLET_THROW_IF(!r, error::wallet_internal_error, "Failed to generate key image");
      WALLET_THROW_IF(tx_scan_info.in_ephemeral.pub != output_public_key, error::wallet_internal_error,
                      "key_image generated ephemeral public key not matched with output_key");
    }

    WALLET_THROW_IF(std::find(outs.begin(), outs.end(), i) != outs.end(), error::wallet_internal_error,
                    "Same output cannot be added twice");

    // A RingCT output states 0 and hides its amount; a miner output states
    // its amount and is never decoded.
    if (tx_scan_info.money_transfered == 0 && !miner_tx)
      tx_scan_info.money_transfered = tools::decodeRct(tx.rct_signatures, tx_scan_info.received->derivation,
                                                       static_cast<unsigned int>(i), tx_scan_info.mask,
                                                       m_account.get_device());
    if (tx_scan_info.money_transfered == 0)
    {
      MERROR("Invalid output amount, skipping");
      tx_scan_info.error = true;
      return;
    }

    outs.push_back(i);
    const auto total = tx_money_got_in_outs.find(tx_scan_info.received->index);
    const uint64_t so_far = total == tx_money_got_in_outs.end() ? 0 : total->second;
    WALLET_THROW_IF(so_far >= std::numeric_limits<uint64_t>::max() - tx_scan_info.money_transfered,
                    error::wallet_internal_error, "Overflow in received amounts");
    tx_money_got_in_outs[tx_scan_info.received->index] = so_far + tx_scan_info.money_transfered;
    tx_scan_info.amount = tx_scan_info.money_transfered;
    ++num_vouts_received;
  }

  bool wallet2::is_out_to_acc(const cryptonote::account_public_address &address, const crypto::public_key &out_key,
                              const crypto::key_derivation &derivation,
                              const std::vector<crypto::key_derivation> &additional_derivations, size_t output_index,
                              const boost::optional<crypto::view_tag> &view_tag_opt,
                              crypto::key_derivation &found_derivation) const
  {
    crypto::public_key derived_out_key;
    if (!is_zero(derivation) && cryptonote::out_can_be_to_acc(view_tag_opt, derivation, output_index))
    {
      const bool r = crypto::derive_public_key(derivation, output_index, address.m_spend_public_key, derived_out_key);
      WALLET_THROW_IF(!r, error::wallet_internal_error, "Failed to derive public key");
      if (out_key == derived_out_key)
      {
        found_derivation = derivation;
        return true;
      }
    }

    if (output_index < additional_derivations.size() && !is_zero(additional_derivations[output_index]) &&
        cryptonote::out_can_be_to_acc(view_tag_opt, additional_derivations[output_index], output_index))
    {
      const bool r = crypto::derive_public_key(additional_derivations[output_index], output_index,
                                               address.m_spend_public_key, derived_out_key);
      WALLET_THROW_IF(!r, error::wallet_internal_error, "Failed to derive public key");
      if (out_key == derived_out_key)
      {
        found_derivation = additional_derivations[output_index];
        return true;
      }
    }
    return false;
  }

  crypto::public_key wallet2::get_tx_pub_key_from_received_outs(const tools::wallet2::transfer_details &td) const
  {
    std::vector<cryptonote::tx_extra_field> tx_extra_fields;
    // What parses is enough: the key sits where it was when the output was found.
    cryptonote::parse_tx_extra(td.m_tx.extra, tx_extra_fields);
    cryptonote::tx_extra_pub_key pub_key_field;
    WALLET_THROW_IF(!cryptonote::find_tx_extra_field_by_type(tx_extra_fields, pub_key_field,
                                                             static_cast<size_t>(td.m_pk_index)),
                    error::wallet_internal_error, "Public key wasn't found in the transaction extra");
    return pub_key_field.pub_key;
  }

  // ------------------------------------------------------- block batches

  bool wallet2::is_block_before_wallet_start(const cryptonote::block &b, uint64_t height) const
  {
    return m_account.get_createtime() >= b.timestamp + creation_time_margin || height < m_refresh_from_block_height ||
           height < m_skip_to_height;
  }

  void wallet2::cache_tx_data(const cryptonote::transaction &tx, const crypto::hash &txid,
                              tx_cache_data &tx_cache_data) const
  {
    if (!cryptonote::parse_tx_extra(tx.extra, tx_cache_data.tx_extra_fields))
    {
      MWARNING("Transaction extra has unsupported format: " << txid);
      if (tx_cache_data.tx_extra_fields.empty())
        return;
    }

    size_t n_vouts = tx.vout.size();
    if (is_miner_transaction(tx))
    {
      if (m_refresh_type == RefreshNoCoinbase)
        return;
      // The whole of an old coinbase goes to one address: its first output tells.
      if (m_refresh_type == RefreshOptimizeCoinbase && tx.version <= 1)
        n_vouts = 1;
    }
    if (tx.vout.empty())
      return;

    for (size_t k = 0;; ++k)
    {
      cryptonote::tx_extra_pub_key pub_key_field;
      if (!cryptonote::find_tx_extra_field_by_type(tx_cache_data.tx_extra_fields, pub_key_field, k))
        break;
      is_out_data entry{pub_key_field.pub_key, crypto::key_derivation{},
                        std::vector<boost::optional<cryptonote::subaddress_receive_info>>(n_vouts)};
      tx_cache_data.primary.push_back(std::move(entry));
    }

    cryptonote::tx_extra_additional_pub_keys additional_field;
    if (cryptonote::find_tx_extra_field_by_type(tx_cache_data.tx_extra_fields, additional_field))
    {
      tx_cache_data.additional.reserve(additional_field.data.size());
      for (const crypto::public_key &key : additional_field.data)
        tx_cache_data.additional.push_back(is_out_data{key, crypto::key_derivation{}, {}});
    }
  }

  void wallet2::process_parsed_blocks(uint64_t start_height, const std::vector<cryptonote::block_complete_entry> &blocks,
                                      const std::vector<parsed_block> &parsed_blocks, uint64_t &blocks_added,
                                      std::map<std::pair<uint64_t, uint64_t>, size_t> *output_tracker_cache)
  {
    blocks_added = 0;
    WALLET_THROW_IF(blocks.size() != parsed_blocks.size(), error::wallet_internal_error, "size mismatch");
    // The first block of a batch is one the wallet knows: the batch answers
    // a locator made from the wallet's own chain.
    WALLET_THROW_IF(!m_blockchain.is_in_bounds(start_height), error::out_of_hashchain_bounds_error);

    tools::threadpool &tpool = tools::threadpool::compute_instance();
    size_t num_txes = 0;
    for (const parsed_block &pb : parsed_blocks)
      num_txes += 1 + pb.txes.size();
    std::vector<tx_cache_data> tx_cache_data(num_txes);

    // Cache phase: the extra field of every transaction.
    {
      tools::threadpool::waiter cache_waiter(tpool);
      size_t txidx = 0;
      for (size_t i = 0; i < blocks.size(); ++i)
      {
        const parsed_block &pb = parsed_blocks[i];
        WALLET_THROW_IF(pb.txes.size() != pb.block.tx_hashes.size(), error::wallet_internal_error,
                        "Mismatched parsed_blocks[i].txes.size() and parsed_blocks[i].block.tx_hashes.size()");
        if (is_block_before_wallet_start(pb.block, start_height + i))
        {
          txidx += 1 + pb.txes.size();
          continue;
        }
        if (m_refresh_type != RefreshNoCoinbase)
        {
          tpool.submit(&cache_waiter, [this, &pb, &tx_cache_data, txidx] {
            cache_tx_data(pb.block.miner_tx, cryptonote::get_transaction_hash(pb.block.miner_tx), tx_cache_data[txidx]);
          });
        }
        ++txidx;
        for (size_t j = 0; j < pb.txes.size(); ++j)
        {
          tpool.submit(&cache_waiter, [this, &pb, &tx_cache_data, txidx, j] {
            cache_tx_data(pb.txes[j], pb.block.tx_hashes[j], tx_cache_data[txidx]);
          });
          ++txidx;
        }
      }
      WALLET_THROW_IF(txidx != num_txes, error::wallet_internal_error, "txidx does not match tx_cache_data size");
      WALLET_THROW_IF(!cache_waiter.wait(), error::wallet_internal_error, "Exception in thread pool");
    }

    hw::device &hwdev = m_account.get_device();
    device_mode_reset mode_reset(hwdev);
    hwdev.set_mode(hw::device::TRANSACTION_PARSE);
    const cryptonote::account_keys &keys = m_account.get_keys();

    // Derivation phase: one per transaction public key, reused by every
    // output under it here and by transaction processing later.
    {
      tools::threadpool::waiter derivation_waiter(tpool);
      const auto derive = [&hwdev, &keys](is_out_data &entry) {
        if (!hwdev.generate_key_derivation(entry.pkey, keys.m_view_secret_key, entry.derivation))
        {
          MWARNING("Failed to generate key derivation from tx pubkey, skipping");
          set_identity(entry.derivation);
        }
      };
      for (size_t i = 0; i < tx_cache_data.size(); ++i)
      {
        // A slot without keys has nothing to derive.
        if (tx_cache_data[i].primary.empty() && tx_cache_data[i].additional.empty())
          continue;
        tpool.submit(
            &derivation_waiter,
            [&tx_cache_data, &derive, i] {
              for (is_out_data &entry : tx_cache_data[i].primary)
                derive(entry);
              for (is_out_data &entry : tx_cache_data[i].additional)
                derive(entry);
            },
            true);
      }
      WALLET_THROW_IF(!derivation_waiter.wait(), error::wallet_internal_error, "Exception in thread pool");
    }

    // Output phase: which outputs pay one of our subaddresses.
    {
      tools::threadpool::waiter output_waiter(tpool);
      const auto check_outputs = [this, &hwdev, &tx_cache_data](const cryptonote::transaction &tx, size_t n_vouts,
                                                                size_t slot) {
        check_tx_outputs(m_subaddresses, tx, n_vouts, tx_cache_data[slot], hwdev);
      };

      std::vector<output_check_entry> batched;
      size_t txidx = 0;
      for (size_t i = 0; i < blocks.size(); ++i)
      {
        const parsed_block &pb = parsed_blocks[i];
        if (is_block_before_wallet_start(pb.block, start_height + i))
        {
          txidx += 1 + pb.txes.size();
          continue;
        }
        const bool batch = pb.block.major_version >= batched_output_check_version;
        const auto schedule = [&](const cryptonote::transaction &tx, size_t n_vouts) {
          if (batch)
            batched.push_back(output_check_entry{&tx, n_vouts, txidx});
          else
            tpool.submit(
                &output_waiter, [&check_outputs, &tx, n_vouts, slot = txidx] { check_outputs(tx, n_vouts, slot); },
                true);
        };

        if (m_refresh_type != RefreshNoCoinbase)
        {
          WALLET_THROW_IF(txidx >= tx_cache_data.size(), error::wallet_internal_error, "txidx out of range");
          const cryptonote::transaction &miner_tx = pb.block.miner_tx;
          const size_t n_vouts =
              m_refresh_type == RefreshOptimizeCoinbase && miner_tx.version <= 1 ? 1 : miner_tx.vout.size();
          if (!miner_tx.vout.empty())
            schedule(miner_tx, n_vouts);
        }
        ++txidx;
        for (const cryptonote::transaction &tx : pb.txes)
        {
          WALLET_THROW_IF(txidx >= tx_cache_data.size(), error::wallet_internal_error, "txidx out of range");
          schedule(tx, tx.vout.size());
          ++txidx;
        }
      }
      WALLET_THROW_IF(txidx != tx_cache_data.size(), error::wallet_internal_error,
                      "txidx did not reach expected value");

      size_t end = 0;
      for (size_t start = 0; start < batched.size(); start = end)
      {
        end = start + output_check_batch;
        WALLET_THROW_IF(end < start, error::wallet_internal_error, "Thread batch end overflow");
        end = std::min(end, batched.size());
        tpool.submit(
            &output_waiter,
            [&check_outputs, &batched, start, end] {
              for (size_t k = start; k < end; ++k)
                check_outputs(*batched[k].tx, batched[k].n_vouts, batched[k].slot);
            },
            true);
      }
      WALLET_THROW_IF(end != batched.size(), error::wallet_internal_error,
                      "txes batched for thread pool did not reach expected value");
      WALLET_THROW_IF(!output_waiter.wait(), error::wallet_internal_error, "Exception in thread pool");
    }
    hwdev.set_mode(hw::device::NONE);

    // Apply phase: in chain order, on this thread only.
    size_t tx_cache_data_offset = 0;
    for (size_t i = 0; i < blocks.size(); ++i)
    {
      const parsed_block &pb = parsed_blocks[i];
      const uint64_t current_index = start_height + i;
      const crypto::hash &bl_id = pb.hash;
      if (current_index >= m_blockchain.size())
      {
        process_new_blockchain_entry(pb.block, blocks[i], pb, bl_id, current_index, tx_cache_data,
                                     tx_cache_data_offset, output_tracker_cache);
        ++blocks_added;
      }
      else if (bl_id != m_blockchain[current_index])
      {
        // The daemon's chain has split from ours below this block.
        WALLET_THROW_IF(current_index == start_height, error::wallet_internal_error,
                        std::string("wrong daemon response: split starts from the first block in response ") +
                            hex_of(bl_id) + " (height " + std::to_string(start_height) +
                            "), local block id at this height: " + hex_of(m_blockchain[current_index]));
        const uint64_t reorg_depth = m_blockchain.size() - current_index;
        WALLET_THROW_IF(reorg_depth > m_max_reorg_depth, error::reorg_depth_error,
                        tr("reorg exceeds maximum allowed depth, use 'set max-reorg-depth N' to allow it, reorg "
                           "depth: ") +
                            std::to_string(reorg_depth));
        handle_reorg(current_index, output_tracker_cache);
        process_new_blockchain_entry(pb.block, blocks[i], pb, bl_id, current_index, tx_cache_data,
                                     tx_cache_data_offset, output_tracker_cache);
      }
      else
      {
        MDEBUG("Block is already in blockchain: " << hex_of(bl_id));
      }
      tx_cache_data_offset += 1 + pb.txes.size();
    }
  }

  void wallet2::process_new_blockchain_entry(const cryptonote::block &b, const cryptonote::block_complete_entry &bche,
                                             const parsed_block &parsed_block, const crypto::hash &bl_id,
                                             uint64_t height, const std::vector<tx_cache_data> &tx_cache_data,
                                             size_t tx_cache_data_offset,
                                             std::map<std::pair<uint64_t, uint64_t>, size_t> *output_tracker_cache)
  {
    // One list of global output indices per transaction, the miner's first.
    WALLET_THROW_IF(bche.txs.size() + 1 != parsed_block.o_indices.indices.size(), error::wallet_internal_error,
                    "block transactions=" + std::to_string(bche.txs.size()) +
                        " not match with daemon response size=" +
                        std::to_string(parsed_block.o_indices.indices.size()));

    if (!is_block_before_wallet_start(b, height))
    {
      const uint64_t miner_start = monotonic_ms();
      if (m_refresh_type != RefreshNoCoinbase)
        process_new_transaction(cryptonote::get_transaction_hash(b.miner_tx), b.miner_tx,
                                parsed_block.o_indices.indices[0].indices, height, b.major_version, b.timestamp, true,
                                false, false, tx_cache_data[tx_cache_data_offset], output_tracker_cache, false);
      ++tx_cache_data_offset;
      const uint64_t txs_start = monotonic_ms();

      WALLET_THROW_IF(bche.txs.size() != b.tx_hashes.size() || bche.txs.size() != parsed_block.txes.size(),
                      error::wallet_internal_error, "Wrong amount of transactions for block");
      for (size_t idx = 0; idx < b.tx_hashes.size(); ++idx)
      {
        process_new_transaction(b.tx_hashes[idx], parsed_block.txes[idx], parsed_block.o_indices.indices[idx + 1].indices,
                                height, b.major_version, b.timestamp, false, false, false,
                                tx_cache_data[tx_cache_data_offset++], output_tracker_cache, false);
      }
      const uint64_t txs_end = monotonic_ms();
      const uint64_t miner_ms = txs_start - miner_start;
      const uint64_t txs_ms = txs_end - txs_start;

      m_last_block_reward = cryptonote::get_outs_money_amount(b.miner_tx);
      MDEBUG("Processed block: " << bl_id << ", height " << height << ", " << miner_ms + txs_ms << "(" << miner_ms
                                 << "/" << txs_ms << ")ms");
    }
    else if (height % 128 == 0)
    {
      MDEBUG("Skipped block by timestamp, height: " << height << ", block time " << b.timestamp << ", account time "
                                                    << m_account.get_createtime());
    }
    m_blockchain.push_back(bl_id);

    if (m_callback)
      m_callback->on_new_block(height, b);
  }
}
