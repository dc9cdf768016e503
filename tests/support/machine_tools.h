#pragma once

// The machine's Windows tools as one stateful fake (fake_machine_tool_main.cc): installing
// them into a simulated machine, reading the calls they recorded and the state they keep.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "tests/support/sim_machine.h"

namespace orvak::testing {

// Installs sc, taskkill, wmic, schtasks, msiexec, netsh, winrm, cmd, regedit and pe-loader into
// the machine's tool folder
// (not sysmon64: the system monitor is found through the search path as a downloaded image,
// which pe-loader runs).
void InstallMachineTools(const SimMachine& machine);
// Also installs sysmon64 itself as a machine tool.
void InstallSysmonTool(const SimMachine& machine);

struct ToolCall {
  std::string tool;
  std::vector<std::string> args;
  std::string image;  // pe-loader: what the image said it is
  bool operator==(const ToolCall&) const = default;
};
std::vector<ToolCall> ToolCalls(const SimMachine& machine);
// "tool arg arg ..." per call, the PE loader's calls left out.
std::vector<std::string> ToolCallLines(const SimMachine& machine);
void ClearToolCalls(const SimMachine& machine);

// The payload that tells the PE loader what an image is.
std::string SysmonImagePayload(std::string_view version);
std::string InstallerImagePayload(std::string_view product, std::string_view version);
// The monitoring agent's setup; "-s" lays out its executable, an image of that version.
std::string NsClientSetupPayload(std::string_view version, bool fails = false);
std::string MsiPackagePayload(std::string_view product, std::string_view version);
// The log shipper's installer package, and the endpoint component ("nostart": a build whose
// "start" verb fails; `failing`: verbs that fail, such as "install" or "stop").
std::string TdAgentPackagePayload(std::string_view version);
std::string VondoImagePayload(std::string_view version, bool nostart = false,
                              const std::vector<std::string>& failing = {});
// The patch client's MSI package: lays out C:/QEXData and registers its stopped service.
std::string QexClientPackagePayload(std::string_view version);

// A record file under machine/ (an empty array or object when missing), and its replacement.
json::Value MachineRecords(const SimMachine& machine, std::string_view name);
void SetMachineRecords(const SimMachine& machine, std::string_view name, const json::Value& records);

// The Windows Installer products in the machine's registry as
// [{"Name", "Version", "IdentifyingNumber"}] (product_registry.h), and their replacement by
// such a list (Version and IdentifyingNumber may be left out); other keys stay.
json::Value InstalledProducts(const SimMachine& machine);
void SetInstalledProducts(const SimMachine& machine, const json::Value& products);

}  // namespace orvak::testing
