// Points the C library's stderr stream at a scratch file while it lives, so
// a benchmark of written lines measures the writing, not a terminal.

#ifndef ORBIN_BENCH_SCRATCH_STDERR_H_
#define ORBIN_BENCH_SCRATCH_STDERR_H_

#include <cstdio>

namespace orbin {

class ScratchStderr {
 public:
  ScratchStderr() : saved_(stderr), file_(std::tmpfile()) { stderr = file_; }
  ~ScratchStderr() {
    stderr = saved_;
    std::fclose(file_);
  }
  ScratchStderr(const ScratchStderr&) = delete;
  ScratchStderr& operator=(const ScratchStderr&) = delete;

  FILE* file() const { return file_; }

 private:
  FILE* const saved_;
  FILE* const file_;
};

}  // namespace orbin

#endif  // ORBIN_BENCH_SCRATCH_STDERR_H_
