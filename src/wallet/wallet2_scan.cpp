// Scanning a batch of blocks for the wallet's outputs, and deciding for one
// output whether it is ours, under which subaddress, with which key image and
// amount.
//
// A batch is pre-scanned on the pool before its blocks are applied: every
// transaction's extra field is parsed, every transaction public key is turned
// into its derivation once, and every output is tested against the
// subaddress table (view tag first: one hash rejects almost every foreign
// output before any point arithmetic). The blocks are then applied in chain
// order on the calling thread, and transaction processing only confirms and
// records what the pre-scan found. Applying is the one part that cannot be
// spread over threads, so it starts as soon as the first blocks are
// pre-scanned and the rest of the batch is pre-scanned meanwhile, against
// the settings, keys and subaddresses the wallet had when the batch began.
// A receipt in the batch can widen the subaddress table; the outputs that
// the pre-scan rejected are then tested again as they are applied.
// Every check of a batch's shape runs before its first block is applied,
// and a batch whose pre-scan could fail on its contents is pre-scanned
// whole before it is applied, so that the failure leaves the wallet as it
// was.
#include "wallet/wallet2.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "common/threadpool.h"
#include "cryptonote_basic/block_utils.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_basic/output_ownership.h"
#include "cryptonote_basic/tx_weight.h"
#include "hex.h"
#include "memwipe.h"
#include "mlocker.h"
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

    using subaddress_map = std::unordered_map<crypto::public_key, cryptonote::subaddress_index>;

    // The subaddress table a batch is matched against. A batch pre-scanned
    // before anything of it is applied reads the wallet's own table. A batch
    // applied while it is pre-scanned reads a snapshot of the table as the
    // batch began, since applying may add subaddresses: one flat block, made
    // in a fraction of the time a copy of the map takes, and made while the
    // pool is already deriving. Only outputs whose view tag matches are
    // looked up, so a lookup that has to wait for the snapshot is rare.
    class subaddress_lookup
    {
    public:
      // Reads `table` in place when it is given; otherwise waits for
      // take_snapshot.
      explicit subaddress_lookup(const subaddress_map *table) : m_table(table) {}
      subaddress_lookup(const subaddress_lookup &) = delete;
      subaddress_lookup &operator=(const subaddress_lookup &) = delete;

      void take_snapshot(const subaddress_map &table)
      {
        if (table.size() >= empty / 2)
          throw std::length_error("subaddress table too large for a snapshot");
        m_entries.reserve(table.size());
        for (const auto &entry : table)
          m_entries.emplace_back(entry.first, entry.second);
        size_t buckets = 16;
        while (buckets < 2 * m_entries.size())
          buckets *= 2;
        m_mask = buckets - 1;
        m_buckets.assign(buckets, empty);
        for (size_t e = 0; e < m_entries.size(); ++e)
        {
          size_t b = bucket_of(m_entries[e].first);
          while (m_buckets[b] != empty)
            b = (b + 1) & m_mask;
          m_buckets[b] = static_cast<uint32_t>(e);
        }
        m_ready.store(true, std::memory_order_release);
      }

      // No snapshot will come: lookups still waiting for one fail.
      void abandon() { m_abandoned.store(true, std::memory_order_relaxed); }

      const cryptonote::subaddress_index *find(const crypto::public_key &key) const
      {
        if (m_table)
        {
          const auto found = m_table->find(key);
          return found == m_table->end() ? nullptr : &found->second;
        }
        while (!m_ready.load(std::memory_order_acquire))
        {
          if (m_abandoned.load(std::memory_order_relaxed))
            throw std::runtime_error("the batch ended before its subaddress snapshot was made");
          std::this_thread::yield();
        }
        for (size_t b = bucket_of(key);; b = (b + 1) & m_mask)
        {
          const uint32_t e = m_buckets[b];
          if (e == empty)
            return nullptr;
          if (std::memcmp(&m_entries[e].first, &key, sizeof(key)) == 0)
            return &m_entries[e].second;
        }
      }

    private:
      static constexpr uint32_t empty = std::numeric_limits<uint32_t>::max();

      // The table's keys are the wallet's own subaddress keys, points that
      // look random: their first bytes spread them evenly. Outside data
      // chooses only which key is looked up, and a lookup costs at most the
      // run of filled buckets it lands in, which the wallet's keys alone make.
      size_t bucket_of(const crypto::public_key &key) const
      {
        uint64_t h;
        std::memcpy(&h, &key, sizeof(h));
        return static_cast<size_t>(h) & m_mask;
      }

      const subaddress_map *const m_table;
      std::vector<std::pair<crypto::public_key, cryptonote::subaddress_index>> m_entries;
      std::vector<uint32_t> m_buckets;
      size_t m_mask = 0;
      std::atomic<bool> m_ready{false};
      std::atomic<bool> m_abandoned{false};
    };

    // The test of cryptonote::is_out_to_acc_precomp, step for step and with
    // its messages, against the batch's table: the view tag first, and only
    // on a match the subaddress spend key and its lookup.
    boost::optional<cryptonote::subaddress_receive_info>
    receiving_subaddress(const subaddress_lookup &subaddresses, const crypto::public_key &out_key,
                         const crypto::key_derivation &derivation,
                         const std::vector<crypto::key_derivation> &additional_derivations, size_t output_index,
                         hw::device &hwdev, const boost::optional<crypto::view_tag> &view_tag_opt)
    {
      crypto::public_key subaddress_spendkey;
      if (cryptonote::out_can_be_to_acc(view_tag_opt, derivation, output_index, &hwdev))
      {
        if (!hwdev.derive_subaddress_public_key(out_key, derivation, output_index, subaddress_spendkey))
        {
          MCERROR("cn", "Failed to derive subaddress public key");
          return boost::none;
        }
        if (const cryptonote::subaddress_index *found = subaddresses.find(subaddress_spendkey))
          return cryptonote::subaddress_receive_info{*found, derivation};
      }

      if (additional_derivations.empty())
        return boost::none;
      if (output_index >= additional_derivations.size())
      {
        MCERROR("cn", "wrong number of additional derivations");
        return boost::none;
      }
      const crypto::key_derivation &additional = additional_derivations[output_index];
      if (!cryptonote::out_can_be_to_acc(view_tag_opt, additional, output_index, &hwdev))
        return boost::none;
      if (!hwdev.derive_subaddress_public_key(out_key, additional, output_index, subaddress_spendkey))
      {
        MCERROR("cn", "Failed to derive subaddress public key");
        return boost::none;
      }
      if (const cryptonote::subaddress_index *found = subaddresses.find(subaddress_spendkey))
        return cryptonote::subaddress_receive_info{*found, additional};
      return boost::none;
    }

    // Tests the first `n_vouts` outputs of `tx` under each main key of its
    // slot. Only the first main key is tried with the additional keys: a
    // transaction has one set of per-output keys, made beside its first key.
    void check_tx_outputs(const subaddress_lookup &subaddresses, const cryptonote::transaction &tx, size_t n_vouts,
                          wallet2::tx_cache_data &slot, hw::device &hwdev)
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
          entry.received[k] = receiving_subaddress(subaddresses, output_public_key, entry.derivation,
                                                   l == 0 ? additional_derivations : none, k, hwdev, view_tag);
        }
      }
    }

    // The one-time public key and key image of an owned output, made by the
    // pre-scan, with what they were made from: the scan takes them instead of
    // making them again only when all of that is what it has in hand. The
    // one-time secret stays behind: nothing after the scan reads it.
    struct prescanned_key_image
    {
      crypto::key_derivation derivation;
      size_t output_index;
      cryptonote::subaddress_index index;
      crypto::public_key pub;
      crypto::key_image ki;
    };
    using prescanned_key_images = std::vector<prescanned_key_image>; // of one transaction

    // What the batch being applied on this thread pre-scanned, and for the
    // transaction in hand, its key images; none outside a batch.
    struct applying_batch_t
    {
      const std::vector<wallet2::tx_cache_data> *slots = nullptr;
      const std::vector<prescanned_key_images> *key_images = nullptr;
      const cryptonote::account_keys *keys = nullptr; // those the key images were made with
      size_t prescanned_subaddresses = 0;             // the size of the table the batch was matched against
    };
    struct applying_tx_t
    {
      const prescanned_key_images *key_images = nullptr;
      const cryptonote::account_keys *keys = nullptr;
      // The size of the subaddress table the transaction's outputs were
      // matched against; none when it was not pre-scanned by a batch.
      boost::optional<size_t> prescanned_subaddresses;
    };
    thread_local applying_batch_t applying_batch;
    thread_local applying_tx_t applying_tx;

    // Sets one of the thread's hand-overs for a scope and puts back what it held.
    template <typename T>
    class scoped_hand_over
    {
    public:
      scoped_hand_over(T &slot, const T &value) : m_slot(slot), m_before(slot) { m_slot = value; }
      ~scoped_hand_over() { m_slot = m_before; }
      scoped_hand_over(const scoped_hand_over &) = delete;
      scoped_hand_over &operator=(const scoped_hand_over &) = delete;

    private:
      T &m_slot;
      const T m_before;
    };

    bool same_keys(const cryptonote::account_keys &a, const cryptonote::account_keys &b)
    {
      return a.m_spend_secret_key == b.m_spend_secret_key && a.m_view_secret_key == b.m_view_secret_key &&
             a.m_account_address.m_spend_public_key == b.m_account_address.m_spend_public_key &&
             a.m_multisig_keys.empty() && b.m_multisig_keys.empty();
    }

    // Whether the subaddress table, which only grows, holds more keys now
    // than when the transaction in hand was pre-scanned.
    bool subaddresses_added_since_prescan(size_t now)
    {
      return applying_tx.prescanned_subaddresses && now > *applying_tx.prescanned_subaddresses;
    }

    // The pre-scanned key image of output i of the transaction in hand, when
    // the scan would make exactly that one: same keys, output key,
    // derivation and subaddress.
    const prescanned_key_image *prescanned_for(const cryptonote::account_keys &keys,
                                               const crypto::public_key &output_public_key,
                                               const cryptonote::subaddress_receive_info &received, size_t i)
    {
      if (!applying_tx.key_images || applying_tx.key_images->empty() || !same_keys(keys, *applying_tx.keys))
        return nullptr;
      for (const prescanned_key_image &p : *applying_tx.key_images)
        if (p.output_index == i && p.index == received.index && p.derivation == received.derivation &&
            p.pub == output_public_key)
          return &p;
      return nullptr;
    }

    // The extra field and the keys of one transaction's slot; no derivation.
    void fill_tx_cache(const cryptonote::transaction &tx, const crypto::hash &txid, wallet2::RefreshType refresh_type,
                       wallet2::tx_cache_data &tx_cache_data)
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
        if (refresh_type == wallet2::RefreshNoCoinbase)
          return;
        // The whole of an old coinbase goes to one address: its first output tells.
        if (refresh_type == wallet2::RefreshOptimizeCoinbase && tx.version <= 1)
          n_vouts = 1;
      }
      if (tx.vout.empty())
        return;

      for (size_t k = 0;; ++k)
      {
        cryptonote::tx_extra_pub_key pub_key_field;
        if (!cryptonote::find_tx_extra_field_by_type(tx_cache_data.tx_extra_fields, pub_key_field, k))
          break;
        wallet2::is_out_data entry{pub_key_field.pub_key, crypto::key_derivation{},
                                   std::vector<boost::optional<cryptonote::subaddress_receive_info>>(n_vouts)};
        tx_cache_data.primary.push_back(std::move(entry));
      }

      cryptonote::tx_extra_additional_pub_keys additional_field;
      if (cryptonote::find_tx_extra_field_by_type(tx_cache_data.tx_extra_fields, additional_field))
      {
        tx_cache_data.additional.reserve(additional_field.data.size());
        for (const crypto::public_key &key : additional_field.data)
          tx_cache_data.additional.push_back(wallet2::is_out_data{key, crypto::key_derivation{}, {}});
      }
    }

    // Every secret registers its memory page for locking when it is made and
    // again when it goes, under one lock for the whole process, and pins or
    // unpins the page with a system call when it is the page's only secret.
    // Made and dropped on the pool threads' stacks for every owned output,
    // the scalars of a mining wallet's key images keep those threads queueing
    // on that lock and on the kernel's. Each thread keeps one pinned set
    // instead, wiped after every output.
    struct key_image_secrets
    {
      crypto::secret_key output_secret;
      crypto::secret_key subaddress_secret;
      crypto::secret_key sum;
    };

    class key_image_secrets_loan
    {
    public:
      key_image_secrets_loan() : m_secrets(pinned()) {}
      ~key_image_secrets_loan()
      {
        memwipe(&m_secrets.output_secret, sizeof(m_secrets.output_secret));
        memwipe(&m_secrets.subaddress_secret, sizeof(m_secrets.subaddress_secret));
        memwipe(&m_secrets.sum, sizeof(m_secrets.sum));
      }
      key_image_secrets_loan(const key_image_secrets_loan &) = delete;
      key_image_secrets_loan &operator=(const key_image_secrets_loan &) = delete;
      key_image_secrets &operator*() { return m_secrets; }

    private:
      static key_image_secrets &pinned()
      {
        static thread_local key_image_secrets secrets;
        return secrets;
      }
      key_image_secrets &m_secrets;
    };

    // Every byte is read, whatever the first ones hold.
    bool is_null_secret(const crypto::secret_key &key)
    {
      unsigned char any = 0;
      for (const unsigned char byte : key.data)
        any |= byte;
      return any == 0;
    }

    // The key image of output k, received under `derivation` at `index`, and
    // its one-time public key, which must be the output's own: the same steps
    // and answers as the output scan's key image helper, for software keys
    // that are not multisig.
    bool make_key_image(const cryptonote::account_keys &keys, const crypto::public_key &output_public_key,
                        const crypto::key_derivation &derivation, size_t k, const cryptonote::subaddress_index &index,
                        crypto::public_key &pub, crypto::key_image &ki, hw::device &hwdev)
    {
      if (is_null_secret(keys.m_spend_secret_key))
      {
        // A view-only wallet: the helper's own rule, rarely met here.
        cryptonote::keypair in_ephemeral;
        const bool made = cryptonote::generate_key_image_helper_precomp(keys, output_public_key, derivation, k, index,
                                                                        in_ephemeral, ki, hwdev);
        pub = in_ephemeral.pub;
        memwipe(&in_ephemeral.sec, sizeof(in_ephemeral.sec));
        return made && pub == output_public_key;
      }
      key_image_secrets_loan loan;
      key_image_secrets &s = *loan;
      hwdev.derive_secret_key(derivation, k, keys.m_spend_secret_key, s.output_secret);
      const crypto::secret_key *secret = &s.output_secret;
      if (index.major != 0 || index.minor != 0)
      {
        s.subaddress_secret = hwdev.get_subaddress_secret_key(keys.m_view_secret_key, index);
        hwdev.sc_secret_add(s.sum, s.output_secret, s.subaddress_secret);
        secret = &s.sum;
      }
      if (!hwdev.secret_key_to_public_key(*secret, pub) || pub != output_public_key)
        return false;
      hwdev.generate_key_image(pub, *secret, ki);
      return true;
    }

    // What the pre-scan of a batch reads, all fixed when the batch starts:
    // blocks are applied while later ones are still being pre-scanned, and
    // what the apply phase changes (the subaddress table, the keys while the
    // spend key is unlocked, the settings through a callback) must not reach
    // the answers for the rest of the batch. The subaddress table is read
    // through a subaddress_lookup.
    struct prescan_inputs
    {
      const std::vector<wallet2::parsed_block> &blocks;
      const std::vector<size_t> &first_slot; // per block
      const std::vector<char> &skipped;      // per block
      wallet2::RefreshType refresh_type;
      const crypto::secret_key &view_key;
      hw::device &hwdev;
      // Key images are made for owned outputs with these keys; none when null.
      const cryptonote::account_keys *image_keys;
      std::vector<prescanned_key_images> &key_images; // per slot
    };

    // Extra field, derivations and output tests of one transaction; only its
    // own slot is written.
    void prescan_tx(const prescan_inputs &in, const subaddress_lookup &subaddresses, const cryptonote::transaction &tx,
                    const crypto::hash &txid, size_t n_vouts, wallet2::tx_cache_data &slot,
                    prescanned_key_images &key_images)
    {
      fill_tx_cache(tx, txid, in.refresh_type, slot);
      const auto derive = [&in](wallet2::is_out_data &entry) {
        if (!in.hwdev.generate_key_derivation(entry.pkey, in.view_key, entry.derivation))
        {
          MWARNING("Failed to generate key derivation from tx pubkey, skipping");
          set_identity(entry.derivation);
        }
      };
      for (wallet2::is_out_data &entry : slot.primary)
        derive(entry);
      for (wallet2::is_out_data &entry : slot.additional)
        derive(entry);
      if (n_vouts == 0)
        return;
      check_tx_outputs(subaddresses, tx, n_vouts, slot, in.hwdev);
      if (!in.image_keys)
        return;
      // The key images are what a mining wallet spends its scan on; the
      // apply phase, on one thread, would make them one after the other.
      // One that cannot be made here is left to the output scan, which then
      // fails or succeeds as it always did.
      for (const wallet2::is_out_data &entry : slot.primary)
        for (size_t k = 0; k < entry.received.size(); ++k)
        {
          crypto::public_key output_public_key;
          if (!entry.received[k] || !cryptonote::get_output_public_key(tx.vout[k], output_public_key))
            continue;
          try
          {
            prescanned_key_image made{entry.received[k]->derivation, k, entry.received[k]->index, {}, {}};
            if (make_key_image(*in.image_keys, output_public_key, made.derivation, k, made.index, made.pub, made.ki,
                               in.hwdev))
              key_images.push_back(made);
          }
          catch (const std::exception &)
          {
          }
        }
    }

    // How many outputs the output phase tests: for a block's miner
    // transaction under RefreshOptimizeCoinbase and version 1 or below only
    // the first, for any other all of them.
    size_t outputs_to_test(const cryptonote::transaction &tx, bool block_miner_tx, wallet2::RefreshType refresh_type)
    {
      if (block_miner_tx && !tx.vout.empty() && refresh_type == wallet2::RefreshOptimizeCoinbase && tx.version <= 1)
        return 1;
      return tx.vout.size();
    }

    // Whether the main keys of a transaction's slot would hold another number
    // of entries than the output phase tests, which fails the pre-scan: the
    // cache decides coinbase or not by the inputs, the output phase by the
    // transaction's place in the block. Only a malformed block disagrees.
    bool output_counts_disagree(const cryptonote::transaction &tx, bool block_miner_tx,
                                wallet2::RefreshType refresh_type)
    {
      const size_t tested = outputs_to_test(tx, block_miner_tx, refresh_type);
      if (tested == 0)
        return false;
      size_t cached = tx.vout.size();
      if (is_miner_transaction(tx))
      {
        if (refresh_type == wallet2::RefreshNoCoinbase)
          return false; // no main keys at all
        if (refresh_type == wallet2::RefreshOptimizeCoinbase && tx.version <= 1)
          cached = 1;
      }
      return cached != tested;
    }

    // Hashes a miner transaction now, as its pre-scan would, if that has not
    // been done; false when it cannot be hashed.
    bool miner_tx_hashed(const cryptonote::transaction &tx)
    {
      if (tx.hash_valid)
        return true;
      try
      {
        crypto::hash h;
        return cryptonote::get_transaction_hash(tx, h, nullptr);
      }
      catch (const std::exception &)
      {
        return false;
      }
    }

    // One transaction of a batch, the unit of the pre-scan's work.
    struct prescan_item
    {
      size_t block;
      size_t slot;
    };

    void prescan_slot(const prescan_inputs &in, const subaddress_lookup &subaddresses, const prescan_item &item,
                      std::vector<wallet2::tx_cache_data> &slots)
    {
      const wallet2::parsed_block &pb = in.blocks[item.block];
      const size_t first = in.first_slot[item.block];
      if (item.slot == first)
      {
        const cryptonote::transaction &miner_tx = pb.block.miner_tx;
        prescan_tx(in, subaddresses, miner_tx, cryptonote::get_transaction_hash(miner_tx),
                   outputs_to_test(miner_tx, true, in.refresh_type), slots[item.slot], in.key_images[item.slot]);
        return;
      }
      const size_t j = item.slot - first - 1;
      prescan_tx(in, subaddresses, pb.txes[j], pb.block.tx_hashes[j], outputs_to_test(pb.txes[j], false, in.refresh_type),
                 slots[item.slot], in.key_images[item.slot]);
    }

    // Hands out a batch's transactions one at a time, in chain order, to
    // whoever asks: the pool's workers, and the applying thread while the
    // block it needs next is not ready. A transaction is one derivation or a
    // few, so the threads that take the batch's last ones finish close
    // together. The applying thread leaves the last few to the workers: it
    // has the blocks they finish meanwhile to apply, and at the end of a
    // batch nothing else hides that work.
    class prescan_work
    {
    public:
      // `block_items[i]`: the first item of block i; one entry more than
      // blocks. `workers`: the pool's threads that run items beside the
      // applying thread.
      prescan_work(const prescan_inputs &in, const subaddress_lookup &subaddresses,
                   std::vector<wallet2::tx_cache_data> &slots, std::vector<prescan_item> items,
                   std::vector<size_t> block_items, size_t workers)
          : m_in(in), m_subaddresses(subaddresses), m_slots(slots), m_items(std::move(items)),
            m_block_items(std::move(block_items)), m_reserve(2 * workers),
            m_state(new std::atomic<uint8_t>[m_items.size()])
      {
        for (size_t x = 0; x < m_items.size(); ++x)
          m_state[x].store(pending, std::memory_order_relaxed);
      }
      prescan_work(const prescan_work &) = delete;
      prescan_work &operator=(const prescan_work &) = delete;

      size_t size() const { return m_items.size(); }

      // Pre-scans the next transaction nobody has taken; false when none is left.
      bool run_one()
      {
        if (m_stop.load(std::memory_order_relaxed))
          return false;
        const size_t x = m_next.fetch_add(1, std::memory_order_relaxed);
        if (x >= m_items.size())
          return false;
        uint8_t outcome = done;
        try
        {
          prescan_slot(m_in, m_subaddresses, m_items[x], m_slots);
        }
        catch (const std::exception &e)
        {
          outcome = failed;
          MCERROR("default", "Exception in threadpool job: " << e.what());
        }
        catch (...)
        {
          outcome = failed;
        }
        // Paired with wait_for: either the waiter sees the outcome before it
        // sleeps, or this sees the waiter and wakes it.
        m_state[x].store(outcome, std::memory_order_seq_cst);
        if (m_waiting.load(std::memory_order_seq_cst))
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_finished.notify_all();
        }
        return true;
      }

      // Returns once every transaction of block i is pre-scanned, pre-scanning
      // others meanwhile; false when one of them failed.
      bool wait_for_block(size_t i)
      {
        for (size_t x = m_block_items[i]; x < m_block_items[i + 1]; ++x)
          if (!wait_for(x))
            return false;
        return true;
      }

      // Nothing more is taken: the batch is over, or it failed.
      void stop() { m_stop.store(true, std::memory_order_relaxed); }

    private:
      static constexpr uint8_t pending = 0, done = 1, failed = 2;
      // Yields before sleeping: the transaction in progress is usually done
      // within a derivation's time, less than a sleep and a wake-up cost.
      static constexpr int yields_before_sleep = 64;

      bool wait_for(size_t x)
      {
        int yields = 0;
        while (true)
        {
          const uint8_t state = m_state[x].load(std::memory_order_acquire);
          if (state != pending)
            return state == done;
          // The workers' share is taken here too when they are slow to come.
          const bool plenty = m_next.load(std::memory_order_relaxed) + m_reserve < m_items.size();
          if ((plenty || yields >= yields_before_sleep) && run_one())
            continue;
          if (yields++ < yields_before_sleep)
          {
            std::this_thread::yield();
            continue;
          }
          std::unique_lock<std::mutex> lock(m_mutex);
          m_waiting.store(true, std::memory_order_seq_cst);
          m_finished.wait(lock, [this, x] { return m_state[x].load(std::memory_order_seq_cst) != pending; });
          m_waiting.store(false, std::memory_order_relaxed);
        }
      }

      const prescan_inputs &m_in;
      const subaddress_lookup &m_subaddresses;
      std::vector<wallet2::tx_cache_data> &m_slots;
      const std::vector<prescan_item> m_items;
      const std::vector<size_t> m_block_items;
      const size_t m_reserve; // the items the applying thread leaves to the workers
      std::unique_ptr<std::atomic<uint8_t>[]> m_state; // per item
      std::atomic<size_t> m_next{0};
      std::atomic<bool> m_stop{false};
      std::atomic<bool> m_waiting{false}; // the applying thread sleeps on m_finished
      std::mutex m_mutex;
      std::condition_variable m_finished;
    };
  }

  // ------------------------------------------------------------- amounts

  uint64_t decodeRct(const rct::rctSig &rv, const crypto::key_derivation &derivation, unsigned int i, rct::key &mask,
                     hw::device &hwdev)
  {
    // The shared secret opens this output's amount: kept out of swap while
    // it lives and wiped however we leave.
    larch::mlocked<tools::scrubbed<crypto::ec_scalar>> scalar;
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
        // As a number: the type is a small integer, and written as a
        // character it would put an unreadable control byte in the log.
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
    // The pool already answered, against the table as the batch began. Its
    // answer stands, found or not, unless it rejected the output and
    // applying the batch has since added subaddresses: a receipt moves the
    // lookahead window on, and an output to a subaddress that the window
    // reaches now would otherwise be lost to every later refresh.
    if (is_out_data && i < is_out_data->received.size() &&
        (is_out_data->received[i] || !subaddresses_added_since_prescan(m_subaddresses.size())))
    {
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
    else if (const prescanned_key_image *made =
                 prescanned_for(m_account.get_keys(), output_public_key, *tx_scan_info.received, i))
    {
      tx_scan_info.in_ephemeral.pub = made->pub;
      tx_scan_info.ki = made->ki;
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
    fill_tx_cache(tx, txid, m_refresh_type, tx_cache_data);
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

    // The checks of the batch's shape come before anything of it is applied,
    // and so does finding out whether its pre-scan could fail: a batch that
    // could is pre-scanned whole first, so that its failure leaves the
    // wallet as it was.
    // One slot per transaction, each block's miner transaction first.
    size_t num_txes = 0;
    for (const parsed_block &pb : parsed_blocks)
      num_txes += 1 + pb.txes.size();

    std::vector<size_t> first_slot(blocks.size());
    std::vector<char> skipped(blocks.size());
    size_t txidx = 0;
    for (size_t i = 0; i < blocks.size(); ++i)
    {
      const parsed_block &pb = parsed_blocks[i];
      WALLET_THROW_IF(pb.txes.size() != pb.block.tx_hashes.size(), error::wallet_internal_error,
                      "Mismatched parsed_blocks[i].txes.size() and parsed_blocks[i].block.tx_hashes.size()");
      first_slot[i] = txidx;
      skipped[i] = is_block_before_wallet_start(pb.block, start_height + i);
      txidx += 1 + pb.txes.size();
    }
    WALLET_THROW_IF(txidx != num_txes, error::wallet_internal_error, "txidx does not match tx_cache_data size");

    // The transactions to pre-scan, in chain order. Each is handed out on
    // its own: with view tags one costs little more than its derivation,
    // and the applying thread waits for them in this order, so a run of
    // them given to one thread would hold it up.
    std::vector<prescan_item> items;
    std::vector<size_t> block_items(blocks.size() + 1);
    bool prescan_may_fail = false;
    txidx = 0;
    for (size_t i = 0; i < blocks.size(); ++i)
    {
      const parsed_block &pb = parsed_blocks[i];
      block_items[i] = items.size();
      if (skipped[i])
      {
        txidx += 1 + pb.txes.size();
        continue;
      }
      if (m_refresh_type != RefreshNoCoinbase)
      {
        WALLET_THROW_IF(txidx >= num_txes, error::wallet_internal_error, "txidx out of range");
        items.push_back({i, txidx});
        prescan_may_fail = prescan_may_fail || !miner_tx_hashed(pb.block.miner_tx) ||
                           output_counts_disagree(pb.block.miner_tx, true, m_refresh_type);
      }
      ++txidx;
      for (size_t j = 0; j < pb.txes.size(); ++j)
      {
        WALLET_THROW_IF(txidx >= num_txes, error::wallet_internal_error, "txidx out of range");
        items.push_back({i, txidx});
        prescan_may_fail = prescan_may_fail || output_counts_disagree(pb.txes[j], false, m_refresh_type);
        ++txidx;
      }
    }
    block_items[blocks.size()] = items.size();
    WALLET_THROW_IF(txidx != num_txes, error::wallet_internal_error, "txidx did not reach expected value");
    std::vector<tx_cache_data> tx_cache_data(num_txes);

    tools::threadpool &tpool = tools::threadpool::compute_instance();
    const unsigned workers = std::max(1u, tpool.get_max_concurrency()) - 1;
    hw::device &hwdev = m_account.get_device();
    // Blocks are applied while later ones are pre-scanned only with the
    // software device, whose operations are pure, and only when the pool has
    // workers to do the pre-scan meanwhile; otherwise the whole batch is
    // pre-scanned first.
    const bool overlap =
        workers > 0 && hwdev.get_type() == hw::device::SOFTWARE && !prescan_may_fail && !items.empty();
    // With overlap the batch is matched against a snapshot of the table as
    // it began, whatever its first blocks add to it; made once the workers
    // are busy.
    std::unique_ptr<subaddress_lookup> subaddresses(new subaddress_lookup(overlap ? nullptr : &m_subaddresses));
    const crypto::secret_key view_key = m_account.get_keys().m_view_secret_key;
    // Key images are made ahead only where the scan would make them with the
    // keys in hand now: software keys, neither multisig nor background sync,
    // and no spend key still waiting for its password.
    const bool password_pending = m_ask_password == AskPasswordToDecrypt && !m_unattended && !m_watch_only &&
                                  m_multisig_rescan_k.empty() && !m_background_syncing && !m_scan_keys_unlocker;
    std::unique_ptr<const cryptonote::account_keys> image_keys;
    if (hwdev.get_type() == hw::device::SOFTWARE && !m_multisig && !m_background_syncing && !password_pending &&
        m_account.get_keys().m_multisig_keys.empty())
      image_keys.reset(new cryptonote::account_keys(m_account.get_keys()));
    std::vector<prescanned_key_images> key_images(num_txes);
    const prescan_inputs inputs{parsed_blocks, first_slot, skipped, m_refresh_type, view_key, hwdev,
                                image_keys.get(), key_images};
    prescan_work work(inputs, *subaddresses, tx_cache_data, std::move(items), std::move(block_items), workers);

    device_mode_reset mode_reset(hwdev);
    hwdev.set_mode(hw::device::TRANSACTION_PARSE);

    // The workers' jobs hold references to the state above: on every way
    // out they are told to stop and waited for before any of it goes.
    tools::threadpool::waiter prescan_waiter(tpool);
    struct stop_on_exit
    {
      prescan_work &work;
      const std::unique_ptr<subaddress_lookup> &subaddresses; // handed on when the batch ends well
      tools::threadpool::waiter &waiter;
      ~stop_on_exit()
      {
        work.stop();
        if (subaddresses)
          subaddresses->abandon();
        try
        {
          waiter.wait();
        }
        catch (...)
        {
        }
      }
    } stopper{work, subaddresses, prescan_waiter};
    for (unsigned k = 0; k < workers && k + 1 < work.size(); ++k)
      tpool.submit(
          &prescan_waiter,
          [&work] {
            while (work.run_one())
            {
            }
          },
          true);
    const auto wait_for_block = [&work](size_t i) {
      WALLET_THROW_IF(!work.wait_for_block(i), error::wallet_internal_error, "Exception in thread pool");
    };
    if (overlap)
      subaddresses->take_snapshot(m_subaddresses);
    else
      for (size_t i = 0; i < blocks.size(); ++i)
        wait_for_block(i);
    hwdev.set_mode(hw::device::NONE);

    // Apply phase: in chain order, on this thread only.
    const scoped_hand_over<applying_batch_t> hand_over(
        applying_batch, applying_batch_t{&tx_cache_data, &key_images, image_keys.get(), m_subaddresses.size()});
    size_t tx_cache_data_offset = 0;
    for (size_t i = 0; i < blocks.size(); ++i)
    {
      const parsed_block &pb = parsed_blocks[i];
      if (overlap)
        wait_for_block(i);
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

    // What the batch leaves, most of it allocated on the workers, is freed on
    // one of them: freed here it would hold up the next batch, whose
    // pre-scan waits for this thread.
    if (workers > 0)
    {
      work.stop();
      prescan_waiter.wait();
      struct leftovers_t
      {
        std::vector<wallet2::tx_cache_data> slots;
        std::vector<prescanned_key_images> key_images;
        std::unique_ptr<subaddress_lookup> subaddresses;
      };
      auto leftovers = std::make_shared<leftovers_t>(
          leftovers_t{std::move(tx_cache_data), std::move(key_images), std::move(subaddresses)});
      tpool.submit(nullptr, [leftovers = std::move(leftovers)]() mutable { leftovers.reset(); }, true);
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
      // What the batch's pre-scan left for this slot: the key images it
      // made, if any, and the table it matched the outputs against.
      const auto prescanned_of = [&tx_cache_data](size_t slot) {
        const bool ours = applying_batch.slots == &tx_cache_data;
        applying_tx_t tx;
        tx.key_images = ours && applying_batch.keys ? &(*applying_batch.key_images)[slot] : nullptr;
        tx.keys = applying_batch.keys;
        if (ours)
          tx.prescanned_subaddresses = applying_batch.prescanned_subaddresses;
        return tx;
      };
      if (m_refresh_type != RefreshNoCoinbase)
      {
        const scoped_hand_over<applying_tx_t> hand_over(applying_tx, prescanned_of(tx_cache_data_offset));
        process_new_transaction(cryptonote::get_transaction_hash(b.miner_tx), b.miner_tx,
                                parsed_block.o_indices.indices[0].indices, height, b.major_version, b.timestamp, true,
                                false, false, tx_cache_data[tx_cache_data_offset], output_tracker_cache, false);
      }
      ++tx_cache_data_offset;
      const uint64_t txs_start = monotonic_ms();

      WALLET_THROW_IF(bche.txs.size() != b.tx_hashes.size() || bche.txs.size() != parsed_block.txes.size(),
                      error::wallet_internal_error, "Wrong amount of transactions for block");
      for (size_t idx = 0; idx < b.tx_hashes.size(); ++idx)
      {
        const scoped_hand_over<applying_tx_t> hand_over(applying_tx, prescanned_of(tx_cache_data_offset));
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
