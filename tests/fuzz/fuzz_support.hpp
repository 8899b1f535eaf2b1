// Shared pieces of the fuzz targets.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>

#include "base/clock.hpp"

namespace zovazizor::state {
class AppState;
}

namespace zovazizor::fuzz {

// A folder of the target's own under the temporary folder
// ("zv-fuzz-<name>-XXXXXX"), removed with what it holds when the target exits.
std::filesystem::path scratch_dir(std::string_view name);

// Runs one coroutine to its end on `io`. The readers report failures as
// values: an exception that escapes one is a fault.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  io.restart();
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::abort();
    out.emplace(std::move(value));
    // Timers the coroutine left behind must not keep the run going.
    io.stop();
  });
  io.run();
  if (!out) std::abort();
  return std::move(*out);
}

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The first request of `raw` edited by `edit` and written out again, with the
// bytes after it as they were; none when `raw` does not hold a whole request.
// Lets an input reach what lies behind checks it cannot pass on its own (a
// port chosen at run time, a signature).
template <class Edit>
std::optional<std::string> rewrite_request(std::string_view raw, Edit edit) {
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.header_limit(64 * 1024);
  parser.body_limit(4u << 20);
  std::size_t used = 0;
  while (!parser.is_done()) {
    boost::beast::error_code ec;
    const std::size_t n = parser.put(boost::asio::buffer(raw.data() + used, raw.size() - used), ec);
    used += n;
    if (ec || n == 0) return std::nullopt;
  }
  HttpRequest request = parser.release();
  edit(request);
  request.prepare_payload();
  std::ostringstream out;
  out << request;
  return out.str() + std::string(raw.substr(used));
}

// Sends `bytes` to 127.0.0.1:`port` on a fresh connection, ends the sending
// side and reads until the server closes (at most `limit` seconds of
// silence, at most 4 MiB kept). Gives what the server answered.
std::string exchange(std::uint16_t port, std::string_view bytes, int limit = 20);

// What a harness of one of the program's servers keeps for the whole run:
// the state the server works on and the loop it runs on (on `runner`, kept
// alive by `work` between inputs). Made once and never freed.
struct ServerHarness {
  std::filesystem::path dir;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  ManualClock clock{std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'000)};
  std::shared_ptr<state::AppState> state;
  std::thread runner;
  std::uint16_t port = 0;
};

// The start of every server harness: ignores SIGPIPE, makes a fresh folder
// "zv-fuzz-`name`-XXXXXX" in the temporary folder (removed at exit) and
// loads `h.state` from it, with secrets kept in memory, signed in and with
// install jobs whose task does nothing (a job stays as started).
void prepare_server(ServerHarness& h, std::string_view name);

}  // namespace zovazizor::fuzz
