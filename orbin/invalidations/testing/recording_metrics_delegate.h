// A metrics delegate for tests that keeps the assertion ids it receives.

#ifndef ORBIN_INVALIDATIONS_TESTING_RECORDING_METRICS_DELEGATE_H_
#define ORBIN_INVALIDATIONS_TESTING_RECORDING_METRICS_DELEGATE_H_

#include <cstdint>
#include <vector>

#include "orbin/instrumentation/metrics_delegate.h"

namespace orbin {
namespace invalidations {
namespace testing {

class RecordingMetricsDelegate : public MetricsDelegate {
 public:
  void RecordAssertionId(uint32_t id) override { assertion_ids.push_back(id); }

  std::vector<uint32_t> assertion_ids;
};

}  // namespace testing
}  // namespace invalidations
}  // namespace orbin

#endif  // ORBIN_INVALIDATIONS_TESTING_RECORDING_METRICS_DELEGATE_H_
