// update/transfer_part.h: the kept part of a download that broke off, and its note. Internal to
// update/ (FetchUrl), and to the fake fetcher and the fuzz target that resume like it.
//
// A download into `file_name` that breaks off is kept as file_name + ".part" beside a note,
// file_name + ".part.info", naming what it is a part of; the next transfer of the same thing
// asks only for the rest. Both names lie in the target's folder, where another local user may
// have put a link or a file of their own under them: a part and a note are only ever taken as
// regular files of this process's user with no other name, and anything else found under
// those names is deleted (the name, never what a link there points to).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace update::parts {

// What a part is a part of: the caller's resume key, the length the server announced and the
// validator it described the file with.
struct PartNote {
  std::string key;
  std::int64_t length = 0;
  std::string validator;
  bool operator==(const PartNote&) const = default;
};

// The note's text on disk: key, length in decimal and validator, each ended by a line break.
std::string NoteText(const PartNote& note);
// The note `text` holds; nullopt unless it is exactly NoteText of a note with a key and a
// validator without control characters and a length above 0, so that one note has one text.
std::optional<PartNote> ParseNote(std::string_view text);

// The validator If-Range may carry: a strong ETag, else Last-Modified; "" when neither.
std::string RangeValidator(const std::string& etag, const std::string& last_modified);

std::string PartPath(const std::string& file_name);  // file_name + ".part"
std::string NotePath(const std::string& file_name);  // file_name + ".part.info"

// Deletes whatever lies under the part's and the note's names. Never throws.
void DropPart(const std::string& file_name) noexcept;

// Takes the part of `file_name` in place of `temporary` (an empty private file the caller has
// just made) when the note describes `wanted` exactly and the part is shorter than
// wanted.length: the part is renamed onto `temporary`, opened for reading and writing and
// given the permissions `temporary` had. Returns it open at its start, or nullptr to start
// afresh into `temporary`, which is then again an empty private file of ours (made anew under
// another name, given back in `temporary`, when the rename took something that proved not to
// be ours). Either way no part or note of `file_name` is left. Throws platform::EFCreateError
// only when `temporary` had to be made anew and could not be.
std::unique_ptr<platform::FileStream> TakePart(const std::string& file_name,
                                               const PartNote& wanted, std::string& temporary);

// Keeps `file`, a private file of ours holding the first bytes of a download into `file_name`,
// as that download's part with `note`; both readable and writable by this user only. The part
// name is taken only when nothing lies there, and the note is made afresh without following a
// link. False when it could not be kept: the file is then deleted. Never throws.
bool KeepPart(std::unique_ptr<platform::FileStream> file, const std::string& file_name,
              const PartNote& note) noexcept;

}  // namespace update::parts
