// The runtime's deferred-work unit: a copyable, type-erased callable with no
// arguments and no result, possibly empty.

#ifndef ORBIN_THREADING_CLOSURE_H_
#define ORBIN_THREADING_CLOSURE_H_

#include <functional>

namespace orbin {

// std::function so that pybind11 hands it to Python as a "() -> None"
// callable (None when empty) and back without another wrapper.
using Closure = std::function<void()>;

}  // namespace orbin

#endif  // ORBIN_THREADING_CLOSURE_H_
