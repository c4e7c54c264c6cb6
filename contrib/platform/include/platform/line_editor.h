// Line input with editing and a history of the lines entered, for a user who
// types at a terminal: the cursor keys move in the line and walk through the
// lines entered before.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform
{
  class stdin_waiter;

  class line_editor
  {
  public:
    // Bytes of a prompt between two of these reach the terminal unchanged but
    // take no column (colour sequences). A run of them must be followed by a
    // visible character of the prompt, which it is shown with.
    static const char prompt_escape = '\1';

    enum class result
    {
      line,
      end_of_input,
      abandoned,
      failed
    };

    // Whether standard input and output are both a terminal: only there is
    // someone typing who can see what editing does.
    static bool wanted();

    line_editor();
    ~line_editor();
    line_editor(const line_editor &) = delete;
    line_editor &operator=(const line_editor &) = delete;

    // False when the editing library could not be set up for this terminal.
    bool usable() const;

    // Shows `prompt` and reads one line without its line end. Standard input
    // is read byte by byte through `waiter`, so nothing is read ahead of the
    // line. `keep_going` runs on this thread before each wait of at most
    // 100 ms; when it returns false the line is abandoned. It may call
    // redraw().
    result read_line(const std::string &prompt, stdin_waiter &waiter, const std::function<bool()> &keep_going,
                     std::string &line);

    // Shows `prompt` and the line being edited again, from the start of the
    // line the cursor is on (after other output has ended with a line end).
    // Only from within `keep_going`.
    void redraw(const std::string &prompt);

    // Adds a line to the history that the Up and Down keys walk through; a
    // repeat of the line before is not added again. The history lives in
    // memory only.
    void remember(const std::string &line);

    struct state;

  private:
    std::unique_ptr<state> m_state;
  };
}
