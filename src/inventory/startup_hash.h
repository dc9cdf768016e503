#pragma once

// Fingerprints of the inventory: four digests that tell whether the software, the
// addresses, the Windows part or the roles changed since the last submission, and the
// rule for when an unchanged inventory has grown stale.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "inventory/startup_info.h"
#include "inventory/startup_state.h"

namespace orvak::inventory {

// 32 lower-case hex digits: MD5 of "stablehead" + text + "zulu". An error when the digest
// cannot be computed (a crypto library that refuses MD5).
Result<std::string> GetMD5Hash(std::string_view text);

// Sorts `software` by name in place, then Name + Version of each, no separators. The
// architecture is left out, so moving a program between registry views is no change.
std::string CalcSoftwareUniqueString(std::vector<Software>& software);

// Sorts `ips` by address text in place, then Ip + SubnetMask + InterfaceMAC of each.
std::string CalcIpsUniqueString(std::vector<IP>& ips);

// The current fingerprints, stamped with `now` in Unix seconds. Sorts the inventory's
// software and address lists in place, so the submitted report carries them sorted. An error
// when a fingerprint cannot be computed.
Result<StartupInfoState> CalcStartupHash(StartupInfo& info,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// True when the stored submission is strictly older than `now` minus `minutes`.
bool AreSubmitStartupInfoExpired(const StartupInfoState& stored, int64_t minutes,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace orvak::inventory
