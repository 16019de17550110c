/*
 * Drains the two queues of a Steps object, held calls and owed callbacks, and settles which
 * exception leaves a step. Both drains swap their queue into a local one, catch what each closure
 * throws and feed it to Raised::Add, which keeps one exception and logs the other through
 * DescribeForLog. A liveness watch ends either loop once a closure has destroyed the object.
 */
#include "orbin/util/steps.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "absl/strings/str_cat.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/instrumentation/secret_values.h"

namespace orbin {
namespace {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free, or null on failure, where the
  // mangled name serves instead.
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return demangled != nullptr ? demangled.get() : type.name();
}

std::string DescribeNativeRaise(const std::exception_ptr& raised) {
  try {
    std::rethrow_exception(raised);
  } catch (const std::exception& error) {
    return TypeName(typeid(error)) + ": " + error.what();
  } catch (...) {
  }
  return "an exception of unknown type";
}

}  // namespace

const Steps::RaiseClassifier Steps::kNativeRaises = {
    [](const std::exception_ptr&) { return false; }, DescribeNativeRaise};

std::string Steps::DescribeForLog(const RaiseClassifier& classifier,
                                  const std::exception_ptr& raised) {
  std::string text = classifier.describe(raised);
  // Measured before masking, so the note gives the size of the original description.
  const size_t whole = text.size();
  // Before the cut: a held value the cut splits would be found by no rule,
  // and its head would be logged.
  SecretValues::MaskIn(&text);
  if (text.size() <= kMaxLoggedDescription) return text;
  text.resize(kMaxLoggedDescription);
  // Not inside a UTF-8 sequence: the line may be decoded strictly.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) {
    text.pop_back();
  }
  // What is left at the end may be a lead byte. With "é" (C3 A9) cut after C3, the loop stops at
  // once and this drops C3.
  if (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80) != 0) text.pop_back();
  return absl::StrCat(text, " [cut; ", whole, " bytes in all]");
}

void Steps::Raised::Add(std::exception_ptr raised) {
  const bool stops = classifier.stops_host(raised);
  // An ordinary raise followed by a stop replaces it; a stop followed by another stop keeps the
  // first.
  if (passed_on != nullptr && (!stops || stops_host)) {
    ORBIN_LOG(kError) << "Not raised, as the step passes on an earlier exception: "
                      << DescribeForLog(classifier, raised);
    return;
  }
  // Both fields change before the log line below, which may run host code that adds another raise
  // here.
  std::exception_ptr outranked = std::exchange(passed_on, std::move(raised));
  stops_host = stops;
  if (outranked != nullptr) {
    ORBIN_LOG(kError) << "Not raised, as the step passes on one that stops the host: "
                      << DescribeForLog(classifier, outranked);
  }
}

void Steps::RunHeldCalls() {
  if (std::exception_ptr raised = RunHeldCallsPassingOn()) std::rethrow_exception(raised);
}

void Steps::BeginDestruction() {
  going_ = true;
  std::deque<Closure> held;
  // Emptied through locals, so code that runs as a closure is released finds the members already
  // empty.
  held.swap(held_);
  KeepAlive keep_alive = std::exchange(keep_alive_, KeepAlive());
  keep_alive = nullptr;
  held.clear();
}

std::exception_ptr Steps::RunHeldCallsPassingOn() {
  if (going_ || held_.empty() || !owner_thread_.IsCurrent() || depth_ > 0) return nullptr;
  // The hold taken here is dropped at once; each call below takes its own through Run.
  if (TakeHold().fate != OwnerHold::Fate::kLives) return nullptr;
  const LivenessToken::Watch alive = liveness_.watch();
  // Those held meanwhile by the calls run here wait for the next run.
  std::deque<Closure> held;
  held.swap(held_);
  // Lives in this frame: what one call raised must not stop the others.
  Raised raised{classifier_, nullptr, false};
  while (!held.empty()) {
    const Closure call = std::move(held.front());
    held.pop_front();
    std::exception_ptr thrown;
    try {
      Run(call);
    } catch (const std::exception&) {
      thrown = std::current_exception();
    }
    if (thrown) raised.Add(std::move(thrown));
    if (!alive) break;
  }
  return raised.passed_on;
}

// Step has already lowered depth_, so a step started by a callback is outermost and keeps its own
// raises.
void Steps::RunOwedCallbacks(Raised* raised) {
  const LivenessToken::Watch alive = liveness_.watch();
  std::deque<Closure> owed;
  owed.swap(owed_);
  while (!owed.empty()) {
    const Closure callback = std::move(owed.front());
    owed.pop_front();
    // One that throws leaves the others owed all the same.
    std::exception_ptr thrown;
    try {
      callback();
    } catch (const std::exception&) {
      thrown = std::current_exception();
    }
    if (thrown) raised->Add(std::move(thrown));
    if (!alive) return;
  }
}

}  // namespace orbin
