/*
 * Wraps the Windows registry API. Each RegistryKey holds a shared Node that owns one open HKEY and
 * closes it when the last copy goes. OpenSubKey opens children relative to that handle with the
 * same 32- or 64-bit view. Values are read raw through Query and converted by GetString and
 * GetInteger.
 */
#include "platform/registry.h"

#include <cstring>
#include <vector>

#include "platform/win_text.h"

namespace orvak::platform {

struct RegistryKey::Node {
  HKEY key = nullptr;
  REGSAM view = 0;  // KEY_WOW64_64KEY or KEY_WOW64_32KEY, kept for subkeys
  ~Node() {
    if (key != nullptr) ::RegCloseKey(key);
  }
};

namespace {

constexpr char kUnexpectedType[] = "unexpected key value type";

Result<std::shared_ptr<const RegistryKey::Node>> Open(HKEY parent, std::string_view path, REGSAM view) {
  auto node = std::make_shared<RegistryKey::Node>();
  node->view = view;
  LSTATUS rc = ::RegOpenKeyExW(parent, Widen(path).c_str(), 0, KEY_READ | view, &node->key);
  if (rc != ERROR_SUCCESS) {
    // Cleared so the destructor does not close a handle that was never opened.
    node->key = nullptr;
    return Fail(SystemErrorText(static_cast<DWORD>(rc)));
  }
  return node;
}

// A value's type and raw data.
Result<std::pair<DWORD, std::vector<unsigned char>>> Query(HKEY key, std::string_view name) {
  std::wstring wide = Widen(name);
  // The first call learns the size and the second reads; if the value grew in between, the read
  // reports ERROR_MORE_DATA and the pair is retried, at most four times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0, size = 0;
    LSTATUS rc = ::RegQueryValueExW(key, wide.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return Fail(SystemErrorText(static_cast<DWORD>(rc)));
    std::vector<unsigned char> data(size);
    rc = ::RegQueryValueExW(key, wide.c_str(), nullptr, &type, data.data(), &size);
    if (rc == ERROR_MORE_DATA) continue;  // changed in between
    if (rc != ERROR_SUCCESS) return Fail(SystemErrorText(static_cast<DWORD>(rc)));
    data.resize(size);
    return std::make_pair(type, std::move(data));
  }
  return Fail(SystemErrorText(ERROR_MORE_DATA));
}

}  // namespace

RegistryKey::RegistryKey(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

Result<RegistryKey> RegistryKey::OpenLocalMachine(std::string_view path, RegistryView view) {
  auto node = Open(HKEY_LOCAL_MACHINE, path, view == RegistryView::k32Bit ? KEY_WOW64_32KEY : KEY_WOW64_64KEY);
  if (!node) return std::unexpected(node.error());
  return RegistryKey(std::move(*node));
}

Result<std::vector<std::string>> RegistryKey::SubKeyNames() const {
  DWORD count = 0, longest = 0;
  LSTATUS rc = ::RegQueryInfoKeyW(node_->key, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return Fail(SystemErrorText(static_cast<DWORD>(rc)));
  std::vector<std::string> names;
  // RegQueryInfoKeyW counts the longest name without its terminator, hence the extra place.
  std::wstring buffer(longest + 1, L'\0');
  for (DWORD i = 0;; ++i) {
    DWORD size = static_cast<DWORD>(buffer.size());
    rc = ::RegEnumKeyExW(node_->key, i, buffer.data(), &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_MORE_DATA) {  // a longer name arrived meanwhile
      buffer.resize(buffer.size() * 2 + 256);
      // The index is unsigned, so stepping back from 0 wraps, and the loop's increment brings it
      // back to 0; the same index is then asked again with the larger buffer.
      --i;
      continue;
    }
    if (rc != ERROR_SUCCESS) return Fail(SystemErrorText(static_cast<DWORD>(rc)));
    names.push_back(Narrow(std::wstring_view(buffer.data(), size)));
  }
  return names;
}

Result<RegistryKey> RegistryKey::OpenSubKey(std::string_view name) const {
  auto node = Open(node_->key, name, node_->view);
  if (!node) return std::unexpected(node.error());
  return RegistryKey(std::move(*node));
}

Result<std::string> RegistryKey::GetString(std::string_view name) const {
  auto value = Query(node_->key, name);
  if (!value) return std::unexpected(value.error());
  auto& [type, data] = *value;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return Fail(kUnexpectedType);
  // The stored text may or may not carry its terminator, and may have an odd size.
  std::wstring text(data.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
  // Text ends at the first NUL, which also removes the terminator when it was stored.
  if (size_t nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
  return Narrow(text);
}

Result<uint64_t> RegistryKey::GetInteger(std::string_view name) const {
  auto value = Query(node_->key, name);
  if (!value) return std::unexpected(value.error());
  auto& [type, data] = *value;
  // The size must match the type exactly; a REG_DWORD of any other length is refused.
  if (type == REG_DWORD && data.size() == 4) {
    uint32_t v = 0;
    std::memcpy(&v, data.data(), 4);
    return v;
  }
  if (type == REG_QWORD && data.size() == 8) {
    uint64_t v = 0;
    std::memcpy(&v, data.data(), 8);
    return v;
  }
  return Fail(kUnexpectedType);
}

}  // namespace orvak::platform
