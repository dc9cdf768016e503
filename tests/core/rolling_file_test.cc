/*
 * Exercises RollingFile, which appends to a live log and renames it to a timestamped name when a
 * write would pass the size limit. A clean-up then compresses, counts and ages out the rotated
 * files. RotatedFileName builds those names and ParseRotatedFileName reads them back, and the
 * tests use that pair to predict the exact directory contents. Each test runs in a simulated
 * machine root with a clock moved by hand, waits for the clean-up before inspecting the directory,
 * and checks archives by inflating them with zlib. The last suite ends the process in the middle
 * of a clean-up in three ways and checks that the next writer completes the work.
 */
#include "core/rolling_file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/support/sim_machine.h"
#include "tests/support/time_zone.h"

namespace orvak::core {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Masks out everything but the permission bits, so comparisons read as octal modes such as 0644.
unsigned ModeBits(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask); }
using namespace std::chrono_literals;

// 2024-03-05T13:07:09.123Z
const system_clock::time_point kStart = system_clock::time_point(1709644029123ms);

// Reads raw bytes. A missing file makes the stream fail, which yields an empty string.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates first, so a fixture file holds exactly data.
void WriteAll(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string Gunzip(const fs::path& path) {
  std::string in = ReadAll(path);
  z_stream z{};
  // Window bits 15 plus 16 make zlib expect a gzip header and trailer rather than a bare zlib
  // stream.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  // Inflates in 4096-byte chunks while zlib returns Z_OK. Only Z_STREAM_END proves the archive is
  // complete, so a truncated archive fails the check below but still returns what was decoded.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END) << "not a complete gzip stream: " << path;
  return out;
}

// Bare file names in a set, so comparisons ignore listing order.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

CivilTime Civil(int y, int mo, int d, int h, int mi, int s, int ms) {
  CivilTime c;
  c.year = y, c.month = mo, c.day = d, c.hour = h, c.minute = mi, c.second = s, c.millisecond = ms;
  return c;
}

// A clock that tests move by hand.
struct TestClock {
  // Shared through a pointer so that the function returned by Fn keeps seeing Advance calls after
  // the options have been copied into a RollingFile.
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kStart.time_since_epoch()).count());
  system_clock::time_point Now() const { return system_clock::time_point(std::chrono::milliseconds(ms->load())); }
  void Advance(std::chrono::milliseconds d) { *ms += d.count(); }
  std::function<system_clock::time_point()> Fn() const {
    auto p = ms;
    return [p] { return system_clock::time_point(std::chrono::milliseconds(p->load())); };
  }
};

// The expected rotated name of app.exe.log at instant t in UTC, with .gz appended unless gz is
// false.
std::string RotatedAt(system_clock::time_point t, bool gz = true) {
  return RotatedFileName("app.exe.log", UtcCivil(t)) + (gz ? ".gz" : "");
}

TEST(RotatedFileName, PutsTheUtcTimeBetweenStemAndLastExtension) {
  CivilTime at = Civil(2024, 3, 5, 13, 7, 9, 123);
  // The name splits at its last dot, and the time goes in between: app.exe.log becomes app.exe
  // plus .log. Milliseconds are padded to three digits (6 becomes 006), and a name with no dot
  // just gets the suffix.
  EXPECT_EQ(RotatedFileName("orvakagent-updater.exe.log", at), "orvakagent-updater.exe-2024-03-05T13-07-09.123.log");
  EXPECT_EQ(RotatedFileName("system-monitor.log", Civil(2024, 1, 2, 3, 4, 5, 6)),
            "system-monitor-2024-01-02T03-04-05.006.log");
  EXPECT_EQ(RotatedFileName("noext", at), "noext-2024-03-05T13-07-09.123");
}

TEST(RotatedFileName, ParsesOnlyRotatedNamesOfTheSameFile) {
  struct Case {
    std::string_view candidate;
    bool rotated;
  } cases[] = {
      {"app.exe-2024-03-05T13-07-09.123.log", true},
      {"app.exe-2024-03-05T13-07-09.123.log.gz", true},
      {"app.exe.log", false},
      {"app.exe-2024-03-05T13-07-09.123.txt", false},
      {"other.exe-2024-03-05T13-07-09.123.log", false},
      {"app.exe-2024-13-05T13-07-09.123.log", false},   // month 13
      {"app.exe-2023-02-29T13-07-09.123.log", false},   // no such day
      {"app.exe-2024-03-05T24-07-09.123.log", false},   // hour 24
      {"app.exe-2024-03-05T13-07-09.log", false},       // no milliseconds
      {"app.exe-2024-03-05T13:07:09.123.log", false},   // wrong separators
      {"app.exe-2024-03-05T13-07-09.12x.log", false},
      {"app.exe-2024-03-05T13-07-09.123.log.gz.gz", false},
  };
  // A candidate must share the stem and extension and carry a calendar-valid time with hyphen
  // separators and three millisecond digits. It may end in at most one .gz.
  for (const auto& c : cases) {
    auto parsed = ParseRotatedFileName("app.exe.log", c.candidate);
    EXPECT_EQ(parsed.has_value(), c.rotated) << c.candidate;
  }
  // Rebuilding from a parsed .gz name gives the plain rotated name, so the suffix is not part of
  // the parsed value.
  auto parsed = ParseRotatedFileName("app.exe.log", "app.exe-2024-03-05T13-07-09.123.log.gz");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(RotatedFileName("app.exe.log", *parsed), "app.exe-2024-03-05T13-07-09.123.log");
}

class RollingFileTest : public ::testing::Test {
 protected:
  fs::path dir() const { return machine_.root() / "logs"; }
  fs::path live() const { return dir() / "app.exe.log"; }

  // Every case shares the live path and the clock; only the size limit varies. The fixture keeps
  // at most three backups, none older than five days, and compresses them.
  RollingFileOptions Options(uint64_t max_size = 100) const {
    return RollingFileOptions{
        .path = live(),
        .max_size = max_size,
        .max_backups = 3,
        .max_age_days = 5,
        .compress = true,
        .clock = clock_.Fn(),
    };
  }

  testing::SimMachine machine_;
  TestClock clock_;
};

TEST_F(RollingFileTest, RefusesAWriteLongerThanTheLimitAndTakesOneOfExactlyTheLimit) {
  RollingFile file(Options(100));
  // 101 bytes cannot fit even in an empty 100-byte file, so the write is refused with an error
  // naming both numbers, and no file is created.
  auto err = file.Write(std::string(101, 'x'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "write length 101 exceeds maximum file size 100");
  EXPECT_FALSE(fs::exists(live()));  // opened at the first write that is accepted

  // A false result means the write was accepted; exactly the limit fits.
  EXPECT_FALSE(file.Write(std::string(100, 'y')));
  EXPECT_EQ(ReadAll(live()), std::string(100, 'y'));
#ifndef _WIN32  // Windows files have no mode bits
  EXPECT_EQ(ModeBits(live()), 0644u);
#endif
}

// 60 + 40 fills the file to exactly 100, which is allowed. The one-byte write would make 101, so
// the file is renamed at kStart and compressed, and c starts a new live file.
TEST_F(RollingFileTest, RotatesOnlyWhenAWriteWouldPassTheLimit) {
  RollingFile file(Options(100));
  ASSERT_FALSE(file.Write(std::string(60, 'a')));
  ASSERT_FALSE(file.Write(std::string(40, 'b')));  // exactly 100: same file
  EXPECT_EQ(Names(dir()), std::set<std::string>{"app.exe.log"});

  ASSERT_FALSE(file.Write("c"));
  file.WaitForCleanup();
  EXPECT_EQ(ReadAll(live()), "c");
  EXPECT_EQ(Names(dir()), (std::set<std::string>{"app.exe.log", RotatedAt(kStart)}));
  EXPECT_EQ(Gunzip(dir() / RotatedAt(kStart)), std::string(60, 'a') + std::string(40, 'b'));
}

// On the first write, an existing live file is kept only if its size plus the write stays below
// the limit. 40 + 59 = 99 appends; 70 + 30 = 100 rotates the old contents out first, unlike an
// open file, which may be filled to exactly the limit.
TEST_F(RollingFileTest, FirstWriteAppendsToAnExistingFileUnlessItWouldReachTheLimit) {
  fs::create_directories(dir());
  {
    WriteAll(live(), std::string(40, 'o'));
    RollingFile file(Options(100));
    ASSERT_FALSE(file.Write(std::string(59, 'n')));  // 99 < 100
    file.WaitForCleanup();
    EXPECT_EQ(ReadAll(live()), std::string(40, 'o') + std::string(59, 'n'));
    EXPECT_EQ(Names(dir()).size(), 1u);
  }
  {
    WriteAll(live(), std::string(70, 'o'));
    RollingFile file(Options(100));
    ASSERT_FALSE(file.Write(std::string(30, 'n')));  // 70 + 30 reaches 100: rotate first
    file.WaitForCleanup();
    EXPECT_EQ(ReadAll(live()), std::string(30, 'n'));
    EXPECT_EQ(Gunzip(dir() / RotatedAt(kStart)), std::string(70, 'o'));
  }
}

TEST_F(RollingFileTest, AFourthRotationDeletesTheOldestAndEveryRotatedFileIsCompressed) {
  RollingFile file(Options(100));
  std::vector<system_clock::time_point> rotations;
  // Five 60-byte writes 1.5 s apart: each write after the first overflows 100, so four rotations
  // are named by the clock reading taken just before writes 1 to 4. With three backups kept, the
  // archive of a at rotations[0] is deleted; b, c and d stay compressed and e is live.
  for (int i = 0; i < 5; ++i) {
    if (i > 0) rotations.push_back(clock_.Now());
    ASSERT_FALSE(file.Write(std::string(60, static_cast<char>('a' + i))));
    clock_.Advance(1500ms);
  }
  file.WaitForCleanup();
  ASSERT_EQ(rotations.size(), 4u);
  EXPECT_EQ(Names(dir()),
            (std::set<std::string>{"app.exe.log", RotatedAt(rotations[1]), RotatedAt(rotations[2]),
                                   RotatedAt(rotations[3])}));
  // Each archive holds what the live file held before the rotation at that time.
  EXPECT_EQ(Gunzip(dir() / RotatedAt(rotations[1])), std::string(60, 'b'));
  EXPECT_EQ(Gunzip(dir() / RotatedAt(rotations[3])), std::string(60, 'd'));
  EXPECT_EQ(ReadAll(live()), std::string(60, 'e'));
}

TEST_F(RollingFileTest, KeepsTheNewestByTheTimeInTheNameCountingALogAndItsArchiveAsOne) {
  fs::create_directories(dir());
  // t(n) lies n half-days before kStart, so t(1) to t(4) are all inside the five-day limit and
  // only the backup count applies.
  auto t = [](int days_ago) { return kStart - std::chrono::hours(24) * days_ago / 2; };  // all within 5 days
  // Modification times run opposite to the name times: only the names count.
  std::vector<std::string> names = {RotatedAt(t(1), false), RotatedAt(t(1), true), RotatedAt(t(2), true),
                                    RotatedAt(t(3), false), RotatedAt(t(4), true)};
  // Each later entry in the list gets a newer modification time, from 100 hours ago down to 60,
  // the reverse of the order by name time.
  for (size_t i = 0; i < names.size(); ++i) {
    WriteAll(dir() / names[i], "old");
    fs::last_write_time(dir() / names[i], fs::file_time_type::clock::now() - std::chrono::hours(100 - 10 * i));
  }
  // Neither name parses as a rotation of app.exe.log, so the clean-up leaves both alone.
  WriteAll(dir() / "unrelated.txt", "x");
  WriteAll(dir() / "app.exe-notatime.log", "x");

  RollingFile file(Options(100));
  ASSERT_FALSE(file.Write("first"));
  file.WaitForCleanup();
  // The interrupted compression of t(1) is redone; t(4), the fourth by name, is gone.
  EXPECT_EQ(Names(dir()), (std::set<std::string>{"app.exe.log", RotatedAt(t(1)), RotatedAt(t(2)), RotatedAt(t(3)),
                                                 "unrelated.txt", "app.exe-notatime.log"}));
  // The t(1) archive is rebuilt from the leftover plain file, and the plain copy no longer appears
  // in the listing.
  EXPECT_EQ(Gunzip(dir() / RotatedAt(t(1))), "old");
  EXPECT_EQ(Gunzip(dir() / RotatedAt(t(3))), "old");
}

TEST_F(RollingFileTest, DeletesRotatedFilesOlderThanTheAgeLimit) {
  fs::create_directories(dir());
  // One file a minute inside the five-day limit and one a minute outside. The stale one goes even
  // though it is compressed, and with compression off the fresh one keeps its plain name. The
  // clean-up runs even though this first write caused no rotation.
  std::string fresh = RotatedAt(kStart - std::chrono::hours(24) * 5 + 1min, false);
  std::string stale = RotatedAt(kStart - std::chrono::hours(24) * 5 - 1min, true);
  WriteAll(dir() / fresh, "fresh");
  WriteAll(dir() / stale, "stale");

  RollingFileOptions options = Options(100);
  options.compress = false;
  RollingFile file(options);
  ASSERT_FALSE(file.Write("x"));
  file.WaitForCleanup();
  EXPECT_EQ(Names(dir()), (std::set<std::string>{"app.exe.log", fresh}));
}

TEST_F(RollingFileTest, NewLiveFileAndArchiveKeepTheModeOfTheFileTheyReplace) {
  RollingFile file(Options(100));
  ASSERT_FALSE(file.Write(std::string(80, 'a')));
  // The mode changes after creation at 0644. The overflowing second write rotates the file, and
  // both the archive and the new live file take 0600.
  fs::permissions(live(), fs::perms(0600), fs::perm_options::replace);
  ASSERT_FALSE(file.Write(std::string(80, 'b')));
  file.WaitForCleanup();
  EXPECT_EQ(ModeBits(live()), 0600u);
  EXPECT_EQ(ModeBits(dir() / RotatedAt(kStart)), 0600u);
}

TEST_F(RollingFileTest, AFailedCompressionKeepsTheSourceAndLeavesNoPartialArchive) {
  // Without /dev/full there is no device to make writes fail, so the test is skipped.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "needs a device that refuses writes";
  fs::create_directories(dir());
  // Two old rotations the clean-up will try to compress: one whose archive path links to a device
  // that fails every write, and one whose archive path is a directory.
  std::string rotated = RotatedAt(kStart - 1h, false);
  WriteAll(dir() / rotated, std::string(200000, 'z'));
  // The archive path leads to a device where every write fails with "no space".
  fs::create_symlink("/dev/full", dir() / (rotated + ".gz"));
  // A directory in the way makes the archive impossible to create at all.
  std::string blocked = RotatedAt(kStart - 2h, false);
  WriteAll(dir() / blocked, "blocked");
  fs::create_directory(dir() / (blocked + ".gz"));

  RollingFile file(Options(100));
  ASSERT_FALSE(file.Write("x"));
  file.WaitForCleanup();
  // symlink_status does not follow the link, so this checks that the link itself, the partial
  // archive, was removed while its source stayed whole.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / (rotated + ".gz"))));
  EXPECT_EQ(ReadAll(dir() / rotated), std::string(200000, 'z'));
  EXPECT_EQ(ReadAll(dir() / blocked), "blocked");
  // The archive could not be created, so the directory stays and the source is kept.
  EXPECT_TRUE(fs::is_directory(dir() / (blocked + ".gz")));
}

TEST_F(RollingFileTest, RotatedNamesCanUseLocalTime) {
  // Five hours behind UTC, 13:07:09.123 becomes 08-07-09.123 in the name; 80 + 80 passes 100, so
  // the second write rotates at kStart.
  testing::ScopedTimeZone zone("EST5");  // five hours behind UTC, no daylight saving
  RollingFileOptions options = Options(100);
  options.local_time_names = true;
  options.compress = false;
  {
    RollingFile file(options);
    ASSERT_FALSE(file.Write(std::string(80, 'a')));
    ASSERT_FALSE(file.Write(std::string(80, 'b')));
    file.WaitForCleanup();
  }
  EXPECT_EQ(Names(dir()), (std::set<std::string>{"app.exe.log", "app.exe-2024-03-05T08-07-09.123.log"}));
}

// The process may end while a clean-up is running: at exit, by quick_exit or by _Exit.
// Whatever it left behind, the next writer's clean-up finishes without losing data.
class RollingFileExitTest : public RollingFileTest, public ::testing::WithParamInterface<int> {};

// exit runs static destructors and atexit handlers, quick_exit runs only at_quick_exit handlers,
// and _Exit runs none. Where quick_exit is compiled out, case 1 falls through to _Exit.
[[noreturn]] void EndProcess(int how) {
  switch (how) {
    case 0: std::exit(0);
    case 1:
#ifndef _WIN32  // MinGW's C runtime has no quick_exit; the Windows run leaves this case out
      std::quick_exit(0);
#endif
    default: std::_Exit(0);
  }
}

TEST_P(RollingFileExitTest, ProcessCanEndDuringCleanup) {
  // The threadsafe style re-executes the test binary for the death test instead of only forking,
  // so the child starts from a clean process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::create_directories(dir());
  std::string big(3 * kMegabyte, '\0');
  // Three files of three megabytes each, patterned rather than one repeated byte, so compressing
  // them is real work that the ending process can interrupt.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  std::vector<std::string> rotated;
  for (int i = 1; i <= 3; ++i) {
    rotated.push_back(RotatedAt(kStart - std::chrono::minutes(i), false));
    WriteAll(dir() / rotated.back(), big);
  }
  RollingFileOptions options = Options(kMegabyte);
  // kept is a function-local static, so exit destroys it; leaked never is. If either write fails,
  // the exit code is 3, which fails the code-0 check.
  EXPECT_EXIT(
      {
        static RollingFile kept(options);                                  // destroyed by exit handlers
        static RollingFile* leaked = new RollingFile(RollingFileOptions{  // never destroyed
            .path = dir() / "other.log", .max_size = 100, .compress = true});
        if (kept.Write("x") || leaked->Write("y")) std::_Exit(3);
        EndProcess(GetParam());
      },
      ::testing::ExitedWithCode(0), "");

  // A new writer on the same path must leave each source removed and a complete gzip archive of
  // it, whatever state the child left.
  RollingFile next(options);
  ASSERT_FALSE(next.Write("z"));
  next.WaitForCleanup();
  for (const auto& name : rotated) {
    EXPECT_FALSE(fs::exists(dir() / name));
    EXPECT_EQ(Gunzip(dir() / (name + ".gz")), big) << name;
  }
}

// 0 selects exit, 1 quick_exit and 2 _Exit.
INSTANTIATE_TEST_SUITE_P(ExitKinds, RollingFileExitTest, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace orvak::core
