#include "orbin/threading/owner_thread.h"

#include "absl/strings/str_cat.h"
#include "orbin/threading/thread_identity.h"

namespace orbin {

OwnerThread::OwnerThread(const char* rule)
    : rule_(rule), thread_number_(CurrentThreadNumber()), os_thread_id_(CurrentThreadId()) {}

bool OwnerThread::IsCurrent() const { return CurrentThreadNumber() == thread_number_; }

void OwnerThread::ThrowWrongThread() const {
  throw WrongThreadError(absl::StrCat("Refused a call on thread ", CurrentThreadId(), ": ",
                                      rule_, " (thread ", os_thread_id_, ")"));
}

void OwnerThread::RefuseAnotherStack() const {
  throw WrongThreadError(absl::StrCat("Refused a call on thread ", CurrentThreadId(),
                                      " from another stack (greenlet) than the one a call of "
                                      "the same object runs on: ",
                                      rule_, " (thread ", os_thread_id_, ")"));
}

}  // namespace orbin
