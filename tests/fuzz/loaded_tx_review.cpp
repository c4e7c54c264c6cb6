// The review of an unsigned transaction set that another machine wrote: the
// body's bytes, once they read as a set, go through the summary the shell
// shows before signing, and the user answers "no". Sums, change checks and
// address texts must hold up to any construction data the file claims.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>

#include "../unit/simplewallet/simplewallet_tester.h"
#include "quiet_logs.h"
#include "serialization/serialization.h"
#include "simplewallet/simplewallet.h"
#include "wallet/wallet2.h"

namespace
{
  class null_buffer : public std::streambuf
  {
  protected:
    int overflow(int c) override { return c == EOF ? 0 : c; }
    std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
  };

  cryptonote::simple_wallet &shell()
  {
    static cryptonote::simple_wallet *s = [] {
      fuzz::build_logs_but_write_none({"wallet.simplewallet", "msgwriter", "wallet.wallet2"});
      static null_buffer sink;
      std::cout.rdbuf(&sink);

      auto *made = new cryptonote::simple_wallet();
      std::unique_ptr<tools::wallet2> w(new tools::wallet2(cryptonote::TESTNET, 1, true));
      w->m_account.generate();
      w->m_account_public_address = w->m_account.get_keys().m_account_address;
      w->setup_new_blockchain();
      cryptonote::simple_wallet_tester(*made).wallet() = std::move(w);
      return made;
    }();
    return *s;
  }

  // Standard input for one run: the answer "no", then its end. A set refused
  // before the question leaves the answer unread; the next run's pipe
  // replaces it.
  bool answer_no()
  {
    static const char answer[] = "no\n";
    int fds[2];
    if (::pipe(fds) != 0)
      return false;
    const bool written = ::write(fds[1], answer, sizeof(answer) - 1) == static_cast<ssize_t>(sizeof(answer) - 1);
    ::close(fds[1]);
    const bool installed = written && ::dup2(fds[0], STDIN_FILENO) == STDIN_FILENO;
    ::close(fds[0]);
    return installed;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  cryptonote::simple_wallet &s = shell();
  const std::string blob(reinterpret_cast<const char *>(data), size);
  tools::wallet2::unsigned_tx_set set;
  if (!serialization::from_binary(blob, set))
    return 0;
  if (!answer_no())
    abort();
  if (s.accept_loaded_tx(set))
    abort();
  return 0;
}
