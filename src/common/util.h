// Platform facts, start-up checks, file helpers and the small text, time and
// version helpers shared by the wallet, the shell and the node-side code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/optional/optional.hpp>

namespace tools
{
  // --- Processes and the machine

  // 0 means the hardware concurrency; larger requests are capped at it.
  void set_max_concurrency(unsigned n);
  unsigned get_max_concurrency();

  bool on_startup();
  bool sanitize_locale();
  bool unbound_built_with_threads();
  bool platform_startup_check();
  void platform_startup_setting(bool flag);
  std::uint64_t get_lockable_memory();
  boost::optional<bool> is_rotating_drive(const std::string &path);
  void closefrom(int fd);
  std::string get_os_version_string();

  // Only a loopback address, or a "localhost" host, counts; no name is resolved.
  bool is_local_address(const std::string &address);
  bool is_onion_or_i2p_host(const std::string &host);

  std::string read_console_line();
  void clear_screen();

  // --- Files, locks and folders

  class file_locker
  {
  public:
    explicit file_locker(const std::string &filename);
    ~file_locker();
    file_locker(const file_locker &) = delete;
    file_locker &operator=(const file_locker &) = delete;
    bool locked() const { return m_fd >= 0; }

  private:
    int m_fd;
  };

  // Moves `old_name` onto `new_name`, replacing it; durable once it returns 0.
  std::error_code replace_file(const std::string &old_name, const std::string &new_name);
  // Throws std::filesystem::filesystem_error on failure.
  void copy_file(const std::string &from, const std::string &to);
  bool create_directories_if_necessary(const std::string &path);
  std::string get_special_folder_path(int nfolder, bool iscreate);
  std::string get_default_data_dir();

  // A file that only its owner can read, written through the one stream
  // opened at creation, and removed when the object goes.
  class private_file
  {
  public:
    private_file() noexcept;
    private_file(std::FILE *handle, std::string &&filename) noexcept;
    private_file(private_file &&other) noexcept;
    private_file &operator=(private_file &&other) noexcept;
    ~private_file() noexcept;
    private_file(const private_file &) = delete;
    private_file &operator=(const private_file &) = delete;

    static private_file create(std::string filename, std::uint32_t extra_flags = 0);
    static private_file drop_and_recreate(std::string filename);

    std::FILE *handle() const noexcept { return m_handle; }
    const std::string &filename() const noexcept { return m_filename; }

  private:
    void release() noexcept;

    std::FILE *m_handle;
    std::string m_filename;
  };

  bool sha256sum(const std::uint8_t *data, std::size_t len, unsigned char (&hash)[32]);
  bool sha256sum_file(const std::string &filename, unsigned char (&hash)[32]);

  // --- Text, time and version helpers

  std::string get_human_readable_timestamp(std::uint64_t ts);
  std::string get_human_readable_timespan(std::uint64_t seconds);
  std::string get_human_readable_bytes(std::uint64_t bytes);
  // Every character counts one column.
  std::pair<std::string, std::size_t> get_string_prefix_by_width(const std::string &s, std::size_t columns);
  std::size_t get_string_width(const std::string &s);
  std::vector<std::pair<std::string, std::size_t>> split_line_by_width(const std::string &s, std::size_t columns);
  std::vector<std::pair<std::string, std::size_t>> split_string_by_width(const std::string &s, std::size_t columns);
  int compare_versions(const std::string &a, const std::string &b);
  boost::optional<std::pair<std::uint32_t, std::uint32_t>> parse_subaddress_lookahead(const std::string &str);
  std::string glob_to_regex(const std::string &val);
  // nettype: 0 is the main network.
  std::uint64_t cumulative_block_sync_weight(int nettype, std::uint64_t start_block, std::uint64_t num_blocks);
}
