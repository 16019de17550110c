// The register reply reader over arbitrary bodies: exactly one callback;
// SUCCESS only when the body is "token=" and a non-empty value without
// control characters, perhaps ended by one line end; that value comes back
// as the token.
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

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  orbin::Logger::SetGlobalLogLevel(orbin::LogLevel::kNone);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  orbin::invalidations::testing::FakeNetworkDelegate network;
  int calls = 0;
  auto delegate = std::make_unique<orbin::invalidations::internal::RegisterDelegate>(
      &network, "&device=x",
      [&](vessa::lx::Status status, const orbin::TellanToken& token) {
        ++calls;
        if (status == vessa::lx::SUCCESS) {
          Require(body.size() > 6 && body.compare(0, 6, "token=") == 0);
          const std::string& value = token.value();
          Require(!value.empty());
          const std::string rest = body.substr(6 + value.size());
          Require(body.compare(6, value.size(), value) == 0);
          Require(rest.empty() || rest == "\n" || rest == "\r\n");
          for (const char c : value) {
            Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
          }
        } else {
          Require(status == vessa::lx::INVALID_ARGUMENT);
          Require(token.value().empty() && token.creation_time_ms() == 0);
        }
      });
  delegate->OnResponseCodeReceived(200);
  delegate->OnResponseDataChunkReceived(
      orbin::ChunkedBuffer(orbin::Buffer(data, static_cast<int64_t>(size))));
  delegate->OnResponseComplete(vessa::lx::SUCCESS);
  Require(calls == 1);
  return 0;
}
