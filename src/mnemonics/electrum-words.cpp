// Every group of 4 bytes becomes three word indices w1, w2, w3 such that the
// value is w1 + n((w2 - w1) mod n) + n²((w3 - w2) mod n); the checksum word
// repeats the data word picked by a CRC-32 of their unique prefixes, so a seed
// reads back whether the user types whole words, their prefixes, or capitals.
#include "mnemonics/electrum-words.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <boost/crc.hpp>

#include "memwipe.h"
#include "misc_language.h"
#include "misc_log_ex.h"
#include "mnemonics/languages.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "mnemonic"

namespace crypto
{
  namespace ElectrumWords
  {
    const std::string old_english_language_name = "EnglishOld";

    namespace
    {
      using Language::Base;

      // One 4-byte group and its three indices, wiped when it goes.
      struct group_values
      {
        // Unsigned 32-bit fields matter here: the decoder relies on their arithmetic wrapping
        // modulo 2^32.
        std::uint32_t x, w1, w2, w3;
      };
      using scrubbed_group = tools::scrubbed<group_values>;

      // The languages offered for new seeds, in the order they are offered.
      std::vector<const Base *> language_instances()
      {
        // EnglishOld is left out: search_order can still read a seed in it, but bytes_to_words,
        // the language list and the name lookups, which all walk this list, do not know it.
        static const std::vector<const Base *> instances = {
          Language::German::instance(),     Language::English::instance(),
          Language::Spanish::instance(),    Language::French::instance(),
          Language::Italian::instance(),    Language::Dutch::instance(),
          Language::Portuguese::instance(), Language::Russian::instance(),
          Language::Japanese::instance(),   Language::Chinese_Simplified::instance(),
          Language::Esperanto::instance(),  Language::Lojban::instance(),
        };
        return instances;
      }

      // The order in which a typed seed is tried. English comes before
      // EnglishOld, so a seed made of words of both lists reads as English.
      std::vector<const Base *> search_order()
      {
        return {
          Language::Chinese_Simplified::instance(), Language::English::instance(),
          Language::Dutch::instance(),              Language::French::instance(),
          Language::Spanish::instance(),            Language::German::instance(),
          Language::Italian::instance(),            Language::Portuguese::instance(),
          Language::Japanese::instance(),           Language::Russian::instance(),
          Language::Esperanto::instance(),          Language::Lojban::instance(),
          Language::EnglishOld::instance(),
        };
      }

      larch::wipeable_string trimmed_form(const larch::wipeable_string &word, std::uint32_t prefix_length)
      {
        // size() counts bytes while the prefix is measured in characters. A character takes at
        // least one byte, so a word with no more bytes than prefix_length has no more characters
        // either and can be returned whole.
        if (word.size() > prefix_length)
          return Language::utf8_prefix(word, prefix_length);
        return word;
      }

      // The CRC runs over the list's own spelling of each prefix, so the
      // checksum word does not depend on the case the user typed.
      std::size_t checksum_index(const std::vector<larch::wipeable_string> &words, const Base &language)
      {
        const std::uint32_t prefix_length = language.get_unique_prefix_length();
        const Language::word_map &trimmed_map = language.get_trimmed_word_map();
        larch::wipeable_string joined;
        for (const larch::wipeable_string &word : words)
        {
          const auto it = trimmed_map.find(Language::utf8_prefix(word, prefix_length));
          // The seed word itself stays out of the message: it is part of a secret.
          if (it == trimmed_map.end())
            throw std::runtime_error("Word not found in trimmed word map in " + language.get_english_language_name());
          joined += it->first;
        }
        boost::crc_32_type crc;
        crc.process_bytes(joined.data(), joined.size());
        // The index always falls on a data word: a CRC of 100 over 24 words gives 100 % 24 = 4, so
        // the fifth word is repeated. The list must not be empty, or the modulus is zero.
        return crc.checksum() % words.size();
      }

      bool checksum_test(std::vector<larch::wipeable_string> seed, const Base &language)
      {
        // With fewer than two words no data word is left to pick the checksum
        // from (and the modulus above would be zero).
        if (seed.size() < 2)
          return false;
        const larch::wipeable_string checksum = seed.back();
        // The checksum word must go before the CRC is taken, since it was not part of the CRC when
        // the seed was made. seed is a copy, so the caller's list keeps it.
        seed.pop_back();
        const std::uint32_t prefix_length = language.get_unique_prefix_length();
        const larch::wipeable_string expected = trimmed_form(seed[checksum_index(seed, language)], prefix_length);
        // Compares prefixes in lower case, so a checksum word typed in full matches a data word
        // typed as a prefix, whatever the capitals of either.
        const bool valid = Language::utf8_lowercase(expected) ==
                           Language::utf8_lowercase(trimmed_form(checksum, prefix_length));
        MINFO("Checksum is " << (valid ? "valid" : "invalid"));
        return valid;
      }

      // Wipes before clear(), because clear() only resets the size and leaves the numbers in the
      // buffer, and afterwards the size to wipe would be zero.
      void wipe_indices(std::vector<std::uint32_t> &indices)
      {
        memwipe(indices.data(), indices.size() * sizeof(indices[0]));
        indices.clear();
      }

      // Takes the first language that knows every word and, if there is a checksum, also confirms
      // it. Words can occur in several lists, so a language that fails the checksum is only
      // remembered while the search goes on. After a full match matched_indices has one entry per
      // seed word, the checksum word included; after a fallback match it is empty.
      bool find_seed_language(const std::vector<larch::wipeable_string> &seed, bool has_checksum,
                              std::vector<std::uint32_t> &matched_indices, const Base *&language)
      {
        const std::vector<const Base *> languages = search_order();
        // Reserving once keeps push_back from reallocating, which would leave unwiped copies of
        // the indices in freed memory.
        matched_indices.reserve(seed.size());
        const Base *fallback = nullptr;
        for (const Base *candidate : languages)
        {
          const Language::word_map &map =
            has_checksum ? candidate->get_trimmed_word_map() : candidate->get_word_map();
          const std::uint32_t prefix_length = candidate->get_unique_prefix_length();
          bool all_found = true;
          for (const larch::wipeable_string &word : seed)
          {
            // With a checksum, the unique prefix is enough to identify a word. Without one,
            // nothing would confirm the guess, so the whole word has to be in the list.
            const auto it = has_checksum ? map.find(Language::utf8_prefix(word, prefix_length)) : map.find(word);
            if (it == map.end())
            {
              all_found = false;
              break;
            }
            matched_indices.push_back(it->second);
          }
          bool full_match = all_found;
          if (all_found && has_checksum)
          {
            fallback = candidate;
            full_match = checksum_test(seed, *candidate);
          }
          if (full_match)
          {
            language = candidate;
            MINFO("Full match for language " << candidate->get_english_language_name());
            return true;
          }
          // Drops the indices of this candidate, partial or complete, so that the next language
          // starts from an empty vector.
          wipe_indices(matched_indices);
        }
        // A fallback exists only where the checksum test failed. words_to_bytes repeats that test
        // and rejects the seed before it reads an index, so the empty vector does no harm; the
        // caller can then report a bad checksum instead of an unknown language.
        if (fallback)
        {
          language = fallback;
          MINFO("Fallback match for language " << fallback->get_english_language_name());
          return true;
        }
        MINFO("No match found");
        wipe_indices(matched_indices);
        return false;
      }
    }

    // Appends to words without clearing it. 32 bytes make 8 groups, so 24 data words plus the
    // checksum word. language_name may be the native or the English name.
    bool bytes_to_words(const char *src, std::size_t len, larch::wipeable_string &words,
                        const std::string &language_name)
    {
      // Refusing zero also guarantees that checksum_index below gets at least one word.
      if (len == 0 || len % 4 != 0)
        return false;
      const Base *language = nullptr;
      for (const Base *candidate : language_instances())
      {
        if (candidate->get_language_name() == language_name ||
            candidate->get_english_language_name() == language_name)
          language = candidate;
      }
      if (!language)
        return false;

      const std::vector<std::string> &list = language->get_word_list();
      const std::uint32_t n = static_cast<std::uint32_t>(list.size());
      std::vector<larch::wipeable_string> kept;
      kept.reserve(len / 4 * 3);
      for (std::size_t i = 0; i < len; i += 4)
      {
        scrubbed_group g;
        const unsigned char *p = reinterpret_cast<const unsigned char *>(src + i);
        // Assembles the bytes as little-endian by hand, so a key gives the same words on every
        // platform and src needs no alignment.
        g.x = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
        g.w1 = g.x % n;
        // Each index is stored as an offset from the one before. With n = 1626 and x = 5000: w1 =
        // 122, x / n = 3 so w2 = 125, and x / n / n = 0 so w3 = 125 as well.
        g.w2 = (g.x / n + g.w1) % n;
        g.w3 = (g.x / n / n + g.w2) % n;
        words += list[g.w1];
        words += ' ';
        words += list[g.w2];
        words += ' ';
        words += list[g.w3];
        kept.emplace_back(list[g.w1]);
        kept.emplace_back(list[g.w2]);
        kept.emplace_back(list[g.w3]);
        // The space after every group also separates the last data word from the checksum word
        // appended after the loop.
        words += ' ';
      }
      words += kept[checksum_index(kept, *language)];
      return true;
    }

    bool bytes_to_words(const crypto::secret_key &key, larch::wipeable_string &words,
                        const std::string &language_name)
    {
      return bytes_to_words(reinterpret_cast<const char *>(&key), sizeof(key), words, language_name);
    }

    // Appends the decoded bytes to dst, which should be empty on entry: the doubling at the end
    // copies all of dst. A len of 0 accepts any number of words but then always expects a checksum
    // word.
    bool words_to_bytes(const larch::wipeable_string &words, larch::wipeable_string &dst, std::size_t len,
                        bool duplicate, std::string &language_name)
    {
      std::vector<larch::wipeable_string> seed;
      words.split(seed);

      if (len % 4 != 0)
      {
        MERROR("Invalid seed: not a multiple of 4");
        return false;
      }
      bool has_checksum = true;
      if (len > 0)
      {
        // For len = 32: 24 data words, or 12 for a half-length seed, or 25 with the checksum. A
        // half-length seed has no checksum form, so 13 words are refused.
        const std::size_t expected = len * 24 / 32;
        const std::size_t half = len * 24 / 64;
        if (seed.size() != half && seed.size() != expected && seed.size() != expected + 1)
        {
          MERROR("Invalid seed: unexpected number of words");
          return false;
        }
        has_checksum = seed.size() == expected + 1;
      }

      std::vector<std::uint32_t> matched_indices;
      // Declared after matched_indices and so destroyed before it: the wipe runs on every way out,
      // while the buffer still exists.
      const auto wiper = larch::misc_utils::make_call_befor_die([&matched_indices]() {
        memwipe(matched_indices.data(), matched_indices.size() * sizeof(matched_indices[0]));
      });
      const Base *language = nullptr;
      if (!find_seed_language(seed, has_checksum, matched_indices, language))
      {
        MERROR("Invalid seed: language not found");
        return false;
      }
      // Written before the checksum test, so a seed rejected below has still set the caller's
      // language_name.
      language_name = language->get_language_name();
      const std::uint32_t n = static_cast<std::uint32_t>(language->get_word_list().size());

      if (has_checksum)
      {
        if (!checksum_test(seed, *language))
        {
          MERROR("Invalid seed: invalid checksum");
          return false;
        }
        // Leaves only data words, so the group count and the half-length test below are not thrown
        // off. matched_indices keeps the extra entry, which the loop does not reach.
        seed.pop_back();
      }

      for (std::size_t j = 0; j < seed.size() / 3; ++j)
      {
        scrubbed_group g;
        g.w1 = matched_indices[3 * j];
        g.w2 = matched_indices[3 * j + 1];
        g.w3 = matched_indices[3 * j + 2];
        // Wraps modulo 2^32 on purpose: a triple that stands for no 32-bit
        // value (3,975,080 of them) wraps to a value whose first index differs.
        g.x = g.w1 + n * ((n - g.w1 + g.w2) % n) + n * n * ((n - g.w2 + g.w3) % n);
        // For n = 1626 the triple 0, 1625, 1624 stands for 4,298,940,750, which wraps to
        // 3,973,454. That leaves 1136 modulo n instead of 0, so the triple is refused.
        if (g.x % n != g.w1)
        {
          MERROR("Invalid seed: mumble mumble");
          return false;
        }
        char bytes[4] = {static_cast<char>(g.x), static_cast<char>(g.x >> 8), static_cast<char>(g.x >> 16),
                               static_cast<char>(g.x >> 24)};
        dst.append(bytes, sizeof(bytes));
        memwipe(bytes, sizeof(bytes));
      }

      // A 12-word seed for a 32-byte key has given 16 bytes; repeating them fills the key. Without
      // duplicate the caller gets the 16 bytes alone.
      if (len > 0 && duplicate && seed.size() == len * 24 / 64)
      {
        // Copied first, so that append does not read from the buffer it may be reallocating.
        const larch::wipeable_string half = dst;
        dst.append(half);
      }
      return true;
    }

    bool words_to_bytes(const larch::wipeable_string &words, crypto::secret_key &dst, std::string &language_name)
    {
      larch::wipeable_string bytes;
      if (!words_to_bytes(words, bytes, sizeof(dst), true, language_name))
      {
        MERROR("Invalid seed: failed to convert words to bytes");
        return false;
      }
      // Guards the memcpy, which reads sizeof(dst) bytes whatever was decoded. dst is written only
      // here, so a failure leaves the caller's key untouched.
      if (bytes.size() != sizeof(dst))
      {
        MERROR("Invalid seed: wrong output size");
        return false;
      }
      std::memcpy(reinterpret_cast<unsigned char *>(&dst), bytes.data(), sizeof(dst));
      return true;
    }

    bool seed_to_key(const larch::wipeable_string &words, crypto::secret_key &dst, std::string &language_name)
    {
      // Turns exceptions, such as the one checksum_index throws for an unknown word, into a logged
      // false, so callers have one kind of failure to handle.
      try
      {
        return words_to_bytes(words, dst, language_name);
      }
      catch (const std::exception &e)
      {
        MERROR("Invalid seed: " << e.what());
        return false;
      }
    }

    bool is_old_style_seed(const larch::wipeable_string &seed)
    {
      std::vector<larch::wipeable_string> words;
      seed.split(words);
      // Judges by word count alone: 25 means 24 data words and a checksum. Seeds of 12 or 24 words
      // count as old style, and so does any other length, valid or not.
      return words.size() != 25;
    }

    // Appends in the order of language_instances, so calls with english true and false give lists
    // that match position by position.
    void get_language_list(std::vector<std::string> &languages, bool english)
    {
      for (const Base *language : language_instances())
        languages.push_back(english ? language->get_english_language_name() : language->get_language_name());
    }

    std::string get_english_name_for(const std::string &name)
    {
      for (const Base *language : language_instances())
      {
        if (language->get_language_name() == name)
          return language->get_english_language_name();
      }
      // A placeholder and not an error: the caller has to compare against this text to notice an
      // unknown name. Only native names are looked up here, unlike in is_known_language.
      return "<language not found>";
    }

    bool is_known_language(const std::string &name)
    {
      for (const Base *language : language_instances())
      {
        if (language->get_language_name() == name || language->get_english_language_name() == name)
          return true;
      }
      return false;
    }
  }
}
