// tests/support/child_process.h: runs a program as a child process and collects what it
// printed, for the tests of the command-line programs on Windows, where there is no shell to
// redirect through. (On POSIX those tests go through /bin/sh.)
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace support {

struct ChildResult {
  int code = -1;  // the exit code; -1 when the child did not start or did not end in time
  std::string out, err;
};

// Runs `program` with `arguments` (UTF-8, each passed as one argument whatever it holds) in
// the folder `folder`, with this process's environment less the variables named in `unset`,
// standard input empty and standard output and error written to `folder`/out.txt and
// `folder`/err.txt, which come back with the exit code. A child still running after `limit`
// is ended and the result says so in `err`. Throws std::runtime_error when the child cannot be
// started, and std::invalid_argument for an argument that is not UTF-8 (Windows passes
// arguments as UTF-16, which cannot hold such bytes).
ChildResult RunChild(const std::string& folder, const std::string& program,
                     const std::vector<std::string>& arguments,
                     const std::vector<std::string>& unset, std::chrono::milliseconds limit);

// The command line that makes the C runtime of a Windows program give it `arguments` as they
// are: each argument quoted where it must be, backslashes before a quote doubled.
std::string WindowsCommandLine(const std::vector<std::string>& arguments);

}  // namespace support
