// The records that carry HTTP header fields and one parsed reply between the
// client, its reply reader, the invocation layer and the Digest code.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <utility>

namespace larch
{
  namespace net_utils
  {
    namespace http
    {
      //! (name, value) pairs in the order they were added, duplicates kept.
      typedef std::list<std::pair<std::string, std::string>> fields_list;

      //! The recognised header fields of a reply; the rest go to other_fields.
      struct http_header_info
      {
        std::string connection;
        std::string referer;
        std::string content_length;
        std::string content_type;
        std::string transfer_encoding;
        std::string content_encoding;
        std::string host;
        std::string cookie;
        std::string user_agent;
        std::string origin;
        fields_list other_fields;

        void clear() { *this = http_header_info{}; }
      };

      struct http_response_info
      {
        std::int32_t status_code = 0;
        std::string status_text;
        fields_list extra_fields;
        std::string body;
        std::string mime_type;
        http_header_info header;
        std::int32_t version_major = 0;
        std::int32_t version_minor = 0;

        void clear() { *this = http_response_info{}; }
      };
    }
  }
}
