#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace piuparts {

// Paths of log files in walk order, kept in one piece of memory: handing
// them over a batch at a time takes one lock and spares the reader freeing
// each path that the walk allocated, in the walk's memory arena, one by one.
class PathBatch {
 public:
  void add(std::string_view path) {
    starts_.push_back(text_.size());
    text_.append(path).push_back('\0');
  }
  size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  // Path i, followed in memory by a NUL.
  std::string_view operator[](size_t i) const {
    const size_t end = i + 1 < starts_.size() ? starts_[i + 1] : text_.size();
    return std::string_view(text_).substr(starts_[i], end - 1 - starts_[i]);
  }

 private:
  std::string text_;  // every path followed by a NUL
  std::vector<size_t> starts_;
};

}  // namespace piuparts
