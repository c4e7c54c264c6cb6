/*
 * Starts child processes and collects their exit codes. Programs are launched with posix_spawn,
 * either detached from the caller's flow or with pipes for input and output, while functions of
 * this program run in a forked copy. After start_process the caller owes the child a wait_process
 * or reap_in_background; the run functions wait for their child themselves. wait_process defines
 * the exit code that the run functions hand back.
 */
#include "platform/process.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "descriptor_io.h"
#include "program_arguments.h"

extern char **environ;

namespace platform
{
  namespace detail
  {
    // args is the full list including argv[0]; path stands in only when args is empty. The
    // pointers borrow from both, so both must outlive the result.
    std::vector<char *> as_argv(const std::string &path, const std::vector<std::string> &args)
    {
      std::vector<char *> argv;
      if (args.empty())
        argv.push_back(const_cast<char *>(path.c_str()));
      for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      return argv;
    }

    // Entries match by the name before '='. "LANG=C" replaces an inherited LANG, while "LANG="
    // with nothing after it removes the variable, as the last loop does not add it.
    std::vector<std::string> merged_environment(const std::vector<std::string> &changes)
    {
      std::vector<std::string> env;
      for (char **e = environ; e && *e; ++e)
      {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string &x : changes)
          if (x.substr(0, x.find('=')) == name)
            replaced = true;
        if (!replaced)
          env.push_back(entry);
      }
      for (const std::string &x : changes)
        if (x.find('=') + 1 < x.size())
          env.push_back(x);
      return env;
    }

    // The pointers lead into env, which must stay alive and unchanged until the spawn is done.
    std::vector<char *> as_envp(std::vector<std::string> &env)
    {
      std::vector<char *> envp;
      for (std::string &e : env)
        envp.push_back(&e[0]);
      envp.push_back(nullptr);
      return envp;
    }
  }
}

namespace
{
  using platform::detail::as_argv;
}

namespace platform
{
  bool start_process(const std::string &path, const std::vector<std::string> &args, int &pid, int &error)
  {
    std::vector<char *> argv = as_argv(path, args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // The program gets the standard streams and nothing else of ours: no
    // daemon connection, no wallet file that some library opened without
    // close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    pid_t child = 0;
    // posix_spawn runs the program itself, with no shell in between, and
    // reports an exec failure (missing or non-executable file) as its result.
    const int r = posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0)
    {
      // posix_spawn returns the error number itself, so errno is not consulted.
      error = r;
      return false;
    }
    pid = child;
    return true;
  }

  bool wait_process(int pid, int &exit_code, int &error)
  {
    int status = 0;
    pid_t r;
    do
      r = waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0)
    {
      error = errno;
      return false;
    }
    // A normal exit gives its own code, and death by a signal gives 128 plus its number: SIGKILL,
    // 9, becomes 137.
    if (WIFEXITED(status))
      exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
      exit_code = 128 + WTERMSIG(status);
    else
      exit_code = -1;
    return true;
  }

  void reap_in_background(int pid)
  {
    try
    {
      // The wait blocks until the child ends, so a thread of its own does it. An uncollected child
      // would remain a zombie while this process runs.
      std::thread([pid] {
        int code, error;
        wait_process(pid, code, error);
      }).detach();
    }
    catch (...)
    {
      // No thread to spare: the child is collected when this process ends.
    }
  }

  void close_descriptors_from(int first)
  {
    // Numbers that are not open merely make close fail. A start of 0 or below takes the standard
    // streams too.
    for (int fd = first < 0 ? 0 : first; fd <= 65535; ++fd)
      close(fd);
  }

  bool run_with_pipes(const std::string &path, const std::vector<std::string> &args,
                      const std::vector<std::string> &environment, const std::string &input,
                      std::string &output, int &exit_code)
  {
    int in[2], out[2];
    // dup2 clears close-on-exec on the copies it makes, so the child keeps just its two standard
    // streams. If it inherited in[1] as well, its own input would never end.
    if (pipe2(in, O_CLOEXEC) != 0)
      return false;
    if (pipe2(out, O_CLOEXEC) != 0)
    {
      close(in[0]);
      close(in[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

    std::vector<std::string> env = detail::merged_environment(environment);
    std::vector<char *> envp = detail::as_envp(env);
    std::vector<char *> argv = as_argv(path, args);

    pid_t child = 0;
    const int r = posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child has its copies now. Were out[1] left open here, read_to_end would wait forever for
    // the end of output.
    close(in[0]);
    close(out[1]);
    if (r != 0)
    {
      close(in[1]);
      close(out[0]);
      return false;
    }

    // A child that exits without reading must not kill us with SIGPIPE.
    struct sigaction ignore = {}, saved = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
    platform::detail::write_all(in[1], input.data(), input.size());
    // Closing the pipe is what tells the child that its input is complete, so it must happen
    // before waiting for the output to end.
    close(in[1]);
    sigaction(SIGPIPE, &saved, nullptr);

    output.clear();
    platform::detail::read_to_end(out[0], output);
    close(out[0]);
    int error = 0;
    return wait_process(child, exit_code, error);
  }

  int run_in_forked_child(int (*child)(void *), void *context)
  {
    const pid_t pid = fork();
    if (pid < 0)
      return -1;
    // _exit skips exit handlers and stdio buffers copied from the parent, which would otherwise
    // run or be written twice. The child function must therefore flush its own stdio output.
    if (pid == 0)
      _exit(child(context));
    int code = -1, error = 0;
    if (!wait_process(pid, code, error))
      return -1;
    return code;
  }

  int run_in_forked_child_watched(int (*child)(void *), void *context,
                                  const std::function<bool(const std::string &)> &watch)
  {
    int fds[2];
    if (pipe(fds) != 0)
      return -1;
    const pid_t pid = fork();
    if (pid < 0)
    {
      close(fds[0]);
      close(fds[1]);
      return -1;
    }
    if (pid == 0)
    {
      close(fds[0]);
      if (dup2(fds[1], STDOUT_FILENO) < 0)
        _exit(127);
      close(fds[1]);
      _exit(child(context));
    }
    // While this write end stays open, the loop below cannot see end of input even after the child
    // is gone.
    close(fds[1]);
    bool killed = false;
    char buffer[4096];
    for (;;)
    {
      const ssize_t n = read(fds[0], buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      // watch gets whatever one read returned, up to 4096 bytes, so a line may be split between
      // calls. Once it refuses, the child is killed and watch is not called again, but the pipe is
      // still drained to its end.
      if (!killed && !watch(std::string(buffer, static_cast<size_t>(n))))
      {
        kill(pid, SIGKILL);
        killed = true;
      }
    }
    close(fds[0]);
    int code = -1, error = 0;
    if (!wait_process(pid, code, error))
      return -1;
    return code;
  }
}
