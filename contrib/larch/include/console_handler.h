// The interactive console: a command table, a reader thread for standard
// input and the loop that prints the prompt and dispatches typed lines.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace platform
{
  class line_editor;
  class stdin_waiter;
}

namespace larch
{
  class command_handler
  {
  public:
    typedef std::function<bool(const std::vector<std::string> &)> callback;
    typedef std::function<bool()> empty_callback;
    // name -> (handler, (usage, description)), in name order.
    typedef std::map<std::string, std::pair<callback, std::pair<std::string, std::string>>> lookup;

    command_handler();

    void set_handler(const std::string &name, const callback &handler, const std::string &usage = "",
                     const std::string &description = "");
    void set_unknown_command_handler(const callback &handler) { m_unknown_command_handler = handler; }
    void set_empty_command_handler(const empty_callback &handler) { m_empty_command_handler = handler; }
    void set_cancel_handler(const empty_callback &handler) { m_cancel_handler = handler; }

    bool process_command_vec(const std::vector<std::string> &words);
    bool process_command_line(const std::string &line);

    const lookup &get_command_table() const { return m_command_handlers; }
    // (usage, description) of one command; both empty for an unknown name.
    std::pair<std::string, std::string> get_documentation(const std::string &name) const;

    // Runs the cancelled-input handler (the console loop calls it).
    bool on_cancelled_input();

  private:
    lookup m_command_handlers;
    callback m_unknown_command_handler;
    empty_callback m_empty_command_handler;
    empty_callback m_cancel_handler;
  };

  // Splits at the space character only; a run of spaces is one separator, a
  // space at either end still gives an empty first or last word.
  std::vector<std::string> split_command_line(const std::string &line);

  class async_stdin_reader
  {
  public:
    enum t_state
    {
      read_idle = 0,
      read_ok = 1,
      read_failed = 2,
      read_stopped = 3,
      read_end_of_input = 4,
      read_cancelled = 5
    };

    async_stdin_reader();
    ~async_stdin_reader();
    async_stdin_reader(const async_stdin_reader &) = delete;
    async_stdin_reader &operator=(const async_stdin_reader &) = delete;

    // Asks the reader thread for one line and waits for it; true only for a line.
    bool read_line(std::string &line);
    // Ends the reader from any thread other than the reader itself.
    void stop();
    // Abandons the line being read; that read reports read_cancelled.
    void cancel();
    t_state state();
    // What the last read_line saw (read_line itself puts the state back to idle).
    t_state last_result() const { return m_last_result; }

    // Whether lines are typed at a terminal and read with editing and
    // history; the reader then shows the prompt itself. A pipe or a file is
    // read byte by byte, and the caller prints the prompt.
    bool edits_lines() const { return m_editor != nullptr; }
    // The prompt shown with the lines read from now on, when editing.
    void set_prompt(const std::string &prompt);
    // When a line is being edited now: shows `prompt` and the line again,
    // after output that another thread wrote over them. From any thread.
    void redraw(const std::string &prompt);

  private:
    // The console tests take cancel()'s two steps apart, to put the reader's
    // taking of the flag between them.
    friend struct async_stdin_reader_steps;

    enum class line_outcome
    {
      line,
      failed,
      stopped,
      cancelled,
      end_of_input
    };
    void reader_loop();
    line_outcome read_one_line(std::string &line);
    line_outcome edit_one_line(std::string &line);

    std::unique_ptr<platform::stdin_waiter> m_waiter;
    std::unique_ptr<platform::line_editor> m_editor;
    std::mutex m_prompt_mutex;
    std::string m_prompt;
    std::atomic<bool> m_editing;
    std::atomic<bool> m_redraw;
    std::atomic<bool> m_run;
    std::atomic<bool> m_cancel;
    bool m_read_requested;
    // A last line without "\n" is handed out first; end of input comes with the next read.
    bool m_end_pending;
    std::string m_line;
    t_state m_state;
    t_state m_last_result; // only the thread that calls read_line touches it
    std::mutex m_stop_mutex;
    std::mutex m_request_mutex;
    std::condition_variable m_request_cv;
    std::mutex m_response_mutex;
    std::condition_variable m_response_cv;
    std::thread m_reader;
  };

  class async_console_handler
  {
  public:
    typedef std::function<std::string()> prompt_provider;
    typedef std::function<bool(const std::string &)> line_handler;

    async_console_handler();

    bool run(const prompt_provider &prompt, const std::string &usage, const line_handler &handler,
             const std::function<void()> &exit_handler = nullptr,
             const std::function<bool()> &cancel_handler = nullptr);
    void print_prompt();
    void stop();
    void cancel_input();

  private:
    // The prompt with its colour, for the line editor.
    std::string edited_prompt() const;

    async_stdin_reader m_stdin_reader;
    std::atomic<bool> m_running;
    prompt_provider m_prompt;
  };

  class console_handlers_binder : public command_handler
  {
  public:
    console_handlers_binder() = default;
    ~console_handlers_binder();

    bool run_handling(const async_console_handler::prompt_provider &prompt, const std::string &usage,
                      const std::function<void()> &exit_handler = nullptr);
    void print_prompt() { m_console_handler.print_prompt(); }
    void stop_handling() { m_console_handler.stop(); }
    void cancel_input() { m_console_handler.cancel_input(); }

  private:
    async_console_handler m_console_handler;
  };
}
