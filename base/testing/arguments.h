// A writable argument array over fixed texts, as a program's main gets it,
// for tests of the command-line parsers.
#ifndef BASE_TESTING_ARGUMENTS_H_
#define BASE_TESTING_ARGUMENTS_H_

#include <string>
#include <utility>
#include <vector>

namespace base_testing {

class Arguments {
 public:
  explicit Arguments(std::vector<std::string> texts) : texts_(std::move(texts)) {
    for (std::string& text : texts_) pointers_.push_back(&text[0]);
    pointers_.push_back(nullptr);
    argc_ = static_cast<int>(texts_.size());
    argv_ = pointers_.data();
  }
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;

  int* argc() { return &argc_; }
  char*** argv() { return &argv_; }
  // The arguments as the caller's count and array now say.
  std::vector<std::string> Current() const {
    return std::vector<std::string>(argv_, argv_ + argc_);
  }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
  int argc_;
  char** argv_;
};

}  // namespace base_testing

#endif  // BASE_TESTING_ARGUMENTS_H_
