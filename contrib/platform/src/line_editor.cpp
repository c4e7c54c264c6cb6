/*
 * Edits console lines with libedit, while letting the caller interrupt a line that is still being
 * typed. read_line parks the caller's waiter and stop check in the shared state and calls el_gets,
 * which fetches its characters through read_character. That callback finds the state again through
 * the editor's client data and leaves flags there that tell an abandoned line from a failed read.
 * read_line turns those flags into its result once el_gets returns. If the library could not be
 * set up, the object still exists but usable is false and the other calls do nothing.
 */
#include "platform/line_editor.h"

#include <cstdio>
#include <cwchar>

#include <histedit.h>

#include "platform/console.h"

namespace platform
{
  struct line_editor::state
  {
    EditLine *editor = nullptr;
    History *history = nullptr;
    std::string prompt;
    // Set only while read_line runs.
    stdin_waiter *waiter = nullptr;
    // Borrowed from the caller of read_line, like the waiter, so it must not be used after that
    // call returns.
    const std::function<bool()> *keep_going = nullptr;
    // This flag and the next one record why read_character returned -1, which el_gets itself does
    // not pass on.
    bool abandoned = false;
    bool failed = false;
  };

  namespace
  {
    line_editor::state &state_of(EditLine *editor)
    {
      void *data = nullptr;
      el_get(editor, EL_CLIENTDATA, &data);
      return *static_cast<line_editor::state *>(data);
    }

    char *prompt_of(EditLine *editor)
    {
      // The library gets a pointer into the stored prompt, valid until that string is next
      // assigned. The cast only satisfies the callback's signature.
      return const_cast<char *>(state_of(editor).prompt.c_str());
    }

    // The library's own reader blocks in read(2), where neither a stop nor a
    // cancelled line could reach it; this one waits in slices and asks
    // between them. Returns 1 for a character, 0 at end of input, -1 when the
    // line is abandoned or the read failed.
    int read_character(EditLine *editor, wchar_t *out)
    {
      line_editor::state &s = state_of(editor);
      std::mbstate_t shift{};
      for (;;)
      {
        // Asked again before each wait, so a stop is noticed after at most one slice even if
        // nobody types.
        if (!(*s.keep_going)())
        {
          s.abandoned = true;
          return -1;
        }
        switch (s.waiter->wait(100))
        {
        case stdin_waiter::result::timeout:
        case stdin_waiter::result::woken:
          continue;
        case stdin_waiter::result::failed:
          s.failed = true;
          return -1;
        case stdin_waiter::result::ready:
          break;
        }
        char c;
        switch (read_stdin_byte(c))
        {
        case read_result::byte:
          break;
        case read_result::would_block:
          continue;
        case read_result::end_of_input:
          return 0;
        case read_result::failed:
          s.failed = true;
          return -1;
        }
        wchar_t wide = 0;
        const std::size_t used = std::mbrtowc(&wide, &c, 1, &shift);
        // The byte begins or continues a multibyte character, and shift remembers it. In a UTF-8
        // locale, C3 gives -2 here and loops; A9 then completes U+00E9.
        if (used == static_cast<std::size_t>(-2))
          continue;
        if (used == static_cast<std::size_t>(-1))
        {
          // Not a character of the locale's encoding: the byte stands for
          // itself rather than being lost.
          shift = std::mbstate_t{};
          wide = static_cast<unsigned char>(c);
        }
        *out = wide;
        return 1;
      }
    }
  }

  bool line_editor::wanted()
  {
    // With either side redirected there is no terminal to edit on.
    return stdin_is_terminal() && stdout_is_terminal();
  }

  line_editor::line_editor() : m_state(new state)
  {
    state &s = *m_state;
    s.editor = el_init("console", stdin, stdout, stderr);
    s.history = history_init();
    if (!s.editor || !s.history)
      return;
    el_set(s.editor, EL_CLIENTDATA, m_state.get());
    el_set(s.editor, EL_EDITOR, "emacs");
    el_set(s.editor, EL_PROMPT_ESC, &prompt_of, prompt_escape);
    el_set(s.editor, EL_GETCFN, &read_character);
    HistEvent event;
    history(s.history, &event, H_SETSIZE, 1000);
    // A line entered twice in a row takes one place in the history.
    history(s.history, &event, H_SETUNIQUE, 1);
    el_set(s.editor, EL_HIST, history, s.history);
  }

  line_editor::~line_editor()
  {
    // Ending the editor puts the terminal back into the mode it found.
    if (m_state->editor)
      el_end(m_state->editor);
    if (m_state->history)
      history_end(m_state->history);
  }

  bool line_editor::usable() const
  {
    return m_state->editor && m_state->history;
  }

  line_editor::result line_editor::read_line(const std::string &prompt, stdin_waiter &waiter,
                                             const std::function<bool()> &keep_going, std::string &line)
  {
    line.clear();
    if (!usable())
      return result::failed;
    state &s = *m_state;
    s.prompt = prompt;
    s.waiter = &waiter;
    s.keep_going = &keep_going;
    s.abandoned = false;
    s.failed = false;
    int count = 0;
    const char *text = el_gets(s.editor, &count);
    // Both point at objects of the caller that may be gone after this call.
    s.waiter = nullptr;
    s.keep_going = nullptr;
    // The flags are checked before the text, because a missing text alone would pass for end of
    // input.
    if (s.abandoned)
      return result::abandoned;
    if (s.failed)
      return result::failed;
    if (!text || count <= 0)
      return result::end_of_input;
    line.assign(text, static_cast<std::size_t>(count));
    // el_gets keeps the line end: "quit" plus Enter arrives with count 5 and leaves as 4
    // characters. A last line without one stays whole.
    if (!line.empty() && line.back() == '\n')
      line.pop_back();
    return result::line;
  }

  void line_editor::redraw(const std::string &prompt)
  {
    if (!usable())
      return;
    // Stored first, because the refresh asks prompt_of for the prompt again.
    m_state->prompt = prompt;
    el_set(m_state->editor, EL_REFRESH);
  }

  void line_editor::remember(const std::string &line)
  {
    if (!usable() || line.empty())
      return;
    HistEvent event;
    history(m_state->history, &event, H_ENTER, line.c_str());
  }
}
