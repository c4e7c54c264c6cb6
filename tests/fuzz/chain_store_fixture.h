// What the chain store's fuzz targets share: one store, opened once per
// process in a fresh folder of its own, and the call of a reader whose
// only allowed failure is a store exception.
#pragma once

#include <string>

#include <boost/filesystem.hpp>

#include "../unit/blockchain_db/lmdb_test_store.h"
#include "fuzz_temp_folder.h"
#include "misc_log_ex.h"
#include "quiet_logs.h"

namespace fuzz
{
  // The store's log lines are built but written nowhere; its refusals at
  // fatal level do not end the process.
  inline void quiet_chain_store_logs()
  {
    build_logs_but_write_none({"default", "blockchain.db.lmdb", "blockchain.db", "global"});
    el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
  }

  inline db_test::lmdb_test_store *open_chain_store(const std::string &name)
  {
    namespace fs = boost::filesystem;
    const std::string folder = (fs::path(temp_folder(name)) / "lmdb").string();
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
