// The output phase for the distinct links of a small tree (1,000), the 3 GiB
// tree (11,000) and the whole archive (57,000): ordering them and building
// the JSON text, and the whole atomic write through the level-9 compressor.
//
// Memory counters, per benchmark:
//   maxrss_before_MiB, maxrss_after_MiB  getrusage's ru_maxrss around the run
//                                        (the process's peak so far)
//   rss_MiB                              resident size when the measured call
//                                        starts (the input data included)
//   peak_extra_MiB                       the call's own peak above rss_MiB: the
//                                        high-water mark is reset through
//                                        /proc/self/clear_refs before each call
//                                        (-1 when that is not possible)

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "atomically/write_atomically.h"
#include "piuparts/output/links_text.h"

namespace {

constexpr const char* kSyllables[] = {
    "ba",  "ker", "lin", "mo",  "tux", "gno", "me",  "ka",  "de",  "qt",  "zen", "py",
    "ru",  "go",  "da",  "ta",  "bus", "net", "sql", "ite", "sys", "fs",  "kit", "core",
    "gtk", "vte", "png", "ssl", "cur", "zip", "ar",  "tcl", "lua", "tex", "dns", "http",
    "ssh", "irc", "vi",  "el",  "an",  "on",  "ix",  "ox",  "ter", "mi",  "no",  "po"};
constexpr const char* kFamilies[] = {"",        "lib",    "python3-", "golang-github-",
                                     "r-cran-", "node-",  "ruby-",    "librust-",
                                     "libghc-", "fonts-", "texlive-", "php-"};
constexpr const char* kSuffixes[] = {"", "", "", "-dev", "-bin", "-utils", "-common", "1", "3"};
constexpr const char* kLangs[] = {"de", "fr", "it", "ja", "pl", "ru", "es", "sv"};

std::string stem(std::mt19937_64& rng) {
  std::string s;
  for (unsigned i = 1 + static_cast<unsigned>(rng() % 3); i > 0; --i)
    s += kSyllables[rng() % std::size(kSyllables)];
  return s;
}

// Distinct links as a run holds them: packages named like Debian's, each
// with an alternative or a few and their man-page slaves.
piuparts::LinkSets makeLinks(size_t kLinks) {
  std::mt19937_64 rng(7);
  piuparts::LinkSet set;
  unsigned serial = 0;
  while (set.size() < kLinks) {
    const std::string pkg = std::string(kFamilies[rng() % std::size(kFamilies)]) + stem(rng) +
                            kSuffixes[rng() % std::size(kSuffixes)];
    for (unsigned a = 1 + static_cast<unsigned>(rng() % 3); a > 0 && set.size() < kLinks; --a) {
      const std::string cmd = stem(rng) + (rng() % 4 == 0 ? std::to_string(++serial) : "");
      const std::string target = cmd + "." + stem(rng);
      set.insert({pkg, "/usr/bin/" + cmd, "/usr/bin/" + target});
      for (unsigned s = static_cast<unsigned>(rng() % 8); s > 0 && set.size() < kLinks; --s) {
        const std::string lang =
            rng() % 2 ? "" : std::string(kLangs[rng() % std::size(kLangs)]) + "/";
        set.insert({pkg, "/usr/share/man/" + lang + "man1/" + cmd + ".1.gz",
                    "/usr/share/man/" + lang + "man1/" + target + ".1.gz"});
      }
    }
  }
  piuparts::SharedLinkSet shared;
  for (const piuparts::link& record : set)
    shared.insert(piuparts::link(record));
  return shared.takeAll();
}

// The sets as a run hands them to the output phase.
const piuparts::LinkSets& links(size_t n) {
  static std::map<size_t, piuparts::LinkSets> sets;
  auto& set = sets[n];
  if (set.empty()) set = makeLinks(n);
  return set;
}

double maxRssMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

long statusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

bool resetPeak() {
  std::ofstream refs("/proc/self/clear_refs");
  refs << "5";
  refs.flush();
  return static_cast<bool>(refs);
}

// Brackets each measured call: the resident size when it starts and its peak.
class Memory {
 public:
  void before() {
    canReset_ = canReset_ && resetPeak();
    start_ = statusKiB("VmRSS:");
  }
  void after() {
    const long peak = statusKiB("VmHWM:");
    extra_ = std::max(extra_, peak - start_);
    rss_ = std::max(rss_, start_);
  }
  void report(benchmark::State& state, double maxRssBefore) const {
    state.counters["maxrss_before_MiB"] = maxRssBefore;
    state.counters["maxrss_after_MiB"] = maxRssMiB();
    state.counters["rss_MiB"] = static_cast<double>(rss_) / 1024.0;
    state.counters["peak_extra_MiB"] = canReset_ ? static_cast<double>(extra_) / 1024.0 : -1;
  }

 private:
  bool canReset_ = true;
  long start_ = 0, rss_ = 0, extra_ = 0;
};

void BM_LinksText(benchmark::State& state) {
  const size_t kLinks = static_cast<size_t>(state.range(0));
  links(kLinks);
  const double maxRssBefore = maxRssMiB();
  Memory memory;
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    memory.before();
    state.ResumeTiming();
    std::string text = piuparts::linksText(links(kLinks));
    state.PauseTiming();
    memory.after();
    bytes = text.size();
    text = std::string();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLinks));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["text_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  memory.report(state, maxRssBefore);
}

void BM_WriteLinksFile(benchmark::State& state) {
  const size_t kLinks = static_cast<size_t>(state.range(0));
  const piuparts::LinkSets& sets = links(kLinks);
  const char* tmp = std::getenv("TMPDIR");
  std::string dir =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/output-benchmark-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string dest = dir + "/links.json.gz";
  const double maxRssBefore = maxRssMiB();
  Memory memory;
  for (auto _ : state) {
    state.PauseTiming();
    memory.before();
    state.ResumeTiming();
    const sys::Error error = atomically::writeAtomically(
        dest, true,
        [&sets](atomically::Stream& out) { return piuparts::writeLinksText(sets, out); });
    state.PauseTiming();
    memory.after();
    state.ResumeTiming();
    if (error) {
      state.SkipWithError(error.text().c_str());
      break;
    }
  }
  std::ifstream written(dest, std::ios::binary | std::ios::ate);
  const auto compressed = static_cast<double>(written ? static_cast<long>(written.tellg()) : -1);
  std::remove(dest.c_str());
  ::rmdir(dir.c_str());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLinks));
  state.counters["gzip_MiB"] = compressed / (1024.0 * 1024.0);
  memory.report(state, maxRssBefore);
}

BENCHMARK(BM_LinksText)
    ->Arg(1'000)
    ->Arg(11'000)
    ->Arg(57'000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteLinksFile)
    ->Arg(11'000)
    ->Arg(57'000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
