/*
 * Tests LineReader in three areas: the cap on line length, lines cut anywhere by the chunks it
 * reads, and the ways a stream can end or fail. The file tests write a log, run it through
 * distillWith and compare the records and the error. The ReadLines tests pass a descriptor to
 * readLines, and those that expect records turn each line handed on into links with distillLine.
 * Several tests repeat the same input with different chunk sizes, which must not change the
 * result. Readers are also reused from one file to the next, so that anything left over from an
 * earlier read would show.
 */
#include "piuparts/distill/line_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "distill_fixtures.h"
#include "piuparts/distill/distill_line.h"
#include "testutil.h"

namespace {

using piuparts::distillFile;
using piuparts::LineReader;
using piuparts::link;
using piuparts::LinkView;
using testutil::Distilled;
using testutil::distillWith;
using testutil::kAfter;
using testutil::kAfterLine;
using testutil::kBefore;
using testutil::kBeforeLine;

// The line buffer's limit: a line must be at least one byte shorter.
constexpr size_t kCap = 5'242'880;

std::string repeat(std::string_view piece, size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i)
    s += piece;
  return s;
}

// ---------------------------------------------------------------------------
// The line cap.

const link kBig{"big", "/usr/bin/big", "/usr/lib/big"};
// Yields kBig: the link is the first word after --install and the target the third. It has no line
// end, so that lineOfLength can place it anywhere in a line.
const std::string kBigLine =
    "LOG-ALTERNATIVES: dpkg=big: piuparts=big=1: /usr/bin/update-alternatives --install "
    "/usr/bin/big big /usr/lib/big 50";

// A line of exactly `length` bytes of the given kind.
enum class Kind {
  kAlternativesPaddedAtEnd,
  kAfterBlanks,
  kAfterWideSpaces,
  kOrdinary,
  kBlank,
  kBlankThenPartialPrefix,
  kBlankThenPartialSpace,
};

// The length must be no smaller than the fixed text of the kind, or the unsigned subtractions wrap
// around.
std::string lineOfLength(Kind kind, size_t length) {
  switch (kind) {
    case Kind::kAlternativesPaddedAtEnd: {
      // The space keeps the padding apart from the priority, as a word of its own.
      const std::string head = kBigLine + " ";
      return head + std::string(length - head.size(), 'y');
    }
    case Kind::kAfterBlanks:
      return std::string(length - kBigLine.size(), ' ') + kBigLine;
    case Kind::kAfterWideSpaces: {
      const size_t room = length - kBigLine.size();
      // U+3000 takes three bytes, so up to two plain spaces make up the remainder: room for 8
      // bytes becomes 2 spaces and 2 wide ones.
      return std::string(room % 3, ' ') + repeat("\xe3\x80\x80", room / 3) + kBigLine;
    }
    case Kind::kOrdinary:
      return std::string(length, 'x');
    case Kind::kBlank:
      return std::string(length, ' ');
    case Kind::kBlankThenPartialPrefix:
      // The 7 is the size of "LOG-ALT".
      return std::string(length - 7, ' ') + "LOG-ALT";
    case Kind::kBlankThenPartialSpace:
      // These are the first two of the three bytes of U+3000.
      return std::string(length - 2, ' ') + "\xe3\x80";
  }
  // The switch covers every enumerator and has no default, so a new one left out of it would end
  // up here and give an empty line.
  return {};
}

// The long line is always the second, after one that yields kBefore. A refused line ends the read:
// its own record and that of the line after it must be missing, while kBefore stays.
TEST(LineCap, LongestLineIsReadOneByteMoreIsRefused) {
  testutil::TempDir dir;
  const struct {
    const char* name;
    Kind kind;
    bool record;  // whether the long line yields kBig
  } kinds[] = {
      {"alternatives line padded at its end", Kind::kAlternativesPaddedAtEnd, true},
      {"alternatives line after leading blanks", Kind::kAfterBlanks, true},
      {"alternatives line after leading U+3000", Kind::kAfterWideSpaces, true},
      {"ordinary line", Kind::kOrdinary, false},
      {"white-space line", Kind::kBlank, false},
      // The line's last bytes cannot be told apart until the next byte or the end.
      {"white space, then the start of the prefix", Kind::kBlankThenPartialPrefix, false},
      {"white space, then the start of U+3000", Kind::kBlankThenPartialSpace, false},
  };
  // The ending follows the line's `length` bytes; a "\r" in it counts towards the length.
  const struct {
    const char* name;
    const char* ending;
    bool last;  // no line follows
  } endings[] = {
      {"\\n", "\n", false},
      {"\\r\\n", "\r\n", false},
      {"end of file", "", true},
      {"\\r at the end of file", "\r", true},
  };
  // Chunks much smaller than a line, the usual size, and the largest.
  std::vector<std::unique_ptr<LineReader>> readers;
  // These three readers serve all 56 files. As the refused length comes second for each ending,
  // nearly every accepted file is read by a reader that has just refused a line.
  readers.push_back(std::make_unique<LineReader>(64));
  readers.push_back(std::make_unique<LineReader>());
  readers.push_back(std::make_unique<LineReader>(LineReader::kMaxChunk));

  const std::string path = dir / "big.log";
  for (const auto& kind : kinds) {
    for (const auto& ending : endings) {
      // The longest accepted length, 5242879, and the shortest refused one, 5242880.
      for (const size_t length : {kCap - 1, kCap}) {
        const bool fits = length < kCap;
        // The filler gives up one byte for a "\r", so that the line has the wanted length with it
        // included; the "\n" is not counted.
        const size_t crs = std::string_view(ending.ending).starts_with("\r") ? 1 : 0;
        std::string content = kBeforeLine + lineOfLength(kind.kind, length - crs) + ending.ending;
        if (!ending.last) content += kAfterLine;
        testutil::writeFile(path, content);

        std::vector<link> expected = {kBefore};
        // Built in file order, as the comparison with the records is by position.
        if (fits && kind.record) expected.push_back(kBig);
        if (fits && !ending.last) expected.push_back(kAfter);

        for (const auto& reader : readers) {
          SCOPED_TRACE(std::string(kind.name) + ", ending " + ending.name + ", " +
                       std::to_string(length) + " bytes");
          const Distilled got = distillWith(*reader, path);
          EXPECT_EQ(got.records, expected);
          if (fits) {
            EXPECT_FALSE(got.error) << got.error.text();
          } else {
            ASSERT_TRUE(got.error);
            // The number in the message is kCap - 1, written out here, so it has to change along
            // with kCap.
            EXPECT_EQ(got.error.text(),
                      "read " + path + ": line 2 is too long (more than 5242879 bytes)");
          }
        }
      }
    }
  }
}

// The second file's first line has no prefix and yields nothing on its own. A record from it would
// mean that bytes of the refused line were still in the buffer.
TEST(LineCap, ReaderIsReusableAfterARefusedLine) {
  testutil::TempDir dir;
  // Cut while it holds part of an alternatives line.
  testutil::writeFile(dir / "long.log",
                      kBeforeLine + lineOfLength(Kind::kAlternativesPaddedAtEnd, kCap + 10));
  // Joined to what the reader held, the first line would make a record.
  testutil::writeFile(dir / "next.log", "--slave /usr/bin/s s /usr/lib/s\n" + kAfterLine);

  // With chunks of 64 bytes the long line arrives over many reads, so the reader is deep inside it
  // when the cap is hit.
  LineReader reader(64);
  const Distilled first = distillWith(reader, dir / "long.log");
  EXPECT_EQ(first.error.text(),
            "read " + dir / "long.log" + ": line 2 is too long (more than 5242879 bytes)");
  // Records from lines before the refused one are still delivered.
  EXPECT_EQ(first.records, std::vector<link>{kBefore});
  const Distilled second = distillWith(reader, dir / "next.log");
  EXPECT_FALSE(second.error) << second.error.text();
  EXPECT_EQ(second.records, std::vector<link>{kAfter});
}

// ---------------------------------------------------------------------------
// Lines cut anywhere by the reader's chunks.

struct Fixture {
  const char* name;
  std::string content;
  // The expected records, in the order of their lines; one line can give several, one for
  // --install and one for each --slave.
  std::vector<link> records;
};

// The mixed log sets lines that count beside lines that nearly do. Leading blanks, tabs, U+00A0,
// U+1680, U+2028, U+205F and U+3000 are skipped, and white space after the target is dropped. No
// record comes from a prefix without its final space, after U+200B, after other text, after a "\r"
// inside a line, or after a stray part of a multi-byte character. Other entries end the file
// inside the white space, inside the prefix or right after it, where nothing may be made up from
// the part that is there.
std::vector<Fixture> fixtures() {
  return {
      {"mixed log",
       "0m0.0s INFO: piuparts version 1.1.7 starting up.\n"
       "  LOG-ALTERNATIVES: dpkg=a: piuparts=a=1: /usr/bin/update-alternatives --install "
       "/usr/bin/a a /etc/alt/a 10 --slave /usr/share/man/man1/a.1.gz a.1.gz /etc/alt/a.1.gz\r\n"
       "\xe3\x80\x80\xc2\xa0\xe2\x80\xa8LOG-ALTERNATIVES: dpkg=b: piuparts=b=1: --install /b b "
       "/tb 5\n"
       "LOG-ALTERNATIVES:dpkg=x: piuparts=x=1: --install /x x /tx 1\n"
       "\n"
       "LOG-ALTERNATIVE\n"
       "\xe2\x80\x8bLOG-ALTERNATIVES: dpkg=z: piuparts=z=1: --install /z z /tz 1\n"
       "\t\xe1\x9a\x80\xe2\x81\x9fLOG-ALTERNATIVES: dpkg=c: piuparts=c=1: --install /c c "
       "/tc\xe2\x81\x9f\r\n"
       "0m1.0s DUMP: LOG-ALTERNATIVES: dpkg=y: piuparts=y=1: --install /y y /ty 1\n"
       "(Reading database ... 5%\rLOG-ALTERNATIVES: dpkg=u: piuparts=u=1: --install /u u /tu 1\n"
       "\xc2LOG-ALTERNATIVES: dpkg=w: piuparts=w=1: --install /w w /tw 1\n"
       "\xe3\x80LOG-ALTERNATIVES: dpkg=v: piuparts=v=1: --install /v v /tv 1\n"
       "   LOG-ALTERNATIVES: dpkg=d: piuparts=d=1: --install /d d /td 1",
       {{"a", "/usr/bin/a", "/etc/alt/a"},
        {"a", "/usr/share/man/man1/a.1.gz", "/etc/alt/a.1.gz"},
        {"b", "/b", "/tb"},
        {"c", "/c", "/tc"},
        {"d", "/d", "/td"}}},
      {"CRLF file",
       "0m0.1s DEBUG: Starting command\r\n"
       "  LOG-ALTERNATIVES: dpkg=e: piuparts=e=1: --install /e e /te 1\r\n"
       "\r\n"
       "  LOG-ALTERNATIVES: dpkg=f: piuparts=f=1: --slave /f f /tf\r\n",
       {{"e", "/e", "/te"}, {"f", "/f", "/tf"}}},
      {"last line ends in \\r",
       "x\nLOG-ALTERNATIVES: dpkg=g: piuparts=g=1: --install /g g /tg\r",
       {{"g", "/g", "/tg"}}},
      {"last line without \\n right after the target",
       "LOG-ALTERNATIVES: dpkg=h: piuparts=h=1: --install /h h /th",
       {{"h", "/h", "/th"}}},
      {"only newlines", "\n\n\n\n\n", {}},
      {"empty file", "", {}},
      {"a line of \\r alone", "\r\n\r", {}},
      {"ends inside leading white space",
       "LOG-ALTERNATIVES: dpkg=i: piuparts=i=1: --install /i i /ti 1\n   \xe3\x80",
       {{"i", "/i", "/ti"}}},
      {"ends inside the prefix",
       "LOG-ALTERNATIVES: dpkg=j: piuparts=j=1: --install /j j /tj 1\n  LOG-ALTERN",
       {{"j", "/j", "/tj"}}},
      {"ends right after the prefix", "\xc2\xa0LOG-ALTERNATIVES: ", {}},
      {"prefix cut by a line end",
       "LOG-ALTERNA\nTIVES: dpkg=k: piuparts=k=1: --install /k k /tk 1\n",
       {}},
      {"white-space lines around a record",
       "\n \n\t\r\n\xe3\x80\x80\n\xe2\x80\xa9LOG-ALTERNATIVES: dpkg=l: piuparts=l=1: --install /l "
       "l "
       "/tl 1\n\n\r\n",
       {{"l", "/l", "/tl"}}},
      {"no alternatives lines",
       "Start: 2024-01-01 00:00:00 UTC\n"
       "0m39.5s INFO: PASS: All tests.\n"
       "update-alternatives: using /usr/bin/x to provide /usr/bin/y (y) in auto mode\n",
       {}},
  };
}

TEST(LineReaderChunks, EverySplitPointGivesTheSameRecords) {
  testutil::TempDir dir;
  // The constructor raises tiny chunk sizes to its minimum: these still work.
  std::vector<size_t> chunkSizes = {1, 7};
  // From 64 to 200 the chunk boundaries fall at different places in each run, and also drift
  // through the file as it is read.
  for (size_t size = 64; size <= 200; ++size)
    chunkSizes.push_back(size);
  std::vector<std::unique_ptr<LineReader>> readers;
  readers.reserve(chunkSizes.size() + 1);
  for (const size_t size : chunkSizes)
    readers.push_back(std::make_unique<LineReader>(size));
  // The default reader comes last, one past the end of chunkSizes; the failure message relies on
  // that to name it.
  readers.push_back(std::make_unique<LineReader>());

  const std::string path = dir / "x.log";
  for (const Fixture& f : fixtures()) {
    // A leading line of every length up to the smallest chunk moves every
    // byte of the fixture across every chunk boundary.
    for (size_t pad = 0; pad < 64; ++pad) {
      // The newline is part of the count: a pad of 1 is an empty line, a pad of 5 is "pppp" and a
      // newline, and a pad of 0 adds no line at all.
      const std::string padLine = pad == 0 ? "" : std::string(pad - 1, 'p') + "\n";
      testutil::writeFile(path, padLine + f.content);
      for (size_t r = 0; r < readers.size(); ++r) {
        const Distilled got = distillWith(*readers[r], path);
        // Checked by hand, so that the long message is built only on a failure.
        if (got.records == f.records && !got.error) continue;
        ADD_FAILURE() << f.name << ", leading line of " << pad << " bytes, chunk size "
                      << (r < chunkSizes.size() ? std::to_string(chunkSizes[r]) : "default")
                      << ": error " << ::testing::PrintToString(got.error.text()) << "\n got "
                      << ::testing::PrintToString(got.records) << "\n want "
                      << ::testing::PrintToString(f.records);
        // Stops at the first mismatch, since one fault would otherwise be reported for thousands
        // of combinations.
        return;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Reading to the end, and read errors.

TEST(ReadLines, ReadErrorOnADirectory) {
  testutil::TempDir dir;
  // Opening a directory for reading succeeds; only the read itself fails, with EISDIR.
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LineReader reader;
  int candidates = 0;
  // The name "logs/d" differs from the real path on purpose of the check below: the error text
  // must carry the name passed in. The descriptor stays with the caller, who closes it.
  const sys::Error error =
      reader.readLines(fd, "logs/d", [&candidates](std::string_view) { ++candidates; });
  ::close(fd);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.text(), std::string("read logs/d: ") + std::strerror(EISDIR));
  EXPECT_EQ(candidates, 0);
}

TEST(ReadLines, TextBeforeAReadErrorIsHandledAsALastLine) {
  // A non-blocking pipe with nothing more in it fails the next read with
  // EAGAIN: a read error that comes after some text.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  // The second line has no newline, so only the handling of leftover text after the failed read
  // can deliver it.
  const std::string content =
      "LOG-ALTERNATIVES: dpkg=p: piuparts=p=1: --install /a a /b 1\n"
      "  LOG-ALTERNATIVES: dpkg=q: piuparts=q=1: --slave /c c /d";
  for (const size_t chunk : {size_t{64}, LineReader::kDefaultChunk}) {
    SCOPED_TRACE("chunk size " + std::to_string(chunk));
    // The text is far smaller than a pipe's capacity, so this write completes although nobody is
    // reading yet. Each pass drains the pipe, and the next starts with it empty.
    ASSERT_EQ(::write(fds[1], content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    LineReader reader(chunk);
    std::vector<link> records;
    // The write end must still be open here: with no writer left, read would return 0 for the end
    // of the file instead of failing with EAGAIN.
    const sys::Error error =
        reader.readLines(fds[0], "pipe.log", [&records](std::string_view line) {
          piuparts::distillLine(
              line, [&records](const LinkView& v) { records.push_back(piuparts::toLink(v)); });
        });
    ASSERT_TRUE(error);
    EXPECT_EQ(error.text(), std::string("read pipe.log: ") + std::strerror(EAGAIN));
    const std::vector<link> expected = {{"p", "/a", "/b"}, {"q", "/c", "/d"}};
    // Both records must be there in spite of the error, the second one from the unfinished line.
    EXPECT_EQ(records, expected);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ReadLines, ShortReadsAreNotTheEnd) {
  // Each piece reaches the reader alone: a blocking pipe's read returns what
  // is there, and the next piece is written only once the reader has handed
  // on the line that ends the one before. Only read's 0 ends the file.
  const std::vector<std::string> pieces = {
      "LOG-ALTERNATIVES: dpkg=p: piuparts=p=1: --install /a a /b 1\n",
      "  LOG-ALTERNATIVES: dpkg=q: piuparts=q=1: --slave /c c /d\n",
      "LOG-ALTERNATIVES: dpkg=r: piuparts=r=1: --slave /e e /f",
  };
  for (const size_t chunk : {size_t{64}, LineReader::kDefaultChunk}) {
    SCOPED_TRACE("chunk size " + std::to_string(chunk));
    int fds[2];
    // Blocking, unlike the pipe in the test above: an empty pipe makes the reader wait rather than
    // fail.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::mutex mutex;
    std::condition_variable handedOn;
    // Counts the lines handed on so far. Both threads use it, so it is read and changed only under
    // the mutex.
    size_t candidates = 0;
    std::thread writer([&] {
      for (size_t i = 0; i < pieces.size(); ++i) {
        {
          // Bounded, so that a reader that stops early fails the test, not hangs it.
          std::unique_lock lock(mutex);
          // Piece i waits for i lines: the first goes out at once, the second after one line, the
          // third after two. After a timeout the piece is written anyway, so the pipe still gets
          // closed and the reader can finish.
          handedOn.wait_for(lock, std::chrono::seconds(60), [&] { return candidates >= i; });
        }
        // The lock is released before the write, so the callback can take it while the writer is
        // busy.
        EXPECT_EQ(::write(fds[1], pieces[i].data(), pieces[i].size()),
                  static_cast<ssize_t>(pieces[i].size()));
      }
      ::close(fds[1]);
    });
    LineReader reader(chunk);
    std::vector<link> records;
    // The callback runs on the test's own thread, so records needs no lock.
    const sys::Error error = reader.readLines(fds[0], "pipe.log", [&](std::string_view line) {
      piuparts::distillLine(
          line, [&records](const LinkView& v) { records.push_back(piuparts::toLink(v)); });
      std::lock_guard lock(mutex);
      // Counted only after the line has been distilled; this is what lets the writer send the next
      // piece.
      ++candidates;
      handedOn.notify_one();
    });
    // The thread must be joined before the variables it refers to go out of scope, and destroying
    // a joinable std::thread ends the program.
    writer.join();
    ::close(fds[0]);
    EXPECT_FALSE(error) << error.text();
    // The third record comes from a line without a newline, which is complete only once the writer
    // closes its end.
    const std::vector<link> expected = {{"p", "/a", "/b"}, {"q", "/c", "/d"}, {"r", "/e", "/f"}};
    EXPECT_EQ(records, expected);
  }
}

}  // namespace
