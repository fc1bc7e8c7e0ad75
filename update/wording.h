// update/wording.h: the words the front ends share for what the engine tells them (sizes, a
// file's phase, why something failed, how a run ended), in Russian or English from the texts
// table. The engine itself says nothing in words.
#pragma once

#include <cstdint>
#include <string>

#include "update/events.h"
#include "update/texts.h"

namespace update {

// A size as people read it: "512 B", "1.5 KB", "20 KB", "52 MB", "1.2 GB" (units of 1024; one
// decimal below 10); in Russian "1,5 КБ".
std::string HumanSize(std::int64_t bytes, bool ru);

// What failed, in the interface's language, without the technical detail.
std::string FailureText(const Failure& failure, bool ru);
// The same with the detail on a line of its own under "Details: " (when there is one).
std::string FailureWithDetails(const Failure& failure, bool ru);

// A file's status cell: "Waiting for the server...", "1.5 KB / 3 KB", "Ready", "OK", "Error"...
std::string PhaseText(const FileProgress& progress, bool ru);

// The lines a run ends with: one per file in use, then the final line ("All updates have been
// installed", "Nothing was changed; not ready: a (why); ...", "Update canceled"...).
std::vector<std::string> RunEndedLines(const RunEnded& ended, bool ru);

}  // namespace update
