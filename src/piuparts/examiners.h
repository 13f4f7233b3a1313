#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "piuparts/listing.h"
#include "sys/error.h"
#include "sys/thread.h"

namespace piuparts {

// A few threads that examine directory entries ahead of the walk, so that
// the examinations, one system call each, overlap instead of queueing up
// behind one another on the walking thread.
class Examiners {
 public:
  Examiners() = default;
  Examiners(const Examiners&) = delete;
  Examiners& operator=(const Examiners&) = delete;
  ~Examiners();  // stops and joins the threads

  // Starts n threads; with none, the walking thread examines everything itself.
  sys::Error start(int n);
  // Hands the listing's entries to the threads, oldest listing first.
  void submit(const std::shared_ptr<Listing>& listing);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Listing>> queue_;
  bool stopping_ = false;
  std::vector<sys::Thread> threads_;
};

}  // namespace piuparts
