// The pool's key-image index: which pool transactions spend which key image,
// the rules for entering it, and the spend questions and double-spend marks
// that read it.
#include <ostream>
#include <string>
#include <typeinfo>
#include <vector>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "cryptonote_core/blockchain.h"
#include "cryptonote_core/tx_pool.h"
#include "cryptonote_core/tx_pool_locks.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "txpool"

namespace cryptonote
{
  namespace
  {
    // Logs the refusal of an input that carries no key image; null for a key
    // input.
    const txin_to_key *key_input_or_log(const txin_v &in)
    {
      // Given a pointer, boost::get returns null on a type mismatch instead of throwing.
      const txin_to_key *key = boost::get<txin_to_key>(&in);
      if (!key)
        MERROR("wrong variant type: " << type_name_of(in.type()) << ", expected "
                                      << type_name_of(typeid(txin_to_key)));
      return key;
    }
  }

  // Enters `id` under all of the transaction's key images or, when it refuses, under none that it
  // did not already have. m_contested_key_images counts the images with two or more spenders, so
  // every change to a set here has to keep that count in step.
  bool tx_memory_pool::insert_key_images(const transaction_prefix &tx, const crypto::hash &id, relay_method tx_relay)
  {
    // The key images under which this call entered `id`. A refusal takes
    // them back: left behind, they would make `id` a phantom spender that
    // refuses every later spend of those outputs and lists a transaction the
    // store does not hold.
    std::vector<crypto::key_image> entered;
    const auto take_back = [this, &entered, &id]() {
      unlist_spender(entered, id);
      return false;
    };

    for (const txin_v &in : tx.vin)
    {
      const txin_to_key *txin = key_input_or_log(in);
      if (!txin)
        return take_back();
      // The lookup creates an empty set for a new image. None stays behind empty: the refusals
      // below need a spender already in the set, and otherwise `id` goes in.
      std::unordered_set<crypto::hash> &spenders = m_key_image_spenders[txin->k_image];
      // Transactions of blocks that left the main chain may conflict with
      // each other and with the pool; everything else needs the key image to
      // itself.
      if (tx_relay != relay_method::block && !spenders.empty() && !(spenders.size() == 1 && spenders.count(id)))
      {
        // With {A} listed, B arriving by fluff ends here, while B arriving by block joins and
        // makes {A, B}. With {B} listed, B itself passes this test and is judged by the insertion
        // below.
        MERROR("internal error: tx_relay=" << static_cast<unsigned>(tx_relay)
                                           << ", kei_image_set.size()=" << spenders.size() << std::endl
                                           << "txin.k_image=" << txin->k_image << std::endl
                                           << "tx_id=" << id);
        return take_back();
      }
      if (spenders.insert(id).second)
      {
        // Only new listings are recorded. An image that listed `id` before this call must keep it
        // when a later input is refused.
        entered.push_back(txin->k_image);
        // Counts the step from one spender to two; a third spender leaves the image contested
        // once, not twice.
        if (spenders.size() == 2)
          ++m_contested_key_images;
      }
      else if (m_chain.txpool_tx_matches_category(id, relay_category::broadcasted_or_none))
      {
        // Only a private transaction coming back with a higher relay method
        // may already be listed under its own key images.
        MERROR("internal error: try to insert duplicate iterator in key_image set");
        return take_back();
      }
    }
    ++m_change_cookie;
    return true;
  }

  // Undoes listings without complaint: an image that is gone or does not list `id` is skipped,
  // where remove_transaction_keyimages would log an error and stop.
  void tx_memory_pool::unlist_spender(const std::vector<crypto::key_image> &images, const crypto::hash &id)
  {
    for (const crypto::key_image &k : images)
    {
      const auto it = m_key_image_spenders.find(k);
      if (it == m_key_image_spenders.end())
        continue;
      // The erase must have removed something before the size is read. Going from {A, B} to {A}
      // ends the contest, but a set that was {A} all along was never counted.
      if (it->second.erase(id) && it->second.size() == 1)
        --m_contested_key_images;
      if (it->second.empty())
        m_key_image_spenders.erase(it);
    }
  }

  // Expects `id` to be listed under each key image. It stops at the first mismatch, with the
  // images before it already unlisted and the cookie not raised.
  bool tx_memory_pool::remove_transaction_keyimages(const transaction_prefix &tx, const crypto::hash &id)
  {
    pool_and_chain_lock locks(m_pool_lock, m_chain);
    for (const txin_v &in : tx.vin)
    {
      const txin_to_key *txin = key_input_or_log(in);
      if (!txin)
        return false;
      const auto it = m_key_image_spenders.find(txin->k_image);
      if (it == m_key_image_spenders.end())
      {
        MERROR("failed to find transaction input in key images. img=" << txin->k_image << std::endl
                                                                       << "transaction id = " << id);
        return false;
      }
      std::unordered_set<crypto::hash> &spenders = it->second;
      if (spenders.empty())
      {
        MERROR("empty key_image set, img=" << txin->k_image << std::endl << "transaction id = " << id);
        return false;
      }
      if (!spenders.erase(id))
      {
        MERROR("transaction id not found in key_image set, img=" << txin->k_image << std::endl
                                                                 << "transaction id = " << id);
        return false;
      }
      // An id has just been erased, so one spender left means there were two before, and the image
      // is no longer contested.
      if (spenders.size() == 1)
        --m_contested_key_images;
      // Empty sets are dropped, so an image found in the index has at least one spender.
      if (spenders.empty())
        m_key_image_spenders.erase(it);
    }
    ++m_change_cookie;
    return true;
  }

  // False can also mean that an input without a key image was met before any match, so it does not
  // prove the two disjoint.
  bool tx_memory_pool::have_key_images(const std::unordered_set<crypto::key_image> &k_images,
                                       const transaction_prefix &tx)
  {
    for (const txin_v &in : tx.vin)
    {
      const txin_to_key *txin = key_input_or_log(in);
      if (!txin)
        return false;
      if (k_images.count(txin->k_image))
        return true;
    }
    return false;
  }

  // A repeated image is an error here, so have_key_images has to be asked first. On false, the
  // images inserted before the failing input stay in the set.
  bool tx_memory_pool::append_key_images(std::unordered_set<crypto::key_image> &k_images, const transaction_prefix &tx)
  {
    for (const txin_v &in : tx.vin)
    {
      const txin_to_key *txin = key_input_or_log(in);
      if (!txin)
        return false;
      if (!k_images.insert(txin->k_image).second)
      {
        MERROR("internal error: key images pool cache - inserted duplicate image in set: " << txin->k_image);
        return false;
      }
    }
    return true;
  }

  // Asks whether `id` would conflict by spending this image. With {A, B} listed the answer is yes
  // for anyone; with {A} it is yes for B, and for A itself it depends on how far A has been
  // relayed.
  bool tx_memory_pool::key_image_spent_in_pool(const crypto::key_image &key_im, const crypto::hash &id) const
  {
    larch::critical_region_t<larch::critical_section> lock(m_pool_lock);
    const auto it = m_key_image_spenders.find(key_im);
    if (it == m_key_image_spenders.end() || it->second.empty())
      return false;
    if (it->second.size() > 1 || !it->second.count(id))
      return true;
    // A private transaction does not count as spending its own key images,
    // so offering it again is no conflict.
    return m_chain.txpool_tx_matches_category(id, relay_category::broadcasted_or_none);
  }

  // One conflicting input is enough. Inputs without a key image are passed over silently, unlike
  // in the functions that log them.
  bool tx_memory_pool::spends_pool_key_images(const transaction &tx, const crypto::hash &id) const
  {
    pool_and_chain_lock locks(m_pool_lock, m_chain);
    for (const txin_v &in : tx.vin)
    {
      const txin_to_key *txin = boost::get<txin_to_key>(&in);
      if (txin && key_image_spent_in_pool(txin->k_image, id))
        return true;
    }
    return false;
  }

  // Flags the pool transactions that already spend any of these images, not `tx` itself as such;
  // add_tx calls it just before refusing the newcomer.
  void tx_memory_pool::mark_double_spend(const transaction &tx)
  {
    pool_and_chain_lock locks(m_pool_lock, m_chain);
    LockedTXN txn(m_chain.get_db());
    bool changed = false;
    for (const txin_v &in : tx.vin)
    {
      const txin_to_key *txin = key_input_or_log(in);
      if (!txin)
        return;
      const auto it = m_key_image_spenders.find(txin->k_image);
      if (it == m_key_image_spenders.end())
        continue;
      for (const crypto::hash &spender : it->second)
      {
        txpool_tx_meta_t meta;
        if (!m_chain.get_txpool_tx_meta(spender, meta))
        {
          MERROR("Failed to find tx meta in txpool");
          continue;
        }
        // Already flagged records are not written again, so a repeated attempt neither touches the
        // store nor raises the cookie.
        if (meta.double_spend_seen)
          continue;
        MDEBUG("Marking " << spender << " as double spending " << txin->k_image);
        meta.double_spend_seen = 1;
        changed = true;
        // Caught for each record, so one failed update does not keep the other spenders from being
        // marked.
        try
        {
          m_chain.update_txpool_tx(spender, meta);
        }
        catch (const std::exception &e)
        {
          MERROR("Failed to update tx meta: " << e.what());
        }
      }
    }
    txn.commit();
    if (changed)
      ++m_change_cookie;
  }

  // Fills `spent` with one answer per requested image, in the same order, so repeated images get
  // repeated answers.
  bool tx_memory_pool::check_key_images_in_pool(const std::vector<crypto::key_image> &key_images,
                                                std::vector<bool> &spent) const
  {
    pool_and_chain_lock locks(m_pool_lock, m_chain);
    spent.clear();
    spent.reserve(key_images.size());
    for (const crypto::key_image &k : key_images)
    {
      // One broadcast spender makes the image spent: with a private A and a broadcast B the answer
      // is true, with A alone false. A private transaction therefore does not show in the answer,
      // though key_image_spent_in_pool would still report it as a conflict to any other
      // transaction.
      bool is_spent = false;
      const auto it = m_key_image_spenders.find(k);
      if (it != m_key_image_spenders.end())
        for (const crypto::hash &spender : it->second)
          is_spent |= m_chain.txpool_tx_matches_category(spender, relay_category::broadcasted);
      spent.push_back(is_spent);
    }
    return true;
  }
}
