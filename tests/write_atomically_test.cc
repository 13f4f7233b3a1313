/*
 * Runs writeAtomically against real temporary directories and checks what is left on disk: the
 * complete new content after success, the previous state after an error, and no temporary file
 * either way. Each test sets or clears TMPDIR before the call, since that decides where the
 * temporary file goes, and passes a body that writes through a Stream. Several bodies also look
 * into the directory while they run, because the temporary file can be seen under its own name
 * only then. What they record is checked after the call, and expected error texts are built from
 * it.
 */
#include "atomically/write_atomically.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

using atomically::BodyWriter;
using atomically::Stream;
using atomically::writeAtomically;
using testutil::listDir;
using testutil::modeOf;
using testutil::namesTempFile;
using testutil::randomBytes;
using testutil::readFile;
using testutil::ScopedEnv;
using testutil::ScopedUmask;
using testutil::TempDir;
using testutil::tempFilePaths;
using testutil::writeFile;

// The returned body owns its text, so it outlives the argument, and it only reads that text, so
// the same body can be run several times, as ContentRoundTrips does for plain and gzip output.
BodyWriter writing(std::string text) {
  return [text = std::move(text)](Stream& out) { return out.write(text); };
}

// Neither the replaced file's mode nor the umask may show in the result. Only the temporary file
// feels the umask while the body runs.
TEST(WriteAtomically, ReplacesWithMode0644WhateverTheUmask) {
  struct Case {
    std::optional<mode_t> oldMode;  // no previous file when unset
    mode_t umask;
    // This is 0600 less the umask's bits: umask 0277 leaves 0400, and 0777 leaves 0. Mode 0 does
    // no harm to the write, as permissions are checked when a file is opened, not on each write.
    mode_t whileWriting;
  };
  const Case cases[] = {
      {std::nullopt, 022, 0600}, {0600, 022, 0600},  {0755, 077, 0600},
      {0444, 077, 0600},         {0644, 0277, 0400}, {std::nullopt, 0777, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("old mode " + (c.oldMode ? std::to_string(*c.oldMode) : "none") + ", umask 0" +
                 std::to_string(c.umask));
    TempDir dir;
    const ScopedEnv env("TMPDIR", nullptr);
    const std::string destination = dir / "links.json.gz";
    // Created before the umask under test is set, so that the old mode is not cut by it.
    if (c.oldMode) writeFile(destination, "old content", *c.oldMode);
    std::vector<std::string> seen;
    // A value no case expects: if the body does not find exactly one temporary file, the mode
    // check fails too.
    mode_t modeSeen = 07777;
    sys::Error error;
    {
      // The umask belongs to the whole process, so it is changed for this one call and put back
      // before the checks.
      const ScopedUmask mask(c.umask);
      error = writeAtomically(destination, false, [&](Stream& out) {
        seen = tempFilePaths(dir.path());
        if (seen.size() == 1) modeSeen = modeOf(seen[0]);
        return out.write("new content");
      });
    }
    ASSERT_FALSE(error) << error.text();
    ASSERT_EQ(seen.size(), 1u) << "one temporary file in the destination's directory";
    EXPECT_TRUE(namesTempFile(seen[0], dir.path() + "/")) << seen[0];
    EXPECT_EQ(modeSeen, c.whileWriting);
    EXPECT_EQ(readFile(destination), "new content");
    EXPECT_EQ(modeOf(destination), 0644u);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"links.json.gz"});
  }
}

// The body's own error must come back word for word, whether its data was still in memory or
// already in the temporary file.
TEST(WriteAtomically, FailingBodyLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool compress;
    std::string written;  // before the failure
  };
  // Random bytes hardly compress, so 300000 of them cannot all wait inside the compressor, while a
  // few bytes may not have reached the file at all when the body fails.
  const Case cases[] = {
      {"plain, nothing written", false, ""},
      {"plain, a little written", false, "partial"},
      {"plain, more than the buffer written", false, randomBytes(100000, 1)},
      {"gzip, nothing written", true, ""},
      {"gzip, a little written", true, "partial"},
      {"gzip, much written", true, randomBytes(300000, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const ScopedEnv env("TMPDIR", nullptr);
    const std::string destination = dir / "out";
    // Mode 0640 differs from the 0644 of a successful write, so a replaced file or a changed mode
    // would be noticed even if the bytes were the same.
    writeFile(destination, "previous bytes\n", 0640);
    const sys::Error error = writeAtomically(destination, c.compress, [&](Stream& out) {
      if (sys::Error e = out.write(c.written)) return e;
      return sys::Error::failure("encode: the body broke");
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error.text(), "encode: the body broke");
    EXPECT_EQ(readFile(destination), "previous bytes\n");
    EXPECT_EQ(modeOf(destination), 0640u);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"out"});
  }
}

// Restores the file-size limit and the disposition of SIGXFSZ.
class ScopedFileSizeLimit {
 public:
  // By default SIGXFSZ ends a process that writes past the limit. It is ignored before the limit
  // drops, so that the write fails with EFBIG instead.
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without privileges.
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  // The limit goes back first: with the old signal disposition and the low limit together, a write
  // in between could end the process.
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }
  // A copy would restore the limit and the handler a second time, perhaps in the middle of another
  // scope.
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
  bool ok_ = false;
};

TEST(WriteAtomically, WriteErrorIsReturnedAndTheTemporaryFileRemoved) {
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "gzip" : "plain");
    TempDir dir;
    const ScopedEnv env("TMPDIR", nullptr);
    const std::string destination = dir / "out";
    writeFile(destination, "previous");
    // Longer than the compressor may hold back, so the failure must reach
    // the body writer before it is done.
    const std::string body = randomBytes(8 << 20, 3);
    // Recorded by the body, because the error text names the temporary file and its name is not
    // known beforehand.
    std::string tempPath;
    sys::Error error;
    bool bodyOk = false;
    {
      // The limit holds for every file this process writes, so the block ends before the checks.
      // The body's 8 MiB are far beyond these 64 KiB, even when compressed.
      const ScopedFileSizeLimit limit(64 * 1024);
      ASSERT_TRUE(limit.ok());
      error = writeAtomically(destination, compress, [&](Stream& out) {
        const std::vector<std::string> seen = tempFilePaths(dir.path());
        if (seen.size() == 1) tempPath = seen[0];
        // Many small writes, as an encoder might make.
        for (size_t i = 0; i < body.size(); i += 1000) {
          // The last piece is shorter: 8388608 bytes make 8388 pieces of 1000 and one of 608,
          // which substr cuts by itself.
          if (sys::Error e = out.write(std::string_view(body).substr(i, 1000))) return e;
        }
        // Reached only if no write reported the failure, that is, if it came up no earlier than
        // the final flush.
        bodyOk = true;
        return sys::Error();
      });
    }
    ASSERT_TRUE(error);
    EXPECT_FALSE(bodyOk) << "the failure reached the body writer";
    EXPECT_EQ(error.text(), "write " + tempPath + ": " + std::strerror(EFBIG));
    EXPECT_EQ(readFile(destination), "previous");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"out"});
  }
}

TEST(WriteAtomically, TmpdirChoosesWhereTheTemporaryFileGoes) {
  struct Case {
    const char* name;
    std::optional<std::string> tmpdir;  // "OTHER" stands for a second directory
    bool inOther;
  };
  const Case cases[] = {
      {"TMPDIR unset", std::nullopt, false},
      {"TMPDIR empty", "", false},
      {"TMPDIR set", "OTHER", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, other;
    // The second directory's path is known only once it exists, so the table holds a placeholder
    // that is replaced here.
    const std::optional<std::string> value =
        c.tmpdir && *c.tmpdir == "OTHER" ? std::optional(other.path()) : c.tmpdir;
    const ScopedEnv env("TMPDIR", value ? value->c_str() : nullptr);
    const std::string destination = dir / "out";
    std::vector<std::string> inDir, inOther;
    const sys::Error error = writeAtomically(destination, true, [&](Stream& out) {
      inDir = tempFilePaths(dir.path());
      inOther = tempFilePaths(other.path());
      return out.write("x");
    });
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(inDir.size(), c.inOther ? 0u : 1u);
    EXPECT_EQ(inOther.size(), c.inOther ? 1u : 0u);
    EXPECT_EQ(testutil::gunzip(readFile(destination)), "x");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"out"});
    EXPECT_EQ(listDir(other.path()), std::vector<std::string>{});
  }
}

// A rename cannot cross file systems, so the body runs in full and the error comes only at the
// end. The destination must stay as it was, and the file in the other directory must be gone.
TEST(WriteAtomically, TmpdirOnAnotherFileSystemIsACrossDeviceError) {
  TempDir dir;
  const testutil::OtherFileSystemDir other(dir.path());
  if (other.path().empty()) GTEST_SKIP() << "no second writable file system";
  const std::string& elsewhere = other.path();

  const ScopedEnv env("TMPDIR", elsewhere.c_str());
  const std::string destination = dir / "out";
  writeFile(destination, "previous");
  std::vector<std::string> seen;
  const sys::Error error = writeAtomically(destination, true, [&](Stream& out) {
    seen = tempFilePaths(elsewhere);
    return out.write("new");
  });
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.text(), "rename " + seen[0] + " " + destination + ": " + std::strerror(EXDEV));
  EXPECT_EQ(listDir(elsewhere), std::vector<std::string>{});
  EXPECT_EQ(readFile(destination), "previous");
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"out"});
}

// The rename acts on the name itself and does not follow a link there, so whatever the link
// pointed to keeps its content.
TEST(WriteAtomically, SymbolicLinkDestinationIsReplacedItself) {
  struct Case {
    const char* name;
    const char* target;  // relative to the test directory
    bool targetIsDir;
  };
  const Case cases[] = {
      {"link to a file", "target", false},
      {"link to a directory", "target.d", true},
      {"dangling link", "nowhere", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const ScopedEnv env("TMPDIR", nullptr);
    const std::string target = dir / c.target;
    if (c.targetIsDir)
      writeFile(target + "/inside", "inside");
    else if (std::string(c.target) != "nowhere")
      writeFile(target, "target bytes");
    const std::string destination = dir / "out";
    ASSERT_EQ(::symlink(target.c_str(), destination.c_str()), 0) << std::strerror(errno);

    const sys::Error error = writeAtomically(destination, false, writing("new"));
    ASSERT_FALSE(error) << error.text();
    struct stat info;
    // With stat in place of lstat the link would be followed, and a link to a regular file would
    // pass the check below without having been replaced.
    ASSERT_EQ(::lstat(destination.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "the link itself is replaced";
    EXPECT_EQ(readFile(destination), "new");
    if (c.targetIsDir) {
      EXPECT_EQ(listDir(target), std::vector<std::string>{"inside"});
      EXPECT_EQ(readFile(target + "/inside"), "inside");
    } else if (std::string(c.target) != "nowhere") {
      EXPECT_EQ(readFile(target), "target bytes");
    } else {
      EXPECT_NE(::access(target.c_str(), F_OK), 0) << "nothing created at the link's target";
    }
    EXPECT_TRUE(tempFilePaths(dir.path()).empty());
  }
}

// The rename system call reports EISDIR for a file put over a directory, yet the text expected
// here carries EEXIST, for an empty directory as for a full one.
TEST(WriteAtomically, DirectoryDestinationFailsWithFileExists) {
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty directory" : "directory with a file");
    TempDir dir;
    const ScopedEnv env("TMPDIR", nullptr);
    const std::string destination = dir / "out";
    if (empty)
      ASSERT_EQ(::mkdir(destination.c_str(), 0755), 0);
    else
      writeFile(destination + "/kept", "kept");
    std::vector<std::string> seen;
    const sys::Error error = writeAtomically(destination, true, [&](Stream& out) {
      seen = tempFilePaths(dir.path());
      return out.write("[]\n");
    });
    // One temporary file seen means that the body ran: a directory is refused only at the rename,
    // unlike the special files in the next test.
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.text(), "rename " + seen[0] + " " + destination + ": " + std::strerror(EEXIST));
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"out"});
    EXPECT_EQ(listDir(destination),
              empty ? std::vector<std::string>{} : std::vector<std::string>{"kept"});
    EXPECT_EQ(modeOf(destination), 0755u);
  }
}

// A regular file put in place of a device (-output /dev/null, run as root),
// a FIFO or a socket would replace it: refused before anything is written.
TEST(WriteAtomically, DestinationOfAnotherKindIsRefusedBeforeTheBody) {
  using testutil::SpecialFile;
  for (const SpecialFile kind :
       {SpecialFile::kFifo, SpecialFile::kSocket, SpecialFile::kCharacterDevice}) {
    SCOPED_TRACE(testutil::describe(kind));
    TempDir dir;
    const ScopedEnv env("TMPDIR", nullptr);
    const std::string destination = dir / "out";
    // Some kinds may be impossible to create here, a device without privileges for instance. Such
    // a kind is reported and passed over, and the loop goes on to the others, which GTEST_SKIP
    // would not do.
    if (const std::string why = testutil::makeSpecialFile(kind, destination); !why.empty()) {
      std::cout << "skipped " << testutil::describe(kind) << ": " << why << "\n";
      continue;
    }
    bool called = false;
    const sys::Error error = writeAtomically(destination, true, [&](Stream&) {
      called = true;
      return sys::Error();
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error.text(), "open " + destination + ": not a regular file");
    EXPECT_FALSE(called);
    EXPECT_TRUE(testutil::isSpecialFile(kind, destination)) << "it was replaced";
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"out"});
  }
}

// Creating the temporary file is what fails, so the error names that file. Its name varies, hence
// the match on what stands before and after it. The missing directory must not be created.
TEST(WriteAtomically, MissingDirectoryFailsBeforeTheBody) {
  TempDir dir;
  const ScopedEnv env("TMPDIR", nullptr);
  const std::string missing = dir / "missing";
  bool called = false;
  const sys::Error error = writeAtomically(missing + "/out", true, [&](Stream&) {
    called = true;
    return sys::Error();
  });
  ASSERT_TRUE(error);
  EXPECT_FALSE(called);
  EXPECT_TRUE(namesTempFile(error.text(), "open " + missing + "/",
                            std::string(": ") + std::strerror(ENOENT)))
      << error.text();
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
}

// Feeds body in pieces of 1 to 97 bytes, then appends one huge write.
BodyWriter smallThenHuge(const std::string& small, const std::string& huge) {
  // Both strings are captured by reference and must outlive the body; copying several MiB into
  // each copy of it is avoided.
  return [&small, &huge](Stream& out) {
    size_t i = 0;
    // Sizes run 1, 2, up to 97, then 97 % 97 + 1 gives 1 again. One cycle is 4753 bytes, so pieces
    // meet the edge of a 4096-byte buffer at ever different offsets.
    for (size_t piece = 1; i < small.size(); piece = piece % 97 + 1) {
      const size_t n = std::min(piece, small.size() - i);
      if (sys::Error e = out.write(std::string_view(small).substr(i, n))) return e;
      i += n;
    }
    return out.write(huge);
  };
}

TEST(WriteAtomically, ContentRoundTrips) {
  const std::string small = randomBytes(3 << 20, 4);
  // The text repeats and compresses well, but each MiB shifts its characters by one more, so a
  // lost or swapped MiB shows. At i = 1048576, i % 6 is 4, and 's' + 1 gives 't'.
  std::string huge(6 << 20, '\0');
  for (size_t i = 0; i < huge.size(); ++i)
    huge[i] = static_cast<char>("links\n"[i % 6] + (i >> 20));
  struct Case {
    const char* name;
    std::string content;
    BodyWriter body;
  };
  const Case cases[] = {
      {"empty", "", writing("")},
      {"one byte", "\n", writing("\n")},
      {"exactly the buffer", std::string(4096, 'b'), writing(std::string(4096, 'b'))},
      {"every byte value", randomBytes(777, 5), writing(randomBytes(777, 5))},
      {"several MiB in small writes and one huge write", small + huge, smallThenHuge(small, huge)},
  };
  for (const Case& c : cases) {
    for (const bool compress : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (compress ? ", gzip" : ", plain"));
      TempDir dir;
      const ScopedEnv env("TMPDIR", nullptr);
      const std::string destination = dir / "out";
      const sys::Error error = writeAtomically(destination, compress, c.body);
      ASSERT_FALSE(error) << error.text();
      const std::string bytes = readFile(destination);
      // The least size of 20 is a 10-byte header, 2 bytes for an empty final block and an 8-byte
      // trailer.
      if (compress) {
        // A complete member even for an empty body: header, final block, trailer.
        ASSERT_GE(bytes.size(), 20u);
        // The length is given because the literal contains zero bytes, and the string would
        // otherwise end at the first.
        EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\x02\xff", 10));
        // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both strings on failure, here
        // up to 9 MiB each.
        EXPECT_TRUE(testutil::gunzip(bytes) == c.content) << "decompressed content differs";
      } else {
        EXPECT_TRUE(bytes == c.content) << "content differs, " << bytes.size() << " bytes";
      }
      EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"out"});
    }
  }
}

// Both calls must succeed, and either content may win, but never a mixture. From the second round
// on, the writers also replace an existing file.
TEST(WriteAtomically, ConcurrentWritersLeaveOneCompleteFile) {
  TempDir dir;
  const ScopedEnv env("TMPDIR", nullptr);
  const std::string destination = dir / "out";
  // The two contents differ in length, 1 MiB against 1.5 MiB, and in how far they compress, so a
  // file mixed from both could not pass for either.
  const std::string first = randomBytes(1 << 20, 6);
  const std::string second = std::string(3 << 19, 's');
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each thread sets its own element, and both are read only after the joins, so no lock is
    // needed.
    sys::Error errors[2];
    std::thread a([&] { errors[0] = writeAtomically(destination, true, writing(first)); });
    std::thread b([&] { errors[1] = writeAtomically(destination, true, writing(second)); });
    a.join();
    b.join();
    EXPECT_FALSE(errors[0]) << errors[0].text();
    EXPECT_FALSE(errors[1]) << errors[1].text();
    const std::string content = testutil::gunzip(readFile(destination));
    EXPECT_TRUE(content == first || content == second)
        << "neither complete file, " << content.size() << " bytes";
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"out"});
  }
}

}  // namespace
