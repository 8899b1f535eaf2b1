// Copying the signed app to the phone and installing it there: one attempt
// within the Copy step's limit, and one more after a time-out or a lost
// connection, over whatever path the phone then has.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "install/services.hpp"

namespace zovazizor::install {

// The job's progress for a fraction of the upload: 0 to 0.70 in steps of
// 0.01, cut toward zero; a negative or NaN fraction gives 0.
float scale_copy_progress(double fraction);
// The job's progress for the phone's percentage: 0.70 to 1.00.
float scale_install_progress(std::uint64_t percent);

// Fills work.phone (open for the check) and work.over_wifi, and replaces
// work.device when a retry found the phone again.
boost::asio::awaitable<SentenceResult<void>> run_copy_stage(InstallWork& work);

}  // namespace zovazizor::install
