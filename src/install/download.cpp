/*
 * Fetches a build over HTTP into a ".part" file and renames it to its final name once it is
 * flushed to disk. download_ipa first follows redirects, checking each new address before any
 * request goes to it, then judges the status and announced size, and only then creates the file.
 * Pieces are written one after another, each awaited before the next is asked for. A failure in
 * the body, the flush or the rename is kept in one variable and leads to a shared clean-up.
 * Outcomes are split into those worth another attempt and those that are final.
 */
#include "install/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include <boost/url/parse.hpp>

#include "base/async.hpp"
#include "base/errors.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "install/stage_util.hpp"
#include "install/unpack.hpp"
#include "state/app_state.hpp"
#include "state/jobs.hpp"
#include "state/sentences.hpp"

namespace zovazizor::install {

namespace fs = std::filesystem;
namespace sentence = state::sentence;

namespace {

auto download_log() {
  return log::module("install");
}

DownloadOutcome retry(std::string_view s) {
  return DownloadOutcome::retryable(std::string(s));
}
DownloadOutcome final_failure(std::string_view s) {
  return DownloadOutcome::final_failure(std::string(s));
}

// Reads errno, so it must be called before another system call can overwrite it.
ErrorChain errno_error(std::string what) {
  return file_io_error(std::error_code(errno, std::generic_category()), std::move(what));
}

// Runs file work on the services' pool when there is one, else here.
bool is_redirect(int status) {
  // Other 3xx codes, such as 300 and 304, are not followed; they fall through to the status check
  // and end the download.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The address a redirect leads to, resolved against the one that answered.
std::optional<boost::urls::url> redirect_target(const boost::urls::url& from,
                                                const std::string* location) {
  if (!location || location->empty()) return std::nullopt;
  // The Location may be relative: "/b.ipa" keeps the scheme and host of the address that answered.
  auto ref = boost::urls::parse_uri_reference(*location);
  if (!ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(from, *ref, out)) return std::nullopt;
  return out;
}

// The open part file of one attempt; removed unless kept.
struct PartFile {
  // -1 means there is no descriptor left to close. The struct has no destructor; closing and
  // removing are done by the drop step at the end of download_ipa.
  int fd = -1;
  fs::path path;
};

}  // namespace

std::string status_text(int status) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {410, "Gone"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, reason] : kReasons)
    if (code == status) return std::to_string(status) + " " + std::string(reason);
  // A code outside the table gives the bare number, so 418 becomes "418".
  return std::to_string(status);
}

// The services are held by reference across every suspension and must outlive the download; the
// other arguments live in the coroutine's own frame.
asio::awaitable<DownloadOutcome> download_ipa(const InstallServices& services, StatePtr state,
                                              std::string job_id, boost::urls::url url,
                                              fs::path dest, DownloadLimits limits) {
  state::AppState& st = *state;

  {
    auto make_folder = [folder = dest.parent_path()]() -> Status {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) return fail_file_io(ec, "creating " + folder.string());
      return {};
    };
    auto made = co_await blocking(services, std::move(make_folder));
    if (!made)
      co_return final_failure(
          save_failed_sentence("could not create the download folder", made.error()));
  }

  // A client of its own, dropped with this attempt: no limit on the whole
  // transfer, redirects followed here so that each is checked.
  http::ClientOptions options{.extra_ca_pem = services.download_ca_pem,
                              .connect_timeout = limits.connect,
                              .request_timeout = std::nullopt,
                              .follow_redirects = false};
  auto made_client = http::Client::create(st.executor, std::move(options));
  if (!made_client) {
    download_log()->info("the download client could not be set up: {}",
                         made_client.error().one_line());
    co_return final_failure(sentence::kDownloadFailed);
  }
  const http::Client client = std::move(*made_client);

  std::optional<http::BodyStream> stream;
  for (int hops = 0;; ++hops) {
    http::Request request = http::get(std::string(url.buffer()));
    if (!services.download_user_agent.empty())
      (void)request.headers.set("user-agent", services.download_user_agent);
    auto head_op = client.open(std::move(request));
    // The wait for an answer starts afresh with each redirect, so a chain of them may take longer
    // than one head_wait in all.
    auto opened = co_await with_timeout(st.clock, limits.head_wait, std::move(head_op),
                                        "the download's answer");
    if (!opened) {
      if (opened.error().find<TimeoutError>()) co_return retry(sentence::kDownloadStalled);
      download_log()->warn("ipa download did not start: {}", opened.error().one_line());
      co_return retry(sentence::kDownloadFailed);
    }
    const int status = opened->head().status;
    // Every other status leaves the loop here, errors included; the range check after the loop
    // sorts them.
    if (!is_redirect(status)) {
      stream.emplace(std::move(*opened));
      break;
    }
    auto next = redirect_target(url, opened->head().headers.get("Location"));
    if (!next) {
      stream.emplace(std::move(*opened));
      break;  // a redirect without a usable address is just a status
    }
    // The check comes before url is replaced, so nothing is requested from a refused address. It
    // also comes before the hop count: a refused address is final even where one redirect too many
    // could be retried.
    auto checked = check_ipa_url(next->buffer(), limits.env);
    if (!checked) {
      download_log()->warn(
          "ipa download redirected to {}, which is not a Tolvo build address",
          next->host().empty() ? std::string(next->buffer()) : std::string(next->host()));
      co_return final_failure(sentence::kOnlyTolvoApps);
    }
    // hops counts the redirects already followed. With a maximum of 10, the tenth arrives at hops
    // 9 and is followed; the eleventh arrives at hops 10 and is refused.
    if (hops + 1 > limits.max_redirects) {
      download_log()->warn("ipa download did not start: more than {} redirects",
                           limits.max_redirects);
      co_return retry(sentence::kDownloadFailed);
    }
    url = std::move(*checked);
  }

  const int status = stream->head().status;
  if (status < 200 || status > 299) {
    download_log()->warn("ipa download answered {}", status_text(status));
    // Too many requests and server errors may pass, so they can be retried; an answer such as 403
    // or 404 is final.
    if (status == 429 || (status >= 500 && status <= 599))
      co_return retry(sentence::kDownloadFailed);
    co_return final_failure(sentence::kBuildNotHandedOver);
  }
  const std::optional<std::uint64_t> announced = stream->announced_length();
  // An announced size over the limit is refused before any file exists. The count in the loop
  // below covers a body with no announced length, or one longer than announced.
  if (announced && *announced > limits.max_bytes) co_return final_failure(sentence::kAppTooLarge);

  PartFile part;
  part.path = fs::path(dest).replace_extension(".part");
  {
    auto create = [path = part.path]() -> Result<int> {
      // O_TRUNC empties a part file left by an earlier attempt, so old bytes cannot trail the new
      // ones. Mode 0600 keeps the file to its owner.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return fail(errno_error("creating " + path.string()));
      return fd;
    };
    auto created = co_await blocking(services, std::move(create));
    if (!created)
      co_return final_failure(
          save_failed_sentence("could not create the download file", created.error()));
    part.fd = *created;
  }

  // Every failure from here on removes the part file.
  std::optional<DownloadOutcome> failure;
  std::uint64_t received = 0;
  for (;;) {
    auto piece_op = stream->next_piece();
    auto piece =
        co_await with_timeout(st.clock, limits.piece_wait, std::move(piece_op), "the next piece");
    if (!piece) {
      if (piece.error().find<TimeoutError>()) {
        download_log()->warn("ipa download stalled after {} bytes", received);
        failure = retry(sentence::kDownloadStalled);
      } else {
        download_log()->warn("ipa download dropped after {} bytes: {}", received,
                             piece.error().one_line());
        failure = retry(sentence::kDownloadFailed);
      }
      break;
    }
    // An empty piece marks the end of the body.
    if (piece->empty()) break;
    received += piece->size();
    // Counted before the write, so the piece that crosses the limit never reaches the disk.
    if (received > limits.max_bytes) {
      failure = final_failure(sentence::kAppTooLarge);
      break;
    }
    auto write = [fd = part.fd, data = std::move(*piece), path = part.path]() -> Status {
      std::size_t done = 0;
      while (done < data.size()) {
        // write may take less than it was given: if 10 of 16 bytes go, done becomes 10 and the
        // next round offers the last 6.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(errno_error("writing " + path.string()));
        }
        done += static_cast<std::size_t>(n);
      }
      return {};
    };
    auto written = co_await blocking(services, std::move(write));
    if (!written) {
      failure =
          final_failure(save_failed_sentence("could not write the download", written.error()));
      break;
    }
    // Without an announced length there is nothing to measure against, so the progress is left
    // alone. With 200 bytes announced, 50 received gives 0.25.
    if (announced) {
      const double total = *announced == 0 ? 1.0 : static_cast<double>(*announced);
      state::set_job_progress(st, job_id,
                              static_cast<float>(static_cast<double>(received) / total));
    }
  }
  stream.reset();  // the connection goes now, whatever happens to the file

  if (!failure) {
    // The build is on disk before its name is, and its name before the
    // install record that will name it: after a power cut a record never
    // names an empty or short build.
    auto close_part = [fd = part.fd, path = part.path, faults = limits.faults]() -> Status {
      // A failed flush is remembered rather than returned at once, so the descriptor is still
      // closed; the flush error then wins over one from close.
      auto synced = [&]() -> Status {
        if (auto ec = faults ? faults(SaveStep::Sync) : std::error_code{})
          return fail_file_io(ec, "flushing " + path.string());
        return sync_file(fd, path.string());
      }();
      // Writes still in flight surface their error here.
      if (::close(fd) != 0 && synced) return fail(errno_error("writing " + path.string()));
      return synced;
    };
    // close_part holds its own copy of the descriptor and closes it. Left set here, drop would
    // close the same number again, which might belong to another file by then.
    part.fd = -1;
    auto closed = co_await blocking(services, std::move(close_part));
    if (!closed)
      failure = final_failure(save_failed_sentence("could not write the download", closed.error()));
  }
  if (!failure) {
    auto keep = [from = part.path, to = dest, faults = limits.faults]() -> Status {
      std::error_code ec = faults ? faults(SaveStep::Rename) : std::error_code{};
      // Until this rename, a build already at the destination stays as it was.
      if (!ec) fs::rename(from, to, ec);
      if (ec) return fail_file_io(ec, "renaming " + from.string() + " to " + to.string());
      if (!faults || !faults(SaveStep::SyncDir)) sync_folder(to.parent_path());
      return {};
    };
    auto kept = co_await blocking(services, std::move(keep));
    if (kept) co_return DownloadOutcome::downloaded();
    failure = final_failure(save_failed_sentence("could not keep the download", kept.error()));
  }

  // After a failure in the loop the file is still open and is closed here; after close_part only
  // the removal is left.
  auto drop = [fd = part.fd, path = part.path] {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    fs::remove(path, ec);
  };
  try {
    co_await blocking(services, std::move(drop));
  } catch (const std::exception&) {
    // A part file left behind is replaced by the next attempt.
  }
  // A kept download has already returned, so failure is set whenever this line is reached.
  co_return std::move(*failure);
}

}  // namespace zovazizor::install
