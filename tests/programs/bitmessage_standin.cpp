// A stand-in for PyBitmessage's XML-RPC API on 127.0.0.1, for the message
// store's tests: the six methods the wallet uses over one shared inbox, the
// login check, a log of the requests, and faults on demand.
//
// Usage: bitmessage_standin <port file> <login>
//
// It listens on a free loopback port and writes that port to <port file>
// (written beside it and renamed, so that a reader sees the whole number).
// Requests other than POST "/" steer it:
//   GET  /control/requests   every XML-RPC request so far, each as its
//                            length in decimal, a newline, then the request's
//                            header bytes and its body
//   POST /control/fault      body "<method> <kind>": the next call of that
//                            method fails once; kinds: api_error, empty,
//                            fault, http500, refuse
//   POST /control/alter      body "<n>": changes one character of the
//                            content inside inbox message n (from 0) for good
//   POST /control/hold       body "<method>": the next call of that method
//                            waits, after it was logged, until released
//   POST /control/release    lets a held call go on
//   POST /control/quit       ends the program
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../unit/loopback_http_server.h"
#include "crypto/hash.h"
#include "hex.h"
#include "net/net_ssl.h"
#include "string_coding.h"

namespace
{
  using net_test::http_reply;
  using net_test::http_request;

  struct inbox_item
  {
    std::string msgid, to, from, subject, message;
  };

  struct standin
  {
    std::mutex lock;
    std::condition_variable quit_signal;
    bool quit = false;
    std::string login;
    std::vector<std::string> log;
    std::vector<inbox_item> inbox;
    std::set<std::string> chans;
    std::map<std::string, std::string> faults;
    std::set<std::string> holds;
    bool released = false;
    std::condition_variable release_signal;
    unsigned next_id = 1;
  };

  // The XML reader: a methodCall holds one methodName and params of the
  // forms <string>, <int> and <base64>; entities are the five of XML.
  std::string unescape(const std::string &s)
  {
    static const std::pair<const char *, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < s.size();)
    {
      bool matched = false;
      for (const auto &e : entities)
      {
        const std::string name = e.first;
        if (s.compare(i, name.size(), name) == 0)
        {
          out += e.second;
          i += name.size();
          matched = true;
          break;
        }
      }
      if (!matched)
        out += s[i++];
    }
    return out;
  }

  bool between(const std::string &s, const std::string &open, const std::string &close, size_t &pos,
               std::string &out)
  {
    const size_t a = s.find(open, pos);
    if (a == std::string::npos)
      return false;
    const size_t b = s.find(close, a + open.size());
    if (b == std::string::npos)
      return false;
    out = s.substr(a + open.size(), b - a - open.size());
    pos = b + close.size();
    return true;
  }

  bool read_call(const std::string &body, std::string &method, std::vector<std::string> &params)
  {
    size_t pos = 0;
    if (!between(body, "<methodName>", "</methodName>", pos, method))
      return false;
    std::string param;
    while (between(body, "<param><value>", "</value></param>", pos, param))
    {
      std::string v;
      size_t p = 0;
      if (between(param, "<string>", "</string>", p, v) || (p = 0, between(param, "<int>", "</int>", p, v)))
        params.push_back(unescape(v));
      else
        return false;
    }
    return true;
  }

  std::string decode64(const std::string &s) { return larch::string_encoding::base64_decode(s); }
  std::string encode64(const std::string &s)
  {
    return larch::string_encoding::base64_encode(reinterpret_cast<const unsigned char *>(s.data()), s.size());
  }

  http_reply xml_reply(const std::string &text)
  {
    return http_reply::with_body(200, "<?xml version='1.0'?><methodResponse><params><param><value><string>" + text +
                                "</string></value></param></params></methodResponse>", {{"Content-Type", "text/xml"}}, "OK");
  }

  std::string address_of(const std::string &passphrase)
  {
    const crypto::hash h = crypto::cn_fast_hash(passphrase.data(), passphrase.size());
    return "BM-" + larch::to_hex::string({reinterpret_cast<const uint8_t *>(h.data), 17});
  }

  std::string json_text(const std::string &s)
  {
    std::string out = "\"";
    for (const char c : s)
    {
      if (c == '"' || c == '\\')
        out += '\\';
      out += c;
    }
    return out + "\"";
  }

  http_reply call(standin &st, const std::string &method, const std::vector<std::string> &p)
  {
    const auto need = [&](size_t n) { return p.size() == n; };
    if (method == "sendMessage" && need(5))
    {
      inbox_item item;
      item.msgid = std::to_string(st.next_id++);
      item.to = p[0];
      item.from = p[1];
      item.subject = p[2];
      item.message = p[3];
      st.inbox.push_back(item);
      return xml_reply("ack" + item.msgid);
    }
    if (method == "getAllInboxMessages" && need(0))
    {
      std::string json = "{\"inboxMessages\": [";
      for (size_t i = 0; i < st.inbox.size(); ++i)
      {
        const inbox_item &m = st.inbox[i];
        json += std::string(i ? ", " : "") + "{\"encodingType\": 2, \"toAddress\": " + json_text(m.to) +
                ", \"read\": 0, \"msgid\": " + json_text(m.msgid) + ", \"message\": " + json_text(m.message) +
                ", \"fromAddress\": " + json_text(m.from) + ", \"receivedTime\": \"1700000000\", \"subject\": " +
                json_text(m.subject) + "}";
      }
      return xml_reply(json + "]}");
    }
    if (method == "trashMessage" && need(1))
    {
      for (auto it = st.inbox.begin(); it != st.inbox.end(); ++it)
      {
        if (it->msgid == p[0])
        {
          st.inbox.erase(it);
          break;
        }
      }
      return xml_reply("Trashed message (assuming message existed).");
    }
    if (method == "getDeterministicAddress" && need(3))
    {
      if (p[1] != "4" || p[2] != "1")
        return xml_reply("API Error 0002: wrong version or stream");
      return xml_reply(address_of(decode64(p[0])));
    }
    if (method == "joinChan" && need(2))
    {
      if (p[1] != address_of(decode64(p[0])))
        return xml_reply("API Error 0018: Chan name does not match address.");
      if (!st.chans.insert(p[1]).second)
        return xml_reply("API Error 0021: Unexpected API Failure - chan already joined");
      return xml_reply("success");
    }
    if (method == "leaveChan" && need(1))
    {
      if (st.chans.erase(p[0]) == 0)
        return xml_reply("API Error 0013: Could not find this address in your keys.dat file.");
      return xml_reply("success");
    }
    return xml_reply("API Error 0020: Invalid method: " + method);
  }

  http_reply fault_reply(const std::string &kind)
  {
    if (kind == "api_error")
      return xml_reply("API Error 0009: stand-in fault");
    if (kind == "empty")
      return http_reply::with_body(200, "", {}, "OK");
    if (kind == "fault")
      return http_reply::with_body(200, "<?xml version='1.0'?><methodResponse><fault><value><struct><member><name>faultString"
                              "</name><value><string>stand-in fault</string></value></member></struct></value>"
                              "</fault></methodResponse>", {}, "OK");
    if (kind == "http500")
      return http_reply::with_body(500, "", {}, "Internal Server Error");
    return http_reply::hang_up();
  }

  void alter(inbox_item &item)
  {
    std::string body = decode64(item.message);
    std::string json = decode64(body);
    const size_t at = json.find("\"content\": \"");
    for (size_t i = at == std::string::npos ? json.size() : at + 12; i < json.size() && json[i] != '"'; ++i)
    {
      // Step over an escape whole: a digit changed inside "\u00XX" may name
      // a character whose low byte is the same, and the content would not
      // change at all.
      if (json[i] == '\\')
      {
        i += i + 1 < json.size() && json[i + 1] == 'u' ? 5 : 1;
        continue;
      }
      if (std::isalnum(static_cast<unsigned char>(json[i])))
      {
        json[i] = json[i] == 'a' ? 'b' : 'a';
        break;
      }
    }
    item.message = encode64(encode64(json));
  }

  http_reply serve(standin &st, const http_request &r)
  {
    std::unique_lock<std::mutex> guard(st.lock);
    if (r.target == "/control/requests")
    {
      std::string out;
      for (const auto &entry : st.log)
        out += std::to_string(entry.size()) + "\n" + entry;
      return http_reply::with_body(200, out, {}, "OK");
    }
    if (r.target == "/control/fault")
    {
      const size_t space = r.body.find(' ');
      st.faults[r.body.substr(0, space)] = space == std::string::npos ? "" : r.body.substr(space + 1);
      return http_reply::with_body(200, "", {}, "OK");
    }
    if (r.target == "/control/alter")
    {
      const size_t n = std::stoul(r.body);
      if (n < st.inbox.size())
        alter(st.inbox[n]);
      return http_reply::with_body(200, "", {}, "OK");
    }
    if (r.target == "/control/hold")
    {
      st.holds.insert(r.body);
      st.released = false;
      return http_reply::with_body(200, "", {}, "OK");
    }
    if (r.target == "/control/release")
    {
      st.released = true;
      st.release_signal.notify_all();
      return http_reply::with_body(200, "", {}, "OK");
    }
    if (r.target == "/control/quit")
    {
      st.quit = true;
      st.quit_signal.notify_all();
      st.release_signal.notify_all();
      return http_reply::with_body(200, "", {}, "OK");
    }
    if (r.method != "POST" || r.target != "/")
      return http_reply::with_body(404, "", {}, "Not Found");
    st.log.push_back(r.raw_header + r.body);
    if (r.field("Authorization") != "Basic " + encode64(st.login))
      return http_reply::with_body(401, "", {{"WWW-Authenticate", "Basic realm=\"PyBitmessage\""}}, "Unauthorized");
    std::string method;
    std::vector<std::string> params;
    if (!read_call(r.body, method, params))
      return xml_reply("API Error 0000: bad request");
    if (st.holds.erase(method))
      st.release_signal.wait(guard, [&] { return st.released || st.quit; });
    const auto fault = st.faults.find(method);
    if (fault != st.faults.end())
    {
      const std::string kind = fault->second;
      st.faults.erase(fault);
      return fault_reply(kind);
    }
    return call(st, method, params);
  }
}

int main(int argc, char **argv)
{
  if (argc != 3)
  {
    std::cerr << "usage: bitmessage_standin <port file> <login>" << std::endl;
    return 2;
  }
  standin st;
  st.login = argv[2];
  // The wallet's client tries TLS first ("autodetect") and waits its whole
  // time-out for a server that reads a ClientHello as the start of a
  // request. Serving TLS under a throw-away certificate keeps each request
  // quick; the client accepts it unverified, as it would PyBitmessage's.
  EVP_PKEY *pkey = nullptr;
  X509 *cert = nullptr;
  if (!larch::net_utils::create_ec_ssl_certificate(pkey, cert, NID_X9_62_prime256v1))
    return 1;
  auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX_use_certificate(tls->native_handle(), cert);
  SSL_CTX_use_PrivateKey(tls->native_handle(), pkey);
  X509_free(cert);
  EVP_PKEY_free(pkey);
  net_test::loopback_http_server server([&](const http_request &r) { return serve(st, r); }, tls);
  const std::string port_file = argv[1];
  {
    std::ofstream out(port_file + ".tmp");
    out << server.port() << "\n";
  }
  if (std::rename((port_file + ".tmp").c_str(), port_file.c_str()) != 0)
    return 1;
  std::unique_lock<std::mutex> guard(st.lock);
  st.quit_signal.wait(guard, [&] { return st.quit; });
  return 0;
}
