/*
 * Installs the fake Windows tools into a simulated machine as links to one program, and reads back
 * what that program leaves in the machine folder: a call log with one JSON object per line, and
 * JSON record files such as registry.json. The payload builders make the one-line text that the
 * fake loader reads to learn what a downloaded image is. Installed products go through the product
 * registry helpers, so replacing the product list keeps the registry's other keys.
 */
#include "tests/support/machine_tools.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/product_registry.h"

namespace orvak::testing {
namespace {

// Every tool name becomes a symlink in machine/bin to the same fake program. Any earlier file of
// that name is removed first, with errors ignored, because create_symlink throws on an existing
// target; installing twice therefore works.
void Link(const SimMachine& machine, const std::string& name) {
  auto target = machine.MachineDir() / "bin" / name;
  std::filesystem::create_directories(target.parent_path());
  std::error_code ec;
  std::filesystem::remove(target, ec);
  std::filesystem::create_symlink(ORVAK_FAKE_MACHINE_TOOL, target);
}

}  // namespace

void InstallMachineTools(const SimMachine& machine) {
  for (const char* name : {"sc", "taskkill", "wmic", "schtasks", "msiexec", "netsh", "winrm", "cmd", "regedit", "pe-loader"}) Link(machine, name);
}

void InstallSysmonTool(const SimMachine& machine) { Link(machine, "sysmon64"); }

// Lines that do not parse, or are not objects, are skipped. A missing log gives an empty list,
// because the stream fails before the first read. Missing "tool" or "image" fields become empty
// strings.
std::vector<ToolCall> ToolCalls(const SimMachine& machine) {
  std::vector<ToolCall> calls;
  std::ifstream in(machine.MachineDir() / "tool-calls.log", std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    auto v = json::Parse(line);
    if (!v || !v->is_object()) continue;
    ToolCall call{v->value("tool", ""), {}, v->value("image", "")};
    for (const auto& a : (*v)["args"]) call.args.push_back(a.get<std::string>());
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<std::string> ToolCallLines(const SimMachine& machine) {
  std::vector<std::string> lines;
  for (const auto& call : ToolCalls(machine)) {
    // Arguments are joined with single spaces, so an argument that itself holds a space reads like
    // two.
    if (call.tool == "pe-loader") continue;
    std::string line = call.tool;
    for (const auto& a : call.args) line += " " + a;
    lines.push_back(line);
  }
  return lines;
}

void ClearToolCalls(const SimMachine& machine) {
  std::error_code ec;
  // The error_code keeps a missing log from counting as a failure.
  std::filesystem::remove(machine.MachineDir() / "tool-calls.log", ec);
}

std::string SysmonImagePayload(std::string_view version) { return "orvak-image:sysmon64 " + std::string(version) + "\n"; }

std::string InstallerImagePayload(std::string_view product, std::string_view version) {
  return "orvak-image:installer " + std::string(product) + " " + std::string(version) + "\n";
}

std::string NsClientSetupPayload(std::string_view version, bool fails) {
  return "orvak-image:nsclient-setup " + std::string(version) + (fails ? " fail" : "") + "\n";
}

std::string MsiPackagePayload(std::string_view product, std::string_view version) {
  return "orvak-image:msi " + std::string(product) + " " + std::string(version) + "\n";
}

std::string TdAgentPackagePayload(std::string_view version) {
  return "orvak-image:td-agent " + std::string(version) + "\n";
}

std::string VondoImagePayload(std::string_view version, bool nostart, const std::vector<std::string>& failing) {
  std::string words = "orvak-image:vondo " + std::string(version) + (nostart ? " nostart" : "");
  for (const auto& verb : failing) words += " fail-" + verb;
  return words + "\n";
}

std::string QexClientPackagePayload(std::string_view version) {
  return "orvak-image:qex-client " + std::string(version) + "\n";
}

json::Value MachineRecords(const SimMachine& machine, std::string_view name) {
  std::ifstream in(machine.MachineDir() / std::string(name), std::ios::binary);
  // Only sysmon.json and environment.json default to an object; every other missing file reads as
  // an empty array. A file that exists but is not JSON throws.
  if (!in) return name == "sysmon.json" || name == "environment.json" ? json::Value::object() : json::Value::array();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto v = json::Parse(text);
  if (!v) throw std::runtime_error("machine file " + std::string(name) + " is not JSON");
  return *v;
}

void SetMachineRecords(const SimMachine& machine, std::string_view name, const json::Value& records) {
  machine.WriteMachineFile(name, records.dump(2));
}

json::Value InstalledProducts(const SimMachine& machine) {
  return RegistryProducts(MachineRecords(machine, "registry.json"));
}

void SetInstalledProducts(const SimMachine& machine, const json::Value& products) {
  json::Value registry = MachineRecords(machine, "registry.json");
  // A missing registry.json comes back from MachineRecords as an array, so it is replaced by an
  // object before any entries are written.
  if (!registry.is_object()) registry = json::Value::object();
  // The old product list is built before the loop, so the removals do not disturb the iteration. A
  // new product without an IdentifyingNumber gets FakeProductCode(Name).
  for (const auto& old : RegistryProducts(registry)) RemoveRegistryProduct(registry, old.value("IdentifyingNumber", ""));
  for (const auto& p : products) {
    AddRegistryProduct(registry, p.value("Name", ""), p.value("Version", ""), p.value("IdentifyingNumber", ""));
  }
  SetMachineRecords(machine, "registry.json", registry);
}

}  // namespace orvak::testing
