// The simulated machine's registry, interfaces and uptime, and their host fallbacks.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/network_interfaces.h"
#include "platform/registry.h"
#include "platform/uptime.h"
#include "tests/support/sim_machine.h"

namespace orvak::platform {
namespace {

using testing::SimMachine;

// The registry file maps full key paths to value objects; the key paths need not spell letter case
// alike.
TEST(Registry, ReadsKeysInNameOrderWithTypedValuesAndBothViews) {
  SimMachine machine;
  machine.WriteMachineFile("registry.json", R"({
    "SOFTWARE\\Vendor\\App\\beta": {"S": "text", "E": {"type": "REG_EXPAND_SZ", "data": "%X%"},
                                    "D": 5120, "Q": 8589934592, "Q2": {"type": "REG_QWORD", "data": 7},
                                    "M": ["a", "b"]},
    "SOFTWARE\\Vendor\\App\\Alpha": {},
    "SOFTWARE\\vendor\\app\\Gamma\\Deep": {},
    "SOFTWARE\\Wow6432Node\\Vendor\\App\\Legacy": {"S": "old"}
  })");

  // Subkey names come sorted without regard to case ("Alpha", "beta", "Gamma"); "Gamma" exists
  // only as the parent of a deeper key written in another case, so parents are implied and
  // matching ignores case.
  auto app = RegistryKey::OpenLocalMachine("SOFTWARE\\Vendor\\App", RegistryView::k64Bit);
  ASSERT_TRUE(app.has_value()) << app.error().text();
  auto names = app->SubKeyNames();
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"Alpha", "beta", "Gamma"}));

  // Subkey and value names are both matched without regard to case: "BETA" opens beta and "s"
  // reads S.
  auto beta = app->OpenSubKey("BETA");
  ASSERT_TRUE(beta.has_value());
  EXPECT_EQ(beta->GetString("s").value_or("?"), "text");
  // A REG_EXPAND_SZ value comes back unexpanded.
  EXPECT_EQ(beta->GetString("E").value_or("?"), "%X%");
  EXPECT_EQ(beta->GetInteger("D").value_or(0), 5120u);
  // 8589934592 is 2^33, too large for 32 bits, so a plain JSON number beyond that range must still
  // read as an integer; Q2 shows the explicit typed form.
  EXPECT_EQ(beta->GetInteger("Q").value_or(0), 8589934592u);
  EXPECT_EQ(beta->GetInteger("Q2").value_or(0), 7u);
  // Wrong types and missing values are errors, never conversions.
  EXPECT_EQ(beta->GetString("D").error().text(), "unexpected key value type");
  EXPECT_EQ(beta->GetInteger("S").error().text(), "unexpected key value type");
  // A JSON array is a multi-string value, which the string getter rejects.
  EXPECT_FALSE(beta->GetString("M").has_value());
  // A missing value reports the Windows file-not-found message, the same text as a missing key.
  EXPECT_EQ(beta->GetString("Missing").error().text(), "The system cannot find the file specified.");

  // A key stored under Wow6432Node opens only through the 32-bit view; the 64-bit view reports it
  // missing.
  auto legacy = RegistryKey::OpenLocalMachine("SOFTWARE\\Vendor\\App\\Legacy", RegistryView::k32Bit);
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(legacy->GetString("S").value_or("?"), "old");
  EXPECT_FALSE(RegistryKey::OpenLocalMachine("SOFTWARE\\Vendor\\App\\Legacy", RegistryView::k64Bit).has_value());

  auto missing = RegistryKey::OpenLocalMachine("SOFTWARE\\Nothing", RegistryView::k64Bit);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "The system cannot find the file specified.");
}

// Unparseable JSON makes opening any key fail, with the error prefixed "registry: ".
TEST(Registry, MalformedFileIsAnError) {
  SimMachine machine;
  machine.WriteMachineFile("registry.json", "[1,2");
  auto key = RegistryKey::OpenLocalMachine("SOFTWARE", RegistryView::k64Bit);
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(key.error().text().starts_with("registry: ")) << key.error().text();
}

// Each interface entry keeps its file order; the MAC text becomes six bytes, flag names become a
// bitmask, and an mtu of -1 passes through unchanged.
TEST(NetworkInterfaces, SimulatedListKeepsOrderFlagsAndAddresses) {
  SimMachine machine;
  machine.WriteMachineFile("interfaces.json", R"([
    {"name": "Ethernet0", "mtu": 1500, "mac": "00:15:5D:0A:0B:0C", "flags": ["up", "running"],
     "addresses": ["192.168.1.20/24", "10.9.9.9"]},
    {"name": "Loopback", "mtu": -1, "flags": ["loopback"], "addresses_error": "access denied"}
  ])");
  auto list = ListNetworkInterfaces();
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "Ethernet0");
  EXPECT_EQ((*list)[0].mtu, 1500);
  EXPECT_EQ((*list)[0].hardware_address, (std::vector<uint8_t>{0x00, 0x15, 0x5d, 0x0a, 0x0b, 0x0c}));
  EXPECT_EQ((*list)[0].flags, kInterfaceUp | kInterfaceRunning);
  EXPECT_TRUE((*list)[1].hardware_address.empty());
  EXPECT_EQ((*list)[1].mtu, -1);

  // An address with a suffix such as /24 yields prefix 24, and one without a suffix yields no
  // prefix; an interface's addresses_error text is returned as the error.
  auto addrs = UnicastAddresses((*list)[0]);
  ASSERT_TRUE(addrs.has_value());
  ASSERT_EQ(addrs->size(), 2u);
  EXPECT_EQ((*addrs)[0].address, "192.168.1.20");
  EXPECT_EQ((*addrs)[0].prefix_length, 24);
  EXPECT_FALSE((*addrs)[1].prefix_length.has_value());
  auto failing = UnicastAddresses((*list)[1]);
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().text(), "access denied");
}

// One unknown flag name makes the whole list fail rather than being skipped.
TEST(NetworkInterfaces, MalformedFileIsAnError) {
  SimMachine machine;
  machine.WriteMachineFile("interfaces.json", R"([{"name": "x", "flags": ["sideways"]}])");
  EXPECT_FALSE(ListNetworkInterfaces().has_value());
}

// Without interfaces.json the host's own interfaces are listed; hosts lacking a loopback skip the
// test.
TEST(NetworkInterfaces, HostLoopbackWhenTheMachineDescribesNone) {
  SimMachine machine;
  auto list = ListNetworkInterfaces();
  ASSERT_TRUE(list.has_value()) << list.error().text();
  auto lo = std::find_if(list->begin(), list->end(), [](const auto& i) { return (i.flags & kInterfaceLoopback) != 0; });
  if (lo == list->end()) GTEST_SKIP() << "this host has no loopback interface";
  EXPECT_TRUE(lo->hardware_address.empty());
  EXPECT_GT(lo->mtu, 0);
  auto addrs = UnicastAddresses(*lo);
  ASSERT_TRUE(addrs.has_value());
  bool found = false;
  for (const auto& a : *addrs) found |= a.address == "127.0.0.1" && a.prefix_length == 8;
  EXPECT_TRUE(found);
}

// The mask is built from the prefix length: /20 gives 8+8+4 set bits, so the third octet is
// 11110000, that is 240.
TEST(ParseCidr, GivesStandardAddressAndMaskTexts) {
  struct Case {
    const char* in;
    const char* ip;
    const char* mask;
  };
  for (const Case& c : {Case{"192.168.1.20/24", "192.168.1.20", "255.255.255.0"},
                        Case{"10.0.0.1/0", "10.0.0.1", "0.0.0.0"}, Case{"10.0.0.1/32", "10.0.0.1", "255.255.255.255"},
                        Case{"172.16.5.4/20", "172.16.5.4", "255.255.240.0"},
                        Case{"FE80:0:0:0:1C2D:0:0:1/64", "fe80::1c2d:0:0:1", "ffff:ffff:ffff:ffff::"},
                        Case{"2001:db8::1/128", "2001:db8::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}}) {
    auto n = ParseCidr(c.in);
    ASSERT_TRUE(n.has_value()) << c.in;
    EXPECT_EQ(n->ip, c.ip);
    EXPECT_EQ(n->mask, c.mask);
  }
  // Rejected: no prefix, a prefix over 32 or 128, a bad octet, an IPv6 zone suffix, and a
  // non-numeric prefix.
  for (const char* bad : {"10.0.0.1", "10.0.0.1/33", "999.1.1.1/8", "fe80::1%eth0/64", "::1/129", "10.0.0.1/x"}) {
    EXPECT_FALSE(ParseCidr(bad).has_value()) << bad;
  }
}

// The first call has no uptime.json and so falls back to the host's tick count; each later call
// reads the file again, so rewriting it changes the answer.
TEST(TickCount, SimulatedValueOrErrorOrHost) {
  SimMachine machine;
  auto host = TickCount();
  ASSERT_TRUE(host.has_value());
  EXPECT_GT(host->count(), 0);

  machine.WriteMachineFile("uptime.json", R"({"tick_count_ms": 93784999})");
  EXPECT_EQ(TickCount().value_or(std::chrono::milliseconds(0)).count(), 93784999);

  // A non-numeric tick count is an error, not zero.
  machine.WriteMachineFile("uptime.json", R"({"tick_count_ms": "soon"})");
  EXPECT_FALSE(TickCount().has_value());
}

}  // namespace
}  // namespace orvak::platform
