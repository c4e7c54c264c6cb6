// A fixture's prepared store: the data folder of a node core that took the
// fixture's chain file through the same intake a node syncs from a peer
// with. A core node on the fixture starts from a copy of it instead of
// checking every block's proof of work again; the chain file stays the
// fixture's truth, and a store that does not end at its top is not used.
#pragma once

#include <memory>
#include <string>

#include "chain.h"
#include "fixture_file.h"

namespace test_node
{
  // Writes <dir>/store: a core over a fresh folder imports `file`
  // (import_chain) and is closed. Made beside and moved into place, so a
  // store cut short by a crash is never found there.
  bool write_fixture_store(const chain_options &options, const fixture_chain_file &file, const std::string &dir,
                           std::string &error);

  // How a core chain came to hold its fixture.
  enum class fixture_source
  {
    prepared_store, // a copy of <dir>/store
    chain_file,     // the blocks of <dir>/chain.bin through the core's intake
  };

  // A core chain serving the fixture in `dir`, in `data_dir` (empty: a
  // temporary folder). Into a temporary or empty folder the prepared store
  // is copied when its top is the chain file's; else, or without one, the
  // chain file is imported. A `data_dir` holding a store already only
  // takes the import, which refuses a chain with blocks. The pool holds the
  // file's pool transactions either way. Null with `error` set on failure.
  std::unique_ptr<chain> open_fixture_on_core(const chain_options &options, const std::string &dir,
                                              const std::string &data_dir, fixture_source &source,
                                              std::string &error);
}
