/*
 * Runs HTTP requests through curl's multi interface, driven by Asio sockets and a timer. A request
 * is checked and turned into a Transfer by prepare, started on the client's strand, and moved on
 * by act whenever a watched socket or the timer fires. At the end complete hands curl's result to
 * the waiting side, and finish turns it into a Response or an error. Streams start the same way,
 * but pass the head and the body pieces to their reader through one waiter slot. Starting,
 * aborting and cancelling are posted to the strand, because the curl callbacks and the tables they
 * use rely on running there.
 */
#include "base/http.hpp"

#include "base/openssl.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zovazizor::http {

namespace {

// The characters of an HTTP token, which header names and request methods share. A space, a colon
// or a control character is refused, so a name cannot run into its value.
bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The sizes are compared first because std::equal reads b as far as a reaches. The casts keep a
// negative char out of tolower, whose behaviour is undefined for it.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

ErrorChain http_error(HttpError::Kind kind, std::string url, std::string message,
                      std::optional<int> status = std::nullopt) {
  return ErrorChain::of(HttpError{kind, status, std::move(url), std::move(message)});
}

// Shared by Headers::set, Headers::add and prepare. No request is known here, so the error has an
// empty URL; prepare takes only its text and makes an error with the request's URL.
Status check_field(std::string_view name, std::string_view value) {
  if (!valid_header_name(name))
    return fail(
        http_error(HttpError::Kind::Other, "", fmt::format("invalid header name \"{}\"", name)));
  if (!valid_header_value(value))
    return fail(
        http_error(HttpError::Kind::Other, "", fmt::format("invalid value for header {}", name)));
  return {};
}

// Clients may be created on several threads at once; call_once makes the later ones wait until
// curl's global set-up has ended.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using SharedX509 = std::shared_ptr<X509>;

// Takes over each parsed certificate with X509_free as its deleter. A text that yields no
// certificate is an error, so a wrong setting shows up when the client is created and not at its
// first connection.
Result<std::vector<SharedX509>> read_pem_certificates(std::string_view pem) {
  std::vector<SharedX509> certs;
  for (auto& cert : pem_certificates(pem)) certs.emplace_back(cert.release(), &X509_free);
  if (certs.empty())
    return fail(http_error(HttpError::Kind::Other, "", "no certificate in the extra CA PEM"));
  return certs;
}

}  // namespace

// The system's roots are the bundle curl would use, else OpenSSL's default
// locations.
Result<std::shared_ptr<X509_STORE>> make_trust_store(std::string_view extra_pem) {
  // The extra text is parsed before the store is made, so a bad one fails before any system roots
  // are loaded. An empty text means no extra roots and is not an error.
  std::vector<SharedX509> extra;
  if (!extra_pem.empty()) extra = ZV_TRY(read_pem_certificates(extra_pem));
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), &X509_STORE_free);
  if (!store) return fail(http_error(HttpError::Kind::Other, "", "cannot create a trust store"));
  // The hashed certificate folder is read lazily, one issuer at a time; the
  // bundle file (curl's default) is the fallback where no folder exists.
  bool loaded = false;
  // The environment variable that OpenSSL itself honours wins over the folder built into the
  // library.
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  if (!dir) dir = X509_get_default_cert_dir();
  std::error_code ec;
  // With an error_code, a missing or unreadable folder gives false instead of an exception, and
  // the bundle is tried next.
  if (dir && std::filesystem::is_directory(dir, ec))
    loaded = X509_STORE_load_path(store.get(), dir) == 1;
  CURL* probe = loaded ? nullptr : curl_easy_init();
  if (probe) {
    // The path belongs to the probe handle, so the bundle is loaded before that handle is cleaned
    // up.
    char* bundle = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle)
      loaded = X509_STORE_load_file(store.get(), bundle) == 1;
    curl_easy_cleanup(probe);
  }
  if (!loaded) X509_STORE_set_default_paths(store.get());
  // The store takes its own reference to each certificate, so those held by extra can go when this
  // function returns.
  for (const auto& cert : extra) X509_STORE_add_cert(store.get(), cert.get());
  // The error queue belongs to the thread, and an entry left in it could be taken for the failure
  // of a later TLS call there.
  ERR_clear_error();  // a root already present is not a failure
  return store;
}

// Also used by prepare for the request method. "X-Id" passes; "X Id" and an empty name do not.
bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(c); });
}

// An empty value passes, and so do bytes from 0x80 up. CR, LF and NUL fail, so a value cannot end
// its line and begin another field.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

// Upper-cases the first letter and each one after a hyphen and lower-cases the others, so
// "content-TYPE" becomes "Content-Type".
std::string title_case(std::string_view name) {
  std::string out(name);
  bool start = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
    start = c == '-';
  }
  return out;
}

// Takes the items as they are, without check_field; prepare checks each field again before a
// request is sent.
Headers::Headers(std::initializer_list<Item> items) : items_(items) {}

// Replaces the first field of that name in its place and drops the later ones. With A:1, B:2, a:3,
// setting "a" to 9 leaves a:9, B:2. A refused field leaves the list as it was.
Status Headers::set(std::string name, std::string value) {
  if (auto ok = check_field(name, value); !ok) return ok;
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](const Item& i) { return iequals(i.first, name); });
  if (it == items_.end()) {
    items_.emplace_back(std::move(name), std::move(value));
    return {};
  }
  *it = Item(std::move(name), std::move(value));
  // The name has been moved into the entry by now, so duplicates are compared with the entry
  // itself. Starting behind it keeps it from being removed and leaves it in place while the others
  // shift.
  auto first_after = std::next(it);
  items_.erase(std::remove_if(first_after, items_.end(),
                              [&](const Item& i) { return iequals(i.first, it->first); }),
               items_.end());
  return {};
}

// Appends even when the name is there already, so repeated fields are kept in their order.
Status Headers::add(std::string name, std::string value) {
  if (auto ok = check_field(name, value); !ok) return ok;
  items_.emplace_back(std::move(name), std::move(value));
  return {};
}

bool Headers::erase(std::string_view name) {
  auto n = std::erase_if(items_, [&](const Item& i) { return iequals(i.first, name); });
  return n > 0;
}

// Gives the first match when a name is repeated. The pointer goes into the list, so it must not be
// used after the list has changed.
const std::string* Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (iequals(k, name)) return &v;
  return nullptr;
}

Request get(std::string url) {
  return Request{.method = "GET", .url = std::move(url)};
}

Request post(std::string url, std::string body) {
  return Request{.method = "POST", .url = std::move(url), .body = std::move(body)};
}

namespace {

// What a stream reader waits for, and what it gets.
constexpr std::size_t kStreamPiece = std::size_t{1} << 20;
enum class StreamWant { Head, Piece };
// What one wait brings its reader. In an event that is delivered, exactly one of aborted, ready
// and done is set; code counts only with done, head and reason only with a ready head.
struct StreamEvent {
  bool aborted = false;
  bool ready = false;  // the head (Head) or a piece (Piece) is in
  bool done = false;   // the transfer ended (with `code`)
  CURLcode code = CURLE_OK;
  Response head;
  std::string reason;
  std::string piece;
};

}  // namespace

// One request in flight. Owned by the coroutine that sent it and, while curl
// works on it, by the client's table of active transfers.
struct Transfer {
  // Owned by the transfer and freed in its destructor. While curl works on the transfer, this
  // pointer is also its key in the table of active transfers.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // The body is handed to curl by pointer, so the request has to stay unchanged in here until the
  // transfer has ended.
  Request request;
  Response response;
  std::string reason;  // reason phrase of the last status line
  bool got_status_line = false;
  // Applies only to bodies gathered in memory; files and streams do not count against it.
  std::size_t body_limit = 0;
  // Curl writes here for as long as the handle exists. It stays empty when curl has nothing to
  // add, and finish then uses the general text of the code.
  char error_text[CURL_ERROR_SIZE] = {};

  // Streaming to a file.
  bool to_file = false;
  bool file_decided = false;  // first body byte seen: file or (error body) memory
  std::filesystem::path path;
  std::filesystem::path part_path;
  std::FILE* file = nullptr;
  ProgressFn progress;
  std::uint64_t received = 0;

  // An error found by a callback that made curl abort (body too large, disk).
  std::optional<ErrorChain> local_error;

  // Reading piece by piece (BodyStream); touched only on the client's strand.
  bool streaming = false;
  bool follows_redirects = false;
  bool head_ready = false;
  bool paused = false;  // curl holds a piece back until `pending` is taken
  bool done = false;
  CURLcode done_code = CURLE_OK;
  std::string pending;
  // The stream's one waiting reader, resumed when something arrives.
  std::move_only_function<void()> waiter;
  // Names the StreamWait that set the waiter. A cancelled wait compares it with itself, so it
  // never removes a waiter that a later wait has installed.
  const void* waiter_owner = nullptr;
  // The waiter is moved out and the slot emptied before the call, because the call may find too
  // little and install itself again; clearing afterwards would lose that new waiter.
  void wake() {
    if (!waiter) return;
    auto w = std::move(waiter);
    waiter = nullptr;
    waiter_owner = nullptr;
    w();
  }

  // Resumes the caller with curl's result (through the caller's executor).
  std::move_only_function<void(CURLcode)> handler;
  // Set once by complete. After that start, abort and complete leave the transfer alone, so a
  // cancellation that races with the normal end does no harm.
  bool finished = false;

  // The handle goes before the header list, because curl refers to the list without copying it.
  ~Transfer() {
    if (file) std::fclose(file);
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
};

// The client's engine: it joins curl's multi handle to Asio. It has to be held by a shared_ptr,
// since its waits take weak references to it and act takes a strong one.
struct Client::Impl : std::enable_shared_from_this<Impl> {
  // One descriptor that curl asked to have watched. Curl opens and closes it; the Asio object only
  // waits on it. Pending waits share ownership, so it can outlive its entry in the table.
  struct Socket {
    curl_socket_t fd;
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
    // These two flags allow one pending wait in each direction, however often arm is called.
    bool reading = false;
    bool writing = false;
    // Tells waits that are still queued that curl has given the descriptor up, so that they do not
    // report a number which may already belong to another socket.
    bool removed = false;
    Socket(curl_socket_t s, const asio::strand<asio::any_io_executor>& ex)
        : fd(s), descriptor(ex, s) {}
  };

  ClientOptions options;
  // Declared before the timer, which is built on it.
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  // With extra roots: the system's roots plus those, built once per client
  // and handed to every TLS connection (curl would otherwise read the whole
  // system bundle again for each new connection).
  std::shared_ptr<X509_STORE> trust_store;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  // Keeps a transfer alive while curl holds raw pointers into it, even when the coroutine that
  // sent it has gone.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  // Once set, start ends a transfer at once as cancelled instead of giving it to curl.
  bool closed = false;

  Impl(asio::any_io_executor ex, ClientOptions opts)
      : options(std::move(opts)), strand(asio::make_strand(ex)), timer(strand) {}

  ~Impl() {
    // Cleanup closes pooled connections; their sockets are released from Asio
    // in on_socket before curl closes them.
    if (multi) curl_multi_cleanup(multi);
    // Sockets that curl did not report as removed are released too; otherwise the Asio descriptors
    // would close them in their own destructors.
    for (auto& [fd, sock] : sockets) {
      sock->removed = true;
      sock->descriptor.release();
    }
  }

  // --- curl callbacks (all run on the strand, inside curl_multi_* calls) ---

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      auto it = self->sockets.find(s);
      if (it != self->sockets.end()) {
        it->second->removed = true;
        // Curl closes the descriptor itself; Asio only stops watching it.
        it->second->descriptor.release();
        self->sockets.erase(it);
      }
      return 0;
    }
    // The lookup leaves an empty pointer for a new descriptor. For a known one curl is only
    // changing its wishes, and the existing object keeps its pending waits.
    auto& sock = self->sockets[s];
    if (!sock) sock = std::make_shared<Socket>(s, self->strand);
    sock->wanted = what;
    self->arm(sock);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    // A negative time means that curl needs no timer now.
    if (timeout_ms < 0) {
      self->timer.cancel();
      return 0;
    }
    // Setting a new expiry cancels the earlier wait, whose handler then returns on its error code,
    // so only the latest time counts. A time of 0 also goes through the event loop, so curl is not
    // entered again from within its own callback.
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto impl = weak.lock()) impl->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    // The TLS context takes over one reference and drops it when it is freed. Without the extra
    // reference, the first connection to close would take away the store that the client still
    // holds.
    X509_STORE_up_ref(self->trust_store.get());
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), self->trust_store.get());
    return CURLE_OK;
  }

  // Watches a socket for what curl wants. The Asio reactor is edge-triggered,
  // so readiness that is already there (data curl left unread) is checked
  // with poll() first; otherwise a wait could miss it and stall.
  void arm(const std::shared_ptr<Socket>& sock) {
    auto start = [&](bool read) {
      bool& busy = read ? sock->reading : sock->writing;
      if (busy) return;
      busy = true;
      // Holds the client weakly, so that a wait on an idle connection does not keep it alive.
      auto done = [weak = weak_from_this(), sock, read](boost::system::error_code ec) {
        (read ? sock->reading : sock->writing) = false;
        // Releasing the descriptor ends a pending wait with an error, while a handler posted after
        // poll arrives without one; the removed flag stops that second kind.
        if (ec || sock->removed) return;
        int flag = read ? CURL_POLL_IN : CURL_POLL_OUT;
        // Curl may have changed its wishes during the wait. The wait then simply ends, and
        // on_socket arms the direction again when curl next asks for it.
        if (!(sock->wanted & flag)) return;
        if (auto impl = weak.lock()) {
          impl->act(sock->fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
          // A wait reports once, so it is renewed after curl has done its work. If on_socket has
          // armed the socket again in the meantime, the busy flag makes this a no-op.
          if (!sock->removed) impl->arm(sock);
        }
      };
      pollfd p{sock->fd, static_cast<short>(read ? POLLIN : POLLOUT), 0};
      if (::poll(&p, 1, 0) > 0) {
        // Posted and not called directly, because arm also runs inside curl's socket callback,
        // where curl must not be entered again.
        asio::post(strand, [done]() mutable { done({}); });
      } else {
        sock->descriptor.async_wait(read ? asio::posix::stream_descriptor::wait_read
                                         : asio::posix::stream_descriptor::wait_write,
                                    std::move(done));
      }
    };
    // CURL_POLL_INOUT has both bits set, so it starts both waits.
    if (sock->wanted & CURL_POLL_IN) start(true);
    if (sock->wanted & CURL_POLL_OUT) start(false);
  }

  // The one place where curl is told of a ready socket or an expired timer. Transfers may end in
  // that call, so the finished ones are collected right after it.
  void act(curl_socket_t s, int mask) {
    // A handler run below may drop the last other reference to the client.
    auto keep = shared_from_this();
    int running = 0;
    curl_multi_socket_action(multi, s, mask, &running);
    collect_finished();
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // Handle and code are copied out first, because the message is no longer valid once the
      // handle has been removed.
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = active.find(easy);
      if (it == active.end()) continue;
      // A reference of its own is needed here: complete erases the table entry, which may be the
      // last other owner.
      auto t = it->second;
      curl_multi_remove_handle(multi, easy);
      complete(t, code);
    }
  }

  // The one way a transfer ends, whether by curl's result, a failed start or an abort. Moving the
  // handler out makes it run at most once and also breaks the ownership circle between the
  // transfer and the coroutine waiting for it.
  void complete(const std::shared_ptr<Transfer>& t, CURLcode code) {
    if (t->finished) return;
    t->finished = true;
    active.erase(t->easy);
    auto handler = std::move(t->handler);
    handler(code);
  }

  void start(const std::shared_ptr<Transfer>& t) {
    // An abort may have ended the transfer before its posted start came to run.
    if (t->finished) return;
    if (closed) {
      complete(t, CURLE_ABORTED_BY_CALLBACK);
      return;
    }
    // Entered in the table first, so that the transfer is found however early curl reports on it;
    // complete takes it out again if adding it fails.
    active.emplace(t->easy, t);
    if (CURLMcode mc = curl_multi_add_handle(multi, t->easy); mc != CURLM_OK) {
      std::snprintf(t->error_text, sizeof t->error_text, "%s", curl_multi_strerror(mc));
      complete(t, CURLE_FAILED_INIT);
    }
  }

  void abort(const std::shared_ptr<Transfer>& t) {
    if (t->finished) return;
    // Removing a transfer mid-way closes its connection; nothing more is sent.
    if (active.contains(t->easy)) curl_multi_remove_handle(multi, t->easy);
    complete(t, CURLE_ABORTED_BY_CALLBACK);
  }

  void close_all() {
    closed = true;
    // A copy is walked because each abort erases its entry from the table.
    auto inflight = active;
    for (auto& [easy, t] : inflight) abort(t);
  }

  // --- per-transfer curl callbacks (run inside curl calls, on the strand) ---

  static size_t on_header(char* data, size_t size, size_t n, void* userp) {
    // Curl calls this once for each header line. Returning any other number than the bytes given
    // makes curl break the transfer off.
    auto* t = static_cast<Transfer*>(userp);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response (after a 1xx or a redirect): only the last one counts.
      t->response.headers = Headers();
      t->got_status_line = true;
      // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the reason is "Not Found";
      // "HTTP/1.1 200" has no second space and gives an empty reason.
      auto sp1 = line.find(' ');
      auto sp2 = sp1 == line.npos ? line.npos : line.find(' ', sp1 + 1);
      t->reason = sp2 == line.npos ? "" : std::string(line.substr(sp2 + 1));
      return size * n;
    }
    if (line.empty() && t->got_status_line) return end_of_head(*t) ? size * n : 0;
    auto colon = line.find(':');
    if (colon == line.npos || colon == 0) return size * n;  // blank line or continuation
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // A field that is not valid HTTP is left out rather than failing the reply.
    (void)t->response.headers.add(std::string(name), std::string(value));
    return size * n;
  }

  // The blank line after a response head; false refuses the response.
  static bool end_of_head(Transfer& t) {
    // Streams publish their head here, before any body has arrived. The announced-length check
    // below does not apply to them, so their caller has to look at the length itself.
    if (t.streaming) {
      if (t.head_ready) return true;
      long status = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      // With redirects followed, a 302 with a Location is passed over and the next response
      // awaited. A 304 without one is a final answer.
      const bool followed = t.follows_redirects && status >= 300 && status < 400 &&
                            t.response.headers.contains("Location");
      if (status < 200 || followed) return true;  // not the final answer yet
      char* effective = nullptr;
      curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
      t.response.status = static_cast<int>(status);
      t.response.url = effective ? effective : t.request.url;
      t.head_ready = true;
      t.wake();
      return true;
    }
    const auto& limit = t.request.max_announced_length;
    // The answer to HEAD may state a length although no body follows, so there is nothing to
    // refuse.
    if (!limit || t.request.method == "HEAD") return true;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return true;  // an interim answer; the real one follows
    const std::string* length = t.response.headers.get("Content-Length");
    if (!length) return true;
    std::uint64_t announced = 0;
    const char* first = length->data();
    const char* last = first + length->size();
    // Only a value made wholly of digits is compared: with a limit of 1000, "1001" is refused and
    // "1000" passes. Text such as "12x" is not judged here, and the limit on the received body
    // still holds.
    auto [end, ec] = std::from_chars(first, last, announced);
    // An announced length too large even to hold counts as too large.
    bool too_long = ec == std::errc::result_out_of_range ||
                    (ec == std::errc() && end == last && announced > *limit);
    if (!too_long) return true;
    t.local_error =
        http_error(HttpError::Kind::Body, t.request.url,
                   fmt::format("response announces {} bytes, more than {}", *length, *limit),
                   static_cast<int>(status));
    return false;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    size_t len = size * n;
    if (t->streaming) {
      // One piece at a time: curl keeps the rest until the reader took it.
      if (t->pending.size() >= kStreamPiece) {
        // Curl delivers the same data again once take_stream_event resumes the transfer, so
        // nothing is appended here. A piece can exceed the mark by one delivery: with 1048575
        // bytes pending, 16384 more are still taken, and only the next call pauses.
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      // The reader takes the piece whole, so each piece starts empty: room
      // for a full one at once spares growing (and copying) it step by step.
      if (t->pending.empty()) t->pending.reserve(kStreamPiece + len);
      t->pending.append(data, len);
      t->wake();
      return len;
    }
    if (t->request.discard_body && !t->to_file) return len;
    if (t->to_file && !t->file_decided) {
      // Decided once, at the first body bytes. An error answer (400 and up) opens no file and is
      // gathered in memory under the body limit, so the caller can still read its text.
      t->file_decided = true;
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status < 400) {
        t->file = std::fopen(t->part_path.c_str(), "wb");
        if (!t->file) {
          // Curl reports only a write error when 0 is returned, so the real cause is kept here,
          // and finish puts it before curl's code.
          t->local_error = file_io_error(std::error_code(errno, std::generic_category()),
                                         "creating " + t->part_path.string());
          return 0;
        }
      }
    }
    if (t->file) {
      if (std::fwrite(data, 1, len, t->file) != len) {
        t->local_error = file_io_error(std::error_code(errno, std::generic_category()),
                                       "writing " + t->part_path.string());
        return 0;
      }
      t->received += len;
      if (t->progress) {
        // Curl leaves -1 here when the length is not known, and the progress then has no total.
        curl_off_t total = -1;
        curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        Progress p{t->received, std::nullopt};
        if (total >= 0) p.total = static_cast<std::uint64_t>(total);
        t->progress(p);
      }
      return len;
    }
    // A body of exactly the limit passes: with a limit of 10 and 8 bytes held, 2 more fit and 3
    // are refused. Checking before the append keeps memory within the limit.
    if (t->response.body.size() + len > t->body_limit) {
      // The status stays known, as for a refused announced length, for
      // callers that classify it first.
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->local_error = http_error(HttpError::Kind::Body, t->request.url,
                                  fmt::format("response body exceeds {} bytes", t->body_limit),
                                  static_cast<int>(status));
      return 0;
    }
    t->response.body.append(data, len);
    return len;
  }

  // Builds a curl handle that is ready to start but gives it to nobody yet, so it can run outside
  // the strand. On an early return the Transfer's destructor frees whatever has been made.
  Result<std::shared_ptr<Transfer>> prepare(Request request) {
    auto t = std::make_shared<Transfer>();
    t->request = std::move(request);
    const Request& r = t->request;
    auto invalid = [&](std::string message) {
      return fail(http_error(HttpError::Kind::Other, r.url, std::move(message)));
    };
    if (!valid_header_name(r.method)) return invalid("invalid request method");
    // Fields from the initializer list have not been checked before, so this is where a line break
    // in a value is stopped before header lines are built.
    for (const auto& [name, value] : r.headers)
      if (auto ok = check_field(name, value); !ok) return invalid(ok.error().text());

    t->easy = curl_easy_init();
    if (!t->easy) return invalid("cannot create a curl handle");
    CURL* e = t->easy;
    // A limit in the request wins over the client's.
    t->body_limit = r.max_body_bytes.value_or(options.max_body_bytes);
    t->follows_redirects = options.follow_redirects;

    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // Keeps curl from using signals for its timeouts, which would not suit a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_text);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (trust_store) {
      // Our store replaces curl's; curl must not spend time loading its own.
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::on_ssl_ctx);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    }
    if (options.connect_timeout)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(options.connect_timeout->count()));
    // The request's own limit wins over the client's. Curl takes 0 as no limit at all, so a limit
    // of 0 ms becomes 1 ms.
    if (auto limit = r.timeout ? r.timeout : options.request_timeout)
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(std::max<long>(1, limit->count())));
    if (options.follow_redirects) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, long(options.max_redirects));
    }

    // POST, PUT and PATCH count as having a body even when it is empty, so that a length of 0 is
    // sent with them.
    bool has_body =
        !r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
    if (r.method == "GET" && !has_body) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      // Covers PUT, PATCH, DELETE and also a GET with a body. Only the method word is replaced;
      // the body itself comes from the POSTFIELDS options below.
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    // Setting POSTFIELDS turns the request into a POST, which would undo the NOBODY choice made
    // for HEAD.
    if (has_body && r.method != "HEAD") {
      // Curl keeps this pointer and does not copy the bytes; they live in the Transfer's request.
      // The explicit size lets a body contain NUL bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
    }

    for (const auto& [name, value] : r.headers) {
      std::string n = options.title_case_headers ? title_case(name) : name;
      // "Name;" is how curl is told to send a field with an empty value.
      std::string line = value.empty() ? n + ";" : n + ": " + value;
      // The list copies the text, so the local line may go. The list itself is only referred to by
      // curl and stays with the Transfer.
      t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    // Curl's own defaults would add fields the caller did not ask for.
    if (!r.headers.contains("Accept"))
      t->header_list = curl_slist_append(t->header_list, "Accept:");
    if (has_body && !r.headers.contains("Content-Type"))
      t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    if (!r.headers.contains("Expect"))
      t->header_list = curl_slist_append(t->header_list, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    return t;
  }

  // Turns an ended transfer into its result; it must not run while curl still works on it. It
  // judges in a fixed order: the error a callback kept, then curl's code, then the HTTP status.
  // The response is moved out, so a success can be fetched only once.
  Result<Response> finish(Transfer& t, CURLcode code) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
    const std::string& url = t.request.url;
    if (t.file) {
      // The data is forced to disk before the rename further down, so the final name does not
      // appear ahead of its contents.
      bool ok = std::fflush(t.file) == 0 && ::fsync(fileno(t.file)) == 0;
      // Saved at once, because fclose may change errno.
      int err = errno;
      std::fclose(t.file);
      t.file = nullptr;
      // An earlier failure is the real cause and is not replaced by one from closing the file.
      if (!ok && code == CURLE_OK && !t.local_error)
        t.local_error = file_io_error(std::error_code(err, std::generic_category()),
                                      "writing " + t.part_path.string());
    }
    auto drop_part = [&] {
      std::error_code ec;
      // Removal is a best effort: its error is dropped so that it does not hide the failure being
      // reported.
      if (t.to_file) std::filesystem::remove(t.part_path, ec);
    };

    if (t.local_error) {
      drop_part();
      return fail(*t.local_error);
    }
    if (code != CURLE_OK) {
      drop_part();
      std::string detail = t.error_text[0] ? t.error_text : curl_easy_strerror(code);
      using K = HttpError::Kind;
      switch (code) {
        case CURLE_ABORTED_BY_CALLBACK:
          return fail(http_error(K::Other, url, "request cancelled"));
        // Checked before the status line is looked at, so a time limit that runs out in the middle
        // of a body is still a Timeout and not a Body error.
        case CURLE_OPERATION_TIMEDOUT:
          return fail(http_error(K::Timeout, url, detail));
        // Name lookup, connecting and the TLS handshake all come before the request is sent, so
        // their failures share the Connect kind.
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
          return fail(http_error(K::Connect, url, detail));
        case CURLE_URL_MALFORMAT:
          return fail(http_error(K::Other, url, detail));
        case CURLE_UNSUPPORTED_PROTOCOL: {
          // Before a connection: a scheme we do not speak. After: the peer's
          // answer was not HTTP.
          char* ip = nullptr;
          curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &ip);
          if (!ip || !*ip) return fail(http_error(K::Other, url, detail));
          break;
        }
        case CURLE_TOO_MANY_REDIRECTS:
          return fail(http_error(K::Other, url, detail));
        default:
          break;
      }
      // With no status line the peer has not begun to answer, for example when the connection is
      // reset while the request goes out.
      if (!t.got_status_line) return fail(http_error(K::Send, url, detail));
      // Once the status line arrived the request was sent and answered; what
      // broke is the body. The status stays known: a caller decides on it
      // before it looks at the body.
      if (t.request.check_status && status >= 400)
        return fail(http_error(K::Status, url, t.reason, static_cast<int>(status)));
      return fail(
          http_error(K::Body, url, detail,
                     status > 0 ? std::optional<int>(static_cast<int>(status)) : std::nullopt));
    }

    t.response.status = static_cast<int>(status);
    t.response.url = effective ? effective : url;
    if (t.to_file) {
      // No file is left for an error status. Without check_status the caller gets the response
      // with the error text in its body.
      if (status >= 400) {
        drop_part();
      } else {
        // The body callback did not run, as with a Content-Length of 0.
        if (!t.file_decided) {
          // An empty body still yields an (empty) file.
          if (std::FILE* f = std::fopen(t.part_path.c_str(), "wb")) {
            std::fclose(f);
          } else {
            return fail_file_io(std::error_code(errno, std::generic_category()),
                                "creating " + t.part_path.string());
          }
        }
        std::error_code ec;
        // The part file lies beside its target, so this is a move within one folder: an existing
        // file is replaced in one step, and no half-written file is seen under the final name.
        std::filesystem::rename(t.part_path, t.path, ec);
        if (ec) {
          drop_part();
          return fail_file_io(ec, "moving the download to " + t.path.string());
        }
      }
    }
    if (t.request.check_status && status >= 400)
      return fail(http_error(HttpError::Kind::Status, url, t.reason, static_cast<int>(status)));
    return std::move(t.response);
  }
};

// Shared by the copies of a Client, while coroutines and streams hold only the Impl. When the last
// copy goes, close_all therefore still runs and ends requests and open streams as cancelled. The
// posted task keeps the Impl alive until then.
struct Client::Owner {
  std::shared_ptr<Impl> impl;
  ~Owner() {
    asio::post(impl->strand, [impl = impl] { impl->close_all(); });
  }
};

namespace {

// Starts a transfer and resumes the caller with curl's code through the caller's own executor.
// Cancelling aborts the transfer on the strand, and the caller is then resumed by the same handler
// with the aborted code.
template <class Token>
auto async_perform(std::shared_ptr<Client::Impl> impl, std::shared_ptr<Transfer> t, Token&& token) {
  return asio::async_initiate<Token, void(CURLcode)>(
      [impl, t](auto handler) {
        // Taken before the handler is moved into the transfer.
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Never resume the caller inside a curl call: it may send the next
        // request on this client right away.
        t->handler = [h = std::move(handler), fallback = impl->strand](CURLcode code) mutable {
          auto ex = asio::get_associated_executor(h, fallback);
          asio::post(ex, [h = std::move(h), code]() mutable {
            // Emptied before the caller goes on, so that a later cancellation does not reach a
            // request that has ended.
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(code);
          });
        };
        if (slot.is_connected()) {
          // Weak references, so that a slot which is never used does not keep the client or the
          // transfer alive.
          slot.assign([weak_impl = std::weak_ptr(impl),
                       weak_t = std::weak_ptr(t)](asio::cancellation_type) {
            auto i = weak_impl.lock();
            if (!i) return;
            asio::post(i->strand, [i, weak_t] {
              if (auto tr = weak_t.lock()) i->abort(tr);
            });
          });
        }
        asio::post(impl->strand, [impl, t] { impl->start(t); });
      },
      token);
}

// On the strand: whether what the reader wants is there (filling `ev`).
bool take_stream_event(Transfer& t, StreamWant want, StreamEvent& ev) {
  if (want == StreamWant::Head) {
    if (t.head_ready) {
      ev.ready = true;
      ev.head.status = t.response.status;
      ev.head.headers = t.response.headers;
      ev.head.url = t.response.url;
      ev.reason = t.reason;
      return true;
    }
  } else if (!t.pending.empty()) {
    ev.ready = true;
    // Pending data is handed out before the end is reported, so the last bytes are not lost when
    // the transfer is already done. The string is cleared after the move because a moved-from
    // string has no certain content.
    ev.piece = std::move(t.pending);
    t.pending.clear();
    if (t.paused && !t.done) {
      // Reset before curl is resumed, because the body callback may run inside that call and pause
      // the transfer again.
      t.paused = false;
      // May hand the held-back data over at once (into `pending`).
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
    return true;
  }
  if (t.done) {
    ev.done = true;
    ev.code = t.done_code;
    return true;
  }
  return false;
}

// The reader's side of one wait; resumed at most once.
struct StreamWait {
  std::move_only_function<void(StreamEvent)> resume;
  // The event and a cancellation can both reach the same wait; whichever comes second finds resume
  // empty and does nothing.
  void fire(StreamEvent ev) {
    if (!resume) return;
    auto r = std::move(resume);
    resume = nullptr;
    r(std::move(ev));
  }
};

// Delivers at once when something is there, else leaves a waiter that tries again at the next
// wake. A wake that brings nothing of the wanted kind just installs the waiter anew.
void arm_stream_wait(const std::shared_ptr<Transfer>& t, StreamWant want,
                     const std::shared_ptr<StreamWait>& wait) {
  StreamEvent ev;
  if (take_stream_event(*t, want, ev)) {
    wait->fire(std::move(ev));
    return;
  }
  // The waiter is stored in the transfer, so a strong reference to that transfer would keep it
  // alive for good.
  t->waiter = [weak = std::weak_ptr(t), want, wait] {
    if (auto tr = weak.lock()) arm_stream_wait(tr, want, wait);
  };
  t->waiter_owner = wait.get();
}

// One wait for the head or for a piece. The transfer has a single waiter slot, so a second wait
// must not begin before the first has ended. Cancelling ends only the wait; the transfer itself
// goes on until it is aborted.
template <class Token>
auto async_stream_event(std::shared_ptr<Client::Impl> impl, std::shared_ptr<Transfer> t,
                        StreamWant want, Token&& token) {
  return asio::async_initiate<Token, void(StreamEvent)>(
      [impl, t, want](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto wait = std::make_shared<StreamWait>();
        wait->resume = [h = std::move(handler), fallback = impl->strand](StreamEvent ev) mutable {
          auto ex = asio::get_associated_executor(h, fallback);
          asio::post(ex, [h = std::move(h), ev = std::move(ev)]() mutable {
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(std::move(ev));
          });
        };
        if (slot.is_connected()) {
          slot.assign([weak_impl = std::weak_ptr(impl), weak_t = std::weak_ptr(t),
                       wait](asio::cancellation_type) {
            auto i = weak_impl.lock();
            if (!i) return;
            asio::post(i->strand, [weak_t, wait] {
              // Done on the strand, where the waiter is set, and only if the slot still belongs to
              // this wait.
              if (auto tr = weak_t.lock(); tr && tr->waiter_owner == wait.get()) {
                tr->waiter = nullptr;
                tr->waiter_owner = nullptr;
              }
              wait->fire(StreamEvent{.aborted = true});
            });
          });
        }
        asio::post(impl->strand, [t, want, wait] { arm_stream_wait(t, want, wait); });
      },
      token);
}

std::optional<std::uint64_t> content_length_of(const Headers& headers) {
  // A chunked body's length is whatever the chunks add up to.
  if (headers.contains("Transfer-Encoding")) return std::nullopt;
  const std::string* length = headers.get("Content-Length");
  if (!length || length->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* first = length->data();
  const char* last = first + length->size();
  auto [end, ec] = std::from_chars(first, last, value);
  // Text that is not wholly digits gives no length: "12, 12" stops at the comma. A number such as
  // 20000000000000000000 is read to its end but does not fit, and is handled next.
  if (end != last) return std::nullopt;
  // Too large even to hold: as large as can be said.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

Result<Client> Client::create(asio::any_io_executor executor, ClientOptions options) {
  global_init();
  auto impl = std::make_shared<Impl>(std::move(executor), std::move(options));
  // Without extra roots the store stays empty, and prepare leaves curl to load its own.
  if (!impl->options.extra_ca_pem.empty())
    impl->trust_store = ZV_TRY(make_trust_store(impl->options.extra_ca_pem));
  impl->multi = curl_multi_init();
  if (!impl->multi)
    return fail(http_error(HttpError::Kind::Other, "", "cannot create a curl multi handle"));
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  // Curl gets a bare pointer; it stays valid because the Impl's destructor cleans up the multi
  // handle first.
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl.get());
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, impl.get());
  auto owner = std::make_shared<Owner>();
  owner->impl = std::move(impl);
  return Client(std::move(owner));
}

Client::~Client() = default;

const ClientOptions& Client::options() const {
  return owner_->impl->options;
}

// The coroutine body starts only when it is awaited, so the Client has to exist until then. From
// there the local impl keeps the engine alive, but not the Client's Owner: if the last copy goes,
// the request ends as cancelled.
asio::awaitable<Result<Response>> Client::send(Request request) const {
  auto impl = owner_->impl;
  auto prepared = impl->prepare(std::move(request));
  if (!prepared) co_return fail(std::move(prepared).error());
  auto t = std::move(*prepared);
  CURLcode code = co_await async_perform(impl, t, asio::use_awaitable);
  co_return impl->finish(*t, code);
}

asio::awaitable<Result<Response>> Client::download(Request request, std::filesystem::path path,
                                                   ProgressFn progress) const {
  auto impl = owner_->impl;
  auto prepared = impl->prepare(std::move(request));
  if (!prepared) co_return fail(std::move(prepared).error());
  auto t = std::move(*prepared);
  // Set after prepare but before the start is posted, since the body callback reads these fields
  // on the strand.
  t->to_file = true;
  t->path = path;
  t->part_path = path;
  // Appended to the whole name, so "a.zip" is first written as "a.zip.part".
  t->part_path += ".part";
  t->progress = std::move(progress);
  CURLcode code = co_await async_perform(impl, t, asio::use_awaitable);
  co_return impl->finish(*t, code);
}

// Returns as soon as the final head is in, whatever its status: check_status does not turn a 404
// into an error here, so the caller has to look at it.
asio::awaitable<Result<BodyStream>> Client::open(Request request) const {
  auto impl = owner_->impl;
  auto prepared = impl->prepare(std::move(request));
  if (!prepared) co_return fail(std::move(prepared).error());
  auto t = std::move(*prepared);
  t->streaming = true;
  Transfer* raw = t.get();  // the handler lives in the transfer it names
  // Called by complete directly on the strand, unlike the handler of async_perform; it only
  // records the end and wakes the reader, whose own handler is posted.
  t->handler = [raw](CURLcode code) {
    raw->done = true;
    raw->done_code = code;
    raw->wake();
  };
  asio::post(impl->strand, [impl, t] { impl->start(t); });
  StreamEvent ev = co_await async_stream_event(impl, t, StreamWant::Head, asio::use_awaitable);
  if (!ev.ready) {
    // Does nothing if the transfer has already ended; after a cancelled wait it stops the one
    // still running.
    asio::post(impl->strand, [impl, t] { impl->abort(t); });
    if (ev.aborted)
      co_return fail(http_error(HttpError::Kind::Other, t->request.url, "request cancelled"));
    // An end without a final head is a failure even when curl reports none, so it is passed on as
    // a receive error.
    auto failed = impl->finish(*t, ev.code == CURLE_OK ? CURLE_RECV_ERROR : ev.code);
    if (!failed) co_return fail(std::move(failed).error());
    co_return fail(http_error(HttpError::Kind::Send, t->request.url, "no response"));
  }
  co_return BodyStream(impl, std::move(t), std::move(ev.head), std::move(ev.reason));
}

// The announced length is read from the member, because the parameter has been moved from by then;
// head_ therefore has to be initialised before announced_.
BodyStream::BodyStream(std::shared_ptr<Client::Impl> impl, std::shared_ptr<Transfer> t,
                       Response head, std::string reason)
    : impl_(std::move(impl)),
      t_(std::move(t)),
      head_(std::move(head)),
      reason_(std::move(reason)),
      announced_(content_length_of(head_.headers)) {}

// The source is left without a transfer, so its destructor aborts nothing.
BodyStream::BodyStream(BodyStream&&) noexcept = default;

// Aborts the transfer held so far before taking over the other. Without the check for
// self-assignment, a stream would abort its own transfer.
BodyStream& BodyStream::operator=(BodyStream&& other) noexcept {
  if (this == &other) return *this;
  if (impl_ && t_) asio::post(impl_->strand, [impl = impl_, t = t_] { impl->abort(t); });
  impl_ = std::move(other.impl_);
  t_ = std::move(other.t_);
  head_ = std::move(other.head_);
  reason_ = std::move(other.reason_);
  announced_ = other.announced_;
  return *this;
}

// Dropping a stream before its end closes the connection, so the unread rest is not fetched. After
// the end the abort has no effect. The posted task holds both objects until it has run.
BodyStream::~BodyStream() {
  if (!impl_ || !t_) return;
  asio::post(impl_->strand, [impl = impl_, t = t_] { impl->abort(t); });
}

// An empty string means the end of the body, as a ready piece is never empty; asking again after
// that gives the same answer. The stream must not be moved or destroyed during the wait, since its
// members are used afterwards.
asio::awaitable<Result<std::string>> BodyStream::next_piece() {
  const std::string& url = head_.url;
  if (!impl_ || !t_) co_return fail(http_error(HttpError::Kind::Other, url, "no transfer"));
  StreamEvent ev = co_await async_stream_event(impl_, t_, StreamWant::Piece, asio::use_awaitable);
  if (ev.aborted) co_return fail(http_error(HttpError::Kind::Other, url, "request cancelled"));
  if (ev.ready) co_return std::move(ev.piece);
  if (ev.code == CURLE_OK) co_return std::string();
  // Pieces already handed out stay with the caller, so a body that breaks off shows up only here,
  // after the data that did arrive.
  auto failed = impl_->finish(*t_, ev.code);
  if (!failed) co_return fail(std::move(failed).error());
  co_return fail(http_error(HttpError::Kind::Body, url, "the body broke off"));
}

}  // namespace zovazizor::http
