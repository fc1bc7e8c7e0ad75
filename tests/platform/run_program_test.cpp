// platform::RunProgram: a child started from an argument vector, whose exit says how it ended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

TEST(RunProgram, ArgumentsArriveAsTheyAreAndTheEndIsReported) {
  // The script exits with the number of arguments it got if each is what was sent, else 99.
  const std::string script =
      "[ \"$1\" = 'two words' ] && [ \"$2\" = '$(touch /nonexistent/x); *' ] && "
      "[ \"$3\" = '-x' ] && [ \"$4\" = '' ] && exit $#; exit 99";
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {"shell syntax stays text",
       "sh",
       {"-c", script, "sh", "two words", "$(touch /nonexistent/x); *", "-x", ""},
       4},
      {"exit code", "/bin/sh", {"-c", "exit 3"}, 3},
      {"ended by a signal", "sh", {"-c", "kill -9 $$"}, 128 + 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(platform::RunProgram(c.program, c.args, &error), c.code);
    EXPECT_EQ(error, "");
  }
}

TEST(RunProgram, AProgramThatCannotStartSaysWhy) {
  std::string error;
  EXPECT_EQ(platform::RunProgram("autoupdater-no-such-program", {}, &error), -1);
  EXPECT_NE(error.find("autoupdater-no-such-program"), std::string::npos) << error;
  EXPECT_EQ(platform::RunProgram("/nonexistent/program", {"x"}), -1);
}

}  // namespace
