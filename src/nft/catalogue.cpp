#include "nft/catalogue.h"

#include <algorithm>

namespace cryptonote
{
  namespace tvk_nft
  {
    const std::vector<founder_row> &get_founder_catalogue()
    {
      // Ids and heights are consensus data: purchases name these ids.
      static const std::vector<founder_row> rows = {
        {"FOUNDER_CROWN_001", "TVK Founder Crown", "Founder Crown", "Mythic Founder", 100000},
        {"FOUNDER_ELITE_001", "TVK Founder Elite I", "Founder Elite", "Founder Elite", 200000},
        {"FOUNDER_ELITE_002", "TVK Founder Elite II", "Founder Elite", "Founder Elite", 300000},
        {"FOUNDER_ELITE_003", "TVK Founder Elite III", "Founder Elite", "Founder Elite", 400000},
        {"FOUNDER_CORE_001", "TVK Founder Core I", "Founder Core", "Founder Core", 500000},
        {"FOUNDER_CORE_002", "TVK Founder Core II", "Founder Core", "Founder Core", 600000},
        {"FOUNDER_CORE_003", "TVK Founder Core III", "Founder Core", "Founder Core", 700000},
        {"FOUNDER_CORE_004", "TVK Founder Core IV", "Founder Core", "Founder Core", 800000},
        {"FOUNDER_CORE_005", "TVK Founder Core V", "Founder Core", "Founder Core", 900000},
        {"FOUNDER_CORE_006", "TVK Founder Core VI", "Founder Core", "Founder Core", 1000000},
      };
      return rows;
    }

    bool is_founder_id(const std::string &id)
    {
      const std::vector<founder_row> &rows = get_founder_catalogue();
      return std::any_of(rows.begin(), rows.end(), [&](const founder_row &r) { return r.id == id; });
    }
  }
}
