/*
 * Checks that a StartupInfo is written as snake_case JSON, read back equal, and printed in the
 * default and field-named notations. Sample fills every field, including absent optionals,
 * CRLF-ended WMI values and characters that need escaping, so each encoder meets every kind of
 * value.
 */
#include "inventory/startup_info.h"

#include "base/json.h"
#include "base/notation.h"

#include <gtest/gtest.h>

namespace orvak::inventory {
namespace {

StartupInfo Sample() {
  StartupInfo info;
  // Positional values in MachineInfo field order. Serial, manufacturer, model and domain keep the
  // trailing CRLF that WMI output carries.
  info.MachineInfo = {"2024-03-05T13:07:09+01:00", "2024-03-06T08:00:00+01:00", "SN\r\n", "Maker\r\n", "Model\r\n",
                      "Windows 10 Pro", "10.0.19045", "WORKGROUP\r\n",
                      {{"App <1>", "X64", "1.0", "Vendor & Co", "2023-01-15T00:00:00Z", 42},
                       {"Other", "X32", "2", std::nullopt, std::nullopt, 0}},
                      {{"10.0.0.5", "255.255.255.0", "Ethernet", 1500, "aa:bb:cc:dd:ee:ff", {"up", "running"}}},
                      "1.15.5"};
  info.WindowsInfo = {{{"KB1", "2022-08-10T00:00:00Z", "Completed"}}, {{7, "Web-Server", "Web Server", "Hosts"}}, 1, 48};
  return info;
}

TEST(StartupInfoJson, EmptyRecordWritesEveryKeyWithEmptyLists) {
  // JSON keys differ from the field names (KBs → "kbs", OsProductType → "os_type"), and empty
  // lists are written as [], never null or omitted.
  EXPECT_EQ(json::EncodeRecord(StartupInfo{}),
            R"({"machine_info":{"uptime":"","last_seen":"","serial_number":"","manufacturer":"","model":"","os":"",)"
            R"("os_version":"","domain":"","softwares":[],"ips":[],"agent_version":""},)"
            R"("windows_info":{"kbs":[],"roles":[],"os_type":0,"os_sku":0}})");
}

TEST(StartupInfoJson, RoundTripsAndKeepsNullsAndNegativeNumbers) {
  StartupInfo info = Sample();
  // -128 round-trips, while os_type 200 below is rejected, so the decoder checks the range of this
  // field.
  info.WindowsInfo.OsProductType = -128;
  std::string text = json::EncodeRecord(info);
  EXPECT_NE(text.find(R"("name":"App \u003c1\u003e")"), std::string::npos) << text;
  // Absent optionals are written as explicit nulls and read back as absent.
  EXPECT_NE(text.find(R"("vendor":null,"install_date":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("os_type":-128,"os_sku":48)"), std::string::npos) << text;
  auto back = json::DecodeText<StartupInfo>(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, info);

  auto too_big = json::DecodeText<StartupInfo>(R"({"windows_info":{"os_type":200}})");
  EXPECT_FALSE(too_big.has_value());
}

TEST(StartupInfoPrint, DefaultFormAndFieldNames) {
  StartupInfo info = Sample();
  // Default notation puts the values in braces separated by spaces, with lists in brackets and no
  // field names. It is the text the fingerprints digest.
  EXPECT_EQ(DefaultNotation(WindowsMachineInfo{{}, {}, 1, 48}), "{[] [] 1 48}");
  EXPECT_EQ(DefaultNotation(info.WindowsInfo.EnabledRoles), "[{7 Web-Server Web Server Hosts}]");
  EXPECT_EQ(DefaultNotation(info.WindowsInfo), "{[{KB1 2022-08-10T00:00:00Z Completed}] [{7 Web-Server Web Server Hosts}] 1 48}");

  std::string named = NamedNotation(info);
  EXPECT_TRUE(named.starts_with("{MachineInfo:{Uptime:2024-03-05T13:07:09+01:00 LastSeen:")) << named;
  // Named notation prefixes each value with its field name, prints strings unquoted, and writes
  // absent optionals as <nil>.
  EXPECT_NE(named.find("InstalledSoftware:[{Name:App <1> Architecture:X64 Version:1.0 Vendor:Vendor & Co "
                       "InstallDate:2023-01-15T00:00:00Z EstimatedSize:42} {Name:Other Architecture:X32 Version:2 "
                       "Vendor:<nil> InstallDate:<nil> EstimatedSize:0}]"),
            std::string::npos)
      << named;
  EXPECT_TRUE(named.ends_with(" WindowsInfo:{KBs:[{Name:KB1 LastEventTime:2022-08-10T00:00:00Z Status:Completed}] "
                              "EnabledRoles:[{Id:7 Name:Web-Server DisplayName:Web Server Description:Hosts}] "
                              "OsProductType:1 OperatingSystemSKU:48}}"))
      << named;
}

}  // namespace
}  // namespace orvak::inventory
