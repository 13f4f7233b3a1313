#pragma once

#include <algorithm>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The newlines in p[0, n): the least work any line-oriented reader must do,
// shared by the floor probe and the benchmark of the distiller.
inline size_t countNewlines(const char* p, size_t n) {
  size_t count = 0;
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  while (n >= 16) {
    // Byte lanes count up to 255 matches before they are summed.
    size_t blocks = std::min<size_t>(n / 16, 255);
    __m128i acc = _mm_setzero_si128();
    for (size_t i = 0; i < blocks; ++i, p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, newline));
    }
    const __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
    count += static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    n -= blocks * 16;
  }
#endif
  for (size_t i = 0; i < n; ++i)
    count += p[i] == '\n';
  return count;
}
