/*
 * Gives a folder on Windows an access list that admits only SYSTEM and Administrators, and removes
 * anything inside that could let another account reach in. ProtectFolder trims the path and builds
 * the descriptor from kFolderSddl. It creates the folder with that descriptor, or opens the
 * existing one as itself and applies it through Apply, which writes the list and reads it back to
 * confirm it held. CheckEntries then walks the contents by path, deleting links, entries with
 * untrusted owners and multiply-named files, and applying the same descriptor to everything else.
 * TrustedOwner decides which owners are accepted, both in the walk and in CheckOwner.
 */
#include "platform/protected_folder.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "platform/remove_tree.h"
#include "platform/win_text.h"

namespace orvak::platform {
namespace {

namespace fs = std::filesystem;

// Owner Administrators; full control for SYSTEM and Administrators only, inherited by
// everything below; nothing from the parent (P).
constexpr wchar_t kFolderSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

struct LocalDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalDeleter>;

Result<LocalPtr> FolderDescriptor() {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1, &sd, nullptr)) {
    return Fail(LastError("security descriptor"));
  }
  return LocalPtr(sd);
}

// This process's own account (SYSTEM in service): what it made is its own.
LocalPtr OwnUser() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  OwnedHandle held(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The size comes from the first GetTokenInformation call, made without a buffer only to learn
  // it; if the token cannot be read, the result is null and only SYSTEM and Administrators count
  // as trusted.
  LocalPtr buffer(::LocalAlloc(LPTR, size));
  if (!buffer || !::GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) return nullptr;
  return buffer;
}

bool TrustedOwner(PSID owner) {
  // Looked up once, on the first call, and kept for the life of the process.
  static LocalPtr own = OwnUser();
  // A missing owner, as when reading the security information failed, counts as untrusted, so such
  // an entry is treated as foreign.
  if (owner == nullptr) return false;
  if (::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) return true;
  return own && ::EqualSid(owner, static_cast<TOKEN_USER*>(own.get())->User.Sid);
}

// Whether the access list grants access to nobody but SYSTEM, Administrators and this account.
bool OnlyTrustedMayEnter(PACL dacl) {
  if (dacl == nullptr) return false;  // no list at all: everyone may
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return false;
    auto* header = static_cast<ACE_HEADER*>(ace);
    // Only allow entries are judged, and deny and other entry types never fail the list; one allow
    // entry for any other account fails it.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (!TrustedOwner(reinterpret_cast<PSID>(&allowed->SidStart))) return false;
  }
  return true;
}

// FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself rather than its target, and
// FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened; no delete sharing is granted while the
// handle is open.
OwnedHandle OpenAsItself(const std::wstring& path, DWORD access) {
  return OwnedHandle(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// The access list of `sd` on the open object, protected; the owner only where it is not
// trusted already.
DWORD Apply(HANDLE object, PSECURITY_DESCRIPTOR sd, PSID current_owner) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  ::GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  // PROTECTED_DACL_SECURITY_INFORMATION cuts inheritance from the parent, so only the two entries
  // of kFolderSddl remain.
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  // The owner is rewritten only when the current one is untrusted; an entry owned by this account,
  // SYSTEM or Administrators keeps its owner.
  if (!TrustedOwner(current_owner)) what |= OWNER_SECURITY_INFORMATION;
  DWORD code = ::SetSecurityInfo(object, SE_FILE_OBJECT, what, owner, nullptr, dacl, nullptr);
  if (code == ERROR_SUCCESS) {
    // Read back: a file system that keeps no access lists may accept the call and drop them.
    PACL now = nullptr;
    PSECURITY_DESCRIPTOR back = nullptr;
    code = ::GetSecurityInfo(object, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &now, nullptr, &back);
    if (code != ERROR_SUCCESS) return code;
    LocalPtr held(back);
    // ERROR_INVALID_SECURITY_DESCR marks a list that was accepted but did not hold; ProtectFolder
    // logs it instead of failing.
    if (!OnlyTrustedMayEnter(now)) code = ERROR_INVALID_SECURITY_DESCR;
  }
  return code;
}

void CheckEntries(const std::wstring& folder, PSECURITY_DESCRIPTOR sd, std::vector<std::string>& found) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data{};
  HANDLE search = ::FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(std::move(name));
  } while (::FindNextFileW(search, &data));
  ::FindClose(search);

  for (const auto& name : names) {
    const std::wstring path = folder + L"\\" + name;
    // Opening needs WRITE_DAC and WRITE_OWNER; an entry that cannot be opened this way or
    // described is passed over without a log line.
    OwnedHandle entry = OpenAsItself(path, READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!entry || !::GetFileInformationByHandle(entry.get(), &info)) continue;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR held = nullptr;
    ::GetSecurityInfo(entry.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &held);
    LocalPtr held_owner(held);
    const bool folder_entry = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    std::string why;
    // A reparse point is removed as a link even when its owner is trusted, and the hard-link count
    // is asked only of files.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      why = "a link";
    } else if (!TrustedOwner(owner)) {
      why = "owned by another account";
    } else if (!folder_entry && info.nNumberOfLinks > 1) {
      why = "a file with " + std::to_string(info.nNumberOfLinks) + " names";
    }
    if (!why.empty()) {
      // The handle shares no delete access, so it is closed first, or RemoveTree's removal would
      // be refused.
      entry.Reset();
      std::string line = "removed " + Narrow(path) + ": " + why;
      if (auto err = RemoveTree(fs::path(path))) line += " (" + err->text() + ")";
      found.push_back(std::move(line));
      continue;
    }
    // Any Apply failure, not only a list that did not hold, is logged with this line and the walk
    // goes on.
    if (Apply(entry.get(), sd, owner) != ERROR_SUCCESS) {
      found.push_back("could not close " + Narrow(path) + " to others: its access list did not hold");
    }
    // Sub-folders are walked by path after their own list is set.
    if (folder_entry) CheckEntries(path, sd, found);
  }
}

}  // namespace

MaybeError CheckOwner(const fs::path& path) {
  const std::wstring wide = fs::path(path).make_preferred().wstring();
  OwnedHandle entry = OpenAsItself(wide, READ_CONTROL);
  if (!entry) {
    const DWORD code = ::GetLastError();
    // A missing last part or a missing parent both mean nothing is there, which is no error.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return Error("cannot read the owner of " + Narrow(wide) + ": " + SystemErrorText(code));
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR held = nullptr;
  const DWORD code =
      ::GetSecurityInfo(entry.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &held);
  LocalPtr held_owner(held);
  if (code != ERROR_SUCCESS) return Error("cannot read the owner of " + Narrow(wide) + ": " + SystemErrorText(code));
  if (TrustedOwner(owner)) return std::nullopt;
  std::string who = "unknown";
  wchar_t* text = nullptr;
  if (owner != nullptr && ::ConvertSidToStringSidW(owner, &text)) {
    who = Narrow(text);
    ::LocalFree(text);
  }
  return Error(Narrow(wide) + " is owned by another account (" + who + ")");
}

Result<std::vector<std::string>> ProtectFolder(const fs::path& folder) {
  std::vector<std::string> found;
  std::wstring target = fs::path(folder).make_preferred().wstring();
  while (target.size() > 3 && target.back() == L'\\') target.pop_back();
  const std::string shown = Narrow(target);
  auto sd = FolderDescriptor();
  if (!sd) return std::unexpected(sd.error());

  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  DWORD attributes = ::GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & FILE_ATTRIBUTE_DIRECTORY))) {
    found.push_back("removed " + shown + ": " + ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? "a link" : "not a folder"));
    if (auto err = RemoveTree(fs::path(target))) return Fail("cannot protect " + shown + ": " + err->text());
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  // A newly created folder already carries the descriptor and is empty, so no walk follows.
  if (::CreateDirectoryW(target.c_str(), &sa)) return found;
  if (::GetLastError() != ERROR_ALREADY_EXISTS) return Fail(LastError("cannot protect " + shown));

  // Held without delete sharing while it is repaired: it cannot be swapped for a link meanwhile.
  OwnedHandle dir = OpenAsItself(target, READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!dir || !::GetFileInformationByHandle(dir.get(), &info)) return Fail(LastError("cannot protect " + shown));
  // The attribute check above went by path; this one reads the opened handle, so a link put in
  // place between the two is caught here.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Fail("cannot protect " + shown + ": it became a link");
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR held = nullptr;
  ::GetSecurityInfo(dir.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &held);
  LocalPtr held_owner(held);
  if (DWORD code = Apply(dir.get(), sd->get(), owner); code == ERROR_INVALID_SECURITY_DESCR) {
    // Accepted but not kept (Wine keeps no access list it is given for an existing folder):
    // said in the log, never silent.
    found.push_back("could not close " + shown + " to others: its access list did not hold");
  } else if (code != ERROR_SUCCESS) {
    return Fail("cannot protect " + shown + ": " + SystemErrorText(code));
  }
  // The handle on the folder stays open until return, so the folder stays held through the walk.
  CheckEntries(target, sd->get(), found);
  return found;
}

}  // namespace orvak::platform
