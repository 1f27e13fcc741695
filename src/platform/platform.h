// The one door to the operating system. Everything above this header is the
// same code on Windows and POSIX; platform_windows.cc and platform_posix.cc
// each implement it, and CMake compiles exactly one. No OS type or header
// appears here. Paths are UTF-8 strings; the Windows file converts them to
// UTF-16 at the call.
//
// Failures carry the system's text: "<message> (os error <code>)".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quarry::platform {

// ---- errors and the process itself ----------------------------------------

// The system's message for `code`, then " (os error <code>)".
Error system_error(int code);

// The command-line arguments after the program name, or nothing when one of
// them is not valid text (an unpaired surrogate on Windows, invalid UTF-8 on
// POSIX). Windows ignores argc/argv and splits GetCommandLineW itself.
std::optional<std::vector<std::string>> program_arguments(int argc, char** argv);

// Overwrites, in the process's own argument memory, the value after every
// `option`, so that other users do not see it in the process list (POSIX;
// nothing to do on Windows, whose command line is not shown to them).
void conceal_option_values(int argc, char** argv, const char* option);

// The system's temporary directory for this process, or nothing.
std::optional<std::string> temp_directory();

// The directory holding this executable ("." when it cannot be had).
std::string executable_directory();

std::uint32_t current_process_id();

// Writes to standard output; a missing or closed output is not an error.
void write_standard_output(std::string_view text);

// Sets a variable of this process's environment (inherited by children).
void set_environment_variable(const std::string& name, const std::string& value);

// ---- files ------------------------------------------------------------------

// How long, and how often, replace_contents tries a refused rename again.
inline constexpr std::chrono::milliseconds REPLACE_RETRY_WINDOW{2000};
inline constexpr std::chrono::milliseconds REPLACE_RETRY_DELAY{50};

enum class FileKind { missing, regular, directory, link, other };

// Move-only owner of an open file or pipe end; closes it on destruction.
// One thread at a time may use a File.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const;
  void close();

  // Reads at the current position (pipes, sequential files); 0 at the end.
  Result<std::size_t> read(void* buffer, std::size_t size);
  // Reads at `offset` without moving a shared position; 0 at the end.
  Result<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size);
  Status write_all(std::string_view data);
  Result<std::uint64_t> size();
  // Takes an exclusive lock without waiting (flock on POSIX; on Windows
  // LockFileEx on one byte far past any end the file reaches, so that the
  // lock never stands in the way of reading it); false when another
  // process holds it. The lock goes with the last handle, and with the
  // process however it ends.
  bool try_lock();
  // What the open file is: its kind (never `link`) and how many names it
  // has (hard links).
  struct Identity {
    FileKind kind = FileKind::other;
    std::uint64_t links = 1;
  };
  Result<Identity> identity();
  // Makes what was written durable (flush_rules.h): POSIX
  // fdatasync, Windows FlushFileBuffers.
  Status flush();

 private:
  friend struct NativeFile;
  std::intptr_t handle_ = -1;  // fd on POSIX, HANDLE on Windows; -1 = none
};

// Kind of the file `path` names, following links (never `link`).
FileKind file_kind(const std::string& path);
inline bool is_regular_file(const std::string& path) { return file_kind(path) == FileKind::regular; }
inline bool is_directory(const std::string& path) { return file_kind(path) == FileKind::directory; }

struct DirectoryEntry {
  std::string name;
  FileKind kind;  // links are not followed: a symbolic link or junction is `link`
};

// The children of a directory ("." and ".." left out), in the order the
// system lists them.
Result<std::vector<DirectoryEntry>> list_directory(const std::string& path);

// Creates one directory (rwxr-xr-x less the umask on POSIX); an existing
// directory is success.
Status create_directory(const std::string& path);

// Creates a directory and its missing parents (rwxr-xr-x less the umask on
// POSIX). An existing directory is success.
Status create_directories(const std::string& path);

// A key under which two paths name one file on this system's usual file
// systems: Windows compares names without regard to case (upper-cased as
// the invariant locale does) and takes '/' for '\\'; POSIX compares bytes.
std::string path_identity(const std::string& path);

// Removes the directory tree at `path` without ever following a link: a
// symbolic link, junction or mount point, at `path` or anywhere below, is
// removed as a link and never entered (other reparse points, such as cloud
// placeholders, are files and directories like any other). A plain file at `path`
// itself is left alone (no tree of ours is ever a file; and under Wine a
// link to a file cannot be told from one). A missing `path` is success. A
// failed removal is tried twice more, then its failure returned. The walk
// keeps no recursion and a bounded number of handles open: a tree of any
// depth is removed (POSIX), or refused past REMOVE_DEPTH_LIMIT levels
// (Windows, where every level below is held open).
Status remove_tree(const std::string& path);
inline constexpr std::size_t REMOVE_DEPTH_LIMIT = 8192;

// Removes one file; a link is removed itself, never what it points to
// (Wine excepted: it deletes a file link's target).
Status remove_file(const std::string& path);

// Opens for reading; other processes may go on reading, writing and deleting.
Result<File> open_for_reading(const std::string& path);

// Opens the file `path` (links followed: the caller names it) for reading.
// Never waits (a FIFO is not waited on); only a regular file, else
// NOT_A_REGULAR_FILE. With `hold` on Windows, one handle that shares
// reading only, so that nobody may write, rename or delete the file while
// it is open (and the open fails while another process has it open for
// writing); without, others may go on reading, writing and deleting it (a
// file that is read once, into a copy of ours, need not stand in their
// way). POSIX has no such mode: the same open either way.
Result<File> open_regular_for_reading(const std::string& path, bool hold);

// A new, empty file for reading and writing that no other process can
// open, in `directory`: Linux makes it without a name (O_TMPFILE,
// rw-------), else under a fresh name of ours (O_EXCL, O_NOFOLLOW,
// rw-------) unlinked at once; Windows under a fresh name (CREATE_NEW),
// with an access list of this process's user and SYSTEM only
// (windows_rules::private_file_access), opened without sharing and deleted
// when the handle closes (FILE_FLAG_DELETE_ON_CLOSE). It goes with the
// process however that ends (on Windows, with its last handle).
Result<File> create_private_file(const std::string& directory);

// A new, empty file for reading and writing kept in memory, with no name
// anywhere, that no other process can open: Linux memfd_create. Filled by
// writes, it costs no disk write, no flush of a volume waits for it, and
// its pages are not zeroed first as fresh memory's are (200 MB in 0.08 s
// on a virtual machine, against 0.05 to 0.6 s for anonymous memory).
// Elsewhere it fails (ERROR_NOT_SUPPORTED): create_private_file() serves.
Result<File> create_memory_file();

// Makes a create_memory_file() file unchangeable from now on, by anyone
// (Linux: sealed against writes, growing and shrinking).
Status seal_memory_file(File& file);

// open_regular_for_reading(path, true), with `path` resolved as
// Directory::open_trusted() resolves its own (Windows: as it is).
Result<File> open_trusted_for_reading(const std::string& path);

// Creates or truncates a file for writing. `unix_mode` (less the umask)
// applies on POSIX only, and only when the file is created. Follows links:
// for the test tools and for files in directories nobody else can write.
Result<File> create_file(const std::string& path, std::uint32_t unix_mode = 0644);

// Opens for appending, creating it when missing; every write goes to the end
// and other processes may read, write and delete the file meanwhile. A link
// at the last component of `path` is refused, never written through, and
// the open never waits (a FIFO without a reader fails at once): the caller
// checks identity() before it writes.
Result<File> open_for_appending(const std::string& path);

Result<std::string> read_file(const std::string& path);
// The rest of an open file, from its current position.
Result<std::string> read_to_end(File& file);
// The same, but never more than `limit` + 1 bytes: a longer result tells the
// caller the file is larger than `limit`, without reading it all.
Result<std::string> read_at_most(File& file, std::size_t limit);
Status write_file(const std::string& path, std::string_view data);

// Writes `data` to a new file made exclusively under a fresh name beside
// `path`, then renames it over `path`: a link planted at `path` is replaced,
// never written through, and readers see the old or the new contents.
Status replace_file_contents(const std::string& path, std::string_view data);

// Puts a file holding `data` at `path` in place of whatever is there (a
// link there is replaced, never written through), so that no kill, at any
// point, leaves a file of another name behind: POSIX writes an unnamed file
// (O_TMPFILE) and links it at the name once the old one is gone, so a
// reader may for a moment find none; Windows, and a POSIX file system
// without unnamed files, do as replace_file_contents(). For files nobody
// reads while we write them (the failure logs).
Status publish_file_contents(const std::string& path, std::string_view data);

// Copies one file over `destination` through a new file beside it and a
// rename (so that even a running executable is replaced, and a link at
// `destination` is replaced rather than written through).
Status copy_file(const std::string& source, const std::string& destination);

// The free space on the volume that holds `path` (what this process may
// use), and the volume: its mount point on POSIX, its root on Windows
// (GetVolumePathNameW). `device` tells two volumes apart on this machine.
// `free_files`: how many more files and directories it can hold, where the
// file system has such a limit (POSIX inodes; nothing on Windows).
struct VolumeSpace {
  std::string volume;
  std::uint64_t free_bytes = 0;
  std::string device;
  std::optional<std::uint64_t> free_files;
};
Result<VolumeSpace> volume_space(const std::string& path);

// True for a name that is not there (ENOENT; Windows 2, 3).
bool is_missing_error(const Error& error);
// True for a link refused on the way (ELOOP; Windows 681).
bool is_link_refused_error(const Error& error);
// True for a directory that still holds something (ENOTEMPTY, or EEXIST,
// which POSIX lets rmdir give for it; Windows 145).
bool is_not_empty_error(const Error& error);

// True for a rename refused because its two names are on different
// volumes (EXDEV; Windows 17, ERROR_NOT_SAME_DEVICE).
bool is_cross_device_error(const Error& error);

// True for a failure for lack of space or quota (ENOSPC, EDQUOT; Windows
// 39, 112, 1295).
bool is_out_of_space_error(const Error& error);

// True for a refusal that clears soon, worth trying again for a while (a
// copy, a rename, a set-aside, an undo step): a file that is locked, mapped
// or refuses access for now (5, 32, 33, 1224 on Windows; EACCES, EBUSY,
// ETXTBSY). A directory where a file goes is not one of them (Windows 336,
// EISDIR).
bool is_refused_for_now_error(const Error& error);

// A directory held open, under which names are resolved from the open
// handle one component at a time (openat with O_NOFOLLOW on POSIX; NtCreateFile
// relative to the handle with FILE_OPEN_REPARSE_POINT on Windows), so that no
// symbolic link, junction or mount point planted below it is ever entered
// or written through (other reparse points, such as cloud placeholders and
// WOF-compressed files, are opened again as the files they are), and a directory swapped for a link meanwhile
// is not followed. A link met on the way is refused with the system's error
// ("Too many levels of symbolic links (os error 40)"; on Windows "The create
// operation stopped after reaching a symbolic link. (os error 681)").
// Relative names use the native separator. Move-only; its methods may be
// called from several threads at once.
class Directory {
 public:
  Directory() = default;
  ~Directory();
  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // An existing directory; links in `path` itself are followed: the caller
  // names it (an installation folder may well be a link to the real one).
  static Result<Directory> open(const std::string& path);

  // An existing directory the updater was told to change. POSIX: `path` is
  // resolved one component at a time, and a symbolic link on the way (the
  // last component included) is followed only where link_is_trusted()
  // (posix_rules.h) admits it; any other fails with "Refused to follow the
  // link '<path>': another user could have made it." Windows: as open(),
  // where the redirection trust an elevated process turns on at start
  // refuses the junctions a non-administrator made.
  static Result<Directory> open_trusted(const std::string& path);

  // A new directory at `path`, created exclusively (anything already there,
  // a link included, fails with the system's error), then checked to be the
  // plain directory just made. Private: rwx------ on POSIX; on Windows, when
  // this process is elevated, an explicit protected access list that admits
  // SYSTEM and the Administrators only.
  static Result<Directory> create_private(const std::string& path);

  // Where it was opened, as given (for messages).
  const std::string& path() const { return path_; }
  bool is_open() const { return handle_ != -1; }

  // Opens the subdirectory `relative`, creating missing components
  // (rwxr-xr-x less the umask on POSIX). Empty: this directory again.
  Result<Directory> create_directories(const std::string& relative) const;

  // Creates the file `relative` for writing (its missing parent directories
  // too), exclusively: a file or link already of that name is removed first,
  // a directory fails. `unix_mode` (less the umask) applies on POSIX only.
  Result<File> create_file(const std::string& relative, std::uint32_t unix_mode) const;

  // Copies `source` into a new file beside `name` (a name directly in this
  // directory), then renames it over `name`. The copy keeps the source's
  // permission bits on POSIX and gets this directory's inherited access
  // rights on Windows.
  Status install_copy(const std::string& source, const std::string& name) const;

  // Writes `data` into a new file beside `name`, flushes it and renames it
  // over `name`. A rename refused for now (a reader holds the old file
  // without delete sharing) is retried for REPLACE_RETRY_WINDOW; when it
  // still fails, the new file is removed.
  Status replace_contents(const std::string& name, std::string_view data) const;

  // publish_file_contents() of the name `name` directly in this directory.
  Status publish_contents(const std::string& name, std::string_view data) const;

  // Removes everything inside this directory (never following a link); the
  // directory itself stays.
  Status remove_contents() const;

  // What stands at `name` (one component), a link not followed: `link` for
  // a symbolic link, junction or mount point the system shows.
  FileKind kind(const std::string& name) const;

  // Whether `name` here (empty: this directory; a link not followed)
  // belongs to this process's user: what the updater reads, undoes or
  // removes as left by an earlier run of its own. POSIX: its owner is the
  // effective user. Windows: true (what an installation holds is kept by
  // its access list, and a temporary directory is the user's own).
  bool is_own(const std::string& name) const;

  // The existing subdirectory `relative`, never through a link.
  Result<Directory> open_directory(const std::string& relative) const;

  // A new subdirectory `name`, created exclusively (anything at the name
  // fails) and held open (on Windows with the delete right, for
  // remove_held_tree()); `hidden` sets the hidden attribute on Windows.
  Result<Directory> create_directory(const std::string& name, bool hidden = false) const;

  // Opens the file `relative` for reading, never through a link, never
  // waiting (a FIFO is not waited on), and only a regular file: anything
  // else fails with NOT_A_REGULAR_FILE.
  Result<File> open_file(const std::string& relative) const;

  // The children of this directory ("." and ".." left out), links not
  // followed, in the order the system lists them.
  Result<std::vector<DirectoryEntry>> list() const;

  // Copies the file `from_name` of `from` (opened as open_file() does) into
  // a new file `name` here, made exclusively: on POSIX the source's
  // permission bits, less write for group and others when this process is
  // elevated; on Windows this directory's inherited access rights. On
  // failure nothing of it stays.
  Status write_copy(const Directory& from, const std::string& from_name, const std::string& name) const;

  // Removes the subdirectory tree `name` as remove_tree() does, through
  // this directory's handle.
  Status remove_tree(const std::string& name) const;

  // Takes this directory's update lock without waiting: nothing when
  // another process holds it. Held while the returned File lives, and never
  // past this process. POSIX: flock on the file `lock_name` here, made
  // rw------- for this process's user, so that no other user (none at all,
  // for root's) can open it to hold the lock; anything else at the name (a
  // file of another user's, a link, a FIFO, a file with more names) is
  // removed first, and a file removed by its holder meanwhile is not taken.
  // Windows: the hidden file `lock_name` made here without sharing and
  // deleted when closed.
  Result<std::optional<File>> try_lock(const std::string& lock_name) const;

  // Gives up the lock `lock` that try_lock(`lock_name`) took. POSIX: its
  // file is removed while still held (only while the name is still that
  // file), then closed; Windows: closed, which deletes it.
  void unlock(File lock, const std::string& lock_name) const;

  // Renames the file or link `name` to `to_name` in `to` (the same volume),
  // replacing a file there. A directory at `name` is refused (EISDIR;
  // on Windows 336, "An operation is not supported on a directory."), as is a name held open without delete
  // sharing on Windows (a sharing violation), and on Wine a link to a file,
  // which it can only follow (error 681). The file keeps its data,
  // permissions and attributes; a running executable may be moved.
  Status move_file(const std::string& name, const Directory& to, const std::string& to_name) const;

  // Renames the regular file `from_name` of `from` (the same volume) to
  // `name` here, replacing a file there, and gives it what a file created
  // here gets: on Windows the security a file this process creates here
  // gets, set before the rename (windows_rules.h: fresh_file_security); on
  // POSIX owner and permission bits go with the file, so its maker gives it
  // the ones it must have. Only a file this process made with create_file(),
  // with no other name (made_files.h), is taken; any other fails with
  // "'<from path>' is not the file this update staged (replaced, or a hard
  // link)". Across volumes: is_cross_device_error().
  Status take_file(const Directory& from, const std::string& from_name, const std::string& name) const;

  // Removes the file or link `name` (the link itself), or the directory
  // `name` when it is empty. A missing name is success; a read-only file is
  // removed all the same.
  Status remove(const std::string& name) const;

  // Makes the entries made, renamed and removed here durable
  // (flush_rules.h): POSIX fsync of the directory; Windows
  // FlushFileBuffers of it, nothing where the file system flushes no
  // directory.
  Status flush() const;

  // Whether one flush_volume() makes every file written on this directory's
  // volume durable (flush_rules::volume_flush_covers_files; never on
  // Windows, where a volume is flushed only by an administrator), and that
  // flush: syncfs.
  bool flushes_volume_at_once() const;
  Status flush_volume() const;
  // Whether this directory is on the volume of `other` (POSIX: the same
  // device; Windows: the same volume serial number): if so, other's
  // flush_volume() reaches it too.
  bool on_volume_of(const Directory& other) const;

 private:
  friend struct NativeDirectory;
  std::string path_;
  std::intptr_t handle_ = -1;  // fd on POSIX, HANDLE on Windows; -1 = none
};

// The failure of an open that found no regular file where one belongs (a
// FIFO, a device, a socket, a directory).
inline constexpr std::string_view NOT_A_REGULAR_FILE = "Not a regular file";

// Removes the held directory with everything in it (never following a
// link), then the directory itself: on POSIX at its name only while that
// name is still this directory, on Windows through its handle (which needs
// the delete right: create_private() and create_directory() directories
// have it).
Status remove_held_tree(Directory directory);

// Whether this process runs with an administrator's rights (Windows: an
// elevated token; POSIX: effective user root).
bool process_is_elevated();

// The machine's physical memory in bytes (0 when it cannot be read).
std::uint64_t physical_memory();

// How many descriptors this process may hold open at once (POSIX: the soft
// RLIMIT_NOFILE; Windows, where handles have no such limit: 65,536).
std::uint64_t descriptor_limit();

// ---- processes ----------------------------------------------------------------

// A started child with its three standard streams on pipes. Dropping it
// closes the handles and never touches the process itself (on POSIX an
// unreaped child is reaped later, so no zombie stays behind).
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::uint32_t pid() const { return pid_; }

  // Without waiting: the exit code once the child has ended, nothing while it
  // runs. On POSIX a death by signal N gives 128 + N. Once known, the code is
  // kept, so every later check answers the same.
  Result<std::optional<int>> try_wait();
  // Waits for the end of the child.
  Result<int> wait();

  File& standard_input() { return stdin_; }
  File& standard_output() { return stdout_; }
  File& standard_error() { return stderr_; }

 private:
  friend struct NativeProcess;
  void reset();
  std::uint32_t pid_ = 0;
  [[maybe_unused]] std::intptr_t process_handle_ = -1;  // Windows only
  [[maybe_unused]] std::intptr_t thread_handle_ = -1;   // Windows only
  std::optional<int> exit_code_;
  File stdin_, stdout_, stderr_;
};

// Whether a started child may outlive this process.
enum class ChildLifetime {
  independent,
  // Killed when this process ends, however it ends (a crash, a kill):
  // Windows puts it, before its first instruction, into a job that is killed
  // when this process's handle to it closes, and its own children go along;
  // Linux sets SIGKILL as its parent-death signal, sent when the thread that
  // started it ends (only the child itself: its children are left to
  // kill_process_tree).
  ends_with_this_process,
};

// Starts `program` (a path, never searched for) with `arguments`, its three
// standard streams on new pipes, without a console window (POSIX: in a new
// process group), in `working_directory` (empty: the current one). The child
// inherits no other handle.
Result<ChildProcess> spawn_with_pipes(const std::string& program, const std::vector<std::string>& arguments,
                                      const std::string& working_directory,
                                      ChildLifetime lifetime = ChildLifetime::independent);

// Starts `program` with `arguments` in `working_directory`, without a console
// window and with this process's standard streams, and forgets it.
Status spawn_detached(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& working_directory);

// Starts `program` with no arguments in `working_directory` at the desktop
// user's own level, and forgets it. Windows: an elevated process starts it
// as itself only where the desktop shell runs as the same user in the same
// session at the same elevation; otherwise through the shell
// (IShellDispatch2::ShellExecute, found through IShellWindows, on a worker
// thread given SHELL_START_BOUND); and not at all (an error, one line:
// "'<program>' was not restarted: <why>") when this session has no shell or
// the shell route fails (windows_rules.h: restart_route). POSIX: as
// spawn_detached().
Status spawn_detached_at_user_level(const std::string& program, const std::string& working_directory);

// The user a client restarted by this process is to run as, found before
// the client is waited for (its process is gone afterwards). POSIX: as
// restart_user() (posix_rules.h) decides, from the real user of the process
// `client_pid` (0: none), PKEXEC_UID and SUDO_UID. Windows: nothing, the
// restart goes by the desktop shell's user and level.
struct ClientUser {
  std::optional<std::uint32_t> uid;
};
ClientUser client_user(std::uint32_t client_pid);

// Starts the program `name` of the held `directory` (opened through it, no
// link followed, and only a regular file) with no arguments, in that
// directory, and forgets it. POSIX: the program opened here is the one
// executed (fexecve), in a process group of its own; when this process is
// root and `user` names another user, as that user, with that user's
// groups, home and a clean environment (HOME, USER, LOGNAME, SHELL, PATH, and
// the desktop session's DISPLAY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR,
// DBUS_SESSION_BUS_ADDRESS, LANG, LANGUAGE and LC_ALL as this process has
// them) and its standard streams on /dev/null; otherwise as this process,
// with its environment and standard streams. A user the system does not
// know fails. Windows: spawn_detached_at_user_level() of its path.
Status start_client(const Directory& directory, const std::string& name, const ClientUser& user);

// How long the restart waits for the desktop shell, whose cross-process
// calls block as long as Explorer's thread does.
inline constexpr std::chrono::milliseconds SHELL_START_BOUND{10000};

// Kills a process and every process it started, and returns once that is
// done. Windows: "taskkill.exe /PID <pid> /T /F" from the system directory,
// waited for at most 5 s (a hung one is ended there). POSIX: SIGKILL to the whole tree found through /proc. Does
// nothing for 0 (and on POSIX for 1 and for this process).
void kill_process_tree(std::uint32_t pid);

// Whether the process list shows `pid`. Windows: "tasklist.exe /FI
// "PID eq <pid>" /NH" from the system directory, and a substring test on its
// output; false when the tool cannot be run. POSIX: the process exists and is
// not a zombie.
bool is_process_running(std::uint32_t pid);

// The watchdog's test: the process exists and has not ended.
bool is_client_process_alive(std::uint32_t pid);

// What the helper's watchdog sleeps on: the end of a process, a name that
// appears or a file written in a directory, and a wake-up from another
// thread. Linux: a pidfd, inotify and an eventfd under one poll; Windows:
// the process handle, an overlapped ReadDirectoryChangesW and an event under
// one WaitForMultipleObjects. A source the system cannot give (an old kernel, a file system without
// notifications, a process that cannot be opened) is replaced by looking
// again after the fallback interval.
class ChangeWatch {
 public:
  ChangeWatch(std::uint32_t pid, const std::string& directory);
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Returns when something may have changed (the caller then looks), when
  // wake() was called, or after `fallback` if a source is missing or `poll`
  // asks for it. With every source there and no `poll`, nothing else ends
  // the wait. A watched directory that is deleted, moved away or loses its
  // watch is watched again by its path (until then: the fallback interval).
  void wait(std::chrono::milliseconds fallback, bool poll = false);
  // Ends the current or the next wait. Any thread.
  void wake();
  // Whether every source is an event (no fallback interval).
  bool complete() const;

 private:
  struct Native;
  std::unique_ptr<Native> native_;
};

}  // namespace quarry::platform
