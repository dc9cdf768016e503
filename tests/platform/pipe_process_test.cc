/*
 * Runs a real child through /bin/sh with its standard input, output and error on pipes. It checks
 * writing input, reading each output stream to its end, waiting for the exit code, surviving a
 * child that closed its input, and reporting a missing program.
 */
#include "platform/pipe_process.h"

#include <gtest/gtest.h>

namespace orvak::platform {
namespace {

// Reads until a read fails or returns an empty chunk, which marks the end of the stream.
std::string ReadAll(PipeProcess& p, OutputStream stream) {
  std::string text;
  while (true) {
    auto chunk = p.Read(stream);
    if (!chunk || chunk->empty()) return text;
    text += *chunk;
  }
}

TEST(PipeProcess, TalksOverThreePipesAndReportsTheExitCode) {
  auto p = PipeProcess::Start({.program = "/bin/sh", .args = {"-c", "read line; echo \"out:$line\"; echo err >&2; exit 3"}});
  ASSERT_TRUE(p.has_value()) << p.error().text();
  ASSERT_FALSE((*p)->Write("hello\n").has_value());
  EXPECT_EQ(ReadAll(**p, OutputStream::kStdout), "out:hello\n");
  EXPECT_EQ(ReadAll(**p, OutputStream::kStderr), "err\n");
  auto code = (*p)->Wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 3);
}

// The child closes its input and lingers; writing up to 64 blocks of 64 KiB must end in a "Broken
// pipe" error, returned as a value while this process keeps running.
TEST(PipeProcess, WritingToAChildThatLeftIsAnErrorNotASignal) {
  auto p2 = PipeProcess::Start({.program = "/bin/sh", .args = {"-c", "exec 0<&-; sleep 0.2"}});
  ASSERT_TRUE(p2.has_value());
  // Its input is closed: sooner or later a write must fail, and this process survives.
  MaybeError err;
  std::string block(65536, 'x');
  for (int i = 0; i < 64 && !err; ++i) err = (*p2)->Write(block);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->text().find("Broken pipe"), std::string::npos) << err->text();
  EXPECT_TRUE((*p2)->Wait().has_value());
}

// The start error names the program that could not be run.
TEST(PipeProcess, StartFailsForAMissingProgram) {
  auto p = PipeProcess::Start({.program = "/nonexistent/tool"});
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().text().find("/nonexistent/tool"), std::string::npos);
}

}  // namespace
}  // namespace orvak::platform
