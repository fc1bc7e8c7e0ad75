// update/commit.h: putting a staged release in place as a whole.
//
// An update run first fetches and checks every file into a staged copy beside its target. Only
// then does the commit replace the targets, one rename each. Before the first rename it writes a
// journal naming every staged copy, its target and the second name that keeps the target's old
// version until the commit has ended. A rename that fails puts back what was replaced; a process
// killed during the commit leaves the journal, and the next start finishes the commit from it:
// forward when every new version is still there, else back to the old ones. Either way the
// folder ends with the files of one release.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/file_system.h"

namespace update {

struct CommitItem {
  std::string target;  // the file the release replaces or adds
  std::string staged;  // its checked new content, beside it
  // Where the old version is kept while the commit lasts: a private name beside the target
  // (the start-up clean-up's form, so a stray one goes); "" when the target did not exist.
  std::string backup;
};

// The journal's text, and back. A journal cut short (no end line) or not in this form reads as
// nullopt: the commit it was written for had not begun.
std::string JournalText(const std::vector<CommitItem>& items);
std::optional<std::vector<CommitItem>> ParseJournal(std::string_view text);

// A new private name for the old version of `target`.
std::string BackupNameFor(const std::string& target);

struct CommitOutcome {
  bool committed = false;
  // When not: the item whose step failed (items.size() when the journal could not be written)
  // and why.
  std::size_t failed = 0;
  std::string why;
  // False when putting back failed too: the folder then holds files of two releases (the journal
  // stays, so the next start tries again).
  bool restored = true;
};

// Writes the journal to `journal`, then puts every staged copy in its target's place, keeping
// the replaced versions until all are in; then removes them and the journal. On failure puts back
// what it had replaced: the staged copies are then where they were before. Never throws but
// std::bad_alloc.
CommitOutcome CommitRelease(FileSystem& files, const std::string& journal,
                            const std::vector<CommitItem>& items);

// What finishing a commit left by a killed process did.
enum class Recovery {
  kNone,      // no journal, or one whose commit had not begun (it is removed)
  kForward,   // every new version was there: the commit was finished
  kBack,      // a new version was missing: the old versions were put back
  kFailed,    // a rename failed: the journal stays for the next start
};
// Finishes the commit that `journal` describes (see above). Never throws but std::bad_alloc.
Recovery FinishCommit(FileSystem& files, const std::string& journal);

}  // namespace update
