/*
 * Compares through the protobuf getters, which yield the default for an unset field. A field later
 * added to either message counts only once it is compared here.
 */
#include "orbin/invalidations/tellan_auth_data.h"

namespace orbin {
namespace invalidations {

bool operator==(const TellanAuthData& a, const TellanAuthData& b) {
  return a.credentials.client_id() == b.credentials.client_id() &&
         a.credentials.security_token() == b.credentials.security_token() &&
         a.credentials.version_info() == b.credentials.version_info() &&
         a.token.value() == b.token.value() &&
         a.token.creation_time_ms() == b.token.creation_time_ms();
}

}  // namespace invalidations
}  // namespace orbin
