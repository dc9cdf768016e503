// The machine facilities that the managed modules use: the executable search path and
// Windows images, the service manager, WMI records, the temporary directory and new
// uniquely named directories.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/digest.h"
#include "platform/directories.h"
#include "platform/process.h"
#include "platform/program_search.h"
#include "platform/services.h"
#include "platform/wmi.h"
#include "tests/support/sim_machine.h"

namespace orvak::platform {
namespace {

using testing::SimMachine;

// A name matches without regard to case, with or without ".exe". The copies of wmic and PowerShell
// directly in C:/Windows show that the wbem and WindowsPowerShell folders are searched before
// Windows itself.
TEST(SearchPath, ToolsThenSystem32ThenPowerShellsFolderThenWindowsWithoutRegardToCase) {
  SimMachine m;
  m.WriteFile("C:/Windows/System32/Tool.EXE", "MZ system32");
  m.WriteFile("C:/Windows/System32/WindowsPowerShell/v1.0/PowerShell.exe", "MZ powershell");
  m.WriteFile("C:/Windows/System32/wbem/WMIC.exe", "MZ wmic");
  m.WriteFile("C:/Windows/wmic.exe", "MZ decoy");
  m.WriteFile("C:/Windows/PowerShell.exe", "MZ decoy");
  m.WriteFile("C:/Windows/tool.exe", "MZ windows");
  m.WriteFile("C:/Windows/Sysmon64.exe", "MZ sysmon");
  // Unlike every other file here, this one does not begin with "MZ", so it is neither an image nor
  // a host program.
  m.WriteFile("C:/Windows/notes.txt", "not an image");

  EXPECT_EQ(SearchProgram("tool").value(), m.Path("C:/Windows/System32/Tool.EXE"));
  EXPECT_EQ(SearchProgram("sysmon64").value(), m.Path("C:/Windows/Sysmon64.exe"));
  EXPECT_EQ(SearchProgram("SYSMON64.EXE").value(), m.Path("C:/Windows/Sysmon64.exe"));
  EXPECT_EQ(SearchProgram("powershell").value(), m.Path("C:/Windows/System32/WindowsPowerShell/v1.0/PowerShell.exe"));
  EXPECT_EQ(SearchProgram("wmic").value(), m.Path("C:/Windows/System32/wbem/WMIC.exe"));
  // A file that is neither a host program nor an image is not startable.
  EXPECT_EQ(SearchProgram("notes.txt").error().text(), "exec: \"notes.txt\": executable file not found in %PATH%");

  // The machine's own tools come first.
  m.AddTool("tool", "#!/bin/sh\n");
  // AddTool puts the tool in the machine's bin folder, which now wins over System32/Tool.EXE.
  EXPECT_EQ(SearchProgram("tool").value(), m.MachineDir() / "bin" / "tool");
}

TEST(SearchPath, AWindowsImageStartsThroughThePeLoader) {
  SimMachine m;
  // The fake loader prints the first 9 bytes of the image it is given, then each further argument
  // after a "|", and exits with 7. This shows that the image path comes first and that an argument
  // containing a space arrives as one.
  m.AddTool("pe-loader", "#!/bin/sh\nprintf 'loader:'; head -c 9 \"$1\"; shift; printf '|%s' \"$@\"; exit 7\n");
  m.WriteFile("C:/Windows/Sysmon64.exe", "MZ sysmon payload");

  // A bare name found by search and a full Windows path with backslashes must both reach the same
  // image through the loader.
  for (const std::string program : {"sysmon64", "C:\\Windows\\Sysmon64.exe"}) {
    SCOPED_TRACE(program);
    auto r = RunProcess({.program = program, .args = {"-accepteula", "-i", "C:\\a b.xml"}});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->out, "loader:MZ sysmon|-accepteula|-i|C:\\a b.xml");
    EXPECT_EQ(r->exit_code, 7);
  }

  // Without a loader the machine cannot start images, and says so.
  std::filesystem::remove(m.MachineDir() / "bin" / "pe-loader");
  // Once the loader is removed, starting an image fails with its own message rather than a failed
  // exec.
  EXPECT_EQ(RunProcess({.program = "sysmon64"}).error().text(),
            "exec: \"sysmon64\": this machine cannot start Windows images");
}

TEST(ServiceManager, ListsOpensAndQueriesFromTheMachinesServices) {
  SimMachine m;
  // Connect succeeds even before services.json exists, and a missing file lists as no services
  // rather than an error.
  auto manager = ServiceManager::Connect();
  ASSERT_TRUE(manager.has_value());
  EXPECT_TRUE(manager->ListServices().value().empty());  // no file: no services

  m.WriteMachineFile("services.json", R"([
    {"Name": "TarnivEX-Vondo-Helper", "State": "Running", "StartMode": "Auto"},
    {"Name": "fluentdwinsvc", "State": "Paused", "StartMode": "Auto", "ProcessId": 4242},
    {"Name": "Broken", "State": "Sleeping"}
  ])");
  // Services are listed in file order. Entries without a StartMode or a known State are still
  // listed.
  EXPECT_EQ(manager->ListServices().value(), (std::vector<std::string>{"TarnivEX-Vondo-Helper", "fluentdwinsvc", "Broken"}));

  // Open matches the name without regard to case.
  auto service = manager->Open("FluentdWinSvc");
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ(service->QueryState().value(), ServiceState::kPaused);
  // A longer name that contains the asked one is not a match.
  EXPECT_EQ(manager->Open("TarnivEX-Vondo").error().text(), kServiceDoesNotExist);
  // A state the manager does not know is reported with its text quoted.
  EXPECT_EQ(manager->Open("Broken")->QueryState().error().text(), "unknown service state \"Sleeping\"");

  // The state is read live: a tool that stops the service is seen by an open handle.
  m.WriteMachineFile("services.json", R"([{"Name": "fluentdwinsvc", "State": "Running"}])");
  // A handle reads services.json again on each query, so this change of file is seen at once.
  EXPECT_EQ(service->QueryState().value(), ServiceState::kRunning);
  m.WriteMachineFile("services.json", "[]");
  // Once the service is gone from the file, the open handle's query fails.
  EXPECT_FALSE(service->QueryState().has_value());

  m.WriteMachineFile("services.json", R"({"Name": "x"})");
  // A JSON object where an array is expected makes listing fail.
  EXPECT_FALSE(manager->ListServices().has_value());
}

TEST(Wmi, EqualsAndLikeWithoutRegardToCase) {
  SimMachine m;
  m.WriteMachineFile("services.json", R"([
    {"Name": "fluentdwinsvc", "PathName": "C:\\opt\\td-agent\\ruby.exe", "State": "Running", "StartMode": "Auto", "ProcessId": 4242},
    {"Name": "Spooler", "State": "Stopped", "StartMode": "Manual"}
  ])");
  // value() throws if the query failed, which ends the test with that error.
  auto names = [](const Result<std::vector<WmiRecord>>& r) {
    std::vector<std::string> out;
    for (const auto& rec : r.value()) out.push_back(rec.Get("Name"));
    return out;
  };
  const std::vector<std::string> service_props = {"Name", "PathName", "State", "StartMode"};
  // The condition's value differs in case from the stored name, yet it matches. Properties come
  // back in the order they were asked for.
  auto svc = QueryWmi("Win32_Service", service_props, WqlCondition{.property = "Name", .value = "FLUENTDWINSVC"});
  ASSERT_TRUE(svc.has_value()) << svc.error().text();
  ASSERT_EQ(svc->size(), 1u);
  EXPECT_EQ((*svc)[0].properties,
            (std::vector<std::pair<std::string, std::string>>{
                {"Name", "fluentdwinsvc"}, {"PathName", "C:\\opt\\td-agent\\ruby.exe"}, {"State", "Running"}, {"StartMode", "Auto"}}));
  // LIKE without a wildcard matches like equality, and Get finds "ProcessId" under a lower-case
  // name.
  EXPECT_EQ(QueryWmi("Win32_Service", {"ProcessId"}, WqlCondition{.property = "Name", .like = true, .value = "fluentdwinsvc"})
                .value()[0]
                .Get("processid"),
            "4242");
  // The class name matches without regard to case. With no condition, every record comes back in
  // file order.
  EXPECT_EQ(names(QueryWmi("win32_service", {"Name"})), (std::vector<std::string>{"fluentdwinsvc", "Spooler"}));

  EXPECT_EQ(QueryWmi("Win32_Bogus", {"Name"}).error().text(), kWmiInvalidClass);
  // Products are never asked of WMI: the stand-in does not know the class.
  EXPECT_EQ(QueryWmi("Win32_Product", {"Name"}).error().text(), kWmiInvalidClass);
  // In order: no operator, an unquoted value, a trailing AND, no WHERE, no property, an unclosed
  // quote.
  for (const char* bad : {"WHERE Name", "WHERE Name = td", "WHERE Name = 'x' AND", "Name = 'x'", "WHERE = 'x'",
                          "WHERE Name LIKE 'open"}) {
    EXPECT_EQ(ParseWqlCondition(bad).error().text(), kWmiInvalidQuery) << bad;
  }
  // WqlQuery joins the properties with ", " and writes the condition's value as a quoted literal.
  EXPECT_EQ(WqlQuery("Win32_Service", {"Name", "State"}, WqlCondition{.property = "Name", .like = true, .value = "fluentd%"}),
            "SELECT Name, State FROM Win32_Service WHERE Name LIKE 'fluentd%'");
}

// A value goes into the query as one string literal, whatever it holds: the text Windows would
// be given reads back as that value, and a value that tries to end the literal matches only a
// service of that very name.
TEST(Wmi, ValuesCannotChangeTheQuery) {
  SimMachine m;
  // The names hold single quotes and backslashes, and one holds a complete LIKE condition.
  m.WriteMachineFile("services.json", R"([
    {"Name": "plain"}, {"Name": "it's"}, {"Name": "C:\\opt\\"}, {"Name": "a\\'b"}, {"Name": "x' OR Name LIKE '%"}
  ])");
  // For each case: the raw value, the literal it must become, and the names a query for it must
  // return.
  struct Case {
    std::string value, literal;
    std::vector<std::string> matches;
  } cases[] = {
      {"plain", "'plain'", {"plain"}},
      {"it's", R"('it\'s')", {"it's"}},
      {R"(C:\opt\)", R"('C:\\opt\\')", {R"(C:\opt\)"}},
      {R"(a\'b)", R"('a\\\'b')", {R"(a\'b)"}},
      {"x' OR Name LIKE '%", R"('x\' OR Name LIKE \'%')", {"x' OR Name LIKE '%"}},
      {"' OR Name LIKE '%", R"('\' OR Name LIKE \'%')", {}},
      {R"(\)", R"('\\')", {}},
      {"", "''", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(WqlLiteral(c.value), c.literal);
    // Parsing the literal back must give the exact original value, so writing and reading are
    // inverses.
    auto parsed = ParseWqlCondition("WHERE Name = " + c.literal);
    ASSERT_TRUE(parsed.has_value() && parsed->has_value());
    EXPECT_EQ((*parsed)->value, c.value);
    // Attempts to widen the condition match only a service with that very name, or nothing.
    auto rows = QueryWmi("Win32_Service", {"Name"}, WqlCondition{.property = "Name", .value = c.value});
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    std::vector<std::string> found;
    for (const auto& row : *rows) found.push_back(row.Get("Name"));
    EXPECT_EQ(found, c.matches);
  }
  // The property is a name, never text that could carry a condition of its own.
  for (const char* property : {"Name = 'x' OR Name", "", "Name;"}) {
    // A property holding spaces, a condition, punctuation or nothing is refused before any query
    // is built.
    EXPECT_EQ(QueryWmi("Win32_Service", {"Name"}, WqlCondition{.property = property, .value = "x"}).error().text(),
              kWmiInvalidQuery)
        << property;
  }
}

TEST(Directories, TempDirectoryDefaultAndOverride) {
  SimMachine m;
  // With no environment.json, TEMP falls back to C:\Windows\Temp. The folder is created on the
  // machine if it is absent.
  EXPECT_EQ(TempDirectory(), "C:\\Windows\\Temp");
  EXPECT_TRUE(std::filesystem::is_directory(m.Path("C:/Windows/Temp")));

  m.WriteMachineFile("environment.json", R"({"TEMP": "C:\\Users\\Jo Doe\\AppData\\Local\\Temp\\"})");
  // The trailing backslash of the configured TEMP is dropped, and that folder is created too.
  EXPECT_EQ(TempDirectory(), "C:\\Users\\Jo Doe\\AppData\\Local\\Temp");
  EXPECT_TRUE(std::filesystem::is_directory(m.Path("C:/Users/Jo Doe/AppData/Local/Temp")));
}

TEST(Directories, UniqueDirectoriesAreNewWithADecimalSuffix) {
  SimMachine m;
  std::filesystem::create_directories(m.Path("C:/opt/td-agent"));
  std::set<std::string> made;
  // Twenty calls with the same prefix must give twenty new folders, each named by the prefix plus
  // a non-empty run of decimal digits.
  for (int i = 0; i < 20; ++i) {
    // The base already ends in a separator, so the prefix follows it directly.
    auto dir = MakeUniqueDirectory("C:/opt/td-agent/", "tarnivex-agent-update");
    ASSERT_TRUE(dir.has_value()) << dir.error().text();
    ASSERT_TRUE(dir->starts_with("C:/opt/td-agent/tarnivex-agent-update"));
    std::string digits = dir->substr(std::string("C:/opt/td-agent/tarnivex-agent-update").size());
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << *dir;
    EXPECT_TRUE(std::filesystem::is_directory(m.Path(*dir)));
    made.insert(*dir);
  }
  EXPECT_EQ(made.size(), 20u);

  std::filesystem::create_directories(m.Path("C:/Windows/Temp"));
  // When the base has no trailing separator, a backslash is added for a Windows-style base.
  auto windows_style = MakeUniqueDirectory("C:\\Windows\\Temp", "td-deploy-temp");
  ASSERT_TRUE(windows_style.has_value());
  EXPECT_TRUE(windows_style->starts_with("C:\\Windows\\Temp\\td-deploy-temp"));

  // Creating a folder that already exists fails with the Windows wording.
  EXPECT_EQ(CreateDirectoryExclusive(*windows_style)->text(),
            "mkdir " + *windows_style + ": Cannot create a file when that file already exists.");
  // A parent that does not exist makes the call fail instead of creating the parent.
  auto missing = MakeUniqueDirectory("C:/nowhere", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("The system cannot find the path specified."), std::string::npos);
}

TEST(Digest, Sha256OfText) {
  // Known SHA-256 digests of the empty text and "abc", in lower-case hex.
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace orvak::platform
