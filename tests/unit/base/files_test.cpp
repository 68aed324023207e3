// File helpers on a temporary directory: modes on creation and on existing files, Go-style error
// messages with inspectable errno, cleanup of temporary and half-written files, and the
// directory lock across processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "base/files.h"

namespace talvex::base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A zero umask makes created files get exactly the requested mode; the old mask is put back in
    // TearDown.
    oldUmask_ = ::umask(0);
    char pattern[] = "/tmp/talvex-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    ::umask(oldUmask_);
  }

  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // Returns only the permission and special bits, so results compare directly with literals such
  // as 0600u.
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // A read failure is recorded as a test failure and yields an empty string, so the calling test
  // keeps running.
  static std::string contentOf(const std::string& p) {
    auto content = readFile(p);
    EXPECT_TRUE(content.has_value()) << p;
    return content.value_or("");
  }

  // Used to prove that no temporary or partly written files are left in the directory.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.insert(entry.path().filename());
    return names;
  }

  std::string dir_;
  mode_t oldUmask_ = 0;
};

// Runs `body` in a child process whose files may not grow beyond 8 bytes, so a longer write fails
// part-way; returns what the body returned (0-255).
int inChildWithTinyFileLimit(const std::function<int()>& body) {
  // The child runs body and exits with its result; only the low 8 bits of an exit code survive,
  // hence the 0-255 range.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 means the child died from a signal instead of returning from body.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FilesTest, ReadFileReportsErrorsInGoForm) {
  auto missing = readFile(path("nope"));
  ASSERT_FALSE(missing.has_value());
  // Errors read like Go's: the operation, the path, then the lower-case system message.
  EXPECT_EQ(missing.error().message(), "open " + path("nope") + ": no such file or directory");
  EXPECT_TRUE(isNotFound(missing.error()));
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));

  auto directory = readFile(dir_);
  ASSERT_FALSE(directory.has_value());
  // Opening a directory for reading succeeds, so the failure is reported by the read step.
  EXPECT_EQ(directory.error().message(), "read " + dir_ + ": is a directory");
  EXPECT_FALSE(isNotFound(directory.error()));

  // A wrapped error is still recognised.
  EXPECT_TRUE(isNotFound(Error::wrap("loading keys: ", missing.error())));

  // A 200,000-byte text with a single different byte at 123,456 checks that large content
  // round-trips without truncation or misplaced bytes.
  std::string big(200'000, 'x');
  big[123'456] = 'y';
  ASSERT_TRUE(writeFile(path("big"), big, 0600).has_value());
  EXPECT_EQ(contentOf(path("big")), big);
}

TEST_F(FilesTest, AppendLineCreatesWith0600AndKeepsExistingModes) {
  ASSERT_TRUE(appendLine(path("keys"), "one\n").has_value());
  ASSERT_TRUE(appendLine(path("keys"), "two\n").has_value());
  EXPECT_EQ(contentOf(path("keys")), "one\ntwo\n");
  EXPECT_EQ(modeOf(path("keys")), 0600u);

  // The file is created directly with open and mode 0644, so appendLine must keep a mode it did
  // not choose.
  ASSERT_EQ(::close(::open(path("shared").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  ASSERT_TRUE(appendLine(path("shared"), "x\n").has_value());
  EXPECT_EQ(modeOf(path("shared")), 0644u);
  EXPECT_EQ(contentOf(path("shared")), "x\n");

  // appendLine does not create a missing parent directory.
  auto failed = appendLine(path("missing/keys"), "x\n");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "open " + path("missing/keys") + ": no such file or directory");
}

// Four threads each append 200 lines of 302 bytes, a writer digit plus 300 'a's plus a newline.
// Each line read back must be exactly 301 characters, with 800 in all, so no append was split or
// interleaved.
TEST_F(FilesTest, AppendsFromManyWritersStayWhole) {
  constexpr int kWriters = 4, kLines = 200;
  const std::string line(300, 'a');
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string mine = std::string(1, char('0' + w)) + line + "\n";
      // ASSERT_TRUE inside the lambda ends only that thread's loop, not the test.
      for (int i = 0; i < kLines; ++i) ASSERT_TRUE(appendLine(path("keys"), mine).has_value());
    });
  }
  for (auto& t : writers) t.join();
  std::ifstream in(path("keys"));
  int count = 0;
  for (std::string got; std::getline(in, got); ++count) {
    ASSERT_EQ(got.size(), line.size() + 1);
    EXPECT_EQ(got.substr(1), line);
  }
  EXPECT_EQ(count, kWriters * kLines);
}

TEST_F(FilesTest, WriteFileCreatesOrTruncates) {
  ASSERT_TRUE(writeFile(path("host_key.pub"), "long first content\n", 0644).has_value());
  EXPECT_EQ(modeOf(path("host_key.pub")), 0644u);
  ASSERT_TRUE(writeFile(path("host_key.pub"), "short\n", 0600).has_value());
  EXPECT_EQ(contentOf(path("host_key.pub")), "short\n");
  // On an existing file, writeFile truncates and rewrites the content but ignores the mode
  // argument.
  EXPECT_EQ(modeOf(path("host_key.pub")), 0644u);  // the existing file keeps its mode

  auto failed = writeFile(dir_, "x", 0600);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "open " + dir_ + ": is a directory");
}

TEST_F(FilesTest, CreateExclusiveRefusesExistingFiles) {
  ASSERT_TRUE(createExclusive(path("host_key"), "secret", 0600).has_value());
  EXPECT_EQ(modeOf(path("host_key")), 0600u);
  EXPECT_EQ(contentOf(path("host_key")), "secret");

  // The second call must fail with EEXIST and leave the first content in place.
  auto again = createExclusive(path("host_key"), "other", 0644);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(std::errc::file_exists));
  EXPECT_EQ(again.error().message(), "open " + path("host_key") + ": file exists");
  EXPECT_EQ(contentOf(path("host_key")), "secret");
}

TEST_F(FilesTest, CreateExclusiveRemovesAHalfWrittenFile) {
  const std::string target = path("host_key");
  // The child returns 1 to 4 to name which check failed and 0 when all pass; 100 bytes exceed the
  // 8-byte limit, so the write fails part-way.
  int result = inChildWithTinyFileLimit([&] {
    auto r = createExclusive(target, std::string(100, 'k'), 0600);
    if (r.has_value()) return 1;
    if (!r.error().is(std::errc::file_too_large)) return 2;
    if (r.error().message() != "write " + target + ": file too large") return 3;
    return ::access(target.c_str(), F_OK) == 0 ? 4 : 0;
  });
  EXPECT_EQ(result, 0);
  // An empty directory shows the partly written file was removed.
  EXPECT_TRUE(entries().empty());
}

TEST_F(FilesTest, RewriteReplacesContentAndMode) {
  ASSERT_TRUE(writeFile(path("authorized_clients"), "old line\nanother\n", 0644).has_value());
  // Unlike writeFile, rewriteFileDurably also replaces the mode of an existing file.
  ASSERT_TRUE(rewriteFileDurably(path("authorized_clients"), "new\n", 0600).has_value());
  EXPECT_EQ(contentOf(path("authorized_clients")), "new\n");
  EXPECT_EQ(modeOf(path("authorized_clients")), 0600u);
  ASSERT_TRUE(rewriteFileDurably(path("fresh"), "", 0640).has_value());
  EXPECT_EQ(modeOf(path("fresh")), 0640u);
  EXPECT_EQ(entries(), (std::set<std::string>{"authorized_clients", "fresh"}));

  // A relative path syncs the current directory.
  const auto cwd = std::filesystem::current_path();
  // The working directory is restored before any assertion, so a failure cannot leave the process
  // inside the temporary directory.
  std::filesystem::current_path(dir_);
  auto relative = rewriteFileDurably("fresh", "r", 0600);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(contentOf(path("fresh")), "r");
}

TEST_F(FilesTest, RewriteLeavesNoTemporaryFileOnFailure) {
  // rename(2) refuses to replace a non-empty directory.
  std::filesystem::create_directories(path("taken/inside"));
  auto renamed = rewriteFileDurably(path("taken"), "data", 0600);
  ASSERT_FALSE(renamed.has_value());
  // The temporary name is the target plus ".tmp-" and a suffix; either ending is accepted because
  // the system may report EISDIR or ENOTEMPTY here.
  EXPECT_TRUE(renamed.error().message().starts_with("rename " + path("taken") + ".tmp-")) << renamed.error().message();
  EXPECT_TRUE(renamed.error().message().ends_with(" " + path("taken") + ": is a directory") ||
              renamed.error().message().ends_with(" " + path("taken") + ": directory not empty"))
      << renamed.error().message();
  // Only the directory remains, so the temporary file was removed after the failed rename.
  EXPECT_EQ(entries(), std::set<std::string>{"taken"});

  auto noDir = rewriteFileDurably(path("missing/file"), "data", 0600);
  ASSERT_FALSE(noDir.has_value());
  EXPECT_TRUE(isNotFound(noDir.error()));

  ASSERT_TRUE(writeFile(path("keys"), "kept\n", 0600).has_value());
  const std::string target = path("keys");
  int result = inChildWithTinyFileLimit([&] {
    auto r = rewriteFileDurably(target, std::string(100, 'k'), 0600);
    if (r.has_value()) return 1;
    return r.error().is(std::errc::file_too_large) ? 0 : 2;
  });
  EXPECT_EQ(result, 0);
  // Neither the failed rewrite nor the one before it left a temporary file, and the original
  // content is intact.
  EXPECT_EQ(entries(), (std::set<std::string>{"keys", "taken"}));
  EXPECT_EQ(contentOf(target), "kept\n");
}

// A fresh open gives a new open file description, and flock locks belong to descriptions, so this
// try conflicts with a lock held through lockDirectory even within the same process. Only
// EWOULDBLOCK counts as busy; any other failure reads as not locked.
bool lockedElsewhere(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

TEST_F(FilesTest, DirectoryLockIsExclusiveUntilDestroyed) {
  EXPECT_FALSE(lockedElsewhere(dir_));
  {
    // The lock must stay held through each move, and only destroying the last owner, `sink`,
    // releases it; moved-from objects release nothing.
    auto lock = lockDirectory(dir_);
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    EXPECT_TRUE(lockedElsewhere(dir_));
    DirectoryLock moved = std::move(*lock);
    EXPECT_TRUE(lockedElsewhere(dir_));
    {
      DirectoryLock sink = std::move(moved);
      EXPECT_TRUE(lockedElsewhere(dir_));
    }
    EXPECT_FALSE(lockedElsewhere(dir_));
  }
  EXPECT_FALSE(lockedElsewhere(dir_));

  auto missing = lockDirectory(path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(isNotFound(missing.error()));
  ASSERT_TRUE(writeFile(path("file"), "", 0600).has_value());
  auto notDir = lockDirectory(path("file"));
  ASSERT_FALSE(notDir.has_value());
  // Locking a regular file fails at open with ENOTDIR.
  EXPECT_EQ(notDir.error().message(), "open " + path("file") + ": not a directory");
}

// Whether /proc/locks lists a lock request of `pid` that is waiting for another holder.
bool waitingInProcLocks(pid_t pid) {
  // In Linux's /proc/locks, a request that is blocked behind another holder is listed with "->".
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // The pid is matched with a space on each side, so pid 12 does not match a line for pid 123.
    if (line.find(" -> FLOCK ") != std::string::npos &&
        line.find(" " + std::to_string(pid) + " ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(FilesTest, SecondProcessWaitsForTheLock) {
  const std::string marker = path("marker");
  // `go` tells the child the parent now holds the lock; `report` carries back what the child read
  // once it got the lock.
  int go[2], report[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(report), 0);
  // The child is forked before the lock is taken: a child forked later would share the holder's
  // open file description, and with it the lock.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    ::close(report[0]);
    char start;
    // The child does not try to lock until the parent holds it, so its attempt has to block.
    if (::read(go[0], &start, 1) != 1) ::_exit(1);
    auto lock = lockDirectory(dir_);
    // Whatever the holder wrote before releasing must be visible once we hold the lock.
    auto seen = lock.has_value() ? readFile(marker) : Result<std::string>(std::string("lock failed"));
    const std::string text = seen.value_or("no marker");
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(report[1]);

  // Kept in an optional so held.reset() releases the lock at a chosen point, after the marker is
  // written.
  auto held = std::make_optional(lockDirectory(dir_));
  ASSERT_TRUE(held->has_value());
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);

  // Proceed once the kernel shows the child queued behind our lock; a child that finished
  // instead never waited.
  bool waiting = false;
  while (!waiting) {
    int status;
    // waitpid with WNOHANG returns 0 while the child still runs; any other result means it
    // finished without ever blocking.
    ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the second locker did not wait";
    waiting = waitingInProcLocks(child);
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The marker is written while the lock is held, so the child can only see "released" if it got
  // the lock after the release.
  ASSERT_TRUE(writeFile(marker, "released", 0600).has_value());
  held.reset();

  std::string got;
  char buffer[64];
  // Reading stops at end of file, which comes when the child exits, because the parent has already
  // closed its copy of the write end.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) got.append(buffer, size_t(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(got, "released");
}

// joinPath leaves exactly one slash at the join ("/data//" + "/host_key" gives "/data/host_key")
// and keeps a leading "./". An empty dir gives the name alone, an empty name gives the dir alone,
// and "//" + "etc" gives "/etc".
TEST(JoinPath, OneSlashBetween) {
  struct Case {
    std::string_view dir, name, joined;
  };
  const Case cases[] = {
      {"/data", "host_key", "/data/host_key"},
      {"/data/", "host_key", "/data/host_key"},
      {"/data//", "/host_key", "/data/host_key"},
      {"data", "host_key", "data/host_key"},
      {"./data", "host_key", "./data/host_key"},
      {"/", "etc", "/etc"},
      {"//", "etc", "/etc"},
      {"", "host_key", "host_key"},
      {"/data", "", "/data"},
      {"/", "", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinPath(c.dir, c.name), c.joined) << c.dir << " + " << c.name;
  }
}

}  // namespace
}  // namespace talvex::base
