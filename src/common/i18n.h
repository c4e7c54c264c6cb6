// Translation of the program's English texts from a catalogue in the Qt .qm
// format, chosen by the user's language.
#pragma once

#include <string>

// The language code from LANG, else LC_ALL, else "en".
std::string i18n_get_language();
// Loads folder/base_<language>.qm, else folder/base_<prefix>.qm for a
// language with "_"; 0 on success, -1 on any failure. Not thread-safe
// against concurrent lookups: load once at start-up.
int i18n_set_language(const char *directory, const char *base, std::string language = std::string());
const char *i18n_translate(const char *str, const std::string &context);

// Parses catalogue bytes into the table; the loader's second half, apart for
// tests and fuzzing. 0 on success, -1 on a malformed catalogue.
int i18n_load_catalogue(const std::string &data);

static inline std::string get_default_i18n_context() { return std::string(); }
static inline const char *i18n_translate(const char *str) { return i18n_translate(str, get_default_i18n_context()); }
