// Kill trials: the built updater is killed (SIGKILL) at a random moment of a run, then run
// again normally, and the machine must be whole afterwards: the state file loads, agent.pem
// is readable and matches agent.key (or activation is simply repeated), and an updater is
// at the install path. Runs against the loopback backend on the development ports, so start
// it inside a private network namespace (scripts/kill-trials does).
//
//   orvak-kill-trials UPDATER WORKDIR TRIALS [SEED]
//
// Scenarios, in turn: activation, a state commit (channel repair), certificate renewal,
// self-update to a signed build (through its start gate), self-update to a signed build that
// cannot start (refused at the gate, the old build kept), and an inventory submission with
// its state write. After every kill, the next run must complete.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/agent_state.h"
#include "core/certificate.h"
#include "http/client.h"
#include "inventory/collect.h"
#include "platform/self_replace.h"
#include "tests/support/fake_powershell.h"
#include "tests/support/loopback_backend.h"
#include "tests/support/machine_tools.h"
#include "tests/support/pe_image.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

using orvak::testing::SimMachine;
using orvak::testing::TestCa;

constexpr char kMachineId[] = "kill-machine-001";
constexpr char kInstalled[] = "C/Program Files/OrvakAgent/orvakagent-updater.exe";
constexpr char kData[] = "C/ProgramData/OrvakAgent";

enum Scenario { kActivation, kStateCommit, kRenewal, kSelfUpdate, kRefusedUpdate, kInventory, kScenarios };
const char* const kScenarioNames[] = {"activation", "state commit", "renewal", "self-update", "refused self-update",
                                      "inventory"};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

void DescribeInventory(const SimMachine& machine) {
  using namespace orvak::inventory;
  orvak::testing::FakePowerShell shell(machine);
  auto answer = [&](const char* command, std::string out) {
    shell.Answer(command, orvak::testing::PowerShellReply{.out = out + "\r\n"});
  };
  answer(kOsCommand, R"({"Version":"10.0.17763","Caption":"Windows Server 2019","ProductType":3,"OperatingSystemSKU":7})");
  answer(kDomainCommand, "corp.example.test");
  answer(kSerialCommand, "serial-1");
  answer(kManufacturerCommand, "Maker");
  answer(kModelCommand, "Model");
  answer(kHotfixCommand, R"([{"Description":"Update","HotFixID":"KB1","InstalledOn":"2024-03-02T00:00:00Z"}])");
  answer(kRolesCommand, "[]");
  std::ofstream(machine.MachineDir() / "interfaces.json")
      << R"([{"name": "Ethernet0", "mtu": 1500, "mac": "00:15:5d:0a:0b:0c", "flags": ["up"], "addresses": ["192.168.1.20/24"]}])";
  std::ofstream(machine.MachineDir() / "uptime.json") << R"({"tick_count_ms": 93784000})";
}

struct Child {
  pid_t pid = -1;
};

Child Start(const fs::path& program, const fs::path& root) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("ORVAK_SIM_ROOT", root.c_str(), 1);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return Child{pid};
}

// Waits for the child; kills it after `limit`. Returns the exit status, -1 when killed here.
int Wait(Child c, milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(c.pid, &status, WNOHANG);
    if (r == c.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (steady_clock::now() > deadline) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
}

struct Tally {
  int trials = 0, killed_mid_run = 0, failures = 0, window_hits = 0, activation_repeated = 0, leftovers = 0;
  int aimed = 0;  // self-update kills aimed at the replacement: the gate, the swap, the roll-back
  double mean_run_ms = 0;
};

// How long the install path stays empty during a self-replacement: from the end of the move
// aside to the end of the move into place, over `rounds` replacements. Only renames fall in
// the window, so the image's size does not matter and a small one keeps the flushes short.
// Returns the widths in microseconds, sorted.
std::vector<double> RenameWindowMicros(const fs::path& dir, int rounds) {
  const std::string build(64 * 1024, 'x');
  fs::create_directories(dir);
  const fs::path target = dir / "orvakagent-updater.exe";
  Spit(target, build);
  std::vector<double> widths;
  for (int i = 0; i < rounds; ++i) {
    int moves = 0;
    steady_clock::time_point aside;
    orvak::platform::SelfReplaceOptions options{.target = target};
    options.move_file = [&](const fs::path& from, const fs::path& to) -> orvak::MaybeError {
      std::error_code ec;
      fs::rename(from, to, ec);
      if (ec) return orvak::Error(ec.message());
      if (++moves == 1) aside = steady_clock::now();
      if (moves == 2) widths.push_back(duration<double, std::micro>(steady_clock::now() - aside).count());
      return std::nullopt;
    };
    size_t offset = 0;
    auto source = [&](char* buffer, size_t size) -> orvak::Result<size_t> {
      const size_t n = std::min(size, build.size() - offset);
      std::copy_n(build.data() + offset, n, buffer);
      offset += n;
      return n;
    };
    if (auto err = orvak::platform::ReplaceExecutable(source, options)) {
      std::cerr << "replacement " << i << " failed: " << err->text() << "\n";
      break;
    }
  }
  fs::remove_all(dir);
  std::sort(widths.begin(), widths.end());
  return widths;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: orvak-kill-trials UPDATER WORKDIR TRIALS [SEED]\n";
    return 2;
  }
  const fs::path updater = fs::absolute(argv[1]);
  const fs::path work = fs::absolute(argv[2]);
  const int trials = std::atoi(argv[3]);
  const uint64_t seed = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : std::random_device{}();
  std::mt19937_64 random(seed);
  fs::remove_all(work);
  fs::create_directories(work);

  TestCa ca("Orvak Kill Trials CA");
  const fs::path template_dir = work / "template";
  const fs::path live = work / "machine";
  const fs::path spare = work / "spare" / "orvakagent-updater.exe";
  const std::string elf = Slurp(updater);
  {
    SimMachine machine(template_dir);
    orvak::testing::InstallAgentMachine(machine, ca, kMachineId);
    orvak::testing::InstallMachineTools(machine);  // its PE loader starts new builds at the gate
    DescribeInventory(machine);
    Spit(template_dir / kInstalled, elf);
    fs::permissions(template_dir / kInstalled, fs::perms::owner_all);
  }
  const std::string key = Slurp(template_dir / kData / "agent.key");
  const std::string signed_build = orvak::testing::MakePeFixtures("orvak-image:updater 1.15.6", ca).signed_image;
  const std::string failing_build =
      orvak::testing::SignImage(orvak::testing::MinimalPeImage("orvak-image:updater 1.15.6 fails"), ca);
  auto certificate = [&](system_clock::time_point not_before, system_clock::time_point not_after) {
    return ca.Issue({.common_name = "00042", .not_before = not_before, .not_after = not_after,
                     .usage = orvak::testing::CertUsage::kClient, .existing_key_pem = key})
        .chain_pem;
  };

  orvak::testing::LoopbackBackendOptions options{.machine_root = live, .publish_dir = work / "publish"};
  orvak::testing::UseDevelopmentPorts(options);
  orvak::testing::LoopbackBackend backend(ca, options);

  auto prepare = [&](Scenario s) {
    fs::remove_all(live);
    fs::copy(template_dir, live, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const auto now = system_clock::now();
    const std::string enabled_state =
        std::string(R"({"MachineID":")") + kMachineId + R"(","Enabled":true,"Name":"PC","UpdateChannel":"production"})";
    // The channel publishes the installed build (nothing to update) or a signed new one.
    Spit(work / "publish/production/orvakagent-updater.exe",
         s == kSelfUpdate ? signed_build : s == kRefusedUpdate ? failing_build : elf);
    if (s == kActivation) return;
    Spit(live / kData / ".machine_state", enabled_state);
    Spit(live / kData / "agent.pem", certificate(now - hours(1), now + days(190)));
    if (s == kStateCommit) {
      Spit(live / kData / ".machine_state", std::string(R"({"MachineID":")") + kMachineId +
                                                R"(","Enabled":true,"Name":"PC","UpdateChannel":"nightly"})");
    } else if (s == kRenewal) {
      Spit(live / kData / "agent.pem", certificate(now - days(100), now + days(90)));
    } else if (s == kInventory) {
      Spit(live / kData / "startup/.startup_state", R"({"LastStartupSubmit":1,"Software":"","IP":"","KB":"","Roles":""})");
    }
  };

  // The machine is whole: returns what is wrong, empty when nothing.
  auto check = [&](Scenario s) -> std::string {
    auto state = orvak::json::DecodeText<orvak::core::AgentState>(Slurp(live / kData / ".machine_state"));
    if (!state) return "state does not load: " + state.error().text();
    if (state->MachineID != kMachineId) return "state lost its machine identifier";
    if (state->Enabled) {
      const std::string pem = Slurp(live / kData / "agent.pem");
      if (auto info = orvak::core::FirstCertificateInfo(pem); !info) return "agent.pem unreadable: " + info.error().text();
      if (auto err = orvak::http::CheckClientPair(pem, Slurp(live / kData / "agent.key"))) {
        return "agent.pem does not match agent.key: " + err->text();
      }
    }
    const fs::path installed = live / kInstalled;
    if (!fs::exists(installed)) return "no updater at the install path";
    const std::string now_installed = Slurp(installed);
    if (now_installed != elf && now_installed != signed_build) return "the install path holds a partial build";
    if (s == kRefusedUpdate && now_installed != elf) return "a build that cannot start was left in place";
    return "";
  };

  auto run_normally = [&]() {
    const fs::path installed = live / kInstalled;
    // A replaced updater is a signed PE image, which this host cannot start: a throwaway
    // copy of the build does the run (and replaces only itself).
    fs::path program = installed;
    if (!fs::exists(installed) || Slurp(installed) != elf) {
      Spit(spare, elf);
      fs::permissions(spare, fs::perms::owner_all);
      program = spare;
    }
    return Wait(Start(program, live), seconds(120));
  };

  // How long an undisturbed run of each scenario takes: the kills fall inside it.
  std::map<int, double> run_ms;
  for (int s = 0; s < kScenarios; ++s) {
    prepare(static_cast<Scenario>(s));
    const auto start = steady_clock::now();
    int status = Wait(Start(live / kInstalled, live), seconds(120));
    run_ms[s] = duration<double, std::milli>(steady_clock::now() - start).count();
    std::string wrong = check(static_cast<Scenario>(s));
    if (wrong.empty() && status != 0) wrong = "the run ended with status " + std::to_string(status);
    std::cout << "undisturbed " << kScenarioNames[s] << ": status " << status << ", " << static_cast<int>(run_ms[s])
              << " ms" << (wrong.empty() ? "" : ", NOT WHOLE: " + wrong) << std::endl;
    if (!wrong.empty()) return 1;
  }

  Tally tally[kScenarios];
  int failures = 0;
  for (int i = 0; i < trials; ++i) {
    const auto s = static_cast<Scenario>(i % kScenarios);
    Tally& t = tally[s];
    prepare(s);
    auto delay = microseconds(std::uniform_int_distribution<int64_t>(0, static_cast<int64_t>(run_ms[s] * 1000))(random));
    // Every other self-update trial aims at the replacement, a few milliseconds of a run
    // that a uniform kill rarely meets: from the moment the new side file appears, a kill
    // within the next 30 ms falls in the start gate, the swap or the roll-back.
    const bool aim = (s == kSelfUpdate || s == kRefusedUpdate) && (i / kScenarios) % 2 == 1;
    Child child = Start(live / kInstalled, live);
    if (aim) {
      const fs::path side = live / "C/Program Files/OrvakAgent/.orvakagent-updater.exe.new";
      const auto give_up = steady_clock::now() + milliseconds(static_cast<int64_t>(run_ms[s] * 3));
      while (!fs::exists(side) && steady_clock::now() < give_up) std::this_thread::sleep_for(microseconds(100));
      delay = microseconds(std::uniform_int_distribution<int64_t>(0, 30'000)(random));
      ++t.aimed;
    }
    std::this_thread::sleep_for(delay);
    int status = 0;
    bool finished = ::waitpid(child.pid, &status, WNOHANG) == child.pid;
    if (!finished) {
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, &status, 0);
      ++t.killed_mid_run;
    }
    ++t.trials;
    if ((s == kSelfUpdate || s == kRefusedUpdate) && !fs::exists(live / kInstalled)) ++t.window_hits;
    int next_status = run_normally();
    auto state = orvak::json::DecodeText<orvak::core::AgentState>(Slurp(live / kData / ".machine_state"));
    if (state && !state->Enabled) {
      // Disabled for an unreadable certificate, or activation cut short: the next run activates.
      ++t.activation_repeated;
      next_status = run_normally();
    }
    for (const auto& entry : fs::recursive_directory_iterator(live / kData)) {
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++t.leftovers;
    }
    std::string wrong = check(s);
    if (wrong.empty() && next_status != 0) wrong = "the next run ended with status " + std::to_string(next_status);
    if (!wrong.empty()) {
      ++t.failures;
      ++failures;
      std::cout << "trial " << i << " (" << kScenarioNames[s] << ", killed after " << delay.count() / 1000
                << " ms): " << wrong << std::endl;
      fs::rename(live, work / ("failed-" + std::to_string(i)));
    }
    if ((i + 1) % 50 == 0) std::cout << "after " << i + 1 << " trials: " << failures << " not whole" << std::endl;
  }
  std::cout << "seed " << seed << "\n";
  int total = 0, total_killed = 0;
  for (int s = 0; s < kScenarios; ++s) {
    const Tally& t = tally[s];
    total += t.trials;
    total_killed += t.killed_mid_run;
    std::cout << kScenarioNames[s] << ": " << t.trials << " trials, " << t.killed_mid_run << " killed mid-run, "
              << t.failures << " not whole, " << t.activation_repeated << " needed activation again, "
              << t.leftovers << " temporary files left";
    if (s == kSelfUpdate || s == kRefusedUpdate) {
      std::cout << ", " << t.window_hits << " killed between the rename pair, " << t.aimed
                << " aimed at the replacement";
    }
    std::cout << "\n";
  }
  std::cout << "total: " << total << " trials, " << total_killed << " killed mid-run, " << failures << " not whole\n";
  // A kill at a uniformly random moment of a self-update run hits the window with the
  // probability width / run time.
  const auto widths = RenameWindowMicros(work / "window", 1000);
  if (!widths.empty()) {
    const double median = widths[widths.size() / 2], p99 = widths[widths.size() * 99 / 100];
    const double per_kill = median / (run_ms[kSelfUpdate] * 1000);
    std::cout << "rename pair window: median " << median << " us, 99th percentile " << p99 << " us over "
              << widths.size() << " replacements; a kill during a self-update run hits it about once in "
              << static_cast<long>(1 / per_kill) << " kills (" << tally[kSelfUpdate].killed_mid_run
              << " such kills here)\n";
  }
  return failures == 0 ? 0 : 1;
}
