// The Apple layer's error-report formatting, registered once per process.
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/errors.hpp"

namespace zovazizor::signin {

// An HTTP-client error as a report writes it: its own text and a line break,
// then "Caused by: " with each underlying cause in turn, each on its line.
std::string http_error_report(const HttpError& error);

// Registers the formatting; a second call fails with "Failed to install
// error reporting hooks" (cause "hooks are already installed globally").
Status install_report_hooks();

}  // namespace zovazizor::signin
