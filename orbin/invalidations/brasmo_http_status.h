// How the push services' HTTP response codes become statuses for the
// streaming connection, acknowledgements and topic subscriptions:
//   200                  SUCCESS
//   400                  INVALID_ARGUMENT
//   429                  TEMPORARILY_UNAVAILABLE
//   401..499 (not 429)   AUTH_ERROR
//   anything else        TEMPORARILY_UNAVAILABLE, logged as unexpected
// Every code but 200 is recorded with the network delegate; a code <= 0 is
// also reported as a failed assertion.

#ifndef ORBIN_INVALIDATIONS_BRASMO_HTTP_STATUS_H_
#define ORBIN_INVALIDATIONS_BRASMO_HTTP_STATUS_H_

#include <cstdint>
#include <string>

#include "apps/vessa/ulmarek/proto/status.pb.h"
#include "orbin/instrumentation/metrics_delegate.h"
#include "orbin/invalidations/network_delegate.h"

namespace orbin {
namespace invalidations {
namespace internal {

// `request_name` names the request in the "unexpected response code" line.
vessa::lx::Status GetAndRecordStatusFromBrasmoHttpCode(const std::string& request_name,
                                                       int32_t http_code,
                                                       NetworkDelegate* network_delegate,
                                                       MetricsDelegate* metrics_delegate);

// "Status::" followed by the value's name; nothing after "Status::" for a
// number without a name.
std::string StatusLogName(vessa::lx::Status status);

}  // namespace internal
}  // namespace invalidations
}  // namespace orbin

#endif  // ORBIN_INVALIDATIONS_BRASMO_HTTP_STATUS_H_
