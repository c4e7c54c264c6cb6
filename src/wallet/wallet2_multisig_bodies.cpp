// The bodies of the multisig export and multisig transaction set files.
#include "wallet/wallet2_multisig_bodies.h"

#include <sstream>

#include <boost/serialization/vector.hpp>

#include "serialization/binary_archive.h"
#include "serialization/containers.h"
#include "serialization/crypto.h"
#include "serialization/legacy/crypto_types.h"
#include "serialization/legacy/portable_binary_iarchive.h"
#include "serialization/serialization.h"
#include "wallet/wallet2_legacy.h"

namespace tools
{
  namespace multisig_files
  {
    // Both magics are built at run time during static initialisation, so another file's static
    // initialiser must not rely on them. The extern declarations in the header give these
    // constants external linkage.
    const std::string export_magic = std::string("TessaldoVarnick multisig export") + '\x01';
    const std::string tx_set_magic = std::string("TessaldoVarnick multisig unsigned tx set") + '\x01';

    // Exceptions from the archive pass through here, unlike in write_tx_set_body; export_multisig
    // turns a false into an exception itself.
    bool write_info_body(const std::vector<wallet2::multisig_info> &records, std::string &body)
    {
      return serialization::to_binary(records, body);
    }

    bool read_info_body(const std::string &body, std::vector<wallet2::multisig_info> &records)
    {
      try
      {
        if (serialization::from_binary(body, records))
          return true;
      }
      catch (...)
      {
      }
      // A false return and an exception both end here. Records read before the failure are
      // dropped, so import_multisig can hand the same vector to the portable reader.
      records.clear();
      return false;
    }

    // Nothing is cleared when this throws; the exception ends import_multisig, whose records are
    // still local.
    void read_portable_info_body(const std::string &body, std::vector<wallet2::multisig_info> &records)
    {
      std::istringstream in(body);
      boost::archive::portable_binary_iarchive ar(in, 0);
      ar >> records;
    }

    bool write_tx_set_body(const wallet2::multisig_tx_set &set, std::string &body)
    {
      try
      {
        return serialization::to_binary(set, body);
      }
      catch (...)
      {
        return false;
      }
    }

    bool read_tx_set_body(const std::string &body, wallet2::multisig_tx_set &set)
    {
      try
      {
        if (serialization::from_binary(body, set))
          return true;
      }
      catch (...)
      {
      }
      // A failed read may have filled some fields, so the caller gets an empty set, not a mixture.
      set = wallet2::multisig_tx_set{};
      return false;
    }

    bool read_portable_tx_set_body(const std::string &body, wallet2::multisig_tx_set &set)
    {
      if (load_legacy_portable(body, set))
        return true;
      set = wallet2::multisig_tx_set{};
      return false;
    }
  }
}
