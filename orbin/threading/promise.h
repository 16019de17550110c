// Joining several single-value results: PromiseAllInvoker hands out one
// input function per awaited value and runs its continuation once every
// input function has been called and the continuation is attached.
//
// Example:
//   auto all = internal::PromiseAllInvoker<bool>::Create();
//   StartA(all->GetNext());
//   StartB(all->GetNext());
//   all->Then([](std::vector<bool> results) { ... });
//
// Input functions keep the invoker alive, so the caller may drop its own
// handle once the continuation is attached. Everything runs on the thread
// that created the invoker.

#ifndef ORBIN_THREADING_PROMISE_H_
#define ORBIN_THREADING_PROMISE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "orbin/instrumentation/location.h"
#include "orbin/threading/thread_checker.h"

namespace orbin {
namespace internal {

template <typename T>
class PromiseAllInvoker
    : public std::enable_shared_from_this<PromiseAllInvoker<T>> {
 public:
  using InputFunction = std::function<void(T&&)>;
  using Continuation = std::function<void(std::vector<T>)>;

  static std::shared_ptr<PromiseAllInvoker> Create() {
    return std::shared_ptr<PromiseAllInvoker>(new PromiseAllInvoker());
  }

  PromiseAllInvoker(const PromiseAllInvoker&) = delete;
  PromiseAllInvoker& operator=(const PromiseAllInvoker&) = delete;

  // The function that delivers the next value; call it exactly once.
  // REQUIRES: the invoker is held by a shared owner and its continuation
  // has not run yet.
  InputFunction GetNext() {
    thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
    const size_t index = inputs_handed_out_++;
    return [self = this->shared_from_this(), index](T&& value) {
      self->DoInputFunc(index, std::move(value));
    };
  }

  void DoInputFunc(size_t index, T&& value) {
    thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
    ++inputs_received_;
    if (results_.size() < index + 1) results_.resize(index + 1, T());
    results_[index] = std::move(value);
    TryComplete();
  }

  // REQUIRES: called once.
  void Then(Continuation continuation) {
    thread_checker_.AssertCalledOnConstructionThread(ORBIN_HERE);
    then_called_ = true;
    continuation_ = std::move(continuation);
    if (results_.size() < inputs_handed_out_) {
      results_.resize(inputs_handed_out_, T());
    }
    TryComplete();
  }

 private:
  PromiseAllInvoker() {
    if (ThreadChecksDisabled()) thread_checker_.set_disabled(true);
  }

  void TryComplete() {
    if (inputs_received_ != inputs_handed_out_ || !continuation_) return;
    Continuation continuation = std::move(continuation_);
    continuation_ = nullptr;
    std::vector<T> results = std::move(results_);
    results_.clear();
    continuation(std::move(results));
  }

  bool then_called_ = false;
  uint64_t inputs_handed_out_ = 0;
  uint64_t inputs_received_ = 0;
  std::vector<T> results_;
  Continuation continuation_;
  ThreadChecker thread_checker_;
};

}  // namespace internal
}  // namespace orbin

#endif  // ORBIN_THREADING_PROMISE_H_
