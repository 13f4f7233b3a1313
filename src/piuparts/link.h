#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace piuparts {

// One alternatives link of one binary package.
struct link {
  std::string Pkg;   // the binary package
  std::string From;  // the link path
  std::string To;    // the target path

  friend bool operator==(const link&, const link&) = default;
};

struct linkHash {
  size_t operator()(const link& l) const noexcept {
    const std::hash<std::string_view> h;
    size_t seed = h(l.Pkg);
    seed ^= h(l.From) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(l.To) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};

// The order of the links file: by package, bytes compared as unsigned
// values, a proper prefix first; within one package by link path, then by
// target, in the same byte order, so that the same links always give the
// same file.
struct byPkg {
  bool operator()(const link& a, const link& b) const {
    if (const int c = a.Pkg.compare(b.Pkg); c != 0) return c < 0;
    if (const int c = a.From.compare(b.From); c != 0) return c < 0;
    return a.To < b.To;
  }
};

}  // namespace piuparts
