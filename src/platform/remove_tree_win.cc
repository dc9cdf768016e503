#include "platform/remove_tree.h"

#include <windows.h>

#include <string>
#include <vector>

#include "platform/win_text.h"

namespace orvak::platform {
namespace {

namespace fs = std::filesystem;

void Note(MaybeError& first, const std::wstring& path, DWORD code) {
  if (!first) first = Error("remove " + Narrow(path) + ": " + SystemErrorText(code));
}

bool Missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

void RemoveEntry(const std::wstring& path, MaybeError& first) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (DWORD code = ::GetLastError(); !Missing(code)) Note(first, path, code);
    return;
  }
  const bool link = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
  if (!link && (attributes & FILE_ATTRIBUTE_READONLY)) {
    ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // A file symbolic link goes as itself.
    if (!::DeleteFileW(path.c_str())) {
      if (DWORD code = ::GetLastError(); !Missing(code)) Note(first, path, code);
    }
    return;
  }
  if (!link) {
    // The folder itself, not what a link would lead to, held open without delete sharing while
    // its entries go: nobody can rename it away and put a junction in its place meanwhile.
    OwnedHandle held(::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (held && ::GetFileInformationByHandle(held.get(), &info) &&
        !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      std::vector<std::wstring> names;
      WIN32_FIND_DATAW found{};
      HANDLE search = ::FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                         nullptr, 0);
      if (search != INVALID_HANDLE_VALUE) {
        do {
          std::wstring name = found.cFileName;
          if (name != L"." && name != L"..") names.push_back(std::move(name));
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
      }
      for (const auto& name : names) RemoveEntry(path + L"\\" + name, first);
    }
  }
  // A junction, mount point or folder symbolic link: RemoveDirectoryW removes the link only.
  if (!::RemoveDirectoryW(path.c_str())) {
    if (DWORD code = ::GetLastError(); !Missing(code)) Note(first, path, code);
  }
}

}  // namespace

MaybeError RemoveTree(const fs::path& path) {
  std::wstring target = fs::path(path).make_preferred().wstring();
  while (target.size() > 3 && (target.back() == L'\\' || target.back() == L'/')) target.pop_back();
  MaybeError first;
  RemoveEntry(target, first);
  return first;
}

}  // namespace orvak::platform
