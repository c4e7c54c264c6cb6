// Records its argument vector, then exits with CORVAN_RECORDER_EXIT (0 by
// default).
//
// CORVAN_RECORDER_OUT names a file that receives the vector of this one run,
// each argument followed by a NUL byte; the file appears complete or not at
// all.
//
// CORVAN_RECORDER_APPEND names a file to which every run adds one record, so
// that a test sees each run of a program started many times: the argument
// count in decimal and a NUL byte, then each argument followed by a NUL byte.
// A record is written with one append, so records of runs at the same time
// do not mix.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
  int write_single(const char *out, int argc, char **argv)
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
    return 0;
  }

  int append_record(const char *out, int argc, char **argv)
  {
    std::string record = std::to_string(argc);
    record.push_back('\0');
    for (int i = 0; i < argc; ++i)
    {
      record += argv[i];
      record.push_back('\0');
    }
    std::FILE *f = std::fopen(out, "ab");
    if (!f)
      return 102;
    // One buffer that holds the whole record: it leaves in a single write.
    std::vector<char> buffer(record.size() + 1);
    if (std::setvbuf(f, buffer.data(), _IOFBF, buffer.size()) != 0)
    {
      std::fclose(f);
      return 103;
    }
    const bool written = std::fwrite(record.data(), 1, record.size(), f) == record.size();
    if (std::fclose(f) != 0 || !written)
      return 104;
    return 0;
  }
}

int main(int argc, char **argv)
{
  const char *out = std::getenv("CORVAN_RECORDER_OUT");
  if (out && *out)
  {
    const int r = write_single(out, argc, argv);
    if (r != 0)
      return r;
  }
  const char *append = std::getenv("CORVAN_RECORDER_APPEND");
  if (append && *append)
  {
    const int r = append_record(append, argc, argv);
    if (r != 0)
      return r;
  }
  const char *code = std::getenv("CORVAN_RECORDER_EXIT");
  return code ? std::atoi(code) : 0;
}
