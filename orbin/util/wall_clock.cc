/*
 * Constructors and destructors push and pop a process-wide stack of overrides, linked through
 * previous_.
 */
#include "orbin/util/wall_clock.h"

#include <atomic>
#include <utility>

namespace orbin {
namespace {

std::atomic<ScopedWallClockOverride*> g_override{nullptr};

}  // namespace

ScopedWallClockOverride::ScopedWallClockOverride(std::function<absl::Time()> now)
    : now_(std::move(now)), previous_(g_override.exchange(this)) {}

// Overrides must end in reverse order of creation, or g_override may be left dangling.
ScopedWallClockOverride::~ScopedWallClockOverride() { g_override.store(previous_); }

absl::Time WallClockNow() {
  const ScopedWallClockOverride* current = g_override.load();
  return current == nullptr ? absl::Now() : current->Now();
}

}  // namespace orbin
