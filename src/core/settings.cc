/*
 * Keeps one process-wide Settings value in a function-local static, built from the build constants
 * on first access; GetSettings hands out references to it and SetSettings overwrites it in place.
 */
#include "core/settings.h"

#include "core/build_settings.h"

namespace orvak::core {
namespace {

Settings& Current() {
  // Initialised on the first call, so reads that come before any SetSettings still see the build's
  // values.
  static Settings settings = BuildSettings();
  return settings;
}

}  // namespace

Settings BuildSettings() {
  return Settings{
      .version = build::kVersion,
      .environment = build::kEnvironment,
      .dsn = build::kDsn,
      .api_base_url = build::kApiBaseUrl,
      .update_base_url = build::kUpdateBaseUrl,
      .update_publisher = build::kUpdatePublisher,
      .repository_base_url = build::kRepositoryBaseUrl,
      .repository_short_name = build::kRepositoryShortName,
      .toolchain_name = build::kToolchainName,
      .toolchain_version = build::kToolchainVersion,
  };
}

const Settings& GetSettings() { return Current(); }

// Assigns into the same static whose reference GetSettings returns, so references taken earlier
// see the new values.
void SetSettings(Settings settings) { Current() = std::move(settings); }

}  // namespace orvak::core
