// Opening a wallet whose keys file decrypts to deeply nested text: the
// program must end with the error of any other text that is no settings
// object, and leave every file as it found it.
#include <sys/stat.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli_rig.h"
#include "crypto/chacha.h"
#include "wallet/wallet2.h"
#include "wallet2_keys_test_support.h"

namespace simplewallet_nested_keys_test
{
using namespace cli_test;

namespace
{
  // A keys record of `plaintext` under the password's file key (one round).
  std::string keys_record(const std::string &plaintext, const char *password)
  {
    crypto::chacha_iv iv;
    memset(iv.data, 0x42, sizeof(iv.data));
    std::string payload(plaintext.size(), '\0');
    crypto::chacha20(plaintext.data(), plaintext.size(), wallet_test::password_key(larch::wipeable_string(password)),
                     iv, &payload[0]);
    return wallet_test::join_record(iv, payload);
  }

  // Every file of the folder with its bytes and time of change, to the
  // nanosecond.
  std::map<std::string, std::pair<std::string, std::pair<long, long>>> folder_state(const scratch &t)
  {
    std::map<std::string, std::pair<std::string, std::pair<long, long>>> state;
    for (fs::directory_iterator it(t.path()), end; it != end; ++it)
    {
      struct stat st;
      if (::stat(it->path().c_str(), &st) != 0)
        continue;
      state[it->path().filename().string()] = {read_file(it->path()),
                                               {static_cast<long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec}};
    }
    return state;
  }
}

TEST(shell_open, a_keys_file_nested_a_million_deep_fails_as_a_shallow_one_does)
{
  struct case_t
  {
    const char *what;
    size_t depth;
    bool closed;  // the brackets are closed again: a JSON array
  } cases[] = {
      {"ten deep, closed", 10, true},
      {"a million deep, closed", 1000000, true},
      {"ten deep, open", 10, false},
      {"a million deep, open", 1000000, false},
  };
  for (const case_t &c : cases)
  {
    SCOPED_TRACE(c.what);
    scratch t;
    const std::string file = t / "w";
    {
      tools::wallet2 w(cryptonote::MAINNET, 1, true);
      w.generate(file, larch::wipeable_string("pw"));
    }
    const std::string text = std::string(c.depth, '[') + std::string(c.closed ? c.depth : 0, ']');
    t.write("w.keys", keys_record(text, "pw"));
    const auto before = folder_state(t);

    const outcome o = run_cli(joined(offline_options(), {"--wallet-file=" + file, "--password=pw", "balance"}));
    EXPECT_EQ(1, o.rc) << o.out << o.err;
    EXPECT_TRUE(contains(o.out + o.err, "Error: failed to load wallet: invalid password\n")) << o.out << o.err;
    EXPECT_FALSE(contains(o.out, "Opened wallet")) << o.out;
    EXPECT_TRUE(folder_state(t) == before);
  }
}
}
