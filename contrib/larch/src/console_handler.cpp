#include "console_handler.h"

#include <iostream>
#include <locale>
#include <sstream>

#include <boost/algorithm/string/trim.hpp>

#include "misc_log_ex.h"
#include "platform/console.h"
#include "platform/line_editor.h"
#include "platform/terminal.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "console_handler"

namespace larch
{
  // ---- command table ----

  command_handler::command_handler()
    : m_unknown_command_handler([](const std::vector<std::string> &) { return false; }),
      m_empty_command_handler([] { return true; }),
      m_cancel_handler([] { return true; })
  {
  }

  void command_handler::set_handler(const std::string &name, const callback &handler, const std::string &usage,
                                    const std::string &description)
  {
    auto &entry = m_command_handlers[name];
    entry.first = handler;
    if (description.empty())
      entry.second = {name, usage};
    else
      entry.second = {usage, description};
  }

  std::pair<std::string, std::string> command_handler::get_documentation(const std::string &name) const
  {
    const auto it = m_command_handlers.find(name);
    if (it == m_command_handlers.end())
      return {};
    return it->second.second;
  }

  bool command_handler::process_command_vec(const std::vector<std::string> &words)
  {
    if (words.empty() || (words.size() == 1 && words[0].empty()))
      return m_empty_command_handler();
    const auto it = m_command_handlers.find(words[0]);
    if (it == m_command_handlers.end())
      return m_unknown_command_handler(words);
    return it->second.first(std::vector<std::string>(words.begin() + 1, words.end()));
  }

  bool command_handler::process_command_line(const std::string &line)
  {
    return process_command_vec(split_command_line(line));
  }

  bool command_handler::on_cancelled_input()
  {
    return m_cancel_handler();
  }

  std::vector<std::string> split_command_line(const std::string &line)
  {
    std::vector<std::string> words;
    std::size_t start = 0;
    for (;;)
    {
      const std::size_t space = line.find(' ', start);
      words.emplace_back(line, start, space == std::string::npos ? std::string::npos : space - start);
      if (space == std::string::npos)
        break;
      start = line.find_first_not_of(' ', space);
      if (start == std::string::npos)
      {
        // Trailing spaces still give one empty last word.
        words.emplace_back();
        break;
      }
    }
    return words;
  }

  // ---- reader thread ----

  async_stdin_reader::async_stdin_reader()
    : m_waiter(new platform::stdin_waiter()),
      m_editing(false),
      m_redraw(false),
      m_run(true),
      m_cancel(false),
      m_read_requested(false),
      m_end_pending(false),
      m_state(read_idle),
      m_last_result(read_idle)
  {
    if (platform::line_editor::wanted())
    {
      m_editor.reset(new platform::line_editor());
      if (!m_editor->usable())
        m_editor.reset();
    }
    m_reader = std::thread([this] { reader_loop(); });
  }

  async_stdin_reader::~async_stdin_reader()
  {
    try
    {
      stop();
    }
    catch (...)
    {
      // A destructor that runs on the reader thread itself cannot join it.
      if (m_reader.joinable())
        m_reader.detach();
    }
  }

  async_stdin_reader::t_state async_stdin_reader::state()
  {
    std::lock_guard<std::mutex> lock(m_response_mutex);
    return m_state;
  }

  bool async_stdin_reader::read_line(std::string &line)
  {
    {
      std::lock_guard<std::mutex> lock(m_request_mutex);
      if (!m_run || m_read_requested)
      {
        // Stopped, or the reader has ended at end of input with a request
        // still standing: the caller must see a final state, not a stale one.
        std::lock_guard<std::mutex> response_lock(m_response_mutex);
        m_last_result = m_run ? m_state : read_stopped;
        return false;
      }
      m_read_requested = true;
    }
    m_request_cv.notify_one();

    std::unique_lock<std::mutex> lock(m_response_mutex);
    if (m_state == read_end_of_input)
    {
      m_last_result = m_state;
      return false;
    }
    m_response_cv.wait(lock, [this] { return m_state != read_idle; });
    m_last_result = m_state;
    const bool ok = m_state == read_ok;
    if (ok)
      line = m_line;
    if (m_state != read_stopped && m_state != read_end_of_input)
      m_state = read_idle;
    return ok;
  }

  void async_stdin_reader::stop()
  {
    std::lock_guard<std::mutex> stop_lock(m_stop_mutex);
    if (!m_reader.joinable())
      return;
    {
      std::lock_guard<std::mutex> lock(m_request_mutex);
      m_run = false;
    }
    // The waiter, not a closed fd 0, ends a pending wait: standard input stays
    // usable for whatever the program does after the loop.
    m_waiter->wake();
    // A question reads the terminal itself while this thread idles, and a
    // stop that left that read waiting would still take the next answer typed
    // (a yes to a spend) after the user asked to stop. It ends as the end of
    // input would end it, which refuses a spend or a hard rescan.
    platform::end_terminal_reads();
    m_request_cv.notify_one();
    m_reader.join();
  }

  void async_stdin_reader::cancel()
  {
    m_cancel = true;
    m_waiter->wake();
  }

  void async_stdin_reader::set_prompt(const std::string &prompt)
  {
    std::lock_guard<std::mutex> lock(m_prompt_mutex);
    m_prompt = prompt;
  }

  void async_stdin_reader::redraw(const std::string &prompt)
  {
    set_prompt(prompt);
    // Between lines there is nothing to show again: the next read draws the
    // prompt itself.
    if (!m_editing)
      return;
    m_redraw = true;
    m_waiter->wake();
  }

  async_stdin_reader::line_outcome async_stdin_reader::edit_one_line(std::string &line)
  {
    const auto prompt = [this] {
      std::lock_guard<std::mutex> lock(m_prompt_mutex);
      return m_prompt;
    };
    m_redraw = false;
    m_editing = true;
    const std::function<bool()> keep_going = [this, &prompt] {
      if (!m_run || m_cancel)
        return false;
      // The wake is taken back before the flag is read, so none meant for a
      // redraw is left over to make every later wait return at once. A stop
      // or cancel whose wake this takes is still seen a slice later.
      m_waiter->reset();
      if (m_redraw.exchange(false))
        m_editor->redraw(prompt());
      return true;
    };
    const platform::line_editor::result result = m_editor->read_line(prompt(), *m_waiter, keep_going, line);
    m_editing = false;
    switch (result)
    {
    case platform::line_editor::result::line:
      // Lines typed at the prompt only: the password and confirmation
      // prompts read the terminal themselves, so no secret they take is
      // ever offered again by the Up key.
      if (line.find_first_not_of(' ') != std::string::npos)
        m_editor->remember(line);
      return line_outcome::line;
    case platform::line_editor::result::end_of_input:
      return line_outcome::end_of_input;
    case platform::line_editor::result::failed:
      return line_outcome::failed;
    case platform::line_editor::result::abandoned:
      break;
    }
    if (m_cancel.exchange(false))
    {
      m_waiter->reset();
      return line_outcome::cancelled;
    }
    return line_outcome::stopped;
  }

  async_stdin_reader::line_outcome async_stdin_reader::read_one_line(std::string &line)
  {
    if (m_editor)
      return edit_one_line(line);
    line.clear();
    for (;;)
    {
      // The wake is taken back before the flags are read, as on the editing
      // path: one whose flag is set already is seen just below, and one that
      // comes later ends the next wait and leads back here. A cancel whose
      // flag this reader took before its wake came would otherwise leave the
      // wake pending for good: every later wait would return at once, and
      // standard input, which the wait puts after the wake, would never be
      // read again while the thread spun.
      m_waiter->reset();
      if (!m_run)
        return line_outcome::stopped;
      if (m_cancel.exchange(false))
        return line_outcome::cancelled;
      // 100 ms slices so that a stop is noticed even if a wake were missed.
      switch (m_waiter->wait(100))
      {
      case platform::stdin_waiter::result::timeout:
      case platform::stdin_waiter::result::woken:
        continue;
      case platform::stdin_waiter::result::failed:
        return line_outcome::failed;
      case platform::stdin_waiter::result::ready:
        break;
      }
      char c;
      switch (platform::read_stdin_byte(c))
      {
      case platform::read_result::byte:
        if (c == '\n')
          return line_outcome::line;
        line += c;
        break;
      case platform::read_result::would_block:
        break;
      case platform::read_result::end_of_input:
        return line_outcome::end_of_input;
      case platform::read_result::failed:
        return line_outcome::failed;
      }
    }
  }

  void async_stdin_reader::reader_loop()
  {
    for (;;)
    {
      {
        std::unique_lock<std::mutex> lock(m_request_mutex);
        m_request_cv.wait(lock, [this] { return m_read_requested || !m_run; });
        if (!m_run && !m_read_requested)
          return;
        m_read_requested = false;
      }

      std::string line;
      line_outcome outcome = m_end_pending ? line_outcome::end_of_input : read_one_line(line);
      if (outcome == line_outcome::end_of_input && !line.empty())
      {
        // The last line had no "\n": it is still a typed line, so hand it out
        // now and report end of input with the next read.
        m_end_pending = true;
        outcome = line_outcome::line;
      }
      if (outcome == line_outcome::end_of_input)
      {
        {
          std::lock_guard<std::mutex> lock(m_response_mutex);
          m_state = read_end_of_input;
        }
        m_response_cv.notify_all();
        return;
      }

      {
        std::lock_guard<std::mutex> lock(m_response_mutex);
        if (!m_run || outcome == line_outcome::stopped)
          m_state = read_stopped;
        else if (outcome == line_outcome::line)
        {
          m_line = std::move(line);
          m_state = read_ok;
        }
        else if (outcome == line_outcome::cancelled)
          m_state = read_cancelled;
        else
          m_state = read_failed;
      }
      m_response_cv.notify_one();
      if (outcome == line_outcome::stopped)
        return;
    }
  }

  // ---- console loop ----

  async_console_handler::async_console_handler()
    : m_running(true)
  {
  }

  std::string async_console_handler::edited_prompt() const
  {
    std::string text = m_prompt();
    if (text.empty())
      return text;
    if (text.back() != ' ')
      text += ' ';
    // The bytes print_prompt would write around the text.
    const int attribute = console_palette_attribute(console_color_yellow, true);
    if (!console_is_tty() || console_no_color() || attribute < 0)
      return text;
    std::ostringstream colour, reset;
    platform::write_text_attribute(colour, attribute);
    platform::write_text_attribute(reset, 7);
    // The editor shows escaped bytes together with the visible character
    // after them, so the reset goes before the last one.
    const char escape = platform::line_editor::prompt_escape;
    const char last = text.back();
    text.pop_back();
    return escape + colour.str() + escape + text + escape + reset.str() + escape + last;
  }

  void async_console_handler::print_prompt()
  {
    if (m_stdin_reader.edits_lines())
    {
      m_stdin_reader.redraw(edited_prompt());
      return;
    }
    const std::string prompt = m_prompt();
    if (prompt.empty())
      return;
    console_set_color(console_color_yellow, true);
    std::cout << prompt;
    if (prompt.back() != ' ')
      std::cout << ' ';
    console_reset_color();
    std::cout << std::flush;
  }

  void async_console_handler::stop()
  {
    m_running = false;
    m_stdin_reader.stop();
  }

  void async_console_handler::cancel_input()
  {
    m_stdin_reader.cancel();
  }

  bool async_console_handler::run(const prompt_provider &prompt, const std::string &usage, const line_handler &handler,
                                  const std::function<void()> &exit_handler,
                                  const std::function<bool()> &cancel_handler)
  {
    m_prompt = prompt;
    while (m_running)
    {
      try
      {
        // An unset provider would throw before every read and spin the loop.
        if (m_stdin_reader.edits_lines())
          m_stdin_reader.set_prompt(m_prompt ? edited_prompt() : std::string());
        else if (m_prompt)
          print_prompt();
        std::string command;
        const bool ok = m_stdin_reader.read_line(command);
        if (!m_running)
          break;
        const async_stdin_reader::t_state state = m_stdin_reader.last_result();
        if (state == async_stdin_reader::read_end_of_input)
        {
          MCINFO("global", "EOF on stdin, exiting");
          std::cout << std::endl;
          break;
        }
        // A stopped reader never delivers another line: going on would log
        // "Failed to read line." and run the empty command in a tight loop.
        if (state == async_stdin_reader::read_stopped)
          break;
        if (state == async_stdin_reader::read_cancelled)
        {
          MDEBUG("Input cancelled");
          std::cout << std::endl;
          if (cancel_handler)
            cancel_handler();
          continue;
        }
        if (!ok)
          MERROR("Failed to read line.");

        boost::algorithm::trim(command, std::locale());
        if (!handler(command))
        {
          if (command == "exit" || command == "q")
            break;
          std::cout << "unknown command: " << command << std::endl;
          std::cout << usage;
        }
      }
      catch (const std::exception &e)
      {
        MERROR("Exception at [console_handler], what=" << e.what());
      }
    }
    if (exit_handler)
      exit_handler();
    return true;
  }

  // ---- binder ----

  console_handlers_binder::~console_handlers_binder()
  {
    try
    {
      m_console_handler.stop();
    }
    catch (...)
    {
    }
  }

  bool console_handlers_binder::run_handling(const async_console_handler::prompt_provider &prompt,
                                             const std::string &usage, const std::function<void()> &exit_handler)
  {
    const auto handle_line = [this](const std::string &line) {
      const std::vector<std::string> words = split_command_line(line);
      // Only a registered command's name: its arguments may be a seed, a key
      // or a password, and so may a first word that names no command, a
      // secret pasted at the prompt or a script's answer one line off.
      if (get_command_table().count(words.front()) != 0)
        MDEBUG("Read command: " << words.front());
      return process_command_vec(words);
    };
    return m_console_handler.run(prompt, usage, handle_line, exit_handler, [this] { return on_cancelled_input(); });
  }
}
