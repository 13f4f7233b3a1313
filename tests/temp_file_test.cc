/*
 * Tests the choice of the directory for a temporary file and the making of the file under a name
 * with a random number. ScopedScript fills the shared script object, the getrandom defined here
 * reads its numbers and counts the calls, and tests compare that count with the tries they expect.
 * Without a ScopedScript the numbers come from the kernel. The script is a plain global with no
 * lock, so it serves one test at a time.
 */
#include "atomically/temp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

// The random numbers behind the temporary names, scripted. This program's own
// getrandom stands in for the C library's, so a test can steer the names onto
// files it made.
namespace {

struct RandomScript {
  bool active = false;
  bool unavailable = false;           // fail as before the entropy pool is ready
  std::vector<std::uint32_t> values;  // the last one repeats
  int calls = 0;
};
RandomScript script;

// Scripts the numbers for one scope.
class ScopedScript {
 public:
  // Starts calls again at 0, so a count read later covers this scope alone. Scopes do not nest:
  // the destructor clears the script and does not bring an outer one back.
  explicit ScopedScript(std::vector<std::uint32_t> values, bool unavailable = false) {
    script = RandomScript{true, unavailable, std::move(values), 0};
  }
  ~ScopedScript() { script = RandomScript{}; }
  ScopedScript(const ScopedScript&) = delete;
  ScopedScript& operator=(const ScopedScript&) = delete;
};

}  // namespace

// C linkage and a place outside the unnamed namespace give it the name that calls to getrandom
// look up.
extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  // Only four-byte requests are scripted. Others go to the kernel by system call number, since
  // calling getrandom by name would come back here.
  if (!script.active || length != sizeof(std::uint32_t))
    return ::syscall(SYS_getrandom, buffer, length, flags);
  // Counted before the failure below, so failed calls show in the count too.
  const int call = script.calls++;
  if (script.unavailable) {
    errno = EAGAIN;
    return -1;
  }
  // With {42, 42, 43}, calls 0, 1 and 2 get 42, 42 and 43, and later ones 43. values must not be
  // empty here, or size() - 1 would wrap; the one script without values returns above.
  const size_t index = std::min(static_cast<size_t>(call), script.values.size() - 1);
  std::memcpy(buffer, &script.values[index], sizeof(std::uint32_t));
  return static_cast<ssize_t>(length);
}

namespace {

using atomically::createTempFile;
using atomically::tempDir;
using testutil::listDir;
using testutil::modeOf;
using testutil::namesTempFile;
using testutil::ScopedEnv;
using testutil::ScopedUmask;
using testutil::TempDir;

TEST(TempDir, FromDestination) {
  struct Case {
    const char* destination;
    const char* dir;
  };
  // The answer is what stands before the last slash, cleaned as text: "./a/../b/c" leaves
  // "./a/../b/" and so "b", "dir/" gives "dir", and in "/x/../../y" the second ".." stays at the
  // root. Nothing left means ".".
  const Case cases[] = {
      {"a", "."},          {"/a", "/"},     {"//x//y/z", "/x/y"},
      {"./a/../b/c", "b"}, {"dir/", "dir"}, {"a/b", "a"},
      {"../x", ".."},      {"/", "/"},      {"a/./b/../c/d", "a/c"},
      {"/x/../../y", "/"}, {"./f", "."},
  };
  // The cast gives both entries the type const char*; a bare nullptr next to "" has no common type
  // to deduce.
  for (const char* tmpdir : {static_cast<const char*>(nullptr), ""}) {
    const ScopedEnv env("TMPDIR", tmpdir);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string("TMPDIR ") + (tmpdir ? "empty" : "unset") + ", destination \"" +
                   c.destination + "\"");
      EXPECT_EQ(tempDir(c.destination), c.dir);
    }
  }
  const ScopedEnv env("TMPDIR", "/t");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("TMPDIR=/t, destination \"") + c.destination + "\"");
    EXPECT_EQ(tempDir(c.destination), "/t");
  }
}

TEST(CreateTempFile, GivesDistinctFilesOpenForReadingAndWriting) {
  TempDir dir;
  const ScopedUmask mask(022);
  std::vector<std::string> paths;
  std::vector<sys::Fd> fds;
  for (int i = 0; i < 64; ++i) {
    sys::Fd fd;
    std::string path;
    // A trailing "/" on the directory must not double the separator.
    const std::string where = i % 2 == 0 ? dir.path() : dir.path() + "/";
    ASSERT_FALSE(createTempFile(where, fd, path)) << where;
    EXPECT_TRUE(namesTempFile(path, dir.path() + "/")) << path;
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << path;
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_ACCMODE, O_RDWR) << path;
    paths.push_back(path.substr(dir.path().size() + 1));
    fds.push_back(std::move(fd));
  }
  // adjacent_find sees only neighbours, so equal names must be sorted together; the listing is
  // compared in the same order.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(std::adjacent_find(paths.begin(), paths.end()), paths.end())
      << "a name was handed out twice";
  EXPECT_EQ(listDir(dir.path()), paths);
}

TEST(CreateTempFile, ModeIs0600LessTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // The mode is 0600 with the umask's bits cleared: 0277 takes the owner's write bit and leaves
  // 0400.
  const Case cases[] = {{0, 0600}, {022, 0600}, {077, 0600}, {0277, 0400}, {0777, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("umask 0" + std::to_string(c.umask));
    TempDir dir;
    sys::Fd fd;
    std::string path;
    {
      // The umask belongs to the whole process, so it is changed just for the creation.
      const ScopedUmask mask(c.umask);
      ASSERT_FALSE(createTempFile(dir.path(), fd, path));
    }
    EXPECT_EQ(modeOf(path), c.mode);
    // The descriptor is writable whatever the mode says.
    EXPECT_EQ(::write(fd.get(), "x", 1), 1);
  }
}

TEST(CreateTempFile, RelativeDirectory) {
  TempDir dir;
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  const std::string previous = cwd;
  ::free(cwd);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  sys::Fd fd;
  std::string path;
  const sys::Error error = createTempFile(".", fd, path);
  // Goes back before the result is checked, because a failing ASSERT leaves the test and later
  // ones would run in the wrong directory.
  ASSERT_EQ(::chdir(previous.c_str()), 0);
  ASSERT_FALSE(error) << error.text();
  EXPECT_TRUE(namesTempFile(path, "./")) << path;
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{path.substr(2)});
}

TEST(CreateTempFile, MissingDirectoryIsAnOpenError) {
  TempDir dir;
  sys::Fd fd;
  std::string path;
  const std::string missing = dir / "missing";
  const sys::Error error = createTempFile(missing, fd, path);
  ASSERT_TRUE(error);
  EXPECT_TRUE(namesTempFile(error.text(), "open " + missing + "/",
                            std::string(": ") + std::strerror(ENOENT)))
      << error.text();
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
}

TEST(CreateTempFile, NameIsTheNumberInDecimal) {
  struct Case {
    std::uint32_t number;
    const char* name;
  };
  // No padding and no sign: the last number is the largest of 32 bits and would print as -1 if
  // taken as signed.
  const Case cases[] = {
      {0, "quelvar-0"},
      {7, "quelvar-7"},
      {1000, "quelvar-1000"},
      {4294967295u, "quelvar-4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const ScopedScript numbers({c.number});
    sys::Fd fd;
    std::string path;
    ASSERT_FALSE(createTempFile(dir.path(), fd, path));
    EXPECT_EQ(path, dir / c.name);
    EXPECT_EQ(script.calls, 1);
  }
}

TEST(CreateTempFile, NeverOpensWhatIsAlreadyThere) {
  struct Case {
    const char* name;
    const char* kind;
  };
  const Case cases[] = {
      {"a file", "file"},
      {"a symbolic link to a missing file", "dangling"},
      {"a symbolic link to a file", "link"},
      {"a directory", "directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string taken = dir / "quelvar-42";
    const std::string victim = dir / "victim";
    const std::string kind = c.kind;
    if (kind == "file") {
      testutil::writeFile(taken, "taken", 0600);
    } else if (kind == "directory") {
      ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0);
    } else {
      if (kind == "link") testutil::writeFile(victim, "victim", 0644);
      ASSERT_EQ(::symlink(victim.c_str(), taken.c_str()), 0);
    }
    // Two tries hit the taken name and the third finds 43 free, hence three calls.
    const ScopedScript numbers({42, 42, 43});
    sys::Fd fd;
    std::string path;
    const sys::Error error = createTempFile(dir.path(), fd, path);
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(path, dir / "quelvar-43");
    EXPECT_EQ(script.calls, 3);
    if (kind == "file") {
      EXPECT_EQ(testutil::readFile(taken), "taken");
    } else if (kind == "link") {
      EXPECT_EQ(testutil::readFile(victim), "victim");
    } else if (kind == "dangling") {
      // Opening through the link with O_CREAT would have created victim.
      EXPECT_NE(::access(victim.c_str(), F_OK), 0) << "the link was followed";
    }
  }
}

TEST(CreateTempFile, GivesUpAfter10000TakenNames) {
  TempDir dir;
  testutil::writeFile(dir / "quelvar-9", "taken", 0600);
  // The single value repeats, so each try asks for quelvar-9 and finds it taken.
  const ScopedScript numbers({9});
  sys::Fd fd;
  std::string path;
  const sys::Error error = createTempFile(dir.path(), fd, path);
  ASSERT_TRUE(error);
  EXPECT_EQ(script.calls, 10000);
  EXPECT_TRUE(error.text().starts_with("open " + dir.path() + "/quelvar-")) << error.text();
  EXPECT_TRUE(error.text().ends_with(": file already exists")) << error.text();
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"quelvar-9"});
  EXPECT_EQ(testutil::readFile(dir / "quelvar-9"), "taken");
}

TEST(CreateTempFile, OtherErrorsEndTheAttemptsAtOnce) {
  TempDir dir;
  // The 6 is there for a second try that must not come: ENOENT is no name clash, so one call is
  // counted.
  const ScopedScript numbers({5, 6});
  sys::Fd fd;
  std::string path;
  const sys::Error error = createTempFile(dir / "missing", fd, path);
  ASSERT_TRUE(error);
  EXPECT_EQ(script.calls, 1);
  EXPECT_EQ(error.text(), "open " + dir.path() + "/missing/quelvar-5: " + std::strerror(ENOENT));
}

TEST(CreateTempFile, WorksBeforeTheEntropyPoolIsReady) {
  TempDir dir;
  const ScopedScript numbers({}, true);
  std::vector<std::string> names;
  std::vector<sys::Fd> fds;
  for (int i = 0; i < 8; ++i) {
    sys::Fd fd;
    std::string path;
    ASSERT_FALSE(createTempFile(dir.path(), fd, path));
    EXPECT_TRUE(namesTempFile(path, dir.path() + "/")) << path;
    names.push_back(path.substr(dir.path().size() + 1));
    fds.push_back(std::move(fd));
  }
  // At least one failed call per file is expected; where the number then comes from is left open,
  // but the eight names must differ to match the listing.
  EXPECT_GE(script.calls, 8);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(listDir(dir.path()), names);
}

}  // namespace
