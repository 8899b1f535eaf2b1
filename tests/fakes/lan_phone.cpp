/*
 * Builds signed requests and sends them, blocking the caller until an answer or the time limit.
 * LanPhone::sign() returns headers for a method, target and body; the caller passes these with the
 * same three values to lan_send(), which does no signing itself. lan_send() drives a private
 * io_context through connect, write and read, and fills in the answer only after a complete
 * response.
 */
#include "fakes/lan_phone.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/crypto.hpp"
#include "base/random.hpp"

namespace zovazizor::fakes {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = boost::asio::ip::tcp;

std::optional<std::string> LanAnswer::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(n[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return v;
  }
  return std::nullopt;
}

namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Takes two digits at a time, so "3fa0" gives 0x3f, 0xa0; an odd last digit is dropped, and a
  // pair such as "zz" makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

}  // namespace

// Written from the app's side: the six lines it signs, built here on their
// own rather than with the server's helper.
std::vector<std::pair<std::string, std::string>> LanPhone::sign(std::string_view method,
                                                                std::string_view target,
                                                                std::string_view body) const {
  const std::int64_t time =
      std::chrono::floor<std::chrono::seconds>(clock_.system_now().time_since_epoch()).count() +
      time_offset;
  const std::string n = nonce.value_or(hex(random_bytes(16)));
  // The query is not signed: "/a/b?x=1" gives "/a/b". Without a '?', find returns npos and the
  // whole target is kept.
  std::string path = signed_path.value_or(std::string(target.substr(0, target.find('?'))));
  if (path.empty()) path = "/";
  const std::string text = "TOLVO-LAN-1\n" + std::string(method) + "\n" + path + "\n" +
                           std::to_string(time) + "\n" + n + "\n" +
                           hex(crypto::sha256(crypto::bytes_of(body)));
  // The key is the decoded bytes of the secret, not its hex text.
  std::string signature = hex(crypto::hmac_sha256(unhex(secret), crypto::bytes_of(text)));
  // The changed digit is sure to differ, and the signature keeps its length and stays valid hex.
  if (bad_signature) signature[0] = signature[0] == '0' ? '1' : '0';
  // time_text replaces only the header; the signature still covers the number.
  return {{"x-tolvo-device", udid},
          {"x-tolvo-time", time_text.value_or(std::to_string(time))},
          {"x-tolvo-nonce", n},
          {"x-tolvo-signature", signature}};
}

LanAnswer lan_send(const boost::asio::ip::address& host, std::uint16_t port, std::string method,
                   std::string target, std::vector<std::pair<std::string, std::string>> headers,
                   std::string body, std::optional<boost::asio::ip::address> source,
                   std::chrono::seconds limit) {
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  LanAnswer answer;
  beast::error_code ec;
  if (source) {
    // bind needs an open socket, and source has to be of the same address family as host.
    stream.socket().open(host.is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (!ec) stream.socket().bind(tcp::endpoint(*source, 0), ec);
    if (ec) return answer;
  }
  // One deadline covers connect, write and read together, as it is not renewed between them.
  stream.expires_after(limit);
  bhttp::request<bhttp::string_body> req;
  req.version(11);
  req.method_string(method);
  req.target(target);
  req.set(bhttp::field::host, host.to_string() + ":" + std::to_string(port));
  for (const auto& [n, v] : headers) req.insert(n, v);
  req.body() = std::move(body);
  // A POST without a body still announces Content-Length: 0.
  if (!req.body().empty() || method == "POST") req.prepare_payload();
  bhttp::response<bhttp::string_body> res;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(16 * 1024 * 1024);
  bool done = false;
  stream.async_connect(tcp::endpoint(host, port), [&](beast::error_code e) {
    if (e) {
      done = true;
      return;
    }
    // A server may answer (and stop reading) before the whole body is sent:
    // the answer is read either way.
    bhttp::async_write(stream, req, [&](beast::error_code, std::size_t) {
      bhttp::async_read(stream, buffer, parser, [&](beast::error_code e3, std::size_t) {
        done = true;
        // A cut-off answer, or one over the body limit, leaves status at 0.
        if (e3) return;
        const auto& m = parser.get();
        answer.status = static_cast<int>(m.result_int());
        for (const auto& f : m)
          answer.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        answer.body = m.body();
      });
    });
  });
  // Returns as soon as the chain of handlers ends. They refer to locals of this function, so they
  // must run inside this call; the extra second lets the stream's own deadline fire first.
  io.run_for(limit + std::chrono::seconds(1));
  (void)done;
  return answer;
}

}  // namespace zovazizor::fakes
