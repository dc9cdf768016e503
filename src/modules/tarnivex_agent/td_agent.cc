#include "modules/tarnivex_agent/td_agent.h"

#include <chrono>
#include <filesystem>
#include <vector>

#include "base/wait.h"
#include "core/file_digest.h"
#include "core/settings.h"
#include "modules/installer_fetch.h"
#include "modules/module_folder.h"
#include "modules/tarnivex_agent/log.h"
#include "platform/directories.h"
#include "platform/file_moves.h"
#include "platform/file_streams.h"
#include "platform/files.h"
#include "platform/http_transport.h"
#include "platform/installed_products.h"
#include "platform/paths.h"
#include "platform/remove_tree.h"
#include "platform/process.h"
#include "platform/signature.h"
#include "platform/wmi.h"
#include "shell/execute_shell.h"

namespace orvak::modules::tarnivex_agent {
namespace {

using std::chrono::seconds;

constexpr auto kServiceReadyWait = seconds(65);
constexpr auto kDownloadRetryWait = seconds(30);

struct Counts {
  size_t services = 0;
  size_t products = 0;
  std::vector<platform::WmiRecord> service_records;
};

Result<Counts> Count() {
  auto services = platform::QueryWmi("Win32_Service", {"Name", "PathName", "State", "StartMode"},
                                     platform::WqlCondition{.property = "Name", .value = kTdAgentService});
  if (!services) return std::unexpected(services.error());
  auto products = platform::FindInstalledProducts(kProductNamePattern);
  if (!products) return std::unexpected(products.error());
  return Counts{services->size(), products->size(), std::move(*services)};
}

std::string UserAgent() {
  const auto& s = core::GetSettings();
  return "TarnivexAgent v/" + s.version + "; " + s.toolchain_name + " v/" + s.toolchain_version + "; (windows,amd64)";
}

// Runs a tool to its end; a start failure or a non-zero status is an error.
MaybeError RunTool(const std::string& program, std::vector<std::string> args) {
  auto result =
      platform::RunProcess({.program = program, .args = std::move(args), .hidden = true, .system_environment = true});
  if (!result) return result.error();
  if (result->exit_code != 0) return Error("exit status " + std::to_string(result->exit_code));
  return std::nullopt;
}

// Windows Installer's exit status for a success that needs a restart (/norestart defers it).
constexpr int kMsiSuccessRestartRequired = 3010;

// The product's removal: wmic's product uninstall where the tool exists; newer Windows
// ships without it, and there Windows Installer removes the product by its code.
void UninstallTdAgentProduct(const std::string& id) {
  if (platform::ResolveProgram("wmic")) {
    Log(4, "Uninstalling Td-agent through wmic", id, false);
    if (auto err = RunTool("wmic", {"product", "where", "name like '" + std::string(kUninstallNamePattern) + "'", "call",
                                    "uninstall", "/nointeractive"})) {
      Log(2, "Error during Td-agent uninstallation: " + err->text(), id, false);
    }
    return;
  }
  auto products = platform::FindInstalledProducts(kUninstallNamePattern);
  if (!products) {
    Log(2, "Error during Td-agent uninstallation: " + products.error().text(), id, false);
    return;
  }
  if (products->empty()) {
    Log(2, "Error during Td-agent uninstallation: no installed product matches " + std::string(kUninstallNamePattern),
        id, false);
    return;
  }
  for (const auto& product : *products) {
    Log(4, "wmic is not available: uninstalling " + product.name + " through msiexec /x " + product.product_code, id,
        false);
    auto result = platform::RunProcess(
        {.program = "msiexec",
         .args = {"/x", product.product_code, "/qn", "/norestart"},
         .hidden = true,
         .system_environment = true});
    if (!result) {
      Log(2, "Error during Td-agent uninstallation: " + result.error().text(), id, false);
    } else if (result->exit_code != 0 && result->exit_code != kMsiSuccessRestartRequired) {
      Log(2, "Error during Td-agent uninstallation: exit status " + std::to_string(result->exit_code), id, false);
    }
  }
}

// `folder`, when it exists, closed to all but SYSTEM and Administrators; what was mended goes to
// the module log.
MaybeError SecureFolder(const char* folder, const std::string& id, bool pause) {
  if (!platform::PathExists(platform::MapPath(folder))) return std::nullopt;
  auto secured = SecureModuleFolder(folder);
  if (!secured) return secured.error();
  for (const auto& line : *secured) Log(4, line, id, pause);
  return std::nullopt;
}

}  // namespace

std::string InstallerCommand(std::string_view installer, std::string_view directory) {
  // Start-Process joins the -ArgumentList items with single spaces and quotes none of them, so
  // the log path carries its own double quotes (a Windows path holds none) for a folder with a
  // space.
  return "Start-Process " + shell::PowerShellLiteral(installer) + " -ArgumentList '/quiet','/L*v'," +
         shell::PowerShellLiteral("\"" + std::string(directory) + "/td-install.log\"") + " -Wait";
}

HealthCheck IsTdAgentInstallationOK() {
  auto counts = Count();
  if (!counts) return {false, counts.error()};
  if (counts->services == 1 && counts->products == 1) {
    const auto& service = counts->service_records[0];
    if (service.Get("State") == "Running" && service.Get("StartMode") == "Auto") return {true, std::nullopt};
    return {false, Error("fluentdwinsvc is not running or start mode is not automatic")};
  }
  if (counts->services == 0 && counts->products == 0) return {false, std::nullopt};
  return {false, Error("irregular installation: found " + std::to_string(counts->services) + " fluentd services and " +
                       std::to_string(counts->products) + " tdagent installations")};
}

bool IsTdAgentInstalled() {
  auto counts = Count();
  return counts && (counts->services == 1 || counts->products == 1);
}

MaybeError InstallTdAgent(const std::string& id, const ShellTimeouts& timeouts) {
  // Beside the package in the private downloads folder, not in the system's temporary folder,
  // where other accounts may create files.
  auto downloads = DownloadsFolder();
  auto directory = downloads ? platform::MakeUniqueDirectory(kDownloadsFolder, "td-deploy-temp")
                             : Result<std::string>(std::unexpected(downloads.error()));
  if (!directory) {
    Log(2, "Error creating temp dir", id, true);
    return directory.error();
  }
  SetupTreasure(*directory, id, timeouts);
  return std::nullopt;
}

MaybeError SecureTdAgentFolder(const std::string& id, bool pause) { return SecureFolder(kTdAgentRoot, id, pause); }

void SetupTreasure(const std::string& directory, const std::string& id, const ShellTimeouts& timeouts) {
  Log(4, "Acquiring new TD-Agent signed installer and config", id, true);
  // Held from its first byte until the installer ended: what runs is what was verified.
  auto installer = NewDownload("td-agent-", ".msi");
  MaybeError acquired;
  if (!installer) {
    acquired = installer.error();
  } else {
    acquired = DownloadFile(**installer, core::GetSettings().repository_base_url + kTdAgentInstallerPath);
    if (!acquired) acquired = (*installer)->Seal();
    if (!acquired) acquired = platform::VerifyFileSignature((*installer)->path());
    if (!acquired) acquired = (*installer)->Check();
  }
  if (acquired) {
    // Nothing unverified stays where it could be run.
    if (installer) (void)(*installer)->Remove();
    Log(0, "Error acquiring signed td-agent: " + acquired->text(), id, true);
  }

  Log(4, "Starting installation process of td-agent", id, true);
  auto installed = shell::ExecuteShell(InstallerCommand(WindowsPathOf(**installer), directory), timeouts.installer);
  // The package is of no use after its attempt; its log stays for the operator.
  (void)(*installer)->Remove();
  Log(4, "Install STDOUT: " + installed.stdout_text, id, true);
  // Text on the error stream fails these steps too: the session returns it as the command's
  // error, the only failure signal a launcher has, and a registration that complained must
  // not lead on to a service that cannot run.
  if (installed.err) Log(0, "Error starting td-agent installation", id, true);

  // The service's launcher runs as SYSTEM from the folder the installer made.
  if (auto err = SecureTdAgentFolder(id, true)) Log(0, err->text(), id, true);

  Log(4, "Creating service paths", id, true);
  auto config = platform::OutputFile::Create(platform::MapPath(kTdAgentLiveConfig));
  if (!config) Log(0, "Error creating empty startup config", id, true);

  Log(4, "Creating Windows SVCs", id, true);
  auto registered = shell::ExecuteShell(kRegisterServiceCommand, timeouts.registration);
  Log(4, "Win SVC creation stdout: " + registered.stdout_text, id, true);
  if (registered.err) Log(0, "Error installing td-agent svc", id, true);

  Log(4, "Waiting for services to be ready", id, true);
  SleepFor(kServiceReadyWait);

  auto configured = shell::ExecuteShell(kServiceOptionsCommand, timeouts.registration);
  Log(4, "Win SVC config stdout: " + configured.stdout_text, id, true);
  if (configured.err) Log(0, "Error setting up td-agent svc", id, true);

  SleepFor(kServiceReadyWait);
  Log(4, "Td-agent setup completed", id, true);
  (void)(*config)->Close();
}

void StartTreasure(const std::string& id, const ShellTimeouts& timeouts) {
  Log(4, "Starting td-agent service", id, true);
  auto automatic = shell::ExecuteShell(kAutoStartCommand, timeouts.start);
  Log(4, "Start fluentd SVC stdout: " + automatic.stdout_text, id, true);
  if (!automatic.rvalue) {
    Log(2, "Error setting automatic startup of the td-agent service", id, true);
    Log(0, automatic.err ? automatic.err->text() : "", id, true);
  }
  auto started = shell::ExecuteShell(kStartCommand, timeouts.start);
  Log(4, started.stdout_text, id, true);
  if (!started.rvalue) {
    Log(2, "Error starting td-agent service", id, true);
    Log(0, started.err ? started.err->text() : "", id, true);
  }
  Log(4, "All good starting td-agent service", id, true);
}

void TestAndReload(const std::filesystem::path& new_file, const std::string& id, const ShellTimeouts& timeouts) {
  if (auto err = platform::MoveFileReplacing(new_file, platform::MapPath(kTdAgentLiveConfig))) {
    Log(2, err->text(), id, false);
    Log(0, "Cannot update local config", id, false);
  }
  Log(4, "Restarting Fluent Service", id, false);
  if (!shell::ExecuteShell(kRestartCommand, timeouts.restart).err) return;

  Log(2, "Restart not succesful! Killing WINSVC PID", id, false);
  auto killed = shell::ExecuteShell(kKillServiceCommand, timeouts.restart);
  if (killed.err) {
    Log(2, "Kill service pid stdout: " + killed.stdout_text, id, false);
    Log(0, "Error killing WINSVC PID", id, false);
  }
  Log(2, "Restarting fluentwinsvc with new config after kill", id, false);
  auto restarted = shell::ExecuteShell(kRestartCommand, timeouts.restart);
  if (restarted.err) {
    Log(2, "Service restart stdout: " + restarted.stdout_text, id, false);
    Log(0, "Error restarting fluentwinsvc even after kill!", id, false);
  }
  Log(2, "Restarted fluentwinsvc with kill", id, false);
}

void TdAgentUninstall(const std::string& id) {
  Log(4, "Starting TdAgent uninstallation", id, false);
  (void)RunTool("sc", {"stop", kTdAgentService});
  (void)RunTool("sc", {"delete", kTdAgentService});
  Log(4, "TdAgent service stopped and deleted successfully", id, false);

  Log(4, "Starting ruby.exe kill", id, false);
  if (auto err = RunTool("taskkill", {"/F", "/IM", "ruby.exe"})) {
    Log(2, "Error during ruby.exe kill: " + err->text(), id, false);
  }
  UninstallTdAgentProduct(id);
  (void)RunTool("schtasks", {"/delete", "/tn", kTdAgentUpdateTask, "/f"});

  Log(4, "Removing opt folder", id, false);
  // A folder under C:\ may have been made, or be changed, by another account: closed to
  // others before the delete, left alone when another account owns it.
  for (const char* folder : {kTdAgentRoot, kTdAgentOldRoot}) {
    if (auto err = SecureFolder(folder, id, false)) {
      Log(2, err->text(), id, false);
      continue;
    }
    (void)platform::RemoveTree(platform::MapPath(folder));
  }
}

namespace {

// The body of the last attempt that got one, whatever its status; else the last failure.
Result<std::string> FetchBody(const std::string& url) {
  std::string last_error;
  for (int attempt = 1; attempt <= kTdDownloadAttempts; ++attempt) {
    if (auto err = platform::CheckRequestUrl(url)) {
      last_error = err->text();
    } else {
      platform::HttpRequest request;
      request.url = url;
      request.headers.emplace_back("User-Agent", UserAgent());
      auto response = platform::PerformHttp(request);
      // Whatever came back is the file; its status is not examined.
      if (response) return std::move(response->body);
      last_error = response.error().text();
    }
    if (attempt < kTdDownloadAttempts) SleepFor(kDownloadRetryWait);
  }
  return Fail(last_error);
}

}  // namespace

MaybeError DownloadFile(platform::HeldFile& destination, const std::string& url) {
  auto body = FetchBody(url);
  if (!body) return body.error();
  return destination.Write(*body);
}

}  // namespace orvak::modules::tarnivex_agent
