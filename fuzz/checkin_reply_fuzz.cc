// The checkin reply reader over arbitrary bodies: any body must end in
// exactly one callback, SUCCESS only with three non-empty credentials free
// of control bytes, and no exception may escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "orbin/instrumentation/logging.h"
#include "orbin/invalidations/ostrel_delegates.h"
#include "orbin/invalidations/testing/fake_network_delegate.h"
#include "orbin/transport/buffer.h"
#include "orbin/transport/chunked_buffer.h"

namespace {

// Aborts instead of using assert, so the checks still run when NDEBUG is defined and the fuzzer
// records a failure as a crash.
void Require(bool condition) {
  if (!condition) std::abort();
}

bool IsHeaderSafe(const std::string& text) {
  if (text.empty()) return false;
  // Reading bytes as unsigned matters: where char is signed, 0xC3 would be -61, fall below 0x20
  // and be rejected, but here it is 195 and passes.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  orbin::Logger::SetGlobalLogLevel(orbin::LogLevel::kNone);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orbin::invalidations::testing::FakeNetworkDelegate network;
  // Declared before the delegate, whose callback captures it by reference, so it outlives the
  // delegate.
  int calls = 0;
  auto delegate = std::make_unique<orbin::invalidations::internal::CheckinDelegate>(
      &network, "{}",
      [&](vessa::lx::Status status, const orbin::TellanCredentials& credentials) {
        ++calls;
        if (status == vessa::lx::SUCCESS) {
          Require(IsHeaderSafe(credentials.client_id()));
          Require(IsHeaderSafe(credentials.security_token()));
          Require(IsHeaderSafe(credentials.version_info()));
        } else {
          // The transfer itself completes with SUCCESS below, so a failure here comes from reading
          // the reply.
          Require(status == vessa::lx::INVALID_ARGUMENT);
          Require(credentials.client_id().empty());
        }
      });
  // Size parity picks the code, so a given input replays identically: 4 bytes give 200, 5 give
  // 201.
  delegate->OnResponseCodeReceived(size % 2 == 0 ? 200 : 201);
  delegate->OnResponseDataChunkReceived(
      orbin::ChunkedBuffer(orbin::Buffer(data, static_cast<int64_t>(size))));
  delegate->OnResponseComplete(vessa::lx::SUCCESS);
  Require(calls == 1);
  return 0;
}
