// Binding an object to the thread that made it, strictly: a call that
// arrives on any other thread is refused at once, before it changes
// anything. ThreadChecker only reports such a call; this is for objects
// that a second thread would corrupt.
//
// Example:
//   class Road {
//    public:
//     void Restart() {
//       owner_thread_.RefuseOtherThreads();
//       ...
//     }
//    private:
//     const OwnerThread owner_thread_{"a road runs on the thread that made it"};
//   };
//
// A copy refuses the same calls, so a closure handed elsewhere can carry
// one and check it before it touches its owner. Threads are told apart by
// CurrentThreadNumber (thread_identity.h), which no later thread gets and
// which the forking thread keeps in a child process, so an object made
// before a fork stays usable on that thread, and on no other.

#ifndef ORBIN_THREADING_OWNER_THREAD_H_
#define ORBIN_THREADING_OWNER_THREAD_H_

#include <cstdint>
#include <stdexcept>

namespace orbin {

// What a refused call throws (RuntimeError in Python).
class WrongThreadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OwnerThread {
 public:
  // The calling thread. `rule` says what runs where, for the error; it
  // must outlive every copy (a literal).
  explicit OwnerThread(const char* rule);

  bool IsCurrent() const;
  // Throws WrongThreadError, naming the rule and both threads, unless
  // called on the owner's thread.
  void RefuseOtherThreads() const {
    if (!IsCurrent()) ThrowWrongThread();
  }
  // Throws WrongThreadError for a call taken on the owner's thread from
  // another of the host's stacks (a greenlet) than the one in use, naming
  // the rule it broke: one stack at a time while the object is inside a
  // call into the host.
  [[noreturn]] void RefuseAnotherStack() const;

 private:
  [[noreturn]] void ThrowWrongThread() const;

  const char* rule_;
  uint64_t thread_number_;
  // For the error: the OS id the logs show.
  uint64_t os_thread_id_;
};

}  // namespace orbin

#endif  // ORBIN_THREADING_OWNER_THREAD_H_
