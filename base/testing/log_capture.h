// Collects the texts of base log messages while it lives.
#ifndef BASE_TESTING_LOG_CAPTURE_H_
#define BASE_TESTING_LOG_CAPTURE_H_

#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "base/logging.h"

namespace base_testing {

// Registers itself for its lifetime, so Send may be called from any thread that logs; the mutex
// guards the list against that.
class LogCapture : public LogSink {
 public:
  LogCapture() { AddLogSink(this); }
  // Unregisters in the body, before the members that Send uses are destroyed.
  ~LogCapture() override { RemoveLogSink(this); }

  void Send(const LogMessageData& data) override {
    absl::MutexLock lock(&mutex_);
    texts_.emplace_back(data.text);
  }

  // Returns a copy, so callers can walk it while messages still arrive.
  std::vector<std::string> texts() const {
    absl::MutexLock lock(&mutex_);
    return texts_;
  }

 private:
  mutable absl::Mutex mutex_;
  std::vector<std::string> texts_;
};

}  // namespace base_testing

#endif  // BASE_TESTING_LOG_CAPTURE_H_
