// The coin's built-in NFTs: the ten Founder NFTs, each minted by the chain at
// a fixed height and sold for a fixed price.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace cryptonote
{
  namespace tvk_nft
  {
    struct founder_row
    {
      std::string id;
      std::string name;
      std::string tier;
      std::string rarity;
      uint64_t mint_height;
    };

    // The ten rows in mint order; built once, on first use.
    const std::vector<founder_row> &get_founder_catalogue();

    bool is_founder_id(const std::string &id);
  }
}
