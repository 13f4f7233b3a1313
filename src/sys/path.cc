#include "sys/path.h"

namespace sys {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  // Where ".." may no longer back up: after the root, or after leading "..".
  size_t floor = out.size();

  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(i, end - i);
    i = end;
    if (element == ".") continue;
    if (element == "..") {
      if (out.size() > floor) {
        // Drop the last element and the "/" before it.
        size_t cut = out.rfind('/');
        // For "/a/.." the slash found is at 0, below floor 1, so the root stays; for "a/.." there
        // is none and out becomes empty.
        cut = (cut == std::string::npos || cut < floor) ? floor : cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // A later ".." must not remove this one: "../.." stays whole.
        floor = out.size();
      }
      continue;
    }
    if (out.size() > (rooted ? 1u : 0u)) out += '/';
    out += element;
  }
  return out.empty() ? "." : out;
}

}  // namespace sys
