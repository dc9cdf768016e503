#include "inventory/startup_hash.h"

#include "base/digest.h"
#include "base/notation.h"

#include <openssl/evp.h>

#include <algorithm>

namespace orvak::inventory {
namespace {

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Result<std::string> GetMD5Hash(std::string_view text) {
  // The fixed head and tail keep the digests apart from a plain MD5 of the same text.
  std::string salted = "stablehead";
  salted.append(text);
  salted.append("zulu");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(salted.data(), salted.size(), digest, &size, EVP_md5(), nullptr) != 1) {
    // An empty fingerprint would read as "none known yet" and hide every change.
    return Fail("cannot compute the MD5 fingerprint");
  }
  return HexLower(digest, size);
}

std::string CalcSoftwareUniqueString(std::vector<Software>& software) {
  std::stable_sort(software.begin(), software.end(), [](const Software& a, const Software& b) { return a.Name < b.Name; });
  std::string out;
  for (const auto& s : software) out += s.Name + s.Version;
  return out;
}

std::string CalcIpsUniqueString(std::vector<IP>& ips) {
  std::stable_sort(ips.begin(), ips.end(), [](const IP& a, const IP& b) { return a.Ip < b.Ip; });
  std::string out;
  for (const auto& ip : ips) out += ip.Ip + ip.SubnetMask + ip.InterfaceMAC;
  return out;
}

Result<StartupInfoState> CalcStartupHash(StartupInfo& info, std::chrono::system_clock::time_point now) {
  StartupInfoState current;
  const std::pair<std::string*, std::string> parts[] = {
      {&current.Software, CalcSoftwareUniqueString(info.MachineInfo.InstalledSoftware)},
      {&current.IP, CalcIpsUniqueString(info.MachineInfo.IPS)},
      {&current.KB, DefaultNotation(info.WindowsInfo)},
      {&current.Roles, DefaultNotation(info.WindowsInfo.EnabledRoles)},
  };
  for (const auto& [field, text] : parts) {
    auto digest = GetMD5Hash(text);
    if (!digest) return std::unexpected(digest.error());
    *field = std::move(*digest);
  }
  current.LastStartupSubmit = UnixSeconds(now);
  return current;
}

bool AreSubmitStartupInfoExpired(const StartupInfoState& stored, int64_t minutes,
                                 std::chrono::system_clock::time_point now) {
  // Wide arithmetic: a period from the backend may be far larger than the clock's range.
  const __int128 limit = static_cast<__int128>(UnixSeconds(now)) - static_cast<__int128>(minutes) * 60;
  return static_cast<__int128>(stored.LastStartupSubmit) < limit;
}

}  // namespace orvak::inventory
