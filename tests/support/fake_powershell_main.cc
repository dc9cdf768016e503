// A stand-in for powershell.exe that speaks the session protocol of the shell runner on its
// standard streams. It answers each command from the scenario file
// $ORVAK_SIM_ROOT/machine/fake-powershell/scenario.json:
//
//   {"answers": {"<exact command>": REPLY, ...}, "default": REPLY}
//   REPLY = {"stdout": "...", "stderr": "...", "delay_ms": 0, "end_session": false}
//
// and appends what happens to events.log beside it, one JSON object a line:
// {"event":"start","args":[...]}, {"event":"command","text":...},
// {"event":"answered","text":...}, {"event":"exit"}; a line without CR LF is refused
// ({"event":"bad-line",...}) with a line on standard error.
//
// "end_session" makes it write the reply's texts and leave without end markers, like a
// shell that dies mid-command. The scenario is read anew for every command.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "shell/session_protocol.h"

namespace {

using orvak::json::Value;

std::filesystem::path Folder() {
  const char* root = std::getenv("ORVAK_SIM_ROOT");
  return std::filesystem::path(root != nullptr ? root : ".") / "machine" / "fake-powershell";
}

void Record(Value event) {
  std::ofstream log(Folder() / "events.log", std::ios::app | std::ios::binary);
  log << event.dump() << "\n";
}

struct Reply {
  std::string out;
  std::string err = "fake powershell: no answer for this command\r\n";
  int delay_ms = 0;
  bool end_session = false;
};

void ReadReply(const Value& v, Reply& reply) {
  if (!v.is_object()) return;
  reply.out = v.value("stdout", "");
  reply.err = v.value("stderr", "");
  reply.delay_ms = v.value("delay_ms", 0);
  reply.end_session = v.value("end_session", false);
}

Reply Lookup(const std::string& command) {
  Reply reply;
  std::ifstream in(Folder() / "scenario.json", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto scenario = orvak::json::Parse(text);
  if (!scenario || !scenario->is_object()) return reply;
  if (scenario->contains("default")) ReadReply((*scenario)["default"], reply);
  if (scenario->contains("answers") && (*scenario)["answers"].contains(command)) {
    reply = Reply{};
    ReadReply((*scenario)["answers"][command], reply);
  }
  return reply;
}

void Put(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Record(Value{{"event", "start"}, {"args", args}});
  if (args != std::vector<std::string>{"-NoExit", "-Command", "-"}) {
    std::fputs("fake powershell: unexpected arguments\r\n", stderr);
    return 2;
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    // The runner ends every line with CR LF, as a Windows console expects.
    if (!line.ends_with('\r')) {
      Record(Value{{"event", "bad-line"}, {"text", line}});
      Put(stderr, "fake powershell: line without CR LF\r\n");
      return 3;
    }
    line.pop_back();
    if (line == "exit") {
      Record(Value{{"event", "exit"}});
      return 0;
    }
    auto framed = orvak::shell::ParseFramedCommand(line);
    std::string command = framed ? framed->command : line;
    Record(Value{{"event", "command"}, {"text", command}});
    Reply reply = Lookup(command);
    if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));

    // Error text first, then the whole output: a reader that drains one stream before
    // the other stalls on large texts, as it would with the real shell.
    Put(stderr, reply.err);
    Put(stdout, reply.out);
    Record(Value{{"event", "answered"}, {"text", command}});
    if (reply.end_session) return 0;
    if (framed) {
      Put(stdout, orvak::shell::MarkerTail(framed->marker));
      Put(stderr, orvak::shell::MarkerTail(framed->marker));
    }
  }
  return 0;
}
