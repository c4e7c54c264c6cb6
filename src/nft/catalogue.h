// The coin's built-in NFTs: the ten Founder NFTs sold for a fixed price, and
// the Genesis, Series and Founder-list NFTs that go to miners through awards.
// Each is minted by the chain at a fixed height; everything here is computed
// from constants, so ids, heights and windows are consensus data.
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

    // The numbers are stored in records and compared by peers: never renumber.
    enum nft_kind : int
    {
      founder = 1,
      genesis = 2,
      series02 = 3,
      series02_founder = 4,
      series03_founder = 5,
      series03 = 6,
    };

    // The word the node's NFT records carry for the kind; empty for none.
    const char *get_series_word(int kind);

    struct catalogue_entry
    {
      bool valid = false;
      int kind = 0;
      std::string id;
      std::string name;
      std::string tier;
      std::string rarity;
      uint64_t height = 0;
      uint64_t number = 0;
    };

    // Every NFT minted at the height, in mint order: the Founder NFT first.
    std::vector<catalogue_entry> get_catalogue_entries(uint64_t height);
    // The first of them, or the empty entry (not valid, the height kept).
    catalogue_entry get_catalogue_entry(uint64_t height);

    bool is_series02_founder_id(const std::string &id);
    bool is_series03_founder_id(const std::string &id);
    bool is_series03_id(const std::string &id);
    // n for the id prefix + "%04lu" of n with n in 1 to 1000, else 0: the
    // numbered series' ids without building the entries of 1000 heights.
    uint64_t get_series_number_of_id(const std::string &prefix, const std::string &id);

    // Window start, window end, the height of the block that would hold the
    // award, and the award's id.
    bool is_valid_series02_founder_award(uint64_t start, uint64_t end, uint64_t height, const std::string &id);
    bool is_valid_series03_founder_award(uint64_t start, uint64_t end, uint64_t height, const std::string &id);
    bool is_valid_founder_mining_award(uint64_t start, uint64_t end, uint64_t height, const std::string &id);
    bool is_valid_series03_lottery_award(uint64_t start, uint64_t end, uint64_t height, const std::string &id);

    bool is_nft_era_height(uint64_t height);
    bool is_genesis_height(uint64_t height);
    bool is_founder_mint_height(uint64_t height);
    uint64_t get_genesis_number(uint64_t height);
    std::string get_genesis_name(uint64_t height);
    std::string get_genesis_rarity(uint64_t number);
    std::string get_founder_name(uint64_t height);
    bool is_award_window_start(uint64_t height);
    bool is_series02_height(uint64_t height);
    uint64_t get_series02_number(uint64_t height);
    std::string get_series_rarity(uint64_t number);

    struct rarity_benefit
    {
      uint32_t points = 0;
      bool top_tier = false;
      bool special = false;
      bool eligible = false;
    };

    rarity_benefit get_rarity_benefit(uint64_t number);
    rarity_benefit get_full_benefit();
    rarity_benefit get_top_benefit();
    rarity_benefit combine_benefits(const std::vector<rarity_benefit> &benefits);
    uint64_t get_remaining_weight(const std::vector<rarity_benefit> &benefits);
  }
}
