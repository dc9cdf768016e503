/*
 * Tests how the startup inventory is fingerprinted and how the fingerprint is stored. GetMD5Hash
 * digests text between a fixed head and tail. The software and IP lists are sorted in place and
 * joined into unique strings. CalcStartupHash digests each part of a StartupInfo and stamps the
 * submit time in seconds. AreSubmitStartupInfoExpired compares that stamp with a period in
 * minutes. CommitStartupState and LoadStartupState keep the record as compact JSON. The KB digest
 * covers the whole printed Windows part, while the Roles digest covers only the role list.
 */
#include "inventory/startup_hash.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "inventory/startup_state.h"
#include "tests/support/sim_machine.h"

namespace orvak::inventory {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// A whole second, so the stamped LastStartupSubmit can be compared exactly.
const system_clock::time_point kNow{seconds(1'700'000'000)};

TEST(GetMD5Hash, DigestsTheTextBetweenTheFixedHeadAndTail) {
  // md5("stablehead" + text + "zulu"), computed with md5sum.
  EXPECT_EQ(GetMD5Hash("").value(), "1adda733b84c39f99e3c4e53f41fdd0a");
  // "{[] [] 1 48}" is the default notation of a Windows part with no KBs, no roles, product type 1
  // and SKU 48. The CalcStartupHash test expects this same digest as its KB fingerprint.
  EXPECT_EQ(GetMD5Hash("{[] [] 1 48}").value(), "4e0ced40f2906ac854d5bc3cede3cb68");
  EXPECT_EQ(GetMD5Hash("Alpha App1.0Zeta Tool2.1").value(), "100b9324fa8083cc653de94e870d0240");
}

// A crypto library that refuses MD5 (here: one asked for FIPS-approved algorithms only) makes
// fingerprinting fail, instead of yielding empty fingerprints that never count as a change.
TEST(GetMD5Hash, ADigestThatCannotBeComputedIsAnError) {
  // Restricts default algorithm fetches to FIPS-approved ones. The call returns 1 on success, so
  // the test stops if the restriction cannot be set.
  ASSERT_EQ(EVP_set_default_properties(nullptr, "fips=yes"), 1);
  auto digest = GetMD5Hash("text");
  StartupInfo info;
  // Called while the restriction holds, so its failure comes from the same refused digest. An
  // empty StartupInfo is enough.
  auto state = CalcStartupHash(info, kNow);
  // The restriction is lifted before any ASSERT can return early, so later tests never run under
  // it. ERR_clear_error drops the OpenSSL errors queued by the refused fetch.
  EVP_set_default_properties(nullptr, "");
  ERR_clear_error();
  ASSERT_FALSE(digest.has_value()) << *digest;
  EXPECT_EQ(digest.error().text(), "cannot compute the MD5 fingerprint");
  EXPECT_FALSE(state.has_value());
  // Once the properties are reset, the same call succeeds, so the failure came from the property
  // setting alone.
  EXPECT_TRUE(GetMD5Hash("text").has_value());
}

TEST(UniqueStrings, SortTheListsInPlaceAndJoinWithoutSeparators) {
  std::vector<Software> software{{"Zeta Tool", "X32", "2.1", "Zeta Inc", std::nullopt, 5},
                                 {"Alpha App", "X64", "1.0", std::nullopt, std::nullopt, 0},
                                 {"Mid", "X64", "", std::nullopt, std::nullopt, 0}};
  // Byte order: upper case before lower case.
  software.push_back({"alpha lower", "X64", "3", std::nullopt, std::nullopt, 0});
  // Each entry adds its Name then its Version, with no separator. Byte order puts "Mid" (empty
  // version) after "Alpha App" and lowercase "alpha lower" last. Architecture, vendor and size add
  // nothing.
  EXPECT_EQ(CalcSoftwareUniqueString(software), "Alpha App1.0MidZeta Tool2.1alpha lower3");
  EXPECT_EQ(software.front().Name, "Alpha App");
  EXPECT_EQ(software.back().Name, "alpha lower");

  std::vector<Software> none;
  EXPECT_EQ(CalcSoftwareUniqueString(none), "");

  std::vector<IP> ips{{"192.168.1.20", "255.255.255.0", "Ethernet0", 1500, "00:15:5d:0a:0b:0c", {"up"}},
                      {"10.8.0.2", "255.255.255.252", "Tunnel", 1280, "", {"0"}},
                      {"fe80::1", "ffff:ffff:ffff:ffff::", "Ethernet0", 1500, "00:15:5d:0a:0b:0c", {"up"}}};
  EXPECT_EQ(CalcIpsUniqueString(ips),
            "10.8.0.2255.255.255.252192.168.1.20255.255.255.000:15:5d:0a:0b:0cfe80::1ffff:ffff:ffff:ffff::00:15:5d:0a:"
            "0b:0c");
  // The caller's vector itself was reordered.
  EXPECT_EQ(ips.front().InterfaceName, "Tunnel");
}

TEST(CalcStartupHash, FingerprintsEachPartAndStampsTheTime) {
  StartupInfo info;
  info.MachineInfo.InstalledSoftware = {{"Zeta Tool", "X64", "2.1", std::nullopt, std::nullopt, 0},
                                        {"Alpha App", "X64", "1.0", std::nullopt, std::nullopt, 0}};
  info.WindowsInfo.OsProductType = 1;
  info.WindowsInfo.OperatingSystemSKU = 48;

  // 999 ms past the second, yet the stamp below is 1'700'000'000: the time is truncated to whole
  // seconds.
  StartupInfoState state = CalcStartupHash(info, kNow + std::chrono::milliseconds(999)).value();
  EXPECT_EQ(state.LastStartupSubmit, 1'700'000'000);
  // Equals the digest of "Alpha App1.0Zeta Tool2.1" from the first test, so the list was sorted
  // before hashing.
  EXPECT_EQ(state.Software, "100b9324fa8083cc653de94e870d0240");
  EXPECT_EQ(state.IP, GetMD5Hash("").value());
  EXPECT_EQ(state.KB, "4e0ced40f2906ac854d5bc3cede3cb68");
  // No roles digests "[]", not the empty string, whereas no IPs digest "".
  EXPECT_EQ(state.Roles, GetMD5Hash("[]").value());
  EXPECT_EQ(info.MachineInfo.InstalledSoftware.front().Name, "Alpha App");

  // The product type and the SKU belong to the Windows part, not to the roles.
  for (auto change : {+[](WindowsMachineInfo& w) { w.OsProductType = 3; },
                      +[](WindowsMachineInfo& w) { w.OperatingSystemSKU = 7; }}) {
    StartupInfo other = info;
    change(other.WindowsInfo);
    // A copy differing only in product type or SKU changes the KB digest and leaves Roles alone.
    StartupInfoState changed = CalcStartupHash(other, kNow).value();
    EXPECT_NE(changed.KB, state.KB);
    EXPECT_EQ(changed.Roles, state.Roles);
  }

  // A role is printed as its number, name, display name and description.
  info.WindowsInfo.EnabledRoles = {{2, "Web-Server", "Web Server (IIS)", "Hosts web sites"}};
  StartupInfoState with_role = CalcStartupHash(info, kNow).value();
  EXPECT_EQ(with_role.Roles, GetMD5Hash("[{2 Web-Server Web Server (IIS) Hosts web sites}]").value());
  // The role also shows in the KB digest, as the second element of the printed Windows part, so a
  // role change alters both fingerprints.
  EXPECT_EQ(with_role.KB, GetMD5Hash("{[] [{2 Web-Server Web Server (IIS) Hosts web sites}] 1 48}").value());
}

TEST(AreSubmitStartupInfoExpired, OnlyStrictlyOlderThanThePeriod) {
  const int64_t now = 1'700'000'000;
  // The state counts as expired only when stored < now − minutes·60. For 1440 minutes, 86,400
  // seconds back is not expired, and one second more is. A future stamp never expires. INT64_MAX
  // minutes does not overflow into expired, and INT64_MIN minutes does expire.
  struct Case {
    int64_t stored;
    int64_t minutes;
    bool expired;
  } cases[] = {
      {now - 1440 * 60, 1440, false},  // exactly on the boundary
      {now - 1440 * 60 - 1, 1440, true},
      {now - 60, 1440, false},
      {now, 0, false},  // a period of 0 still spares the current second
      {now - 1, 0, true},
      {now + 3600, 0, false},  // a stored time in the future
      {0, 1440, true},
      {now, INT64_MAX, false},  // a huge period never wraps into "expired"
      {now, INT64_MIN, true},
  };
  for (const auto& c : cases) {
    // Only the timestamp matters here. The four digest strings are arbitrary.
    StartupInfoState stored{c.stored, "a", "b", "c", "d"};
    EXPECT_EQ(AreSubmitStartupInfoExpired(stored, c.minutes, system_clock::time_point(seconds(now))), c.expired)
        << "stored " << c.stored << " minutes " << c.minutes;
  }
}

TEST(StartupStateFile, CompactJsonWithFieldNamesAndTolerantLoading) {
  testing::SimMachine machine;
  machine.InstallAgentDirs();
  std::filesystem::create_directories(machine.Path(kStartupStateDir));

  StartupInfoState state{1'700'000'000, "s", "i", "k", "r"};
  // CommitStartupState returns an optional error, so false means the write succeeded. Keys are
  // written in field order with no whitespace.
  ASSERT_FALSE(CommitStartupState(state));
  EXPECT_EQ(machine.ReadFile(kStartupStateFile),
            R"({"LastStartupSubmit":1700000000,"Software":"s","IP":"i","KB":"k","Roles":"r"})");
  auto loaded = LoadStartupState();
  ASSERT_FALSE(loaded.error) << loaded.error->text();
  EXPECT_EQ(loaded.state, state);

  // Missing keys stay empty.
  machine.WriteFile(kStartupStateFile, R"({"LastStartupSubmit":5,"KB":"k"})");
  loaded = LoadStartupState();
  ASSERT_FALSE(loaded.error);
  // Absent keys leave their fields empty rather than failing the load.
  EXPECT_EQ(loaded.state, (StartupInfoState{5, "", "", "k", ""}));

  // Any failure gives the empty record beside the error.
  for (const char* text : {R"({"LastStartupSubmit":5,"KB":)", R"({"LastStartupSubmit":"5","KB":"k"})", "[]"}) {
    // In turn: truncated JSON, a string where a number belongs, and an array instead of an object.
    machine.WriteFile(kStartupStateFile, text);
    loaded = LoadStartupState();
    EXPECT_TRUE(loaded.error) << text;
    EXPECT_EQ(loaded.state, StartupInfoState{}) << text;
  }
  // A missing file is an error too.
  std::filesystem::remove(machine.Path(kStartupStateFile));
  loaded = LoadStartupState();
  EXPECT_TRUE(loaded.error);
}

}  // namespace
}  // namespace orvak::inventory
