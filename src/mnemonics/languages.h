// The thirteen seed languages. Each has one object in the process, built on
// first use and never changed or destroyed afterwards.
#pragma once

#include "mnemonics/language_base.h"

namespace Language
{
  class German : public Base
  {
  public:
    // Copies the whole table and builds both maps on every call, and throws std::runtime_error if
    // the table breaks a rule. instance() pays this cost once.
    German();
    // The pointer is shared and must not be deleted.
    static const German *instance();
  };

  class English : public Base
  {
  public:
    English();
    static const English *instance();
  };

  class Spanish : public Base
  {
  public:
    Spanish();
    static const Spanish *instance();
  };

  class French : public Base
  {
  public:
    French();
    static const French *instance();
  };

  class Italian : public Base
  {
  public:
    Italian();
    static const Italian *instance();
  };

  class Dutch : public Base
  {
  public:
    Dutch();
    static const Dutch *instance();
  };

  class Portuguese : public Base
  {
  public:
    Portuguese();
    static const Portuguese *instance();
  };

  class Russian : public Base
  {
  public:
    Russian();
    static const Russian *instance();
  };

  class Japanese : public Base
  {
  public:
    Japanese();
    static const Japanese *instance();
  };

  // A single character identifies a word, against three or four in the other languages.
  class Chinese_Simplified : public Base
  {
  public:
    Chinese_Simplified();
    static const Chinese_Simplified *instance();
  };

  class Esperanto : public Base
  {
  public:
    Esperanto();
    static const Esperanto *instance();
  };

  class Lojban : public Base
  {
  public:
    Lojban();
    static const Lojban *instance();
  };

  // Accepts words that share a prefix, so a lookup by prefix alone can give a different word than
  // the one meant; the whole-word map decides between them.
  class EnglishOld : public Base
  {
  public:
    EnglishOld();
    static const EnglishOld *instance();
  };

}
