#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <type_traits>
#include <utility>

namespace sys {

// A growable array of trivially copyable elements. From kMappedBytes on it
// lives in memory mapped for it alone, which goes back to the system as soon
// as the array is freed, whichever thread built it: malloc keeps what a
// thread frees for that thread's later use, so large arrays built on several
// threads would each stay that large. Smaller arrays live on the heap, since
// every growth and free of a mapping makes each processor that runs one of
// the program's threads flush its TLB.
template <class T>
class MappedVector {
  static_assert(std::is_trivially_copyable_v<T>);
  static_assert(alignof(T) <= alignof(std::max_align_t));  // as the heap gives

 public:
  MappedVector() = default;
  MappedVector(const MappedVector&) = delete;
  MappedVector& operator=(const MappedVector&) = delete;
  ~MappedVector() { release(data_, bytes_); }

  // Appends n elements; false, with nothing appended, when the memory
  // cannot be had.
  bool append(const T* values, size_t n) {
    if (n > (bytes_ / sizeof(T)) - size_ && !grow(size_ + n)) return false;
    std::copy(values, values + n, data_ + size_);
    size_ += n;
    return true;
  }
  bool pushBack(const T& value) { return append(&value, 1); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  const T* data() const { return data_; }

 private:
  bool grow(size_t elements) {
    if (elements > kMaxBytes / sizeof(T)) return false;
    size_t bytes = std::max<size_t>(bytes_ * 2, kFirstBytes);
    while (bytes < elements * sizeof(T))
      bytes *= 2;
    void* memory;
    if (bytes < kMappedBytes) {
      memory = std::realloc(data_, bytes);
      if (memory == nullptr) return false;
    } else if (bytes_ >= kMappedBytes && !kCopyToGrow) {
      memory = ::mremap(data_, bytes_, bytes, MREMAP_MAYMOVE);
      if (memory == MAP_FAILED) return false;
    } else {
      memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory == MAP_FAILED) return false;
      std::copy(data_, data_ + size_, static_cast<T*>(memory));
      release(data_, bytes_);
    }
    data_ = static_cast<T*>(memory);
    bytes_ = bytes;
    return true;
  }

  static void release(T* data, size_t bytes) {
    if (bytes >= kMappedBytes) {
      ::munmap(data, bytes);
    } else {
      std::free(data);
    }
  }

  static constexpr size_t kFirstBytes = 4096;  // a page
  // Heap arrays stay below glibc's own threshold for mapping an allocation
  // (128 KiB at least), so glibc never maps one itself and, when it is freed,
  // raises that threshold.
  static constexpr size_t kMappedBytes = size_t{64} * 1024;
  // ThreadSanitizer does not see mremap: memory it moves away keeps its
  // history, and whichever thread is given those addresses next seems to
  // race with the thread that mapped them first.
#if defined(__SANITIZE_THREAD__)
  static constexpr bool kCopyToGrow = true;
#else
  static constexpr bool kCopyToGrow = false;
#endif
  static constexpr size_t kMaxBytes = size_t{1} << 46;

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t bytes_ = 0;  // mapped
};

}  // namespace sys
