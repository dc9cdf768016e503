#include "inventory/submit_startup.h"

#include <cstdio>

#include "base/text.h"
#include "core/locations.h"
#include "core/log.h"
#include "http/client.h"

namespace orvak::inventory {
namespace {

constexpr size_t kQuotedReplyBytes = 200;

std::string QuotedOrNil(const std::optional<std::string>& s) { return s ? SourceQuoted(*s) : "nil"; }

template <typename T, typename F>
std::string List(const std::string& type, const std::vector<T>& items, F element) {
  std::string out = "[]" + type + "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += element(items[i]);
  }
  return out + "}";
}

std::string Notation(const Software& s) {
  return "inventory.Software{Name:" + SourceQuoted(s.Name) + ", Architecture:" + SourceQuoted(s.Architecture) +
         ", Version:" + SourceQuoted(s.Version) + ", Vendor:" + QuotedOrNil(s.Vendor) + ", InstallDate:" +
         QuotedOrNil(s.InstallDate) + ", EstimatedSize:" + std::to_string(s.EstimatedSize) + "}";
}

std::string Notation(const IP& ip) {
  return "inventory.IP{Ip:" + SourceQuoted(ip.Ip) + ", SubnetMask:" + SourceQuoted(ip.SubnetMask) + ", InterfaceName:" +
         SourceQuoted(ip.InterfaceName) + ", InterfaceMTU:" + std::to_string(ip.InterfaceMTU) + ", InterfaceMAC:" +
         SourceQuoted(ip.InterfaceMAC) + ", InterfaceFlags:" +
         List("string", ip.InterfaceFlags, [](const std::string& f) { return SourceQuoted(f); }) + "}";
}

std::string Notation(const WindowsKB& kb) {
  return "inventory.WindowsKB{Name:" + SourceQuoted(kb.Name) + ", LastEventTime:" + SourceQuoted(kb.LastEventTime) +
         ", Status:" + SourceQuoted(kb.Status) + "}";
}

std::string Notation(const WindowsRole& role) {
  return "inventory.WindowsRole{Id:" + std::to_string(role.Id) + ", Name:" + SourceQuoted(role.Name) +
         ", DisplayName:" + SourceQuoted(role.DisplayName) + ", Description:" + SourceQuoted(role.Description) + "}";
}

template <typename T>
std::string Records(const std::string& type, const std::vector<T>& items) {
  return List(type, items, [](const T& item) { return Notation(item); });
}

}  // namespace

std::string SourceNotation(const StartupInfo& info) {
  const MachineInfo& m = info.MachineInfo;
  const WindowsMachineInfo& w = info.WindowsInfo;
  return "inventory.StartupInfo{MachineInfo:inventory.MachineInfo{Uptime:" + SourceQuoted(m.Uptime) +
         ", LastSeen:" + SourceQuoted(m.LastSeen) + ", Serial:" + SourceQuoted(m.Serial) + ", Manufacturer:" +
         SourceQuoted(m.Manufacturer) + ", Model:" + SourceQuoted(m.Model) + ", OS:" + SourceQuoted(m.OS) + ", OSVersion:" +
         SourceQuoted(m.OSVersion) + ", Domain:" + SourceQuoted(m.Domain) +
         ", InstalledSoftware:" + Records("inventory.Software", m.InstalledSoftware) +
         ", IPS:" + Records("inventory.IP", m.IPS) + ", AgentVersion:" + SourceQuoted(m.AgentVersion) +
         "}, WindowsInfo:inventory.WindowsMachineInfo{KBs:" + Records("inventory.WindowsKB", w.KBs) +
         ", EnabledRoles:" + Records("inventory.WindowsRole", w.EnabledRoles) +
         ", OsProductType:" + std::to_string(w.OsProductType) +
         ", OperatingSystemSKU:" + std::to_string(w.OperatingSystemSKU) + "}}";
}

MaybeError SubmitStartupInfo(const core::AgentState& state, const StartupInfo& info) {
  core::TraceScope trace("SubmitStartupInfo");
  http::Client client = http::ConfigureBaseClient();
  if (state.Enabled) {
    // An enabled machine must identify itself; without its pair nothing is sent.
    auto mtls = http::ConfigureMTLSClient();
    if (mtls.error) return mtls.error;
    client = std::move(mtls.client);
  }
  auto reply = client.Send(http::Request{.method = "PUT",
                                         .url = http::ApiUrl(kStartupInfoPath),
                                         .path_params = {{"machineID", state.MachineID}},
                                         .json_body = json::EncodeRecord(info)});
  if (!reply) return reply.error();
  if (reply->status >= 200 && reply->status <= 300) return std::nullopt;
  const std::string dump = SourceNotation(info);
  core::Log(core::kInfo, "Submitted error startupinfo body: " + dump, core::kCoreModule, state);
  return Error("Received a not valid return code from startupinfo service: " +
               CutBytes(TrimSpace(reply->body), kQuotedReplyBytes) + " - body: " + CutBytes(dump, kQuotedReplyBytes));
}

}  // namespace orvak::inventory
