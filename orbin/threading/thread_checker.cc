#include "orbin/threading/thread_checker.h"

#include <atomic>

#include "orbin/instrumentation/logging.h"
#include "orbin/threading/thread_identity.h"
#include "port/breakpoint.h"

namespace orbin {
namespace {

std::atomic<bool> checks_disabled{false};
std::atomic<bool> failures_fatal{false};

}  // namespace

bool DisableThreadChecks() { return checks_disabled.exchange(true); }
bool ThreadChecksDisabled() { return checks_disabled.load(); }
bool MakeThreadCheckFailuresFatal() { return failures_fatal.exchange(true); }

void MaybeTrapOnThreadCheckFailure() {
  if (failures_fatal.load()) port::BreakpointTrap();
}

ThreadChecker::ThreadChecker()
    : thread_id_(CurrentThreadId()),
      thread_name_(CurrentThreadName()) {}

void ThreadChecker::AssertCalledOnConstructionThread(
    const Location& caller) const {
  // The id, not the address of a thread-local: a new thread may be given
  // the memory, thread-locals included, of one that has ended.
  if (disabled_ || CurrentThreadId() == thread_id_) return;
  ORBIN_LOG(kError) << "Location: "
                    << (caller.file_name != nullptr ? caller.file_name : "")
                    << ":" << caller.line << " - Current thread: "
                    << CurrentThreadName() << " (ID: " << CurrentThreadId()
                    << ") vs specified thread: " << thread_name_
                    << " (ID: " << thread_id_ << ")";
  MaybeTrapOnThreadCheckFailure();
}

}  // namespace orbin
