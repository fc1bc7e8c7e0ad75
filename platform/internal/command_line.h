// platform/internal/command_line.h: a Windows command line put together from an argument vector,
// so that the receiving program's parsing (CommandLineToArgvW, the C runtime's) gives each
// argument back as it was. Internal to platform/; tests reach it to check the quoting against
// the system's own parser.
#pragma once

#ifndef AUTOUPDATER_PLATFORM_INTERNAL
#error "platform/internal/command_line.h belongs to platform/; include platform/platform.h instead"
#endif

#include <string>
#include <vector>

namespace platform::win32 {

// One argument as it must stand in a command line: unchanged when it holds no blank, tab,
// line break or quote (and is not empty), otherwise in quotes, with every quote escaped by a
// backslash and the backslashes in front of a quote, or of the closing quote, doubled.
std::wstring QuoteArgument(const std::wstring& argument);

// The whole command line: `program` first, in plain quotes when it has a blank (the parsers
// read the first word without backslash escapes, and no file name holds a quote), then each
// argument quoted as above, separated by single blanks. Empty when `program` is empty or holds
// a quote or a line break, which no program's name does.
std::wstring CommandLine(const std::wstring& program, const std::vector<std::wstring>& arguments);

}  // namespace platform::win32
