/*
 * Brings a folder under this process's user alone on POSIX. ProtectFolder replaces a link or file
 * standing at the path, makes the folder, takes ownership and sets mode 0700 through an open
 * descriptor, then hands that descriptor to CheckEntries. CheckEntries walks the contents relative
 * to their parent descriptor. It deletes links, entries of other uids and multiply-named files
 * through RemoveTree, and strips group and other bits from everything else. CheckOwner is a
 * separate lstat test that trusts only the effective uid.
 */
#include "platform/protected_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/remove_tree.h"

namespace orvak::platform {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

// The reason is picked in the caller's order, link first and then owner; anything else reaching
// here is a regular file with several names, e.g. st_nlink 2 gives "a file with 2 names".
std::string Describe(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "a link";
  if (info.st_uid != ::geteuid()) return "owned by another account (uid " + std::to_string(info.st_uid) + ")";
  return "a file with " + std::to_string(info.st_nlink) + " names";
}

// Checks what the folder open as `dir` holds; takes the descriptor.
void CheckEntries(int dir, const fs::path& shown, std::vector<std::string>& found) {
  DIR* stream = ::fdopendir(dir);
  if (stream == nullptr) {
    ::close(dir);
    return;
  }
  // Names are collected before anything is removed or entered, so deletions do not disturb the
  // readdir stream.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  const int fd = ::dirfd(stream);
  for (const auto& name : names) {
    struct stat info {};
    // An entry that vanished or cannot be examined is skipped without a log line.
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool foreign = S_ISLNK(info.st_mode) || info.st_uid != ::geteuid() ||
                         (S_ISREG(info.st_mode) && info.st_nlink > 1);
    if (foreign) {
      std::string line = "removed " + (shown / name).string() + ": " + Describe(info);
      // Below a folder of ours: the entry goes as itself, a link as a link.
      if (auto err = RemoveTree(shown / name)) line += " (" + err->text() + ")";
      found.push_back(std::move(line));
      continue;
    }
    // Files are written readable by all; inside this folder they need not be. Tightened
    // quietly, since every write makes them so again.
    if (info.st_mode & kOthersBits) ::fchmodat(fd, name.c_str(), info.st_mode & 0700, 0);
    // Masking with 0700 keeps only the owner's bits, e.g. 0644 becomes 0600 and a sub-folder at
    // 0755 becomes 0700 before it is walked.
    if (S_ISDIR(info.st_mode)) {
      // O_NOFOLLOW from the same descriptor means a folder swapped for a link after fstatat fails
      // to open and is not walked.
      int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) CheckEntries(sub, shown / name, found);
    }
  }
  ::closedir(stream);
}

}  // namespace

// lstat examines a link itself, and only the effective uid is accepted here, so any other uid is
// an error.
MaybeError CheckOwner(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return Error("cannot read the owner of " + path.string() + ": " + std::strerror(errno));
  }
  if (info.st_uid == ::geteuid()) return std::nullopt;
  return Error(path.string() + " is owned by another account (uid " + std::to_string(info.st_uid) + ")");
}

Result<std::vector<std::string>> ProtectFolder(const fs::path& folder) {
  std::vector<std::string> found;
  // A trailing separator leaves no filename after normalizing, e.g. "a/b/" becomes "a/b", so the
  // steps below act on the folder itself.
  const fs::path target = folder.lexically_normal().has_filename() ? folder.lexically_normal()
                                                                   : folder.lexically_normal().parent_path();
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  struct stat info {};
  if (::lstat(target.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    found.push_back("removed " + target.string() + ": " + (S_ISLNK(info.st_mode) ? "a link" : "not a folder"));
    if (auto err = RemoveTree(target)) return Fail("cannot protect " + target.string() + ": " + err->text());
  }
  if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail("cannot protect " + target.string() + ": mkdir: " + std::strerror(errno));
  }
  // O_NOFOLLOW makes this fail if a link took the folder's place after the lstat above; every
  // later step uses this descriptor.
  int dir = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return Fail("cannot protect " + target.string() + ": " + std::strerror(errno));
  if (::fstat(dir, &info) != 0) {
    int e = errno;
    ::close(dir);
    return Fail("cannot protect " + target.string() + ": " + std::strerror(e));
  }
  if (info.st_uid != ::geteuid()) {
    if (::fchown(dir, ::geteuid(), ::getegid()) != 0) {
      int e = errno;
      ::close(dir);
      return Fail("cannot protect " + target.string() + ": owned by uid " + std::to_string(info.st_uid) + ": " +
                  std::strerror(e));
    }
    found.push_back("took " + target.string() + " over from uid " + std::to_string(info.st_uid));
  }
  // All permission bits are compared, setuid, setgid and sticky included: 0755 is reset and
  // logged, while 01700 is reset silently because no group or other bit was set.
  if ((info.st_mode & 07777) != 0700) {
    if (::fchmod(dir, 0700) != 0) {
      int e = errno;
      ::close(dir);
      return Fail("cannot protect " + target.string() + ": " + std::strerror(e));
    }
    if (info.st_mode & kOthersBits) found.push_back("tightened " + target.string() + ": others could use it");
  }
  // CheckEntries takes over the descriptor and closes it.
  CheckEntries(dir, target, found);
  return found;
}

}  // namespace orvak::platform
