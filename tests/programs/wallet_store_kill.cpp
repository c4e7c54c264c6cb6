// A wallet program that dies in the middle of storing. It creates a wallet
// under <folder>/w, changes it, and then stores it in the way <mode> names,
// killing itself with SIGKILL right after the <step>th change it makes to the
// file system during that store (a file opened for writing, a write, a flush
// to disk, a close, a rename, a removal, a folder made). With a step beyond
// the last one it finishes and exits 0.
//
// Modes: "store" (the current file), "rewrite" (the current file with the
// keys file rewritten), "move" (to <folder>/sub/dir/w2), "mms" (the current
// file of a wallet whose message store is active, after the store's own
// label changed from "before" to "after", which the store saves at once),
// "password" (the current files, rewritten by a change of the password to
// "changed kill test password").
//
// Usage: wallet_store_kill <mode> <folder> <step>
//
// With <step> "every" the wallet is made once and the store then runs in a
// forked child for step 1, 2, ... under <folder>/<n>, until a child finishes;
// one line per step reports it: "<n> killed" or "<n> finished". The wallet is
// made and stored once; every child starts from a copy of its files with the
// wallet's state in memory as a run of its own has it, and cuts the store
// that follows.
//
// The file-system calls are counted by defining the C library's entry points
// here: the wallet's code and the C++ runtime reach these definitions before
// the library's, which they then call. Only descriptors of files under
// <folder> are counted, so the program's own output is not.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>

#include "net/http.h"
#include "wallet/wallet2.h"
#include "../node/real_symbol.h"

namespace
{
  // Left alive on purpose: the C library closes files after static
  // destructors have run, and those calls come through here too.
  struct counting_state
  {
    std::string folder;
    bool armed = false;
    long kill_at = 0;
    long steps = 0;
    std::set<int> watched;
  };
  counting_state &state()
  {
    static counting_state *s = new counting_state();
    return *s;
  }

  bool under_folder(const char *path)
  {
    if (!path || state().folder.empty())
      return false;
    // Relative names come from nowhere in this program; the wallet's names
    // are all absolute.
    return std::strncmp(path, state().folder.c_str(), state().folder.size()) == 0;
  }

  void step()
  {
    if (!state().armed)
      return;
    if (++state().steps == state().kill_at)
      ::kill(::getpid(), SIGKILL);
  }

  using test_interpose::real;

  bool writes(int flags)
  {
    return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
  }

  int opened(int fd, const char *path, int flags)
  {
    if (fd >= 0 && under_folder(path))
    {
      state().watched.insert(fd);
      if (writes(flags))
        step();
    }
    return fd;
  }

  mode_t mode_argument(int flags, va_list ap)
  {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
  }
}

extern "C"
{
  int open(const char *path, int flags, ...)
  {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    static auto f = real<int (*)(const char *, int, ...)>("open");
    return opened(f(path, flags, mode), path, flags);
  }

  int open64(const char *path, int flags, ...)
  {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    static auto f = real<int (*)(const char *, int, ...)>("open64");
    return opened(f(path, flags, mode), path, flags);
  }

  int openat(int dirfd, const char *path, int flags, ...)
  {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    static auto f = real<int (*)(int, const char *, int, ...)>("openat");
    return opened(f(dirfd, path, flags, mode), path, flags);
  }

  ssize_t write(int fd, const void *buf, size_t n)
  {
    static auto f = real<ssize_t (*)(int, const void *, size_t)>("write");
    const ssize_t r = f(fd, buf, n);
    if (state().watched.count(fd))
      step();
    return r;
  }

  size_t fwrite(const void *buf, size_t size, size_t n, FILE *fp)
  {
    static auto f = real<size_t (*)(const void *, size_t, size_t, FILE *)>("fwrite");
    const size_t r = f(buf, size, n, fp);
    if (state().watched.count(fileno(fp)))
      step();
    return r;
  }

  int fsync(int fd)
  {
    static auto f = real<int (*)(int)>("fsync");
    const int r = f(fd);
    if (state().watched.count(fd))
      step();
    return r;
  }

  int close(int fd)
  {
    static auto f = real<int (*)(int)>("close");
    const bool watched = state().watched.erase(fd) > 0;
    const int r = f(fd);
    if (watched)
      step();
    return r;
  }

  int fclose(FILE *fp)
  {
    static auto f = real<int (*)(FILE *)>("fclose");
    const bool watched = state().watched.erase(fileno(fp)) > 0;
    const int r = f(fp);
    if (watched)
      step();
    return r;
  }

  int rename(const char *from, const char *to)
  {
    static auto f = real<int (*)(const char *, const char *)>("rename");
    const int r = f(from, to);
    if (under_folder(to))
      step();
    return r;
  }

  int unlink(const char *path)
  {
    static auto f = real<int (*)(const char *)>("unlink");
    const int r = f(path);
    if (under_folder(path))
      step();
    return r;
  }

  int remove(const char *path)
  {
    static auto f = real<int (*)(const char *)>("remove");
    const int r = f(path);
    if (under_folder(path))
      step();
    return r;
  }

  int mkdir(const char *path, mode_t mode)
  {
    static auto f = real<int (*)(const char *, mode_t)>("mkdir");
    const int r = f(path, mode);
    if (under_folder(path))
      step();
    return r;
  }
}

namespace
{
  const char *const password_text = "kill test password";
  const char *const changed_password_text = "changed kill test password";

  bool known_mode(const std::string &mode)
  {
    return mode == "store" || mode == "rewrite" || mode == "move" || mode == "mms" || mode == "password";
  }

  std::unique_ptr<tools::wallet2> new_wallet()
  {
    const larch::wipeable_string password(password_text);
    std::unique_ptr<tools::wallet2> w(new tools::wallet2(
        cryptonote::MAINNET, 1, false,
        std::unique_ptr<larch::net_utils::http::http_client_factory>(new net::http::client_factory())));
    w->m_account.generate();
    w->m_account_public_address = w->m_account.get_keys().m_account_address;
    w->setup_keys(password);
    w->m_tx_notes[crypto::null_hash] = "before";
    // A balance and an address book entry, which every opening must find.
    tools::wallet2::transfer_details td;
    td.m_block_height = 1;
    td.m_amount = 7000000;
    w->m_transfers.push_back(td);
    tools::wallet2::address_book_row row;
    row.m_address = w->m_account.get_keys().m_account_address;
    row.m_description = "kill test friend";
    w->m_address_book.push_back(row);
    return w;
  }

  // Stores `w` as it is under <folder>/w and changes it: the state the store
  // that is cut starts from.
  void prepare(tools::wallet2 &w, const std::string &mode, const std::string &folder)
  {
    const larch::wipeable_string password(password_text);
    const std::string path = folder + "/w";
    w.store_to(path, password);
    w.save_to_file(path + ".address.txt", w.m_account.get_public_address_str(cryptonote::MAINNET), true);

    w.m_tx_notes[crypto::null_hash] = "after";
    // The keys stay plain in memory: the order of the files does not depend
    // on it, and each child then derives one key fewer from a password.
    if (mode == "password")
    {
      w.decrypt_keys(password);
      w.ask_password(tools::wallet2::AskPasswordNever);
    }
    if (mode == "mms")
      w.get_message_store().init(w.get_multisig_wallet_state(), "before", "BM-kill", 2, 2);
  }

  // Stores the prepared `w` under <folder> the way `mode` names, killed after
  // step `kill_at`; the wallet is gone on return.
  int cut_store(std::unique_ptr<tools::wallet2> &w, const std::string &mode, const std::string &folder)
  {
    const larch::wipeable_string password(password_text);
    state().armed = true;
    if (mode == "store")
      w->store();
    else if (mode == "mms")
    {
      w->get_message_store().set_signer(w->get_multisig_wallet_state(), 0, std::string("after"), boost::none,
                                        boost::none);
      w->store();
    }
    else if (mode == "rewrite")
      w->store_to(folder + "/w", password, true);
    else if (mode == "move")
      w->store_to(folder + "/sub/dir/w2", password);
    else if (mode == "password")
      w->change_password(folder + "/w", password, larch::wipeable_string(changed_password_text));
    else
      return 64;
    state().armed = false;
    w.reset();
    std::cout << "steps: " << state().steps << std::endl;
    return 0;
  }

  int store_killed_at(std::unique_ptr<tools::wallet2> &w, const std::string &mode, const std::string &folder,
                      long kill_at)
  {
    state().folder = folder;
    state().kill_at = kill_at;
    try
    {
      prepare(*w, mode, folder);
      return cut_store(w, mode, folder);
    }
    catch (const std::exception &e)
    {
      state().armed = false;
      std::cout << "failed: " << e.what() << std::endl;
      return 1;
    }
  }

  // The wallet is prepared once, under <folder>/work, and its files kept in
  // <folder>/prepared; each child cuts the store in <folder>/work, which then
  // becomes <folder>/<n>, and the prepared files are copied back for the next.
  // Preparing (the first store writes the keys file, and every key
  // derivation of that is a slow hash) is most of a child's time otherwise.
  // A child takes the keys file's lock again itself, as the first store
  // would have, so the lock's descriptor is one of its watched ones.
  int every_step(std::unique_ptr<tools::wallet2> &w, const std::string &mode, const std::string &folder)
  {
    if (!known_mode(mode))
      return 64;
    namespace fs = std::filesystem;
    const std::string work = folder + "/work";
    const std::string prepared = folder + "/prepared";
    try
    {
      fs::create_directory(work);
      prepare(*w, mode, work);
      w->unlock_keys_file();
      fs::copy(work, prepared, fs::copy_options::recursive);
    }
    catch (const std::exception &e)
    {
      std::cout << "failed: " << e.what() << std::endl;
      return 1;
    }
    for (long step = 1; step < 200; ++step)
    {
      std::cout.flush();
      const pid_t pid = ::fork();
      if (pid < 0)
        return 1;
      if (pid == 0)
      {
        state().folder = work;
        state().kill_at = step;
        int rc = 1;
        try
        {
          w->lock_keys_file();
          rc = cut_store(w, mode, work);
        }
        catch (const std::exception &e)
        {
          state().armed = false;
          std::cout << "failed: " << e.what() << std::endl;
        }
        std::cout.flush();
        ::_exit(rc);
      }
      int status = 0;
      if (::waitpid(pid, &status, 0) != pid)
        return 1;
      std::error_code ec;
      fs::rename(work, folder + "/" + std::to_string(step), ec);
      if (!ec)
        fs::copy(prepared, work, fs::copy_options::recursive, ec);
      if (ec)
      {
        std::cout << "the prepared wallet does not come back: " << ec.message() << std::endl;
        return 1;
      }
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      {
        std::cout << step << " killed" << std::endl;
        continue;
      }
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
      {
        std::cout << step << " finished" << std::endl;
        fs::remove_all(work, ec);
        fs::remove_all(prepared, ec);
        return 0;
      }
      std::cout << step << " ended with status " << status << std::endl;
      return 1;
    }
    return 1;
  }
}

int main(int argc, char **argv)
{
  if (argc != 4)
    return 64;
  const std::string mode = argv[1];
  const std::string folder = argv[2];
  std::unique_ptr<tools::wallet2> w;
  try
  {
    w = new_wallet();
  }
  catch (const std::exception &e)
  {
    std::cout << "failed: " << e.what() << std::endl;
    return 1;
  }
  if (std::string(argv[3]) == "every")
    return every_step(w, mode, folder);
  return store_killed_at(w, mode, folder, std::atol(argv[3]));
}
