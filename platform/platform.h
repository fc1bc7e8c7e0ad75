// platform/platform.h: the operating-system layer. Everything here is plain functions and one
// small file class; nothing else in the tree includes a system header.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Raised when a file cannot be opened; the message names the file:
// Cannot open file "<path>". <reason>
class EFOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Raised when a file cannot be created (open mode fmCreate); the message names the file.
class EFCreateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Raised by FileStream::ReadBuffer when fewer bytes than asked for could be read.
class EReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Raised by FileStream::WriteBuffer, SetSize and Flush when the file refuses the change.
class EWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kReadErrorText[] = "Stream read error";
inline constexpr char kWriteErrorText[] = "Stream write error";

// 16-bit open modes. fmCreate creates the file or empties an existing one and opens it for
// reading and writing; any other value takes its access from the low two bits. The sharing bits
// are accepted and have no effect on POSIX, where files are never locked against other readers.
// On Windows they become the share mode of the open file; fmShareCompat (no bits) shares reading
// and writing, as POSIX does, since the callers were written for that.
inline constexpr std::uint16_t fmCreate = 0xFF00;
// Like fmCreate, but only ever a new file: fails when anything has the name already, a file or a
// symbolic link (dangling or not), so a link planted under the name is never written through.
inline constexpr std::uint16_t fmCreateNew = 0xFE00;
inline constexpr std::uint16_t fmOpenRead = 0x0000;
inline constexpr std::uint16_t fmOpenWrite = 0x0001;
inline constexpr std::uint16_t fmOpenReadWrite = 0x0002;
inline constexpr std::uint16_t fmShareCompat = 0x0000;
inline constexpr std::uint16_t fmShareExclusive = 0x0010;
inline constexpr std::uint16_t fmShareDenyWrite = 0x0020;
inline constexpr std::uint16_t fmShareDenyRead = 0x0030;
inline constexpr std::uint16_t fmShareDenyNone = 0x0040;

enum class SeekOrigin { kBegin, kCurrent, kEnd };

// A file opened by name, with its own position. Not copyable; the file is closed by the
// destructor. All sizes and offsets are 64-bit.
class FileStream {
 public:
  // Throws EFCreateError (fmCreate, fmCreateNew) or EFOpenError when the file cannot be opened.
  FileStream(const std::string& path, std::uint16_t mode);
  // Opens a file this process left earlier in a folder where someone else could have put
  // something of that name: only when `path` names, without following a link, a regular file
  // owned by this process's effective user and known by no other name (link count 1), judged
  // on the file actually opened. nullptr when there is nothing of that name, when it is
  // anything else (a link, another user's file, a second name of one of ours, a pipe) or when
  // it cannot be opened; `mode` gives the access as for the constructor (fmCreate gives
  // nullptr). Never throws.
  static std::unique_ptr<FileStream> OpenOwn(const std::string& path,
                                             std::uint16_t mode) noexcept;
  ~FileStream();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  // Reads up to `count` bytes at the position; returns how many were read (0 at the end).
  // Throws EReadError when the system refuses the read (not when the file simply ends).
  std::int64_t Read(void* buffer, std::int64_t count);
  // Writes `count` bytes at the position; returns how many were written.
  std::int64_t Write(const void* buffer, std::int64_t count);
  // Like Read and Write, but anything short of `count` bytes throws EReadError / EWriteError.
  void ReadBuffer(void* buffer, std::int64_t count);
  void WriteBuffer(const void* buffer, std::int64_t count);

  // Moves the position (it may lie past the end); returns the new position.
  std::int64_t Seek(std::int64_t offset, SeekOrigin origin);
  std::int64_t Position() const noexcept { return position_; }
  std::int64_t Size() const;
  // Cuts or extends the file (extension reads as zeros); throws EWriteError on failure.
  void SetSize(std::int64_t size);
  // Pushes written data to the disk; throws EWriteError on failure.
  void Flush();
  // Sets the permission bits (07777) of the open file; throws EWriteError on failure.
  void SetMode(unsigned mode);
  const std::string& Path() const noexcept { return path_; }

 private:
  struct Adopt {};
#ifdef _WIN32
  // The file's HANDLE, kept as void* so that <windows.h>, whose macros rename functions of
  // ours (DeleteFile, ReplaceFile), stays out of this header.
  FileStream(Adopt, void* handle, const std::string& path) noexcept;

  void* handle_ = nullptr;
#else
  FileStream(Adopt, int fd, const std::string& path) noexcept;

  int fd_ = -1;
#endif
  std::int64_t position_ = 0;
  std::string path_;
};

// True when `path` names something that is not a folder.
bool FileExists(const std::string& path) noexcept;
// True when `path` names a folder.
bool DirectoryExists(const std::string& path) noexcept;
// Deletes a file (never a folder); false when it could not be deleted.
bool DeleteFile(const std::string& path) noexcept;
// Renames a file, replacing nothing: false when `to` exists or the rename fails.
bool RenameFile(const std::string& from, const std::string& to) noexcept;
// Renames a file over whatever file has the name `to` in one step (not pushed to the disk:
// ReplaceFile does that). False when the rename failed; `from` is then still there.
bool RenameOver(const std::string& from, const std::string& to) noexcept;
// Names of every entry of a folder ("." and ".." left out); empty when it cannot be read.
std::vector<std::string> ListFolder(const std::string& folder) noexcept;

// True when the file cannot be had for exclusive read-write use right now: it has no write
// permission bit (the read-only attribute, whoever asks), opening it for reading and writing
// fails (a running executable, access denied), or another process holds it open. False for a
// missing file. Reports nothing. Safe to call while other processes open the file: the lease
// taken for the last test is signalled with SIGURG (ignored by default), never SIGIO.
bool IsFileLocked(const std::string& path) noexcept;

// Memory the system could give this process now without swapping, in bytes; 0 when it cannot
// tell.
std::uint64_t AvailableMemoryBytes() noexcept;

// Asks the system to back [data, data + size) with huge pages where it can, so that a large
// buffer used for a short time (a codec's model heap) costs a few page faults instead of
// thousands. A hint only: nothing is reported and the memory works the same either way.
// Works best on a buffer aligned to kHugePageBytes.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
void AdviseHugePages(void* data, std::size_t size) noexcept;

}  // namespace platform

// --- folders, replacement and processes for the update run ---------------------------------
namespace platform {

// Creates `folder` together with every missing parent. True when it is a folder afterwards.
bool ForceDirectories(const std::string& folder) noexcept;
// Creates one folder level. True when it is a folder afterwards.
bool CreateDir(const std::string& folder) noexcept;

// Creates a new, empty file beside `base` named `base` + "." + a unique part + `suffix`,
// exclusively (never an existing file), with the permissions of any new file of this user.
// Returns its path; throws EFCreateError on failure.
std::string CreateUniqueFile(const std::string& base, const std::string& suffix);

// Creates a new file that only its owner may read and write, refusing an existing one, and
// writes `content` into it. Throws EFCreateError when the file exists or cannot be made, and
// EWriteError when it cannot be written (the file is then removed).
void WritePrivateFile(const std::string& path, const std::string& content);

// Pushes `temporary`'s content to the disk and renames it over `target` in one step, then
// flushes the folder entry, so the target holds its old or its new content at any moment.
// An existing target's permissions carry over to the new content.
// False when the rename failed (target untouched, temporary file still there).
bool ReplaceFile(const std::string& temporary, const std::string& target) noexcept;

// True when `path` names a regular file (a link is followed): not a folder, device, pipe or
// socket, whose reading may never end.
bool IsRegularFile(const std::string& path) noexcept;

// Walks `relative` (folders separated by "/") below the folder `root` one level at a time,
// never following a symbolic link and never leaving `root`; with `create`, missing levels are
// made (mode 0755). True when every level is a real folder afterwards (without `create`: when
// every level that exists is one, a missing level ending the walk), so that a file created or
// deleted through that path lands beneath `root` even if someone planted a link to elsewhere
// on the way. An empty `relative` is `root` itself.
bool FoldersBeneath(const std::string& root, const std::string& relative, bool create) noexcept;

// Why another local user could change what this process runs or reads from `folder`: "" when
// the folder is missing or belongs to this user and only this user may write it; otherwise
// "owned by user <uid>" or "writable by other users" (group or others may write it).
// On Windows the owner is the folder's owner SID ("owned by user S-1-5-..."), and this user
// includes the Administrators group when this process is a member of it (an elevated
// administrator's files belong to that group). "Writable by other users" is an entry of the
// folder's access list that lets anyone but this user, the Administrators group, the system or
// the system's installer service add, delete or re-permit entries of the folder; entries
// that only pass on to what is created inside are not counted.
std::string ForeignFolderReason(const std::string& folder);

// Creates `path` afresh and writes `content` into it, pushed to the disk: a stale file or link
// of that name is deleted first, and the file is then created exclusively without following a
// link, so nobody can slip another file in under the name. With `exact_mode` the file gets
// `mode` whatever the umask says. Throws EFCreateError when it cannot be created and
// EWriteError when it cannot be written (the file is then removed).
void WriteNewFile(const std::string& path, const std::string& content, unsigned mode,
                  bool exact_mode);

// Appends `text` to the file `path` (a log), never through a link at its end: a missing file is
// made with mode 0600, and an existing one is taken only when it is a regular file that belongs
// to this process's effective user, so that a link, a pipe or another user's file planted under
// the name gets nothing. When the file already holds `rotate_at_bytes` or more (0: no limit),
// it is first renamed to `path` + ".1" (replacing that one) and a new file is started.
// False when nothing, or not all of `text`, was written.
bool AppendToOwnFile(const std::string& path, std::string_view text,
                     std::uint64_t rotate_at_bytes) noexcept;

// Whether this process may create files in `folder`, judged by the identity and rights it
// writes with (its effective ones), as the first write would find.
bool CanWriteIn(const std::string& folder) noexcept;

// Mode bits (07777) of an existing file; -1 when there is none. Windows keeps no such bits: a
// folder gives 0755, a file with the read-only attribute 0444, any other file 0644.
int FileMode(const std::string& path) noexcept;

// An exclusive lock on an existing folder, held while the object lives, between processes and
// between objects of one process alike. Advisory: it keeps out only those who take it too. The
// folder itself is locked, not a file in it, so that nothing is added to the folder and a file
// replaced by a rename stays under the same lock. Waits at most `wait_ms` for another holder;
// throws EFOpenError naming the folder when it cannot be opened or the lock was not had in
// time. On Windows the lock is a named semaphore of one count in the session's namespace,
// named after the folder's final path (links resolved, lower-cased): the system locks no byte
// range of a folder. A holder that dies leaves that count taken until every process waiting on
// it has given up.
class FolderLock {
 public:
  FolderLock(const std::string& folder, int wait_ms);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
#ifdef _WIN32
  // The semaphore's HANDLE (see FileStream for why void*).
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// Gives the file execute permission wherever it has read permission. Windows has no such
// permission: true when the file exists.
bool MakeExecutable(const std::string& path) noexcept;

// Gives the file `existing` the second name `name` (a hard link: the same content without a
// copy, which keeps an old version while a new one takes its name). False when `name` exists,
// the file system has no hard links or the link cannot be made.
bool LinkFile(const std::string& existing, const std::string& name) noexcept;

// True when `path` itself (a link is never followed) is a regular file of this process's user;
// IsOwnPlainFile also asks that it has no other name, so that nobody holds a second way in.
bool IsOwnFile(const std::string& path) noexcept;
bool IsOwnPlainFile(const std::string& path) noexcept;

// Id of this process.
long CurrentProcessId() noexcept;
// Full path of the running executable ("" when the system does not say).
std::string ExecutablePath();

// Whether the system takes two file names that differ only in case for one file (Windows).
#ifdef _WIN32
inline constexpr bool kNamesIgnoreCase = true;
#else
inline constexpr bool kNamesIgnoreCase = false;
#endif

// The name of the script that replaces the running updater once it has ended ("Restart.bat" on
// Windows, "Restart.sh" elsewhere), and `utf8` in the encoding that script is read in: the
// ANSI code page on Windows, nullopt when `utf8` holds a character that code page lacks; UTF-8
// as it is elsewhere.
extern const char* const kRestartScriptName;
std::optional<std::string> ScriptText(const std::string& utf8);

// Starts `/bin/sh script` as a new session in `folder` at the lowest priority, without
// waiting for it and without handing it any of our open files. False when it did not start.
// On Windows the script is a batch file run by `cmd.exe /c` from the system folder, in a
// process group and a hidden console of its own, outside our job when the job allows it.
bool StartDetachedScript(const std::string& script, const std::string& folder) noexcept;

// Runs `program` (looked up in PATH when it holds no '/') with `arguments` as its argument
// vector, never through a shell, so that no argument is ever read as shell syntax. The child
// gets this process's environment, working folder and standard streams, and none of its other
// open files; the call waits for it to end. Returns its exit code, 128 + the signal's number
// when a signal ended it, or -1 when it could not be started (`error`, when given, then says
// why). Never throws. On Windows the arguments travel as one command line, quoted so that the
// usual parsing (CommandLineToArgvW, the C runtime's) gives them back unchanged; a program
// without a '/' or '\' is looked for where CreateProcessW looks (".exe" added when it has
// no extension), and an exit code is the process's whole 32-bit code.
int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               std::string* error = nullptr) noexcept;

}  // namespace platform

// --- processor identification and the single-instance signal (used by app/) -------------------
namespace platform {

// The four result words of the processor identification instruction, function 1, in register
// order (EAX, EBX, ECX, EDX). Processors without the instruction give a fixed set of words, so the
// result is always the same on one machine.
std::array<std::uint32_t, 4> ProcessorIdentification() noexcept;

// A named signal between the processes of one user on one machine: the holder waits, any other
// process of the same user may signal it. Signals that arrive before the holder waits again
// collapse into one, like an auto-reset event. On POSIX it is a Unix socket in the abstract
// namespace named "autoupdater.<name>.<uid>": binding creates it, "address in use" means it is
// held, connecting and sending one byte signals it; connecting and closing without a byte only
// asks who holds the name. The holder's name vanishes with the holder, even after a crash.
//
// The abstract namespace has no permissions, so anyone on the machine may bind any name or
// connect to it. Both sides therefore check the user of the process at the other end (the
// kernel's peer credentials), and only our own user id counts:
// - the holder treats a connection from another user as no signal at all: it is taken and
//   closed without waking anyone, so another user cannot raise our window;
// - Send refuses a holder that runs as another user and sends it nothing;
// - creating finds out who holds a name that is in use: kExists only when the holder proves to
//   be ours. A name held by another user, or by anything that does not answer as ours within a
//   few seconds, is kSquatted; the caller then runs as if it were the first instance, without
//   single-instance protection, so that a squatter can neither stop our program nor raise it.
//
// On Windows it is a named auto-reset event "Local\autoupdater.<name>" (the namespace of the
// logon session), made with an access list for this user alone. An existing object of that name
// counts as ours (kExists) only when it is an event owned by this user that we may signal;
// anything else is kSquatted, and Send signals only an event of ours.
class InstanceSignal {
 public:
  // kCreated: we hold the name and may Wait. kExists: another process of our user holds it.
  // kSquatted: the name is in use, but not by a process of our user (see above); the caller
  // treats it like kFailed. kFailed: the signal could not be made (no socket, or binding failed
  // for another reason than the name being in use).
  enum class State { kCreated, kExists, kSquatted, kFailed };
  enum class WaitResult { kSignalled, kTimeout, kClosed };

  // Tries to create the signal. State() tells what happened; only kCreated can Wait.
  explicit InstanceSignal(const std::string& name);
  ~InstanceSignal();
  InstanceSignal(const InstanceSignal&) = delete;
  InstanceSignal& operator=(const InstanceSignal&) = delete;

  State state() const noexcept { return state_; }

  // Waits up to `timeout_ms` (-1: no limit) for a signal. kSignalled consumes every signal that
  // has arrived by then; kClosed once Close() was called (also from another thread). Questions
  // and connections of other users are taken and dropped, and do not end the wait.
  WaitResult Wait(int timeout_ms) noexcept;
  // Wakes a waiting thread with kClosed; later Waits return kClosed at once.
  void Close() noexcept;

  // Signals the holder of `name` (of this user). False when there is none, when the holder runs
  // as another user (it is then sent nothing), or when it does not take the connection within a
  // few seconds (its queue is full of signals that have not been taken yet).
  static bool Send(const std::string& name) noexcept;

 private:
  State state_ = State::kFailed;
#ifdef _WIN32
  // HANDLEs of the named event and of the private event Close() sets (see FileStream).
  void* event_ = nullptr;
  void* close_event_ = nullptr;
#else
  int listen_fd_ = -1;
  int wake_fd_ = -1;
#endif
};

}  // namespace platform

// --- the console of the command-line programs ------------------------------------------------
namespace platform {

// From now on the first request to stop the process (Ctrl-C; on POSIX also SIGTERM, on
// Windows also Ctrl-Break and the console window closing) sets `*flag` and nothing more, so
// that the program can stop at a safe point; a second request ends the process at once. `flag`
// must live as long as the process.
void CatchInterrupts(std::atomic<bool>* flag) noexcept;

// True when standard output (1) or standard error (2) is a terminal or console window, not a
// file or a pipe.
bool StreamIsTerminal(int stream) noexcept;

// The program's arguments in UTF-8, the program's name first: on Windows the system's own wide
// command line split as its C runtime splits it (main's arguments are in the ANSI code page,
// which cannot hold every name); elsewhere `argv` as it is.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

}  // namespace platform
