#include "update/commit.h"

#include <random>
#include <stdexcept>

#include "platform/platform.h"
#include "engine_internal.h"

namespace update {
namespace {

constexpr std::string_view kFirstLine = "autoupdater commit 1";
constexpr std::string_view kLastLine = "end";

bool Exists(const std::string& path) { return platform::FileExists(path); }

// The new version is in the target's place.
bool Done(const CommitItem& item) {
  return !Exists(item.staged) && Exists(item.target) &&
         (item.backup.empty() || Exists(item.backup));
}

// Puts the old versions back, last item first; the new ones go back to their staged names, so
// that the next run need not fetch them again. True when every step worked.
bool PutBack(FileSystem& files, const std::vector<CommitItem>& items) {
  bool ok = true;
  for (auto item = items.rbegin(); item != items.rend(); ++item) {
    if (Done(*item)) {
      if (!files.Replace(item->target, item->staged)) {
        ok = false;
        continue;
      }
      if (!item->backup.empty() && !files.Replace(item->backup, item->target)) ok = false;
    } else if (!item->backup.empty() && Exists(item->backup)) {
      // Either a second name of the untouched target, or the old version itself when the file
      // system could not link and the target was moved aside.
      if (Exists(item->target))
        files.Delete(item->backup);
      else if (!files.Replace(item->backup, item->target))
        ok = false;
    }
  }
  return ok;
}

void DropBackups(FileSystem& files, const std::vector<CommitItem>& items) {
  for (const CommitItem& item : items)
    if (!item.backup.empty() && Exists(item.backup)) files.Delete(item.backup);
}

}  // namespace

std::string JournalText(const std::vector<CommitItem>& items) {
  std::string text(kFirstLine);
  text += '\n';
  for (const CommitItem& item : items) {
    for (const std::string* path : {&item.target, &item.staged, &item.backup})
      if (path->find_first_of("\t\n") != std::string::npos)
        throw std::invalid_argument("a path with a tab or a line break: " + *path);
    text += item.target + '\t' + item.staged + '\t' + item.backup + '\n';
  }
  text += kLastLine;
  text += '\n';
  return text;
}

std::optional<std::vector<CommitItem>> ParseJournal(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (lines.size() < 2 || lines.front() != kFirstLine || lines.back() != kLastLine)
    return std::nullopt;
  std::vector<CommitItem> items;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t first = line.find('\t');
    const std::size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    if (second == std::string_view::npos || line.find('\t', second + 1) != std::string_view::npos)
      return std::nullopt;
    CommitItem item{std::string(line.substr(0, first)),
                    std::string(line.substr(first + 1, second - first - 1)),
                    std::string(line.substr(second + 1))};
    // Only the names a commit makes: a journal that names anything else moves nothing.
    const std::string temporary = item.target + ".tmp";
    if (item.target.empty() || item.staged != temporary ||
        (!item.backup.empty() && (item.backup.compare(0, temporary.size(), temporary) != 0 ||
                                  !engine_internal::IsLeftoverOf(item.backup, temporary))))
      return std::nullopt;
    items.push_back(std::move(item));
  }
  return items;
}

std::string BackupNameFor(const std::string& target) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string name = target + ".tmp.";
  for (int i = 0; i < 4; ++i) {
    const unsigned bits = random();
    for (int j = 0; j < 4; ++j) name += kHex[(bits >> (4 * j)) & 15];
  }
  return name + ".tmp";
}

CommitOutcome CommitRelease(FileSystem& files, const std::string& journal,
                            const std::vector<CommitItem>& items) {
  CommitOutcome outcome;
  try {
    files.WriteNew(journal, JournalText(items), 0600, true);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    outcome.failed = items.size();
    outcome.why = std::string("cannot write the commit's journal: ") + e.what();
    return outcome;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const CommitItem& item = items[i];
    // The old version keeps a second name until every file is in; where the file system has
    // no hard links it is moved aside instead (the target is then missing for a moment).
    const bool kept = item.backup.empty() || files.Link(item.target, item.backup) ||
                      files.Replace(item.target, item.backup);
    if (!kept || !files.Replace(item.staged, item.target)) {
      outcome.failed = i;
      outcome.why = kept ? "the new file could not take the old one's place"
                         : "the old version could not be kept aside";
      outcome.restored = PutBack(files, items);
      if (outcome.restored) files.Delete(journal);
      return outcome;
    }
  }
  // The journal goes first: from then on the commit has ended, whatever happens to the old
  // versions (a stray one has the clean-up's form).
  files.Delete(journal);
  DropBackups(files, items);
  outcome.committed = true;
  return outcome;
}

Recovery FinishCommit(FileSystem& files, const std::string& journal) {
  if (!platform::FileExists(journal)) return Recovery::kNone;
  std::optional<std::vector<CommitItem>> items;
  // Only a journal of our own: it says which files to rename.
  if (platform::IsOwnFile(journal)) {
    try {
      items = ParseJournal(engine_internal::TextOfFile(journal));
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
    }
  }
  if (!items) {
    files.Delete(journal);
    return Recovery::kNone;
  }
  bool forward = true;
  for (const CommitItem& item : *items)
    if (!Exists(item.staged) && !Done(item)) forward = false;
  bool ok = true;
  if (forward) {
    // The commit's own steps for what it had not reached: the old version kept aside first, so
    // that a kill now still leaves a journal that reads the same.
    for (const CommitItem& item : *items) {
      if (!Exists(item.staged)) continue;
      if (!item.backup.empty() && !Exists(item.backup) && Exists(item.target) &&
          !files.Link(item.target, item.backup) && !files.Replace(item.target, item.backup))
        ok = false;
      else if (!files.Replace(item.staged, item.target))
        ok = false;
    }
  } else {
    ok = PutBack(files, *items);
  }
  if (!ok) return Recovery::kFailed;
  files.Delete(journal);
  if (forward) DropBackups(files, *items);
  return forward ? Recovery::kForward : Recovery::kBack;
}

}  // namespace update
