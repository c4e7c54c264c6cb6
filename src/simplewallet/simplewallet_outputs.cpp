// The owned outputs of the current account: incoming_transfers lists them one
// by one, unspent_outputs groups the unspent ones by amount and draws their
// heights; export_transfers writes the transfer history as CSV.
#include "simplewallet/simplewallet.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <sstream>

#include <boost/format.hpp>

#include "common/util.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "memwipe.h"
#include "platform/files.h"
#include "simplewallet/simplewallet_text.h"
#include "wallet/wallet2.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.simplewallet"

namespace cryptonote
{
  const char *const simple_wallet::usage_incoming_transfers =
      "incoming_transfers [available|unavailable] [verbose] [uses] [index=<N1>[,<N2>[,...]]]";
  const char *const simple_wallet::usage_unspent_outputs =
      "unspent_outputs [index=<N1>[,<N2>,...]] [<min_amount> [<max_amount>]]";
  const char *const simple_wallet::usage_export_transfers =
      "export_transfers [in|out|all|pending|failed|pool|coinbase] [index=<N1>[,<N2>,...]] [<min_height> "
      "[<max_height>]] [output=<filepath>] [option=<with_keys>]";

  namespace
  {
    // The usage line export_transfers prints differs from its registered text
    // in the name of the file argument.
    const char *const export_transfers_usage_line =
        "export_transfers [in|out|all|pending|failed|pool|coinbase] [index=<N1>[,<N2>,...]] [<min_height> "
        "[<max_height>]] [output=<path>] [option=<with_keys>]";

    std::string hex_of(const crypto::key_image &ki) { return larch::to_hex::string(larch::as_byte_span(ki)); }
    std::string hex_of(const crypto::hash &h) { return larch::to_hex::string(larch::as_byte_span(h)); }

    // What is known of an output's key image: all of it, only the part of
    // one multisig signer ("/p"), or nothing. A known image is shown whole
    // whatever the partial flag says.
    std::string key_image_text(const tools::wallet2::transfer_details &td)
    {
      if (td.m_key_image_known)
        return hex_of(td.m_key_image);
      if (td.m_key_image_partial)
        return hex_of(td.m_key_image) + "/p";
      return std::string(64, '?');
    }

    // The heights at which the output was a ring member, marked at the first
    // use from its own spend on.
    std::string uses_text(const tools::wallet2::transfer_details &td, uint64_t chain_height)
    {
      std::vector<uint64_t> heights;
      size_t marked = 0;
      for (const auto &use : td.m_uses)
      {
        heights.push_back(use.first);
        if (use.first < td.m_spent_height)
          ++marked;
      }
      const std::pair<std::string, std::string> rendered =
          simple_wallet::render_ring_members(heights, chain_height, marked);
      return std::string("\n    ") + simple_wallet::tr("Used at heights: ") + rendered.first + "\n    " +
             rendered.second;
    }

    // The CSV columns; the row form quotes the subaddress indices, and its
    // block column never cuts the word of an unconfirmed row.
    const char *const csv_header_format =
        "%8.8s,%9.9s,%8.8s,%25.25s,%20.20s,%20.20s,%64.64s,%16.16s,%14.14s,%106.106s,%20.20s,%s,%s,%s";
    // Without the last column, the transaction key: that goes to the file
    // straight from wiped memory. The destination and the note come as
    // finished cells (csv_cell).
    const char *const csv_row_format =
        "%8.8llu,%9.9s,%8.8s,%25.25s,%20.20s,%20.20s,%64.64s,%16.16s,%14.14s,%s,%20.20s,\"%s\",%s,";

    // A column the user's own text fills: the note, and a destination kept
    // as it was typed (a payment URI may hold any of these). Raw, a comma
    // there adds a field and a line break starts a forged row. Such a cell
    // goes between double quotes with each double quote doubled, as RFC 4180
    // has it; any other cell stays byte for byte as it was.
    std::string csv_cell(const std::string &text)
    {
      if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
      std::string quoted = "\"";
      for (const char c : text)
      {
        if (c == '"')
          quoted += '"';
        quoted += c;
      }
      return quoted + '"';
    }

    std::string destination_cell(const std::string &destination)
    {
      return csv_cell((boost::format("%106.106s") % destination).str());
    }

    std::string csv_line(const simple_wallet::transfer_view &row, uint64_t running_balance)
    {
      const bool has_output = !row.outputs.empty();
      return (boost::format(csv_row_format) % row.block % row.direction % row.unlocked %
              tools::get_human_readable_timestamp(row.timestamp) % cryptonote::print_money(row.amount) %
              cryptonote::print_money(running_balance) % hex_of(row.hash) % row.payment_id %
              cryptonote::print_money(row.fee) % destination_cell(has_output ? row.outputs[0].first : "-") %
              (has_output ? cryptonote::print_money(row.outputs[0].second) : std::string()) %
              format_subaddress_indices(row.index) % csv_cell(row.note))
          .str();
    }

    std::string csv_continuation_line(const std::pair<std::string, uint64_t> &output)
    {
      const std::string none;
      return (boost::format(csv_row_format) % none % none % none % none % none % none % none % none % none %
              destination_cell(output.first) % cryptonote::print_money(output.second) % none % none)
                 .str() +
             "\n";
    }

    // A file written through stdio that remembers whether every byte made it.
    class csv_file
    {
    public:
      csv_file(const std::string &path, bool with_keys)
        : m_fp(open_transfers_csv(path, with_keys)), m_ok(m_fp != nullptr)
      {
      }
      ~csv_file()
      {
        if (m_fp)
          std::fclose(m_fp);
      }
      csv_file(const csv_file &) = delete;
      csv_file &operator=(const csv_file &) = delete;

      void write(const char *data, size_t size)
      {
        if (m_ok && size > 0)
          m_ok = std::fwrite(data, 1, size, m_fp) == size;
      }
      void write(const std::string &text) { write(text.data(), text.size()); }

      // The bytes reach the disk only when the stream is flushed: a full disk
      // shows up here.
      bool close()
      {
        if (!m_fp)
          return false;
        const bool closed = std::fclose(m_fp) == 0;
        m_fp = nullptr;
        m_ok = m_ok && closed;
        return m_ok;
      }

    private:
      std::FILE *m_fp = nullptr;
      bool m_ok = false;
    };
  }

  std::FILE *open_transfers_csv(const std::string &path, bool with_keys)
  {
    if (!with_keys)
      return std::fopen(path.c_str(), "wb");
    // Transaction secret keys in the file prove payments to whoever reads
    // it: such a file is its owner's alone from its first byte. Unbuffered,
    // the keys go from their locked text straight to the file, never into a
    // stream buffer that is freed unwiped.
    int error = 0;
    std::FILE *fp = platform::open_owner_only_for_writing(path, error);
    if (fp)
      std::setvbuf(fp, nullptr, _IONBF, 0);
    return fp;
  }

  height_histogram make_height_histogram(const std::vector<uint64_t> &heights)
  {
    height_histogram h;
    h.counts.assign(height_histogram::bins, 0);
    h.stars.assign(height_histogram::bins, 0);
    if (heights.empty())
      return h;
    const auto range = std::minmax_element(heights.begin(), heights.end());
    const uint64_t lowest = *range.first, highest = *range.second;
    h.bin_size = (highest - lowest + 1.0) / height_histogram::bins;
    for (uint64_t height : heights)
    {
      // The top of the range falls one past the last bin: it belongs in it.
      const double at = std::floor((height - lowest + 1) / h.bin_size);
      const size_t bin = at >= height_histogram::bins - 1 ? height_histogram::bins - 1 : static_cast<size_t>(at);
      h.largest = std::max(h.largest, ++h.counts[bin]);
    }
    for (size_t x = 0; x < height_histogram::bins; ++x)
    {
      uint64_t stars = h.counts[x];
      if (h.largest > height_histogram::rows)
      {
        stars = static_cast<uint64_t>(static_cast<double>(height_histogram::rows) / h.largest * h.counts[x]);
        // A bin with outputs is never drawn empty.
        if (stars == 0 && h.counts[x] > 0)
          stars = 1;
      }
      h.stars[x] = stars;
    }
    return h;
  }

  // ---- incoming_transfers

  bool simple_wallet::show_incoming_transfers(const std::vector<std::string> &args)
  {
    if (args.size() > 3)
    {
      print_usage(usage_incoming_transfers);
      return true;
    }
    idle_lock_scope scope(*this);

    bool filter = false, available = false, verbose = false, uses = false;
    std::set<uint32_t> subaddr_indices;
    auto word = args.begin();
    if (word != args.end() && (*word == "available" || *word == "unavailable"))
    {
      filter = true;
      available = *word == "available";
      ++word;
    }
    for (; word != args.end(); ++word)
    {
      if (*word == "verbose")
        verbose = true;
      else if (*word == "uses")
        uses = true;
      else if (word->compare(0, 6, "index=") == 0)
      {
        if (!parse_subaddress_index_list(*word, subaddr_indices))
          return true;
      }
      else
      {
        tools::fail_msg_writer() << tr("Invalid keyword: ") << *word;
        print_usage(usage_incoming_transfers);
        return true;
      }
    }

    tools::wallet2 &w = *m_wallet;
    const uint64_t chain_height = w.get_blockchain_current_height();
    // A copy: the listing must not see the container change under it.
    tools::wallet2::transfer_container transfers;
    w.get_transfers(transfers);

    size_t listed = 0;
    for (const tools::wallet2::transfer_details &td : transfers)
    {
      if (td.m_subaddr_index.major != m_current_subaddress_account)
        continue;
      if (!subaddr_indices.empty() && subaddr_indices.count(td.m_subaddr_index.minor) == 0)
        continue;
      if (filter && td.m_spent == available)
        continue;
      if (listed++ == 0)
        message_writer() << boost::format("%21s%8s%12s%8s%16s%68s%16s%s") % tr("amount") % tr("spent") %
                                tr("unlocked") % tr("ringct") % tr("global index") % tr("tx id") % tr("addr index") %
                                (verbose ? (boost::format("%68s%68s") % tr("pubkey") % tr("key image")).str()
                                         : std::string());
      std::string extra;
      if (verbose)
        extra = (boost::format("%68s%68s") % td.get_public_key() % key_image_text(td)).str();
      if (uses)
        extra += uses_text(td, chain_height);
      const char *lock_state = w.frozen(td) ? "[frozen]" : w.is_transfer_unlocked(td) ? "unlocked" : "locked";
      message_writer(td.m_spent ? larch::console_color_magenta : larch::console_color_green, false)
          << boost::format("%21s%8s%12s%8s%16u%68s%16u%s") % cryptonote::print_money(td.amount()) %
                 (td.m_spent ? "T" : "F") % tr(lock_state) % (td.is_rct() ? "RingCT" : "-") %
                 td.m_global_output_index % td.m_txid % td.m_subaddr_index.minor % extra;
    }

    if (listed > 0)
      tools::success_msg_writer(false) << boost::format(tr("Found %u/%u transfers")) % listed % transfers.size();
    else if (!filter)
      tools::success_msg_writer(false) << tr("No incoming transfers");
    else if (available)
      tools::success_msg_writer(false) << tr("No incoming available transfers");
    else
      tools::success_msg_writer(false) << tr("No incoming unavailable transfers");
    return true;
  }

  // ---- unspent_outputs

  bool simple_wallet::unspent_outputs(const std::vector<std::string> &args_in)
  {
    if (args_in.size() > 3)
    {
      print_usage(usage_unspent_outputs);
      return true;
    }
    std::vector<std::string> args = args_in;
    std::set<uint32_t> subaddr_indices;
    if (!take_subaddress_index_list(args, subaddr_indices))
      return true;
    uint64_t min_amount = 0, max_amount = std::numeric_limits<uint64_t>::max();
    if (!args.empty())
    {
      if (!cryptonote::parse_amount(min_amount, args[0]))
      {
        tools::fail_msg_writer() << tr("amount is wrong: ") << args[0];
        return true;
      }
      if (args.size() > 1)
      {
        if (!cryptonote::parse_amount(max_amount, args[1]))
        {
          tools::fail_msg_writer() << tr("amount is wrong: ") << args[1];
          return true;
        }
        if (min_amount > max_amount)
        {
          tools::fail_msg_writer() << tr("<min_amount> should be smaller than <max_amount>");
          return true;
        }
      }
    }

    // The idle thread's refresh appends to the transfer list: the copy is
    // taken only while it is held off.
    idle_lock_scope scope(*this);
    tools::wallet2::transfer_container transfers;
    m_wallet->get_transfers(transfers);
    std::map<uint64_t, std::vector<uint64_t>> heights_by_amount;
    std::vector<uint64_t> heights;
    for (const tools::wallet2::transfer_details &td : transfers)
    {
      const uint64_t amount = td.amount();
      if (td.m_spent || amount < min_amount || amount > max_amount ||
          td.m_subaddr_index.major != m_current_subaddress_account ||
          (!subaddr_indices.empty() && subaddr_indices.count(td.m_subaddr_index.minor) == 0))
        continue;
      heights_by_amount[amount].push_back(td.m_block_height);
      heights.push_back(td.m_block_height);
    }
    if (heights.empty())
    {
      tools::success_msg_writer(false) << tr("There is no unspent output in the specified address");
      return true;
    }

    for (const auto &group : heights_by_amount)
    {
      tools::success_msg_writer(false) << tr("\nAmount: ") << cryptonote::print_money(group.first)
                                       << tr(", number of keys: ") << group.second.size();
      for (size_t start = 0; start < group.second.size(); start += 8)
      {
        std::ostringstream line;
        for (size_t i = start; i < group.second.size() && i < start + 8; ++i)
          line << group.second[i] << " ";
        tools::success_msg_writer(false) << line.str();
      }
    }
    const auto height_range = std::minmax_element(heights.begin(), heights.end());
    const uint64_t min_height = *height_range.first, max_height = *height_range.second;
    tools::success_msg_writer(false) << tr("\nMin block height: ") << min_height << tr("\nMax block height: ")
                                     << max_height << tr("\nMin amount found: ")
                                     << cryptonote::print_money(heights_by_amount.begin()->first)
                                     << tr("\nMax amount found: ")
                                     << cryptonote::print_money(heights_by_amount.rbegin()->first)
                                     << tr("\nTotal count: ") << heights.size();

    const height_histogram h = make_height_histogram(heights);
    tools::success_msg_writer(false) << tr("\nBin size: ") << h.bin_size << tr("\nOutputs per *: ")
                                     << std::max(1.0, h.largest / 10.0);
    std::ostringstream picture;
    picture << tr("count\n  ^\n");
    for (uint64_t y = height_histogram::rows; y-- > 0;)
    {
      picture << "  |";
      for (size_t x = 0; x < height_histogram::bins; ++x)
        picture << (y < h.stars[x] ? '*' : ' ');
      picture << "|\n";
    }
    picture << "  +" << std::string(height_histogram::bins, '-') << "+--> " << tr("block height\n");
    picture << "   ^" << std::string(height_histogram::bins - 2, ' ') << "^\n";
    picture << "  " << min_height << std::string(height_histogram::bins - 8, ' ') << max_height;
    tools::success_msg_writer(false) << picture.str();
    return true;
  }

  // ---- export_transfers

  bool simple_wallet::export_transfers(const std::vector<std::string> &args)
  {
    return on_transfer_rows(args, 6, export_transfers_usage_line,
                            [this](const std::vector<std::string> &rest, const std::vector<transfer_view> &rows) {
                              write_transfers_csv(rest, rows);
                            });
  }

  void simple_wallet::write_transfers_csv(const std::vector<std::string> &args, const std::vector<transfer_view> &rows)
  {
    std::string filename = (boost::format("output%u.csv") % m_current_subaddress_account).str();
    size_t option_at = 0;
    if (!args.empty() && args[0].compare(0, 7, "output=") == 0)
    {
      filename = args[0].substr(7);
      option_at = 1;
    }
    const bool with_keys = args.size() > option_at && args[option_at] == "option=with_keys";

    boost::optional<larch::wipeable_string> password;
    std::unique_ptr<tools::wallet_keys_unlocker> unlocker;
    if (with_keys)
    {
      if (refuse_on_hw_device())
        return;
      if (!unlock_keys(password, unlocker))
        return;
    }

    csv_file file(filename, with_keys);
    file.write((boost::format(csv_header_format) % tr("block") % tr("direction") % tr("unlocked") %
                tr("timestamp") % tr("amount") % tr("running balance") % tr("hash") % tr("payment ID") % tr("fee") %
                tr("destination") % tr("amount") % tr("index") % tr("note") % tr("tx key"))
                   .str() +
               "\n");

    uint64_t running_balance = 0;
    for (const transfer_view &row : rows)
    {
      if (row.confirmed)
      {
        if (row.direction == "in" || row.direction == "block")
          running_balance += row.amount;
        else
          running_balance -= row.amount + row.fee;
      }
      file.write(csv_line(row, running_balance));
      if (with_keys)
      {
        crypto::secret_key tx_key;
        std::vector<crypto::secret_key> additional_tx_keys;
        if (m_wallet->get_tx_key(row.hash, tx_key, additional_tx_keys))
        {
          const tx_keys_text keys(tx_key, additional_tx_keys);
          file.write(keys.data(), keys.size());
        }
        memwipe(&tx_key, sizeof(tx_key));
        for (crypto::secret_key &k : additional_tx_keys)
          memwipe(&k, sizeof(k));
      }
      file.write("\n", 1);
      for (size_t i = 1; i < row.outputs.size(); ++i)
        file.write(csv_continuation_line(row.outputs[i]));
    }

    // A file that could not be created, or was cut short by a full disk, must
    // not be reported as exported: the user would delete the history's only
    // copy they meant to keep, or hand on a truncated one.
    if (file.close())
      tools::success_msg_writer(false) << tr("CSV exported to ") << filename;
    else
      tools::fail_msg_writer() << tr("Failed to write CSV file ") << filename;
  }
}
