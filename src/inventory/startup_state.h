#pragma once

// The local record of the last inventory submission: when it was decided and the
// fingerprints it carried. Kept between runs so that an unchanged inventory is sent only
// once per period.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace orvak::inventory {

inline constexpr char kStartupStateDir[] = "C:/ProgramData/OrvakAgent/startup/";
inline constexpr char kStartupStateFile[] = "C:/ProgramData/OrvakAgent/startup/.startup_state";

// The file's keys are the field names. An empty fingerprint means "none known yet".
struct StartupInfoState {
  int64_t LastStartupSubmit = 0;  // Unix seconds
  std::string Software;
  std::string IP;
  std::string KB;
  std::string Roles;

  bool operator==(const StartupInfoState&) const = default;
};

constexpr auto DescribeRecord(std::type_identity<StartupInfoState>) {
  return record::Describe("inventory.StartupInfoState",
                          record::Field{"LastStartupSubmit", "LastStartupSubmit", &StartupInfoState::LastStartupSubmit},
                          record::Field{"Software", "Software", &StartupInfoState::Software},
                          record::Field{"IP", "IP", &StartupInfoState::IP}, record::Field{"KB", "KB", &StartupInfoState::KB},
                          record::Field{"Roles", "Roles", &StartupInfoState::Roles});
}

struct StartupStateResult {
  StartupInfoState state;  // all empty when `error` is set
  MaybeError error;
};

// Reads and parses the state file.
StartupStateResult LoadStartupState();

// Replaces the state file's content with the record (temporary file renamed into place).
MaybeError CommitStartupState(const StartupInfoState& state);

}  // namespace orvak::inventory
