#include "piuparts/diagnostics/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testutil.h"

namespace piuparts {
namespace {

// Sets TZ for one test and puts the previous zone back afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

constexpr std::time_t k20010203T040506Z = 981173106;
constexpr std::time_t k20231114T221320Z = 1700000000;

TEST(FormatStamp, LocalTimeZeroPaddedOnA24HourClock) {
  const struct {
    const char* zone;
    std::time_t when;
    const char* stamp;
  } cases[] = {
      {"UTC", k20010203T040506Z, "2001/02/03 04:05:06 "},
      {"UTC", k20231114T221320Z, "2023/11/14 22:13:20 "},
      // Local time, not UTC: half an hour ahead and past midnight.
      {"IST-5:30", k20231114T221320Z, "2023/11/15 03:43:20 "},
      {"EST5", k20010203T040506Z, "2001/02/02 23:05:06 "},
      {"UTC", 0, "1970/01/01 00:00:00 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.when));
    ScopedTimeZone zone(c.zone);
    char stamp[kStampLength + 1];
    formatStamp(c.when, stamp);
    EXPECT_EQ(std::string(stamp), c.stamp);
  }
}

// What a Logger writes for a message, after the stamp.
std::string loggedLine(std::string_view message) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return "";
  }
  Logger(fds[1]).log(message);
  ::close(fds[1]);
  const std::string written = testutil::readAll(fds[0]);
  ::close(fds[0]);
  EXPECT_TRUE(testutil::hasTimestamp(written)) << written;
  return written.substr(std::min(written.size(), kStampLength));
}

TEST(Logger, EndsEachLineInOneNewline) {
  const struct {
    std::string message;
    std::string line;
  } cases[] = {
      {"hello", "hello\n"},
      // A message ending in a newline gets no second one.
      {"done\n", "done\n"},
      {"two\n\n", "two\n\n"},
      {"a\nb", "a\nb\n"},
      {"", "\n"},
      {std::string("nul\0byte", 8), std::string("nul\0byte\n", 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.message));
    EXPECT_EQ(loggedLine(c.message), c.line);
  }
}

// The message a thread writes as its n-th line: its own header, then a body
// whose length varies from a few bytes to well past the pipe's atomic size.
std::string message(int thread, int n) {
  const size_t length = (n % 7 == 0) ? 4096 + static_cast<size_t>(n * 13 % 4096)
                                     : static_cast<size_t>((n * 37 + thread) % 300);
  std::string text = std::to_string(thread) + " " + std::to_string(n) + " ";
  text.append(length, static_cast<char>('a' + (thread + n) % 26));
  return text;
}

TEST(Logger, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 16;
  constexpr int kLines = 2000;

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string written;
  // The pipe is drained while the writers run, so writes larger than the
  // pipe's atomic size really do meet one another.
  std::thread drain([&] {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      written.append(buffer, static_cast<size_t>(n));
    }
  });
  {
    Logger logger(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&logger, t] {
        for (int n = 0; n < kLines; ++n)
          logger.log(message(t, n));
      });
    }
    for (std::thread& writer : writers)
      writer.join();
  }
  ::close(fds[1]);
  drain.join();
  ::close(fds[0]);

  std::map<std::pair<int, int>, int> seen;
  int broken = 0;
  for (const std::string& line : testutil::splitLines(written)) {
    int thread = -1, n = -1;
    if (!testutil::hasTimestamp(line) ||
        std::sscanf(line.c_str() + 20, "%d %d", &thread, &n) != 2 || thread < 0 ||
        thread >= kThreads || n < 0 || n >= kLines || line.substr(20) != message(thread, n)) {
      if (++broken <= 3) ADD_FAILURE() << "broken line: " << line.substr(0, 80);
      continue;
    }
    ++seen[{thread, n}];
  }
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& [key, count] : seen)
    EXPECT_EQ(count, 1) << "thread " << key.first << " line " << key.second;
  EXPECT_TRUE(written.empty() || written.back() == '\n');
}

TEST(FatalDeathTest, LogsTheStampedMessageAndExitsWithOne) {
  EXPECT_EXIT(fatal("boom"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} boom\n$");
}

}  // namespace
}  // namespace piuparts
