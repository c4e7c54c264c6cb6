// Digest header values come from the server (challenges) or from a client
// (Authorization): both readers must take any bytes without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/http_auth.h"

namespace
{
  void require(bool condition)
  {
    if (!condition)
      std::abort();
  }

  void fill(std::size_t n, std::uint8_t *out)
  {
    for (std::size_t i = 0; i < n; ++i)
      out[i] = std::uint8_t(i * 7 + 1);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  using namespace larch::net_utils::http;
  const std::string text(reinterpret_cast<const char *>(data), size);

  // As a challenge: a fresh state, then one that has used a challenge.
  http_response_info reply;
  reply.status_code = 401;
  reply.header.other_fields.emplace_back("WWW-authenticate", text);
  digest_client client{login{"alice", larch::wipeable_string{"pw"}}};
  const digest_client::status first = client.on_unauthorized(reply);
  require(first == digest_client::challenge_accepted || first == digest_client::challenge_unusable);
  const auto field = client.authorization_field("GET", "/json_rpc");
  require(bool(field) == (first == digest_client::challenge_accepted));
  if (field)
  {
    require(field->first == "Authorization");
    require(field->second.rfind("Digest algorithm=MD5,", 0) == 0);
  }
  const digest_client::status second = client.on_unauthorized(reply);
  require(second <= digest_client::challenge_unusable);

  // As an Authorization value, before and after a challenge was issued.
  digest_server server{login{"alice", larch::wipeable_string{"pw"}}, &fill};
  const fields_list fields{{"Authorization", text}};
  for (int round = 0; round < 2; ++round)
  {
    const auto answer = server.check(digest_request{"POST", fields});
    require(!answer || answer->status_code == 401);
  }
  return 0;
}
