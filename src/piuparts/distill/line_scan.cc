#include "piuparts/distill/line_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define DISTILL_X86 1
#endif

namespace piuparts {

namespace {

// A few of the prefix's bytes, by offset: where all of them match, the
// prefix may begin. Rare in ordinary log text, so the closer look is rare.
constexpr size_t kProbe1 = 3;   // "-"
constexpr size_t kProbe2 = 16;  // ":"
constexpr size_t kProbe3 = 17;  // " "
static_assert(kProbe3 < kAlternativesPrefix.size() && kProbe3 + 64 <= kScanSlack);

struct BlockMasks {
  uint64_t newlines;  // bit i set where p[i] is "\n"
  uint64_t prefixes;  // bit i set where the prefix may begin at p[i]
};

constexpr uint64_t lowBits(size_t n) {
  return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
}

BlockMasks portableMasks(const char* p) {
  BlockMasks m{0, 0};
  for (size_t i = 0; i < 64; ++i) {
    m.newlines |= static_cast<uint64_t>(p[i] == '\n') << i;
    const bool probe = p[i] == kAlternativesPrefix[0] &&
                       p[i + kProbe1] == kAlternativesPrefix[kProbe1] &&
                       p[i + kProbe2] == kAlternativesPrefix[kProbe2] &&
                       p[i + kProbe3] == kAlternativesPrefix[kProbe3];
    m.prefixes |= static_cast<uint64_t>(probe) << i;
  }
  return m;
}

#if defined(DISTILL_X86)

// One vector's worth of bytes from p, and where the prefix may begin among
// them: all four probe bytes match. Shared by the masks and the bulk loops.
[[gnu::always_inline]] inline __m128i sse2Load(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

[[gnu::always_inline]] inline __m128i sse2Probes(const char* p) {
  auto match = [p](size_t at) {
    return _mm_cmpeq_epi8(sse2Load(p + at), _mm_set1_epi8(kAlternativesPrefix[at]));
  };
  return _mm_and_si128(_mm_and_si128(match(0), match(kProbe1)),
                       _mm_and_si128(match(kProbe2), match(kProbe3)));
}

[[gnu::target("avx2")]] inline __m256i avx2Load(const char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

[[gnu::target("avx2")]] inline __m256i avx2Probes(const char* p) {
  auto match = [p](size_t at) __attribute__((target("avx2"))) {
    return _mm256_cmpeq_epi8(avx2Load(p + at), _mm256_set1_epi8(kAlternativesPrefix[at]));
  };
  return _mm256_and_si256(_mm256_and_si256(match(0), match(kProbe1)),
                          _mm256_and_si256(match(kProbe2), match(kProbe3)));
}

[[gnu::always_inline]] inline BlockMasks sse2Masks(const char* p) {
  const __m128i newline = _mm_set1_epi8('\n');
  BlockMasks m{0, 0};
  for (size_t i = 0; i < 64; i += 16) {
    const __m128i newlines = _mm_cmpeq_epi8(sse2Load(p + i), newline);
    m.newlines |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(newlines))) << i;
    m.prefixes |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(sse2Probes(p + i))))
                  << i;
  }
  return m;
}

[[gnu::target("avx2")]] inline BlockMasks avx2Masks(const char* p) {
  const __m256i newline = _mm256_set1_epi8('\n');
  BlockMasks m{0, 0};
  for (size_t i = 0; i < 64; i += 32) {
    const __m256i newlines = _mm256_cmpeq_epi8(avx2Load(p + i), newline);
    m.newlines |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(newlines))) << i;
    m.prefixes |=
        static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(avx2Probes(p + i)))) << i;
  }
  return m;
}

// The bulk of a chunk, ahead of the per-block loop: whole blocks in which no
// prefix may begin only have their newlines counted, in byte lanes summed
// now and then, as the floor's count does; a block's two masks and their
// popcount cost about twice that. A lane gains at most 2 a block, so 127
// blocks fit.
constexpr size_t kBulkRound = 127;

[[gnu::target("avx2")]] inline size_t avx2Bulk(const char* data, size_t block, size_t limit,
                                               unsigned long& lines) {
  const __m256i newline = _mm256_set1_epi8('\n');
  while (block + 64 <= limit) {
    const size_t round = std::min((limit - block) / 64, kBulkRound);
    __m256i counts = _mm256_setzero_si256();
    size_t done = 0;
    for (; done < round; ++done, block += 64) {
      const char* p = data + block;
      const __m256i any = _mm256_or_si256(avx2Probes(p), avx2Probes(p + 32));
      if (!_mm256_testz_si256(any, any)) break;
      counts = _mm256_sub_epi8(counts, _mm256_cmpeq_epi8(avx2Load(p), newline));
      counts = _mm256_sub_epi8(counts, _mm256_cmpeq_epi8(avx2Load(p + 32), newline));
    }
    const __m256i sums = _mm256_sad_epu8(counts, _mm256_setzero_si256());
    lines +=
        static_cast<unsigned long>(_mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
                                   _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3));
    if (done < round) break;
  }
  return block;
}

[[gnu::always_inline]] inline size_t sse2Bulk(const char* data, size_t block, size_t limit,
                                              unsigned long& lines) {
  const __m128i newline = _mm_set1_epi8('\n');
  // Four 16-byte lanes a block, two counters: at most 2 a block each.
  while (block + 64 <= limit) {
    const size_t round = std::min((limit - block) / 64, kBulkRound);
    __m128i counts0 = _mm_setzero_si128();
    __m128i counts1 = _mm_setzero_si128();
    size_t done = 0;
    for (; done < round; ++done, block += 64) {
      const char* p = data + block;
      const __m128i any = _mm_or_si128(_mm_or_si128(sse2Probes(p), sse2Probes(p + 16)),
                                       _mm_or_si128(sse2Probes(p + 32), sse2Probes(p + 48)));
      if (_mm_movemask_epi8(any) != 0) break;
      counts0 = _mm_sub_epi8(counts0, _mm_cmpeq_epi8(sse2Load(p), newline));
      counts1 = _mm_sub_epi8(counts1, _mm_cmpeq_epi8(sse2Load(p + 16), newline));
      counts0 = _mm_sub_epi8(counts0, _mm_cmpeq_epi8(sse2Load(p + 32), newline));
      counts1 = _mm_sub_epi8(counts1, _mm_cmpeq_epi8(sse2Load(p + 48), newline));
    }
    const __m128i sums = _mm_add_epi64(_mm_sad_epu8(counts0, _mm_setzero_si128()),
                                       _mm_sad_epu8(counts1, _mm_setzero_si128()));
    lines += static_cast<unsigned long>(_mm_cvtsi128_si64(sums) +
                                        _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    if (done < round) break;
  }
  return block;
}

#endif

// The portable build has no bulk step: the per-block loop does it all.
size_t noBulk(const char*, size_t block, size_t, unsigned long&) {
  return block;
}

using Stop = Skipped::Stop;

// Stops the scan at the start of a line to look at.
Skipped lookCloserAt(size_t lineStart, LineScan& scan) {
  scan.lineLength = 0;
  return {lineStart, Stop::kLookCloser};
}

// The end of the data, where the last line began at lineStart: a line that
// may still become an alternatives line is looked at, the others skipped.
Skipped finishAt(const char* data, size_t lineStart, size_t end, LineScan& scan) {
  if (lineStart == end || !plainStart(static_cast<unsigned char>(data[lineStart]))) {
    return lookCloserAt(lineStart, scan);
  }
  scan.lineLength = end - lineStart;
  return {end, Stop::kEnd};
}

// Inlined into one function per instruction set, so that the masks are too.
// The range is shorter than cap, so lines that begin and end inside it are
// too: only the first and the last need their length checked, and the
// others are only counted.
using BulkFunction = size_t (*)(const char*, size_t, size_t, unsigned long&);

template <BlockMasks (*masks)(const char*), BulkFunction bulk>
[[gnu::always_inline]] inline Skipped skipLines(const char* data, size_t from, size_t end,
                                                size_t cap, LineScan& scan) {
  const auto* firstEnd = static_cast<const char*>(std::memchr(data + from, '\n', end - from));
  if (firstEnd == nullptr) {
    scan.lineLength += end - from;
    return {end, scan.lineLength >= cap ? Stop::kLineTooLong : Stop::kEnd};
  }
  const size_t first = static_cast<size_t>(firstEnd - data);
  if (scan.lineLength + (first - from) >= cap) return {end, Stop::kLineTooLong};

  const size_t prefixEnd =
      end >= kAlternativesPrefix.size() ? end - kAlternativesPrefix.size() + 1 : 0;
  const size_t begin = first + 1;  // lines from here on count
  unsigned long lines = 1;
  // Whole blocks before prefixEnd hold no byte past end and no cut prefix.
  for (size_t block = bulk(data, begin, prefixEnd, lines); block < end; block += 64) {
    const BlockMasks m = masks(data + block);
    const uint64_t newlines = m.newlines & lowBits(end - block);
    uint64_t prefixes = prefixEnd > block ? m.prefixes & lowBits(prefixEnd - block) : 0;
    if (prefixes != 0) {
      const size_t at = block + static_cast<size_t>(__builtin_ctzll(prefixes));
      const auto* lineEnd = static_cast<const char*>(memrchr(data + first, '\n', at - first));
      const size_t lineStart = static_cast<size_t>(lineEnd - data) + 1;
      // The line may have begun in an earlier block.
      if (lineStart > block)
        lines +=
            static_cast<unsigned long>(__builtin_popcountll(newlines & lowBits(lineStart - block)));
      scan.lineNumber += lines;
      return lookCloserAt(lineStart, scan);
    }
    lines += static_cast<unsigned long>(__builtin_popcountll(newlines));
  }
  scan.lineNumber += lines;
  const auto* lastEnd = static_cast<const char*>(memrchr(data + first, '\n', end - first));
  return finishAt(data, static_cast<size_t>(lastEnd - data) + 1, end, scan);
}

Skipped skipPortable(const char* data, size_t from, size_t end, size_t cap, LineScan& scan) {
  return skipLines<portableMasks, noBulk>(data, from, end, cap, scan);
}

#if defined(DISTILL_X86)
Skipped skipSse2(const char* data, size_t from, size_t end, size_t cap, LineScan& scan) {
  return skipLines<sse2Masks, sse2Bulk>(data, from, end, cap, scan);
}

// flatten: the masks, built for AVX2, can be inlined only once the loop is.
[[gnu::target("avx2,popcnt"), gnu::flatten]] Skipped skipAvx2(const char* data, size_t from,
                                                              size_t end, size_t cap,
                                                              LineScan& scan) {
  return skipLines<avx2Masks, avx2Bulk>(data, from, end, cap, scan);
}
#endif

using SkipFunction = Skipped (*)(const char*, size_t, size_t, size_t, LineScan&);

SkipFunction skipFor(ScanBuild build) {
  switch (build) {
#if defined(DISTILL_X86)
    case ScanBuild::kSse2:
      return skipSse2;
    case ScanBuild::kAvx2:
      return skipAvx2;
#endif
    default:
      return skipPortable;
  }
}

SkipFunction fastestSkip() {
  for (const ScanBuild build : {ScanBuild::kAvx2, ScanBuild::kSse2})
    if (canRun(build)) return skipFor(build);
  return skipPortable;
}

}  // namespace

bool canRun(ScanBuild build) {
  switch (build) {
#if defined(DISTILL_X86)
    case ScanBuild::kSse2:  // part of x86-64
#endif
    case ScanBuild::kPortable:
      return true;
#if defined(DISTILL_X86)
    case ScanBuild::kAvx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#endif
    default:
      return false;
  }
}

Skipped skipOrdinaryLines(const char* data, size_t from, size_t end, size_t cap, LineScan& scan) {
  static const SkipFunction skip = fastestSkip();
  return skip(data, from, end, cap, scan);
}

Skipped skipOrdinaryLinesWith(ScanBuild build, const char* data, size_t from, size_t end,
                              size_t cap, LineScan& scan) {
  return skipFor(build)(data, from, end, cap, scan);
}

}  // namespace piuparts
