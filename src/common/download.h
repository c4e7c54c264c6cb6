// Downloads one file over HTTP or HTTPS on a thread of its own, resuming a
// partial file left by an earlier attempt. The caller keeps a handle to ask
// about, cancel or wait for the download.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tools
{
  // Called exactly once, on the download thread, when the download ends.
  using download_result_callback = std::function<void(const std::string &path, const std::string &url, bool success)>;
  // Called after each piece of data; false stops the download (a failure).
  using download_progress_callback =
    std::function<bool(const std::string &path, const std::string &url, std::uint64_t received, std::int64_t length)>;

  // Shared by the caller's handle and the download thread. Both callbacks
  // run with `lock` held, so they must not use the handle operations below
  // on their own download.
  struct download_thread_control
  {
    download_thread_control(std::string path, std::string url, download_result_callback result,
      download_progress_callback progress);
    ~download_thread_control();
    download_thread_control(const download_thread_control &) = delete;
    download_thread_control &operator=(const download_thread_control &) = delete;

    const std::string path;
    const std::string url;
    const download_result_callback result_callback;
    const download_progress_callback progress_callback;
    bool stop_requested;
    bool finished;
    bool succeeded;
    std::thread thread;
    std::mutex lock;
  };

  using download_async_handle = std::shared_ptr<download_thread_control>;

  // Starts the download; throws std::system_error when no thread can start.
  download_async_handle download_async(const std::string &path, const std::string &url,
    download_result_callback result, download_progress_callback progress = download_progress_callback());

  // The four below log an error and return false for an empty handle.
  bool download_finished(const download_async_handle &control);
  // True unless the file arrived completely, so also while still running.
  bool download_error(const download_async_handle &control);
  // Stops the download and waits for its thread; never from that thread.
  bool download_cancel(const download_async_handle &control);
  // Waits for the download's thread to end; never from that thread.
  bool download_wait(const download_async_handle &control);

  // Runs one download to its end; true when the file arrived completely.
  bool download(const std::string &path, const std::string &url,
    download_progress_callback progress = download_progress_callback());
}
