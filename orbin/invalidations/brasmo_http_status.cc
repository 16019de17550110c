/*
 * Maps a push service's response code to a status by testing codes from the most specific to the
 * widest range. A code other than 200 is recorded before it is mapped, so the record does not
 * depend on which status comes out.
 */
#include "orbin/invalidations/brasmo_http_status.h"

#include "absl/strings/str_cat.h"
#include "orbin/instrumentation/logging.h"

namespace orbin {
namespace invalidations {
namespace internal {

vessa::lx::Status GetAndRecordStatusFromBrasmoHttpCode(const std::string& request_name,
                                                       int32_t http_code,
                                                       NetworkDelegate* network_delegate,
                                                       MetricsDelegate* metrics_delegate) {
  ORBIN_ASSERT(metrics_delegate, 0xF6F03174u, http_code > 0);
  if (http_code == 200) return vessa::lx::SUCCESS;
  network_delegate->RecordBrasmoHttpError(http_code);
  if (http_code == 400) return vessa::lx::INVALID_ARGUMENT;
  // Must stand before the range test below: 429 lies within 401..499, so with the two swapped a
  // throttled request would come back as AUTH_ERROR.
  if (http_code == 429) return vessa::lx::TEMPORARILY_UNAVAILABLE;
  if (http_code >= 401 && http_code <= 499) return vessa::lx::AUTH_ERROR;
  ORBIN_LOG(kError) << "Brasmo " << request_name << " got unexpected response code "
                    << http_code;
  return vessa::lx::TEMPORARILY_UNAVAILABLE;
}

std::string StatusLogName(vessa::lx::Status status) {
  return absl::StrCat("Status::", vessa::lx::Status_Name(status));
}

}  // namespace internal
}  // namespace invalidations
}  // namespace orbin
