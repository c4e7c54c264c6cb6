// Seeds: a byte string (in practice the 32-byte secret spend key) written as
// words of a seed language, closed by a checksum word, and read back with the
// language found from the words themselves.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "wipeable_string.h"

namespace crypto
{
  namespace ElectrumWords
  {
    // The name under which wallets made with the old English list record their
    // seed language. That list is read, never offered for new seeds.
    extern const std::string old_english_language_name;

    // Appends the words of `src` (length a non-zero multiple of 4) to `words`.
    // `language_name` is a language's own or English name; false when unknown.
    bool bytes_to_words(const char *src, std::size_t len, larch::wipeable_string &words,
                        const std::string &language_name);
    bool bytes_to_words(const crypto::secret_key &key, larch::wipeable_string &words,
                        const std::string &language_name);

    // Appends the bytes of the seed to `dst`. `len` is the byte length the seed
    // must give (0: any, with a checksum word always expected); `duplicate`
    // doubles the bytes of a half-length seed. `language_name` receives the
    // language's own name once the words are matched, also when the checksum
    // then fails.
    bool words_to_bytes(const larch::wipeable_string &words, larch::wipeable_string &dst, std::size_t len,
                        bool duplicate, std::string &language_name);
    bool words_to_bytes(const larch::wipeable_string &words, crypto::secret_key &dst, std::string &language_name);
    // The same for a seed from outside (typed, pasted, given as an option or
    // read from a file): words that are not UTF-8 are a seed that fails like
    // any other, where the decoder above throws.
    bool seed_to_key(const larch::wipeable_string &words, crypto::secret_key &dst, std::string &language_name);

    // True unless the seed has exactly 25 words.
    bool is_old_style_seed(const larch::wipeable_string &seed);

    // The languages offered for new seeds, by English or by their own names.
    void get_language_list(std::vector<std::string> &languages, bool english = false);
    // "<language not found>" unless `name` is an offered language's own name.
    std::string get_english_name_for(const std::string &name);
    bool is_known_language(const std::string &name);
  }
}
