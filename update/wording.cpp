/*
 * Turns the engine's plain values (byte counts, failure codes, phases, a run's outcome) into
 * Russian or English text for display. The functions keep no state, and each passes `ru` down to
 * whatever it calls, so one answer stays in one language. They build on each other: PhaseText uses
 * HumanSize for amounts, FailureWithDetails extends FailureText, and RunEndedLines draws on both
 * failure functions.
 */
#include "update/wording.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace update {

// Divides by 1024 until the value drops below it or the last unit is reached, then rounds for
// display. Negative counts come out as "0 B".
std::string HumanSize(std::int64_t bytes, bool ru) {
  static constexpr const char* kEnglish[] = {"B", "KB", "MB", "GB", "TB"};
  static constexpr const char* kRussian[] = {"Б", "КБ", "МБ", "ГБ", "ТБ"};
  const char* const* units = ru ? kRussian : kEnglish;
  if (bytes < 1024) return std::to_string(std::max<std::int64_t>(bytes, 0)) + " " + units[0];
  double value = static_cast<double>(bytes);
  int unit = 0;
  // The limit of 4 keeps `unit` inside the five-entry tables; larger amounts stay in the last
  // unit, so 2048 TB reads "2048 TB".
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  // Written by hand rather than with printf, whose decimal mark follows the process's locale.
  const auto tenths = static_cast<std::int64_t>(std::llround(value * 10));
  // The choice is made on the rounded tenths, not on `value`: 10189 bytes are about 9.95 KB, which
  // rounds to 100 tenths and so prints as "10 KB", never "10.0 KB". 1536 bytes give 15 tenths,
  // "1.5 KB".
  const std::string number =
      tenths < 100 ? std::to_string(tenths / 10) + (ru ? "," : ".") + std::to_string(tenths % 10)
                   : std::to_string(static_cast<std::int64_t>(std::llround(value)));
  return number + " " + units[unit];
}

std::string FailureText(const Failure& failure, bool ru) {
  using Code = Failure::Code;
  switch (failure.code) {
    case Code::kNone:
      return {};
    case Code::kUnreachable:
      return Text(TextId::kServerUnreachable, ru);
    case Code::kNotAManifest:
      return Text(TextId::kNotAManifest, ru);
    case Code::kDamagedManifest:
      return Text(TextId::kDamagedManifest, ru);
    case Code::kUnsafeFolder:
      // The folder is what the user acts on: it stays in the sentence.
      return Text(TextId::kUnsafeFolder, ru) + failure.detail;
    case Code::kAnotherRun:
      return Text(TextId::kAnotherRun, ru);
    case Code::kCannotInstall:
      return Text(TextId::kCannotInstall, ru) + failure.detail;
    // RunEndedLines puts this text straight after a file name. Standing alone it loses its first
    // two bytes, so the table's entry must be at least two bytes long in both languages, or substr
    // throws. The same holds for the temp-file text below.
    case Code::kFileInUse:
      return std::string(Text(TextId::kFileInUse, ru)).substr(2);
    case Code::kTempFileInUse:
      return std::string(Text(TextId::kTempFileInUse, ru)).substr(2);
    case Code::kDownload:
      return Text(TextId::kDownloadFailed, ru);
    case Code::kRefused:
      return Text(TextId::kRefusedFile, ru);
    case Code::kReplace:
      return Text(TextId::kReplaceFailed, ru);
    case Code::kReadFile:
      return Text(TextId::kReadFile, ru);
    case Code::kWriteFile:
      return Text(TextId::kWriteFile, ru);
    case Code::kOther:
      return Text(TextId::kError, ru);
  }
  // Reached only by a code outside the listed enumerators, which then reads as a general error.
  return Text(TextId::kError, ru);
}

std::string FailureWithDetails(const Failure& failure, bool ru) {
  using Code = Failure::Code;
  std::string text = FailureText(failure, ru);
  if (failure.code == Code::kUnreachable || failure.code == Code::kNotAManifest) {
    // The failure's words are a heading without a full stop; the advice is a sentence of its
    // own after it.
    if (!text.empty() && std::string_view(".!?").find(text.back()) == std::string_view::npos)
      text += '.';
    text += std::string(" ") + Text(TextId::kWhatToDoServer, ru);
  }
  // The folder already stands in the sentence.
  const bool said = failure.code == Code::kUnsafeFolder || failure.code == Code::kCannotInstall;
  // Advice and detail can both appear: an unreachable server with a detail gives the sentence, the
  // advice, then the detail after a line break.
  if (!said && !failure.detail.empty())
    text += "\n" + std::string(Text(TextId::kDetails, ru)) + failure.detail;
  return text;
}

std::string PhaseText(const FileProgress& progress, bool ru) {
  using Phase = FileProgress::Phase;
  switch (progress.phase) {
    case Phase::kWaiting:
      return Text(TextId::kWaitingForServer, ru);
    case Phase::kFetching:
      if (progress.total > 0)
        return HumanSize(progress.done, ru) + " / " + HumanSize(progress.total, ru);
      // Without a positive total there is nothing to measure against, so only the amount fetched
      // so far is shown.
      return HumanSize(progress.done, ru);
    case Phase::kVerifying:
      return Text(TextId::kVerifying, ru);
    case Phase::kUnpacking:
      return Text(TextId::kUnpacking, ru);
    case Phase::kPatching:
      return Text(TextId::kPatching, ru);
    case Phase::kStaged:
      return Text(TextId::kStaged, ru);
    case Phase::kInstalling:
      return Text(TextId::kInstalling, ru);
    case Phase::kInstalled:
      return Text(TextId::kOk, ru);
    case Phase::kFailed:
      return Text(TextId::kError, ru);
    case Phase::kCancelled:
      return Text(TextId::kCanceledRow, ru);
  }
  return {};
}

// Lines are added in a fixed order: what blocked the run, the files in use, the outcome, then
// advice. One entry may itself contain a line break when it comes from FailureWithDetails.
std::vector<std::string> RunEndedLines(const RunEnded& ended, bool ru) {
  using Code = Failure::Code;
  using Outcome = RunEnded::Outcome;
  std::vector<std::string> lines;
  // A file the run could not replace at all stopped it before anything was fetched.
  if (!ended.not_ready.empty() && ended.not_ready.front().failure.code == Code::kCannotInstall)
    lines.push_back(FailureText(ended.not_ready.front().failure, ru));
  for (const RunEnded::NotReady& file : ended.not_ready) {
    if (file.failure.code != Code::kFileInUse && file.failure.code != Code::kTempFileInUse)
      continue;
    // Only the part after the last slash is shown: "data/maps/a.bin" becomes "a.bin", and a name
    // without a slash stays whole.
    const std::size_t slash = file.name.rfind('/');
    lines.push_back(file.name.substr(slash == std::string::npos ? 0 : slash + 1) +
                    Text(file.failure.code == Code::kFileInUse ? TextId::kFileInUse
                                                               : TextId::kTempFileInUse,
                         ru));
  }
  switch (ended.outcome) {
    case Outcome::kInstalled: {
      if (ended.skipped.empty()) {
        lines.emplace_back(Text(TextId::kAllInstalled, ru));
        break;
      }
      std::string skipped;
      for (const std::string& name : ended.skipped) skipped += (skipped.empty() ? "" : ", ") + name;
      lines.push_back(Text(TextId::kTickedInstalled, ru) + skipped);
      break;
    }
    case Outcome::kNothingChanged: {
      // At most five named, so that the line stays readable with a whole release refused.
      constexpr std::size_t kNamed = 5;
      std::string list;
      for (std::size_t i = 0; i < ended.not_ready.size() && i < kNamed; ++i) {
        const RunEnded::NotReady& file = ended.not_ready[i];
        // The specific detail is preferred as the reason; the general text stands in when there is
        // none, so the parentheses are not left empty for a known failure.
        list += (i > 0 ? "; " : "") + file.name + " (" +
                (file.failure.detail.empty() ? FailureText(file.failure, ru)
                                             : file.failure.detail) +
                ")";
      }
      // With seven files not ready, five are named and the list ends in "; +2".
      if (ended.not_ready.size() > kNamed)
        list += "; +" + std::to_string(ended.not_ready.size() - kNamed);
      lines.push_back(Text(TextId::kNothingChanged, ru) + list);
      break;
    }
    case Outcome::kCancelled:
      lines.emplace_back(Text(TextId::kUpdateCanceled, ru));
      break;
    case Outcome::kErrors:
      lines.emplace_back(Text(TextId::kUpdateFinishedErrors, ru));
      break;
    case Outcome::kFailed:
      lines.push_back(FailureWithDetails(ended.failure, ru));
      break;
  }
  // The advice is added once, after the outcome, however many files are in use.
  const bool in_use = std::any_of(ended.not_ready.begin(), ended.not_ready.end(), [](const auto& f) {
    return f.failure.code == Code::kFileInUse || f.failure.code == Code::kTempFileInUse;
  });
  if (in_use) lines.emplace_back(Text(TextId::kWhatToDoInUse, ru));
  return lines;
}

}  // namespace update
