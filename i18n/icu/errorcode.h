// An ICU error code that reports through the base log: a failure still held
// when it is destroyed is logged at ERROR with ICU's error name, and the
// failure handler (reached through assertSuccess) is fatal.
//
// Example:
//   v3icu::ErrorCode error;
//   edits.mergeAndAppend(ab, bc, error);

#ifndef I18N_ICU_ERRORCODE_H_
#define I18N_ICU_ERRORCODE_H_

#include <unicode/errorcode.h>

namespace v3icu {

class ErrorCode : public icu::ErrorCode {
 public:
  ErrorCode() = default;
  ~ErrorCode() override;

 protected:
  void handleFailure() const override;
};

}  // namespace v3icu

#endif  // I18N_ICU_ERRORCODE_H_
