#include "orbin/bindings/thread_state_aside.h"

#include <stdexcept>
#include <utility>

#include "pybind11/pybind11.h"

namespace orbin {
namespace bindings {
namespace {

// pybind11 keeps the innermost argument loader of a thread in a
// thread-specific slot of its internals; its accessors are private.
PYBIND11_TLS_KEY_REF LoaderStackKey() {
#if PYBIND11_INTERNALS_VERSION == 4
  return pybind11::detail::get_local_internals().loader_life_support_tls_key;
#else
  return pybind11::detail::get_internals().loader_life_support_tls_key;
#endif
}

// Registered under the interpreter lock, read under it.
std::array<ThreadStateExchange, ScopedThreadStateAside::kMaxRegistered> registered_exchanges{};
int registered_count = 0;

// Set for the call (not cleared): it is what the call's own frames end at.
thread_local const void* frame_native_code_called_python_from = nullptr;

const void* CurrentPythonFrame() { return PyThreadState_Get()->cframe->current_frame; }

}  // namespace

const void* FrameNativeCodeCalledPythonFrom() { return frame_native_code_called_python_from; }

void SetAsideAroundPythonCalls(ThreadStateExchange exchange) {
  for (int i = 0; i < registered_count; ++i) {
    if (registered_exchanges[i] == exchange) return;
  }
  if (registered_count == ScopedThreadStateAside::kMaxRegistered) {
    throw std::logic_error("too many per-thread values to set aside around Python calls");
  }
  registered_exchanges[registered_count++] = exchange;
}

ScopedThreadStateAside::ScopedThreadStateAside()
    : loader_stack_(PYBIND11_TLS_GET_VALUE(LoaderStackKey())),
      called_from_(std::exchange(frame_native_code_called_python_from, CurrentPythonFrame())),
      registered_count_(registered_count) {
  // Most calls come from native code that loads no arguments.
  if (loader_stack_ != nullptr) PYBIND11_TLS_REPLACE_VALUE(LoaderStackKey(), nullptr);
  for (int i = 0; i < registered_count_; ++i) registered_[i] = registered_exchanges[i](nullptr);
}

ScopedThreadStateAside::~ScopedThreadStateAside() {
  for (int i = 0; i < registered_count_; ++i) registered_exchanges[i](registered_[i]);
  frame_native_code_called_python_from = called_from_;
  if (PYBIND11_TLS_GET_VALUE(LoaderStackKey()) != loader_stack_) {
    PYBIND11_TLS_REPLACE_VALUE(LoaderStackKey(), loader_stack_);
  }
}

}  // namespace bindings
}  // namespace orbin
