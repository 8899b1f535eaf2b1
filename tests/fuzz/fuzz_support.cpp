/*
 * Silences the program's loggers while statics are initialised, then gives the fuzz targets
 * scratch folders, a loopback client and a prepared server state. Folders made by scratch_dir
 * collect in one list, which an exit handler empties from disk. prepare_server takes its folder
 * from there and loads the state from it before changing status and hooks; exchange needs a server
 * already listening on the port.
 */
#include "fuzz/fuzz_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"
#include "state/sign_in_status.hpp"

namespace zovazizor::fuzz {

namespace {

// Every odd input makes the program log a warning; written out, the lines
// would take most of the run and bury libFuzzer's own report.
const bool kQuiet = [] {
  for (const char* name :
       {"afc",     "anisette", "api",      "device",  "devices", "errors",  "grandslam", "install",
        "jobs",    "lan",      "lockdown", "network", "plist",   "service", "services",  "signin",
        "signing", "state",    "tls",      "tolvo",   "upload",  "wifi",    "zovazizor"})
    log::module(name)->set_level(spdlog::level::off);
  spdlog::set_level(spdlog::level::off);
  return true;
}();

boost::asio::awaitable<void> no_job(std::string, std::shared_ptr<state::AppState>,
                                    install::InstallRequest) {
  co_return;
}

std::vector<std::filesystem::path>& scratch_dirs() {
  static std::vector<std::filesystem::path> dirs;
  return dirs;
}

// The error_code form keeps a failed removal from throwing, since an exception leaving an exit
// handler would terminate the process.
void remove_scratch_dirs() {
  std::error_code ec;
  for (const auto& d : scratch_dirs()) std::filesystem::remove_all(d, ec);
}

}  // namespace

std::filesystem::path scratch_dir(std::string_view name) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / ("zv-fuzz-" + std::string(name) + "-XXXXXX"))
          .string();
  // mkdtemp overwrites the six X's in place, so from here tmpl holds the real path.
  if (!mkdtemp(tmpl.data())) std::abort();
  // Registered once, with the first folder. Calling scratch_dirs() first also builds the static
  // list before the handler is registered, so at exit the handler runs before the list is
  // destroyed.
  if (scratch_dirs().empty()) std::atexit(remove_scratch_dirs);
  scratch_dirs().push_back(tmpl);
  return tmpl;
}

std::string exchange(std::uint16_t port, std::string_view bytes, int limit) {
  std::string answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  // The limit applies to each send or recv, not to the whole exchange: a server sending one byte
  // every few seconds never reaches it.
  timeval tv{limit, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) std::abort();
  // The server may answer and close before it has read everything.
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    // Past the cap bytes are still read but dropped, so the loop ends on the server's close, not
    // on size.
    if (answer.size() < (4u << 20)) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

void prepare_server(ServerHarness& h, std::string_view name) {
  std::signal(SIGPIPE, SIG_IGN);
  h.dir = scratch_dir(name);
  h.state = state::load_state(h.dir, h.io.get_executor(),
                              std::make_shared<platform::MemorySecretStore>(), h.clock);
  state::set_sign_in_status(*h.state, state::new_sign_in_status(state::sign_in_word::kSignedIn,
                                                                "ann@example.com", std::nullopt));
  h.state->hooks.with([](state::StateHooks& hooks) { hooks.run_install_job = no_job; });
}

}  // namespace zovazizor::fuzz
