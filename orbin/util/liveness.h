// Lets work that may outlive its owner find out that the owner is gone.
//
// The host may free an object while closures that point back at it are
// still posted on its executor or held by its HTTP client. The owner keeps
// a LivenessToken; every such closure holds a LivenessToken::Watch, taken
// from the token, and does nothing once the token is gone.
//
// Example:
//   executor->ScheduleWork(delay, ORBIN_HERE,
//       [this, alive = liveness_.watch()] { if (alive) Retry(); });
//
// A token and its watches are meant for one thread: a watch tells whether
// the owner still lives, not whether it stays alive while another thread
// uses it.

#ifndef ORBIN_UTIL_LIVENESS_H_
#define ORBIN_UTIL_LIVENESS_H_

#include <memory>
#include <utility>

namespace orbin {

class LivenessToken {
 public:
  class Watch {
   public:
    Watch() = default;  // never alive
    explicit operator bool() const { return !alive_.expired(); }

   private:
    friend class LivenessToken;
    explicit Watch(std::weak_ptr<const char> alive) : alive_(std::move(alive)) {}
    std::weak_ptr<const char> alive_;
  };

  LivenessToken() : alive_(std::make_shared<const char>(0)) {}
  LivenessToken(const LivenessToken&) = delete;
  LivenessToken& operator=(const LivenessToken&) = delete;
  ~LivenessToken() = default;

  Watch watch() const { return Watch(alive_); }

  // Ends the owner's life early, for owners that must stop every watcher
  // before their own members are torn down.
  void Invalidate() { alive_.reset(); }

 private:
  std::shared_ptr<const char> alive_;
};

// `callable` wrapped so that it runs only while `watch` sees its owner
// alive; the result takes the same arguments and returns nothing.
template <typename Callable>
auto IfAlive(LivenessToken::Watch watch, Callable callable) {
  return [watch = std::move(watch),
          callable = std::move(callable)](auto&&... args) {
    if (watch) callable(std::forward<decltype(args)>(args)...);
  };
}

}  // namespace orbin

#endif  // ORBIN_UTIL_LIVENESS_H_
