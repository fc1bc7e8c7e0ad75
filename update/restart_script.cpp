#include "update/update.h"

namespace update {
namespace {

// A word the shell takes literally, whatever it holds.
std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

}  // namespace

std::string RestartBatText(std::string_view exe_name) {
  // In double quotes a name may hold spaces, "&", "^", "(" and ")"; only "%" still means
  // something to the batch reader, and doubled it stands for itself. Windows names hold no '"'.
  std::string name = "\"";
  for (const char c : exe_name) {
    name += c;
    if (c == '%') name += '%';
  }
  name += '"';
  std::string copy = name;
  copy.insert(copy.size() - 1, ".tmp");
  // The script works in its own folder (%~dp0), whatever the folder it was started from. While
  // the old updater still runs, deleting it fails; the script then waits a second (ping, which
  // every Windows and wine have, unlike timeout) instead of spinning a core, and tries again.
  // "start" takes a first quoted word for a window title, hence the empty one.
  return "@echo off\r\n"
         "cd /d \"%~dp0\"\r\n"
         ":start1\r\n"
         "del " + name + "\r\n"
         "if not exist " + name + " goto replace\r\n"
         "ping -n 2 127.0.0.1 >nul\r\n"
         "goto start1\r\n"
         ":replace\r\n"
         "Rename " + copy + " " + name + "\r\n"
         "Start \"\" " + name + "\r\n"
         "del Restart.bat\r\n";
}

std::string RestartShText(std::string_view folder, std::string_view exe_name, long pid) {
  const std::string name = ShellQuote(exe_name);
  const std::string copy = ShellQuote(std::string(exe_name) + ".tmp");
  const std::string pid_text = std::to_string(pid);
  // The old updater may still be running when this starts; POSIX would let us replace its file
  // at once, but the new copy must not start while the old one still holds the window.
  return "#!/bin/sh\n"
         "cd " + ShellQuote(folder) + " || exit 1\n"
         // kill -0 stays true while the old process is a zombie that its parent never reaps;
         // its state letter in /proc (after the last ')') says Z then.
         "while [ -d /proc/" + pid_text + " ] && [ \"$(sed 's/.*) //' /proc/" + pid_text +
         "/stat 2>/dev/null | cut -c1)\" != Z ]; do sleep 1; done\n"
         "mv -f -- " + copy + " " + name + " || exit 1\n"
         "chmod +x -- " + name + "\n"
         "./" + name + " >/dev/null 2>&1 &\n"
         "rm -f -- Restart.sh\n";
}

std::string RestartScriptText(std::string_view folder, std::string_view exe_name, long pid) {
#ifdef _WIN32
  // cmd cannot wait for a process by its id; the script tries until the old file can go.
  (void)folder;
  (void)pid;
  return RestartBatText(exe_name);
#else
  return RestartShText(folder, exe_name, pid);
#endif
}

}  // namespace update
