// PyBitmessage's replies as the transport reads them: the reply text of an
// XML-RPC answer, the inbox listing, and one transport message's JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "misc_log_ex.h"
#include "wallet/message_transporter.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  el::ext::Loggers::setCategories("*:FATAL", true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  const std::string text = mms::xml_rpc_reply_text(bytes);
  if (text.size() > bytes.size())
    std::abort();

  mms::bitmessage_rpc::inbox_messages_response_t inbox;
  mms::inbox_from_json(bytes, inbox);

  mms::transport_message_t m;
  if (mms::transport_message_from_json(bytes, m))
  {
    // What was read writes out and reads back the same.
    mms::transport_message_t back;
    if (!mms::transport_message_from_json(mms::transport_message_to_json(m), back) || back.content != m.content ||
        back.hash != m.hash || back.timestamp != m.timestamp || back.type != m.type)
      std::abort();
  }
  return 0;
}
