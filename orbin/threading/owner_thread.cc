/*
 * Records the constructing thread's number and OS id, judges later callers by the number alone,
 * and words each refusal as a WrongThreadError.
 */
#include "orbin/threading/owner_thread.h"

#include "absl/strings/str_cat.h"
#include "orbin/threading/thread_identity.h"

namespace orbin {

OwnerThread::OwnerThread(const char* rule)
    : rule_(rule), thread_number_(CurrentThreadNumber()), os_thread_id_(CurrentThreadId()) {}

// Compares the number, not the OS id, which the system may give to a later thread once this one
// has ended.
bool OwnerThread::IsCurrent() const { return CurrentThreadNumber() == thread_number_; }

void OwnerThread::ThrowWrongThread() const {
  throw WrongThreadError(absl::StrCat("Refused a call on thread ", CurrentThreadId(), ": ",
                                      rule_, " (thread ", os_thread_id_, ")"));
}

// Throws unconditionally; finding out that the stack differs is up to the caller.
void OwnerThread::RefuseAnotherStack() const {
  throw WrongThreadError(absl::StrCat(
      "Refused a call on thread ", CurrentThreadId(),
      " from another stack (greenlet) than the one inside a call of the same object into the "
      "host: the object takes one stack at a time while it is inside a call into the host, "
      "until that call returns (a greenlet parked inside it holds the object until it goes on "
      "or ends)"));
}

}  // namespace orbin
