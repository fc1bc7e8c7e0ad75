// A download resumed from what lies beside its target: a part "f.tmp.part" and its note
// "f.tmp.part.info", as a broken-off transfer (or another local user) left them, continued
// against a server's answer. The transfer's own part handling (update/transfer_part.h: the note
// parsed, part and note taken only as regular files of ours) runs inside the fake fetcher, which
// plays the server from memory: 206 with the rest, or 200 with the whole file for a server that
// ignores Range. FetchUrl's libcurl side is not reached (no sockets); it calls the same code.
//
// Input: one control byte, two bytes (little-endian) of note length, the note's bytes, then the
// part's bytes. Control bits:
//   1  the server honours Range          2  the first transfer breaks off half-way, and a
//   4  the part is a link to a file          second one must finish the file
//      outside the folder                8  the note is a link to a file outside holding it
//   16 the part is a second name (hard   32 no part          64 no note
//      link) of a file of ours outside
//
// Checked: the transfer gives the whole length and leaves "f.tmp" a regular file holding the
// body, or, when the note was exactly the one the transfer looks for and the part a file of
// ours shorter than the body, the part followed by the rest of the body (the caller's checksum
// judges it), of which the server sent only the rest; nothing outside the folder changes; no
// part, note or private file is left, except after a break: a part of at most the body's
// length and its note, both mode 0600. The note taken is exactly the text the transfer writes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/platform.h"
#include "tests/support/fake_fetcher.h"
#include "update/transfer_part.h"
#include "update/update.h"

namespace {

namespace fs = std::filesystem;

constexpr char kUrl[] = "http://mirror.invalid/f";
using fuzz::kResumeEtag;
using fuzz::kResumeKey;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Write(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool Present(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

int ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::int64_t Fetch(support::FakeFetcher& server, const std::string& target) {
  update::TransferEvents events;
  events.resume_key = kResumeKey;
  std::string text;
  return server.Fetch(kUrl, target, text, update::TransferLimits{}, events, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t control = input.Byte();
  const bool ranges = control & 1, breaks = control & 2, part_link = control & 4,
             note_link = control & 8, part_second_name = control & 16, no_part = control & 32,
             no_note = control & 64;
  const std::string note(input.Take(input.U16()));
  const std::string part(input.RestText());

  const std::string& root = fuzz::TempFolder("resume");
  const std::string app = root + "app/", outside = root + "outside/";
  std::error_code error;
  fs::remove_all(app, error);
  fs::create_directories(app);
  fs::create_directories(outside);
  Write(outside + "victim.txt", "the user's own file");
  Write(outside + "note.txt", note);
  Write(outside + "own.dat", part);
  const std::string target = app + "f.tmp";
  const std::string part_path = update::parts::PartPath(target);
  const std::string note_path = update::parts::NotePath(target);

  if (!no_part) {
    if (part_link)
      fs::create_symlink(outside + "victim.txt", part_path);
    else if (part_second_name)
      fs::create_hard_link(outside + "own.dat", part_path);
    else
      Write(part_path, part);
  }
  if (!no_note) {
    if (note_link)
      fs::create_symlink(outside + "note.txt", note_path);
    else
      Write(note_path, note);
  }

  // What the transfer may make of it: only our own part under the exact note is continued.
  const std::string& body = fuzz::ResumeBody();
  const update::parts::PartNote wanted{kResumeKey, static_cast<std::int64_t>(body.size()),
                                       kResumeEtag};
  const bool taken = !no_part && !part_link && !part_second_name && !no_note && !note_link &&
                     note == update::parts::NoteText(wanted) && part.size() < body.size();
  // One note, one text: what the transfer takes is exactly what it writes.
  fuzz::Check((update::parts::ParseNote(note) == std::optional(wanted)) ==
                  (note == update::parts::NoteText(wanted)),
              "a note read back differs from the one written, or has two texts");
  const std::string expected = taken && ranges ? part + body.substr(part.size()) : body;

  static const auto server = std::make_shared<support::FakeFetcher>();
  server->Serve(kUrl, body);
  server->Describe(kUrl, kResumeEtag, "", ranges);

  if (breaks) {
    server->FaultOn(1, support::FakeFetcher::Fault::kBreak);
    fuzz::Check(Fetch(*server, target) == 0, "a transfer that broke off succeeded");
    fuzz::Check(!Present(target), "a transfer that broke off left the file");
    fuzz::Check(Present(part_path) && Present(note_path), "a broken-off transfer kept no part");
    fuzz::Check(ModeOf(part_path) == 0600 && ModeOf(note_path) == 0600,
                "a kept part or note others may read");
    const std::string kept = ReadAll(part_path);
    fuzz::Check(kept.size() <= body.size() && expected.compare(0, kept.size(), kept) == 0,
                "the kept part is not the beginning of the download");
    fuzz::Check(ReadAll(note_path) == update::parts::NoteText(wanted), "a wrong note was kept");
  }

  const std::int64_t sent_before = server->SentBytes();
  fuzz::Check(Fetch(*server, target) == static_cast<std::int64_t>(body.size()),
              "the transfer failed");
  if (!breaks)
    fuzz::Check(server->SentBytes() - sent_before ==
                    static_cast<std::int64_t>(body.size() - (taken && ranges ? part.size() : 0)),
                "the server sent other than the rest of a part it could continue");
  const std::string got = ReadAll(target);
  // After a break the part that waits is continued; one as long as the body starts afresh.
  fuzz::Check(got == expected || (breaks && got == body), "the file is not what was sent");
  fuzz::Check(fs::is_regular_file(fs::symlink_status(target)), "the file is not a regular file");
  fuzz::Check(!Present(part_path) && !Present(note_path), "a part or note was left");
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(app)) {
    (void)entry;
    ++entries;
  }
  fuzz::Check(entries == 1, "a private file was left beside the target");
  fuzz::Check(ReadAll(outside + "victim.txt") == "the user's own file",
              "a file outside the folder changed");
  fuzz::Check(ReadAll(outside + "note.txt") == note && ReadAll(outside + "own.dat") == part,
              "a file outside the folder changed");
  return 0;
}
