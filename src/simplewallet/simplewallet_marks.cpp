// The shell's commands on spent marks, which keep outputs of the chain known
// to be spent out of every ring, and on frozen outputs, which keep the
// wallet's own outputs out of every spend.
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/format.hpp>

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
    const char *const USAGE_MARK_OUTPUT_SPENT = "mark_output_spent <amount>/<offset> | <filename> [add]";
    const char *const USAGE_MARK_OUTPUT_UNSPENT = "mark_output_unspent <amount>/<offset>";
    const char *const USAGE_IS_OUTPUT_SPENT = "is_output_spent <amount>/<offset>";
    const char *const USAGE_FREEZE = "freeze <key_image>";
    const char *const USAGE_THAW = "thaw <key_image>";
    const char *const USAGE_FROZEN = "frozen <key_image>";

    // "<amount>/<offset>"; what follows the second number is not looked at.
    bool parse_output(const std::string &word, std::pair<uint64_t, uint64_t> &output)
    {
      unsigned long long amount = 0, offset = 0;
      if (std::sscanf(word.c_str(), "%llu/%llu", &amount, &offset) != 2)
        return false;
      output = {amount, offset};
      return true;
    }

    // Exactly one "<amount>/<offset>"; false after printing why not.
    bool take_one_output(const std::vector<std::string> &args, const char *usage,
                         std::pair<uint64_t, uint64_t> &output)
    {
      if (args.size() != 1)
      {
        print_usage(usage);
        return false;
      }
      if (!parse_output(args[0], output))
      {
        tools::fail_msg_writer() << simple_wallet::tr("Invalid output");
        return false;
      }
      return true;
    }

    bool parse_key_image(const std::string &word, crypto::key_image &ki)
    {
      return larch::from_hex::to_buffer(larch::as_mut_byte_span(ki), larch::strspan<char>(word));
    }
  }

  void simple_wallet::register_mark_commands()
  {
    set_command("mark_output_spent", &simple_wallet::mark_output_spent, USAGE_MARK_OUTPUT_SPENT,
                "Mark output(s) as spent so they never get selected as fake outputs in a ring.");
    set_command("mark_output_unspent", &simple_wallet::mark_output_unspent, USAGE_MARK_OUTPUT_UNSPENT,
                "Marks an output as unspent so it may get selected as a fake output in a ring.");
    set_command("is_output_spent", &simple_wallet::is_output_spent, USAGE_IS_OUTPUT_SPENT,
                "Checks whether an output is marked as spent.");
    set_command("freeze", &simple_wallet::freeze, USAGE_FREEZE,
                "Freeze a single output by key image so it will not be used.");
    set_command("thaw", &simple_wallet::thaw, USAGE_THAW, "Thaw a single output by key image so it may be used again.");
    set_command("frozen", &simple_wallet::frozen, USAGE_FROZEN, "Checks whether a given output is currently frozen by key image.");
  }

  // ---- spent marks

  bool simple_wallet::mark_output_spent(const std::vector<std::string> &args)
  {
    if (args.empty())
    {
      print_usage(USAGE_MARK_OUTPUT_SPENT);
      return true;
    }
    try
    {
      // The idle thread's refresh writes rings to the same database.
      idle_lock_scope guard(*this);
      std::pair<uint64_t, uint64_t> output;
      if (parse_output(args[0], output))
      {
        // Marking prints nothing when it works, so a mark the wallet did not
        // store (no ring database) must say so, or it passes for done.
        if (!m_wallet->blackball_output(output))
          tools::fail_msg_writer() << tr("Failed to mark output spent");
        return true;
      }
      if (!larch::file_io_utils::file_exists(args[0]))
      {
        tools::fail_msg_writer() << tr("Invalid output key, and file doesn't exist");
        return true;
      }

      std::ifstream in;
      if (!open_for_reading(args[0], in))
      {
        tools::fail_msg_writer() << tr("Failed to open file");
        return true;
      }
      output_list outputs;
      std::string bad_line;
      switch (read_spent_marks(in, outputs, bad_line))
      {
      case spent_marks_error::none:
        break;
      case spent_marks_error::no_amount:
        tools::fail_msg_writer() << tr("First line is not an amount");
        return true;
      case spent_marks_error::invalid_output:
        tools::fail_msg_writer() << tr("Invalid output: ") << bad_line;
        return true;
      case spent_marks_error::too_many:
        tools::fail_msg_writer() << tr("Too many outputs: ") << bad_line;
        return true;
      }

      bool add = false;
      if (args.size() > 1)
      {
        if (args[1] != "add")
        {
          tools::fail_msg_writer() << tr("Bad argument: ") << args[1] << ": " << tr("should be \"add\"");
          return true;
        }
        add = true;
      }
      // As for one output: silence would pass for the marks being stored.
      if (!m_wallet->set_blackballed_outputs(outputs, add))
        tools::fail_msg_writer() << tr("Failed to mark output spent");
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("Failed to mark output spent: ") << e.what();
    }
    return true;
  }

  bool simple_wallet::mark_output_unspent(const std::vector<std::string> &args)
  {
    std::pair<uint64_t, uint64_t> output;
    if (!take_one_output(args, USAGE_MARK_OUTPUT_UNSPENT, output))
      return true;
    try
    {
      // The ring database serves one thread at a time; the refresh writes it.
      idle_lock_scope guard(*this);
      // Silence would pass for the mark being removed.
      if (!m_wallet->unblackball_output(output))
        tools::fail_msg_writer() << tr("Failed to mark output unspent");
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("Failed to mark output unspent: ") << e.what();
    }
    return true;
  }

  bool simple_wallet::is_output_spent(const std::vector<std::string> &args)
  {
    std::pair<uint64_t, uint64_t> output;
    if (!take_one_output(args, USAGE_IS_OUTPUT_SPENT, output))
      return true;
    try
    {
      // The same database the refresh writes, one thread at a time.
      idle_lock_scope guard(*this);
      // Without an answer from the ring database "Not spent" would pass an
      // output marked in an earlier session for unmarked.
      bool spent = false;
      if (!m_wallet->is_output_blackballed(output, spent))
      {
        tools::fail_msg_writer() << tr("Failed to check whether output is spent");
        return true;
      }
      message_writer() << (spent ? tr("Spent: ") : tr("Not spent: ")) << output.first << "/" << output.second;
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << tr("Failed to check whether output is spent: ") << e.what();
    }
    return true;
  }

  // ---- frozen outputs

  bool simple_wallet::freeze(const std::vector<std::string> &args) { return freeze_thaw(args, true); }

  bool simple_wallet::thaw(const std::vector<std::string> &args) { return freeze_thaw(args, false); }

  bool simple_wallet::freeze_thaw(const std::vector<std::string> &args, bool freeze)
  {
    if (refuse_in_background_wallet("cannot freeze/thaw"))
      return false;
    if (args.empty())
    {
      tools::fail_msg_writer() << boost::format(tr("usage: %s <key_image>|<pubkey>")) % (freeze ? "freeze" : "thaw");
      return true;
    }
    crypto::key_image ki;
    if (!parse_key_image(args[0], ki))
    {
      tools::fail_msg_writer() << tr("failed to parse key image");
      return true;
    }
    try
    {
      // The idle thread's refresh rewrites the same transfer records.
      idle_lock_scope guard(*this);
      if (freeze)
        m_wallet->freeze(ki);
      else
        m_wallet->thaw(ki);
    }
    catch (const std::exception &e)
    {
      tools::fail_msg_writer() << e.what();
    }
    return true;
  }

  bool simple_wallet::frozen(const std::vector<std::string> &args)
  {
    if (refuse_in_background_wallet("cannot see frozen key images"))
      return false;
    // The refresh appends to the transfer list this walks.
    idle_lock_scope guard(*this);
    if (args.empty())
    {
      const size_t count = m_wallet->get_num_transfer_details();
      for (size_t i = 0; i < count; ++i)
      {
        if (!m_wallet->frozen(i))
          continue;
        const tools::wallet2::transfer_details &td = m_wallet->get_transfer_details(i);
        message_writer() << tr("Frozen: ") << td.m_key_image << " " << print_money(td.amount());
      }
      return true;
    }
    crypto::key_image ki;
    if (!parse_key_image(args[0], ki))
    {
      tools::fail_msg_writer() << tr("failed to parse key image");
      return true;
    }
    // A key image the wallet does not hold throws; the console loop reports it.
    if (m_wallet->frozen(ki))
      message_writer() << tr("Frozen: ") << ki;
    else
      message_writer() << tr("Not frozen: ") << ki;
    return true;
  }
}
