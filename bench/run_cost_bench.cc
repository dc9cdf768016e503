// What one run of the built updater costs its machine and what it sends, against `curl`
// making the same HTTPS exchanges, on simulated machines prepared by orvak-loopback and
// served by the loopback backend on the development ports (run it in a network namespace
// of its own: the counters of /proc/net are that namespace's).
//
// Kinds of run, each the median of --rounds runs:
//   -version        prints and ends;
//   not enabled     a freshly installed machine: inventory clock, enabled check, activation;
//   first enabled   the run after activation, once the inventory period has passed:
//                   configuration, inventory collected and submitted, hello-world, report;
//   idle enabled    the next run: configuration current, inventory unchanged, hello-world.
// Every run's requests are taken from the backend's records and replayed by one `curl`
// process in the same order of servers, with a fresh connection and a full TLS handshake
// each (no session reuse) and the machine's client certificate where the run presented it.
//
// CPU is user + system time from wait4, split into the updater's own and that of the tools
// it starts (the fake PowerShell, measured by tool_meter). Wall time is given less the CPU
// time that the in-process backend spent meanwhile (its handshakes and certificate issuing).
//
// --outage additionally runs one idle enabled run with the API port closed (update server
// and error tracker up) and counts the refused connection attempts; it spends the retry
// waits for real (about three minutes).
//
// Usage: orvak_bench_run [--rounds N] [--figures FILE] [--outage]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "tests/support/loopback_backend.h"
#include "tests/support/test_pki.h"

namespace {

namespace fs = std::filesystem;
using orvak::testing::LoopbackBackend;
using orvak::testing::RecordedRequest;
using Clock = std::chrono::steady_clock;

// Paths relative to a simulated machine's root. The updater is started from kExe, and
// BackdateStartupState rewrites kStartupState.
constexpr char kExe[] = "C/Program Files/OrvakAgent/orvakagent-updater.exe";
constexpr char kStartupState[] = "C/ProgramData/OrvakAgent/startup/.startup_state";

// A timeval in milliseconds: 1 s and 500000 µs give 1500.
double Ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

// User plus system CPU of this whole process. The backend runs inside it, so the difference across
// one Spawn is the backend's work during that run.
double SelfCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return Ms(u.ru_utime) + Ms(u.ru_stime);
}

// Counters of this network namespace: loopback bytes sent, TCP connections opened and
// connection attempts that failed.
struct NetCounters {
  // Namespace-wide counters. Spawn subtracts a reading taken before the run from one taken after,
  // so any other traffic in the namespace would be counted too.
  uint64_t lo_bytes = 0;
  uint64_t active_opens = 0;
  uint64_t attempt_fails = 0;
};

NetCounters ReadNet() {
  NetCounters n;
  std::ifstream dev("/proc/net/dev");
  std::string line;
  while (std::getline(dev, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // /proc/net/dev pads interface names with leading spaces before the colon.
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") continue;
    std::istringstream fields(line.substr(colon + 1));
    std::vector<uint64_t> v;
    uint64_t x;
    while (fields >> x) v.push_back(x);
    if (v.size() > 8) n.lo_bytes = v[8];  // transmitted bytes; on loopback each packet once
  }
  std::ifstream snmp("/proc/net/snmp");
  std::string header, values;
  // /proc/net/snmp gives each protocol as two lines: names, then values. Both are walked in
  // lockstep; the leading "Tcp:" tokens pair with each other, and the loop stops after the first
  // Tcp pair.
  while (std::getline(snmp, header)) {
    if (!header.starts_with("Tcp:")) continue;
    std::getline(snmp, values);
    std::istringstream h(header), v(values);
    std::string name, value;
    while (h >> name && v >> value) {
      if (name == "ActiveOpens") n.active_opens = std::stoull(value);
      if (name == "AttemptFails") n.attempt_fails = std::stoull(value);
    }
    break;
  }
  return n;
}

// One recorded request together with the server that received it, which is all CurlReplay needs to
// repeat it.
struct Exchange {
  std::string host;
  int port = 0;
  RecordedRequest request;
};

struct Traffic {
  // World::Since fills the exchanges, request-body bytes and inventory and report counts. Spawn
  // fills connections, refusals and wire bytes from counter differences.
  std::vector<Exchange> exchanges;
  uint64_t connections = 0;
  uint64_t refused = 0;
  uint64_t wire_bytes = 0;
  uint64_t body_bytes = 0;
  size_t inventories = 0;
  size_t reports = 0;
};

struct Sample {
  int status = -1;
  double cpu_ms = 0;        // the process and everything it started
  double tools_cpu_ms = 0;  // the started tools alone
  double sys_ms = 0;        // system time of the process and everything it started
  double tools_sys_ms = 0;
  int tools = 0;
  double wall_ms = 0;
  double backend_ms = 0;  // CPU of the backend meanwhile
  long peak_kib = 0;      // largest of the process and its tools
  long tools_peak_kib = 0;
  Traffic traffic;
  // Derived figures. own_* take the tools' share out of wait4's totals, and net_wall_ms takes out
  // the backend's CPU time.
  double own_cpu_ms() const { return cpu_ms - tools_cpu_ms; }
  double own_sys_ms() const { return sys_ms - tools_sys_ms; }
  double net_wall_ms() const { return wall_ms - backend_ms; }
};

// The loopback backend with a view of what it has recorded so far.
class World {
 public:
  World(const fs::path& template_dir, bool api_up) {
    auto cert = orvak::platform::ReadFile(template_dir / "backend/ca.pem");
    auto key = orvak::platform::ReadFile(template_dir / "backend/ca.key");
    if (!cert || !key) throw std::runtime_error("no loopback CA in " + template_dir.string());
    orvak::testing::TestCa ca = orvak::testing::TestCa::Load(*cert, *key);
    orvak::testing::LoopbackBackendOptions options{.machine_root = template_dir,
                                                   .publish_dir = template_dir / "backend/publish"};
    orvak::testing::UseDevelopmentPorts(options);
    // Port 0 moves the API server off the development port, so the updater's connections to that
    // port are refused.
    if (!api_up) options.api_port = 0;  // somewhere else: the development port refuses
    backend_ = std::make_unique<LoopbackBackend>(ca, options);
  }

  LoopbackBackend& backend() { return *backend_; }

  struct Mark {
    size_t api, updates, errors, inventories, reports;
  };
  // A mark is the length of each record list. Since() uses them as start indices, which works only
  // because the lists only grow.
  Mark Now() {
    return {backend_->api().Requests().size(), backend_->updates().Requests().size(),
            backend_->errors().server().Requests().size(), backend_->Inventories().size(), backend_->Reports().size()};
  }
  // The exchanges since `mark`: update server, then API, then error tracker.
  Traffic Since(const Mark& mark) {
    Traffic t;
    // Only request bodies are summed, so body_bytes is what the client sent.
    auto add = [&](orvak::testing::TlsServer& server, const char* host, size_t from) {
      auto all = server.Requests();
      for (size_t i = from; i < all.size(); ++i) {
        t.body_bytes += all[i].body.size();
        t.exchanges.push_back({host, server.port(), all[i]});
      }
    };
    add(backend_->updates(), LoopbackBackend::kUpdatesHost, mark.updates);
    add(backend_->api(), LoopbackBackend::kApiHost, mark.api);
    add(backend_->errors().server(), LoopbackBackend::kErrorsHost, mark.errors);
    t.inventories = backend_->Inventories().size() - mark.inventories;
    t.reports = backend_->Reports().size() - mark.reports;
    return t;
  }

 private:
  std::unique_ptr<LoopbackBackend> backend_;
};

// Runs a program to its end with standard streams on /dev/null and measures it.
Sample Spawn(World& world, const std::vector<std::string>& argv, const fs::path& sim_root) {
  Sample s;
  // The meter appends one line per tool run. The log is removed first so that only this run's
  // lines are read; a run without a simulated root has no tools and no log.
  const fs::path tools_log = sim_root / "bench-tools.log";
  if (!sim_root.empty()) fs::remove(tools_log);
  // Every baseline is taken before fork, so the process's whole lifetime falls inside the measured
  // window.
  auto mark = world.Now();
  auto net = ReadNet();
  double backend_before = SelfCpuMs();
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // In the child all three streams go to /dev/null. The simulated root reaches the updater
    // through ORVAK_SIM_ROOT. execv needs a full path in argv[0], and exit code 127 reports that
    // exec failed.
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (!sim_root.empty()) setenv("ORVAK_SIM_ROOT", sim_root.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 is retried until it succeeds, for example after EINTR.
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  s.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  s.backend_ms = SelfCpuMs() - backend_before;
  // Death by a signal is encoded as 128 plus the signal number, as shells do, so it can never read
  // as success.
  s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  s.cpu_ms = Ms(usage.ru_utime) + Ms(usage.ru_stime);
  s.sys_ms = Ms(usage.ru_stime);
  // On Linux ru_maxrss is in KiB.
  s.peak_kib = usage.ru_maxrss;
  // Let the server side of the last exchange finish before the counters are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto after = ReadNet();
  s.traffic = world.Since(mark);
  // Namespace-wide differences: anything else opening connections or sending on loopback meanwhile
  // is counted as this run's.
  s.traffic.connections = after.active_opens - net.active_opens;
  s.traffic.refused = after.attempt_fails - net.attempt_fails;
  s.traffic.wire_bytes = after.lo_bytes - net.lo_bytes;
  if (!sim_root.empty()) {
    std::ifstream log(tools_log);
    long user = 0, sys = 0, rss = 0, meter_user = 0, meter_sys = 0;
    // Each line holds the tool's user and system time, its peak RSS, and the meter's own user and
    // system time. The times are divided by 1e3, so they are read as microseconds. The meter's
    // time is counted as tool time.
    while (log >> user >> sys >> rss >> meter_user >> meter_sys) {
      s.tools_cpu_ms += static_cast<double>(user + sys + meter_user + meter_sys) / 1e3;
      s.tools_sys_ms += static_cast<double>(sys + meter_sys) / 1e3;
      s.tools_peak_kib = std::max(s.tools_peak_kib, rss);
      ++s.tools;
    }
  }
  return s;
}

// Case-insensitive. It leaves out headers curl writes itself and the recorder's connection fields,
// so "Content-Length" gives false and "Authorization" gives true.
bool Replayed(const std::string& header) {
  static const char* skipped[] = {"host", "content-length", "connection", "accept", "accept-encoding",
                                  "transfer-encoding", "expect", "remote_addr", "remote_port", "local_addr",
                                  "local_port"};
  std::string lower = header;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::none_of(std::begin(skipped), std::end(skipped), [&](const char* s) { return lower == s; });
}

// One curl process making the same exchanges as `run`, each on a fresh connection with a
// full handshake.
Sample CurlReplay(World& world, const Sample& run, const fs::path& machine, const fs::path& scratch,
                  std::vector<std::string> argv = {}) {
  // A run with no requests is compared with a curl process that only starts and prints its
  // version.
  if (run.traffic.exchanges.empty()) return Spawn(world, {"/usr/bin/curl", "--version"}, {});
  argv.push_back("/usr/bin/curl");
  int n = 0;
  for (const auto& e : run.traffic.exchanges) {
    // --next starts a fresh option set, so each exchange carries only its own headers, body and
    // certificate.
    if (n > 0) argv.push_back("--next");
    const auto& r = e.request;
    // --no-sessionid and "Connection: close" force a new connection and a full handshake for every
    // exchange. Responses are discarded.
    argv.insert(argv.end(), {"-sS", "--no-sessionid", "-o", "/dev/null", "--cacert",
                             (machine / "machine/trusted-roots.pem").string(), "--resolve",
                             e.host + ":" + std::to_string(e.port) + ":127.0.0.1", "-H", "Connection: close", "-X",
                             r.method});
    for (const auto& [name, value] : r.headers) {
      if (Replayed(name)) argv.insert(argv.end(), {"-H", name + ": " + value});
    }
    if (!r.body.empty()) {
      // Each body goes to its own file. curl reads "@path" as file content, for example
      // "@…/scratch/body-2".
      std::string body = (scratch / "body-").string();
      body += std::to_string(n);
      std::ofstream(body, std::ios::binary) << r.body;
      body.insert(body.begin(), '@');
      argv.insert(argv.end(), {"--data-binary", body});
    }
    // The client certificate is sent only on exchanges where the backend recorded one.
    if (!r.client_common_name.empty()) {
      argv.insert(argv.end(), {"--cert", (machine / "C/ProgramData/OrvakAgent/agent.pem").string(), "--key",
                               (machine / "C/ProgramData/OrvakAgent/agent.key").string()});
    }
    argv.push_back("https://" + e.host + ":" + std::to_string(e.port) + r.target);
    ++n;
  }
  Sample s = Spawn(world, argv, {});
  if (s.status != 0) throw std::runtime_error("curl replay failed with status " + std::to_string(s.status));
  // A replay with a different number of requests or connections would not be a like-for-like
  // comparison, so it is rejected.
  if (s.traffic.exchanges.size() != run.traffic.exchanges.size() || s.traffic.connections != run.traffic.connections) {
    throw std::runtime_error("curl replay made " + std::to_string(s.traffic.exchanges.size()) + " requests on " +
                             std::to_string(s.traffic.connections) + " connections, the run " +
                             std::to_string(run.traffic.exchanges.size()) + " on " +
                             std::to_string(run.traffic.connections));
  }
  return s;
}

void CopyTree(const fs::path& from, const fs::path& to) {
  // The target is removed first, so no state from an earlier copy survives. Symlinks are copied as
  // links.
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// As if the inventory period had passed since activation, so the next run submits.
void BackdateStartupState(const fs::path& machine) {
  const fs::path file = machine / kStartupState;
  std::ifstream in(file);
  nlohmann::ordered_json state = nlohmann::ordered_json::parse(in);
  // Subtracts one day: 1800000000 becomes 1799913600. ordered_json keeps the file's key order when
  // it is written back.
  state["LastStartupSubmit"] = state["LastStartupSubmit"].get<int64_t>() - 24 * 3600;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << state.dump();
}

// Every tool of the machine's program folder is started through the meter.
void MeterTools(const fs::path& machine, const fs::path& meter) {
  // Each tool keeps its name as a copy of the meter, and the original gets a ".metered" suffix.
  // Entries already carrying the suffix are skipped, since the folder changes while it is being
  // iterated.
  for (const auto& entry : fs::directory_iterator(machine / "machine/bin")) {
    const fs::path tool = entry.path();
    if (tool.extension() == ".metered") continue;
    fs::rename(tool, tool.string() + ".metered");
    fs::copy_file(meter, tool);
  }
}

// Only stdout is silenced, so a failing preparation step shows its errors. The callers pass at
// least two arguments, which the error message uses.
void Run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed");
}

// With an even count the two middle values are averaged: {3,1,4,2} gives 2.5. An empty set gives
// 0.
template <typename F>
double Median(const std::vector<Sample>& samples, F f) {
  std::vector<double> v;
  for (const auto& s : samples) v.push_back(f(s));
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// key prefixes this kind's lines in the figures file. ours and curl get one sample each per round.
struct Kind {
  std::string key;
  std::string label;
  std::vector<Sample> ours;
  std::vector<Sample> curl;
};

// Machine identifiers in paths become {id}, and update paths shrink to their file names. Repeats
// are counted and listed in first-seen order, for example "GET /agent/agent/{id}/enabled/ (mTLS)
// x2".
std::string Endpoints(const Traffic& t) {
  std::map<std::string, int> count;
  std::vector<std::string> order;
  for (const auto& e : t.exchanges) {
    std::string path = e.request.path;
    // Machine identifiers out of the names.
    for (const char* rest : {"/enabled/", "/certs/latest/", "/log/", "/startupinfo/windows/"}) {
      if (path.starts_with("/agent/agent/") && path.ends_with(rest)) path = "/agent/agent/{id}" + std::string(rest);
    }
    if (path.starts_with("/windows/orvakagent/")) path = path.substr(path.rfind('/') + 1);
    std::string name = e.request.method + " " + path + (e.request.client_common_name.empty() ? "" : " (mTLS)");
    if (count[name]++ == 0) order.push_back(name);
  }
  std::string out;
  for (const auto& name : order) {
    out += (out.empty() ? "" : ", ") + name + (count[name] > 1 ? " x" + std::to_string(count[name]) : "");
  }
  return out.empty() ? "none" : out;
}

// Instructions executed by the process itself (not the tools it starts), as callgrind
// counts them: unlike CPU time, not disturbed by other work on the machine.
std::vector<std::string> Callgrind(const fs::path& log) {
  // A prefix for a Spawn argv. The profile goes to /dev/null and only the log, with its "Collected
  // :" total, is kept.
  return {"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", "--log-file=" + log.string()};
}

double Instructions(const fs::path& log) {
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    auto at = line.find("Collected : ");
    // 12 is the length of "Collected : ", so stod reads the count that follows it.
    if (at != std::string::npos) return std::stod(line.substr(at + 12));
  }
  throw std::runtime_error("no instruction count in " + log.string());
}

void Outage(World& world, const fs::path& machine, std::ostream& figures) {
  std::cout << "\noutage: one idle enabled run with the API port closed (the retry waits are spent for real)\n";
  // Wall time includes the retry waits. The refused attempts are the namespace's AttemptFails
  // difference.
  Sample s = Spawn(world, {(machine / kExe).string()}, machine);
  std::printf("  exit status %d, wall %.1f s, CPU %.1f ms\n", s.status, s.wall_ms / 1e3, s.cpu_ms);
  std::printf("  refused connection attempts to the API: %llu\n", static_cast<unsigned long long>(s.traffic.refused));
  std::printf("  requests answered meanwhile: %s\n", Endpoints(s.traffic).c_str());
  figures << "outage.api_attempts " << s.traffic.refused << "\n"
          << "outage.wall_s " << s.wall_ms / 1e3 << "\n"
          << "outage.other_requests " << s.traffic.exchanges.size() << "\n";
  // Every exchange with the error tracker counts as one error event. The fleet bench reads this as
  // outage.error_events.
  size_t events = 0;
  for (const auto& e : s.traffic.exchanges) events += e.host == LoopbackBackend::kErrorsHost;
  figures << "outage.error_events " << events << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int rounds = 7;
  bool outage = false;
  std::string figures_path;
  // Unlike the other benches, any unknown argument or missing value ends with usage and exit code
  // 2.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--rounds" && i + 1 < args.size()) rounds = std::stoi(args[++i]);
    else if (args[i] == "--figures" && i + 1 < args.size()) figures_path = args[++i];
    else if (args[i] == "--outage") outage = true;
    else {
      std::cerr << "usage: orvak_bench_run [--rounds N] [--figures FILE] [--outage]\n";
      return 2;
    }
  }
  // mkdtemp fills in the Xs. The directory is removed at the end, whether the bench succeeds or
  // fails.
  char dir_template[] = "/tmp/orvak-bench-run-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const fs::path work = dir_template;
  std::ostringstream figures;
  int rc = 0;
  try {
    const fs::path tmpl = work / "template";
    const fs::path scratch = work / "scratch";
    fs::create_directories(scratch);
    // The prepared template is the master copy. The updater is installed on it and also published
    // as the update server's build.
    Run({ORVAK_LOOPBACK_TOOL, "prepare", tmpl.string()});
    fs::copy_file(ORVAK_UPDATER_BINARY, tmpl / kExe);
    fs::create_directories(tmpl / "backend/publish/production");
    fs::copy_file(ORVAK_UPDATER_BINARY, tmpl / "backend/publish/production/orvakagent-updater.exe");
    // The meter is installed once, in the template, so every later copy of the machine starts its
    // tools through it.
    MeterTools(tmpl, ORVAK_TOOL_METER);

    Kind version{"version", "-version"}, not_enabled{"not_enabled", "not enabled (activates)"},
        first{"first_enabled", "first enabled (inventory submitted)"}, idle{"idle", "idle enabled"};
    const fs::path activated = work / "activated";
    const fs::path machine = work / "machine";
    {
      // This backend is destroyed at the end of the block, before the callgrind and outage
      // backends are made.
      World world(tmpl, true);
      auto check = [](const Sample& s, const char* what, bool ok) {
        if (s.status != 0 || !ok) {
          throw std::runtime_error(std::string(what) + " run ended with status " + std::to_string(s.status) +
                                   " or did not do what it should: " + Endpoints(s.traffic));
        }
      };
      // Each round starts from a fresh copy for the not-enabled run. Round 0 also keeps that
      // activated machine, backdated, as the snapshot every round restores, so each first-enabled
      // run finds the period expired. The idle and -version runs follow on the same machine.
      for (int r = 0; r < rounds; ++r) {
        const fs::path fresh = work / "fresh";
        CopyTree(tmpl, fresh);
        const std::string fresh_exe = (fresh / kExe).string();
        Sample s = Spawn(world, {fresh_exe}, fresh);
        check(s, "not-enabled", s.traffic.inventories == 0 && !s.traffic.exchanges.empty());
        not_enabled.ours.push_back(s);
        not_enabled.curl.push_back(CurlReplay(world, s, fresh, scratch));
        if (r == 0) {
          CopyTree(fresh, activated);
          BackdateStartupState(activated);
        }

        CopyTree(activated, machine);
        const std::string exe = (machine / kExe).string();
        s = Spawn(world, {exe}, machine);
        check(s, "first enabled", s.traffic.inventories == 1 && s.traffic.reports == 1);
        first.ours.push_back(s);
        first.curl.push_back(CurlReplay(world, s, machine, scratch));

        s = Spawn(world, {exe}, machine);
        check(s, "idle enabled", s.traffic.inventories == 0 && s.traffic.reports == 1);
        idle.ours.push_back(s);
        idle.curl.push_back(CurlReplay(world, s, machine, scratch));

        s = Spawn(world, {exe, "-version"}, machine);
        // A -version run makes no exchanges, so its replay is `curl --version`.
        check(s, "-version", s.traffic.exchanges.empty());
        version.ours.push_back(s);
        version.curl.push_back(CurlReplay(world, s, machine, scratch));
        std::cerr << "round " << r + 1 << "/" << rounds << " done\n";
      }
    }

    const std::vector<Kind*> kinds = {&version, &not_enabled, &first, &idle};
    std::printf("\nTable 1. A run's own cost (median of %d runs; CPU = user + system)\n\n", rounds);
    std::printf("| run | CPU ms: updater own (of which system) + tools | curl CPU ms (of which system) | own / curl "
                "| wall ms less backend: updater | curl | peak RSS MiB: updater | curl |\n"
                "|---|---|---|---|---|---|---|---|\n");
    for (const Kind* k : kinds) {
      // Each column's median is taken on its own, so the figures in one row may come from
      // different rounds.
      double own = Median(k->ours, [](const Sample& s) { return s.own_cpu_ms(); });
      double tools = Median(k->ours, [](const Sample& s) { return s.tools_cpu_ms; });
      double curl = Median(k->curl, [](const Sample& s) { return s.cpu_ms; });
      double own_sys = Median(k->ours, [](const Sample& s) { return s.own_sys_ms(); });
      double curl_sys = Median(k->curl, [](const Sample& s) { return s.sys_ms; });
      double wall = Median(k->ours, [](const Sample& s) { return s.net_wall_ms(); });
      double curl_wall = Median(k->curl, [](const Sample& s) { return s.net_wall_ms(); });
      double peak = Median(k->ours, [](const Sample& s) { return static_cast<double>(s.peak_kib); });
      double tools_peak = Median(k->ours, [](const Sample& s) { return static_cast<double>(s.tools_peak_kib); });
      double curl_peak = Median(k->curl, [](const Sample& s) { return static_cast<double>(s.peak_kib); });
      // Casting to int truncates an even-count median: 2.5 becomes 2.
      int tool_runs = static_cast<int>(Median(k->ours, [](const Sample& s) { return s.tools; }));
      std::printf("| %s | %.1f (%.1f) + %.1f (%d tool runs) | %.1f (%.1f) | %.2f | %.0f | %.0f | %.1f%s | %.1f |\n",
                  k->label.c_str(), own, own_sys, tools, tool_runs, curl, curl_sys, own / curl, wall, curl_wall, peak / 1024,
                  tools_peak >= peak ? " (a tool's)" : "", curl_peak / 1024);
      figures << k->key << ".own_cpu_ms " << own << "\n"
              << k->key << ".tools_cpu_ms " << tools << "\n"
              << k->key << ".curl_cpu_ms " << curl << "\n"
              << k->key << ".wall_ms " << wall << "\n"
              << k->key << ".peak_kib " << peak << "\n";
    }

    std::printf("\nTable 2. What a machine sends per run (from the backend's records; wire bytes are all IP "
                "packets on loopback, both directions, TLS and TCP included)\n\n");
    std::printf("| run | requests | TCP connections | request bodies, bytes | wire bytes | exchanges |\n"
                "|---|---|---|---|---|---|\n");
    for (const Kind* k : kinds) {
      // Request and connection counts come from round 0, since the check above made every round do
      // the same work. Byte counts are medians.
      const Traffic& t = k->ours.front().traffic;
      double wire = Median(k->ours, [](const Sample& s) { return static_cast<double>(s.traffic.wire_bytes); });
      double bodies = Median(k->ours, [](const Sample& s) { return static_cast<double>(s.traffic.body_bytes); });
      std::printf("| %s | %zu | %llu | %.0f | %.0f | %s |\n", k->label.c_str(), t.exchanges.size(),
                  static_cast<unsigned long long>(t.connections), bodies, wire, Endpoints(t).c_str());
      size_t api = 0;
      for (const auto& e : t.exchanges) api += e.host == LoopbackBackend::kApiHost;
      // The fleet bench reads idle.requests, idle.api_requests, idle.wire_bytes, idle.wall_ms and
      // the first_enabled figures from these lines.
      figures << k->key << ".requests " << t.exchanges.size() << "\n"
              << k->key << ".api_requests " << api << "\n"
              << k->key << ".wire_bytes " << wire << "\n"
              << k->key << ".body_bytes " << bodies << "\n";
    }
    // The default of the backend options, which the fleet bench reads as the inventory period in
    // minutes.
    figures << "submit_startup_minute " << orvak::testing::LoopbackBackendOptions{}.submit_startup_minute << "\n";

    if (fs::exists("/usr/bin/valgrind")) {
      World world(tmpl, true);
      std::vector<std::string> argv = Callgrind(scratch / "ours.log");
      argv.push_back((machine / kExe).string());
      // The machine is already in its idle state, so this run must submit no inventory.
      Sample s = Spawn(world, argv, machine);
      if (s.status != 0 || s.traffic.inventories != 0) throw std::runtime_error("idle run under callgrind failed");
      // The curl replay runs under callgrind as well, so both instruction counts are taken the
      // same way.
      CurlReplay(world, s, machine, scratch, Callgrind(scratch / "curl.log"));
      const double ours = Instructions(scratch / "ours.log"), curl = Instructions(scratch / "curl.log");
      std::printf("\nInstructions of one idle enabled run (callgrind, the process alone): updater %.1f M, curl %.1f M, "
                  "ratio %.2f\n", ours / 1e6, curl / 1e6, ours / curl);
      figures << "idle.instructions " << ours << "\nidle.curl_instructions " << curl << "\n";
    }
    if (outage) {
      // The outage reuses the idle machine, with the API port closed.
      World world(tmpl, false);
      Outage(world, machine, figures);
    }
  } catch (const std::exception& e) {
    std::cerr << "bench failed: " << e.what() << "\n";
    rc = 1;
  }
  // The figures gathered before a failure are still written.
  if (!figures_path.empty()) std::ofstream(figures_path) << figures.str();
  fs::remove_all(work);
  return rc;
}
