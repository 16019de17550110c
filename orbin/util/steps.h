// Steps: how an object that calls into the host stays alive and consistent
// while it does.
//
// Any call into host code (a host object's Execute or ScheduleWork, a
// logging provider's Log, a callback) may run a garbage collection, let go
// of the object's owner, or raise. So every way into such an object (a call
// the host makes, or a handler that a host object runs) is a step, run
// through Steps::Run (or handed to the host wrapped by WayIn):
//   - steps run on the thread that made the Steps, and only there: a way in
//     taken on another thread is refused at once with WrongThreadError
//     (owner_thread.h), before anything changes, so a step's depth, kept
//     exception and owed callbacks are never another thread's. A host may
//     run several stacks on one thread (greenlets, which switch whole C
//     stacks inside a call into the host); while a step is open on one of
//     them, a way in from another is refused the same way, as the owner's
//     StackIdentity tells them apart: stacks that do not nest never share
//     a step;
//   - the owner is held from the step's start until it has ended (the
//     keep-alive its owner gives): an object the host drops inside any host
//     call is destroyed after the step, never while code of it runs;
//   - the host callbacks the step owes (Owe) run once the outermost step has
//     settled its changes, in the order owed, from a snapshot; a call made
//     from one of them is a step of its own;
//   - a host object that raises (CallHostObject) does not end the step: the
//     caller handles the raise as the failure of what it called for, and
//     one exception reaches whoever ran the outermost step once that step
//     has ended, its owed callbacks included: the first raised, unless a
//     later one stops the host (a KeyboardInterrupt or SystemExit, as the
//     owner's RaiseClassifier tells), which outranks it. Every exception
//     not passed on is logged at kError with its type and text.
//
// Example:
//   void Client::Retry() {
//     steps_.Run([&] {
//       if (!steps_.CallHostObject([&] { Post(); })) GiveUp();
//       steps_.Owe([callback = callback_] { callback(); });
//     });
//   }
//
// An owner that gives no keep-alive must not let go of the object inside a
// step; should a callback do so all the same, the step stops touching the
// object once it is gone.
//
// The host may also be deciding whether the owner goes (a garbage
// collection that has found the owner unreachable runs finalisers, any of
// which may keep it): a way in that can wait (RunOrHold, WayIn) is then
// held, and runs once the owner is known to live on (RunHeldCalls, or the
// next way in after that); the held calls go with the object when it is
// destroyed instead. A way in that cannot wait does nothing meanwhile.

#ifndef ORBIN_UTIL_STEPS_H_
#define ORBIN_UTIL_STEPS_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "orbin/threading/closure.h"
#include "orbin/threading/owner_thread.h"
#include "orbin/util/liveness.h"

namespace orbin {

class Steps {
 public:
  // What a way in finds of the owner.
  struct OwnerHold {
    enum class Fate {
      // The step runs, holding `hold` (null: nothing to hold) until it ends.
      kLives,
      // Whether the owner is destroyed is being decided: calls wait.
      kInDoubt,
      // The owner's destruction has begun: a way in does nothing, as it
      // does once the owner is gone.
      kGoing,
    };
    Fate fate = Fate::kLives;
    std::shared_ptr<const void> hold;
  };
  using KeepAlive = std::function<OwnerHold()>;

  // How a step tells raises apart, from whoever knows what the host raises.
  struct RaiseClassifier {
    // Whether `raised` is the host's own way of stopping, which outranks
    // any other raise.
    bool (*stops_host)(const std::exception_ptr& raised);
    // Its type and text, for the log line of a raise not passed on. Called
    // outside any catch handler.
    std::string (*describe)(const std::exception_ptr& raised);
  };
  // For native code: nothing stops the host; the exception's type and
  // what().
  static const RaiseClassifier kNativeRaises;

  // Which of the stacks the host runs on the calling thread is running: a
  // value that stays the same while one stack runs and differs between
  // stacks alive at the same time. Null: one stack per thread.
  using StackIdentity = uintptr_t (*)();

  // How many bytes of a raise's description a log line carries; the rest
  // is cut (a host's exception text may be of any size).
  static constexpr size_t kMaxLoggedDescription = 512;
  // `classifier`'s description of `raised`, the secret values held masked
  // (secret_values.h), cut to kMaxLoggedDescription bytes with a note of
  // its whole size. Called outside any catch handler.
  static std::string DescribeForLog(const RaiseClassifier& classifier,
                                    const std::exception_ptr& raised);

  // Steps of the calling thread; `thread_rule` says so in the error of a
  // refused way in (a literal, see OwnerThread).
  explicit Steps(const char* thread_rule) : owner_thread_(thread_rule) {}
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;

  void SetKeepAlive(KeepAlive keep_alive) { keep_alive_ = std::move(keep_alive); }
  void SetRaiseClassifier(const RaiseClassifier& classifier) { classifier_ = classifier; }
  const RaiseClassifier& raise_classifier() const { return classifier_; }
  void SetStackIdentity(StackIdentity current_stack) { current_stack_ = current_stack; }

  // Runs `work` as a step; see above. An exception `work` throws counts as
  // raised by a host object. While the owner is in doubt it does nothing.
  template <typename Work>
  void Run(const Work& work);
  // The same, but while the owner is in doubt `work` is held, to run once
  // the owner is known to live on.
  void RunOrHold(Closure work) {
    RunOrHold(work, [&] { return std::move(work); });
  }
  // The same, where what is held is the closure `make_held()` returns: for
  // work that refers to what lives only while it runs.
  template <typename Work, typename MakeHeld>
  void RunOrHold(const Work& work, const MakeHeld& make_held) {
    Step(work, [&] { held_.push_back(make_held()); });
  }
  // Runs the calls held, in the order they came, each as a step, unless
  // the owner is still in doubt (they stay held) or this is not the
  // owner's thread.
  void RunHeldCalls();
  bool has_held_calls() const { return !held_.empty(); }

  // The owner's destruction begins: the first thing its destructor does,
  // before any of its parts goes. From here on every way in does nothing
  // and held calls never run; the calls held and the keep-alive (and the
  // lists it keeps the owner on) are let go of, the keep-alive first, as
  // letting go of a held call may run host code.
  void BeginDestruction();

  // `handler` wrapped for the host to call later, with any arguments: it
  // runs as a step while `owner` lives and does nothing once it is gone.
  // A call on another thread is refused before `owner` or this object is
  // looked at.
  template <typename Handler>
  auto WayIn(LivenessToken::Watch owner, Handler handler);

  // `callback` runs once the outermost step has settled.
  // REQUIRES: a step is running.
  void Owe(Closure callback) { owed_.push_back(std::move(callback)); }

  // Runs `call`, which calls a host object. Returns false when it threw,
  // keeping the exception for the outermost step to rethrow; outside any
  // step the exception passes on at once.
  template <typename Call>
  bool CallHostObject(const Call& call);

  // Throws WrongThreadError when a step is under way on another of the
  // calling thread's stacks: for a way in that must refuse before it hands
  // anything on to a step (it is made on the owner's thread).
  void RefuseOtherStacks() const {
    if (under_way_ > 0 && CurrentStack() != open_stack_) owner_thread_.RefuseAnotherStack();
  }

 private:
  // What the outermost step keeps of the exceptions raised in it; lives in
  // that step's frame, so it outlasts this object.
  struct Raised {
    RaiseClassifier classifier;
    std::exception_ptr passed_on;
    bool stops_host = false;

    // Keeps `raised` to pass on when it outranks what is kept; logs
    // whichever of the two is not passed on.
    // REQUIRES: not inside a catch handler.
    void Add(std::exception_ptr raised);
  };

  // RunHeldCalls, returning what is to be passed on rather than throwing.
  std::exception_ptr RunHeldCallsPassingOn();
  // Runs `work` as a step, or `on_in_doubt` in its place while the owner
  // is in doubt.
  template <typename Work, typename OnInDoubt>
  void Step(const Work& work, const OnInDoubt& on_in_doubt);
  // Runs the owed callbacks from a snapshot, adding what they throw to
  // `*raised`.
  void RunOwedCallbacks(Raised* raised);
  uintptr_t CurrentStack() const { return current_stack_ != nullptr ? current_stack_() : 0; }
  OwnerHold TakeHold() const {
    if (!keep_alive_) return OwnerHold();
    return keep_alive_();
  }

  const OwnerThread owner_thread_;
  KeepAlive keep_alive_;
  RaiseClassifier classifier_ = kNativeRaises;
  StackIdentity current_stack_ = nullptr;
  // How many steps are under way, those running their owed callbacks
  // included, and the stack they run on (one at a time).
  int under_way_ = 0;
  uintptr_t open_stack_ = 0;
  std::deque<Closure> owed_;
  // Ways in that came while the owner was in doubt, oldest first.
  std::deque<Closure> held_;
  // How deep the steps under way nest, and where the outermost keeps what
  // was raised (null while no step runs).
  int depth_ = 0;
  Raised* raised_ = nullptr;
  // BeginDestruction has run.
  bool going_ = false;
  // Declared last: destroyed first.
  LivenessToken liveness_;
};

template <typename Work>
void Steps::Run(const Work& work) {
  Step(work, [] {});
}

template <typename Work, typename OnInDoubt>
void Steps::Step(const Work& work, const OnInDoubt& on_in_doubt) {
  owner_thread_.RefuseOtherThreads();
  RefuseOtherStacks();
  if (going_) return;
  const bool outermost = depth_ == 0;
  // Calls held while the owner was in doubt come first, once it is not;
  // what they raise is passed on with what this step raises.
  std::exception_ptr raised_by_held;
  if (outermost && !held_.empty()) {
    const LivenessToken::Watch alive = liveness_.watch();
    raised_by_held = RunHeldCallsPassingOn();
    if (!alive && raised_by_held) std::rethrow_exception(raised_by_held);
    if (!alive) return;
  }
  // Steps inside this one are covered by its hold.
  std::shared_ptr<const void> hold;
  if (outermost) {
    OwnerHold taken = TakeHold();
    if (taken.fate == OwnerHold::Fate::kInDoubt) on_in_doubt();
    if (taken.fate != OwnerHold::Fate::kLives) {
      if (raised_by_held) std::rethrow_exception(raised_by_held);
      return;
    }
    hold = std::move(taken.hold);
  }
  if (under_way_++ == 0) open_stack_ = CurrentStack();
  const LivenessToken::Watch alive = liveness_.watch();
  Raised raised{classifier_, nullptr, false};
  if (raised_by_held) raised.Add(std::move(raised_by_held));
  Raised* const outer_raised = raised_;
  if (outermost) raised_ = &raised;
  // A copy: it stays valid whatever becomes of this object.
  Raised* const slot = raised_;
  ++depth_;
  // Taken out of the handler: Add may call into the host.
  std::exception_ptr thrown;
  try {
    work();
  } catch (const std::exception&) {
    thrown = std::current_exception();
  }
  if (thrown) slot->Add(std::move(thrown));
  if (alive) {
    --depth_;
    if (outermost) {
      RunOwedCallbacks(slot);
      if (alive) raised_ = outer_raised;
    }
  }
  if (alive) --under_way_;
  // Letting go may destroy the owner, and this object with it.
  hold.reset();
  if (outermost && raised.passed_on) std::rethrow_exception(raised.passed_on);
}

template <typename Handler>
auto Steps::WayIn(LivenessToken::Watch owner, Handler handler) {
  return [this, owner_thread = owner_thread_, owner = std::move(owner),
          handler = std::move(handler)](auto&&... args) {
    owner_thread.RefuseOtherThreads();
    if (!owner) return;
    Step([&] { handler(args...); },
         [&] {
           held_.push_back([owner, handler,
                            held_args = std::make_tuple(std::decay_t<decltype(args)>(args)...)] {
             if (owner) std::apply(handler, held_args);
           });
         });
  };
}

template <typename Call>
bool Steps::CallHostObject(const Call& call) {
  // A copy: the call may end this object when its owner gave no keep-alive.
  Raised* const slot = raised_;
  std::exception_ptr thrown;
  try {
    call();
    return true;
  } catch (const std::exception&) {
    if (slot == nullptr) throw;
    thrown = std::current_exception();
  }
  slot->Add(std::move(thrown));
  return false;
}

}  // namespace orbin

#endif  // ORBIN_UTIL_STEPS_H_
