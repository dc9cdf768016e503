// Throughput and peak memory of file hashing and downloads, against the command-line tools
// doing the same work on the same files:
//   - MD5 and SHA-256 of a 1 GiB file: HashFileMD5/HashFileSHA256 against `openssl dgst`;
//   - DownloadFile of that file from a loopback HTTPS server against `curl`;
//   - peak resident memory of a hash and of a download at 10 MiB and at 1 GiB, each
//     measured in a child process of its own.
//
// Usage: orvak_bench_maintenance [--size-mib N] [--rounds N]
// (the child modes --child-hash and --child-download are for its own use).

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/file_digest.h"
#include "http/download.h"
#include "platform/process.h"
#include "tests/support/sim_machine.h"
#include "tests/support/test_pki.h"

namespace {

namespace fs = std::filesystem;
using orvak::platform::ProcessSpec;
using orvak::platform::RunProcess;
using Clock = std::chrono::steady_clock;

// The unit for both the generated files and the write blocks, and the divisor that turns byte
// counts into the MiB in the printed sizes.
constexpr uint64_t kMiB = 1024 * 1024;
// The name the server certificate is issued for. The simulated machine maps it to loopback, and
// curl gets the same mapping from --resolve, so both clients check TLS against this name rather
// than against 127.0.0.1.
constexpr char kHost[] = "files.orvak.test";

// The process's peak resident set in KiB, as the kernel counts it.
long PeakKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // VmHWM is reported in kB after the label. std::stol skips the padding and stops at " kB", so
    // for "VmHWM:   10240 kB" the result is 10240. If the line is missing, the caller gets -1.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The fixed seed makes the content the same on every run. Output goes in whole 1 MiB blocks, and
// the last block is cut to what remains: 10 MiB + 100 bytes gives ten full blocks, then 100 bytes.
// A failed write is only detected once, after the loop.
void WriteRandomFile(const fs::path& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(42);
  std::vector<uint64_t> block(kMiB / sizeof(uint64_t));
  for (uint64_t done = 0; done < size;) {
    for (auto& w : block) w = rng();
    uint64_t n = std::min<uint64_t>(kMiB, size - done);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <typename F>
double Time(F&& f) {
  auto start = Clock::now();
  f();
  return Seconds(Clock::now() - start);
}

// A program that cannot be started and one that exits nonzero both throw; the second carries its
// stderr. Stdout is copied out only when `out` is given.
void RunOrThrow(const ProcessSpec& spec, std::string* out = nullptr) {
  auto result = RunProcess(spec);
  if (!result) throw std::runtime_error(spec.program + ": " + result.error().text());
  if (result->exit_code != 0) throw std::runtime_error(spec.program + " failed: " + result->err);
  if (out != nullptr) *out = result->out;
}

// A loopback HTTPS server that streams files from disk (HEAD announces the size).
class FileServer {
 public:
  FileServer(const orvak::testing::TestCa& ca, fs::path root) : root_(std::move(root)) {
    // The certificate and key go into the served folder itself, because httplib::SSLServer is
    // built from file paths.
    auto cert = ca.IssueServer(kHost);
    fs::path dir = fs::temp_directory_path();
    cert_file_ = root_ / "server.pem";
    key_file_ = root_ / "server.key";
    std::ofstream(cert_file_) << cert.chain_pem;
    std::ofstream(key_file_) << cert.key_pem;
    server_ = std::make_unique<httplib::SSLServer>(cert_file_.c_str(), key_file_.c_str());
    server_->Get("/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
      // The path comes from the regex capture joined to the root. Any file that cannot be sized,
      // including a missing one, is answered with 404.
      fs::path file = root_ / req.matches[1].str();
      std::error_code ec;
      uint64_t size = fs::file_size(file, ec);
      if (ec) {
        res.status = 404;
        return;
      }
      // The stream and the 256 KiB buffer are shared_ptrs so that the provider lambda can be
      // copied and can outlive this handler. Memory per download therefore stays at one buffer
      // whatever the file size.
      auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
      auto buffer = std::make_shared<std::vector<char>>(256 * 1024);
      res.set_content_provider(size, "application/octet-stream",
                               [in, buffer](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // httplib passes the offset it has sent so far. Each call seeks
                                 // there and sends at most one buffer: a 1 GiB file takes 4096
                                 // calls.
                                 in->seekg(static_cast<std::streamoff>(offset));
                                 size_t n = std::min(length, buffer->size());
                                 in->read(buffer->data(), static_cast<std::streamsize>(n));
                                 // Returning false at end of file or on a read error ends the
                                 // response.
                                 if (in->gcount() <= 0) return false;
                                 return sink.write(buffer->data(), static_cast<size_t>(in->gcount()));
                               });
    });
    // The socket is bound before the listening thread starts, so port() is valid as soon as the
    // constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FileServer() {
    // stop() must come before join(), or listen_after_bind never returns and the join blocks.
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string Url(const std::string& name) const {
    return "https://" + std::string(kHost) + ":" + std::to_string(port_) + "/" + name;
  }

 private:
  fs::path root_;
  fs::path cert_file_;
  fs::path key_file_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// The child modes: do one thing, print the peak memory.
int Child(const std::vector<std::string>& args) {
  // Each mode needs an exact argument count. On success the only stdout is the peak in KiB, which
  // ChildPeakKib parses.
  if (args[0] == "--child-hash" && args.size() == 2) {
    auto digest = orvak::core::HashFileMD5(args[1]);
    if (!digest) {
      std::cerr << digest.error().text() << "\n";
      return 1;
    }
  } else if (args[0] == "--child-download" && args.size() == 3) {
    // The arguments come as URL then target, as ChildPeakKib passes them; DownloadFile takes the
    // target first.
    if (auto err = orvak::http::DownloadFile(args[2], args[1])) {
      std::cerr << err->text() << "\n";
      return 1;
    }
  } else {
    std::cerr << "bad child arguments\n";
    return 2;
  }
  std::cout << PeakKib() << "\n";
  return 0;
}

// Each operation runs in a fresh process, so VmHWM reflects that one operation alone, not the
// parent's earlier 1 GiB hashes and downloads.
long ChildPeakKib(const std::string& self, std::vector<std::string> args) {
  std::string out;
  RunOrThrow(ProcessSpec{.program = self, .args = std::move(args)}, &out);
  return std::stol(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Child modes are dispatched before option parsing, so "--child-hash FILE" is never mistaken for
  // an option pair.
  if (!args.empty() && args[0].rfind("--child-", 0) == 0) return Child(args);
  uint64_t big_mib = 1024;
  int rounds = 3;
  // Options are read in pairs. Unknown names are ignored, and so is a trailing argument with no
  // value.
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--size-mib") big_mib = std::stoull(args[i + 1]);
    if (args[i] == "--rounds") rounds = std::stoi(args[i + 1]);
  }
  // The binary re-executes itself for the child modes.
  const std::string self = fs::canonical("/proc/self/exe").string();

  try {
    // The simulated machine (children inherit it) knows the server by name and trusts it.
    orvak::testing::SimMachine machine;
    orvak::testing::TestCa ca("Orvak Bench CA");
    machine.SetTrustedRoots(ca.cert_pem());
    machine.AddHost(kHost);
    const fs::path data = machine.root() / "served";
    fs::create_directories(data);
    const fs::path small = data / "small.bin";
    const fs::path big = data / "big.bin";
    std::cout << "preparing files: 10 MiB and " << big_mib << " MiB\n";
    WriteRandomFile(small, 10 * kMiB);
    WriteRandomFile(big, big_mib * kMiB);
    // Decimal MB for the MB/s figures: 1024 MiB is 1073.741824 MB.
    const double big_mb = static_cast<double>(big_mib * kMiB) / 1e6;

    // Hashing: best of `rounds`, alternating, after a warm-up read.
    (void)orvak::core::HashFileMD5(big);
    struct HashCase {
      const char* name;
      const char* openssl_flag;
      orvak::Result<std::string> (*ours)(const fs::path&);
    } hashes[] = {{"MD5", "-md5", orvak::core::HashFileMD5}, {"SHA-256", "-sha256", orvak::core::HashFileSHA256}};
    std::cout << "\nhashing a " << big_mib << " MiB file (best of " << rounds << ")\n";
    for (const auto& h : hashes) {
      double ours = 1e30, tool = 1e30;
      std::string our_digest, tool_out;
      for (int r = 0; r < rounds; ++r) {
        ours = std::min(ours, Time([&] { our_digest = h.ours(big).value(); }));
        tool = std::min(tool, Time([&] {
                          RunOrThrow(ProcessSpec{.program = "/usr/bin/openssl", .args = {"dgst", h.openssl_flag, big.string()}},
                                     &tool_out);
                        }));
      }
      // openssl prints the hex digest inside its line, so a substring match compares the two. Only
      // the last round's outputs are checked.
      if (tool_out.find(our_digest) == std::string::npos) throw std::runtime_error("digests differ: " + tool_out);
      // The ratio is tool time over our time, so above 1 means ours is faster: 2.0 s ours against
      // 2.5 s openssl gives 1.25.
      std::printf("  %-8s ours %8.1f MB/s   openssl dgst %8.1f MB/s   ratio ours/openssl %.3f\n", h.name,
                  big_mb / ours, big_mb / tool, tool / ours);
    }

    // Downloads: the same file from the same server, ours against curl.
    FileServer server(ca, data);
    const fs::path ours_out = machine.root() / "ours.bin";
    const fs::path curl_out = machine.root() / "curl.bin";
    const std::string url = server.Url("big.bin");
    double ours = 1e30, tool = 1e30;
    for (int r = 0; r < rounds; ++r) {
      ours = std::min(ours, Time([&] {
                        // DownloadFile returns an error object only on failure, which here becomes
                        // an exception.
                        if (auto err = orvak::http::DownloadFile(ours_out, url)) throw std::runtime_error(err->text());
                      }));
      tool = std::min(tool, Time([&] {
                        // --http1.1 and the machine's trusted roots keep curl on the same protocol
                        // and trust as our download. --resolve stands in for the simulated host
                        // mapping.
                        RunOrThrow(ProcessSpec{.program = "/usr/bin/curl",
                                               .args = {"-sS", "--fail", "--http1.1", "--cacert",
                                                        (machine.MachineDir() / "trusted-roots.pem").string(),
                                                        "--resolve",
                                                        std::string(kHost) + ":" + std::to_string(server.port()) + ":127.0.0.1",
                                                        "-o", curl_out.string(), url}});
                      }));
    }
    // Only sizes are compared, not contents.
    if (fs::file_size(ours_out) != fs::file_size(big) || fs::file_size(curl_out) != fs::file_size(big)) {
      throw std::runtime_error("downloaded sizes differ");
    }
    std::cout << "\ndownloading a " << big_mib << " MiB file over loopback HTTPS (best of " << rounds << ")\n";
    std::printf("  DownloadFile %8.1f MB/s   curl %8.1f MB/s   ratio ours/curl %.3f\n", big_mb / ours, big_mb / tool,
                tool / ours);
    // ours.bin is kept, because the download children write to it again.
    fs::remove(curl_out);

    // Peak memory, each in a fresh child process.
    std::cout << "\npeak resident memory of one operation in its own process (VmHWM)\n";
    const std::vector<std::pair<std::string, fs::path>> sizes = {{"10 MiB", small},
                                                                 {std::to_string(big_mib) + " MiB", big}};
    for (const auto& [label, file] : sizes) {
      long hash_kib = ChildPeakKib(self, {"--child-hash", file.string()});
      // The download child fetches the same file name from the running server and overwrites
      // ours.bin.
      long download_kib =
          ChildPeakKib(self, {"--child-download", server.Url(file.filename().string()), ours_out.string()});
      std::printf("  %-9s HashFileMD5 %7.1f MiB   DownloadFile %7.1f MiB\n", label.c_str(),
                  hash_kib / 1024.0, download_kib / 1024.0);
    }
  } catch (const std::exception& e) {
    std::cerr << "bench failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
