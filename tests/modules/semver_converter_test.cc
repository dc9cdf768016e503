/*
 * Tests that SemverConverter turns a four-part dotted version into major.minor.patch with "+a" and
 * the fourth part as build text. Three parts give a bare "+a". Other shapes give no value and one
 * warning record in the nsclient logger. The logger's output is sent to a MemoryWriter so records
 * can be counted, then set back to a StdoutWriter at the end.
 */
#include "modules/semver_converter.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/line_writer.h"
#include "modules/module_logger.h"
#include "tests/support/log_capture.h"

namespace orvak::modules {
namespace {

TEST(SemverConverter, FileVersionsBecomeSemanticVersions) {
  auto memory = std::make_shared<testing::MemoryWriter>();
  NSClientLogger().logger().SetOutputs({memory});
  struct Case {
    const char* text;
    std::optional<std::string> version;
    std::string warning;
  } cases[] = {
      {"0.5.2.35", "0.5.2+a35", ""},
      {"1.2.3", "1.2.3+a", ""},
      {"10.20.30.40", "10.20.30+a40", ""},
      {"1.2", std::nullopt, "SemverConverter invalid version 1.2"},
      {"0.5. 2. 35", std::nullopt, "SemverConverter invalid version 0.5. 2. 35"},
      {"", std::nullopt, "SemverConverter invalid version "},
      {"Version 0.5.2.35 x", std::nullopt, "error processing version Version 0.5.2.35 x"},
      {"01.2.3.4", std::nullopt, "error processing version 01.2.3.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Counts lines before each call, so only the record from this case is examined.
    size_t before = memory->Lines().size();
    auto v = SemverConverter(c.text);
    EXPECT_EQ(v ? std::optional<std::string>(v->ToString()) : std::nullopt, c.version);
    auto lines = memory->Lines();
    if (c.warning.empty()) {
      EXPECT_EQ(lines.size(), before);  // the trace record is dropped
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      auto record = json::Parse(lines.back());
      ASSERT_TRUE(record);
      EXPECT_EQ(record->value("level", ""), "warning");
      EXPECT_EQ(record->value("msg", ""), c.warning);
    }
  }
  auto v = SemverConverter("0.5.2.35");
  ASSERT_TRUE(v);
  // Compares the whole struct, not only its text, so the fourth part must land in the last field
  // with the others left empty.
  EXPECT_EQ(*v, (SemanticVersion{0, 5, 2, "", "a35"}));
  NSClientLogger().logger().SetOutputs({std::make_shared<core::StdoutWriter>()});
}

}  // namespace
}  // namespace orvak::modules
