// Statistics over "output_amounts": per amount the number of outputs, of
// spendable ones and of recent ones, and one amount's cumulative output
// count per height. Each runs in one read transaction, so every nested
// lookup sees the same snapshot.
#include "blockchain_db/lmdb/db_lmdb.h"
#include "blockchain_db/lmdb/db_lmdb_internal.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain.db.lmdb"

namespace cryptonote
{
  using namespace lmdb_internal;

  namespace
  {
  }

  std::map<uint64_t, std::tuple<uint64_t, uint64_t, uint64_t>>
  BlockchainLMDB::get_output_histogram(const std::vector<uint64_t> &amounts, bool unlocked, uint64_t recent_cutoff,
                                       uint64_t min_count) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    MDB_cursor *c = scope.cursor(slot_output_amounts);
    std::map<uint64_t, std::tuple<uint64_t, uint64_t, uint64_t>> histogram;
    // With the cursor on the amount's first record: its count, entered
    // when there are enough.
    auto enter = [&](uint64_t amount) {
      size_t count = 0;
      mdb_cursor_count(c, &count);
      if (count >= min_count)
        histogram[amount] = std::make_tuple(count, 0, 0);
    };
    MDB_val k, v;
    if (amounts.empty())
    {
      for (MDB_cursor_op op = MDB_FIRST;; op = MDB_NEXT_NODUP)
      {
        const int rc = mdb_cursor_get(c, &k, &v, op);
        if (rc == MDB_NOTFOUND)
          break;
        if (rc)
          throw0(DB_ERROR(lmdb_error_text("Failed to enumerate outputs: ", rc)));
        enter(u64_at(k.mv_data, 0));
      }
    }
    for (const uint64_t amount : amounts)
    {
      k = val_of(amount);
      const int rc = mdb_cursor_get(c, &k, &v, MDB_SET);
      if (rc == MDB_NOTFOUND && min_count == 0)
        histogram[amount] = std::make_tuple(0, 0, 0);
      else if (rc && rc != MDB_NOTFOUND)
        throw0(DB_ERROR(lmdb_error_text("Failed to enumerate outputs: ", rc)));
      else if (rc == 0)
        enter(amount);
    }

    if (unlocked || recent_cutoff > 0)
    {
      const uint64_t blockchain_height = height();
      for (auto &entry : histogram)
      {
        const uint64_t amount = entry.first;
        // Outputs are stored in chain order: walking back from the newest
        // stops at the first deep enough, so the cost follows the young ones.
        uint64_t n = std::get<0>(entry.second);
        while (n > 0)
        {
          const tx_out_index toi = get_output_tx_and_index(amount, n - 1);
          if (get_tx_block_height(toi.first) + cryptonote::config::tx_spendable_age <= blockchain_height)
            break;
          --n;
        }
        std::get<1>(entry.second) = n;
        if (recent_cutoff > 0)
        {
          uint64_t recent = 0;
          while (n > 0)
          {
            const tx_out_index toi = get_output_tx_and_index(amount, n - 1);
            if (get_block_timestamp(get_tx_block_height(toi.first)) < recent_cutoff)
              break;
            --n;
            ++recent;
          }
          std::get<2>(entry.second) = recent;
        }
      }
    }
    return histogram;
  }

  bool BlockchainLMDB::get_output_distribution(uint64_t amount, uint64_t from_height, uint64_t to_height,
                                               std::vector<uint64_t> &distribution, uint64_t &base) const
  {
    MTRACE("BlockchainLMDB::" << __func__);
    read_scope scope(*this);
    distribution.clear();
    const uint64_t db_height = height();
    if (from_height >= db_height)
      return false;
    distribution.resize(db_height - from_height, 0);
    base = 0;
    // The amount's records are fixed-size duplicates: LMDB hands them back
    // a page run at a time, read here in place.
    MDB_cursor *c = scope.cursor(slot_output_amounts);
    const size_t record_size = amount == 0 ? sizeof(amount_output_t) : pre_rct_output_size;
    MDB_val k = val_of(amount), v;
    int rc = mdb_cursor_get(c, &k, &v, MDB_SET);
    if (rc == 0 && v.mv_size != record_size)
      throw0(DB_ERROR("Unexpected record size in output_amounts"));
    bool more = rc == 0;
    for (MDB_cursor_op op = MDB_GET_MULTIPLE; more; op = MDB_NEXT_MULTIPLE)
    {
      if ((rc = mdb_cursor_get(c, &k, &v, op)))
        break;
      const char *const run = static_cast<const char *>(v.mv_data);
      for (size_t at = 0; more && at + record_size <= v.mv_size; at += record_size)
      {
        const uint64_t h = u64_at(run, at + offsetof(amount_output_t, data) + offsetof(output_data_t, height));
        // A consistent store has every output below its height; one of a
        // damaged store that is not has no entry to go in and is left out.
        if (h >= from_height && h < db_height)
          distribution[h - from_height]++;
        else if (h < from_height)
          base++;
        more = to_height == 0 || h <= to_height;
      }
    }
    if (rc && rc != MDB_NOTFOUND)
      throw0(DB_ERROR("Failed to enumerate outputs"));
    distribution[0] += base;
    for (size_t n = 1; n < distribution.size(); ++n)
      distribution[n] += distribution[n - 1];
    base = 0;
    return true;
  }
}
