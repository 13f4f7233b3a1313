#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "piuparts/walk/listing.h"
#include "piuparts/walk/read_ahead.h"
#include "sys/error.h"
#include "sys/thread.h"

namespace piuparts {

// A few threads that examine directory entries, and read directories, ahead
// of the walk, so that these system calls overlap instead of queueing up
// behind one another on the walking thread.
class Examiners final : public AheadWork {
 public:
  Examiners() = default;
  Examiners(const Examiners&) = delete;
  Examiners& operator=(const Examiners&) = delete;
  ~Examiners();  // stops and joins the threads

  // Starts n threads; with none, the walking thread does everything itself.
  sys::Error start(int n);
  // Hands the listing's entries to the threads, oldest listing first.
  void examine(const std::shared_ptr<Listing>& listing) override;
  // Has a thread read a directory, before any examination waiting; the
  // directory the walk reaches first, first.
  void readAhead(const std::shared_ptr<ReadAhead>& directory) override;

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  // Directories to read come first: the walk will need them sooner. In
  // walk order.
  std::deque<std::shared_ptr<ReadAhead>> directories_;
  std::deque<std::shared_ptr<Listing>> listings_;
  std::atomic<int> urgent_{0};  // the size of directories_
  bool stopping_ = false;
  std::vector<sys::Thread> threads_;
};

}  // namespace piuparts
