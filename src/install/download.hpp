// The build download: one attempt fetches the checked build address into a
// file of this computer, piece by piece, with a limit on every silence but
// none on the whole transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "install/ipa_url.hpp"
#include "install/services.hpp"

namespace zovazizor::install {

struct DownloadLimits {
  // A body of exactly this many bytes is taken; one byte more is refused.
  std::uint64_t max_bytes = std::uint64_t{1} << 31;
  std::chrono::milliseconds connect = std::chrono::seconds(20);
  // On the state's clock: from the request to the response head, and from
  // one body piece to the next.
  Clock::Duration head_wait = std::chrono::seconds(60);
  Clock::Duration piece_wait = std::chrono::seconds(60);
  int max_redirects = 10;
  // Each address redirected to passes the build address check again.
  EnvReader env = process_env_reader();
  // Test hook for the steps that put the whole build on disk (Sync, Rename,
  // SyncDir); empty in the program.
  SaveFaults faults;
};

// One download attempt of the build at `url` into `dest`: written to the
// same name ending ".part" and renamed over `dest` once whole. Progress
// goes to the job. A redirect is followed only to an address the build
// address check accepts. Uses the services' user agent, extra roots and
// blocking pool.
asio::awaitable<DownloadOutcome> download_ipa(const InstallServices& services, StatePtr state,
                                              std::string job_id, boost::urls::url url,
                                              std::filesystem::path dest,
                                              DownloadLimits limits = {});

// "403 Forbidden": the status with its standard reason phrase, when known.
std::string status_text(int status);

}  // namespace zovazizor::install
