// Terminal input modes for prompts, and pseudo-terminals for driving a
// program as if a user typed at it.
#pragma once

#include <string>
#include <vector>

namespace platform
{
  // While it lives, standard input (a terminal) delivers each byte as it is
  // typed instead of whole lines, without echo when `hide` is set. Signals
  // from the keyboard (Ctrl-C) stay on. The previous mode is restored at the
  // end, on every path.
  class raw_input_mode
  {
  public:
    explicit raw_input_mode(bool hide);
    ~raw_input_mode();
    raw_input_mode(const raw_input_mode &) = delete;
    raw_input_mode &operator=(const raw_input_mode &) = delete;
    bool active() const { return m_active; }

  private:
    alignas(8) unsigned char m_saved[128];
    bool m_active;
  };

  // The bytes the terminal sends for the erase key: the configured erase
  // character (normally DEL) and backspace.
  bool is_erase_byte(char c);

  // Drops what has been typed on standard input but not read yet.
  void discard_pending_input();

  // Reads one line typed at the controlling terminal, with echo, whatever
  // standard input is; keeps the line end. Empty when there is no terminal
  // or the terminal reads were ended.
  std::string read_terminal_line(std::size_t max_bytes);

  // Ends the read_terminal_line waiting now, from any thread, and every later
  // one, as the end of input would: for a console that stops while a
  // question reads the terminal beside its reader.
  void end_terminal_reads();

  // A program running with a pseudo-terminal as its standard input, output
  // and error and as its controlling terminal; `master` is our end.
  struct pty_process
  {
    int master = -1;
    int pid = -1;
  };
  bool start_on_pseudo_terminal(const std::string &path, const std::vector<std::string> &args,
                                const std::vector<std::string> &environment, pty_process &out);
  // Writes to the terminal as typing would.
  bool write_terminal(const pty_process &p, const std::string &bytes);
  // Reads what the program wrote until it closes the terminal (ends), waits
  // for it, and closes our end. False when the wait fails.
  bool finish_pseudo_terminal(pty_process &p, std::string &output, int &exit_code);
  // The program's current input mode: line-by-line and echoing or not.
  bool pseudo_terminal_mode(const pty_process &p, bool &canonical, bool &echo);
  // Reads until `marker` has appeared in what was read (kept in `output`),
  // or the program closed the terminal; false in that case.
  bool read_terminal_until(const pty_process &p, const std::string &marker, std::string &output);
}
