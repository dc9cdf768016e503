// A stand-in for powershell.exe that speaks the session protocol of the shell runner on its
// standard streams. It answers each command from the scenario file
// $ORVAK_SIM_ROOT/machine/fake-powershell/scenario.json:
//
//   {"answers": {"<exact command>": REPLY, ...}}
//   REPLY = {"stdout": "...", "delay_ms": 0}
//
// and appends what happens to events.log beside it, one JSON object a line:
// {"event":"start","args":[...]}, {"event":"command","text":...},
// {"event":"answered","text":...}, {"event":"exit"}; a line without CR LF is refused
// ({"event":"bad-line",...}) with a line on standard error.
// A command without an answer gets a line on standard error. The scenario is read anew for
// every command.
//
// Texts: the session's opening line (UTF-8 output) is taken silently, and a command that
// travels in base64 is decoded first. Here the streams carry UTF-8 as they are; the Windows
// build reads and writes in the console's code page, as Windows PowerShell does, until the
// opening line switches its output to UTF-8.
//
// Commands without an answer of their own that change the machine are handled against the
// machine's record files (the ones the fake machine tools keep), for the runs that still use
// this stand-in (the end-to-end run of every module, the kill trials):
//   Get-Process | Where-Object {$_.ProcessName -like 'P'} | Stop-Process   processes.json; a
//                                                         process with "AccessDenied" stays
//   Start-Process PATH [-ArgumentList ...] [-Wait]        runs the image (PE loader)
//   Start-Process "msiexec" -ArgumentList "/i PATH" -Wait runs the machine's msiexec
//   & 'PATH' ARGS                                         runs the image (PE loader); what it
//                                                         writes on standard error passes
//                                                         through, as in a redirected session
//   [System.Diagnostics.FileVersionInfo]::GetVersionInfo('PATH').FileVersion
//                                                         the version an image's payload
//                                                         names
//   (Get-Service | Where-Object{$_.Name -like "P"} | measure-object -line).Lines
//                                                         how many services.json names match
//   powershell X.bat                                      runs its lines: echo, sc (the
//                                                         machine's tool); "pause" fails (it
//                                                         would wait for a key), as does any
//                                                         other line
//   powershell regedit.exe /s FILE.reg                    imports FILE when it exists
//   powershell sc.exe ARGS                                the machine's sc

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "platform/paths.h"
#include "platform/sim_machine.h"
#include "platform/process.h"
#include "shell/session_protocol.h"
#include "tests/support/command_words.h"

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
};

void ReadReply(const Value& v, Reply& reply) {
  if (!v.is_object()) return;
  reply.out = v.value("stdout", "");
  reply.err.clear();
  reply.delay_ms = v.value("delay_ms", 0);
}

Value Scenario() {
  std::ifstream in(Folder() / "scenario.json", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto scenario = orvak::json::Parse(text);
  return scenario && scenario->is_object() ? *scenario : Value::object();
}

bool HasAnswer(const Value& scenario, const std::string& command) {
  return scenario.contains("answers") && scenario["answers"].contains(command);
}

Reply Lookup(const Value& scenario, const std::string& command) {
  Reply reply;
  if (HasAnswer(scenario, command)) {
    reply = Reply{};
    ReadReply(scenario["answers"][command], reply);
  }
  return reply;
}

// --- commands that change the machine -------------------------------------------------

std::string ReadAll(const std::filesystem::path& p, bool* ok = nullptr) {
  std::ifstream in(p, std::ios::binary);
  if (ok) *ok = static_cast<bool>(in);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Value LoadRecords(const std::string& name) {
  auto v = orvak::json::Parse(ReadAll(orvak::platform::MachineDir() / name));
  return v && v->is_array() ? *v : Value::array();
}

void SaveRecords(const std::string& name, const Value& v) {
  auto path = orvak::platform::MachineDir() / name;
  auto tmp = path;
  tmp += ".tmp";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << v.dump(2);
  std::filesystem::rename(tmp, path);
}

// The words of a command, quotes removed (enough for the commands handled here).
std::vector<std::string> Words(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  bool in_word = false;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quote) {
      if (c == quote && quote == '\'' && i + 1 < command.size() && command[i + 1] == '\'') {
        word += c;  // '' inside a single-quoted literal is one quote
        ++i;
      } else if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == ' ') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

std::string ImageVersion(const std::filesystem::path& file) {
  std::string bytes = ReadAll(file);
  size_t at = bytes.find("orvak-image:");
  if (at == std::string::npos) return "";
  size_t end = bytes.find_first_of(std::string("\n\0", 2), at);
  std::string line = bytes.substr(at, end == std::string::npos ? std::string::npos : end - at);
  return line.substr(line.rfind(' ') + 1);
}

// PowerShell's -like: "*" any run, "?" one character, case-insensitive.
bool Like(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') return Like(text, pattern.substr(1)) || (!text.empty() && Like(text.substr(1), pattern));
  if (text.empty()) return false;
  const bool same = pattern[0] == '?' || orvak::EqualFoldAscii(text.substr(0, 1), pattern.substr(0, 1));
  return same && Like(text.substr(1), pattern.substr(1));
}

// A native program through the machine's search path; its exit status is not an error.
void RunNative(const std::string& program, std::vector<std::string> args, Reply& reply) {
  auto result = orvak::platform::RunProcess({.program = program, .args = std::move(args)});
  if (!result) {
    reply.err += program + " : The term '" + program + "' is not recognized as the name of a cmdlet, function, "
                 "script file, or operable program.\r\n";
    return;
  }
  reply.out += result->out;
  reply.err += result->err;
}

// The lines of a batch file, as cmd would run the few this machine knows.
void RunBatch(const std::string& path, const std::string& text, Reply& reply) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with('\r')) line.pop_back();
    auto words = Words(line);
    if (words.empty()) continue;
    const std::string verb = words[0];
    if (orvak::EqualFoldAscii(verb, "@echo") || orvak::EqualFoldAscii(verb, "rem")) continue;
    if (orvak::EqualFoldAscii(verb, "echo")) {
      const size_t text = line.find_first_not_of(' ') + 5;
      reply.out += (text < line.size() ? line.substr(text) : "") + "\r\n";
    } else if (orvak::EqualFoldAscii(verb, "sc") || orvak::EqualFoldAscii(verb, "sc.exe")) {
      RunNative("sc", {words.begin() + 1, words.end()}, reply);
    } else if (orvak::EqualFoldAscii(verb, "pause")) {
      // Under the shell runner nobody presses a key: the script would hang.
      reply.out += "Press any key to continue . . . ";
      reply.err += "fake powershell: " + path + " waits for a key (pause)\r\n";
      return;
    } else {
      reply.err += "'" + verb + "' is not recognized as an internal or external command,\r\n"
                   "operable program or batch file.\r\n";
    }
  }
}

// "powershell COMMAND": a nested shell running a batch file, regedit or sc.
bool HandleNested(const std::vector<std::string>& words, Reply& reply) {
  using orvak::EqualFoldAscii;
  // One quoted piece is parsed again by the inner shell: "C:\dir\'a b.bat'" names "C:\dir\a b.bat".
  auto inner = words.size() == 2 ? Words(words[1]) : std::vector<std::string>(words.begin() + 1, words.end());
  if (inner.empty()) return false;
  const std::string& program = inner[0];
  if (program.size() > 4 && EqualFoldAscii(program.substr(program.size() - 4), ".bat")) {
    bool exists = false;
    std::string text = ReadAll(orvak::platform::MapPath(program), &exists);
    if (!exists) {
      reply.err = program + " : The term '" + program + "' is not recognized as the name of a cmdlet, function, "
                  "script file, or operable program.\r\n";
    } else {
      RunBatch(program, text, reply);
    }
    return true;
  }
  if (EqualFoldAscii(program, "regedit.exe") && inner.size() == 3 && EqualFoldAscii(inner[1], "/s")) {
    if (!std::filesystem::is_regular_file(orvak::platform::MapPath(inner[2]))) {
      reply.err = "regedit: Cannot import " + inner[2] + ": Error opening the file.\r\n";
    }
    return true;
  }
  if (EqualFoldAscii(program, "sc.exe")) {
    RunNative("sc", {inner.begin() + 1, inner.end()}, reply);
    return true;
  }
  return false;
}

// Handles `command` when it is one of the machine-changing commands; false otherwise.
bool Handle(const Value& scenario, const std::string& command, Reply& reply) {
  using orvak::EqualFoldAscii;
  auto words = Words(command);
  if (words.empty()) return false;
  const std::string verb = words[0];
  reply = Reply{.err = ""};

  if (HasAnswer(scenario, command)) return false;
  if (EqualFoldAscii(verb, "powershell") && words.size() >= 2) return HandleNested(words, reply);

  const std::string kServices = "(Get-Service | Where-Object{$_.Name -like \"";
  const std::string kCount = "\"} | measure-object -line).Lines";
  if (command.starts_with(kServices) && command.ends_with(kCount) && command.size() >= kServices.size() + kCount.size()) {
    const std::string pattern = command.substr(kServices.size(), command.size() - kServices.size() - kCount.size());
    int count = 0;
    for (const auto& s : LoadRecords("services.json")) count += Like(s.value("Name", ""), pattern) ? 1 : 0;
    reply.out = std::to_string(count) + "\r\n";
    return true;
  }

  const std::string kStop = "Get-Process | Where-Object {$_.ProcessName -like '";
  if (command.starts_with(kStop) && command.ends_with("'} | Stop-Process")) {
    std::string pattern = command.substr(kStop.size(), command.size() - kStop.size() - 17);
    Value kept = Value::array();
    for (const auto& p : LoadRecords("processes.json")) {
      std::string name = p.value("Name", "");
      if (name.size() > 4 && EqualFoldAscii(name.substr(name.size() - 4), ".exe")) name.resize(name.size() - 4);
      const bool prefix = pattern.ends_with('*') &&
                          EqualFoldAscii(name.substr(0, pattern.size() - 1), pattern.substr(0, pattern.size() - 1));
      if (!(prefix || EqualFoldAscii(name, pattern))) {
        kept.push_back(p);
      } else if (p.value("AccessDenied", false)) {
        kept.push_back(p);
        reply.err += "Stop-Process : Cannot stop process \"" + name + " (" + std::to_string(p.value("ProcessId", 0)) +
                     ")\" because of the following error: Access is denied\r\n";
      }
    }
    SaveRecords("processes.json", kept);
    return true;
  }

  // The call operator on a quoted path: a native program's exit status is not an error.
  if (verb == "&" && words.size() >= 2) {
    std::vector<std::string> args(words.begin() + 2, words.end());
    auto result = orvak::platform::RunProcess({.program = words[1], .args = args});
    if (!result) {
      reply.err = "& : The term '" + words[1] + "' is not recognized as the name of a cmdlet, function, script "
                  "file, or operable program.\r\n";
    } else {
      reply.out = result->out;
      reply.err = result->err;
    }
    return true;
  }

  if (EqualFoldAscii(verb, "Start-Process") && words.size() >= 2) {
    std::vector<std::string> args;
    for (size_t i = 2; i < words.size(); ++i) {
      if (EqualFoldAscii(words[i], "-Wait")) continue;
      if (EqualFoldAscii(words[i], "-ArgumentList")) continue;
      // A quoted list ('/quiet','/L*v','x') arrives as one word joined by commas.
      std::string w = words[i];
      size_t start = 0;
      for (size_t comma = w.find(','); ; comma = w.find(',', start)) {
        args.push_back(w.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    // Start-Process joins the items with single spaces into one command line, which the
    // program splits as Windows programs do: spaces separate, double quotes group.
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    args = orvak::testing::CommandWords(line);
    auto result = orvak::platform::RunProcess({.program = words[1], .args = args});
    if (!result) {
      reply.err = "Start-Process : This command cannot be run due to the error: " + result.error().text() + "\r\n";
    }
    return true;
  }

  const std::string kVersion = "[System.Diagnostics.FileVersionInfo]::GetVersionInfo('";
  if (command.starts_with(kVersion) && command.ends_with("').FileVersion")) {
    std::string path = command.substr(kVersion.size(), command.size() - kVersion.size() - 14);
    auto host = orvak::platform::MapPath(path);
    if (!std::filesystem::exists(host)) {
      reply.err = "Exception calling \"GetVersionInfo\" with \"1\" argument(s): \"" + path + "\"\r\n";
    } else {
      reply.out = ImageVersion(host) + "\r\n";
    }
    return true;
  }
  return false;
}

#ifndef ORVAK_FAKE_POWERSHELL_CODE_PAGES
std::string FromConsole(std::string bytes) { return bytes; }
std::string ToConsole(std::string text) { return text; }
void UseUtf8Output() {}
#endif

void Put(FILE* stream, const std::string& text) {
  const std::string bytes = ToConsole(text);
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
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
    line = FromConsole(line);
    if (line == orvak::shell::kStartLine.substr(0, orvak::shell::kStartLine.size() - 2)) {
      UseUtf8Output();
      continue;
    }
    if (line == "exit") {
      Record(Value{{"event", "exit"}});
      return 0;
    }
    if (auto marker = orvak::shell::ParseMarkerLine(line)) {
      Put(stdout, orvak::shell::MarkerTail(*marker));
      Put(stderr, orvak::shell::MarkerTail(*marker));
      continue;
    }
    const std::string command = orvak::shell::CommandOfLine(line);
    Record(Value{{"event", "command"}, {"text", command}});
    const Value scenario = Scenario();
    Reply reply;
    if (!Handle(scenario, command, reply)) reply = Lookup(scenario, command);
    if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));

    // Error text first, then the whole output: a reader that drains one stream before
    // the other stalls on large texts, as it would with the real shell.
    Put(stderr, reply.err);
    Put(stdout, reply.out);
    Record(Value{{"event", "answered"}, {"text", command}});
  }
  return 0;
}
