/*
 * Builds each language's object from its fixed word table. A constructor passes the names and
 * prefix length with an empty list to Base, copies the table in with fill and then calls
 * populate_maps, whose flags say which irregularities of the table are tolerated. That order is
 * fixed, because populate_maps rejects an incomplete list. Callers get the finished objects as
 * const through instance(), so threads can read them without a lock.
 */
#include "mnemonics/languages.h"

#include "mnemonics/wordlists/tables.h"

namespace Language
{
  namespace
  {
    // Names, prefix lengths and flags are part of the seed format, like the
    // tables themselves: they decide which typed words a seed accepts.
    void fill(std::vector<std::string> &list, const char *const (&table)[tables::word_count])
    {
      // The parameter is a reference to an array of exactly word_count entries, so a table of
      // another length does not compile. Position i is kept, as it becomes the word's index in the
      // maps.
      list.resize(tables::word_count);
      for (std::size_t i = 0; i < tables::word_count; ++i)
        list[i] = table[i];
    }
  }

  // Each instance() builds its object under the one-time initialisation of a
  // function-local static. A throwing constructor leaves the static unset, so
  // the next call tries again; the objects are never destroyed, so callers on
  // other threads at exit still see them.

  German::German() : Base("Deutsch", "German", std::vector<std::string>(), 4)
  {
    fill(word_list, tables::german);
    // Flag 0 turns a word shorter than four bytes, or two words with the same first four
    // characters, into an exception on first use.
    populate_maps(0);
  }

  const German *German::instance()
  {
    static const German *const object = new German();
    return object;
  }

  English::English() : Base("English", "English", std::vector<std::string>(), 3)
  {
    fill(word_list, tables::english);
    populate_maps(0);
  }

  const English *English::instance()
  {
    static const English *const object = new English();
    return object;
  }

  Spanish::Spanish() : Base("Español", "Spanish", std::vector<std::string>(), 4)
  {
    fill(word_list, tables::spanish);
    // Words under four bytes are logged and stay in the prefix map under their full spelling.
    populate_maps(short_words_allowed);
  }

  const Spanish *Spanish::instance()
  {
    static const Spanish *const object = new Spanish();
    return object;
  }

  French::French() : Base("Français", "French", std::vector<std::string>(), 4)
  {
    fill(word_list, tables::french);
    populate_maps(0);
  }

  const French *French::instance()
  {
    static const French *const object = new French();
    return object;
  }

  Italian::Italian() : Base("Italiano", "Italian", std::vector<std::string>(), 4)
  {
    fill(word_list, tables::italian);
    populate_maps(0);
  }

  const Italian *Italian::instance()
  {
    static const Italian *const object = new Italian();
    return object;
  }

  Dutch::Dutch() : Base("Nederlands", "Dutch", std::vector<std::string>(), 4)
  {
    fill(word_list, tables::dutch);
    populate_maps(0);
  }

  const Dutch *Dutch::instance()
  {
    static const Dutch *const object = new Dutch();
    return object;
  }

  Portuguese::Portuguese() : Base("Português", "Portuguese", std::vector<std::string>(), 4)
  {
    fill(word_list, tables::portuguese);
    populate_maps(0);
  }

  const Portuguese *Portuguese::instance()
  {
    static const Portuguese *const object = new Portuguese();
    return object;
  }

  // The prefix length counts characters: four Cyrillic letters are eight bytes.
  Russian::Russian() : Base("русский язык", "Russian", std::vector<std::string>(), 4)
  {
    fill(word_list, tables::russian);
    populate_maps(0);
  }

  const Russian *Russian::instance()
  {
    static const Russian *const object = new Russian();
    return object;
  }

  Japanese::Japanese() : Base("日本語", "Japanese", std::vector<std::string>(), 3)
  {
    fill(word_list, tables::japanese);
    populate_maps(0);
  }

  const Japanese *Japanese::instance()
  {
    static const Japanese *const object = new Japanese();
    return object;
  }

  // With prefix length 1 and no flags, two words that begin with the same character would make
  // construction throw.
  Chinese_Simplified::Chinese_Simplified() : Base("简体中文 (中国)", "Chinese (simplified)", std::vector<std::string>(), 1)
  {
    fill(word_list, tables::chinese_simplified);
    populate_maps(0);
  }

  const Chinese_Simplified *Chinese_Simplified::instance()
  {
    static const Chinese_Simplified *const object = new Chinese_Simplified();
    return object;
  }

  Esperanto::Esperanto() : Base("Esperanto", "Esperanto", std::vector<std::string>(), 4)
  {
    fill(word_list, tables::esperanto);
    populate_maps(0);
  }

  const Esperanto *Esperanto::instance()
  {
    static const Esperanto *const object = new Esperanto();
    return object;
  }

  Lojban::Lojban() : Base("Lojban", "Lojban", std::vector<std::string>(), 4)
  {
    fill(word_list, tables::lojban);
    populate_maps(0);
  }

  const Lojban *Lojban::instance()
  {
    static const Lojban *const object = new Lojban();
    return object;
  }

  EnglishOld::EnglishOld() : Base("EnglishOld", "English (old)", std::vector<std::string>(), 4)
  {
    fill(word_list, tables::english_old);
    // Both checks are relaxed for this table. Where two words share their first four characters
    // the prefix map holds the later index, and the whole-word map still tells them apart.
    populate_maps(short_words_allowed | duplicate_prefixes_allowed);
  }

  const EnglishOld *EnglishOld::instance()
  {
    // Messages about short words and shared prefixes are logged while the object is built, so
    // later calls do not repeat them.
    static const EnglishOld *const object = new EnglishOld();
    return object;
  }

}
