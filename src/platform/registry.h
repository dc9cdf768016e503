#pragma once

// Read access to the machine's registry under HKEY_LOCAL_MACHINE.
//
// POSIX stand-in: the file $ORVAK_SIM_ROOT/machine/registry.json, one JSON object that maps
// key paths (relative to HKEY_LOCAL_MACHINE, backslash-separated) to the key's values:
//
//   {
//     "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{7A1B-..}": {
//       "DisplayName": "Foo",                                  REG_SZ
//       "EstimatedSize": 5120,                                 REG_DWORD (REG_QWORD when
//                                                              above 32 bits)
//       "Tags": ["a", "b"],                                    REG_MULTI_SZ
//       "Path": {"type": "REG_EXPAND_SZ", "data": "%ProgramFiles%\\Foo"},
//       "Big": {"type": "REG_QWORD", "data": 7},
//       "Blob": {"type": "REG_BINARY", "data": "00ff10"}      hex bytes
//     },
//     "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall": {}
//   }
//
// Every prefix of a listed path is a key as well. Key paths and value names match without
// regard to case. Subkeys are listed in case-insensitive name order, as Windows lists
// them. The 32-bit view redirects "SOFTWARE\X" to "SOFTWARE\Wow6432Node\X"; the 64-bit view
// takes paths as written. A machine without the file has an empty registry.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvak::platform {

enum class RegistryView { k64Bit, k32Bit };

// An open key, read-only. Copies share the key.
class RegistryKey {
 public:
  // Opens HKEY_LOCAL_MACHINE\`path` in `view`.
  static Result<RegistryKey> OpenLocalMachine(std::string_view path, RegistryView view);

  // The names of the direct subkeys, in the registry's order.
  Result<std::vector<std::string>> SubKeyNames() const;
  Result<RegistryKey> OpenSubKey(std::string_view name) const;

  // A REG_SZ or REG_EXPAND_SZ value (not expanded). Missing values and other types are
  // errors.
  Result<std::string> GetString(std::string_view name) const;
  // A REG_DWORD or REG_QWORD value. Missing values and other types are errors.
  Result<uint64_t> GetInteger(std::string_view name) const;

  struct Node;

 private:
  explicit RegistryKey(std::shared_ptr<const Node> node);
  std::shared_ptr<const Node> node_;
};

}  // namespace orvak::platform
