// Readers of the wallet's legacy Boost.Serialization archives: old cache
// files whose root object is the whole wallet, and the older transaction-set,
// export, reserve-proof and multisig files whose roots are wallet records.
// These forms are only ever read; nothing here writes them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/serialization/serialization.hpp>
#include <boost/serialization/version.hpp>

#include "serialization/legacy/portable_binary_iarchive.h"
#include "wallet/wallet2.h"

namespace tools
{
  // Read a legacy cache archive held in `data` into `wallet`, in place. The
  // bytes are read where they lie (no copy is made, so a decrypted body stays
  // in the caller's wiping buffer). Members whose rows the archive's version
  // does not reach keep their values; nothing is rolled back when a row fails.
  // Every failure of the archive or of a record loader leaves as an exception.
  void load_legacy_portable_cache(wallet2 &wallet, const char *data, size_t size);
  // The same through Boost's native binary archive (the "unportable" form).
  void load_legacy_native_cache(wallet2 &wallet, const char *data, size_t size);

  // `value` read from a legacy portable archive held in `bytes`; false for
  // any exception of the archive or of a record loader, with `value` then
  // partly read.
  template <class T>
  bool load_legacy_portable(const std::string &bytes, T &value)
  {
    try
    {
      std::istringstream in(bytes);
      boost::archive::portable_binary_iarchive ar(in, 0);
      ar >> value;
      return true;
    }
    catch (...)
    {
      return false;
    }
  }
}

namespace boost
{
  namespace serialization
  {
    // Field loaders, one per stored type; `ver` is the class version the
    // archive recorded at the type's first occurrence. A version above the
    // highest known one is read like the highest. Instantiated for
    // boost::archive::binary_iarchive and boost::archive::portable_binary_iarchive
    // (the types marked "portable only" for the latter alone).
    template <class Archive>
    void serialize(Archive &a, tools::wallet2 &wallet, const version_type ver);

    template <class Archive>
    void initialize_transfer_details(Archive &a, tools::wallet2::transfer_details &x, const version_type ver);
    template <class Archive>
    void serialize(Archive &a, tools::wallet2::transfer_details &x, const version_type ver);
    template <class Archive>
    void serialize(Archive &a, tools::wallet2::multisig_info::LR &x, const version_type ver);
    template <class Archive>
    void serialize(Archive &a, tools::wallet2::multisig_info &x, const version_type ver);
    template <class Archive>
    void serialize(Archive &a, tools::wallet2::payment_details &x, const version_type ver);
    template <class Archive>
    void serialize(Archive &a, tools::wallet2::pool_payment_details &x, const version_type ver);
    template <class Archive>
    void serialize(Archive &a, tools::wallet2::unconfirmed_transfer_details &x, const version_type ver);
    template <class Archive>
    void serialize(Archive &a, tools::wallet2::confirmed_transfer_details &x, const version_type ver);
    template <class Archive>
    void serialize(Archive &a, tools::wallet2::address_book_row &x, const version_type ver);
    template <class Archive>
    void serialize(Archive &a, tools::hashchain &x, const version_type ver);
    template <class Archive>
    void serialize(Archive &a, tools::wallet2::background_synced_tx_t &x, const version_type ver);
    template <class Archive>
    void serialize(Archive &a, tools::wallet2::background_sync_data_t &x, const version_type ver);

    // Portable archive only.
    template <class Archive>
    void serialize(Archive &a, tools::wallet2::tx_construction_data &x, const version_type ver);
    template <class Archive>
    void serialize(Archive &a, tools::wallet2::multisig_sig &x, const version_type ver);
    template <class Archive>
    void serialize(Archive &a, tools::wallet2::pending_tx &x, const version_type ver);
    template <class Archive>
    void serialize(Archive &a, tools::wallet2::unsigned_tx_set &x, const version_type ver);
    template <class Archive>
    void serialize(Archive &a, tools::wallet2::signed_tx_set &x, const version_type ver);
    template <class Archive>
    void serialize(Archive &a, tools::wallet2::multisig_tx_set &x, const version_type ver);
    template <class Archive>
    void serialize(Archive &a, tools::wallet2::reserve_proof_entry &x, const version_type ver);
    template <class Archive>
    void serialize(Archive &a, std::tuple<uint64_t, uint64_t, std::vector<tools::wallet2::transfer_details>> &x,
                   const version_type ver);
  }
}

// Class versions of the legacy forms: the archives in the field were written
// with these, so they must never change.
BOOST_CLASS_VERSION(tools::wallet2, 31)
BOOST_CLASS_VERSION(tools::wallet2::transfer_details, 12)
BOOST_CLASS_VERSION(tools::wallet2::multisig_info::LR, 0)
BOOST_CLASS_VERSION(tools::wallet2::multisig_info, 1)
BOOST_CLASS_VERSION(tools::wallet2::payment_details, 5)
BOOST_CLASS_VERSION(tools::wallet2::pool_payment_details, 1)
BOOST_CLASS_VERSION(tools::wallet2::unconfirmed_transfer_details, 8)
BOOST_CLASS_VERSION(tools::wallet2::confirmed_transfer_details, 6)
BOOST_CLASS_VERSION(tools::wallet2::address_book_row, 18)
BOOST_CLASS_VERSION(tools::hashchain, 0)
BOOST_CLASS_VERSION(tools::wallet2::background_synced_tx_t, 0)
BOOST_CLASS_VERSION(tools::wallet2::background_sync_data_t, 0)
BOOST_CLASS_VERSION(tools::wallet2::tx_construction_data, 4)
BOOST_CLASS_VERSION(tools::wallet2::multisig_sig, 1)
BOOST_CLASS_VERSION(tools::wallet2::pending_tx, 3)
BOOST_CLASS_VERSION(tools::wallet2::unsigned_tx_set, 1)
BOOST_CLASS_VERSION(tools::wallet2::signed_tx_set, 1)
BOOST_CLASS_VERSION(tools::wallet2::multisig_tx_set, 1)
BOOST_CLASS_VERSION(tools::wallet2::reserve_proof_entry, 0)
