// The process log: the UTC timestamp layout, the line end rule, and whole lines under concurrency.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <thread>

#include "base/log.h"

namespace talvex::base {
namespace {

// For each test the process log goes to an anonymous temporary file and is read back from there;
// standard error is restored afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = ::tmpfile();
    ASSERT_NE(file_, nullptr);
    // Only the raw descriptor is handed over; file_ keeps ownership and closes it in TearDown.
    setLogDescriptor(::fileno(file_));
  }
  void TearDown() override {
    // The log is pointed back at standard error first, so it is never left on the descriptor that
    // fclose releases.
    setLogDescriptor(STDERR_FILENO);
    if (file_ != nullptr) ::fclose(file_);
  }

  // pread from offset zero reads the whole file without using the FILE's position or buffer. The
  // loop ends at end of file (0) or on an error (below 0).
  std::vector<std::string> lines() {
    std::string all;
    char buffer[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(::fileno(file_), buffer, sizeof buffer, at);
      if (n <= 0) break;
      all.append(buffer, size_t(n));
      at += n;
    }
    // Every write must leave the file ending in a line end. getline then drops only the final one,
    // so "a\n\n" reads back as "a" and "".
    EXPECT_TRUE(all.empty() || all.back() == '\n');
    std::vector<std::string> result;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }

  FILE* file_ = nullptr;
};

// Groups 1 to 6 are year, month, day, hour, minute and second, and group 7 is the message after
// the single space.
const std::regex kLine(R"((\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*))");

TEST_F(LogTest, PrefixesUtcDateAndTime) {
  const std::time_t before = std::time(nullptr);
  logLine("listening on :2222");
  const std::time_t after = std::time(nullptr);
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got[0], m, kLine)) << got[0];
  EXPECT_EQ(m[7], "listening on :2222");

  // std::tm counts years from 1900 and months from 0. timegm reads the fields as UTC, and the
  // result must fall between the clock readings taken around the call, to the second.
  std::tm stamp{};
  stamp.tm_year = std::stoi(m[1]) - 1900;
  stamp.tm_mon = std::stoi(m[2]) - 1;
  stamp.tm_mday = std::stoi(m[3]);
  stamp.tm_hour = std::stoi(m[4]);
  stamp.tm_min = std::stoi(m[5]);
  stamp.tm_sec = std::stoi(m[6]);
  const std::time_t logged = ::timegm(&stamp);  // read back as UTC
  EXPECT_GE(logged, before);
  EXPECT_LE(logged, after);
}

// logLine adds "\n" only when the message lacks one: "" becomes a stamped empty message, and
// "three\n\n" is kept as written, leaving a final bare line with no stamp.
TEST_F(LogTest, AddsTheLineEndOnlyWhenMissing) {
  logLine("one");
  logLine("two\n");
  logLine("");
  logf("{} jumped to {}", "alice", 42);
  logLine("three\n\n");
  auto got = lines();
  const std::vector<std::string> messages = {"one", "two", "", "alice jumped to 42", "three", ""};
  ASSERT_EQ(got.size(), messages.size());
  // The loop stops one line short because the last line is that bare line end and has no stamp to
  // match.
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[i], m, kLine)) << got[i];
    EXPECT_EQ(m[7], messages[i]);
  }
  EXPECT_EQ(got.back(), "");  // the message's own second line end, kept as it was
}

// Six threads each log 300 lines of 200 copies of their own letter and a counter. Every line must
// match whole, and each thread's counters must appear in order, 0 up to 299, so no line is split,
// merged or reordered within its thread.
TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 6, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string body(200, char('a' + t));
      for (int i = 0; i < kLines; ++i) logf("{} {}", body, i);
    });
  }
  for (auto& t : threads) t.join();
  auto got = lines();
  ASSERT_EQ(got.size(), size_t(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : got) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    const std::string message = m[7];
    // The first letter of the message tells which thread wrote it.
    const int t = message[0] - 'a';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(message, std::string(200, char('a' + t)) + " " + std::to_string(next[t]++));
  }
}

}  // namespace
}  // namespace talvex::base
