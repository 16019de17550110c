/*
 * Reports ICU failures by name: destruction logs and carries on, handleFailure ends the process.
 */
#include "i18n/icu/errorcode.h"

#include "base/logging.h"

namespace v3icu {

ErrorCode::~ErrorCode() {
  if (isFailure()) LOG(ERROR) << errorName();
}

void ErrorCode::handleFailure() const { LOG(FATAL) << errorName(); }

}  // namespace v3icu
