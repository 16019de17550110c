// The push client's authentication record: the device credentials from
// checkin and the registration token. Copied by value into every deferred
// step; the default value is "empty" auth data.

#ifndef ORBIN_INVALIDATIONS_TELLAN_AUTH_DATA_H_
#define ORBIN_INVALIDATIONS_TELLAN_AUTH_DATA_H_

#include "apps/vessa/orbin/proto/invalidations.pb.h"

namespace orbin {
namespace invalidations {

struct TellanAuthData {
  orbin::TellanCredentials credentials;
  orbin::TellanToken token;
};

// Equal when the four texts match byte for byte and the creation times are
// equal; whether a field was ever marked present does not count.
bool operator==(const TellanAuthData& a, const TellanAuthData& b);
inline bool operator!=(const TellanAuthData& a, const TellanAuthData& b) {
  return !(a == b);
}

}  // namespace invalidations
}  // namespace orbin

#endif  // ORBIN_INVALIDATIONS_TELLAN_AUTH_DATA_H_
