/*
 * Maps block heights to the NFTs minted there and judges the ids, windows and rarities that awards
 * refer to. The central path compares a height with the founder table and the series ranges and
 * builds the matching entries, deriving numbers from the distance to the start of a range. The id
 * checks reverse that step and recover a number from the text. Award checks join an id test with a
 * window test, and the benefit functions turn a number's rarity into points that can be combined.
 * No state is kept beyond constant tables.
 */
#include "nft/catalogue.h"

#include <stdio.h>

#include <algorithm>

namespace cryptonote
{
  namespace tvk_nft
  {
    namespace
    {
      // Genesis numbers count from this height, so 100001 becomes number 1; height 100000 itself
      // belongs to the first founder row.
      constexpr uint64_t nft_era_start = 100000;
      constexpr uint64_t genesis_first = 100001;
      constexpr uint64_t genesis_last = 101000;
      constexpr uint64_t series02_first = 200000;
      constexpr uint64_t series02_last = 200999;
      constexpr uint64_t series02_founder_height = 201000;
      constexpr uint64_t series03_first = 300000;
      constexpr uint64_t series03_last = 300999;
      constexpr uint64_t series03_founder_height = 301000;
      constexpr uint64_t founder_list_size = 10;
      constexpr uint64_t series_size = 1000;
      constexpr uint64_t award_window = 25000;

      // The pattern must contain exactly one %lu conversion, because the number is passed as
      // unsigned long. Text beyond 63 characters would be cut; the patterns used here stay far
      // below that.
      std::string format_number(const char *pattern, uint64_t n)
      {
        char buf[64];
        snprintf(buf, sizeof(buf), pattern, static_cast<unsigned long>(n));
        return buf;
      }

      const char *founder_tier(uint64_t i)
      {
        if (i == 1)
          return "Founder Crown";
        return i <= 4 ? "Founder Elite" : "Founder Core";
      }

      // The zero padding in id_pattern fixes the id's length: "GENESIS_%04lu" with 7 gives
      // GENESIS_0007, the form get_series_number_of_id reads back.
      catalogue_entry numbered_entry(int kind, uint64_t height, uint64_t n, const char *id_pattern, std::string name,
                                     const char *tier, std::string rarity)
      {
        catalogue_entry e;
        e.valid = true;
        e.kind = kind;
        e.id = format_number(id_pattern, n);
        e.name = std::move(name);
        e.tier = tier;
        e.rarity = std::move(rarity);
        e.height = height;
        e.number = n;
        return e;
      }

      void add_founder_list(std::vector<catalogue_entry> &out, int kind, uint64_t height, const char *id_pattern,
                            const char *name_prefix)
      {
        for (uint64_t i = 1; i <= founder_list_size; ++i)
        {
          const char *tier = founder_tier(i);
          // Numbers run on across the tiers instead of restarting: entry 2 of Series 02 is named
          // "TVK Series 02 Founder Elite #2". The tier doubles as the rarity.
          out.push_back(numbered_entry(kind, height, i, id_pattern,
                                       std::string(name_prefix) + tier + " #" + std::to_string(i), tier, tier));
        }
      }

      bool is_founder_list_id(const std::string &id, const char *prefix)
      {
        // "%03lu" of 1 to 10.
        const std::string p(prefix);
        // Wants three characters after the prefix and compares them as text with the generated
        // numbers: 001 and 010 match, while 000, 011 and +01 do not.
        if (id.size() != p.size() + 3 || id.compare(0, p.size(), p) != 0)
          return false;
        const std::string digits = id.substr(p.size());
        for (uint64_t i = 1; i <= founder_list_size; ++i)
          if (digits == format_number("%03lu", i))
            return true;
        return false;
      }

      // A completed window of exactly 25000 blocks on the grid that starts at
      // `first`, ending before the block that holds the award.
      bool is_founder_list_window(uint64_t start, uint64_t end, uint64_t height, uint64_t first)
      {
        // The tests start >= first and start < end stand before the subtractions, which are
        // unsigned and would wrap otherwise. With first at 200000, the window 200000 to 225000
        // counts from height 225001 on; 225000 is still too early.
        return height > first + award_window && start >= first && start < end && end < height &&
               end - start == award_window && (start - first) % award_window == 0;
      }

      // Bands for the numbered series, each given by its upper limit: 10 is Legendary, 11 Epic,
      // 151 Uncommon, 401 Common. An empty text marks a number outside 1 to 1000.
      const char *series_rarity(uint64_t n)
      {
        if (n < 1 || n > series_size)
          return "";
        if (n <= 10)
          return "Legendary";
        if (n <= 50)
          return "Epic";
        if (n <= 150)
          return "Rare";
        if (n <= 400)
          return "Uncommon";
        return "Common";
      }
    }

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

    const char *get_series_word(int kind)
    {
      switch (kind)
      {
      case founder:
        return "founder";
      case genesis:
        return "genesis";
      case series02:
        return "series02";
      case series02_founder:
        return "series02_founder";
      case series03_founder:
        return "series03_founder";
      case series03:
        return "series03";
      default:
        return "";
      }
    }

    // Several entries can share a height. At 200000 the founder row FOUNDER_ELITE_001 comes first
    // and Series 02 number 1 second; at 201000 the ten entries of a founder list result. The order
    // matters, as get_catalogue_entry takes the front one.
    std::vector<catalogue_entry> get_catalogue_entries(uint64_t height)
    {
      std::vector<catalogue_entry> out;
      bool founder_matched = false;
      for (const founder_row &row : get_founder_catalogue())
      {
        if (row.mint_height != height)
          continue;
        catalogue_entry e;
        e.valid = true;
        e.kind = founder;
        e.id = row.id;
        e.name = row.name;
        e.tier = row.tier;
        e.rarity = row.rarity;
        e.height = height;
        e.number = 1;
        out.push_back(std::move(e));
        founder_matched = true;
        break;
      }
      // A founder row takes precedence over a Genesis number at the same height; the series ranges
      // below have no such exclusion.
      if (!founder_matched && is_genesis_height(height))
      {
        const uint64_t n = get_genesis_number(height);
        out.push_back(numbered_entry(genesis, height, n, "GENESIS_%04lu", get_genesis_name(height), "Genesis",
                                     get_genesis_rarity(n)));
      }
      if (is_series02_height(height))
      {
        const uint64_t n = get_series02_number(height);
        out.push_back(numbered_entry(series02, height, n, "SERIES02_%04lu", "TVK Series 02 #" + std::to_string(n),
                                     "Series 02", get_series_rarity(n)));
      }
      if (height == series02_founder_height)
        add_founder_list(out, series02_founder, height, "SERIES02_FOUNDER_%03lu", "TVK Series 02 ");
      if (height >= series03_first && height <= series03_last)
      {
        // Subtracting one less than the first height makes the count start at 1: 300000 gives 1
        // and 300999 gives 1000.
        const uint64_t n = height - (series03_first - 1);
        out.push_back(numbered_entry(series03, height, n, "SERIES03_%04lu", "TVK Series 03 #" + std::to_string(n),
                                     "Series 03", get_series_rarity(n)));
      }
      if (height == series03_founder_height)
        add_founder_list(out, series03_founder, height, "SERIES03_FOUNDER_%03lu", "TVK Series 03 ");
      return out;
    }

    // Returns only the first entry, so at 300000 the founder NFT hides Series 03 number 1; callers
    // that need both use get_catalogue_entries. With no match the result carries the height and
    // leaves the other fields at their defaults.
    catalogue_entry get_catalogue_entry(uint64_t height)
    {
      std::vector<catalogue_entry> entries = get_catalogue_entries(height);
      if (!entries.empty())
        return std::move(entries.front());
      catalogue_entry empty;
      empty.height = height;
      return empty;
    }

    bool is_series02_founder_id(const std::string &id) { return is_founder_list_id(id, "SERIES02_FOUNDER_"); }

    bool is_series03_founder_id(const std::string &id) { return is_founder_list_id(id, "SERIES03_FOUNDER_"); }

    bool is_series03_id(const std::string &id) { return get_series_number_of_id("SERIES03_", id) != 0; }

    // Returns 0 for anything but the prefix and four digits from 0001 to 1000, so 0 works as "no
    // match". SERIES03_0042 gives 42; SERIES03_0000 and SERIES03_1001 give 0.
    uint64_t get_series_number_of_id(const std::string &prefix, const std::string &id)
    {
      // The exact length is compared first, which keeps ids such as SERIES02_FOUNDER_001 out
      // despite the shared prefix.
      if (id.size() != prefix.size() + 4 || id.compare(0, prefix.size(), prefix) != 0)
        return 0;
      uint64_t n = 0;
      for (size_t i = prefix.size(); i < id.size(); ++i)
      {
        if (id[i] < '0' || id[i] > '9')
          return 0;
        n = n * 10 + static_cast<uint64_t>(id[i] - '0');
      }
      return n >= 1 && n <= series_size ? n : 0;
    }

    bool is_valid_series02_founder_award(uint64_t start, uint64_t end, uint64_t height, const std::string &id)
    {
      return is_founder_list_window(start, end, height, series02_first) && is_series02_founder_id(id);
    }

    bool is_valid_series03_founder_award(uint64_t start, uint64_t end, uint64_t height, const std::string &id)
    {
      return is_founder_list_window(start, end, height, series03_first) && is_series03_founder_id(id);
    }

    bool is_valid_founder_mining_award(uint64_t start, uint64_t end, uint64_t height, const std::string &id)
    {
      return is_valid_series02_founder_award(start, end, height, id) ||
             is_valid_series03_founder_award(start, end, height, id);
    }

    bool is_valid_series03_lottery_award(uint64_t start, uint64_t end, uint64_t height, const std::string &id)
    {
      return is_founder_list_window(start, end, height, series03_first) && is_series03_id(id);
    }

    bool is_nft_era_height(uint64_t height) { return height >= nft_era_start; }

    bool is_genesis_height(uint64_t height) { return height >= genesis_first && height <= genesis_last; }

    bool is_founder_mint_height(uint64_t height)
    {
      const std::vector<founder_row> &rows = get_founder_catalogue();
      return std::any_of(rows.begin(), rows.end(), [&](const founder_row &r) { return r.mint_height == height; });
    }

    uint64_t get_genesis_number(uint64_t height) { return is_genesis_height(height) ? height - nft_era_start : 0; }

    std::string get_genesis_name(uint64_t height)
    {
      if (!is_genesis_height(height))
        return {};
      return format_number("TVK Genesis #%04lu", get_genesis_number(height));
    }

    // The upper Genesis bands are wider than the series ones: number 20 is Legendary here but Epic
    // in get_series_rarity.
    std::string get_genesis_rarity(uint64_t number)
    {
      if (number < 1 || number > series_size)
        return {};
      if (number <= 25)
        return "Legendary";
      if (number <= 100)
        return "Epic";
      if (number <= 250)
        return "Rare";
      if (number <= 500)
        return "Uncommon";
      return "Common";
    }

    std::string get_founder_name(uint64_t height)
    {
      for (const founder_row &row : get_founder_catalogue())
        if (row.mint_height == height)
          return row.name;
      return {};
    }

    // Counts from 100000 in steps of 25000 without an upper limit: 100000, 125000, 150000 and so
    // on. The lower bound is tested first because the difference is unsigned.
    bool is_award_window_start(uint64_t height)
    {
      return height >= nft_era_start && (height - nft_era_start) % award_window == 0;
    }

    bool is_series02_height(uint64_t height) { return height >= series02_first && height <= series02_last; }

    uint64_t get_series02_number(uint64_t height)
    {
      return is_series02_height(height) ? height - (series02_first - 1) : 0;
    }

    std::string get_series_rarity(uint64_t number) { return series_rarity(number); }

    // Rates by the series bands, not the Genesis ones, so 10 yields 500, 50 yields 250 and 150
    // yields 100. Common numbers and numbers outside 1 to 1000 both get the default benefit.
    rarity_benefit get_rarity_benefit(uint64_t number)
    {
      const std::string rarity = series_rarity(number);
      if (rarity == "Legendary")
        return {500, true, false, true};
      if (rarity == "Epic")
        return {250, false, false, true};
      if (rarity == "Rare")
        return {100, false, false, true};
      if (rarity == "Uncommon")
        return {0, false, false, true};
      return {};
    }

    // Differs from get_top_benefit in the third value alone.
    rarity_benefit get_full_benefit() { return {500, true, true, true}; }

    rarity_benefit get_top_benefit() { return {500, true, false, true}; }

    rarity_benefit combine_benefits(const std::vector<rarity_benefit> &benefits)
    {
      // Takes the best of each field rather than a sum: 250 and 100 points stay 250, not 350, and
      // a flag is set once one benefit has it. An empty list leaves the defaults.
      rarity_benefit out;
      for (const rarity_benefit &b : benefits)
      {
        out.points = std::max(out.points, b.points);
        out.top_tier = out.top_tier || b.top_tier;
        out.special = out.special || b.special;
        out.eligible = out.eligible || b.eligible;
      }
      out.points = std::min<uint32_t>(out.points, 500);
      return out;
    }

    uint64_t get_remaining_weight(const std::vector<rarity_benefit> &benefits)
    {
      // The combined points are capped at 500, so the result lies between 2000 and 2500 and cannot
      // wrap below zero. Benefits of 250 and 100 points leave 2250.
      return 2500 - combine_benefits(benefits).points;
    }
  }
}
