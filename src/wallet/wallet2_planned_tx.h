// One transaction as the planner collects it before it is built for good:
// its inputs, the destinations it pays with their amounts, which of them may
// bear the fee, and its last test build with the rings that build used.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "device/device.hpp"
#include "misc_log_ex.h"
#include "wallet/wallet2.h"

namespace tools
{
  namespace detail
  {
    // Sixteen outputs at most, one of them kept for change.
    constexpr size_t max_planned_destinations = 15;

    struct planned_tx
    {
      std::vector<size_t> selected_transfers;
      std::vector<cryptonote::tx_destination_entry> dsts;
      std::vector<bool> dsts_are_fee_subtractable;
      cryptonote::transaction tx;
      wallet2::pending_tx ptx;
      uint64_t weight = 0;
      uint64_t needed_fee = 0;
      std::vector<std::vector<wallet2::get_outs_entry>> outs;

      // Pays `amount` to `destination`: into the entry of the same address
      // when merging, else into the entry at `original_output_index`, which
      // must hold that address or be the next new one. False when a new
      // entry would exceed `max_dsts`.
      bool add(const cryptonote::tx_destination_entry &destination, uint64_t amount, size_t original_output_index,
               bool merge_destinations, size_t max_dsts, bool subtractable);

      // The destinations with `needed_fee` taken in equal shares from the
      // fee-subtractable ones, the remainder a unit at a time from the first.
      std::vector<cryptonote::tx_destination_entry> get_adjusted_dsts(uint64_t needed_fee) const;
    };

    // The rings of one transfer, by input. A draw sends the node an input's
    // real output among fresh candidates and logs the ring made of them, so
    // two draws for one input, laid over each other, narrow down which
    // member it spends. Every trial build and every transaction of a
    // transfer therefore takes an input's ring from here once it has one;
    // only inputs new to the transfer are drawn, and each only once.
    class transfer_rings
    {
    public:
      using rings_t = std::vector<std::vector<wallet2::get_outs_entry>>;

      // `rct`: whether the transfer builds RingCT transactions, which have
      // their draws sanity-checked when every input drawn is RingCT.
      transfer_rings(wallet2 &w, size_t fake_outputs_count, bool rct,
                     std::unordered_set<crypto::public_key> &valid_public_keys_cache)
        : m_wallet(w), m_fake_outputs_count(fake_outputs_count), m_rct(rct),
          m_valid_public_keys_cache(valid_public_keys_cache)
      {
      }

      // The rings of `selected_transfers`, in its order, drawing those of
      // the inputs that have none yet.
      rings_t of(const std::vector<size_t> &selected_transfers);

    private:
      wallet2 &m_wallet;
      size_t m_fake_outputs_count;
      bool m_rct;
      std::unordered_set<crypto::public_key> &m_valid_public_keys_cache;
      std::unordered_map<size_t, std::vector<wallet2::get_outs_entry>> m_rings;
    };

    // Order is not kept: the last element fills the gap.
    template <typename T>
    T pop_index(std::vector<T> &vec, size_t idx)
    {
      if (vec.empty())
      {
        MCERROR("wallet.wallet2", "Vector must be non-empty");
        return T();
      }
      if (idx >= vec.size())
      {
        MCERROR("wallet.wallet2", "idx out of bounds");
        return T();
      }
      T res = std::move(vec[idx]);
      if (idx + 1 != vec.size())
        vec[idx] = std::move(vec.back());
      vec.resize(vec.size() - 1);
      return res;
    }

    // The device serves one planner at a time, and whatever happens it is
    // left idle and free.
    struct device_session
    {
      explicit device_session(hw::device &d) : dev(d) { dev.lock(); }
      ~device_session()
      {
        dev.set_mode(hw::device::NONE);
        dev.unlock();
      }
      device_session(const device_session &) = delete;
      device_session &operator=(const device_session &) = delete;
      hw::device &dev;
    };

    // Keeps a build as the planned transaction's latest, with its weight.
    void keep_build(planned_tx &tx, const cryptonote::transaction &built, const wallet2::pending_tx &built_ptx);

    // The info line of a transaction planned for good; `inputs_money` is what
    // its inputs hold.
    void log_final_tx(size_t position, size_t count, const planned_tx &tx, uint64_t inputs_money);

    // The fee a built transaction pays for itself: per byte of weight,
    // rounded up to the quantisation, or per started kilobyte of its blob.
    uint64_t fee_for_built_tx(bool use_per_byte_fee, const cryptonote::transaction &tx, size_t blob_size,
                              uint64_t base_fee, uint64_t fee_quantization_mask);
  }
}
