// What the chain store's fuzz targets share: one store, opened once per
// process in a fresh folder of its own, and the call of a reader whose
// only allowed failure is a store exception.
#pragma once

#include <unistd.h>

#include <string>

#include <boost/filesystem.hpp>

#include "../unit/blockchain_db/lmdb_test_store.h"

namespace fuzz
{
  inline db_test::lmdb_test_store *open_chain_store(const std::string &name)
  {
    namespace fs = boost::filesystem;
    const std::string folder = (fs::temp_directory_path() / (name + "_" + std::to_string(getpid())) / "lmdb").string();
    fs::remove_all(folder);
    fs::create_directories(folder);
    auto *s = new db_test::lmdb_test_store();
    s->open(folder, cryptonote::db_fast);
    return s;
  }

  template <typename F>
  void answer(F f)
  {
    try
    {
      f();
    }
    catch (const cryptonote::DB_EXCEPTION &)
    {
    }
  }
}
