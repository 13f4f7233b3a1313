#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sys/sharded_set.h"

namespace piuparts {

// One alternatives link of one binary package.
struct link {
  std::string Pkg;   // the binary package
  std::string From;  // the link path
  std::string To;    // the target path

  friend bool operator==(const link&, const link&) = default;
};

// A record as the distiller finds it, its fields still in the line: most
// records are already in the set, and looking them up this way builds no
// strings (one to three allocations a record).
struct LinkView {
  std::string_view Pkg;
  std::string_view From;
  std::string_view To;
};

inline LinkView viewOf(const link& l) {
  return {l.Pkg, l.From, l.To};
}

inline link toLink(const LinkView& v) {
  return {std::string(v.Pkg), std::string(v.From), std::string(v.To)};
}

// Hashes and compares links and their views alike, so that a set of links can
// be searched with a view.
struct LinkHash {
  using is_transparent = void;
  size_t operator()(const LinkView& l) const noexcept {
    const std::hash<std::string_view> h;
    size_t seed = h(l.Pkg);
    seed ^= h(l.From) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(l.To) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
  size_t operator()(const link& l) const noexcept { return (*this)(viewOf(l)); }
};

struct LinkEqual {
  using is_transparent = void;
  static bool same(const LinkView& a, const LinkView& b) {
    return a.Pkg == b.Pkg && a.From == b.From && a.To == b.To;
  }
  bool operator()(const link& a, const link& b) const { return a == b; }
  bool operator()(const link& a, const LinkView& b) const { return same(viewOf(a), b); }
  bool operator()(const LinkView& a, const link& b) const { return same(a, viewOf(b)); }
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

// Distinct links; equal records collapse into one.
using LinkSet = std::unordered_set<link, LinkHash, LinkEqual>;
// Sets that hold no record in common: together, the run's distinct links.
using LinkSets = std::vector<LinkSet>;
// The run's link set, filled by every reader at once: one set, however many
// readers, keeps the links' memory independent of -parallel, and no thread
// of its own has to collect records.
using SharedLinkSet = sys::ShardedSet<LinkSet>;

}  // namespace piuparts
