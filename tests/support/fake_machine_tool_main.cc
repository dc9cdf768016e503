// One stand-in for the machine's Windows tools, chosen by the name it is started under:
// sc, taskkill, wmic, schtasks, sysmon64, msiexec, netsh (its firewall rules), winrm
// (quickconfig) and pe-loader (the machine's loader of
// Windows executable images). It keeps the machine's state in the record files under
// $ORVAK_SIM_ROOT/machine/ that the platform's stand-ins read too:
//
//   services.json   services (see platform/services.h)
//   registry.json   installed products: their uninstall entries (product_registry.h)
//   processes.json  running processes [{"Name": "ruby.exe", "ProcessId": 812}]
//   tasks.json      scheduled tasks [{"TaskName": "TarnivEXAgentUpdate"}]
//   sysmon.json     the system monitor's driver: {"Installed": true, "Version": "13.33",
//                   "ConfigFile": "C:\\...\\x.xml", "ConfigHash": "<sha256 hex>",
//                   "Language": "en"}; "Language": "de" or "fr" prints German or French
//                   texts; the dump shows ConfigHash as stored (either case); "Fails":
//                   ["install", "reload", "uninstall"] makes those commands fail
//
// and appends every call to tool-calls.log, one JSON object a line:
// {"tool": "sc", "args": [...]}. The texts and exit codes are those of the real tools; a
// tool fails where the real one fails (nothing to kill, nothing matching, no such service).
// Windows exit codes are 32 bits wide; here they arrive modulo 256, as under Wine.
//
// pe-loader IMAGE ARGS... reads what the image is from its payload, a line
// "orvak-image:<kind> <words...>" inside the file:
//   sysmon64 <version>                      the system monitor at that version
//   installer <product name> <version>      an installer that registers the product
//   msi <product name> <version>            a package for msiexec
//   nsclient-setup <version> [fail]         with "-s": lays out C:/orvakutils/nsclient/nscp.exe
//                                           (an image "nscp <version>"); "fail" reports an
//                                           error on standard error and lays out nothing
//   td-agent <version>                      the log shipper's package: registers the product
//                                           "Td-agent v<version>", lays out C:/opt/td-agent
//                                           (its embedded/bin/fluentd is this program: the
//                                           tool fluentd registers the service and its
//                                           options) and writes the log that "/L*v" names
//   vondo <version> [nostart] [fail-VERB...] the endpoint component; its verbs install,
//                                           uninstall, start, stop and restart act on the
//                                           service TarnivEX-Vondo, which records the
//                                           running Version and the ConfHash (SHA-256 of
//                                           conf.json beside the image) it read at start;
//                                           "nostart" fails "start" and "restart",
//                                           "fail-VERB" fails that verb
//   qex-client <version>                    the patch client's package for msiexec: registers
//                                           the product "QEX Client", lays out C:/QEXData (the
//                                           client, an image "qex <version>", its configuration
//                                           files and set-up scripts) and registers the
//                                           stopped service QEXClientService
//   updater <version> [fails|hangs|mute]    a build of this program: "-version" prints its
//                                           version line; "fails" ends with status 3 and a
//                                           loader's complaint, "hangs" never ends, "mute"
//                                           prints nothing
// and acts as that program with ARGS. An image without a payload line exits 193
// ("not a valid Win32 application").

#include <algorithm>
#include <chrono>
#include <thread>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/paths.h"
#include "platform/sim_machine.h"
#include "platform/wmi.h"
#include "tests/support/command_words.h"
#include "tests/support/product_registry.h"

namespace {

using orvak::json::Value;

// All record files live in the platform's machine folder. Each tool run is a separate process, so
// every function reloads the files it needs.
std::filesystem::path Machine() { return orvak::platform::MachineDir(); }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ok tells whether the file opened: a missing file gives empty text with ok false, and an empty
// existing file gives empty text with ok true.
std::string ReadText(const std::filesystem::path& p, bool* ok = nullptr) {
  std::ifstream in(p, std::ios::binary);
  if (ok) *ok = static_cast<bool>(in);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A missing or unparsable file gives the fallback, so a tool started on a fresh machine sees empty
// records instead of failing.
Value Load(const std::string& name, Value fallback) {
  bool ok = false;
  std::string text = ReadText(Machine() / name, &ok);
  if (!ok) return fallback;
  auto v = orvak::json::Parse(text);
  return v ? *v : fallback;
}

void Save(const std::string& name, const Value& v) {
  // Replace whole, so that a reader never sees half a file.
  auto path = Machine() / name;
  auto tmp = path;
  tmp += ".tmp";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << v.dump(2);
  // The temporary file sits beside the target, so the rename stays on one filesystem and swaps the
  // whole file in one step.
  std::filesystem::rename(tmp, path);
}

// Extra fields are merged into the logged object after tool and args, and replace them on a shared
// key; pe-loader adds "image" this way. A call is logged before the tool runs, so failed calls
// appear too.
void Record(const std::string& tool, const std::vector<std::string>& args, Value extra = Value::object()) {
  Value line = {{"tool", tool}, {"args", args}};
  for (auto it = extra.begin(); it != extra.end(); ++it) line[it.key()] = it.value();
  std::ofstream(Machine() / "tool-calls.log", std::ios::app | std::ios::binary) << line.dump() << "\n";
}

// Out and Err write the text byte for byte, with no line-end conversion, and return the exit code
// so that a tool can answer in one statement.
int Out(const std::string& text, int code) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return code;
}

int Err(const std::string& text, int code) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  return code;
}

// Compares the key's string value ignoring ASCII case and returns the first match. The pointer
// points into records and is valid only until records is changed in size.
Value* FindByName(Value& records, const std::string& key, const std::string& name) {
  for (auto& r : records) {
    if (r.is_object() && orvak::EqualFoldAscii(r.value(key, ""), name)) return &r;
  }
  return nullptr;
}

// --- sc -------------------------------------------------------------------------------

std::string ScStateBlock(const std::string& name, const std::string& state_number, const std::string& state_word) {
  // Lays out the state number and word as sc query prints them, CR LF line ends and trailing
  // spaces included.
  return "\r\nSERVICE_NAME: " + name + " \r\n        TYPE               : 10  WIN32_OWN_PROCESS  \r\n" +
         "        STATE              : " + state_number + "  " + state_word + " \r\n" +
         "        WIN32_EXIT_CODE    : 0  (0x0)\r\n        SERVICE_EXIT_CODE  : 0  (0x0)\r\n" +
         "        CHECKPOINT         : 0x0\r\n        WAIT_HINT          : 0x0\r\n";
}

int ScFailed(const std::string& call, int code, const std::string& text) {
  return Out("[SC] " + call + " FAILED " + std::to_string(code) + ":\r\n\r\n" + text + "\r\n\r\n", code);
}

// A verb and a service name are required. create is the only verb that accepts a service not yet
// in services.json; every other verb looks the service up first and fails with 1060 when it is
// absent.
int Sc(const std::vector<std::string>& args) {
  if (args.size() < 2) return Out("DESCRIPTION:\r\n        SC is a command line program used for communicating with the\r\n"
                                  "        Service Control Manager and services.\r\n", 1);
  const std::string verb = Lower(args[0]);
  const std::string& name = args[1];
  Value services = Load("services.json", Value::array());
  if (verb == "create") {
    if (FindByName(services, "Name", name)) return ScFailed("CreateService", 1073, "The specified service already exists.");
    std::string bin;
    // "binpath=" and its value arrive as separate words, so the value is the next argument; a
    // final "binpath=" with nothing after it leaves PathName empty.
    for (size_t i = 2; i + 1 < args.size(); ++i) {
      if (Lower(args[i]) == "binpath=") bin = args[i + 1];
    }
    services.push_back({{"Name", name}, {"DisplayName", name}, {"State", "Stopped"}, {"StartMode", "Manual"},
                        {"PathName", bin}, {"ProcessId", 0}});
    Save("services.json", services);
    return Out("[SC] CreateService SUCCESS\r\n", 0);
  }
  Value* s = FindByName(services, "Name", name);
  if (!s) return ScFailed("OpenService", 1060, "The specified service does not exist as an installed service.");
  if (verb == "query") {
    std::string state = (*s)["State"].get<std::string>();
    // The string packs the number and the word: "4  RUNNING" gives "4" through substr(0, 1) and
    // "RUNNING" through substr(3). Any state but Running or Paused reads as STOPPED.
    std::string word = state == "Running" ? "4  RUNNING" : state == "Paused" ? "7  PAUSED" : "1  STOPPED";
    return Out(ScStateBlock((*s)["Name"].get<std::string>(), word.substr(0, 1), word.substr(3)), 0);
  }
  if (verb == "stop") {
    if ((*s)["State"] == "Stopped") return ScFailed("ControlService", 1062, "The service has not been started.");
    (*s)["State"] = "Stopped";
    (*s)["ProcessId"] = 0;
    Save("services.json", services);
    return Out(ScStateBlock((*s)["Name"].get<std::string>(), "3", "STOP_PENDING"), 0);
  }
  if (verb == "start") {
    if ((*s)["State"] == "Running") return ScFailed("StartService", 1056, "An instance of the service is already running.");
    (*s)["State"] = "Running";
    (*s)["ProcessId"] = 4000 + static_cast<int>(services.size());
    Save("services.json", services);
    return Out(ScStateBlock((*s)["Name"].get<std::string>(), "2", "START_PENDING"), 0);
  }
  if (verb == "delete") {
    // Turns the found pointer back into an index so that the record can be erased.
    services.erase(services.begin() + (s - &services[0]));
    Save("services.json", services);
    return Out("[SC] DeleteService SUCCESS\r\n", 0);
  }
  if (verb == "config") {
    // Accepts both "start=auto" as one word and "start=" followed by "auto", and treats
    // delayed-auto as Auto. Other words are ignored, and the call reports success even when
    // nothing changed.
    for (size_t i = 2; i < args.size(); ++i) {
      std::string a = Lower(args[i]);
      std::string mode = a.starts_with("start=") ? a.substr(6) : "";
      if (a == "start=" && i + 1 < args.size()) mode = Lower(args[i + 1]);
      if (mode == "auto" || mode == "delayed-auto") (*s)["StartMode"] = "Auto";
      if (mode == "demand") (*s)["StartMode"] = "Manual";
      if (mode == "disabled") (*s)["StartMode"] = "Disabled";
    }
    Save("services.json", services);
    return Out("[SC] ChangeServiceConfig SUCCESS\r\n", 0);
  }
  return Out("[SC] unknown command " + args[0] + "\r\n", 1);
}

// --- taskkill -------------------------------------------------------------------------

// --- netsh advfirewall firewall, winrm ----------------------------------------------------
// firewall.json: [{"Name": "...", "Profile": "Any" | "Domain" | ..., "Enabled": true,
// "LocalPort": "5986"}]; winrm.json: {"Quickconfig": "text quickconfig prints"}.

std::string NetshValue(const std::vector<std::string>& args, const std::string& key) {
  // The key is matched ignoring case, but the value keeps its case, and the first match wins:
  // "Name=WinRM" gives "WinRM" for the key "name".
  for (const auto& a : args) {
    if (Lower(a).starts_with(key + "=")) return a.substr(key.size() + 1);
  }
  return "";
}

// Only "advfirewall firewall VERB rule ..." is handled. The rule is looked up by its name= value
// before the verb is chosen.
int Netsh(const std::vector<std::string>& args) {
  if (args.size() < 4 || Lower(args[0]) != "advfirewall" || Lower(args[1]) != "firewall") {
    return Out("The following command was not found: " + (args.empty() ? std::string() : args[0]) + ".\r\n", 1);
  }
  const std::string verb = Lower(args[2]);
  const std::string name = NetshValue(args, "name");
  Value rules = Load("firewall.json", Value::array());
  Value* rule = FindByName(rules, "Name", name);
  if (verb == "show" && Lower(args[3]) == "rule") {
    const std::string profile = Lower(NetshValue(args, "profile"));
    // A profile= filter must equal the stored profile ignoring case, so a rule stored as Any does
    // not match profile=domain.
    if (!rule || (!profile.empty() && Lower(rule->value("Profile", "")) != profile)) {
      return Out("No rules match the specified criteria.\r\n", 1);
    }
    // Any is printed as the three profiles it covers; other profiles print as stored.
    const std::string profiles = Lower(rule->value("Profile", "")) == "any" ? "Domain,Private,Public" : rule->value("Profile", "");
    return Out("\r\nRule Name:                            " + name +
                   "\r\n----------------------------------------------------------------------\r\n"
                   "Enabled:                              " + (rule->value("Enabled", true) ? "Yes" : "No") +
                   "\r\nDirection:                            In\r\nProfiles:                             " + profiles +
                   "\r\nLocalPort:                            " + rule->value("LocalPort", "") +
                   "\r\nAction:                               Allow\r\nOk.\r\n\r\n",
               0);
  }
  if (verb == "add" && Lower(args[3]) == "rule") {
    const std::string profile = NetshValue(args, "profile");
    // add appends a new record every time. Only the exact word "any" is stored as Any; other
    // profiles are stored as given.
    rules.push_back({{"Name", name}, {"Profile", profile == "any" ? "Any" : profile}, {"Enabled", true},
                     {"LocalPort", NetshValue(args, "localport")}});
  } else if (verb == "set" && Lower(args[3]) == "rule" && rule) {
    const std::string profile = NetshValue(args, "profile");
    // set changes only the profile and needs an existing rule; without one the call falls through
    // to "No rules match".
    if (!profile.empty()) (*rule)["Profile"] = profile == "any" ? "Any" : profile;
  } else {
    return Out("No rules match the specified criteria.\r\n", 1);
  }
  Save("firewall.json", rules);
  return Out("Ok.\r\n\r\n", 0);
}

// quickconfig prints winrm.json's Quickconfig text, or the already-configured text when the file
// or key is missing, and changes no state.
int Winrm(const std::vector<std::string>& args) {
  if (args.empty() || Lower(args[0]) != "quickconfig") return Err("Error: Unknown operation name\r\n", 1);
  Value winrm = Load("winrm.json", Value::object());
  return Out(winrm.value("Quickconfig", "WinRM service is already running on this machine.\r\n"
                                          "WinRM is already set up for remote management on this computer.\r\n"),
             0);
}

// /IM and /PID may both be given, and a process matches either one. Each killed process leaves
// processes.json, and every service with the same process id is marked stopped with its StopError
// cleared.
int Taskkill(const std::vector<std::string>& args) {
  std::string image, pid;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (Lower(args[i]) == "/im") image = args[i + 1];
    if (Lower(args[i]) == "/pid") pid = args[i + 1];
  }
  if (image.empty() && pid.empty()) return Err("ERROR: Invalid syntax. Neither /FI nor /PID nor /IM were specified.\r\n", 1);
  Value processes = Load("processes.json", Value::array());
  Value services = Load("services.json", Value::array());
  Value kept = Value::array();
  std::string out;
  for (const auto& p : processes) {
    const std::string name = p.value("Name", "");
    // Ids are compared as decimal text: a ProcessId of 812 matches "/PID 812".
    const std::string id = std::to_string(p.value("ProcessId", 0));
    if ((!image.empty() && orvak::EqualFoldAscii(name, image)) || (!pid.empty() && id == pid)) {
      out += "SUCCESS: The process \"" + name + "\" with PID " + id + " has been terminated.\r\n";
      // A service whose process is gone has stopped, and no longer hangs on a stop.
      for (auto& s : services) {
        if (std::to_string(s.value("ProcessId", 0)) == id) {
          s["State"] = "Stopped";
          s["ProcessId"] = 0;
          s.erase("StopError");
        }
      }
    } else {
      kept.push_back(p);
    }
  }
  // When nothing matched, the exit code is 128 and no record file is rewritten.
  if (out.empty()) return Err("ERROR: The process \"" + (image.empty() ? pid : image) + "\" not found.\r\n", 128);
  Save("processes.json", kept);
  Save("services.json", services);
  return Out(out, 0);
}

// --- wmic -----------------------------------------------------------------------------

int Wmic(const std::vector<std::string>& args) {
  // Words are matched lowercased, but the product condition is taken from the original args[2], so
  // quoted values keep their case.
  std::vector<std::string> lower;
  for (const auto& a : args) lower.push_back(Lower(a));
  if (lower.size() >= 3 && lower[0] == "os" && lower[1] == "get" && lower[2] == "osarchitecture") {
    Value env = Load("environment.json", Value::object());
    std::string arch = env.value("OSArchitecture", "64-bit");
    // Lines end in CR CR LF, as wmic's output does through a pipe.
    return Out("OSArchitecture  \r\r\n" + arch + "          \r\r\n\r\r\n", 0);
  }
  if (lower.size() >= 5 && lower[0] == "product" && lower[1] == "where" && lower[3] == "call" && lower[4] == "uninstall") {
    // The condition is parsed as a WHERE clause. A parse failure, or a parse that yields no
    // condition, gives the invalid-query error.
    auto condition = orvak::platform::ParseWqlCondition("WHERE " + args[2]);
    if (!condition || !*condition) return Err("Node - " + std::string("PC") + "\r\nERROR:\r\nDescription = Invalid query\r\n", 44210);
    // The product class's Name, Version and IdentifyingNumber, from the uninstall entries.
    Value registry = Load("registry.json", Value::object());
    std::string out;
    // Each uninstall entry whose named property matches is reported and removed. The property is
    // found by key ignoring case; a missing or non-string property compares as the empty string.
    for (const auto& p : orvak::testing::RegistryProducts(registry)) {
      std::string value;
      for (auto it = p.begin(); it != p.end(); ++it) {
        if (orvak::EqualFoldAscii(it.key(), (*condition)->property) && it->is_string()) value = it->get<std::string>();
      }
      if (!orvak::platform::WqlMatches(**condition, value)) continue;
      out += "Executing (\\\\PC\\ROOT\\CIMV2:Win32_Product.IdentifyingNumber=\"" + p.value("IdentifyingNumber", "{}") +
             "\",Name=\"" + p.value("Name", "") + "\",Version=\"" + p.value("Version", "") + "\")->Uninstall()\r\n" +
             "Method execution successful.\r\nOut Parameters:\r\ninstance of __PARAMETERS\r\n{\r\n\tReturnValue = 0;\r\n};\r\n\r\n";
      orvak::testing::RemoveRegistryProduct(registry, p.value("IdentifyingNumber", ""));
    }
    // When no product matched, nothing is saved and the exit code is 1.
    if (out.empty()) return Err("No Instance(s) Available.\r\n", 1);
    Save("registry.json", registry);
    return Out(out, 0);
  }
  return Err("Invalid alias verb.\r\n", 44135);
}

// --- schtasks -------------------------------------------------------------------------

int Schtasks(const std::vector<std::string>& args) {
  // The verb is the first word, and the /tn value names the task, which is looked up ignoring
  // case.
  std::string verb = args.empty() ? "" : Lower(args[0]);
  std::string name;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (Lower(args[i]) == "/tn") name = args[i + 1];
  }
  Value tasks = Load("tasks.json", Value::array());
  Value* task = name.empty() ? nullptr : FindByName(tasks, "TaskName", name);
  if (verb == "/create") {
    // Creating a task fails when a task of that name already exists, whatever its case.
    if (task) return Err("ERROR: Cannot create a file when that file already exists.\r\n", 1);
    tasks.push_back({{"TaskName", name}});
    Save("tasks.json", tasks);
    return Out("SUCCESS: The scheduled task \"" + name + "\" has successfully been created.\r\n", 0);
  }
  // Every verb but /create needs an existing task; unknown verbs on an existing task reach the
  // invalid-argument error below.
  if (!task) return Err("ERROR: The system cannot find the file specified.\r\n", 1);
  if (verb == "/delete") {
    tasks.erase(tasks.begin() + (task - &tasks[0]));
    Save("tasks.json", tasks);
    return Out("SUCCESS: The scheduled task \"" + name + "\" was successfully deleted.\r\n", 0);
  }
  if (verb == "/query") {
    // The name is padded to a 41-column field: a 20-character name gets 21 spaces, and a name of
    // 41 characters or more gets a single space.
    return Out("\r\nFolder: \\\r\nTaskName                                 Next Run Time          Status         \r\n"
               "======================================== ====================== ===============\r\n" +
                   name + std::string(name.size() < 41 ? 41 - name.size() : 1, ' ') + "N/A                    Ready          \r\n",
               0);
  }
  return Err("ERROR: Invalid argument/option - '" + (args.empty() ? std::string() : args[0]) + "'.\r\n", 1);
}

// --- sysmon64 -------------------------------------------------------------------------

// The system monitor prints UTF-16LE to a pipe (texts here are UTF-8 of the first plane).
std::string Utf16(const std::string& utf8) {
  // The lead byte gives the length: below 0x80 one byte, below 0xE0 two, otherwise three. Each
  // code unit is written low byte first. For example, é (C3 A9) gives 0x03, then (0x03 << 6) |
  // 0x29 = 0xE9, written as E9 00.
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;
    char16_t unit = len == 1 ? b : len == 2 ? (b & 0x1F) : (b & 0x0F);
    // A sequence cut short at the end of the input is built from the bytes that are present.
    for (int k = 1; k < len && i + k < utf8.size(); ++k) {
      unit = static_cast<char16_t>((unit << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F));
    }
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
    i += static_cast<size_t>(len);
  }
  return out;
}

std::string Banner(const std::string& version) {
  return "\r\nSystem Monitor v" + version + " - System activity monitor\r\nCopyright (C) 2014-2022\r\n\r\n";
}

// Maps a Windows path such as C:/QEXData/client.xml to its file under the simulated machine.
std::string HostPath(const std::string& windows_path) { return orvak::platform::MapPath(windows_path).string(); }

// Reads its state from sysmon.json, drops -accepteula wherever it stands and compares the
// remaining words lowercased. "-c" alone dumps the configuration, "-i FILE" installs, "-c FILE"
// reloads and "-u" uninstalls; anything else prints usage and exits 1. Every reply is the banner
// plus its text, converted to UTF-16LE.
int Sysmon(const std::string& version, const std::vector<std::string>& args) {
  Value state = Load("sysmon.json", Value{{"Installed", false}});
  const bool installed = state.value("Installed", false);
  const std::string language = state.value("Language", "");
  std::vector<std::string> a;
  for (const auto& x : args) a.push_back(Lower(x));
  std::erase(a, "-accepteula");
  std::string out = Banner(version);
  auto not_installed = [&] {
    return out + (language == "de"   ? "Sysmon64 ist nicht installiert.\r\n"
                  : language == "fr" ? "Sysmon64 n'est pas install\u00e9.\r\n"
                                     : "Sysmon64 is not installed.\r\n");
  };
  auto fails = [&](const char* command) {
    const Value list = state.value("Fails", Value::array());
    // Entries in Fails are compared as JSON strings, and they are checked before the installed
    // state, so a listed command fails even where it would otherwise succeed.
    return std::find(list.begin(), list.end(), Value(command)) != list.end();
  };
  // A refusal exits 1 with "Access is denied" and changes no record.
  auto refuse = [&](const std::string& what) { return Out(Utf16(out + what + ": Access is denied.\r\n"), 1); };

  if (a == std::vector<std::string>{"-c"}) {
    // The dump exits 0 on a machine without the monitor, while reload and uninstall exit 1 in the
    // same case.
    if (!installed) return Out(Utf16(not_installed()), 0);
    out += "Current configuration:\r\n";
    out += " - Service name:                  Sysmon64\r\n";
    out += " - Driver name:                   SysmonDrv\r\n";
    out += " - Config file:                   " + state.value("ConfigFile", "") + "\r\n";
    out += " - Config hash:                   SHA256=" + state.value("ConfigHash", "") + "\r\n";
    out += " - Schema version:                4.83\r\n";
    out += " - HashingAlgorithms:             SHA1,MD5,SHA256,IMPHASH\r\n";
    out += " - Network connection:            enabled\r\n";
    return Out(Utf16(out), 0);
  }

  // The hash is taken from the file's bytes as read from its host path, and is set only when the
  // file opens.
  auto load_config = [&](const std::string& file, std::string& hash) {
    bool ok = false;
    std::string text = ReadText(HostPath(file), &ok);
    if (ok) hash = orvak::Sha256Hex(text);
    return ok;
  };
  if (a.size() == 2 && a[0] == "-i") {
    if (fails("install")) return refuse("Error installing Sysmon64");
    if (installed) return Out(Utf16(out + "Sysmon64 is already registered. Use -c to update the configuration or -u to uninstall.\r\n"), 1);
    std::string hash;
    // The file name is taken from args, not from the lowercased words, so its case is kept in the
    // message and in ConfigFile.
    if (!load_config(args.back(), hash)) return Out(Utf16(out + "Failed to open configuration file " + args.back() + ": The system cannot find the file specified.\r\n"), 1);
    // Installing replaces the whole state and keeps only Language (en when unset), so an earlier
    // Fails list is dropped.
    state = {{"Installed", true}, {"Version", version}, {"ConfigFile", args.back()}, {"ConfigHash", hash},
             {"Language", state.value("Language", "en")}};
    Save("sysmon.json", state);
    Value services = Load("services.json", Value::array());
    // Adds Sysmon64 as running with process id 3120 and SysmonDrv as running with id 0, skipping
    // any that is already present.
    for (const char* name : {"Sysmon64", "SysmonDrv"}) {
      if (!FindByName(services, "Name", name)) {
        services.push_back({{"Name", name}, {"DisplayName", name}, {"State", "Running"}, {"StartMode", "Auto"},
                            {"PathName", std::string(name) == "Sysmon64" ? "C:\\Windows\\Sysmon64.exe" : "SysmonDrv.sys"},
                            {"ProcessId", std::string(name) == "Sysmon64" ? 3120 : 0}});
      }
    }
    Save("services.json", services);
    return Out(Utf16(out + "Loading configuration file with schema version 4.83\r\nConfiguration file validated.\r\n"
                           "Sysmon64 installed.\r\nSysmonDrv installed.\r\nStarting SysmonDrv.\r\nSysmonDrv started.\r\n"
                           "Starting Sysmon64..\r\nSysmon64 started.\r\n"),
               0);
  }
  if (a.size() == 2 && a[0] == "-c") {
    if (fails("reload")) return refuse("Error updating configuration");
    if (!installed) return Out(Utf16(not_installed()), 1);
    std::string hash;
    if (!load_config(args.back(), hash)) return Out(Utf16(out + "Failed to open configuration file " + args.back() + ": The system cannot find the file specified.\r\n"), 1);
    state["ConfigFile"] = args.back();
    state["ConfigHash"] = hash;
    Save("sysmon.json", state);
    return Out(Utf16(out + "Loading configuration file with schema version 4.83\r\nConfiguration file validated.\r\nConfiguration updated.\r\n"), 0);
  }
  if (a == std::vector<std::string>{"-u"}) {
    if (fails("uninstall")) return refuse("Error stopping Sysmon64");
    if (!installed) return Out(Utf16(not_installed()), 1);
    // Uninstalling only clears Installed and keeps the rest of sysmon.json; both service records
    // are removed by exact name.
    state["Installed"] = false;
    Save("sysmon.json", state);
    Value services = Load("services.json", Value::array());
    Value kept = Value::array();
    for (const auto& s : services) {
      if (s.value("Name", "") != "Sysmon64" && s.value("Name", "") != "SysmonDrv") kept.push_back(s);
    }
    Save("services.json", kept);
    return Out(Utf16(out + "Stopping Sysmon64.\r\nSysmon64 stopped.\r\nSysmon64 removed.\r\nStopping SysmonDrv.\r\n"
                           "SysmonDrv stopped.\r\nSysmonDrv removed.\r\nRemoving service files.......\r\n"),
               0);
  }
  return Out(Utf16(out + "Usage: Sysmon64 [-c [<config>]] [-i [<config>]] [-u]\r\n"), 1);
}

// --- installers -----------------------------------------------------------------------

int RegisterProduct(const std::string& name, const std::string& version) {
  // Registration is keyed by the exact product name: if an entry of that name exists, whatever its
  // version, the function returns 0 without writing.
  Value registry = Load("registry.json", Value::object());
  for (const auto& p : orvak::testing::RegistryProducts(registry)) {
    if (p.value("Name", "") == name) return 0;
  }
  orvak::testing::AddRegistryProduct(registry, name, version);
  Save("registry.json", registry);
  return 0;
}

// The payload line of an image: "orvak-image:<kind> <words...>".
std::vector<std::string> ImageWords(const std::string& host_path) {
  // Reads the whole file. The payload runs from the marker to the first newline or NUL after it
  // and is split on whitespace: "orvak-image:msi Td-agent v4.0.1 4.0.1\n" gives msi, Td-agent,
  // v4.0.1 and 4.0.1. A missing file or marker gives no words.
  std::string bytes = ReadText(host_path);
  const std::string marker = "orvak-image:";
  size_t at = bytes.find(marker);
  if (at == std::string::npos) return {};
  // The two-character string holds both a newline and a NUL; a plain C string would stop at the
  // NUL.
  size_t end = bytes.find_first_of(std::string("\n\0", 2), at);
  std::istringstream line(bytes.substr(at + marker.size(), end == std::string::npos ? std::string::npos : end - at - marker.size()));
  std::vector<std::string> words;
  for (std::string w; line >> w;) words.push_back(w);
  return words;
}

// Product names may hold spaces: all words but the last, joined.
std::string ProductName(const std::vector<std::string>& words) {
  // Skips the kind word and the version: msi, Td-agent, v4.0.1, 4.0.1 gives "Td-agent v4.0.1", and
  // a list of two words or fewer gives an empty name.
  std::string name;
  for (size_t i = 1; i + 1 < words.size(); ++i) name += (name.empty() ? "" : " ") + words[i];
  return name;
}

// The files as the client's package leaves them: values still empty, the scripts still waiting
// for a key at their end, and the service script starting the service the package registered.
int QexClientPackage(const std::string& version) {
  // Each run rewrites these files with truncation, so a reinstall resets them. The service is
  // added only when absent, and the product is registered last.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"C:/QEXData/QEXClientService/QEXClient.exe", "orvak-image:qex " + version + "\n"},
      {"C:/QEXData/client.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Client>\r\n  <IDRS></IDRS>\r\n"
                                "  <Version>" + version + "</Version>\r\n</Client>\r\n"},
      {"C:/QEXData/QEXClientService/QEXClient.exe.config",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<configuration>\r\n  <appSettings>\r\n"
       "    <add key=\"PATH_QEXCONSOLEWS\" value=\"\"/>\r\n  </appSettings>\r\n</configuration>\r\n"},
      {"C:/QEXData/INSTALL_PSWindowsUpdate.bat", "@echo off\r\necho Installing PSWindowsUpdate\r\n"},
      {"C:/QEXData/SetWSUS.reg", "Windows Registry Editor Version 5.00\r\n\r\n"
                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate]\r\n"},
      {"C:/QEXData/Reset WSUS Authorization.bat", "@echo off\r\necho Resetting WSUS authorization\r\npause\r\n"},
      {"C:/QEXData/QEXClientService/QEXClientService_INSTALL.bat",
       "@echo off\r\nsc start QEXClientService\r\npause\r\n"},
  };
  for (const auto& [path, text] : files) {
    // Folders are created on the host side before each write, because the package lays out folders
    // the machine does not have yet.
    std::filesystem::create_directories(std::filesystem::path(HostPath(path)).parent_path());
    std::ofstream(HostPath(path), std::ios::binary | std::ios::trunc) << text;
  }
  Value services = Load("services.json", Value::array());
  if (!FindByName(services, "Name", "QEXClientService")) {
    services.push_back({{"Name", "QEXClientService"}, {"DisplayName", "QEX Client Service"}, {"State", "Stopped"},
                        {"StartMode", "Manual"}, {"PathName", "C:\\QEXData\\QEXClientService\\QEXClient.exe"},
                        {"ProcessId", 0}});
    Save("services.json", services);
  }
  return RegisterProduct("QEX Client", version);
}

// When both /i and /x are given, /x is handled and the package is ignored.
int Msiexec(const std::vector<std::string>& args) {
  std::string package, product;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (Lower(args[i]) == "/i") package = args[i + 1];
    if (Lower(args[i]) == "/x") product = args[i + 1];
  }
  if (!product.empty()) {
    // Only a product code: a package path would need the package itself.
    Value registry = Load("registry.json", Value::object());
    // Removal is keyed by the /x value; a product code that is not installed exits 1605 and
    // nothing is saved.
    if (!orvak::testing::RemoveRegistryProduct(registry, product)) {
      return Err("This action is only valid for products that are currently installed.\r\n", 1605);
    }
    Save("registry.json", registry);
    return 0;
  }
  if (package.empty()) return Err("Windows (R) Installer. V 5.0\r\nmsiexec /Option <Required Parameter> [Optional Parameter]\r\n", 1639);
  // A package path that starts with '/' is taken as a host path already; any other path is mapped
  // from its Windows form.
  auto words = ImageWords(package.front() == '/' ? package : HostPath(package));
  // A qex-client image needs exactly one version word. Otherwise only msi images with a name and a
  // version register a product, and any other image exits 1619.
  if (words.size() == 2 && words[0] == "qex-client") return QexClientPackage(words[1]);
  if (words.size() < 3 || words[0] != "msi") return Err("This installation package could not be opened.\r\n", 1619);
  return RegisterProduct(ProductName(words), words.back());
}

int TdAgentPackage(const std::string& version, const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    // The log is written at the mapped path that follows "/L*v", before the package lays out its
    // folders.
    if (Lower(args[i]) == "/l*v") std::ofstream(HostPath(args[i + 1]), std::ios::binary) << "=== Verbose logging started ===\r\n";
  }
  std::filesystem::create_directories(HostPath("C:/opt/td-agent/etc/td-agent"));
  std::filesystem::create_directories(HostPath("C:/opt/td-agent/embedded/bin"));
  // Its launcher is this program again, under the name fluentd: a copy, as an installer
  // writes its files (a link would be removed when the folder is closed to others).
  const auto launcher = HostPath("C:/opt/td-agent/embedded/bin/fluentd");
  std::error_code ec;
  // Any earlier launcher is removed first, because copy_file fails when the target exists; a
  // failed removal is ignored here.
  std::filesystem::remove(launcher, ec);
  auto self = orvak::platform::ExecutablePath();
  if (!self) return Err("td-agent: " + self.error().text() + "\r\n", 1603);
  std::filesystem::copy_file(*self, launcher, ec);
  if (ec) return Err("td-agent: " + ec.message() + "\r\n", 1603);
  return RegisterProduct("Td-agent v" + version, version);
}

// fluentd --reg-winsvc i: registers fluentdwinsvc (stopped, manual start);
// fluentd --reg-winsvc-fluentdopt OPTS: the service's options.
int Fluentd(const std::vector<std::string>& args) {
  // Only the two exact argument forms are known, and setting options needs the service to be
  // registered already; otherwise the call falls to the error. Registering twice saves unchanged
  // records and still succeeds.
  Value services = Load("services.json", Value::array());
  Value* service = FindByName(services, "Name", "fluentdwinsvc");
  if (args == std::vector<std::string>{"--reg-winsvc", "i"}) {
    if (!service) {
      services.push_back({{"Name", "fluentdwinsvc"}, {"DisplayName", "Fluentd Windows Service"}, {"State", "Stopped"},
                          {"StartMode", "Manual"}, {"PathName", "C:\\opt\\td-agent\\embedded\\bin\\ruby.exe"},
                          {"ProcessId", 0}});
    }
  } else if (args.size() == 2 && args[0] == "--reg-winsvc-fluentdopt" && service) {
    (*service)["FluentdOpt"] = args[1];
  } else {
    return Err("fluentd: invalid service option\r\n", 1);
  }
  Save("services.json", services);
  return Out("fluentdwinsvc configured\r\n", 0);
}

int Vondo(const std::string& image, const std::vector<std::string>& words, const std::vector<std::string>& args) {
  const std::string name = "TarnivEX-Vondo";
  // words[1] is the version. nostart counts only as the third word, while fail-VERB may stand
  // anywhere among the words and is checked before the records are read.
  const std::string& version = words[1];
  const bool nostart = words.size() > 2 && words[2] == "nostart";
  if (args.size() != 1) return Err("usage: TarnivEX-Vondo install|uninstall|start|stop|restart\r\n", 2);
  const std::string verb = args[0];
  if (std::find(words.begin(), words.end(), "fail-" + verb) != words.end()) {
    return Err("TarnivEX-Vondo " + verb + ": Access is denied.\r\n", 5);
  }
  Value services = Load("services.json", Value::array());
  Value* s = FindByName(services, "Name", name);
  // Marks the service as running under process id 5000 with the image's version and the SHA-256 of
  // conf.json beside the image as it reads now. An unreadable conf.json gives an empty ConfHash.
  auto run = [&](Value& service) {
    bool ok = false;
    std::string conf = ReadText(std::filesystem::path(image).parent_path() / "conf.json", &ok);
    service["State"] = "Running";
    service["ProcessId"] = 5000;
    service["Version"] = version;
    service["ConfHash"] = ok ? orvak::Sha256Hex(conf) : "";
  };
  if (verb == "install") {
    if (s) return Err("service " + name + " already exists\r\n", 1);
    Value service = {{"Name", name}, {"DisplayName", name}, {"StartMode", "Auto"},
                     {"PathName", "C:\\Program Files\\OrvakAgent\\TarnivEX-Vondo\\TarnivEX-Vondo-signed.exe"}};
    run(service);
    services.push_back(service);
    Save("services.json", services);
    return 0;
  }
  if (!s) return Err("service " + name + " is not installed\r\n", 1);
  if (verb == "uninstall") {
    // Turns the found pointer back into an index so that the record can be erased.
    services.erase(services.begin() + (s - &services[0]));
  } else if (verb == "stop") {
    (*s)["State"] = "Stopped";
    (*s)["ProcessId"] = 0;
  } else if (verb == "start" || verb == "restart") {
    if (nostart) return Err("service " + name + " failed to start\r\n", 1);
    // start fails on a running service. restart does not look at the state: it runs again and
    // rehashes conf.json.
    if (verb == "start" && (*s)["State"] == "Running") return Err("service " + name + " is already running\r\n", 1);
    run(*s);
  } else {
    return Err("unknown verb " + verb + "\r\n", 2);
  }
  Save("services.json", services);
  return 0;
}

int Updater(const std::vector<std::string>& words, const std::vector<std::string>& args) {
  // The mode is the third payload word. "fails" exits 3 before anything else; "hangs" sleeps an
  // hour and then goes on as a normal build. Only the exact argument "-version" prints the version
  // line, with no line end.
  const std::string mode = words.size() > 2 ? words[2] : "";
  if (mode == "fails") return Err("The code execution cannot proceed because orvak-runtime.dll was not found.\r\n", 3);
  if (mode == "hangs") std::this_thread::sleep_for(std::chrono::hours(1));
  if (args != std::vector<std::string>{"-version"} || mode == "mute") return 0;
  std::cout << "Current OrvakAgent Updater Version: " << words[1];
  return 0;
}

int PeLoader(const std::vector<std::string>& args) {
  if (args.empty()) return Err("pe-loader: no image\r\n", 2);
  auto words = ImageWords(args[0]);
  // The loader call is logged with the payload words joined as "image", which is empty for an
  // image without a payload, before the call is dispatched on the kind word and the word count.
  Record("pe-loader", args, Value{{"image", [&] {
                                     std::string s;
                                     for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
                                     return s;
                                   }()}});
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (words.size() == 2 && words[0] == "sysmon64") {
    // The monitor is logged a second time under its own name with its version, so a log shows both
    // the loader call and the tool call.
    Record("sysmon64", rest, Value{{"version", words[1]}});
    return Sysmon(words[1], rest);
  }
  if (words.size() >= 3 && words[0] == "installer") return RegisterProduct(ProductName(words), words.back());
  if (words.size() >= 2 && words[0] == "nsclient-setup") {
    // Only the silent switch installs; interactively the setup would wait for a person.
    if (rest != std::vector<std::string>{"-s"}) return Err("nsclient setup: interactive mode is not available\r\n", 1);
    // The fail check comes after the -s check, so an interactive run of a failing setup still
    // reports interactive mode.
    if (words.size() > 2 && words[2] == "fail") return Err("nsclient setup: error 1603 writing C:\\orvakutils\r\n", 1);
    std::filesystem::create_directories(HostPath("C:/orvakutils/nsclient"));
    std::ofstream(HostPath("C:/orvakutils/nsclient/nscp.exe"), std::ios::binary) << "orvak-image:nscp " << words[1] << "\n";
    return 0;
  }
  if (words.size() == 2 && words[0] == "td-agent") return TdAgentPackage(words[1], rest);
  if (words.size() >= 2 && words[0] == "vondo") return Vondo(args[0], words, rest);
  if (words.size() >= 2 && words[0] == "updater") return Updater(words, rest);
  // Images of unknown kind, or without a payload, exit 193.
  return Err("This version of " + args[0] + " is not compatible with the version of Windows you're running.\r\n", 193);
}

// --- cmd /c FILE.bat, regedit /s FILE.reg ---------------------------------------------------

int Main(std::vector<std::string> argv);

// The lines of a batch file, as cmd runs the few this machine knows: echo, rem, sc and the
// machine's other tools; "pause" waits for a key nobody presses, so it fails here.
int Cmd(const std::vector<std::string>& args) {
  // Runs the lines in order. The status is that of the last tool line or unknown command; pause
  // prints its prompt and ends the file at once with 1.
  if (args.size() != 2 || Lower(args[0]) != "/c") return Err("cmd: only /c FILE is known here\r\n", 1);
  bool ok = false;
  const std::string text = ReadText(HostPath(args[1]), &ok);
  if (!ok) return Err("The system cannot find the path specified.\r\n", 1);
  std::istringstream lines(text);
  int status = 0;
  for (std::string line; std::getline(lines, line);) {
    // Batch files use CR LF, so the CR is dropped before the line is split into words.
    if (line.ends_with('\r')) line.pop_back();
    auto words = orvak::testing::CommandWords(line);
    if (words.empty()) continue;
    const std::string verb = Lower(words[0]);
    // Lines such as "@echo off" and rem lines are skipped.
    if (verb == "@echo" || verb == "rem") continue;
    if (verb == "echo") {
      // The text starts five characters after the first non-space, past "echo ": "  echo hi" gives
      // "hi", and a bare "echo" prints an empty line.
      const size_t at = line.find_first_not_of(' ') + 5;
      Out((at < line.size() ? line.substr(at) : "") + "\r\n", 0);
    } else if (verb == "pause") {
      Out("Press any key to continue . . . ", 0);
      return Err("cmd: " + args[1] + " waits for a key (pause)\r\n", 1);
    } else if (verb == "sc" || verb == "sc.exe" || verb == "schtasks" || verb == "taskkill") {
      std::fflush(stdout);
      // The tool runs inside this process through Main, so it logs its own call and changes the
      // same record files.
      status = Main(words);
    } else {
      Err("'" + words[0] + "' is not recognized as an internal or external command,\r\noperable program or batch file.\r\n", 0);
      // 9009 modulo 256 gives 49. Err's code of 0 is discarded, and the next lines still run.
      status = 9009 % 256;
    }
  }
  return status;
}

int Regedit(const std::vector<std::string>& args) {
  if (args.size() != 2 || Lower(args[0]) != "/s") return Err("regedit: only /s FILE is known here\r\n", 1);
  // Only checks that the file exists; nothing is imported and no record changes.
  if (!std::filesystem::is_regular_file(HostPath(args[1]))) {
    return Err("Cannot import " + args[1] + ": Error opening the file. There may be a disk or file system error.\r\n", 1);
  }
  return 0;
}


int Main(std::vector<std::string> argv) {
  // The tool is chosen by the program's file name, lowercased and without .exe, so "SC.EXE" and
  // "sc" reach the same code.
  std::string tool = Lower(std::filesystem::path(argv[0]).filename().string());
  if (tool.ends_with(".exe")) tool.resize(tool.size() - 4);
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  if (tool == "pe-loader") return PeLoader(args);
  // Every tool but pe-loader is logged here; pe-loader logs itself once it has read the image's
  // payload.
  Record(tool, args);
  if (tool == "sc") return Sc(args);
  if (tool == "taskkill") return Taskkill(args);
  if (tool == "wmic") return Wmic(args);
  if (tool == "schtasks") return Schtasks(args);
  if (tool == "msiexec") return Msiexec(args);
  if (tool == "fluentd") return Fluentd(args);
  if (tool == "netsh") return Netsh(args);
  if (tool == "winrm") return Winrm(args);
  if (tool == "cmd") return Cmd(args);
  if (tool == "regedit") return Regedit(args);
  // sysmon64 started by its own name runs at the version in sysmon.json, or 13.33 when none is
  // stored.
  if (tool == "sysmon64") return Sysmon(Load("sysmon.json", Value::object()).value("Version", "13.33"), args);
  return Err("fake machine tool: unknown tool " + tool + "\r\n", 2);
}

}  // namespace

// The program's exit status is the tool's return value, which the process reports modulo 256.
int main(int argc, char** argv) { return Main(std::vector<std::string>(argv, argv + argc)); }
