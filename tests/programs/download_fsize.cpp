// Downloads <url> to <path> as a process whose files may not grow past 64 KiB,
// the way a full disk looks to a writer: with SIGXFSZ ignored, a write is cut
// at the limit and the next one fails with EFBIG. Prints "download succeeded"
// (exit 0) or "download failed" (exit 1); 2 for a bad command line or limit.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>

#include "common/download.h"

int main(int argc, char **argv)
{
  if (argc != 3)
    return 2;
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
    return 2;
  limit.rlim_cur = 64 * 1024;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
    return 2;
  const bool ok = tools::download(argv[2], argv[1]);
  std::printf("download %s\n", ok ? "succeeded" : "failed");
  return ok ? 0 : 1;
}
