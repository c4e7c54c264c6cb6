// The shell's commands on the rings the wallet remembers for its spent key
// images, so that an output spent again on a fork reuses its ring. The rings
// live in the shared ring database; the commands reach it through the wallet.
#include <exception>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cryptonote_basic/cryptonote_format_utils.h"
#include "file_io_utils.h"
#include "hex.h"
#include "misc_log_ex.h"
#include "simplewallet/simplewallet.h"
#include "simplewallet/simplewallet_files.h"
#include "simplewallet/simplewallet_text.h"
#include "wallet/wallet2.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.simplewallet"

namespace cryptonote
{
  namespace
  {
    const char *const USAGE_PRINT_RING = "print_ring <key_image> | <txid>";
    const char *const USAGE_SET_RING = "set_ring <filename> | ( <key_image> absolute|relative <index> [<index>...] )";
    const char *const USAGE_UNSET_RING = "unset_ring <txid> | ( <key_image> [<key_image>...] )";
    const char *const USAGE_SAVE_KNOWN_RINGS = "save_known_rings";

    template <class T> bool parse_32_bytes(const std::string &word, T &out)
    {
      return larch::from_hex::to_buffer(larch::as_mut_byte_span(out), larch::strspan<char>(word));
    }

    const char *ring_line_message(ring_line_error error)
    {
      switch (error)
      {
      case ring_line_error::bad_ring:
        return "Invalid ring specification: ";
      case ring_line_error::key_image:
        return "Invalid key image: ";
      case ring_line_error::ring_type:
        return "Invalid ring type, expected relative or abosolute: ";
      case ring_line_error::empty_ring:
        return "Invalid ring: ";
      case ring_line_error::relative_ring:
        return "Invalid relative ring: ";
      case ring_line_error::absolute_ring:
        return "Invalid absolute ring: ";
      default:
        return "Error reading line: ";
      }
    }
  }

  void simple_wallet::register_ring_commands()
  {
    set_command("print_ring", &simple_wallet::print_ring, USAGE_PRINT_RING,
                "Print the ring(s) used to spend a given key image or transaction (if the ring size is > 1)\n\n"
                "Output format:\n"
                "Key Image, \"absolute\", list of rings");
    set_command("set_ring", &simple_wallet::set_ring, USAGE_SET_RING,
                "Set the ring used for a given key image, so it can be reused in a fork.");
    set_command("unset_ring", &simple_wallet::unset_ring, USAGE_UNSET_RING,
                "Unsets the ring used for a given key image or transaction.");
    set_command("save_known_rings", &simple_wallet::save_known_rings, USAGE_SAVE_KNOWN_RINGS,
                "Save known rings to the shared rings database.");
  }

  bool simple_wallet::print_ring(const std::vector<std::string> &args)
  {
    if (args.size() != 1)
    {
      print_usage(USAGE_PRINT_RING);
      return true;
    }
    // The same 32 bytes name a key image or a transaction.
    crypto::key_image key_image;
    crypto::hash txid;
    if (!parse_32_bytes(args[0], key_image) || !parse_32_bytes(args[0], txid))
    {
      tools::fail_msg_writer() << tr("Invalid key image");
      return true;
    }

    try
    {
      // The idle thread's refresh writes the ring database and the sent
      // transactions this reads.
      idle_lock_scope guard(*this);
      std::vector<std::pair<crypto::key_image, std::vector<uint64_t>>> rings;
      std::vector<uint64_t> ring;
      if (m_wallet->get_ring(key_image, ring))
      {
        rings.emplace_back(key_image, std::move(ring));
      }
      else if (m_wallet->get_rings(txid, rings))
      {
        // The wallet's records keep each ring as the transaction's own
        // offsets, relative to one another; the lines say absolute.
        for (auto &entry : rings)
          entry.second = cryptonote::relative_output_offsets_to_absolute(entry.second);
      }
      else
      {
        tools::fail_msg_writer() << tr("Key image either not spent, or spent with ring size 1");
        return true;
      }

      for (const auto &entry : rings)
      {
        std::string line = larch::to_hex::string(larch::as_byte_span(entry.first)) + " absolute ";
        for (uint64_t index : entry.second)
          line += std::to_string(index) + " ";
        tools::success_msg_writer() << line;
      }
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("Failed to get key image ring: ") << e.what();
    }
    return true;
  }

  void simple_wallet::set_rings_from_file(const std::string &filename)
  {
    std::ifstream in;
    if (!open_for_reading(filename, in))
    {
      // Rings set from a file print nothing: without this line a file that
      // could not be read would look as if all its rings were set.
      tools::fail_msg_writer() << tr("Failed to open file");
      return;
    }
    std::string line;
    while (read_file_line(in, ring_file_line_length, line))
    {
      ring_line parsed;
      const ring_line_error error = read_ring_line(line, parsed);
      if (error != ring_line_error::none)
      {
        tools::fail_msg_writer() << tr(ring_line_message(error)) << line;
        continue;
      }
      if (!m_wallet->set_ring(parsed.key_image, parsed.ring, parsed.relative))
        tools::fail_msg_writer() << tr("Failed to set ring for key image: ") << parsed.key_image << ". "
                                 << tr("Continuing.");
    }
  }

  bool simple_wallet::set_ring(const std::vector<std::string> &args)
  {
    if (args.size() == 1)
    {
      if (!larch::file_io_utils::file_exists(args[0]))
      {
        tools::fail_msg_writer() << tr("File doesn't exist");
        return true;
      }
      // The ring database serves one thread at a time, and the idle
      // thread's refresh writes to it.
      idle_lock_scope guard(*this);
      set_rings_from_file(args[0]);
      return true;
    }
    if (args.size() < 3)
    {
      print_usage(USAGE_SET_RING);
      return true;
    }

    crypto::key_image key_image;
    if (!parse_32_bytes(args[0], key_image))
    {
      tools::fail_msg_writer() << tr("Invalid key image");
      return true;
    }
    bool relative;
    if (args[1] == "absolute")
      relative = false;
    else if (args[1] == "relative")
      relative = true;
    else
    {
      tools::fail_msg_writer() << tr("Missing absolute or relative keyword");
      return true;
    }

    std::vector<uint64_t> ring;
    for (std::size_t i = 2; i < args.size(); ++i)
    {
      uint64_t index;
      if (!parse_ring_index(args[i], index))
      {
        tools::fail_msg_writer() << tr("invalid index: must be a strictly positive unsigned integer");
        return true;
      }
      ring.push_back(index);
      switch (check_ring(ring, relative))
      {
      case ring_fault::zero_offset:
        tools::fail_msg_writer() << tr("invalid index: must be a strictly positive unsigned integer");
        return true;
      case ring_fault::wraps:
        tools::fail_msg_writer() << tr("invalid index: indices wrap");
        return true;
      case ring_fault::not_ascending:
        tools::fail_msg_writer() << tr("invalid index: indices should be in strictly ascending order");
        return true;
      case ring_fault::none:
        break;
      }
    }
    // As for the file form: the refresh writes to the same database.
    idle_lock_scope guard(*this);
    if (!m_wallet->set_ring(key_image, ring, relative))
      tools::fail_msg_writer() << tr("failed to set ring");
    return true;
  }

  bool simple_wallet::unset_ring(const std::vector<std::string> &args)
  {
    if (args.empty())
    {
      print_usage(USAGE_UNSET_RING);
      return true;
    }
    std::vector<crypto::key_image> key_images(args.size());
    for (std::size_t i = 0; i < args.size(); ++i)
    {
      if (!parse_32_bytes(args[i], key_images[i]))
      {
        tools::fail_msg_writer() << tr("Invalid key image or txid");
        return true;
      }
    }
    static_assert(sizeof(crypto::key_image) == sizeof(crypto::hash), "a txid and a key image are read alike");
    crypto::hash txid;
    memcpy(txid.data, key_images.front().data, sizeof(txid.data));
    // The refresh writes to the same database and asks the same daemon.
    idle_lock_scope guard(*this);
    // Removing a key image that has no ring succeeds, so trying the key
    // image first would never reach a txid: one argument with no ring of its
    // own is taken as a txid.
    std::vector<uint64_t> own_ring;
    const bool txid_only = key_images.size() == 1 && !m_wallet->get_ring(key_images.front(), own_ring);
    // The txid form asks the daemon; its failures go to the console loop.
    if ((txid_only || !m_wallet->unset_ring(key_images)) && !m_wallet->unset_ring(txid))
      tools::fail_msg_writer() << tr("failed to unset ring");
    return true;
  }

  bool simple_wallet::save_known_rings(const std::vector<std::string> &)
  {
    tools::fail_msg_writer() << tr("save_known_rings is deprecated");
    return true;
  }
}
