#include "orbin/threading/owner_thread.h"

#include "absl/strings/str_cat.h"
#include "orbin/threading/thread_identity.h"

namespace orbin {

OwnerThread::OwnerThread(const char* rule)
    : rule_(rule), thread_(std::this_thread::get_id()), os_thread_id_(CurrentThreadId()) {}

bool OwnerThread::IsCurrent() const { return std::this_thread::get_id() == thread_; }

void OwnerThread::ThrowWrongThread() const {
  throw WrongThreadError(absl::StrCat("Refused a call on thread ", CurrentThreadId(), ": ",
                                      rule_, " (thread ", os_thread_id_, ")"));
}

}  // namespace orbin
