// The push services' transport: checkin, registration and unregistration,
// the streaming downstream connection and acknowledgements, every request
// through the host's HTTP client. The connection keeps no state between
// requests, but the requests refer to it: it must outlive every request it
// started.

#ifndef ORBIN_INVALIDATIONS_OSTREL_CONNECTION_H_
#define ORBIN_INVALIDATIONS_OSTREL_CONNECTION_H_

#include <memory>
#include <string>

#include "absl/time/time.h"
#include "orbin/instrumentation/metrics_delegate.h"
#include "orbin/invalidations/network_delegate.h"
#include "orbin/invalidations/tellan_implementation.h"
#include "orbin/threading/task_executor.h"
#include "orbin/transport/http_client.h"
#include "orbin/util/steps.h"

namespace orbin {
namespace invalidations {
namespace internal {

// The delegates, the client and the executor are not owned. The executor
// runs the failure of a request the host drops without completing it.
// `steps` (when given) tells, once requests are sent, how to describe what
// the host raises (steps.h); it must outlive the connection.
std::unique_ptr<TellanImplementation> CreateOstrelConnection(
    const std::string& web_api_key, const std::string& app_identifier,
    const std::string& authorized_entity, const std::string& connection_base_uri,
    const std::string& checkin_base_uri, const std::string& registration_base_uri,
    absl::Duration token_ttl, absl::Duration connection_max_idle,
    NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
    HttpClient* http_client, TaskExecutor* task_executor, Steps* steps = nullptr);

}  // namespace internal
}  // namespace invalidations
}  // namespace orbin

#endif  // ORBIN_INVALIDATIONS_OSTREL_CONNECTION_H_
