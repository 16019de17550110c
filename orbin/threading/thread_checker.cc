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
    : thread_number_(CurrentThreadNumber()),
      thread_id_(CurrentThreadId()),
      thread_name_(CurrentThreadName()) {}

void ThreadChecker::AssertCalledOnConstructionThread(
    const Location& caller) const {
  // The number, as OwnerThread knows threads: the OS id is given to later
  // threads, and differs in a child forked on the constructing thread.
  if (disabled_ || CurrentThreadNumber() == thread_number_) return;
  ORBIN_LOG(kError) << "Location: "
                    << (caller.file_name != nullptr ? caller.file_name : "")
                    << ":" << caller.line << " - Current thread: "
                    << CurrentThreadName() << " (ID: " << CurrentThreadId()
                    << ") vs specified thread: " << thread_name_
                    << " (ID: " << thread_id_ << ")";
  MaybeTrapOnThreadCheckFailure();
}

}  // namespace orbin
