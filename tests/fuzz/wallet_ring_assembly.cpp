// Daemon replies from untrusted bytes through decoy selection and ring
// assembly: the RingCT distribution and every "/get_outs.bin" chunk. The
// first byte picks the ring size and the form of the replies:
// - raw: the rest is split into the distribution reply's body and the body
//   every "/get_outs.bin" call gets;
// - shaped: the rest drives replies built to the request the wallet sent
//   (per-block counts, then per requested output whether it comes back
//   locked, with the real key and commitment, or with another point, and a
//   count off by one), so that the assembly itself is reached.
// The wallet either returns complete rings that hold each real output or
// throws one of its own errors; anything else is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "misc_log_ex.h"
#include "net/abstract_http_client.h"
#include "ringct/rctOps.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "storages/portable_storage_template_helper.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

namespace
{
  using tools::wallet2;
  namespace http = larch::net_utils::http;

  // The number of owned outputs the wallet spends, and so the number of rings the final checks
  // expect back.
  constexpr std::size_t input_count = 2;

  // Reads the fuzzer's bytes in order; zeros once they are used up.
  struct byte_reader
  {
    // Borrowed, not owned: the bytes must outlive the reader and must not move while it is in use.
    const std::uint8_t *p;
    std::size_t left;
    std::uint8_t next()
    {
      if (left == 0)
        return 0;
      --left;
      return *p++;
    }
  };

  // The scalar is 256 + seed, little-endian, so seed 0 gives 256 and seed 200 gives 456. It is
  // never zero, and distinct seeds give distinct points of the prime-order subgroup.
  rct::key point_of(std::uint8_t seed)
  {
    rct::key scalar{};
    scalar.bytes[0] = seed;
    scalar.bytes[1] = 1;
    return rct::scalarmultBaseKey(scalar);
  }

  // What the reply side knows of one owned output: enough to answer honestly for it, and to
  // recognise it in a finished ring.
  struct real_output
  {
    std::uint64_t index;
    crypto::public_key key;
    rct::key commitment;
  };

  // Stands in for the daemon connection and answers from memory. In raw form the two strings are
  // reply bodies as they are; in shaped form they are byte sources that steer replies built here.
  class reply_client final : public http::abstract_http_client
  {
  public:
    reply_client(bool shaped, std::string distribution, std::string outs, const std::vector<real_output> &reals)
      : shaped_(shaped), distribution_(std::move(distribution)), outs_(std::move(outs)), reals_(reals)
    {
    }

    void set_server(std::string, std::string, boost::optional<http::login>, larch::net_utils::ssl_options_t) override {}
    void set_auto_connect(bool) override {}
    bool connect(std::chrono::milliseconds) override { return true; }
    bool disconnect() override { return true; }
    bool is_connected(bool *ssl = nullptr) override
    {
      if (ssl)
        *ssl = false;
      return true;
    }
    bool invoke(const boost::string_ref uri, const boost::string_ref, const boost::string_ref body,
                std::chrono::milliseconds, const http::http_response_info **reply = nullptr,
                const http::fields_list & = http::fields_list()) override
    {
      // Status is 200 whatever the uri, so a refusal has to come from the body. A uri other than
      // the two below gets an empty one.
      info_.status_code = 200;
      if (uri == "/get_output_distribution.bin")
        info_.body = shaped_ ? shaped_distribution() : distribution_;
      else if (uri == "/get_outs.bin")
        info_.body = shaped_ ? shaped_outs(std::string(body.data(), body.size())) : outs_;
      else
        info_.body.clear();
      // The caller gets a pointer into this object, and the next call overwrites what it points
      // to.
      if (reply)
        *reply = &info_;
      return true;
    }
    bool invoke_get(const boost::string_ref uri, std::chrono::milliseconds timeout, const std::string &body = std::string(),
                    const http::http_response_info **reply = nullptr,
                    const http::fields_list &fields = http::fields_list()) override
    {
      return invoke(uri, "GET", body, timeout, reply, fields);
    }
    bool invoke_post(const boost::string_ref uri, const std::string &body, std::chrono::milliseconds timeout,
                     const http::http_response_info **reply = nullptr,
                     const http::fields_list &fields = http::fields_list()) override
    {
      return invoke(uri, "POST", body, timeout, reply, fields);
    }
    uint64_t get_bytes_sent() const override { return 0; }
    uint64_t get_bytes_received() const override { return 0; }

  private:
    std::string shaped_distribution()
    {
      // A new reader on each call, so a repeated distribution request replays the same bytes and
      // gets the same answer. The "/get_outs.bin" reader instead keeps its place between calls.
      byte_reader in{reinterpret_cast<const std::uint8_t *>(distribution_.data()), distribution_.size()};
      cryptonote::COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::response res{};
      res.status = in.next() == 0xff ? "BUSY" : "OK";
      cryptonote::COMMAND_RPC_GET_OUTPUT_DISTRIBUTION::distribution d;
      d.amount = in.next() == 0xfe ? 5 : 0;
      d.binary = true;
      d.compress = (in.next() & 1) != 0;
      // Between 11 and 266 blocks. Once the bytes run out, the remaining blocks count zero
      // outputs.
      const std::size_t blocks = 11 + in.next();
      for (std::size_t i = 0; i < blocks; ++i)
      {
        const std::uint8_t b = in.next();
        // Mostly small counts; 0xff wraps the running total.
        d.distribution.push_back(b == 0xff ? ~std::uint64_t(0) : b % 8);
      }
      res.distributions.push_back(d);
      larch::byte_slice bytes;
      if (!larch::serialization::store_t_to_binary(res, bytes, 1024))
        abort();
      return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }

    std::string shaped_outs(const std::string &request_body)
    {
      cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::request req{};
      if (!larch::serialization::load_t_from_binary(req, larch::strspan<unsigned char>(request_body)))
        abort(); // the wallet's own request
      byte_reader &in = outs_reader();
      cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::response res{};
      res.status = "OK";
      // One byte per requested output, in request order. Bit 0x80 marks it locked, bit 0x40
      // withholds the real key, and six set low bits ask for the order-2 point. A zero byte, as
      // after the input is used up, is an honest unlocked answer.
      for (const cryptonote::get_outputs_out &want : req.outputs)
      {
        const std::uint8_t b = in.next();
        cryptonote::COMMAND_RPC_GET_OUTPUTS_BIN::out_entry e;
        e.unlocked = (b & 0x80) == 0;
        const real_output *real = nullptr;
        // The search does not stop at a match, so the later output wins when two share an index.
        // With first bytes 5 and 4 both get index 5, and the reply then carries only the second
        // one's key.
        for (const real_output &r : reals_)
          if (r.index == want.index)
            real = &r;
        if (real && (b & 0x40) == 0)
        {
          e.key = real->key;
          e.mask = real->commitment;
        }
        else
        {
          // The index is cut to eight bits, so indexes 0 and 256 come back with the same key. The
          // commitment uses the next seed, which keeps it different from the key.
          e.key = rct::rct2pk(point_of(static_cast<std::uint8_t>(want.index)));
          e.mask = point_of(static_cast<std::uint8_t>(want.index + 1));
          // Now and then the point of order 2, outside the prime-order subgroup.
          if ((b & 0x3f) == 0x3f)
          {
            // Little-endian encoding of y = p - 1, that is -1 modulo 2^255 - 19: it decodes as a
            // valid curve point, yet has order 2.
            std::memset(e.key.data, 0xff, sizeof(e.key.data));
            e.key.data[0] = static_cast<char>(0xec);
            e.key.data[31] = 0x7f;
          }
        }
        res.outs.push_back(e);
      }
      // Read after the per-output bytes, once per call. 0xff drops the last entry, 0xfe adds an
      // empty one, and other values leave the count right.
      const std::uint8_t shape = in.next();
      if (shape == 0xff && !res.outs.empty())
        res.outs.pop_back();
      else if (shape == 0xfe)
        res.outs.push_back({});
      larch::byte_slice bytes;
      if (!larch::serialization::store_t_to_binary(res, bytes, 1024))
        abort();
      return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }

    byte_reader &outs_reader()
    {
      // Made on first use and kept, so successive chunks read on through the same bytes instead of
      // starting over.
      if (!outs_in_)
        outs_in_.reset(new byte_reader{reinterpret_cast<const std::uint8_t *>(outs_.data()), outs_.size()});
      return *outs_in_;
    }

    bool shaped_;
    std::string distribution_, outs_;
    std::vector<real_output> reals_;
    std::unique_ptr<byte_reader> outs_in_;
    http::http_response_info info_;
  };

  class reply_factory final : public http::http_client_factory
  {
  public:
    explicit reply_factory(std::unique_ptr<http::abstract_http_client> client) : client_(std::move(client)) {}
    // Hands the client over, so only the first call returns one; a later call returns null.
    std::unique_ptr<http::abstract_http_client> create() override { return std::move(client_); }

  private:
    std::unique_ptr<http::abstract_http_client> client_;
  };

  // Builds a RingCT output without a chain. The seed offsets 100 and 200 keep key images and
  // output keys apart for the small seeds used here, and the mask seed + 1 is never zero.
  wallet2::transfer_details owned_output(std::uint64_t index, std::uint8_t seed)
  {
    wallet2::transfer_details td;
    td.m_rct = true;
    td.m_amount = 1000000000000ull + seed;
    td.m_mask = rct::key{};
    td.m_mask.bytes[0] = static_cast<unsigned char>(seed + 1);
    td.m_global_output_index = index;
    td.m_block_height = 1;
    td.m_key_image = rct::rct2ki(point_of(static_cast<std::uint8_t>(seed + 100)));
    td.m_key_image_known = true;
    cryptonote::tx_out out;
    // The clear amount of a RingCT output is zero; the real one is in m_amount.
    out.amount = 0;
    cryptonote::txout_to_key target;
    target.key = rct::rct2pk(point_of(static_cast<std::uint8_t>(seed + 200)));
    out.target = target;
    td.m_tx.vout.push_back(out);
    return td;
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  el::ext::Loggers::setCategories("*:FATAL", true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 4)
    return 0;
  const bool shaped = (data[0] & 0x80) != 0;
  const std::size_t fake_outputs_count = data[0] & 0x0f;
  // Big-endian length of the first part, capped at what is left. With size 20 and length 5 the
  // parts are 5 and 12 bytes; with length 256 they are 17 and 0.
  const std::size_t split = std::min<std::size_t>(size - 3, (std::size_t(data[1]) << 8) | data[2]);
  const std::string first(reinterpret_cast<const char *>(data + 3), split);
  const std::string second(reinterpret_cast<const char *>(data + 3 + split), size - 3 - split);

  std::vector<wallet2::transfer_details> owned;
  std::vector<real_output> reals;
  for (std::size_t i = 0; i < input_count; ++i)
  {
    // These bytes are also the start of the distribution data, so one byte can steer both: 0xff
    // gives index 15 for the first output and, in shaped form, the "BUSY" status. Indexes run from
    // 0 to 24 and may coincide.
    const std::uint8_t b = i < first.size() ? static_cast<std::uint8_t>(first[i]) : 0;
    owned.push_back(owned_output(b % 24 + i, static_cast<std::uint8_t>(i)));
    const wallet2::transfer_details &td = owned.back();
    // Committed from the same amount and mask the wallet holds, so an honest shaped reply agrees
    // with the wallet's own record.
    reals.push_back({td.m_global_output_index, td.get_public_key(), rct::commit(td.amount(), td.m_mask)});
  }

  // A new wallet and client for each input, so nothing cached from one input affects the next and
  // a finding replays alone.
  auto w = std::make_unique<wallet2>(
      cryptonote::TESTNET, 1, true,
      std::unique_ptr<http::http_client_factory>(
          new reply_factory(std::unique_ptr<http::abstract_http_client>(new reply_client(shaped, first, second, reals)))));
  w->m_transfers.assign(owned.begin(), owned.end());
  // Set by hand, since the client answers a height query with an empty body.
  w->node_rpc_proxy().set_height(100);

  std::vector<size_t> selected;
  for (std::size_t i = 0; i < input_count; ++i)
    selected.push_back(i);
  std::vector<std::vector<wallet2::get_outs_entry>> outs;
  std::vector<uint64_t> rct_offsets;
  std::unordered_set<crypto::public_key> cache;
  // The three error families caught below count as refusals; another exception type escapes and
  // ends the run.
  try
  {
    w->get_outs(outs, selected, fake_outputs_count, rct_offsets, cache);
  }
  catch (const tools::error::wallet_internal_error &)
  {
    return 0;
  }
  catch (const tools::error::wallet_rpc_error &)
  {
    return 0;
  }
  catch (const tools::error::transfer_error &)
  {
    return 0;
  }

  if (outs.size() != input_count)
    abort();
  for (std::size_t i = 0; i < input_count; ++i)
  {
    const std::vector<wallet2::get_outs_entry> &ring = outs[i];
    // The decoys plus the real output: 1 to 16 members, as the count comes from four bits.
    if (ring.size() != fake_outputs_count + 1)
      abort();
    const wallet2::get_outs_entry real{reals[i].index, reals[i].key, reals[i].commitment};
    std::size_t holds_real = 0;
    for (std::size_t m = 0; m < ring.size(); ++m)
    {
      // Indexes must strictly increase, which also rules out the same output appearing twice in a
      // ring.
      if (m > 0 && std::get<0>(ring[m - 1]) >= std::get<0>(ring[m]))
        abort();
      if (ring[m] == real)
        ++holds_real;
    }
    // The match covers index, key and commitment together, so a member with the right index but
    // another key does not count. This holds for raw replies too.
    if (holds_real != 1)
      abort();
  }
  return 0;
}
