// What a fleet costs the backend, from the per-run figures of orvak_bench_run and the
// program's own functions: the first-call offset of the inventory clock (drawn by
// ManageStartupInfo itself on a simulated machine whose collection then fails at once, so
// each draw costs a file write), the period rule AreSubmitStartupInfoExpired, and the
// retry policy (RetryWait, Client::kAttempts).
//
// Model: the scheduled task starts a run every --interval-minutes (the installer's
// setting, not the program's); the inventory decision falls a random moment within the
// run's measured wall time after its start; all requests of a run are counted in the
// second it starts (a run lasts well under a second).
//
// Usage: orvak_bench_fleet --figures FILE [--interval-minutes N] [--machines N]
//                          [--enrolled N] [--histogram FILE] [--seed N]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <numeric>
#include <nlohmann/json.hpp>
#include <random>
#include <unistd.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/client.h"
#include "inventory/manage_startup.h"
#include "inventory/startup_hash.h"
#include "inventory/startup_state.h"
#include "core/file_digest.h"
#include "core/settings.h"
#include "maintenance/refused_build.h"
#include "maintenance/update_self.h"
#include "tests/support/file_server_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/pe_image.h"
#include "tests/support/sim_machine.h"

namespace {

namespace fs = std::filesystem;
using orvak::inventory::AreSubmitStartupInfoExpired;
using orvak::inventory::StartupInfoState;
using std::chrono::system_clock;

constexpr int64_t kDay = 86400;

system_clock::time_point At(double unix_seconds) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::duration<double>(unix_seconds)));
}

std::map<std::string, double> ReadFigures(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::map<std::string, double> f;
  std::string key;
  double value;
  while (in >> key >> value) f[key] = value;
  return f;
}

double Need(const std::map<std::string, double>& f, const std::string& key) {
  auto it = f.find(key);
  if (it == f.end()) throw std::runtime_error("figure " + key + " missing");
  return it->second;
}

// The hours by which the first inventory record is back-dated, as the program draws them
// for machines whose first run starts at the given moments.
std::vector<int64_t> FirstOffsets(const std::vector<system_clock::time_point>& first_runs) {
  // In memory where there is such a folder: the state file is synced on every write.
  const char* shm = "/dev/shm";
  fs::path root = fs::temp_directory_path();
  if (fs::is_directory(shm)) root = shm;
  root /= "orvak-bench-fleet-" + std::to_string(::getpid());
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{root};
  orvak::testing::SimMachine machine(root);
  // No tick count: the collection fails at its first step, after the record was written.
  std::ofstream(machine.MachineDir() / "uptime.json") << "{}";
  const fs::path file = machine.Path(orvak::inventory::kStartupStateFile);
  std::vector<int64_t> hours;
  hours.reserve(first_runs.size());
  for (auto when : first_runs) {
    fs::remove(file);
    orvak::inventory::StartupClock clock{.now = [when] { return when; }};
    auto result = orvak::inventory::ManageStartupInfo(orvak::core::AgentState{.MachineID = "m"}, 1440, clock);
    if (result.exit_code != orvak::inventory::kStartupCollectFailed) {
      throw std::runtime_error("expected the collection to fail, got code " + std::to_string(result.exit_code));
    }
    std::ifstream in(file);
    auto stored = nlohmann::json::parse(in)["LastStartupSubmit"].get<int64_t>();
    const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    hours.push_back((now_s - stored) / 3600);
  }
  return hours;
}

// A machine whose first run is at `first`: the first-call record, then one run every
// `interval` seconds. Calls `on_run(start)` and `on_submit(moment)`; `period(k)` is the
// inventory period of run k (0 is the first run).
template <typename Period, typename OnRun, typename OnSubmit>
void Live(double first, int64_t offset_hours, double interval, double until, double run_wall_s, std::mt19937_64& rng,
          Period period, OnRun on_run, OnSubmit on_submit) {
  std::uniform_real_distribution<double> decision(0, run_wall_s);
  StartupInfoState stored;
  stored.LastStartupSubmit = static_cast<int64_t>(std::floor(first + decision(rng))) - offset_hours * 3600;
  on_run(first);
  for (int64_t k = 1;; ++k) {
    const double start = first + static_cast<double>(k) * interval;
    if (start >= until) break;
    on_run(start);
    const double moment = start + decision(rng);
    if (AreSubmitStartupInfoExpired(stored, period(k), At(moment))) {
      stored.LastStartupSubmit = static_cast<int64_t>(std::floor(moment));
      on_submit(moment);
    }
  }
}

struct Histogram {
  std::vector<int64_t> bins;
  int64_t total = 0;
  size_t first = SIZE_MAX, last = 0;
  void Add(size_t bin) {
    if (bin >= bins.size()) bins.resize(bin + 1);
    ++bins[bin];
    ++total;
    first = std::min(first, bin);
    last = std::max(last, bin);
  }
  int64_t Peak() const { return bins.empty() ? 0 : *std::max_element(bins.begin(), bins.end()); }
  double MeanOverSpan() const { return total ? static_cast<double>(total) / static_cast<double>(last - first + 1) : 0; }
};

// D. One refused build on the update channel: what a machine fetches from the update server
// per run, from the program's own self-update against a loopback server that publishes an
// unsigned build of `build_bytes`, with and without the memory of refused builds (without:
// the memory is removed before each run, as the program did before it had one).
struct UpdateTraffic {
  double requests = 0;
  double body_bytes = 0;
};

std::pair<UpdateTraffic, UpdateTraffic> RefusedBuildPerRun(size_t build_bytes, bool remember) {
  orvak::testing::FileServerFixture f("updates.orvak.test");
  orvak::testing::CoreLogCapture log;  // the runs' log lines stay out of the tables
  orvak::core::Settings settings = orvak::core::GetSettings();
  const orvak::core::Settings saved = settings;
  settings.update_base_url = f.BaseUrl();
  orvak::core::SetSettings(settings);
  f.machine().InstallAgentDirs();
  f.machine().WriteFile(orvak::maintenance::kInstalledUpdater, "the installed build");
  const std::string build = orvak::testing::MinimalPeImage(std::string(build_bytes, 'x'));
  const std::string base = "/windows/orvakagent/production/orvakagent-updater.exe";
  const fs::path published = f.machine().root() / "published.exe";
  std::ofstream(published, std::ios::binary) << build;
  const std::string digest =
      R"({"FileName":"orvakagent-updater.exe","MD5":")" + orvak::core::HashFileMD5(published).value() + R"("})";
  f.Publish(base, build);
  f.Publish(base + ".md5", digest);
  auto traffic = [&](size_t from) {
    UpdateTraffic t;
    const auto requests = f.server().Requests();
    for (size_t i = from; i < requests.size(); ++i) {
      ++t.requests;
      if (requests[i].method != "GET") continue;
      t.body_bytes += static_cast<double>(requests[i].path == base ? build.size() : digest.size());
    }
    return t;
  };
  std::pair<UpdateTraffic, UpdateTraffic> runs;  // the first run, a later run
  for (int run = 0; run < 2; ++run) {
    if (!remember) fs::remove(f.machine().Path(orvak::maintenance::kRefusedBuildFile));
    const size_t before = f.server().Requests().size();
    if (!orvak::maintenance::UpdateSelf(orvak::core::AgentState{}, {.target = f.machine().Path(orvak::maintenance::kInstalledUpdater)})) {
      throw std::runtime_error("the unsigned build was not refused");
    }
    (run == 0 ? runs.first : runs.second) = traffic(before);
  }
  orvak::core::SetSettings(saved);
  return runs;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string figures_path, histogram_path;
  double interval_min = 60;
  int64_t machines = 100000, enrolled = 10000;
  uint64_t seed = 20261216;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--figures") figures_path = args[i + 1];
    else if (args[i] == "--interval-minutes") interval_min = std::stod(args[i + 1]);
    else if (args[i] == "--machines") machines = std::stoll(args[i + 1]);
    else if (args[i] == "--enrolled") enrolled = std::stoll(args[i + 1]);
    else if (args[i] == "--histogram") histogram_path = args[i + 1];
    else if (args[i] == "--seed") seed = std::stoull(args[i + 1]);
  }
  if (figures_path.empty()) {
    std::cerr << "usage: orvak_bench_fleet --figures FILE [--interval-minutes N] [--machines N] [--enrolled N] "
                 "[--histogram FILE] [--seed N]\n";
    return 2;
  }
  try {
    const auto f = ReadFigures(figures_path);
    const int64_t period = static_cast<int64_t>(Need(f, "submit_startup_minute"));
    const double interval = interval_min * 60;
    const double idle_requests = Need(f, "idle.requests");
    const double idle_wire = Need(f, "idle.wire_bytes");
    const double submit_requests = Need(f, "first_enabled.requests") - idle_requests;
    const double submit_wire = Need(f, "first_enabled.wire_bytes") - idle_wire;
    const double run_wall_s = Need(f, "idle.wall_ms") / 1e3;
    std::mt19937_64 rng(seed);

    // The program's offsets for machines whose first runs start within the same half second.
    const double t0 = 1'800'000'000;  // an arbitrary enrolment moment (Unix seconds)
    std::uniform_int_distribution<int64_t> ns(0, 500'000'000);
    std::vector<system_clock::time_point> first_runs;
    const int64_t draws = std::max(enrolled, int64_t{10000});
    for (int64_t i = 0; i < draws; ++i) {
      first_runs.push_back(system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
          std::chrono::seconds(static_cast<int64_t>(t0)) + std::chrono::nanoseconds(ns(rng)))));
    }
    const std::vector<int64_t> offsets = FirstOffsets(first_runs);
    std::map<int64_t, int64_t> offset_count;
    for (auto h : offsets) ++offset_count[h];

    std::printf("Table 3. What a fleet sends (scheduled interval %.0f min, an assumption: the installer sets it;\n"
                "inventory period %lld min from the configuration; %.1f requests per idle run, +%.0f per "
                "inventory submission)\n\n",
                interval_min, static_cast<long long>(period), idle_requests, submit_requests);

    // A. Steady state of the fleet, one day after three days of warm-up.
    for (bool aligned : {false, true}) {
      std::uniform_real_distribution<double> phase(0, interval);
      std::vector<int64_t> per_second(kDay, 0);
      int64_t runs = 0, submits = 0;
      const double day_start = t0 + 3 * kDay, day_end = day_start + kDay;
      for (int64_t m = 0; m < machines; ++m) {
        const double first = t0 + (aligned ? 0.0 : phase(rng));
        Live(first, offsets[static_cast<size_t>(m) % offsets.size()], interval, day_end, run_wall_s, rng,
             [&](int64_t) { return period; },
             [&](double start) {
               if (start < day_start) return;
               ++runs;
               per_second[static_cast<size_t>(start - day_start)] += static_cast<int64_t>(idle_requests);
             },
             [&](double moment) {
               if (moment < day_start || moment >= day_end) return;
               ++submits;
               per_second[static_cast<size_t>(moment - day_start)] += static_cast<int64_t>(submit_requests);
             });
      }
      const double total = std::accumulate(per_second.begin(), per_second.end(), 0.0);
      const int64_t peak = *std::max_element(per_second.begin(), per_second.end());
      if (!aligned) {
        const double m = static_cast<double>(machines);
        std::printf("| per machine and day | runs %.1f | inventory submissions %.2f | requests %.1f | wire bytes %.0f |\n",
                    runs / m, submits / m, total / m,
                    (runs * idle_wire + submits * submit_wire) / m);
        std::printf("\n| %lld machines | mean requests/s | peak requests/s (busiest second) | wire MB/day |\n"
                    "|---|---|---|---|\n",
                    static_cast<long long>(machines));
      }
      std::printf("| task starts %s | %.1f | %lld | %.0f |\n",
                  aligned ? "aligned (all installed at the same moment)" : "spread uniformly over the interval",
                  total / kDay, static_cast<long long>(peak), (runs * idle_wire + submits * submit_wire) / 1e6);
    }

    // B. First inventory of machines enrolled at the same moment (their task starts aligned).
    std::printf("\nFirst inventory of %lld machines enrolled at the same moment; the program's offsets drawn: ",
                static_cast<long long>(enrolled));
    for (auto [h, n] : offset_count) std::printf("%lldh:%lld ", static_cast<long long>(h), static_cast<long long>(n));
    std::printf("\n\n| road | first submissions spread over | busiest minute | mean per minute over that span | "
                "peak / mean |\n|---|---|---|---|---|\n");
    struct Road {
      const char* label;
      std::function<int64_t(int64_t)> period;
    } roads[] = {
        {"activated at once, then the configuration's period", [&](int64_t k) { return k == 0 ? 1440 : period; }},
        {"activation pending: the not-enabled road's 1440 min", [](int64_t) { return int64_t{1440}; }},
    };
    std::vector<Histogram> histograms;
    for (const auto& road : roads) {
      Histogram h;
      for (int64_t m = 0; m < enrolled; ++m) {
        bool done = false;
        const double first = std::chrono::duration<double>(first_runs[static_cast<size_t>(m)].time_since_epoch()).count();
        Live(first, offsets[static_cast<size_t>(m)], interval, t0 + 3 * kDay, run_wall_s, rng, road.period,
             [](double) {},
             [&](double moment) {
               if (done) return;
               done = true;
               h.Add(static_cast<size_t>((moment - t0) / 60));
             });
      }
      std::printf("| %s | minute %zu to %zu after enrolment | %lld | %.1f | %.0f |\n", road.label, h.first, h.last,
                  static_cast<long long>(h.Peak()), h.MeanOverSpan(), h.Peak() / h.MeanOverSpan());
      histograms.push_back(h);
    }
    if (!histogram_path.empty()) {
      std::ofstream out(histogram_path);
      out << "# minute after enrolment, first submissions: activated at once, activation pending\n";
      size_t last = 0;
      for (const auto& h : histograms) last = std::max(last, h.last);
      for (size_t minute = 0; minute <= last + 60; ++minute) {
        out << minute;
        for (const auto& h : histograms) out << " " << (minute < h.bins.size() ? h.bins[minute] : 0);
        out << "\n";
      }
    }

    // C. A backend outage of one hour.
    const int attempts = orvak::http::Client::kAttempts;
    std::vector<double> sum(attempts, 0), lo(attempts, 1e18), hi(attempts, 0);
    double total_lo = 1e18, total_hi = 0, total_sum = 0;
    const int draws_c = 100000;
    for (int d = 0; d < draws_c; ++d) {
      double total = 0;
      for (int a = 0; a < attempts; ++a) {
        double w = std::chrono::duration<double>(orvak::http::RetryWait(a, [&](int64_t bound) {
                     return std::uniform_int_distribution<int64_t>(0, bound - 1)(rng);
                   })).count();
        sum[a] += w;
        lo[a] = std::min(lo[a], w);
        hi[a] = std::max(hi[a], w);
        total += w;
      }
      total_sum += total;
      total_lo = std::min(total_lo, total);
      total_hi = std::max(total_hi, total);
    }
    std::printf("\nBackend outage of one hour. Per exchange: %d attempts; waits after each (min / mean / max s):", attempts);
    for (int a = 0; a < attempts; ++a) std::printf(" %.0f/%.1f/%.0f", lo[a], sum[a] / draws_c, hi[a]);
    std::printf("; in all %.0f/%.1f/%.0f s before the failure is returned.\n", total_lo, total_sum / draws_c, total_hi);
    {
      // D. One refused build, published for a day.
      const size_t build_bytes = 10 * 1024 * 1024;
      const double runs_per_day = 1440.0 / interval_min;
      std::printf("\nOne refused build of %zu bytes published for a day, %lld machines, %.0f runs each "
                  "(update server only; request and body bytes, without TLS and headers):\n",
                  build_bytes, static_cast<long long>(machines), runs_per_day);
      std::printf("| | first run | each later run | requests/day | body GB/day |\n|---|---|---|---|---|\n");
      for (bool remember : {false, true}) {
        auto [first, later] = RefusedBuildPerRun(build_bytes, remember);
        const double m = static_cast<double>(machines);
        const double requests = m * (first.requests + (runs_per_day - 1) * later.requests);
        const double bytes = m * (first.body_bytes + (runs_per_day - 1) * later.body_bytes);
        std::printf("| %s | %.0f requests, %.0f bytes | %.0f requests, %.0f bytes | %.0f | %.1f |\n",
                    remember ? "refusals remembered" : "refusals not remembered", first.requests, first.body_bytes,
                    later.requests, later.body_bytes, requests, bytes / 1e9);
      }
    }
    if (f.count("outage.api_attempts")) {
      const double per_run = Need(f, "outage.api_attempts");
      const double wall = Need(f, "outage.wall_s");
      const double events = Need(f, "outage.error_events");
      const double api_normal = Need(f, "idle.api_requests");
      const double runs = static_cast<double>(machines) * 60 / interval_min;
      std::printf("\n| %lld machines, one hour without API | normal hour | outage hour |\n|---|---|---|\n",
                  static_cast<long long>(machines));
      std::printf("| API connection attempts | %.0f | %.0f |\n", runs * api_normal, runs * per_run);
      std::printf("| mean API attempts/s | %.1f | %.1f |\n", runs * api_normal / 3600, runs * per_run / 3600);
      std::printf("| error-tracker events | 0 | %.0f |\n", runs * events);
      std::printf("| a run lasts | %.2f s | %.0f s (measured) |\n", run_wall_s, wall);
      std::printf("| machines inside a run at any moment | %.0f | %.0f |\n", runs * run_wall_s / 3600,
                  runs * wall / 3600);
      std::printf("| reports delivered | %.0f | 0 (the run stops; nothing is queued for later) |\n", runs);
    }
  } catch (const std::exception& e) {
    std::cerr << "bench failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
