// Writes its argument vector to the file named by CORVAN_RECORDER_OUT, each
// argument followed by a NUL byte, then exits with CORVAN_RECORDER_EXIT (0 by
// default). The file appears complete or not at all.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
  const char *out = std::getenv("CORVAN_RECORDER_OUT");
  if (out && *out)
  {
    const std::string tmp = std::string(out) + ".part";
    std::FILE *f = std::fopen(tmp.c_str(), "wb");
    if (!f)
      return 100;
    for (int i = 0; i < argc; ++i)
    {
      std::fputs(argv[i], f);
      std::fputc('\0', f);
    }
    if (std::fclose(f) != 0 || std::rename(tmp.c_str(), out) != 0)
      return 101;
  }
  const char *code = std::getenv("CORVAN_RECORDER_EXIT");
  return code ? std::atoi(code) : 0;
}
