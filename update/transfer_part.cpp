#include "update/transfer_part.h"

#include <charconv>
#include <exception>
#include <system_error>

#include "update/manifest.h"

namespace update::parts {
namespace {

// A note is three short lines; anything longer is not one of ours.
constexpr std::int64_t kMaxNoteBytes = 4096;

// The line at `at` up to its line break, moving `at` past it; nullopt when no break follows.
std::optional<std::string_view> Line(std::string_view text, std::size_t& at) {
  const std::size_t end = text.find('\n', at);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(at, end - at);
  at = end + 1;
  return line;
}

std::optional<std::string> ReadNote(const std::string& path) {
  try {
    const auto file = platform::FileStream::OpenOwn(path, platform::fmOpenRead);
    if (!file) return std::nullopt;
    const std::int64_t size = file->Size();
    if (size > kMaxNoteBytes) return std::nullopt;
    std::string text(static_cast<std::size_t>(size), '\0');
    file->ReadBuffer(text.data(), size);
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string NoteText(const PartNote& note) {
  return note.key + "\n" + std::to_string(note.length) + "\n" + note.validator + "\n";
}

std::optional<PartNote> ParseNote(std::string_view text) {
  std::size_t at = 0;
  const auto key = Line(text, at);
  const auto length = Line(text, at);
  const auto validator = Line(text, at);
  if (!key || !length || !validator || at != text.size()) return std::nullopt;
  if (key->empty() || validator->empty() || HasControlCharacters(*key) ||
      HasControlCharacters(*validator))
    return std::nullopt;
  // Digits only, no sign, no leading zero: one length, one way of writing it.
  if (length->empty() || length->front() == '0' ||
      length->find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  PartNote note;
  const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(),
                                            note.length);
  if (error != std::errc() || end != length->data() + length->size()) return std::nullopt;
  note.key = *key;
  note.validator = *validator;
  return note;
}

std::string RangeValidator(const std::string& etag, const std::string& last_modified) {
  if (!etag.empty() && etag.rfind("W/", 0) != 0) return etag;
  return last_modified;
}

std::string PartPath(const std::string& file_name) { return file_name + ".part"; }
std::string NotePath(const std::string& file_name) { return file_name + ".part.info"; }

void DropPart(const std::string& file_name) noexcept {
  try {
    platform::DeleteFile(PartPath(file_name));
    platform::DeleteFile(NotePath(file_name));
  } catch (...) {
  }
}

std::unique_ptr<platform::FileStream> TakePart(const std::string& file_name,
                                               const PartNote& wanted, std::string& temporary) {
  const std::string part = PartPath(file_name);
  const std::optional<std::string> note = ReadNote(NotePath(file_name));
  const std::optional<PartNote> described = note ? ParseNote(*note) : std::nullopt;
  const bool wanted_part = described && *described == wanted;
  // A look before moving anything: only a file that is ours is worth taking.
  if (!wanted_part || !platform::FileStream::OpenOwn(part, platform::fmOpenRead)) {
    DropPart(file_name);
    return nullptr;
  }
  platform::DeleteFile(NotePath(file_name));
  // Renamed onto our private name, so that no other process of ours takes it too. A rename
  // moves a link as a link; what the name then holds is judged once more on the opened file,
  // since the part's name may have changed hands in between.
  const int fresh_mode = platform::FileMode(temporary);
  if (!platform::RenameOver(part, temporary)) {
    platform::DeleteFile(part);
    return nullptr;
  }
  auto file = platform::FileStream::OpenOwn(temporary, platform::fmOpenReadWrite);
  try {
    if (file && file->Size() < wanted.length) {
      // A part is private while it waits; the finished file gets what any new file gets.
      if (fresh_mode >= 0) file->SetMode(static_cast<unsigned>(fresh_mode));
      return file;
    }
    if (file) {
      // Ours but too long to be a beginning: an empty private file again.
      file->SetSize(0);
      if (fresh_mode >= 0) file->SetMode(static_cast<unsigned>(fresh_mode));
      return nullptr;
    }
  } catch (const std::exception&) {
    file.reset();
  }
  platform::DeleteFile(temporary);
  temporary = platform::CreateUniqueFile(file_name, ".tmp");
  return nullptr;
}

bool KeepPart(std::unique_ptr<platform::FileStream> file, const std::string& file_name,
              const PartNote& note) noexcept {
  if (!file) return false;
  std::string path;
  try {
    path = file->Path();
    const bool describable = ParseNote(NoteText(note)) == note;
    if (describable) file->SetMode(0600);
    file.reset();
    // RenameFile replaces nothing: a name someone took in the meantime keeps what it holds,
    // and our file goes.
    if (describable && platform::RenameFile(path, PartPath(file_name))) {
      try {
        platform::WriteNewFile(NotePath(file_name), NoteText(note), 0600, true);
        return true;
      } catch (const std::exception&) {
        platform::DeleteFile(PartPath(file_name));
        return false;
      }
    }
  } catch (...) {
    file.reset();
  }
  if (!path.empty()) platform::DeleteFile(path);
  return false;
}

}  // namespace update::parts
