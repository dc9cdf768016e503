/*
 * Gathers the machine inventory piece by piece. Each helper returns a Result: OS facts, hotfixes,
 * roles and WMI values come from PowerShell commands decoded from JSON, installed software comes
 * from the registry uninstall entries through RegistrySoftware, and addresses come from the
 * interface list. CollectStartupInfo needs the boot moment and the OS and fails without them. It
 * folds every other helper through lambdas that log a warning and substitute an empty value, then
 * fills the remaining fields from the OS record and the settings.
 */
#include "inventory/collect.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/notation.h"
#include "base/time_text.h"
#include "core/locations.h"
#include "core/log.h"
#include "core/settings.h"
#include "inventory/powershell_records.h"
#include "platform/local_time.h"
#include "platform/network_interfaces.h"
#include "platform/installed_products.h"
#include "platform/uptime.h"
#include "shell/execute_shell.h"

namespace orvak::inventory {
namespace {

using std::chrono::system_clock;

// Converts to local civil time before formatting; used for both the boot moment and LastSeen.
std::string LocalRfc3339(system_clock::time_point t) { return FormatRfc3339(platform::LocalCivil(t)); }

// ---- installed software ----

struct RegistrySoftware {
  std::string name;
  std::string architecture;
  std::string version;
  std::string publisher;
  // Absent when the registry text is not a valid eight-digit calendar day.
  std::optional<std::chrono::sys_days> install_date;
  uint64_t estimated_size = 0;
};

// "YYYYMMDD" as a calendar day; anything else is no date.
std::optional<std::chrono::sys_days> ParseInstallDate(std::string_view text) {
  // The length and digit checks come first, so the stoi calls below cannot throw; a
  // seven-character value is rejected here.
  if (text.size() != 8 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int y = std::stoi(std::string(text.substr(0, 4)));
  unsigned m = static_cast<unsigned>(std::stoi(std::string(text.substr(4, 2))));
  unsigned d = static_cast<unsigned>(std::stoi(std::string(text.substr(6, 2))));
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  // A month field of 13, or day 31 in a 30-day month, fails ok() and yields no date.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd};
}

// Keeps the order and every entry of the platform list; dropping incomplete entries happens in
// CollectInstalledSoftwares.
Result<std::vector<RegistrySoftware>> ReadUninstallKeys() {
  auto entries = platform::ReadUninstallEntries();
  if (!entries) return std::unexpected(entries.error());
  std::vector<RegistrySoftware> list;
  for (auto& e : *entries) {
    list.push_back(RegistrySoftware{.name = std::move(e.display_name),
                                    .architecture = std::move(e.architecture),
                                    .version = std::move(e.display_version),
                                    .publisher = std::move(e.publisher),
                                    .install_date = ParseInstallDate(e.install_date),
                                    .estimated_size = e.estimated_size});
  }
  return list;
}

// ---- addresses ----

std::string FormatMac(const std::vector<uint8_t>& bytes) {
  // Two hex digits per byte joined by colons: bytes 0x0a, 0x1b give "0a:1b"; an empty vector gives
  // "".
  std::string out;
  char pair[3];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ':';
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    out += pair;
  }
  return out;
}

std::vector<std::string> FlagNames(uint32_t flags) {
  // The table fixes the output order independent of bit positions; bits not listed are ignored.
  static constexpr std::pair<uint32_t, const char*> kOrder[] = {
      {platform::kInterfaceUp, "up"},
      {platform::kInterfaceBroadcast, "broadcast"},
      {platform::kInterfaceLoopback, "loopback"},
      {platform::kInterfacePointToPoint, "pointtopoint"},
      {platform::kInterfaceMulticast, "multicast"},
      {platform::kInterfaceRunning, "running"},
  };
  std::vector<std::string> names;
  for (const auto& [bit, name] : kOrder) {
    if (flags & bit) names.emplace_back(name);
  }
  // A "0" placeholder keeps the list non-empty: flags 0 give {"0"}, while up plus running give
  // {"up", "running"}.
  if (names.empty()) names.emplace_back("0");
  return names;
}

}  // namespace

Result<std::string> GetLastRebootTimestamp() {
  auto ticks = platform::TickCount();
  if (!ticks) return std::unexpected(ticks.error());
  // Both values are cut to whole seconds: with now at 10:00:00.7 and an uptime of 3600.9 s, the
  // result is 09:00:00.
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(*ticks);
  auto now = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  return LocalRfc3339(now - uptime);
}

Result<WindowsVersion> GetWindowsVersion(std::chrono::milliseconds timeout) {
  shell::ShellResult run = shell::ExecuteShell(kOsCommand, timeout);
  // The output decides first: after any failure of the runner it is empty and does not
  // parse.
  auto info = json::DecodeText<RAWWinOSInfo>(run.stdout_text);
  // Decoding is checked before the runner's status, so a run that produced no output reports the
  // parse error.
  if (!info) return Fail("error execution PWSH Windows OS discovery: " + info.error().text());
  if (!run.rvalue) return Fail("error PWSH Windows OS discovery returned a not empty stdout");
  return WindowsVersion{info->Name, info->Version, info->ProductType, info->OperatingSystemSKU};
}

Result<std::string> GetWmiInfo(const std::string& command, std::chrono::milliseconds timeout) {
  shell::ShellResult run = shell::ExecuteShell(command, timeout);
  // Only a runner error fails; the exit status is not consulted, and the output is returned
  // without trimming.
  if (run.err) return std::unexpected(*run.err);
  return run.stdout_text;
}

Result<std::vector<WindowsKB>> collectKBsPWSH(std::chrono::milliseconds timeout) {
  shell::ShellResult run = shell::ExecuteShell(kHotfixCommand, timeout);
  if (run.err) return Fail("error execution PWSH Hotfix discovery: " + run.err->text());
  if (!run.rvalue) return Fail("error PWSH Get-Hotfix discovery returned a not empty stdout");

  std::vector<RAWWindowsKBs> raw;
  // Both decodings are tried, and when both fail the error carries both texts.
  auto list = json::DecodeText<std::vector<RAWWindowsKBs>>(run.stdout_text);
  if (list) {
    raw = std::move(*list);
  } else {
    // PowerShell prints a lone object, not a list, when there is exactly one hotfix.
    auto single = json::DecodeText<RAWWindowsKBs>(run.stdout_text);
    if (!single) {
      return Fail("error marshaling PWSH Hotfix discovery even without array: ARRAY ERROR: " + list.error().text() +
                  " element error: " + single.error().text());
    }
    raw.push_back(std::move(*single));
  }

  std::vector<WindowsKB> kbs;
  for (const auto& entry : raw) {
    // Hotfixes without a date, printed empty or as the literal "null", are dropped; every kept
    // entry gets the fixed status "Completed".
    if (entry.InstalledOn.empty() || entry.InstalledOn == "null") continue;
    kbs.push_back(WindowsKB{entry.HotFixID, entry.InstalledOn, "Completed"});
  }
  return kbs;
}

Result<std::vector<Software>> CollectInstalledSoftwares() {
  auto raw = ReadUninstallKeys();
  if (!raw) return std::unexpected(raw.error());
  // An empty list is traced but still succeeds.
  if (raw->empty()) core::LogPlain(core::kTrace, "Software list is empty!");

  std::vector<Software> list;
  for (const auto& entry : *raw) {
    // Entries without name, architecture or version are dropped; Vendor and InstallDate stay unset
    // unless their source is present.
    if (entry.name.empty() || entry.architecture.empty() || entry.version.empty()) continue;
    Software software{entry.name, entry.architecture, entry.version, std::nullopt, std::nullopt, entry.estimated_size};
    if (!entry.publisher.empty()) software.Vendor = entry.publisher;
    // Only days strictly after the epoch day are reported; a parsed date on or before it leaves
    // InstallDate unset.
    if (entry.install_date && entry.install_date->time_since_epoch().count() > 0) {
      software.InstallDate = FormatRfc3339Utc(*entry.install_date);
    }
    list.push_back(std::move(software));
  }
  return list;
}

Result<std::vector<WindowsRole>> CollectWindowsRoles(std::chrono::milliseconds timeout) {
  shell::ShellResult run = shell::ExecuteShell(kRolesCommand, timeout);
  // Workstations have no such command: no roles, and nothing to warn about.
  if (run.err || !run.rvalue) return std::vector<WindowsRole>{};

  auto raw = json::DecodeText<std::vector<RAWWindowsRole>>(run.stdout_text);
  if (!raw) return std::unexpected(raw.error());
  std::vector<WindowsRole> roles;
  for (const auto& entry : *raw) {
    // NumericId comes from the nested AdditionalInfo object of each feature.
    roles.push_back(WindowsRole{entry.AdditionalInfo.NumericId, entry.Name, entry.DisplayName, entry.Description});
  }
  return roles;
}

Result<std::vector<IP>> GetLocalAddresses() {
  auto interfaces = platform::ListNetworkInterfaces();
  if (!interfaces) return std::unexpected(interfaces.error());
  std::vector<IP> list;
  for (const auto& iface : *interfaces) {
    auto addresses = platform::UnicastAddresses(iface);
    // An interface whose addresses cannot be read is skipped silently, as are addresses without a
    // prefix length or whose CIDR text fails to parse.
    if (!addresses) continue;
    for (const auto& address : *addresses) {
      if (!address.prefix_length) continue;
      // The address and prefix become CIDR text such as "<address>/24", and IP takes its ip and
      // mask from that parse.
      auto network = platform::ParseCidr(address.address + "/" + std::to_string(*address.prefix_length));
      if (!network) continue;
      list.push_back(IP{network->ip, network->mask, iface.name, iface.mtu, FormatMac(iface.hardware_address),
                        FlagNames(iface.flags)});
    }
  }
  return list;
}

Result<StartupInfo> CollectStartupInfo(const core::AgentState& state, std::chrono::milliseconds shell_timeout) {
  core::TraceScope trace("CollectStartupInfo");

  // The two essential pieces come first, so a failure here returns before any of the other shell
  // commands run.
  auto boot = GetLastRebootTimestamp();
  if (!boot) return std::unexpected(boot.error());
  auto os = GetWindowsVersion(shell_timeout);
  if (!os) return std::unexpected(os.error());

  // state only labels the warning; nothing else here reads it.
  auto warn = [&](const Error& err) {
    core::Log(core::kWarning, "Warning collecting startup info " + err.text(), core::kCoreModule, state);
  };
  auto text_or_warn = [&](Result<std::string> r) {
    if (r) return std::move(*r);
    warn(r.error());
    return std::string();
  };
  // The templated lambda deduces T from Result<std::vector<T>>, so one helper serves KBs,
  // software, roles and addresses.
  auto list_or_warn = [&]<typename T>(Result<std::vector<T>> r) {
    if (r) return std::move(*r);
    warn(r.error());
    return std::vector<T>{};
  };

  StartupInfo info;
  MachineInfo& m = info.MachineInfo;
  // The commands run one after another, each with its own shell_timeout.
  m.Domain = text_or_warn(GetWmiInfo(kDomainCommand, shell_timeout));
  m.Serial = text_or_warn(GetWmiInfo(kSerialCommand, shell_timeout));
  m.Manufacturer = text_or_warn(GetWmiInfo(kManufacturerCommand, shell_timeout));
  m.Model = text_or_warn(GetWmiInfo(kModelCommand, shell_timeout));
  info.WindowsInfo.KBs = list_or_warn(collectKBsPWSH(shell_timeout));
  m.InstalledSoftware = list_or_warn(CollectInstalledSoftwares());
  info.WindowsInfo.EnabledRoles = list_or_warn(CollectWindowsRoles(shell_timeout));
  m.IPS = list_or_warn(GetLocalAddresses());
  // Taken after all collection, so LastSeen is later than every command above.
  m.LastSeen = LocalRfc3339(system_clock::now());

  // Uptime holds the boot timestamp text, not a duration.
  m.Uptime = *boot;
  m.OS = os->caption;
  m.OSVersion = os->version;
  m.AgentVersion = core::GetSettings().version;
  info.WindowsInfo.OsProductType = os->product_type;
  info.WindowsInfo.OperatingSystemSKU = os->sku;

  // The whole record is rendered into the trace log.
  core::LogPlain(core::kTrace, "CollectStartupInfo collected " + NamedNotation(info));
  return info;
}

}  // namespace orvak::inventory
