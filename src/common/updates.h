// Whether a newer release of a program exists for a platform, from the
// update records that the announcement hosts publish in DNS, and where to
// fetch it.
#pragma once

#include <string>
#include <vector>

namespace tools
{
  // True with the newest announced version and its file hash; the records
  // count only when DNSSEC validated and a majority of the hosts agree. False
  // leaves `version` and `hash` as they were.
  bool check_updates(const std::string &software, const std::string &buildtag, std::string &version,
                     std::string &hash);

  // The walk of check_updates over agreed records ("software:buildtag:version:hash"),
  // in the order given.
  bool find_update_in_records(const std::vector<std::string> &records, const std::string &software,
                              const std::string &buildtag, std::string &version, std::string &hash);

  // The file extension follows the build tag of the process's first call.
  std::string get_update_url(const std::string &software, const std::string &subdir, const std::string &buildtag,
                             const std::string &version, bool user);
}
