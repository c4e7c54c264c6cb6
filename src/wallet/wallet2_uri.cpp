// Payment requests as "corvan:" URIs, and payment ids typed as hex. These read
// text the user pasted or a web page produced, so they refuse anything they do
// not fully understand and say why, instead of guessing.
#include "wallet/wallet2.h"

#include <string.h>

#include <set>

#include "cryptonote_basic/cryptonote_basic_impl.h"
#include "cryptonote_basic/cryptonote_format_utils.h"
#include "hex.h"
#include "net/abstract_http_client.h"
#include "span.h"

#include "misc_log_ex.h"

#undef CORVAN_DEFAULT_LOG_CATEGORY
#define CORVAN_DEFAULT_LOG_CATEGORY "wallet.wallet2"

namespace tools
{
  namespace
  {
    const std::string uri_scheme = "corvan:";

    // Keeps empty fields: "a&&b" is three fields, the middle one refused.
    std::vector<std::string> split_at(const std::string &text, char separator)
    {
      std::vector<std::string> fields;
      size_t start = 0;
      for (;;)
      {
        const size_t at = text.find(separator, start);
        if (at == std::string::npos)
        {
          fields.push_back(text.substr(start));
          return fields;
        }
        fields.push_back(text.substr(start, at - start));
        start = at + 1;
      }
    }
  }

  // The id is decoded aside and copied only when whole, so a refused text
  // never leaves half an id behind for a caller that reuses its variable.
  bool wallet2::parse_long_payment_id(const std::string &payment_id_str, crypto::hash &payment_id)
  {
    crypto::hash decoded;
    if (!larch::from_hex::to_buffer(larch::as_mut_byte_span(decoded), larch::to_span(payment_id_str)))
      return false;
    payment_id = decoded;
    return true;
  }

  bool wallet2::parse_short_payment_id(const std::string &payment_id_str, crypto::hash8 &payment_id)
  {
    crypto::hash8 decoded;
    if (!larch::from_hex::to_buffer(larch::as_mut_byte_span(decoded), larch::to_span(payment_id_str)))
      return false;
    payment_id = decoded;
    return true;
  }

  // A short id goes into the first 8 bytes of the long form with the rest
  // zero, the way the rest of the wallet keys payments by id.
  bool wallet2::parse_payment_id(const std::string &payment_id_str, crypto::hash &payment_id)
  {
    if (parse_long_payment_id(payment_id_str, payment_id))
      return true;
    crypto::hash8 short_id;
    if (!parse_short_payment_id(payment_id_str, short_id))
      return false;
    payment_id = crypto::null_hash;
    memcpy(payment_id.data, short_id.data, sizeof(short_id.data));
    return true;
  }

  std::string wallet2::make_uri(const std::string &address, const std::string &payment_id, uint64_t amount,
                                const std::string &tx_description, const std::string &recipient_name,
                                std::string &error) const
  {
    cryptonote::address_parse_info info;
    if (!cryptonote::get_account_address_from_str(info, nettype(), address))
    {
      error = "wrong address: " + address;
      return std::string();
    }
    // A URI never carries a separate payment id: with an integrated address
    // it would be a second id, with any other it is the deprecated form.
    if (!payment_id.empty())
    {
      error = info.has_payment_id ? "A single payment id is allowed"
                                  : "Standalone payment id deprecated, use integrated address instead";
      return std::string();
    }

    std::string uri = uri_scheme + address;
    char separator = '?';
    const auto append = [&uri, &separator](const char *name, const std::string &value) {
      uri += separator;
      uri += name;
      uri += '=';
      uri += value;
      separator = '&';
    };
    if (amount > 0)
      append("tx_amount", cryptonote::print_money(amount));
    if (!recipient_name.empty())
      append("recipient_name", larch::net_utils::url_encode(recipient_name));
    if (!tx_description.empty())
      append("tx_description", larch::net_utils::url_encode(tx_description));
    return uri;
  }

  bool wallet2::parse_uri(const std::string &uri, std::string &address, std::string &payment_id, uint64_t &amount,
                          std::string &tx_description, std::string &recipient_name,
                          std::vector<std::string> &unknown_parameters, std::string &error)
  {
    return parse_uri(uri, nettype(), address, payment_id, amount, tx_description, recipient_name,
                     unknown_parameters, error);
  }

  bool wallet2::parse_uri(const std::string &uri, cryptonote::network_type nettype, std::string &address,
                          std::string &payment_id, uint64_t &amount, std::string &tx_description,
                          std::string &recipient_name, std::vector<std::string> &unknown_parameters,
                          std::string &error)
  {
    if (uri.compare(0, uri_scheme.size(), uri_scheme) != 0)
    {
      error = "URI has wrong scheme (expected \"" + uri_scheme + "\"): " + uri;
      return false;
    }

    const std::string remainder = uri.substr(uri_scheme.size());
    const size_t query_start = remainder.find('?');
    address = remainder.substr(0, query_start);

    cryptonote::address_parse_info info;
    if (!cryptonote::get_account_address_from_str(info, nettype, address))
    {
      error = "URI has wrong address: " + address;
      return false;
    }
    if (query_start == std::string::npos)
      return true;
    const std::string query = remainder.substr(query_start + 1);
    if (query.empty())
      return true;

    std::set<std::string> seen;
    for (const std::string &parameter : split_at(query, '&'))
    {
      const std::vector<std::string> parts = split_at(parameter, '=');
      if (parts.size() != 2)
      {
        error = "URI has wrong parameter: " + parameter;
        return false;
      }
      const std::string &name = parts[0];
      const std::string &value = parts[1];
      // Every name once, known or not: a second value could otherwise
      // override what the first one showed the user.
      if (!seen.insert(name).second)
      {
        error = "URI has more than one instance of " + name;
        return false;
      }

      if (name == "tx_amount")
      {
        amount = 0;
        if (!cryptonote::parse_amount(amount, value))
        {
          error = "URI has invalid amount: " + value;
          return false;
        }
      }
      else if (name == "tx_payment_id")
      {
        if (info.has_payment_id)
        {
          error = "Separate payment id given with an integrated address";
          return false;
        }
        crypto::hash long_id;
        if (!parse_long_payment_id(value, long_id))
        {
          error = "Invalid payment id: " + value;
          return false;
        }
        payment_id = value;
      }
      else if (name == "recipient_name")
      {
        recipient_name = larch::net_utils::url_decode(value);
      }
      else if (name == "tx_description")
      {
        tx_description = larch::net_utils::url_decode(value);
      }
      else
      {
        unknown_parameters.push_back(parameter);
      }
    }
    return true;
  }
}
