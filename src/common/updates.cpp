/*
 * Fetches update records over DNS, picks the highest valid version for one program and build tag,
 * and builds the download address for a release. The record walk is kept apart from the lookup, so
 * it works on any list of strings. It uses the caller's version and hash as its best result so
 * far.
 */
#include "common/updates.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "common/dns_config.h"
#include "common/dns_utils.h"
#include "common/util.h"
#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "updates"

namespace
{
  bool is_release_hash(const std::string &hash)
  {
    if (hash.size() != 64)
      return false;
    for (const char c : hash)
    {
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      const bool digit = c >= '0' && c <= '9';
      if (!letter && !digit)
        return false;
    }
    return true;
  }

  std::string extension_for(const std::string &buildtag)
  {
    // These are prefix tests, and a tag shorter than the prefix simply does not match.
    if (buildtag.compare(0, 6, "source") == 0)
      return ".tar.bz2";
    if (buildtag.compare(0, 8, "install-") == 0)
      return ".exe";
    return ".zip";
  }
}

namespace tools
{
  bool find_update_in_records(const std::vector<std::string> &records, const std::string &software,
                              const std::string &buildtag, std::string &version, std::string &hash)
  {
    bool found = false;
    for (const std::string &record : records)
    {
      std::vector<std::string> fields;
      // Empty fields are kept: "a:b::h" still splits into 4 fields, while a trailing colon makes a
      // fifth and the record is dropped.
      boost::split(fields, record, boost::is_any_of(":"));
      if (fields.size() != 4)
      {
        MWARNING("Updates record does not have 4 fields: " << record);
        continue;
      }
      if (software != fields[0] || buildtag != fields[1])
        continue;
      if (!is_release_hash(fields[3]))
      {
        MWARNING("Invalid hash: " << fields[3]);
        continue;
      }
      // The outputs are compared only once a record has been accepted, so what the caller passed
      // in has no influence. After 2.0, a record for 1.9 is skipped. An equal version falls
      // through and replaces the hash, so the later record wins, with a warning if the hashes
      // differ.
      if (found)
      {
        const int cmp = tools::compare_versions(version, fields[2]);
        if (cmp > 0)
          continue;
        if (cmp == 0 && hash != fields[3])
          MWARNING("Two matches found for " << software << " version " << version << " on " << buildtag);
      }
      version = fields[2];
      hash = fields[3];
      MINFO("Found new version " << version << " with hash " << hash);
      found = true;
    }
    return found;
  }

  bool check_updates(const std::string &software, const std::string &buildtag, std::string &version,
                     std::string &hash)
  {
    MDEBUG("Checking updates for " << buildtag << " " << software);
    static const std::vector<std::string> hosts(std::begin(dns_config::update_hosts),
                                                std::end(dns_config::update_hosts));
    std::vector<std::string> records;
    // Returns before the outputs are touched.
    if (!tools::dns_utils::load_txt_records_from_dns(records, hosts))
      return false;
    return find_update_in_records(records, software, buildtag, version, hash);
  }

  std::string get_update_url(const std::string &software, const std::string &subdir, const std::string &buildtag,
                             const std::string &version, bool user)
  {
    static const std::string extension = extension_for(buildtag);
    // Nothing is put between the base and what follows, so the base URL must end with its own
    // slash. With subdir "cli", software "prog", tag "linux-x64" and version "1.2.3", the part
    // added is "cli/prog-linux-x64-v1.2.3" plus the extension.
    std::string url = user ? dns_config::download_base_url : dns_config::update_base_url;
    if (!subdir.empty())
      url += subdir + "/";
    url += software + "-" + buildtag + "-v" + version + extension;
    return url;
  }
}
