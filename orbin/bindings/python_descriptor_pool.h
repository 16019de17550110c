// Python's default descriptor pool as the C++ runtime holds it. On its C++
// implementation, Python's protobuf keeps the files its modules register in
// a pool of its own laid over the runtime's generated pool, where orbin's
// schemas are: a lookup there finds the pool's own files first, then the
// compiled ones.

#ifndef ORBIN_BINDINGS_PYTHON_DESCRIPTOR_POOL_H_
#define ORBIN_BINDINGS_PYTHON_DESCRIPTOR_POOL_H_

#include "google/protobuf/descriptor.h"

namespace orbin {
namespace bindings {

// That pool, or null where Python's protobuf does not share the runtime the
// module links: not imported yet, another implementation (pure Python,
// upb), another minor release of the runtime or another copy of it. Runs no code of the
// host's. REQUIRES: the interpreter lock is held, and stays held while the
// pool is used (Python changes it under that lock only).
const google::protobuf::DescriptorPool* PythonDefaultPool();

}  // namespace bindings
}  // namespace orbin

#endif  // ORBIN_BINDINGS_PYTHON_DESCRIPTOR_POOL_H_
