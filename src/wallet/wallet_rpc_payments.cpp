// The wallet's side of paid daemon access: the client identity of its
// requests, the payment terms, one nonce handed in for credits, the booking of
// what a call cost, and the search for nonces that earn credits.
#include "wallet/wallet_rpc_payments.h"

#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>

#include "common/threadpool.h"
#include "crypto/rx-slow-hash.h"
#include "crypto/slow-hash.h"
#include "cryptonote_basic/difficulty.h"
#include "rpc/core_rpc_server_commands_defs.h"
#include "rpc/rpc_payment_signature.h"
#include "storages/http_abstract_invoke.h"
#include "wallet/wallet2.h"
#include "wallet/wallet_errors.h"

#include "misc_log_ex.h"
#include "misc_os_dependent.h"
#include "wallet/wallet_internal.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
// Turns hashing work into credits for paid daemon calls. The search asks for the payment terms,
// hashes one block of nonces per pass on the shared thread pool, and submits the nonces whose
// hashes meet the difficulty. The wallet methods supply the query and the submission and keep the
// balance in m_rpc_payment_state. That balance closes the loop: an accepted nonce updates it, and
// the next query reports it back to be compared with the target. Nonces come from one process-wide
// counter, so searches running side by side take separate blocks.
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2.rpc_payments"

namespace tools
{
  namespace rpc_payment
  {
    std::atomic<uint32_t> nonce_counter{0};

    void hash_blob_with_nonce(const cryptonote::blobdata &blob, uint32_t nonce, uint64_t height,
                              const crypto::hash &seed_hash, crypto::hash &result)
    {
      if (blob.size() < min_hashing_blob_size)
        throw std::invalid_argument("hashing blob too short for a nonce");
      // The jobs of a pass share one blob by reference, so each writes its nonce into a copy of
      // its own.
      cryptonote::blobdata copy(blob);
      // Low byte first: nonce 0x01020304 puts 04 03 02 01 into bytes 39 to 42.
      for (size_t i = 0; i < 4; ++i)
        copy[nonce_offset + i] = static_cast<char>((nonce >> (8 * i)) & 0xff);

      const unsigned major_version = static_cast<unsigned char>(copy[0]);
      if (major_version >= 12)
      {
        rx_slow_hash(reinterpret_cast<const char *>(seed_hash.data), copy.data(), copy.size(),
                     reinterpret_cast<char *>(result.data));
        return;
      }
      // Version 7 gives variant 1 and version 10 gives variant 4; version 6 and below give 0
      // instead of a negative number.
      const int variant = major_version > 6 ? static_cast<int>(major_version) - 6 : 0;
      // Variant 1 mixes in bytes 35..42 of its input.
      if (variant == 1 && copy.size() < 43)
        throw std::logic_error("Cryptonight variant 1 is undefined for inputs of less than 43 bytes");
      crypto::cn_slow_hash(copy.data(), copy.size(), result, variant, height);
    }

    std::atomic<hash_job> search_hash_job{&hash_blob_with_nonce};
  }

  namespace
  {
    constexpr const char submit_nonce_method[] = "rpc_access_submit_nonce";
  }

  std::string wallet2::get_client_signature() const
  {
    return cryptonote::make_rpc_payment_signature(m_rpc_client_secret_key);
  }

  // Fails only when the proxy returns a status other than OK; an empty result counts as success.
  // The credits output is overwritten on failure too.
  bool wallet2::get_rpc_payment_info(bool mining, bool &payment_required, uint64_t &credits, uint64_t &diff,
                                     uint64_t &credits_per_hash_found, cryptonote::blobdata &hashing_blob,
                                     uint64_t &height, uint64_t &seed_height, crypto::hash &seed_hash,
                                     crypto::hash &next_seed_hash, uint32_t &cookie)
  {
    const boost::optional<std::string> result =
        m_node_rpc_proxy.get_rpc_payment_info(mining, payment_required, credits, diff, credits_per_hash_found,
                                              hashing_blob, height, seed_height, seed_hash, next_seed_hash, cookie);
    // The balance is the wallet's own book, whatever the proxy did.
    credits = m_rpc_payment_state.credits;
    return !result || *result == cryptonote::CORE_RPC_STATUS_OK;
  }

  // False means either that no payment is asked for or that the terms could not be had; a caller
  // cannot tell the two apart.
  bool wallet2::is_rpc_payment_required()
  {
    bool payment_required = false;
    uint64_t credits = 0, diff = 0, credits_per_hash_found = 0, height = 0, seed_height = 0;
    cryptonote::blobdata blob;
    crypto::hash seed_hash, next_seed_hash;
    uint32_t cookie = 0;
    if (!get_rpc_payment_info(false, payment_required, credits, diff, credits_per_hash_found, blob, height,
                              seed_height, seed_hash, next_seed_hash, cookie))
      return false;
    return payment_required;
  }

  // Returns true or throws, never false. On return `credits` is the gain and `balance` the new
  // total: going from 100 to 150 yields 50 and 150.
  bool wallet2::make_rpc_payment(uint32_t nonce, uint32_t cookie, uint64_t &credits, uint64_t &balance)
  {
    cryptonote::COMMAND_RPC_ACCESS_SUBMIT_NONCE::request req;
    cryptonote::COMMAND_RPC_ACCESS_SUBMIT_NONCE::response res;
    req.nonce = nonce;
    req.cookie = cookie;

    larch::json_rpc::error rpc_error{};
    bool r = false;
    uint64_t pre_call_credits = 0;
    {
      // The balance before the call, the signature and the exchange on the shared HTTP client all
      // fall under one hold of the daemon lock.
      std::lock_guard<std::recursive_mutex> lock(m_daemon_rpc_mutex);
      pre_call_credits = m_rpc_payment_state.credits;
      req.client = get_client_signature();
      r = larch::net_utils::invoke_http_json_rpc("/json_rpc", submit_nonce_method, req, res, rpc_error,
                                                 *m_http_client, rpc_timeout, "POST", "0",
                                                 wallet_conversion_log_category);
    }

    // Every check comes before the first write to the payment state, so a
    // refused payment leaves it as it was.
    throw_on_rpc_response_error(r, rpc_error, res.status, submit_nonce_method);
    using cryptonote::CORE_RPC_STATUS_OK;
    WALLET_THROW_IF(res.status != CORE_RPC_STATUS_OK, tools::error::wallet_generic_rpc_error, submit_nonce_method,
                    res.status);
    // An unchanged balance passes and counts as a gain of 0. Refusing a lower one keeps the
    // unsigned subtraction below from wrapping.
    WALLET_THROW_IF(res.credits < pre_call_credits, error::wallet_internal_error,
                    "RPC payment did not increase balance");

    // A new top block means new payment terms: the proxy fetches them again.
    if (res.top_hash != m_rpc_payment_state.top_hash)
    {
      m_rpc_payment_state.top_hash = res.top_hash;
      m_rpc_payment_state.stale = true;
    }
    m_rpc_payment_state.credits = res.credits;
    balance = res.credits;
    credits = res.credits - pre_call_credits;
    return true;
  }

  void wallet2::check_rpc_cost(const char *call, uint64_t post_call_credits, uint64_t pre_credits,
                               double expected_cost)
  {
    // The qualifier is needed: inside the class the plain name finds this member, not the free
    // function that does the booking.
    tools::check_rpc_cost(m_rpc_payment_state, call, post_call_credits, pre_credits, expected_cost, "default");
  }

  bool wallet2::search_for_rpc_payment(uint64_t credits_target, uint32_t n_threads,
                                       const std::function<bool(uint64_t, uint64_t)> &startfunc,
                                       const std::function<bool(unsigned)> &contfunc,
                                       const std::function<bool(uint64_t)> &foundfunc,
                                       const std::function<void(const std::string &)> &errorfunc)
  {
    // Both lambdas capture `this` and are called only while the search runs, on the calling
    // thread; the pool's jobs never touch the wallet.
    const rpc_payment::terms_query query_terms = [this](bool mining, rpc_payment::payment_terms &t) {
      return get_rpc_payment_info(mining, t.payment_required, t.credits, t.diff, t.credits_per_hash_found,
                                  t.hashing_blob, t.height, t.seed_height, t.seed_hash, t.next_seed_hash, t.cookie);
    };
    const rpc_payment::nonce_submission submit_nonce = [this](uint32_t nonce, uint32_t cookie, uint64_t &credits,
                                                              uint64_t &balance) {
      make_rpc_payment(nonce, cookie, credits, balance);
    };
    return rpc_payment::search(query_terms, submit_nonce, credits_target, n_threads, startfunc, contfunc, foundfunc,
                               errorfunc);
  }

  namespace rpc_payment
  {
    // Returns true for a normal stop: no terms, no payment required, target reached, or a refusal
    // by startfunc or contfunc. Returns false when a query throws or an accepted nonce earns an
    // unexpected amount. Only errorfunc may be empty; the other callbacks are called without a
    // test.
    bool search(const terms_query &query_terms, const nonce_submission &submit_nonce, uint64_t credits_target,
                uint32_t n_threads, const std::function<bool(uint64_t, uint64_t)> &startfunc,
                const std::function<bool(unsigned)> &contfunc, const std::function<bool(uint64_t)> &foundfunc,
                const std::function<void(const std::string &)> &errorfunc)
    {
      payment_terms terms;

      // Terms that cannot be had end the search as a normal stop: with the
      // daemon away there is nothing to mine for, and the caller tries again
      // on its next round. Only a query that threw is a failure.
      try
      {
        // A first look without mining terms, so that startfunc is not called when there is nothing
        // to earn.
        if (!query_terms(false, terms))
          return true;
        if (!terms.payment_required || terms.credits >= credits_target)
          return true;
        if (!startfunc(terms.diff, terms.credits_per_hash_found))
          return true;
      }
      catch (const std::exception &)
      {
        return false;
      }

      unsigned n_hashes = 0;
      while (true)
      {
        // The caller's chance to stop, once per pass, with the number of hashes so far; the first
        // call gets 0.
        if (!contfunc(n_hashes))
          return true;

        try
        {
          // Asked again on every pass, so that blob, difficulty, cookie and balance are current
          // before more work is spent on them.
          if (!query_terms(true, terms))
            return true;
        }
        catch (const std::exception &)
        {
          return false;
        }
        if (!terms.payment_required || terms.credits >= credits_target)
          return true;

        // Tested before any job is queued, because hash_blob_with_nonce throws on such a blob and
        // the whole pass would be lost. The pause keeps the retry from spinning, and contfunc is
        // asked again before it.
        if (terms.hashing_blob.size() < min_hashing_blob_size)
        {
          MERROR("Bad hashing blob from daemon");
          if (errorfunc)
            errorfunc("Bad hashing blob from daemon, trying again");
          larch::misc_utils::sleep_ms(1000);
          continue;
        }

        // Zero asks for one thread per processor; the number found is kept for the later passes.
        if (n_threads == 0)
        {
          const unsigned processors = boost::thread::hardware_concurrency();
          if (processors != 0)
            n_threads = processors;
        }
        const uint32_t n = n_threads;

        // A slot keeps its zero hash when its job fails, and zero meets every
        // difficulty: only slots whose job finished may be tested.
        std::vector<crypto::hash> hashes(n, crypto::hash{});
        // One char per slot, not vector<bool>: jobs set their flags concurrently, and packed bits
        // would share a byte and race.
        std::vector<char> hashed(n, 0);
        // Reserves n nonces in one atomic step. With the counter at 8 and n = 4, local_nonce is
        // 12, the slots take 12, 11, 10 and 9, and the next block starts at 13.
        const uint32_t local_nonce = nonce_counter.fetch_add(n) + n;
        // Read once, so every slot of the pass runs the same job.
        const hash_job job = search_hash_job.load();

        {
          // Gone, and every job with it, before the slots and the terms the
          // jobs read, on any way out.
          tools::threadpool &pool = tools::threadpool::compute_instance();
          tools::threadpool::waiter waiter(pool);
          for (uint32_t i = 0; i < n; ++i)
          {
            const uint32_t nonce = local_nonce - i;
            // `i` and `nonce` are captured by value because the loop moves on before a job may
            // run; the rest is by reference and must outlive the wait.
            pool.submit(
                &waiter,
                [&, i, nonce] {
                  job(terms.hashing_blob, nonce, terms.height, terms.seed_hash, hashes[i]);
                  // Comes after the hash, so a job that throws leaves its flag at 0.
                  hashed[i] = 1;
                },
                false);
          }
          waiter.wait();
        }
        // Counts the slots handed out, including those whose job failed.
        n_hashes += n;

        const cryptonote::difficulty_type difficulty(terms.diff);
        const std::string diff_text = std::to_string(terms.diff);
        for (uint32_t i = 0; i < n; ++i)
        {
          if (!hashed[i] || !cryptonote::check_hash(hashes[i], difficulty))
            continue;
          // Must mirror the formula used when the jobs were queued, or a nonce would be sent that
          // does not belong to the hash.
          const uint32_t nonce = local_nonce - i;
          try
          {
            uint64_t earned = 0, balance = 0;
            // The cookie comes from the same terms as the blob that was hashed.
            submit_nonce(nonce, terms.cookie, earned, balance);
            // Any difference ends the search, more as well as less: with 50 promised, both 40 and
            // 60 stop it.
            if (earned != terms.credits_per_hash_found)
            {
              const std::string msg = "Found nonce, but daemon did not credit us with the expected amount";
              MERROR(msg);
              if (errorfunc)
                errorfunc(msg);
              return false;
            }
            MDEBUG("Found nonce " << std::to_string(nonce) << " at diff " << diff_text << ", gets us "
                                  << std::to_string(terms.credits_per_hash_found) << ", now "
                                  << std::to_string(balance) << " credits");
            // A false leaves only this pass's remaining slots untried; the outer loop then goes on
            // to contfunc.
            if (!foundfunc(earned))
              break;
          }
          catch (const tools::error::wallet_coded_rpc_error &e)
          {
            MWARNING("Found a local_nonce at diff " << diff_text << ", but failed to send it to the daemon");
            if (errorfunc)
              errorfunc("Found nonce, but daemon errored out with error " + std::to_string(e.code()) + ": " +
                        e.status() + ", continuing");
          }
          catch (const std::exception &e)
          {
            // A failed submission does not end the search: the remaining slots are still tested
            // and further passes follow.
            MWARNING("Found a local_nonce at diff " << diff_text << ", but failed to send it to the daemon");
            if (errorfunc)
              errorfunc(std::string("Found nonce, but daemon errored out with: '") + e.what() + "', continuing");
          }
        }
      }
    }
  }
}
