#pragma once

// The process's error tracking: the event client and the logger's forwarding hook, set up
// once at start from the build settings.

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "core/dsn.h"
#include "core/error_tracker.h"

namespace orvak::core {

inline constexpr std::chrono::milliseconds kForwardWait{4000};
inline constexpr char kErrorTrackingInitLabel[] = "Sentry initialization failed";

// Set-up at process start, after the logger. With the environment "LOCAL" it writes the
// plain entry "Sentry disabled" and leaves tracking off. Otherwise it creates the event
// client and the forwarding hook with the run's tags. An error means the client could not
// be created; the plain fatal entry is already written and the process must end with 1.
MaybeError InitErrorTracking(std::chrono::milliseconds forward_wait = kForwardWait);

// Sends `text` as a message event in the background; returns at once.
void CaptureMessage(std::string_view text);

// Waits until pending message events are delivered or `limit` passed; true when delivered.
bool FlushEvents(std::chrono::milliseconds limit);

// Forgets the process's client and hook, so a test can set tracking up again.
void ResetErrorTracking();

}  // namespace orvak::core
