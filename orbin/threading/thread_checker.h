// Binds an object to the thread that made it: every later call from another
// thread is reported with a log line, and the caller goes on.
//
// Example:
//   void Client::Start() {
//     thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
//     ...
//   }

#ifndef ORBIN_THREADING_THREAD_CHECKER_H_
#define ORBIN_THREADING_THREAD_CHECKER_H_

#include <cstdint>
#include <string>

#include "orbin/instrumentation/location.h"

namespace orbin {

// Process-wide switches; each only ever goes from false to true and returns
// its previous value.
//
// Checks disabled: owners that opt in read it when they construct their
// checker and then leave it disabled.
bool DisableThreadChecks();
bool ThreadChecksDisabled();
// Failures fatal: a failed check then ends in a breakpoint trap.
bool MakeThreadCheckFailuresFatal();
void MaybeTrapOnThreadCheckFailure();

class ThreadChecker {
 public:
  // Remembers the calling thread (as CurrentThreadNumber knows it), and its
  // OS id and name for the report.
  ThreadChecker();

  // Logs a call from a thread other than the constructing one at kError
  // (then traps if failures are fatal); returns normally either way.
  void AssertCalledOnConstructionThread(const Location& caller) const;

  // An owner disables its checker before handing itself to other threads.
  void set_disabled(bool disabled) { disabled_ = disabled; }
  bool disabled() const { return disabled_; }

  uint64_t thread_id() const { return thread_id_; }
  const std::string& thread_name() const { return thread_name_; }

 private:
  uint64_t thread_number_;
  uint64_t thread_id_;
  std::string thread_name_;
  bool disabled_ = false;
};

}  // namespace orbin

#endif  // ORBIN_THREADING_THREAD_CHECKER_H_
