/*
 * Checks how the translation functions pick a language from the environment, load a compiled
 * catalogue from bytes or from a folder, and look texts up by source and context. The catalogues
 * are built in memory by small helpers, so a case controls the exact bytes the loader sees. The
 * loaded catalogue is shared state behind free functions: a successful load has to come before the
 * lookups that rely on it. Cases that depend on LANG and LC_ALL set them through a scoped object
 * that restores both.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/i18n.h"
#include "qm_builder.h"
#include "temp_folder.h"

namespace
{
namespace i18n_test
{
using namespace common_test;

namespace
{
  // Sets LANG and LC_ALL for one case and puts the old values back.
  class language_environment
  {
  public:
    // Both old values are saved in the initializers, before the body changes either variable. A
    // null argument removes the variable instead of leaving it as it was.
    language_environment(const char *lang, const char *lc_all) : m_lang(save("LANG")), m_lc_all(save("LC_ALL"))
    {
      apply("LANG", lang);
      apply("LC_ALL", lc_all);
    }
    ~language_environment()
    {
      // The flag keeps "unset" apart from "set but empty", so a variable that was missing is
      // removed again and does not come back as an empty string.
      apply("LANG", m_lang.first ? m_lang.second.c_str() : nullptr);
      apply("LC_ALL", m_lc_all.first ? m_lc_all.second.c_str() : nullptr);
    }

  private:
    static std::pair<bool, std::string> save(const char *name)
    {
      const char *v = std::getenv(name);
      // The value is copied because a later setenv or unsetenv may invalidate the pointer that
      // getenv returned.
      return {v != nullptr, v ? v : ""};
    }
    static void apply(const char *name, const char *value)
    {
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    }
    std::pair<bool, std::string> m_lang, m_lc_all;
  };
}

TEST(i18n_get_language, from_lang_then_lc_all)
{
  struct case_t
  {
    const char *lang, *lc_all, *expected;
  };
  // The name is cut at the first dot or at sign and lowercased, so "fr_FR.UTF-8@euro" gives
  // "fr_fr". An unset or empty LANG hands over to LC_ALL, but ".UTF-8" is not empty: its cut
  // result "" stands, with no fallback. A blank or a slash gives "en". Sixteen letters are
  // accepted, seventeen give "en".
  const case_t cases[] = {
    {"fr_FR.UTF-8@euro", nullptr, "fr_fr"},
    {"POSIX.UTF-8", nullptr, "posix"},
    {"sr_RS@latin", nullptr, "sr_rs"},
    {"de DE", nullptr, "en"},
    {"abcdefghijklmnopq", nullptr, "en"},
    {"abcdefghijklmnop", nullptr, "abcdefghijklmnop"},
    {"", "DE", "de"},
    {nullptr, "pt_BR.UTF-8", "pt_br"},
    {nullptr, nullptr, "en"},
    {"", "", "en"},
    {".UTF-8", nullptr, ""},
    {"de_DE", "fr_FR", "de_de"},
    {"zh_CN.GB18030", nullptr, "zh_cn"},
    {"ja_JP/x", nullptr, "en"},
  };
  for (const case_t &c : cases)
  {
    language_environment env(c.lang, c.lc_all);
    EXPECT_EQ(i18n_get_language(), c.expected) << (c.lang ? c.lang : "(unset)") << " / " << (c.lc_all ? c.lc_all : "(unset)");
  }
}

TEST(i18n_catalogue, good_catalogue_is_found_by_context_and_source)
{
  // The surrogate pair D83D DE00 joins to U+1F600 and becomes the four bytes F0 9F 98 80. The lone
  // half DC00 is not rejected but encoded as the three bytes ED B0 80. "Mixed" covers characters
  // of one, two and three bytes.
  const std::string qm = qm_catalogue({
    {"wallet_args", "Config file", utf16be("Konfigurationsdatei")},
    {"i18n_test", "Smile", utf16be({0xD83D, 0xDE00})},
    {"i18n_test", "Lone", utf16be({0xDC00})},
    {"i18n_test", "Mixed", utf16be({0x0041, 0x00E9, 0x4E2D})},
  });
  ASSERT_EQ(i18n_load_catalogue(qm), 0);
  EXPECT_STREQ(i18n_translate("Config file", "wallet_args"), "Konfigurationsdatei");
  EXPECT_STREQ(i18n_translate("Config file", "other"), "Config file");
  EXPECT_STREQ(i18n_translate("Config file", ""), "Config file");
  EXPECT_STREQ(i18n_translate("Smile", "i18n_test"), "\xF0\x9F\x98\x80");
  EXPECT_STREQ(i18n_translate("Lone", "i18n_test"), "\xED\xB0\x80");
  EXPECT_STREQ(i18n_translate("Mixed", "i18n_test"), "A\xC3\xA9\xE4\xB8\xAD");
  const char *untouched = "Not in the catalogue";
  // This compares addresses, not text: a miss returns the caller's own pointer, so the result
  // lives only as long as that argument.
  EXPECT_EQ(i18n_translate(untouched, "i18n_test"), untouched);
}

TEST(i18n_catalogue, last_record_in_hash_order_wins)
{
  const std::string qm = qm_catalogue({
    {"i18n_order", "Same", utf16be("first")},
    {"i18n_order", "Same", utf16be("second")},
  });
  ASSERT_EQ(i18n_load_catalogue(qm), 0);
  EXPECT_STREQ(i18n_translate("Same", "i18n_order"), "second");
}

TEST(i18n_catalogue, malformed_catalogues_fail)
{
  const std::string good = qm_catalogue({{"i18n_bad", "Text", utf16be("Tekst")}});
  const std::string messages_only = qm_magic() + qm_section(0x69, qm_element(6, "x") + "\x01");
  const std::string hashes_only = qm_magic() + qm_section(0x42, be32(0) + be32(0));
  // The offset 0xfffffff0 lies 16 below the 32-bit limit, so a bounds check that added 16 or more
  // in 32 bits would wrap round to a small number and pass.
  const std::string bad_offset = qm_magic() + qm_section(0x42, be32(0) + be32(0xfffffff0)) + qm_section(0x69, std::string("\x01", 1));
  const std::string no_end_tag = qm_magic() + qm_section(0x42, be32(0) + be32(0)) + qm_section(0x69, qm_element(6, "x"));
  std::string bad_magic = good;
  // Only one bit of the magic changes and the rest stays valid, so nothing else can cause the
  // failure.
  bad_magic[3] ^= 1;
  struct case_t
  {
    const char *what;
    std::string bytes;
  };
  // Cutting one byte and adding three must both fail, so the sections have to fill the input
  // exactly.
  const case_t cases[] = {
    {"empty", ""},
    {"magic only", qm_magic()},
    {"20 bytes", qm_magic() + std::string(4, '\0')},
    {"bad magic", bad_magic},
    {"truncated", good.substr(0, good.size() - 1)},
    {"trailing bytes", good + "xyz"},
    {"no hash section", messages_only},
    {"no message section", hashes_only},
    {"record offset past the end", bad_offset},
    {"record without end tag", no_end_tag},
  };
  for (const case_t &c : cases)
    EXPECT_EQ(i18n_load_catalogue(c.bytes), -1) << c.what;

  // Unknown sections are stepped over; an empty hash table loads nothing.
  EXPECT_EQ(i18n_load_catalogue(qm_magic() + qm_section(0x2f, "abc") + qm_section(0x42, "") + qm_section(0x69, "")), 0);
}

TEST(i18n_set_language, finds_the_catalogue_and_its_language_fallback)
{
  temp_folder dir;
  dir.write("corvan_pt.qm", qm_catalogue({{"i18n_files", "Hello", utf16be("Ola")}}));
  dir.write("corvan_fr_fr.qm", qm_catalogue({{"i18n_files", "Bye", utf16be("Salut")}}));
  const std::string root = dir.root();

  // There is no file for pt_BR, so the region is dropped and corvan_pt.qm is found.
  EXPECT_EQ(i18n_set_language(root.c_str(), "corvan", "pt_BR"), 0);
  EXPECT_STREQ(i18n_translate("Hello", "i18n_files"), "Ola");
  EXPECT_EQ(i18n_set_language(root.c_str(), "corvan", "de"), -1);
  EXPECT_EQ(i18n_set_language(root.c_str(), "corvan", "de_DE"), -1);
  EXPECT_EQ(i18n_set_language(nullptr, "corvan", "pt"), -1);
  EXPECT_EQ(i18n_set_language(root.c_str(), nullptr, "pt"), -1);
  {
    language_environment env("fr_FR.UTF-8", nullptr);
    // Without a language argument the environment decides: "fr_FR.UTF-8" becomes "fr_fr", which is
    // why that file name is in lower case.
    EXPECT_EQ(i18n_set_language(root.c_str(), "corvan"), 0);
    EXPECT_STREQ(i18n_translate("Bye", "i18n_files"), "Salut");
  }

  // A folder with the first candidate's name counts as present: reading it
  // fails and the fallback is not tried.
  std::filesystem::create_directory(dir.path("corvan_pt_PT.qm"));
  EXPECT_EQ(i18n_set_language(root.c_str(), "corvan", "pt_PT"), -1);
}
}  // namespace i18n_test
}
