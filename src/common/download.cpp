/*
 * Downloads a URL to a file on a background thread, continuing a partial file where it ends.
 * download_async creates a shared control record and starts download_thread, which opens the file
 * and sends the GET through a download_client; that client checks the headers and writes the body
 * piece by piece. The record's lock guards the flags that caller and thread share. It is also held
 * while the callbacks run, so a callback must not call a function here that locks the same handle.
 */
#include "common/download.h"

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>
#include <system_error>
#include <utility>

#include <boost/lexical_cast.hpp>

#include "misc_log_ex.h"
#include "net/http_client.h"
#include "net/net_parse_helpers.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "net.dl"

namespace tools
{
  namespace
  {
    constexpr std::chrono::milliseconds connect_timeout{30000};
    constexpr std::chrono::milliseconds request_timeout{30000};

    bool same_name_no_case(const std::string &a, const char *b)
    {
      std::size_t i = 0;
      for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
          return false;
      return i == a.size() && !b[i];
    }

    // A partial-content answer's "bytes <first>-<last>/<length>": true when
    // <first> is `offset`, so that the body continues the partial file.
    bool content_range_starts_at(const std::string &value, std::uint64_t offset)
    {
      std::size_t pos = 0;
      while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t'))
        ++pos;
      static const char unit[] = "bytes";
      for (const char *u = unit; *u; ++u, ++pos)
        if (pos >= value.size() || std::tolower(static_cast<unsigned char>(value[pos])) != *u)
          return false;
      const std::size_t after_unit = pos;
      while (pos < value.size() && value[pos] == ' ')
        ++pos;
      if (pos == after_unit)
        return false;
      // For offset 400 the text after the unit must begin with "400-": "bytes 400-999/1000"
      // passes, while "bytes 4000-4999/5000" fails at the fourth character, where the dash is due.
      const std::string expected = std::to_string(offset) + "-";
      return value.compare(pos, expected.size(), expected) == 0;
    }

    // Adds one for a remainder instead of adding 1023 first, which could overflow near the top of
    // the range: 1024 bytes give 1 kB, 1025 give 2.
    std::uint64_t kilobytes_rounded_up(std::uint64_t bytes) { return bytes / 1024 + (bytes % 1024 != 0); }

    std::string quoted_path(const std::string &path)
    {
      std::ostringstream out;
      // With '&' as the escape character, backslashes in a path are not doubled; a quote or '&' in
      // it gets an '&' in front.
      out << std::quoted(path, '"', '&');
      return out.str();
    }

    // For log lines: a login inside the URL must not reach the log.
    std::string shown(const std::string &url) { return larch::net_utils::url_without_login(url); }

    // on_header decides whether the body belongs in the file, and handle_target_data writes or
    // drops the pieces accordingly; either returns false to give up. The stream is only referred
    // to, so download_thread must keep it alive longer than the client.
    class download_client : public larch::net_utils::http::http_simple_client_template<larch::net_utils::blocked_mode_client>
    {
    public:
      download_client(download_async_handle control, std::ofstream &file, std::uint64_t resume_offset)
        : control(std::move(control)), file(file), content_length(-1), received(0), resume_offset(resume_offset),
          body_wanted(false)
      {}

      ~download_client() override
      {
        file.close();
        control.reset();
      }

      bool on_header(const larch::net_utils::http::http_response_info &headers) override
      {
        const auto &h = headers.header;
        const std::pair<const char *, const std::string *> known[] = {{"Connection", &h.connection},
          {"Content-Length", &h.content_length}, {"Content-Type", &h.content_type},
          {"Transfer-Encoding", &h.transfer_encoding}, {"Content-Encoding", &h.content_encoding}};
        for (const auto &field : known)
          if (!field.second->empty())
            MDEBUG("Header: " << field.first << ": " << *field.second);
        for (const auto &field : h.other_fields)
          MDEBUG("Header: " << field.first << ": " << field.second);

        // Throws for an empty or malformed length: a download whose size is
        // unknown cannot be checked against the free space.
        const std::int64_t length = boost::lexical_cast<std::int64_t>(h.content_length);
        // A negative length leaves content_length at -1 and skips the space check.
        if (length >= 0)
        {
          MINFO("Content-Length: " << length);
          content_length = length;
          const std::filesystem::space_info space = std::filesystem::space(std::filesystem::u8path(control->path));
          if (space.available < std::uint64_t(length))
          {
            MERROR("Not enough space to download " << kilobytes_rounded_up(std::uint64_t(length)) << " kB to "
              << quoted_path(control->path) << " (" << kilobytes_rounded_up(space.available) << " kB available)");
            return false;
          }
        }

        // Only a complete answer or the asked-for continuation goes into the
        // file; the body of any other status is not the file's content.
        const int code = headers.status_code;
        if (code == 206)
        {
          bool continues = false;
          for (const auto &field : h.other_fields)
            if (same_name_no_case(field.first, "Content-Range") && content_range_starts_at(field.second, resume_offset))
              continues = true;
          if (!continues)
          {
            // Appending another part would corrupt the file; it stays as it was.
            MERROR("Partial content does not start at byte " << resume_offset << " of " << quoted_path(control->path));
            return false;
          }
        }
        else if (code == 200 && resume_offset != 0)
        {
          // The server sent the whole file, which must not be appended to the partial one, so the
          // file is emptied and filled again from byte 0.
          MWARNING("We did not get the requested range, downloading from start");
          file.close();
          // A failed open leaves the stream failed, which the first write reports.
          file.open(std::filesystem::u8path(control->path), std::ios::out | std::ios::binary | std::ios::trunc);
        }
        // Any other status still returns true, so that download_thread can log the code;
        // handle_target_data drops that body and the partial file stays intact.
        body_wanted = code == 200 || code == 206;
        return true;
      }

      bool handle_target_data(std::string &piece) override
      {
        std::unique_lock<std::mutex> guard{control->lock};
        // end_download sets this under the same lock, so a cancel takes effect at the next piece.
        // One that comes while connecting has to wait for that step to end.
        if (control->stop_requested)
          return false;
        if (!body_wanted)
        {
          piece.clear();
          return true;
        }
        try
        {
          file.write(piece.data(), std::streamsize(piece.size()));
          received += piece.size();
          piece.clear();
          // A false answer ends the transfer with the file left as far as it was written, so a
          // later call can continue it.
          if (control->progress_callback &&
              !control->progress_callback(control->path, control->url, received, content_length))
            return false;
          if (!file.good())
          {
            // The stream's state alone would end the download without a word.
            MERROR("Failed to write to " << quoted_path(control->path));
            return false;
          }
          return true;
        }
        catch (const std::exception &e)
        {
          guard.unlock();
          MERROR("Error writing data: " << e.what());
          return false;
        }
      }

    protected:
      // The body goes to the file, not to memory; the free-space check in
      // on_header is what bounds it.
      std::uint64_t reply_body_limit() const override { return std::numeric_limits<std::uint64_t>::max(); }

    private:
      download_async_handle control;
      std::ofstream &file;
      // Stays at -1 until a header gives a length. For a continuation it counts only the part
      // being sent, as received does: with 400 of 1000 bytes on disk, progress runs up to 600 of
      // 600.
      std::int64_t content_length;
      std::uint64_t received;
      std::uint64_t resume_offset;
      bool body_wanted;
    };

    // Holds its own reference to the record, so the caller may drop the handle at any time. The
    // lock is held for the setup and for the result, but not while connecting or fetching, and
    // finished is set only after report has run.
    void download_thread(download_async_handle control)
    {
      static std::atomic<unsigned> thread_counter{0};
      el::Helpers::setThreadName("DL" + std::to_string(thread_counter++));

      std::ofstream file;
      bool reported = false;
      // The file is complete on disk before anyone hears of the result, so
      // that a download started from the callback resumes from its true size.
      const auto report = [&](bool success) {
        // Set before the callback runs, so that a callback that throws is not called a second time
        // from the handler below.
        reported = true;
        file.close();
        control->result_callback(control->path, control->url, success);
      };

      try
      {
        std::unique_lock<std::mutex> guard{control->lock};
        const std::filesystem::path path = std::filesystem::u8path(control->path);
        std::error_code size_error;
        // The error_code form does not throw for a missing file; that case and an empty file both
        // count as a download from the start.
        const std::uintmax_t existing = std::filesystem::file_size(path, size_error);
        std::uint64_t resume_offset = 0;
        if (!size_error && existing != 0)
        {
          MINFO("Resuming downloading " << shown(control->url) << " to " << control->path << " from " << existing);
          // Append mode keeps the bytes on disk and puts new ones after them. resume_offset is
          // both the range start asked for and the one on_header demands.
          file.open(path, std::ios::out | std::ios::binary | std::ios::app);
          resume_offset = existing;
        }
        else
        {
          MINFO("Downloading " << shown(control->url) << " to " << control->path);
          file.open(path, std::ios::out | std::ios::binary | std::ios::trunc);
        }
        if (!file.good())
        {
          MERROR("Failed to open file " << control->path);
          report(false);
        }
        else
        {
          download_client client{control, file, resume_offset};
          larch::net_utils::http::url_content u_c{};
          if (!larch::net_utils::parse_url(control->url, u_c))
          {
            MERROR("Failed to parse URL " << shown(control->url));
            report(false);
          }
          else if (u_c.host.empty())
          {
            MERROR("Failed to determine address from URL " << shown(control->url));
            report(false);
          }
          else
          {
            // handle_target_data takes this lock during invoke_get, and std::mutex is not
            // recursive; keeping it here would block the transfer and other calls on the handle.
            guard.unlock();
            const bool ssl = u_c.schema == "https";
            const std::uint64_t port = u_c.port != 0 ? u_c.port : ssl ? 443 : 80;
            MDEBUG("Connecting to " << u_c.host << ":" << port);
            larch::net_utils::ssl_options_t options{
              ssl ? larch::net_utils::ssl_support_t::enabled : larch::net_utils::ssl_support_t::disabled};
            options.verification =
              ssl ? larch::net_utils::ssl_verification_t::system_ca : larch::net_utils::ssl_verification_t::none;
            client.set_server(u_c.host, std::to_string(port), boost::none, std::move(options));
            if (!client.connect(connect_timeout))
            {
              guard.lock();
              MERROR("Failed to connect to " << shown(control->url));
              report(false);
            }
            else
            {
              MDEBUG("GETting " << u_c.uri);
              larch::net_utils::http::fields_list fields;
              if (resume_offset != 0)
              {
                // An open-ended range: with 400 bytes on disk it reads "bytes=400-", which asks
                // for everything from the 401st byte on.
                const std::string range = "bytes=" + std::to_string(resume_offset) + "-";
                MDEBUG("Asking for range: " << range);
                fields.emplace_back("Range", range);
              }
              const larch::net_utils::http::http_response_info *info = nullptr;
              const bool got = client.invoke_get(u_c.uri, request_timeout, std::string(), &info, fields);
              // Before the record's lock: the client takes its own lock inside
              // handle_target_data's, and the two must never nest the other way.
              client.disconnect();
              guard.lock();
              // The order matters: a cancel that arrives after the last piece but before this
              // point still makes the download fail, because stop_requested is looked at before
              // the status code.
              if (!got)
                MERROR("Failed to connect to " << shown(control->url));
              else if (control->stop_requested)
                MDEBUG("Download cancelled");
              else if (info)
              {
                MDEBUG("response code: " << info->status_code);
                MDEBUG("response length: " << info->header.content_length);
                MDEBUG("response comment: " << info->status_text);
                MDEBUG("response body: " << info->body);
                for (const auto &field : info->header.other_fields)
                  MDEBUG("additional field: " << field.first << ": " << field.second);
                if (info->status_code == 200 || info->status_code == 206)
                {
                  // Data the stream still buffered meets a full disk here.
                  file.close();
                  // close() flushes, so succeeded is set only once the buffered bytes were written
                  // out. The failed state also covers an unsuccessful reopening in on_header, even
                  // if no piece ever came.
                  if (file.fail())
                    MERROR("Failed to write to " << quoted_path(control->path));
                  else
                  {
                    MDEBUG("Download complete");
                    control->succeeded = true;
                  }
                }
                else
                  MERROR("Status code " << info->status_code);
              }
              else
                MERROR("Failed invoking GET command to " << shown(control->url) << ", no status info returned");
              report(control->succeeded);
            }
          }
        }
      }
      catch (const std::exception &e)
      {
        MERROR("Exception in download thread: " << e.what());
        if (!reported)
        {
          try
          {
            const std::lock_guard<std::mutex> guard{control->lock};
            report(control->succeeded);
          }
          catch (const std::exception &again)
          {
            MERROR("Exception in download thread: " << again.what());
          }
        }
      }

      file.close();
      {
        const std::lock_guard<std::mutex> guard{control->lock};
        // Set last, so whoever sees finished knows that the callback is over. end_download relies
        // on that when it skips the join.
        control->finished = true;
      }
      control.reset();
    }
  }

  download_thread_control::download_thread_control(std::string path, std::string url, download_result_callback result,
    download_progress_callback progress)
    : path(std::move(path)), url(std::move(url)), result_callback(std::move(result)),
      progress_callback(std::move(progress)), stop_requested(false), finished(false), succeeded(false), thread(), lock()
  {}

  // Destroying a joinable std::thread terminates the program, and a thread cannot join itself, so
  // detaching is what fits both kinds of last owner.
  download_thread_control::~download_thread_control()
  {
    // The last owner may be the download thread itself, or a caller that
    // never waited: either way the thread has nothing left to do with us.
    if (thread.joinable())
      thread.detach();
  }

  // Returns without waiting for the download; path, taken as UTF-8, and url are copied into the
  // record. If the thread cannot be started, std::thread throws and no callback is called.
  download_async_handle download_async(const std::string &path, const std::string &url, download_result_callback result,
    download_progress_callback progress)
  {
    auto control = std::make_shared<download_thread_control>(path, url, std::move(result), std::move(progress));
    // Held while the thread object is stored: the new thread starts by taking it.
    const std::lock_guard<std::mutex> guard{control->lock};
    control->thread = std::thread(download_thread, control);
    return control;
  }

  bool download_finished(const download_async_handle &control)
  {
    if (!control)
    {
      MERROR("NULL async download handle");
      return false;
    }
    const std::lock_guard<std::mutex> guard{control->lock};
    return control->finished;
  }

  // Also true while the download is still running, because succeeded is set at the end; ask only
  // after download_finished or download_wait.
  bool download_error(const download_async_handle &control)
  {
    if (!control)
    {
      MERROR("NULL async download handle");
      return false;
    }
    const std::lock_guard<std::mutex> guard{control->lock};
    return !control->succeeded;
  }

  namespace
  {
    // The result says whether there was a handle, not whether the download succeeded.
    bool end_download(const download_async_handle &control, bool stop)
    {
      if (!control)
      {
        MERROR("NULL async download handle");
        return false;
      }
      std::unique_lock<std::mutex> guard{control->lock};
      if (control->finished)
      {
        // The thread has done its work and is only letting go of the record, so there is nothing
        // left to join for.
        if (control->thread.joinable())
          control->thread.detach();
        return true;
      }
      if (stop)
        control->stop_requested = true;
      // Must be released before the join: the thread needs this lock to deliver the result and to
      // set finished.
      guard.unlock();
      if (control->thread.joinable())
        control->thread.join();
      return true;
    }
  }

  bool download_cancel(const download_async_handle &control) { return end_download(control, true); }

  bool download_wait(const download_async_handle &control) { return end_download(control, false); }

  bool download(const std::string &path, const std::string &url, download_progress_callback progress)
  {
    bool success = false;
    // The callback writes to a local by reference, which holds because download_wait returns only
    // after the callback is over.
    const download_async_handle handle = download_async(
      path, url, [&success](const std::string &, const std::string &, bool result) { success = result; },
      std::move(progress));
    download_wait(handle);
    return success;
  }
}
