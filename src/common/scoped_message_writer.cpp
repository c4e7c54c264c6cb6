/*
 * Collects a message in a string stream and does all its output in the destructor: count it if it
 * is an error, log it, then print it. The flush flag decides which writer object prints, so a
 * message handed on by move appears once. The error counter is shared by the whole process.
 */
#include "common/scoped_message_writer.h"

#include <atomic>
#include <iostream>
#include <stdexcept>

#include "common/i18n.h"

namespace tools
{
  namespace
  {
    std::atomic<uint64_t> error_messages{0};
  }

  scoped_message_writer::scoped_message_writer(int color, bool bright, std::string prefix, el::Level log_level)
    : m_flush(true), m_log_copy(true), m_color(color), m_bright(bright), m_log_level(log_level)
  {
    m_oss << prefix;
  }

  scoped_message_writer::scoped_message_writer(scoped_message_writer &&rhs)
    : m_flush(rhs.m_flush), m_log_copy(rhs.m_log_copy), m_oss(std::move(rhs.m_oss)), m_color(rhs.m_color),
      m_bright(rhs.m_bright), m_log_level(rhs.m_log_level)
  {
    // The moved-from writer must not print a second time.
    rhs.m_flush = false;
  }

  scoped_message_writer::~scoped_message_writer()
  {
    if (!m_flush)
      return;
    m_flush = false;
    std::string text = m_oss.str();
    // Counted before the log check, so a console_only() error still counts.
    if (m_log_level == el::Level::Error)
      error_messages.fetch_add(1);

    // File only: the console copy is the one printed below.
    if (m_log_copy)
      MCLOG_FILE(m_log_level, "msgwriter", text);

    try
    {
      el::sanitizeUtf8(text);
    }
    catch (const std::exception &)
    {
      text = "<Invalid UTF-8 in message>";
    }

    // The default colour skips the colour calls altogether; otherwise the colour is reset before
    // the newline goes out.
    if (m_color != larch::console_color_default)
    {
      larch::set_console_color(m_color, m_bright);
      std::cout << text;
      larch::reset_console_color();
    }
    else
      std::cout << text;
    // endl also flushes, so the message shows at once.
    std::cout << std::endl;
  }

  scoped_message_writer fail_msg_writer()
  {
    return scoped_message_writer(larch::console_color_red, true,
                                 i18n_translate("Error: ", "cryptonote::simple_wallet"), el::Level::Error);
  }

  uint64_t error_messages_shown() { return error_messages.load(); }
}
