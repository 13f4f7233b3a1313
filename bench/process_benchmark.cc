// Throughput of distillFile on synthetic log files kept in the page cache.
//
// Each variant's file (64 MiB, or DISTILL_BENCH_FILE_MIB) is written once into
// a temporary directory the first time it is needed and removed at exit:
//   realistic     time-offset lines, long command lists, DUMP blocks, now and
//                 then an alternatives block, as in a piuparts log
//   ordinary      time-offset lines only: the prefix test's best case
//   dump          every line indented by two blanks, as command output is
//   progress      "\r"-joined progress lines of 4 MiB, under the 5 MiB cap
//   alternatives  every line an alternatives line with install and slave clauses
// and a set of 2,000 realistic files of 2 to 200 KiB, most of them read in one
// chunk, for the cost of each file's open, reads and close.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "newline_count.h"
#include "piuparts/distill/distill_file.h"
#include "piuparts/distill/distill_line.h"
#include "piuparts/distill/line_reader.h"
#include "piuparts/distill/line_scan.h"

namespace {

enum class Kind { kRealistic, kOrdinary, kDump, kProgress, kAlternatives };

constexpr const char* kWords[] = {
    "libc6",       "python3-yaml", "vim",  "xz-utils",   "fakeroot",   "libssl3",
    "openmpi-bin", "nano",         "less", "man-db",     "fontconfig", "golang-github-x-net-dev",
    "libgtk-3-0",  "r-cran-dplyr", "mawk", "node-acorn", "ruby-rack",  "librust-serde-dev"};

class Text {
 public:
  explicit Text(uint64_t seed) : rng_(seed) {}

  const char* word() { return kWords[rng_() % std::size(kWords)]; }
  unsigned below(unsigned n) { return static_cast<unsigned>(rng_() % n); }

  void stamp(std::string& out) {
    seconds_ += static_cast<double>(below(5)) / 10.0;
    char buf[32];
    const int minutes = static_cast<int>(seconds_ / 60);
    std::snprintf(buf, sizeof buf, "%dm%.1fs ", minutes, seconds_ - 60.0 * minutes);
    out += buf;
  }

  void timeLine(std::string& out) {
    stamp(out);
    switch (below(4)) {
      case 0:
        out += "INFO: Installation of ['";
        out += word();
        out += "'] ok\n";
        break;
      case 1:
        out +=
            "DEBUG: Starting command: ['chroot', '/srv/piuparts.debian.org/tmp/tmpk2v8q1xz', "
            "'dpkg', '--purge'";
        for (unsigned i = below(60); i > 0; --i) {
          out += ", '";
          out += word();
          out += '\'';
        }
        out += "]\n";
        break;
      case 2:
        out +=
            "DEBUG: Command ok: ['chroot', '/srv/piuparts.debian.org/tmp/tmpk2v8q1xz', "
            "'apt-get', 'update']\n";
        break;
      default:
        out += "INFO: Running adequate\n";
    }
  }

  void dumpLine(std::string& out) {
    const char* w = word();
    switch (below(7)) {
      case 0:
        out +=
            "  Get:" + std::to_string(below(200)) + " http://deb.debian.org/debian sid/main amd64 ";
        out += w;
        out += " amd64 1.2-3 [45.6 kB]\n";
        break;
      case 1:
        out += "  Selecting previously unselected package ";
        out += w;
        out += ":amd64.\n";
        break;
      case 2:
        out += "  Preparing to unpack .../";
        out += w;
        out += "_1.2-3_amd64.deb ...\n";
        break;
      case 3:
        out += "  Unpacking ";
        out += w;
        out += ":amd64 (1.2-3) ...\n";
        break;
      case 4:
        out += "  Setting up ";
        out += w;
        out += ":amd64 (1.2-3) ...\n";
        break;
      case 5:
        out += "  /usr/share/doc/";
        out += w;
        out += "/changelog.Debian.gz\t owned by: ";
        out += w;
        out += '\n';
        break;
      default:
        out +=
            "  (Reading database ... \r(Reading database ... 50%\r(Reading database ... "
            "12345 files and directories currently installed.)\n";
    }
  }

  void alternativesLine(std::string& out) {
    const char* w = word();
    out += "  LOG-ALTERNATIVES: dpkg=";
    out += w;
    out += ": piuparts=";
    out += w;
    out += "=1.2-3: /usr/bin/update-alternatives --install /usr/bin/";
    out += w;
    out += ' ';
    out += w;
    out += " /usr/bin/";
    out += w;
    out += ".real 50";
    for (unsigned i = below(10); i > 0; --i) {
      const std::string n = std::to_string(i);
      out.append(" --slave /usr/share/man/man1/").append(n).append(".1.gz ").append(n);
      out += ".1.gz /usr/share/man/man1/";
      out += w;
      out += n + ".1.gz";
    }
    out += '\n';
  }

  void progressLine(std::string& out, size_t length) {
    const size_t end = out.size() + length;
    out += "  Downloading android-ndk-r21e-linux-x86_64.zip ...";
    while (out.size() < end)
      out += "\r  " + std::to_string(below(100)) + "% [=========>          ] 123.4M/1234M 4567kB/s";
    out += '\n';
  }

 private:
  std::mt19937_64 rng_;
  double seconds_ = 0;
};

std::string content(Kind kind, size_t size) {
  Text text(42);
  std::string out;
  out.reserve(size + size_t{8} * 1024 * 1024);
  while (out.size() < size) {
    switch (kind) {
      case Kind::kOrdinary:
        text.timeLine(out);
        break;
      case Kind::kDump:
        text.dumpLine(out);
        break;
      case Kind::kAlternatives:
        text.alternativesLine(out);
        break;
      case Kind::kProgress:
        text.timeLine(out);
        text.progressLine(out, size_t{4} * 1024 * 1024);
        break;
      case Kind::kRealistic:
        // A command and its output; about one block in forty (~ one log in
        // eight) carries alternatives lines.
        for (unsigned i = text.below(3) + 1; i > 0; --i)
          text.timeLine(out);
        text.stamp(out);
        out += "DUMP: \n";
        for (unsigned i = text.below(200) + 1; i > 0; --i)
          text.dumpLine(out);
        if (text.below(40) == 0)
          for (unsigned i = text.below(6) + 1; i > 0; --i)
            text.alternativesLine(out);
        break;
    }
  }
  return out;
}

class Files {
 public:
  ~Files() {
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  // The path of the kind's file, written on first use; empty on failure.
  std::string get(Kind kind, size_t& size) {
    auto it = paths_.find(kind);
    if (it == paths_.end()) {
      if (dir_.empty() && !makeDir()) return {};
      const std::string data = content(kind, fileBytes());
      const std::string path = dir_ + "/" + std::to_string(static_cast<int>(kind)) + ".log";
      FILE* f = std::fopen(path.c_str(), "wb");
      if (f == nullptr) return {};
      const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
      if (std::fclose(f) != 0 || !ok) return {};
      it = paths_.emplace(kind, std::make_pair(path, data.size())).first;
    }
    size = it->second.second;
    return it->second.first;
  }

 private:
  static size_t fileBytes() {
    const char* mib = std::getenv("DISTILL_BENCH_FILE_MIB");
    const long n = mib != nullptr ? std::atol(mib) : 0;
    return static_cast<size_t>(n > 0 ? n : 64) * 1024 * 1024;
  }

  bool makeDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/process-benchmark-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    dir_ = pattern;
    return true;
  }

  std::string dir_;
  std::map<Kind, std::pair<std::string, size_t>> paths_;

 public:
  static constexpr int kSmallFiles = 2000;

  // The paths of the small files, written on first use; empty on failure.
  const std::vector<std::string>& small(size_t& bytes) {
    if (small_.empty() && (!dir_.empty() || makeDir())) {
      std::mt19937_64 rng(7);
      const std::string data = content(Kind::kRealistic, size_t{210} * 1024 * 1024);
      for (int i = 0; i < kSmallFiles; ++i) {
        // Log-uniform between 2 and 200 KiB, as logs are mostly small.
        const double exponent = std::uniform_real_distribution<double>(11.0, 17.6)(rng);
        const auto size = static_cast<size_t>(std::exp2(exponent));
        const size_t at = std::uniform_int_distribution<size_t>(0, data.size() - size)(rng);
        const std::string path = dir_ + "/small-" + std::to_string(i) + ".log";
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) break;
        const bool ok = std::fwrite(data.data() + at, 1, size, f) == size;
        if (std::fclose(f) != 0 || !ok) break;
        small_.push_back(path);
        smallBytes_ += size;
      }
      if (small_.size() != kSmallFiles) small_.clear();
    }
    bytes = smallBytes_;
    return small_;
  }

 private:
  std::vector<std::string> small_;
  size_t smallBytes_ = 0;
};

// Removed at exit, with the directory.
Files& files() {
  static Files instance;
  return instance;
}

// NOLINTNEXTLINE(readability-identifier-naming): Google Benchmark's own style
void BM_DistillFile(benchmark::State& state, Kind kind) {
  size_t size = 0;
  piuparts::compilePatterns();
  const std::string path = files().get(kind, size);
  if (path.empty()) {
    state.SkipWithError("cannot write the input file");
    return;
  }
  piuparts::LineReader reader;
  size_t records = 0;
  size_t recordBytes = 0;
  const piuparts::Emit emit = [&](const piuparts::LinkView& l) {
    ++records;
    recordBytes += l.Pkg.size() + l.From.size() + l.To.size();
  };
  // One untimed pass pulls the file into the page cache.
  if (const sys::Error error = piuparts::distillFile(path, reader, emit)) {
    state.SkipWithError(error.text().c_str());
    return;
  }
  const size_t perPass = records;
  for (auto _ : state) {
    const sys::Error error = piuparts::distillFile(path, reader, emit);
    if (error) {
      state.SkipWithError(error.text().c_str());
      return;
    }
  }
  benchmark::DoNotOptimize(recordBytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["records"] = static_cast<double>(perPass);
  state.counters["file_MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
}

// Many small files, each opened, read to its end and closed.
// NOLINTNEXTLINE(readability-identifier-naming)
void BM_DistillSmallFiles(benchmark::State& state) {
  size_t bytes = 0;
  piuparts::compilePatterns();
  const std::vector<std::string>& paths = files().small(bytes);
  if (paths.empty()) {
    state.SkipWithError("cannot write the input files");
    return;
  }
  piuparts::LineReader reader;
  size_t records = 0;
  const piuparts::Emit emit = [&records](const piuparts::LinkView&) { ++records; };
  for (auto _ : state) {
    for (const std::string& path : paths) {
      if (const sys::Error error = piuparts::distillFile(path, reader, emit)) {
        state.SkipWithError(error.text().c_str());
        return;
      }
    }
  }
  benchmark::DoNotOptimize(records);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
}

// The same file read in the same chunks, counting "\n" and nothing else: the
// floor that distillFile is measured against.
// NOLINTNEXTLINE(readability-identifier-naming)
void BM_ReadFloor(benchmark::State& state, Kind kind) {
  size_t size = 0;
  const std::string path = files().get(kind, size);
  if (path.empty()) {
    state.SkipWithError("cannot write the input file");
    return;
  }
  std::vector<char> buffer(piuparts::LineReader::kDefaultChunk);
  size_t newlines = 0;
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("cannot open the input file");
      return;
    }
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) {
      newlines += countNewlines(buffer.data(), static_cast<size_t>(got));
    }
    ::close(fd);
  }
  benchmark::DoNotOptimize(newlines);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// One read's worth of ordinary lines, already in the cache: the scan against
// the newline count, without the copy out of the page cache that dominates
// the two benchmarks above.
std::vector<char> cachedChunk(Kind kind) {
  size_t size = 0;
  const std::string path = files().get(kind, size);
  std::vector<char> chunk(piuparts::LineReader::kDefaultChunk + piuparts::kScanSlack, '\n');
  const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t got = ::pread(fd, chunk.data(), piuparts::LineReader::kDefaultChunk, 0);
  ::close(fd);
  if (got != static_cast<ssize_t>(piuparts::LineReader::kDefaultChunk)) return {};
  return chunk;
}

// Times pass over one cached chunk; pass returns something to keep.
template <class Pass>
void timeOnCachedChunk(benchmark::State& state, Pass pass) {
  const std::vector<char> chunk = cachedChunk(Kind::kOrdinary);
  if (chunk.empty()) {
    state.SkipWithError("cannot read the input file");
    return;
  }
  const size_t end = piuparts::LineReader::kDefaultChunk;
  for (auto _ : state) {
    auto kept = pass(chunk.data(), end);
    benchmark::DoNotOptimize(kept);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * end));
}

// NOLINTNEXTLINE(readability-identifier-naming)
void BM_ScanChunk(benchmark::State& state) {
  timeOnCachedChunk(state, [](const char* data, size_t end) {
    piuparts::LineScan scan{0, 1};
    const piuparts::Skipped skipped =
        piuparts::skipOrdinaryLines(data, 0, end, piuparts::LineReader::kLineCap, scan);
    return skipped.at + scan.lineNumber;
  });
}

// NOLINTNEXTLINE(readability-identifier-naming)
void BM_CountChunk(benchmark::State& state) {
  timeOnCachedChunk(state, [](const char* data, size_t end) { return countNewlines(data, end); });
}

BENCHMARK(BM_DistillSmallFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanChunk);
BENCHMARK(BM_CountChunk);
BENCHMARK_CAPTURE(BM_ReadFloor, realistic, Kind::kRealistic)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadFloor, ordinary, Kind::kOrdinary)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DistillFile, realistic, Kind::kRealistic)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DistillFile, ordinary, Kind::kOrdinary)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DistillFile, dump, Kind::kDump)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DistillFile, progress, Kind::kProgress)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DistillFile, alternatives, Kind::kAlternatives)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
