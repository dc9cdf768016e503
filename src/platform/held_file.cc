/*
 * Implements the platform-neutral side of HeldFile. Each platform supplies OpenNew, WriteNative,
 * ReopenForReading, ReadThrough, SameFileAtPath and CloseAndDelete. The calls go in order: Create
 * or CreateAt, then Write while hashing every byte that reached the file, then Seal, which reopens
 * the file and compares a fresh hash of its content with the running one. Check and CopyTo then
 * require that seal, and Remove or the destructor ends it all. `removed_` and `sealed_digest_` are
 * the state that gates each step.
 */
#include "platform/held_file.h"

#include "base/uuid.h"
#include "platform/files.h"

namespace orvak::platform {

HeldFile::HeldFile(NativePtr native, std::filesystem::path path)
    : native_(std::move(native)), path_(std::move(path)) {}

Result<std::unique_ptr<HeldFile>> HeldFile::Create(const std::filesystem::path& folder, std::string_view prefix,
                                                   std::string_view suffix) {
  // Eight random bytes give the sixteen hex digits of the name.
  unsigned char random[8];
  if (auto err = RandomBytes(random, sizeof random)) return std::unexpected(*err);
  return CreateAt(folder / (std::string(prefix) + HexLower(random, sizeof random) + std::string(suffix)));
}

Result<std::unique_ptr<HeldFile>> HeldFile::CreateAt(const std::filesystem::path& path) {
  auto native = OpenNew(path);
  if (!native) return std::unexpected(native.error());
  return std::unique_ptr<HeldFile>(new HeldFile(std::move(*native), path));
}

HeldFile::~HeldFile() { (void)Remove(); }

MaybeError HeldFile::Write(std::string_view data, size_t* written) {
  if (written != nullptr) *written = 0;
  // Writing stops once the file is sealed or removed, so the sealed hash stays final.
  if (removed_ || !sealed_digest_.empty()) return Error("write " + path_.string() + ": the file is sealed");
  size_t done = 0;
  auto err = WriteNative(data, &done);
  // Only the bytes that reached the file are hashed and counted, so after a partial write the
  // running hash still matches what is on disk.
  written_digest_.Update(data.substr(0, done));
  written_size_ += done;
  if (written != nullptr) *written = done;
  return err;
}

MaybeError HeldFile::Digest(std::string& out) {
  Sha256Stream digest;
  uint64_t size = 0;
  if (auto err = ReadThrough([&](std::string_view piece) {
        digest.Update(piece);
        size += piece.size();
      })) {
    return err;
  }
  // A size mismatch yields an empty string. That never equals a SHA-256 hex digest, so Seal and
  // Check then report a change.
  out = size == written_size_ ? digest.Hex() : "";
  return std::nullopt;
}

MaybeError HeldFile::Seal() {
  if (removed_) return Error("seal " + path_.string() + ": the file is gone");
  // Sealing twice does nothing more.
  if (!sealed_digest_.empty()) return std::nullopt;
  // The reopen comes first, so the content is hashed through the read-only open that stays held
  // afterwards.
  if (auto err = ReopenForReading()) return err;
  std::string now;
  if (auto err = Digest(now)) return err;
  if (now != written_digest_.Hex()) return Error(path_.string() + " changed while it was written");
  sealed_digest_ = now;
  return std::nullopt;
}

MaybeError HeldFile::Check() {
  if (sealed_digest_.empty() || removed_) return Error(path_.string() + " is not sealed");
  // The name is checked before the content, so the content hash belongs to the file the name still
  // leads to.
  if (auto err = SameFileAtPath()) return err;
  std::string now;
  if (auto err = Digest(now)) return err;
  if (now != sealed_digest_) return Error(path_.string() + " changed after it was checked");
  return std::nullopt;
}

MaybeError HeldFile::CopyTo(const std::filesystem::path& destination) {
  if (sealed_digest_.empty() || removed_) return Error(path_.string() + " is not sealed");
  std::string content;
  content.reserve(written_size_);
  // The content is read once into memory. The same bytes are hashed and written, so nothing can
  // change between the comparison and the copy.
  if (auto err = ReadThrough([&](std::string_view piece) { content.append(piece); })) return err;
  if (Sha256Hex(content) != sealed_digest_) return Error(path_.string() + " changed after it was checked");
  return WriteFileAtomic(destination, content);
}

MaybeError HeldFile::Remove() {
  if (removed_) return std::nullopt;
  // The flag is set before the deletion, so a later call returns without error even if this one
  // failed, and the destructor does not retry.
  removed_ = true;
  return CloseAndDelete();
}

}  // namespace orvak::platform
