// Log files removed, renamed or replaced (by directories, FIFOs, symbolic
// links) while the program walks and reads the tree. A run must end with a
// good links file, or with a fatal walk error and the previous file kept;
// never a hang, never a crash.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

using piuparts::link;
using testutil::alternativesLine;
using testutil::linkOf;
using testutil::makeSymlink;
using testutil::parseLinks;
using testutil::RunResult;
using testutil::TempDir;
using testutil::tempFilesIn;

constexpr int kIterations = testutil::kSanitized ? 24 : 100;
constexpr int kDirs = 12;
constexpr int kFilesPerDir = 150;
constexpr int kVictimDirs = 4;
constexpr int kFilesPerVictimDir = 20;

// Names of the entries the mutator plays with, and what every log in the tree
// could possibly yield.
struct Tree {
  std::string root;
  std::vector<std::string> victims;          // log files, relative to root
  std::vector<std::string> victimDirs;       // directories of logs, relative to root
  std::set<std::string> stablePaths;         // log files never touched
  std::set<link, piuparts::byPkg> stable;    // their records
  std::set<link, piuparts::byPkg> possible;  // from any file, touched or not
};

Tree writeTree(const std::string& root) {
  Tree tree{root, {}, {}, {}, {}, {}};
  char name[64];
  for (int d = 0; d < kDirs; ++d) {
    for (int f = 0; f < kFilesPerDir; ++f) {
      std::snprintf(name, sizeof name, "d%02d/f%03d.log", d, f);
      const link l = linkOf(std::string(name).substr(0, 8));
      testutil::writeFile(root + "/" + name, "0m1.0s INFO: start\n" + alternativesLine(l));
      tree.possible.insert(l);
      if (f % 3 == 0) {
        tree.victims.push_back(name);
      } else {
        tree.stablePaths.insert(root + "/" + name);
        tree.stable.insert(l);
      }
    }
  }
  for (int d = 0; d < kVictimDirs; ++d) {
    std::snprintf(name, sizeof name, "v%02d", d);
    tree.victimDirs.push_back(name);
    for (int f = 0; f < kFilesPerVictimDir; ++f) {
      const std::string file = std::string(name) + "/g" + std::to_string(f) + ".log";
      const link l = linkOf(std::string(name) + "g" + std::to_string(f));
      testutil::writeFile(root + "/" + file, alternativesLine(l));
      tree.possible.insert(l);
    }
  }
  tree.possible.insert(linkOf("inner"));
  tree.possible.insert(linkOf("swapped"));
  return tree;
}

std::string originalContent(const std::string& victim) {
  return "0m1.0s INFO: start\n" + alternativesLine(linkOf(victim.substr(0, 8)));
}

// Puts every victim back as it was written.
void restore(const Tree& tree) {
  for (const std::string& dir : tree.victimDirs) {
    const std::string path = tree.root + "/" + dir;
    if (::access(path.c_str(), F_OK) != 0) ::rename((path + ".away").c_str(), path.c_str());
  }
  for (const std::string& victim : tree.victims) {
    testutil::removeTree(tree.root + "/" + victim);
    testutil::writeFile(tree.root + "/" + victim, originalContent(victim));
  }
}

enum class Mode {
  kAtomic,       // entries replaced by rename only: every name always exists
  kDestructive,  // entries removed, then recreated as something else
};

// Changes the tree until told to stop. In atomic mode it only renames a
// prepared entry over a victim, so the walk always finds every name.
void mutate(const Tree& tree, const std::string& stage, Mode mode, unsigned seed,
            std::chrono::microseconds pause, const std::atomic<bool>& stop) {
  std::mt19937 random(seed);
  const std::string fifo = stage + "/fifo";
  ::mkfifo(fifo.c_str(), 0644);
  int serial = 0;
  // A link that cannot be made leaves the walk without the changes this
  // test is about: that fails the test and ends the changing.
  bool linked = true;
  while (linked && !stop.load(std::memory_order_relaxed)) {
    const std::string victim = tree.root + "/" + tree.victims[random() % tree.victims.size()];
    const std::string staged = stage + "/s" + std::to_string(serial++);
    const unsigned op = random() % 7;
    if (mode == Mode::kAtomic) {
      switch (op) {
        case 0:
          ::mkfifo(staged.c_str(), 0644);
          break;
        case 1:
          linked = makeSymlink(fifo, staged);
          break;
        case 2:
          linked = makeSymlink("/dev/zero", staged);
          break;
        case 3:
          linked = makeSymlink(stage, staged);
          break;
        case 4:
          testutil::writeFile(staged, alternativesLine(linkOf("swapped")));
          break;
        default:
          testutil::writeFile(staged, originalContent(victim.substr(tree.root.size() + 1)));
          break;
      }
      ::rename(staged.c_str(), victim.c_str());
      ::unlink(staged.c_str());  // when the rename failed
    } else {
      testutil::removeTree(victim);
      switch (op) {
        case 0:
          break;  // just gone
        case 1:
          ::mkdir(victim.c_str(), 0755);
          testutil::writeFile(victim + "/inner.log", alternativesLine(linkOf("inner")));
          break;
        case 2:
          ::mkfifo(victim.c_str(), 0644);
          break;
        case 3:
          linked = makeSymlink(fifo, victim);
          break;
        case 4: {
          const std::string dir =
              tree.root + "/" + tree.victimDirs[random() % tree.victimDirs.size()];
          if (::rename(dir.c_str(), (dir + ".away").c_str()) != 0)
            ::rename((dir + ".away").c_str(), dir.c_str());
          break;
        }
        default:
          testutil::writeFile(victim, originalContent(victim.substr(tree.root.size() + 1)));
          break;
      }
    }
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

// A reader's complaint about a file the mutator touched.
bool isReaderError(const std::string& message, const Tree& tree) {
  const std::string head = "error processing \"";
  if (!message.starts_with(head + tree.root + "/")) return false;
  const std::string path =
      message.substr(head.size(), message.find('"', head.size()) - head.size());
  return !tree.stablePaths.contains(path);
}

// The walk's own error: the operation, a path in the tree and the reason.
bool isWalkError(const std::string& message, const Tree& tree) {
  for (const char* op : {"lstat ", "open ", "readdirent "}) {
    const std::string head = op + tree.root;
    if (!message.starts_with(head)) continue;
    if (std::string_view(op) == "readdirent ") return true;
    return message.ends_with(": No such file or directory") ||
           message.ends_with(": Not a directory");
  }
  return false;
}

void checkRun(const RunResult& r, const Tree& tree, Mode mode, const std::string& output,
              const std::string& previous) {
  ASSERT_NE(r.status, 137) << "the run hung and was killed after 60 s";
  ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.err;
  EXPECT_EQ(r.out, "");
  int fatalLines = 0;
  for (const std::string& line : testutil::splitLines(r.err)) {
    ASSERT_TRUE(testutil::hasTimestamp(line)) << line;
    const std::string message = line.substr(20);
    if (isReaderError(message, tree)) continue;
    EXPECT_TRUE(r.status == 1 && isWalkError(message, tree)) << message;
    ++fatalLines;
  }
  EXPECT_TRUE(tempFilesIn(output.substr(0, output.rfind('/'))).empty());
  if (r.status == 1) {
    EXPECT_NE(mode, Mode::kAtomic) << "every name stayed in place, yet the walk failed:\n" << r.err;
    EXPECT_EQ(fatalLines, 1) << r.err;
    EXPECT_EQ(testutil::readFile(output), previous);
    return;
  }
  const std::vector<link> links = parseLinks(testutil::gunzip(testutil::readFile(output)));
  const std::set<link, piuparts::byPkg> found(links.begin(), links.end());
  EXPECT_EQ(found.size(), links.size()) << "a record written twice";
  for (const link& l : tree.stable)
    EXPECT_TRUE(found.contains(l)) << "missing the untouched " << l.Pkg;
  for (const link& l : found)
    EXPECT_TRUE(tree.possible.contains(l)) << "a record from nowhere: " << l.Pkg;
}

TEST(WalkRace, EntriesChangingDuringTheRun) {
  TempDir work;
  const Tree tree = writeTree(work / "logs");
  const std::string stage = work / "stage";
  ASSERT_EQ(::mkdir(stage.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((work / "out").c_str(), 0755), 0);
  const std::string output = work / "out/links.json.gz";
  testutil::writeFile(work / "old/a.log", alternativesLine(linkOf("old")));
  ASSERT_EQ(testutil::runTool({"-logs_dir", work / "old", "-output", output}, {"-TMPDIR"}).status,
            0);
  const std::string previous = testutil::readFile(output);

  const std::chrono::microseconds pauses[] = {
      std::chrono::microseconds(0), std::chrono::microseconds(30), std::chrono::microseconds(300)};
  int successes = 0, failures = 0;
  for (int i = 0; i < kIterations; ++i) {
    const Mode mode = i % 2 == 0 ? Mode::kAtomic : Mode::kDestructive;
    const auto pause = pauses[(i / 2) % 3];
    SCOPED_TRACE("iteration " + std::to_string(i) +
                 (mode == Mode::kAtomic ? ", atomic" : ", destructive") + ", pause " +
                 std::to_string(pause.count()) + " us");
    testutil::writeFile(output, previous);
    std::atomic<bool> stop{false};
    std::thread mutator(mutate, std::cref(tree), stage, mode, 1000u + i, pause, std::cref(stop));
    const RunResult r =
        testutil::runCommand("/usr/bin/timeout",
                             {"timeout", "-s", "KILL", "60", testutil::kBinary, "-logs_dir",
                              tree.root, "-output", output, "-parallel", std::to_string(1 + i % 8)},
                             {"-TMPDIR"});
    stop = true;
    mutator.join();
    checkRun(r, tree, mode, output, previous);
    if (HasFatalFailure()) break;  // a hang costs a minute a time: once is enough
    (r.status == 0 ? successes : failures)++;
    restore(tree);
    testutil::removeTree(stage);
    ::mkdir(stage.c_str(), 0755);
  }
  std::printf("%d iterations: %d good runs, %d fatal walk errors\n", kIterations, successes,
              failures);
}

}  // namespace
