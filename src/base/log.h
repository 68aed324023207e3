// The process log: whole lines on standard error, "YYYY/MM/DD HH:MM:SS message" in UTC, written
// under one lock with one write(2) each, so lines from concurrent tasks never interleave.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace talvex::base {

// Logs `message` with the date and time in front and a line end added when it lacks one.
void logLine(std::string_view message);

template <typename... A>
void logf(fmt::format_string<A...> format, A&&... args) {
  logLine(fmt::format(format, std::forward<A>(args)...));
}

// Sends later log lines to `fd` instead of standard error (for tests); the caller keeps `fd` open.
void setLogDescriptor(int fd);

}  // namespace talvex::base
