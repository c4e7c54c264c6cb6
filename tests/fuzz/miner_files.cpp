// The miner reads two files at start-up: the extra-messages file and
// "miner_conf.json" beside it. Input: the messages file, a zero byte, then
// the configuration file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/program_options/parsers.hpp>

#include "cryptonote_basic/miner.h"
#include "fuzz_temp_folder.h"
#include "quiet_logs.h"

namespace
{
  // Shared by all runs in the process: each run overwrites the same two file names here.
  const std::string folder = fuzz::temp_folder("fuzz_miner");

  // Truncation drops the tail a longer earlier input would leave behind. The stream closes on
  // return, so the bytes are flushed before the miner opens the file.
  void write(const std::string &file, const char *data, size_t size)
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
  }

  // Never called: init builds no template.
  struct no_handler final : cryptonote::i_miner_handler
  {
    bool handle_block_found(cryptonote::block &, cryptonote::block_verification_context &) override { std::abort(); }
    bool get_block_template(cryptonote::block &, const cryptonote::account_public_address &,
                            cryptonote::difficulty_type &, uint64_t &, uint64_t &, const cryptonote::blobdata &,
                            uint64_t &, crypto::hash &) override
    {
      std::abort();
    }
  };
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::build_logs_but_write_none({"miner", "global", "serialization"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const char *text = reinterpret_cast<const char *>(data);
  // Only the first zero byte splits; later ones stay in the configuration. For the five bytes
  // `ab\0{}`, split is 2, rest is 3, and the files hold `ab` and `{}`.
  size_t split = 0;
  while (split < size && data[split] != 0)
    ++split;
  const std::string messages = folder + "/messages.txt";
  write(messages, text, split);
  // With no zero byte, split equals size and the configuration is written empty; split + 1 would
  // make size - rest wrap around.
  const size_t rest = split < size ? split + 1 : size;
  write(folder + "/miner_conf.json", text + rest, size - rest);

  boost::program_options::options_description desc;
  cryptonote::miner::init_options(desc);
  boost::program_options::variables_map vm;
  // Parsing skips the first entry as the program name. The last points into `messages`, which must
  // stay unchanged until parsing is done.
  const char *argv[] = {"fuzz", "--extra-messages-file", messages.c_str()};
  boost::program_options::store(boost::program_options::parse_command_line(3, argv, desc), vm);
  // Declared before the miner, which takes its address, so it is destroyed after it.
  no_handler handler;
  cryptonote::miner m(&handler, cryptonote::miner::block_hash_function());
  // Both files must be written by now. No result is checked: a run fails only by a crash, an
  // escaping exception or a call into the handler.
  m.init(vm, cryptonote::MAINNET);
  return 0;
}
