// app/silent_check.h: what the updater answers when started with arguments, without any window
// or toolkit, so that every build of the program (the Windows one has no Qt) shares it.
#pragma once

#include <optional>

#include "update/engine.h"

namespace app {

// `--help`/`-h` and `--version` as the only argument are answered on stdout, as every program
// answers them: the exit code then. Anything else: nullopt.
std::optional<int> AnswerUsage(int argc, char** argv);

// One silent check for the managed program: the mirror race, the remembered version, the
// check. 1 when updates or news wait, 0 when nothing new does, including when no mirror could
// answer (the reason goes to stderr). An error (an unsafe folder, settings that cannot be
// written) goes to stderr and answers 1: the caller must not take it for "nothing new".
int SilentCheck(update::EngineConfig config);

}  // namespace app
