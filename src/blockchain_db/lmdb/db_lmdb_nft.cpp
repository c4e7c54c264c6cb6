// The coin's NFT and NFT-owner records in "properties". The store treats
// their texts as opaque bytes: the NFT rules compose and parse them. A
// record is never overwritten, so the first claim of an NFT stands until
// it is removed.
#include "blockchain_db/lmdb/db_lmdb.h"
#include "blockchain_db/lmdb/db_lmdb_internal.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "blockchain.db.lmdb"

namespace cryptonote
{
  using namespace lmdb_internal;

  namespace
  {
    const char nft_prefix[] = "tvk_nft:";
    const char owner_prefix[] = "tvk_nft_owner:";

    // The key as stored: prefix, id and the terminating NUL.
    std::string nft_key(const char *prefix, const std::string &id)
    {
      std::string key(prefix);
      key += id;
      key.push_back('\0');
      return key;
    }

    // 0 when changed; MDB_KEYEXIST or MDB_NOTFOUND when there was nothing to
    // do; anything else is a failure.
    int put_or_delete(MDB_txn *txn, MDB_dbi properties, const std::string &key, const std::string *value)
    {
      MDB_val k{key.size(), const_cast<char *>(key.data())};
      if (!value)
        return mdb_del(txn, properties, &k, nullptr);
      MDB_val v{value->size(), const_cast<char *>(value->data())};
      return mdb_put(txn, properties, &k, &v, MDB_NOOVERWRITE);
    }
  }

  bool BlockchainLMDB::change_nft_property(const std::string &key, const std::string *value, const char *name,
                                           const char *begin_error, const char *change_error)
  {
    const int nothing_to_do = value ? MDB_KEYEXIST : MDB_NOTFOUND;
    if (mdb_txn_safe *const held = m_write_txn.load())
    {
      // A block's NFT changes belong to the block's transaction, which only
      // its owner may write in; another thread's is never touched.
      if (m_writer_thread.load() != std::this_thread::get_id())
        throw0(DB_ERROR_TXN_START(std::string("Attempted to write from the wrong thread in ") + name));
      const int rc = put_or_delete(held->m_txn, m_properties, key, value);
      if (rc == nothing_to_do)
        return false;
      if (rc)
        throw0(DB_ERROR(lmdb_error_text(change_error, rc)));
      return true;
    }
    mdb_txn_safe txn;
    if (const int rc = begin_with_retry(m_environment, 0, &txn.m_txn))
    {
      txn.m_txn = nullptr;
      throw0(DB_ERROR(lmdb_error_text(begin_error, rc)));
    }
    const int rc = put_or_delete(txn.m_txn, m_properties, key, value);
    if (rc == nothing_to_do)
    {
      txn.abort();
      return false;
    }
    if (rc)
      throw0(DB_ERROR(lmdb_error_text(change_error, rc)));
    txn.commit();
    return true;
  }

  bool BlockchainLMDB::get_nft_property(const std::string &key, std::string &value, const char *error) const
  {
    read_scope scope(*this);
    MDB_val k{key.size(), const_cast<char *>(key.data())};
    MDB_val v;
    const int rc = mdb_get(scope.txn(), m_properties, &k, &v);
    if (rc == MDB_NOTFOUND)
      return false;
    if (rc)
      throw0(DB_ERROR(lmdb_error_text(error, rc)));
    value.assign(static_cast<const char *>(v.mv_data), v.mv_size);
    return true;
  }

  bool BlockchainLMDB::remove_tvk_nft_record(const std::string &id)
  {
    require_open();
    return change_nft_property(nft_key(nft_prefix, id), nullptr, __func__,
                               "Failed to create transaction for removing TVK NFT record: ",
                               "Failed to remove TVK NFT record: ");
  }

  bool BlockchainLMDB::store_tvk_nft_record(const std::string &id, const std::string &record)
  {
    require_open();
    return change_nft_property(nft_key(nft_prefix, id), &record, __func__,
                               "Failed to create transaction for TVK NFT record: ", "Failed to store TVK NFT record: ");
  }

  bool BlockchainLMDB::get_tvk_nft_record(const std::string &id, std::string &record)
  {
    require_open();
    return get_nft_property(nft_key(nft_prefix, id), record, "Failed to read TVK NFT record: ");
  }

  bool BlockchainLMDB::store_tvk_nft_owner(const std::string &id, const std::string &owner)
  {
    require_open();
    return change_nft_property(nft_key(owner_prefix, id), &owner, __func__,
                               "Failed to create transaction for TVK NFT owner record: ",
                               "Failed to store TVK NFT owner record: ");
  }

  bool BlockchainLMDB::get_tvk_nft_owner(const std::string &id, std::string &owner)
  {
    require_open();
    return get_nft_property(nft_key(owner_prefix, id), owner, "Failed to read TVK NFT owner record: ");
  }

  bool BlockchainLMDB::remove_tvk_nft_owner(const std::string &id)
  {
    require_open();
    return change_nft_property(nft_key(owner_prefix, id), nullptr, __func__,
                               "Failed to create transaction for removing TVK NFT owner record: ",
                               "Failed to remove TVK NFT owner record: ");
  }
}
