/*
 * Serves the registry interface from a JSON file on POSIX. Each OpenLocalMachine call reads the
 * file into a fresh tree of Nodes keyed by upper-cased name, so a key shows the file as it was
 * when opened. Keys handed out point into that tree and keep all of it alive through a shared_ptr
 * that aliases the root. Values stay as JSON until Typed settles their registry type, which
 * GetString and GetInteger then check.
 */
#include "platform/registry.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

#include "base/json.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/sim_machine.h"

namespace orvak::platform {

// One key of a loaded registry file. Children are owned by their parent; a key handed
// out shares ownership of the whole tree.
struct RegistryKey::Node {
  std::string name;
  json::Value values = json::Value::object();
  // Keying by upper case gives case-insensitive lookup and the listing order; the child keeps the
  // spelling first seen.
  std::map<std::string, std::unique_ptr<Node>> children;  // by upper-case name
};

namespace {

// Worded as the Windows message for a missing file, and returned for missing keys and values
// alike.
constexpr char kNotFound[] = "The system cannot find the file specified.";
constexpr char kUnexpectedType[] = "unexpected key value type";

using Node = RegistryKey::Node;

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('\\', pos);
    if (next == std::string_view::npos) next = path.size();
    // Empty parts are dropped, e.g. "SOFTWARE\\\\X\\" gives SOFTWARE and X; an empty path gives no
    // parts, which is the root.
    if (next > pos) parts.emplace_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return parts;
}

Node* Child(Node& parent, const std::string& name) {
  // Missing keys are created on the way, which is how every prefix of a listed path becomes a key.
  auto& slot = parent.children[Upper(name)];
  if (!slot) {
    slot = std::make_unique<Node>();
    slot->name = name;
  }
  return slot.get();
}

Result<std::shared_ptr<Node>> LoadTree() {
  auto root = std::make_shared<Node>();
  auto file = MachineDir() / "registry.json";
  if (!std::filesystem::exists(file)) return root;
  auto text = ReadFile(file);
  if (!text) return std::unexpected(text.error());
  auto doc = json::Parse(*text);
  if (!doc) return Fail("registry: " + doc.error().text());
  if (!doc->is_object()) return Fail("registry: the file must hold an object of keys");
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    Node* node = root.get();
    for (const auto& part : SplitPath(it.key())) node = Child(*node, part);
    if (!it.value().is_object()) return Fail("registry: the values of \"" + it.key() + "\" must be an object");
    // A key listed twice, even in different case, merges its values; a later value of the same
    // name replaces the earlier.
    for (auto v = it.value().begin(); v != it.value().end(); ++v) node->values[v.key()] = v.value();
  }
  return root;
}

const json::Value* FindValue(const Node& node, std::string_view name) { return json::FindMember(node.values, name); }

// The type name and data of a stored value.
std::pair<std::string, json::Value> Typed(const json::Value& v) {
  if (v.is_string()) return {"REG_SZ", v};
  if (v.is_array()) return {"REG_MULTI_SZ", v};
  // Plain integers are REG_DWORD up to 0xFFFFFFFF: 5120 is a DWORD, while 4294967296 and any
  // negative number are a QWORD.
  if (v.is_number_unsigned() || v.is_number_integer()) {
    bool dword = v.is_number_unsigned() ? v.get<uint64_t>() <= 0xFFFFFFFFu
                                         : v.get<int64_t>() >= 0 && v.get<int64_t>() <= 0xFFFFFFFF;
    return {dword ? "REG_DWORD" : "REG_QWORD", v};
  }
  if (v.is_object()) {
    const json::Value* type = json::FindMember(v, "type");
    const json::Value* data = json::FindMember(v, "data");
    if (type != nullptr && type->is_string() && data != nullptr) return {type->get<std::string>(), *data};
  }
  // Anything else gets an empty type, which both getters refuse.
  return {"", v};
}

}  // namespace

RegistryKey::RegistryKey(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

Result<RegistryKey> RegistryKey::OpenLocalMachine(std::string_view path, RegistryView view) {
  auto tree = LoadTree();
  if (!tree) return std::unexpected(tree.error());
  std::vector<std::string> parts = SplitPath(path);
  // Only the 32-bit view redirects, and only once: "SOFTWARE\\X" becomes
  // "SOFTWARE\\Wow6432Node\\X", while a path already naming Wow6432Node stays as written.
  if (view == RegistryView::k32Bit && !parts.empty() && EqualFoldAscii(parts[0], "SOFTWARE") &&
      !(parts.size() > 1 && EqualFoldAscii(parts[1], "Wow6432Node"))) {
    parts.insert(parts.begin() + 1, "Wow6432Node");
  }
  const Node* node = tree->get();
  for (const auto& part : parts) {
    auto it = node->children.find(Upper(part));
    if (it == node->children.end()) return Fail(kNotFound);
    node = it->second.get();
  }
  // The handle shares ownership of the whole tree.
  std::shared_ptr<const Node> handle(*tree, node);
  return RegistryKey(std::move(handle));
}

Result<std::vector<std::string>> RegistryKey::SubKeyNames() const {
  std::vector<std::string> names;
  for (const auto& [upper, child] : node_->children) names.push_back(child->name);  // map order: by upper case
  return names;
}

Result<RegistryKey> RegistryKey::OpenSubKey(std::string_view name) const {
  if (name.find('\\') != std::string_view::npos) {
    const Node* node = node_.get();
    for (const auto& part : SplitPath(name)) {
      auto it = node->children.find(Upper(part));
      if (it == node->children.end()) return Fail(kNotFound);
      node = it->second.get();
    }
    // A path walks down from this key one part at a time; no 32-bit redirect is applied to
    // subkeys.
    return RegistryKey(std::shared_ptr<const Node>(node_, node));
  }
  auto it = node_->children.find(Upper(name));
  if (it == node_->children.end()) return Fail(kNotFound);
  return RegistryKey(std::shared_ptr<const Node>(node_, it->second.get()));
}

Result<std::string> RegistryKey::GetString(std::string_view name) const {
  const json::Value* v = FindValue(*node_, name);
  if (v == nullptr) return Fail(kNotFound);
  auto [type, data] = Typed(*v);
  // REG_EXPAND_SZ only comes from the typed object form, and its data must be a JSON string.
  if ((type != "REG_SZ" && type != "REG_EXPAND_SZ") || !data.is_string()) return Fail(kUnexpectedType);
  return data.get<std::string>();
}

Result<uint64_t> RegistryKey::GetInteger(std::string_view name) const {
  const json::Value* v = FindValue(*node_, name);
  if (v == nullptr) return Fail(kNotFound);
  auto [type, data] = Typed(*v);
  if (type != "REG_DWORD" && type != "REG_QWORD") return Fail(kUnexpectedType);
  uint64_t out = 0;
  // The bound passed on follows the type: 0xFFFFFFFF for REG_DWORD, the full 64 bits for
  // REG_QWORD.
  uint64_t max = type == "REG_DWORD" ? 0xFFFFFFFFu : UINT64_MAX;
  if (json::DecodeUnsigned(data, max, out)) return Fail(kUnexpectedType);
  return out;
}

}  // namespace orvak::platform
