// For tests: an instrumentation provider that keeps what it receives.
#ifndef ORBIN_INSTRUMENTATION_TEST_PROVIDER_H_
#define ORBIN_INSTRUMENTATION_TEST_PROVIDER_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "orbin/instrumentation/instrumentation.h"

namespace orbin {
namespace testing {

// Stores a copy of what the overridden calls bring in, so that a test can compare it afterwards.
// The calls append to one list per kind, and the getters return copies of those lists. Calls and
// getters share one mutex, so other threads may log or trace while a test reads. Entries stand in
// the order in which the calls got the mutex; the order between different lists is not kept.
class TestProvider : public InstrumentationProvider {
 public:
  struct Line {
    LogLevel level;
    std::string text;
  };
  struct Structured {
    LogLevel level;
    std::string message;
  };
  // One begin or end call; `begin` tells which, and `id` pairs the two calls of a scope.
  struct FieldCall {
    bool begin;
    FieldEvent event;
    bool cancelled;
    uint64_t id;
  };

  void Log(LogLevel level, std::unique_ptr<char[]> line, size_t size) override {
    absl::MutexLock lock(&mutex_);
    // Built from the given size, so the buffer needs no closing zero byte.
    lines_.push_back({level, std::string(line.get(), size)});
  }
  void LogStructured(LogLevel level, const Location& /*location*/,
                     const StructuredLogRecord& record) override {
    absl::MutexLock lock(&mutex_);
    structured_.push_back({level, std::string(record.message)});
  }
  void RecordTraceEvent(const TraceEvent& event) override {
    absl::MutexLock lock(&mutex_);
    events_.push_back(event);
  }
  void BeginFieldEvent(FieldEvent event, uint64_t id) override {
    absl::MutexLock lock(&mutex_);
    // A begin call has no cancelled flag; false only fills the field.
    field_calls_.push_back({true, event, false, id});
  }
  void EndFieldEvent(FieldEvent event, bool cancelled, uint64_t id) override {
    absl::MutexLock lock(&mutex_);
    field_calls_.push_back({false, event, cancelled, id});
  }

  std::vector<Line> lines() const {
    absl::MutexLock lock(&mutex_);
    return lines_;
  }
  std::vector<std::string> texts() const {
    absl::MutexLock lock(&mutex_);
    std::vector<std::string> texts;
    for (const Line& line : lines_) texts.push_back(line.text);
    return texts;
  }
  std::vector<Structured> structured() const {
    absl::MutexLock lock(&mutex_);
    return structured_;
  }
  std::vector<TraceEvent> events() const {
    absl::MutexLock lock(&mutex_);
    return events_;
  }
  std::vector<FieldCall> field_calls() const {
    absl::MutexLock lock(&mutex_);
    return field_calls_;
  }
  void Clear() {
    // One lock over all four lists: a call from another thread is either wiped or kept whole.
    absl::MutexLock lock(&mutex_);
    lines_.clear();
    structured_.clear();
    events_.clear();
    field_calls_.clear();
  }

 private:
  // Mutable because the const getters lock it too.
  mutable absl::Mutex mutex_;
  std::vector<Line> lines_;
  std::vector<Structured> structured_;
  std::vector<TraceEvent> events_;
  std::vector<FieldCall> field_calls_;
};

}  // namespace testing
}  // namespace orbin

#endif  // ORBIN_INSTRUMENTATION_TEST_PROVIDER_H_
