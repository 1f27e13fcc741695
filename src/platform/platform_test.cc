#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "common/path.h"
#include "common/text.h"
#include "platform/bounded_call.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "platform/windows_io.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix_io.h"
#endif

namespace quarry::platform {
namespace {

using test::TempDir;

TEST(PlatformTest, SystemErrorTextEndsWithTheCode) {
#ifdef _WIN32
  // The system's own wording (Wine says "File not found.").
  const std::string text = system_error(2).message;
  EXPECT_GT(text.size(), std::string(" (os error 2)").size() + 3);
  EXPECT_EQ(text.substr(text.size() - 13), " (os error 2)");
#else
  EXPECT_EQ(system_error(2).message, "No such file or directory (os error 2)");
#endif
  EXPECT_EQ(system_error(2).os_code, 2);
}

TEST(PlatformTest, MissingFileGivesSystemError) {
  TempDir dir;
  Result<File> file = open_for_reading(dir / "missing");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, system_error(2).message);
}

// The archive's opening: regular files only, never waited on; on Windows
// held against writers or not, as asked.
TEST(PlatformTest, RegularFilesOpenedForReadingHeldOrNot) {
  TempDir dir;
  const std::string path = dir / "archive.zip";
  Result<File> missing = open_regular_for_reading(dir / "missing", true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_missing_error(missing.error()));
  test::write_test_file(path, "checked bytes");
  for (const bool hold : {true, false}) {
    SCOPED_TRACE(hold ? "held" : "not held");
    Result<File> file = open_regular_for_reading(path, hold);
    ASSERT_TRUE(file) << file.error().message;
#ifdef _WIN32
    EXPECT_EQ(write_file(path, "checked bytes").ok(), !hold);  // held: shared for reading only
#endif
    std::string out(64, '\0');
    Result<std::size_t> n = file->read_at(0, out.data(), out.size());
    ASSERT_TRUE(n);
    EXPECT_EQ(out.substr(0, *n), "checked bytes");
  }
#ifndef _WIN32
  // A FIFO is refused at once, never waited on.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  Result<File> fifo = open_regular_for_reading(dir / "fifo", true);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, NOT_A_REGULAR_FILE);
#endif
}

// What a private file keeps is what was written into it, and no other open
// reaches it: Linux leaves it no name (O_TMPFILE, or a name unlinked at
// once where the file system has no unnamed files) and makes it rw-------;
// Windows shares it with nobody, admits its user and SYSTEM only, and
// deletes it with its handle.
TEST(PlatformTest, APrivateFileIsReachedByNoOtherOpen) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<Result<File>()> create;
  };
  std::vector<Case> cases = {{"create_private_file", [&] { return create_private_file(dir.path()); }}};
#ifndef _WIN32
  cases.push_back({"a file system without O_TMPFILE", [&] { return posix::create_private_file(dir.path(), false); }});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<File> file = c.create();
    ASSERT_TRUE(file) << file.error().message;
    ASSERT_TRUE(file->write_all("checked bytes"));
    std::string out(64, '\0');
    Result<std::size_t> n = file->read_at(0, out.data(), out.size());
    ASSERT_TRUE(n);
    EXPECT_EQ(out.substr(0, *n), "checked bytes");
#ifdef _WIN32
    const std::vector<std::string> names = test::list_tree(dir.path());
    ASSERT_EQ(names.size(), 1u);
    const std::wstring name = std::filesystem::u8path(dir / names[0]).wstring();
    // No other open for reading, writing or deleting, whatever it shares
    // (an open for its attributes alone meets no sharing, as documented).
    for (const DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}, DWORD{DELETE}}) {
      HANDLE other = CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
      EXPECT_EQ(other, INVALID_HANDLE_VALUE) << access;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << access;
      if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    ASSERT_EQ(GetSecurityInfo(windows::file_handle(*file), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    wchar_t* sddl = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &sddl, nullptr));
    const std::wstring text = sddl;
    LocalFree(sddl);
    LocalFree(descriptor);
    // Two entries of full access, SYSTEM's and the user's, nothing else.
    // (The protected flag, "D:P", asked for by private_file_access, is one
    // Wine does not keep: it reads back "D:(A;;FA;;;SY)(A;;FA;;;S-1-5-...)".)
    std::size_t entries = 0;
    for (std::size_t at = text.find(L"(A;;FA;;;"); at != std::wstring::npos; at = text.find(L"(A;;FA;;;", at + 1)) {
      ++entries;
    }
    EXPECT_EQ(entries, 2u) << windows::narrow(text);
    EXPECT_EQ(std::count(text.begin(), text.end(), L'('), 2) << windows::narrow(text);
    EXPECT_NE(text.find(L"(A;;FA;;;SY)"), std::wstring::npos) << windows::narrow(text);
    EXPECT_NE(text.find(L"(A;;FA;;;S-1-5-"), std::wstring::npos) << windows::narrow(text);
    file->close();
    EXPECT_TRUE(test::list_tree(dir.path()).empty());  // deleted with its handle
#else
    struct stat st {};
    ASSERT_EQ(::fstat(posix::descriptor(*file), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_TRUE(test::list_tree(dir.path()).empty());  // no name to open it by
#endif
  }
}

// A memory file keeps what was written, and once sealed nobody changes it:
// no write, no size change (Linux; elsewhere there is none, and a private
// file serves).
TEST(PlatformTest, ASealedMemoryFileKeepsWhatWasWritten) {
  Result<File> file = create_memory_file();
#ifdef _WIN32
  EXPECT_FALSE(file);
#else
  ASSERT_TRUE(file) << file.error().message;
  ASSERT_TRUE(file->write_all("checked bytes"));
  ASSERT_TRUE(seal_memory_file(*file));
  EXPECT_FALSE(file->write_all("other"));
  EXPECT_NE(::ftruncate(posix::descriptor(*file), 0), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(posix::descriptor(*file), &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  std::string out(64, '\0');
  Result<std::size_t> n = file->read_at(0, out.data(), out.size());
  ASSERT_TRUE(n);
  EXPECT_EQ(out.substr(0, *n), "checked bytes");
#endif
}

TEST(PlatformTest, FilesWriteReadAppendReplace) {
  TempDir dir;
  const std::string a = dir / "a.txt";
  ASSERT_TRUE(write_file(a, "one"));
  {
    Result<File> log = open_for_appending(a);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->write_all("+two"));
  }
  EXPECT_EQ(test::read_test_file(a), "one+two");

  Result<File> in = open_for_reading(a);
  ASSERT_TRUE(in);
  EXPECT_EQ(*in->size(), 7u);
  char buffer[3];
  ASSERT_EQ(*in->read_at(4, buffer, 3), 3u);
  EXPECT_EQ(std::string(buffer, 3), "two");
  EXPECT_EQ(*in->read_at(7, buffer, 3), 0u);

  in = Result<File>(File());  // Wine refuses to replace a file that is open
  const Status replaced = replace_file_contents(a, "new");
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(test::read_test_file(a), "new");
  EXPECT_EQ(test::list_tree(dir.path()), (std::vector<std::string>{"a.txt"}));  // no temporary left
}

TEST(PlatformTest, DirectoriesCreateListRemove) {
  TempDir dir;
  ASSERT_TRUE(create_directories(dir / "x/y/z"));
  ASSERT_TRUE(create_directories(dir / "x/y/z"));  // existing: fine
  test::write_test_file(dir / "x/file", "f");
  EXPECT_FALSE(create_directories(dir / "x/file/sub"));
  EXPECT_EQ(file_kind(dir / "x"), FileKind::directory);
  EXPECT_EQ(file_kind(dir / "x/file"), FileKind::regular);
  EXPECT_EQ(file_kind(dir / "nothing"), FileKind::missing);

  Result<std::vector<DirectoryEntry>> children = list_directory(dir / "x");
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 2u);
  for (const DirectoryEntry& e : *children) {
    EXPECT_EQ(e.kind, e.name == "y" ? FileKind::directory : FileKind::regular) << e.name;
  }
  EXPECT_FALSE(list_directory(dir / "nothing"));

  EXPECT_TRUE(Directory::create_private(dir / "private"));
  EXPECT_FALSE(Directory::create_private(dir / "private"));  // never reuses one

  (void)remove_tree(dir / "x");
  EXPECT_FALSE(test::exists(dir / "x"));
  (void)remove_tree(dir / "x");  // missing: ignored
}

TEST(PlatformTest, CopyReplacesDestination) {
  TempDir dir;
  test::write_test_file(dir / "src", std::string(100000, 'q'));
  test::write_test_file(dir / "dst", "old");
  ASSERT_TRUE(copy_file(dir / "src", dir / "dst"));
  EXPECT_EQ(test::read_test_file(dir / "dst"), std::string(100000, 'q'));
  Status missing = copy_file(dir / "none", dir / "dst");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(is_refused_for_now_error(missing.error()));
  // No temporary file is left beside the destination.
  EXPECT_EQ(test::list_tree(dir.path()), (std::vector<std::string>{"dst", "src"}));
}

TEST(PlatformTest, RetryableCopyErrors) {
#ifdef _WIN32
  for (int code : {5, 32, 33, 1224}) EXPECT_TRUE(is_refused_for_now_error(system_error(code))) << code;
  EXPECT_FALSE(is_refused_for_now_error(system_error(2)));
#else
  for (int code : {13, 16, 26}) EXPECT_TRUE(is_refused_for_now_error(system_error(code))) << code;
  EXPECT_FALSE(is_refused_for_now_error(system_error(2)));
#endif
}

// A directory where a file is moved fails for good at once: not with an
// error the copy retries for its whole window (Windows maps the open's
// STATUS_FILE_IS_A_DIRECTORY to "access denied").
TEST(PlatformTest, ADirectoryWhereAFileGoesIsNotRetried) {
  TempDir dir;
  ASSERT_TRUE(create_directories(dir / "blocked"));
  Result<Directory> held = Directory::open(dir.path());
  ASSERT_TRUE(held);
  const Status moved = held->move_file("blocked", *held, "elsewhere");
  ASSERT_FALSE(moved);
  EXPECT_FALSE(is_refused_for_now_error(moved.error())) << moved.error().message;
  EXPECT_EQ(test::list_tree(dir.path()), (std::vector<std::string>{"blocked/"}));
}

TEST(PlatformTest, ProcessDirectories) {
  EXPECT_TRUE(is_regular_file(test::built_program("quarry-test-child")));
  ASSERT_TRUE(temp_directory());
  EXPECT_TRUE(is_directory(*temp_directory()));
}

TEST(PlatformTest, ChildExitCodeAndPipes) {
  Result<ChildProcess> child = spawn_with_pipes(test::built_program("quarry-test-child"), {"tree", "100"}, "");
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_NE(child->pid(), 0u);
  char buffer[64];
  Result<std::size_t> n = child->standard_output().read(buffer, sizeof buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n).rfind("child ", 0), 0u);
  EXPECT_EQ(*child->wait(), 0);
  Result<ChildProcess> failing = spawn_with_pipes(test::built_program("quarry-test-child"), {"exit", "7"}, "");
  ASSERT_TRUE(failing);
  EXPECT_EQ(*failing->wait(), 7);
  // The exit code is kept: later checks answer the same.
  EXPECT_EQ(**failing->try_wait(), 7);
  EXPECT_EQ(**failing->try_wait(), 7);
}

TEST(PlatformTest, NonWaitingCheckWhileRunning) {
  Result<ChildProcess> child = spawn_with_pipes(test::built_program("quarry-test-child"), {"sleep", "60000"}, "");
  ASSERT_TRUE(child);
  Result<std::optional<int>> state = child->try_wait();
  ASSERT_TRUE(state);
  EXPECT_FALSE(*state);
  EXPECT_TRUE(is_process_running(child->pid()));
  EXPECT_TRUE(is_client_process_alive(child->pid()));
  kill_process_tree(child->pid());
  const int code = *child->wait();
#ifdef _WIN32
  EXPECT_EQ(code, 1);  // taskkill /F ends processes with exit code 1
#else
  EXPECT_EQ(code, 137);  // 128 + SIGKILL
#endif
  EXPECT_FALSE(is_process_running(child->pid()));
  EXPECT_FALSE(is_client_process_alive(child->pid()));
}

TEST(PlatformTest, KillProcessTreeEndsGrandchildren) {
  Result<ChildProcess> child = spawn_with_pipes(test::built_program("quarry-test-child"), {"tree", "60000"}, "");
  ASSERT_TRUE(child);
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos) {
    Result<std::size_t> n = child->standard_output().read(&c, 1);
    ASSERT_TRUE(n && *n == 1);
    line.push_back(c);
  }
  const auto grandchild = static_cast<std::uint32_t>(std::stoul(line.substr(6)));
  ASSERT_TRUE(is_process_running(grandchild));
  kill_process_tree(child->pid());
  (void)child->wait();
  // The grandchild belongs to someone else now; give its reaper a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (is_process_running(grandchild) && std::chrono::steady_clock::now() < deadline) {
    test::sleep_ms(20);
  }
  EXPECT_FALSE(is_process_running(grandchild));
}

// Only the file this process made where it is staged, with no other name,
// is taken into place; anything else fails, naming it, and the name it was
// to take stays as it was. (Linux and Wine alike.)
TEST(PlatformTest, TakesOnlyTheFileItMadeWithNoOtherName) {
  const struct {
    const char* name;
    bool made_here;
    bool second_name;
    bool taken;
  } cases[] = {
      {"made here", true, false, true},
      {"put there by another writer", false, false, false},
      {"made here, with a second name elsewhere", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(create_directories(dir / "staged"));
    test::write_test_file(dir / "into/app.exe", "old");
    Result<Directory> from = Directory::open(dir / "staged");
    Result<Directory> to = Directory::open(dir / "into");
    ASSERT_TRUE(from && to);
    if (c.made_here) {
      Result<File> made = from->create_file("app.exe", 0644);
      ASSERT_TRUE(made && made->write_all("new"));
    } else {
      test::write_test_file(dir / "staged/app.exe", "new");
    }
    if (c.second_name) {
      std::error_code error;
      std::filesystem::create_hard_link(std::filesystem::u8path(dir / "staged/app.exe"),
                                        std::filesystem::u8path(dir / "elsewhere.exe"), error);
      ASSERT_FALSE(error) << error.message();
    }
    const Status s = to->take_file(*from, "app.exe", "app.exe");
    if (c.taken) {
      ASSERT_TRUE(s) << s.error().message;
      EXPECT_EQ(test::read_test_file(dir / "into/app.exe"), "new");
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "'" + join_path(dir / "staged", "app.exe") +
                                     "' is not the file this update staged (replaced, or a hard link)");
    EXPECT_EQ(test::read_test_file(dir / "into/app.exe"), "old");
  }
}

#ifdef _WIN32
// The access list of `path` in SDDL ("D:..."); empty when it cannot be read.
std::wstring access_list_text(const std::string& path) {
  const std::u16string wide = utf8_to_utf16(path);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(reinterpret_cast<const wchar_t*>(wide.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return {};
  }
  std::unique_ptr<void, decltype(&LocalFree)> owned(descriptor, &LocalFree);
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                            &text, nullptr)) {
    return {};
  }
  std::wstring out(text);
  LocalFree(text);
  return out;
}

// A file taken from a directory into one with access entries of its own has
// what a file created there has: the new parent's inheritable entries, not
// the ones it was created under. (Wine gives every file a list made from
// its POSIX mode, the same everywhere: there it is skipped.)
TEST(PlatformTest, ATakenFileHasTheAccessListOfAFileCreatedThere) {
  TempDir dir;
  ASSERT_TRUE(create_directories(dir / "staged"));
  ASSERT_TRUE(create_directories(dir / "into"));
  // Protected, so nothing of the test's own directory reaches it: only
  // what it gives its children.
  PSECURITY_DESCRIPTOR given = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)(A;OICI;FR;;;WD)", SDDL_REVISION_1, &given, nullptr));
  std::unique_ptr<void, decltype(&LocalFree)> owned(given, &LocalFree);
  BOOL present = FALSE, defaulted = FALSE;
  PACL list = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(given, &present, &list, &defaulted));
  std::u16string into = utf8_to_utf16(dir / "into");
  ASSERT_EQ(SetNamedSecurityInfoW(reinterpret_cast<wchar_t*>(into.data()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  list, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  test::write_test_file(dir / "staged/new.txt", "new");
  test::remake_as_staged(dir / "staged");
  test::write_test_file(dir / "into/created.txt", "created");
  const std::wstring staged = access_list_text(dir / "staged/new.txt");
  const std::wstring created = access_list_text(dir / "into/created.txt");
  if (created.empty() || created == staged) GTEST_SKIP() << "the system shows no access list inherited from a parent";

  Result<Directory> from = Directory::open(dir / "staged");
  Result<Directory> to = Directory::open(dir / "into");
  ASSERT_TRUE(from && to);
  ASSERT_TRUE(to->take_file(*from, "new.txt", "new.txt"));
  EXPECT_EQ(test::read_test_file(dir / "into/new.txt"), "new");
  EXPECT_EQ(access_list_text(dir / "into/new.txt"), created);
}
#endif

#ifdef _WIN32
// A hung taskkill (the stand-in hangs a minute when told to) does not hang
// the kill: it returns once its bounded wait is over.
TEST(PlatformTest, HungTaskkillIsWaitedForABoundedTime) {
  Result<ChildProcess> child = spawn_with_pipes(test::built_program("quarry-test-child"), {"sleep", "60000"}, "");
  ASSERT_TRUE(child);
  set_environment_variable("QUARRY_TASKKILL_HANGS", "1");
  const auto start = std::chrono::steady_clock::now();
  kill_process_tree(child->pid());
  const auto took = std::chrono::steady_clock::now() - start;
  SetEnvironmentVariableW(L"QUARRY_TASKKILL_HANGS", nullptr);
  EXPECT_LT(took, std::chrono::seconds(30));  // the stand-in would hang for 60
  kill_process_tree(child->pid());
  EXPECT_TRUE(child->wait());
}
#endif

#ifdef _WIN32
// A client reading the result file shares read only (.NET's ReadAllText):
// the rename over it is refused until the reader lets go, so it is retried;
// past the window it fails and leaves no temporary file.
TEST(PlatformTest, ReplacedFileWaitsForAReaderWithoutDeleteSharing) {
  TempDir dir;
  const std::string path = dir / "result.json";
  test::write_test_file(path, "old");
  const std::u16string wide_path = utf8_to_utf16(path);
  const auto open_reader = [&] {
    return CreateFileW(reinterpret_cast<const wchar_t*>(wide_path.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  };
  HANDLE reader = open_reader();
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // The reader lets go once the writer has its new file ready to rename.
  std::thread release([&] {
    for (int i = 0; i < 2000 && test::list_tree(dir.path()).size() < 2; ++i) test::sleep_ms(1);
    CloseHandle(reader);
  });
  const Status replaced = replace_file_contents(path, "new");
  release.join();
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(test::read_test_file(path), "new");
  EXPECT_EQ(test::list_tree(dir.path()), (std::vector<std::string>{"result.json"}));

  HANDLE held = open_reader();
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const Status refused = replace_file_contents(path, "newer");
  CloseHandle(held);
  EXPECT_FALSE(refused);
  EXPECT_EQ(test::read_test_file(path), "new");
  EXPECT_EQ(test::list_tree(dir.path()), (std::vector<std::string>{"result.json"}));
}
#endif

// The restart's call into the desktop shell may block for good: the wait
// ends with the work or at its bound, and work left behind still runs to
// its end on its own thread.
TEST(PlatformTest, CallWithBoundEndsWithTheWorkOrTheBound) {
  EXPECT_EQ(call_with_bound<int>([] { return 7; }, std::chrono::hours(1)), std::optional<int>(7));

  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> work_ended = finished->get_future();
  const std::optional<int> blocked = call_with_bound<int>(
      [opened, finished] {
        opened.wait();
        finished->set_value();
        return 1;
      },
      std::chrono::milliseconds(1));
  EXPECT_EQ(blocked, std::nullopt);
  gate->set_value();
  work_ended.wait();
}

TEST(PlatformTest, KillProcessTreeIgnoresZeroAndSelf) {
  kill_process_tree(0);
#ifndef _WIN32
  kill_process_tree(current_process_id());
  kill_process_tree(1);
#endif
  SUCCEED();  // still alive
}

TEST(PlatformTest, LaunchFailuresAreSystemErrors) {
  TempDir dir;
  Result<ChildProcess> missing = spawn_with_pipes(dir / "no-such-program", {}, "");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("(os error "), std::string::npos);
  Result<ChildProcess> bad_cwd =
      spawn_with_pipes(test::built_program("quarry-test-child"), {"exit", "0"}, dir / "no-such-dir");
  ASSERT_FALSE(bad_cwd);
  EXPECT_NE(bad_cwd.error().message.find("(os error "), std::string::npos);
}

TEST(PlatformTest, DetachedStartUsesWorkingDirectory) {
  TempDir dir;
  ASSERT_TRUE(spawn_detached(test::built_program("quarry-test-child"), {}, dir.path()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!test::exists(dir / "restarted.txt") && std::chrono::steady_clock::now() < deadline) {
    test::sleep_ms(20);
  }
  EXPECT_NE(test::read_test_file(dir / "restarted.txt").find("args=0"), std::string::npos);
}

// The start at the user's level starts the program: unelevated as this
// process; elevated (Wine: every process, its shell included, shares one
// elevated token) as this process where the shell is the same user at the
// same level, else through the shell.
TEST(PlatformTest, StartAtTheUsersLevel) {
  TempDir dir;
  const Status started = spawn_detached_at_user_level(test::built_program("quarry-test-child"), dir.path());
  ASSERT_TRUE(started) << started.error().message;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!test::exists(dir / "restarted.txt") && std::chrono::steady_clock::now() < deadline) {
    test::sleep_ms(20);
  }
  EXPECT_NE(test::read_test_file(dir / "restarted.txt").find("args=0"), std::string::npos);
}

#ifndef _WIN32
TEST(PlatformTest, DroppedChildrenAreReapedLater) {
  std::uint32_t pid = 0;
  {
    Result<ChildProcess> child = spawn_with_pipes(test::built_program("quarry-test-child"), {"sleep", "60000"}, "");
    ASSERT_TRUE(child);
    pid = child->pid();
  }  // dropped while it runs: the process itself is left alone
  EXPECT_TRUE(is_process_running(pid));
  kill_process_tree(pid);
  // Any later check sweeps the dropped children: the dead one is no zombie.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (test::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < deadline) {
    Result<ChildProcess> other = spawn_with_pipes(test::built_program("quarry-test-child"), {"exit", "0"}, "");
    if (other) (void)other->wait();
    test::sleep_ms(20);
  }
  EXPECT_FALSE(test::exists("/proc/" + std::to_string(pid)));
}
#endif

// The watchdog's wait ends for each of its sources, and not before.
TEST(PlatformTest, ChangeWatchWakesForEachSource) {
  test::TempDir dir;
  Result<ChildProcess> child = spawn_with_pipes(test::built_program("quarry-test-child"), {"sleep", "60000"}, "");
  ASSERT_TRUE(child);
  ChangeWatch watch(child->pid(), dir.path());
  EXPECT_TRUE(watch.complete());  // no fallback polling on Linux 5.3 or later, nor on Windows
  // Whether a wait that has not ended 300 ms in ends after `cause`.
  const auto ends_after = [&](const std::function<void()>& cause) {
    std::atomic<bool> ended{false};
    std::thread waiter([&] {
      watch.wait(std::chrono::hours(1));
      ended = true;
    });
    test::sleep_ms(300);
    const bool early = ended;
    cause();
    for (int i = 0; i < 500 && !ended; ++i) test::sleep_ms(10);
    const bool late = ended;
    if (!late) watch.wake();  // let the thread go
    waiter.join();
    return !early && late;
  };
  EXPECT_TRUE(ends_after([&] { watch.wake(); }));
  EXPECT_TRUE(ends_after([&] { kill_process_tree(child->pid()); }));
  (void)child->wait();
  // One new file may be reported as several changes: those are taken
  // before the next cause.
  const auto settle = [&] {
    for (int i = 0; i < 5; ++i) watch.wait(std::chrono::milliseconds(50), /*poll=*/true);
  };
  EXPECT_TRUE(ends_after([&] { test::write_test_file(dir / ".quarry-stop-signal", ""); }));
  settle();
  // An existing file written again is no new name, but a change all the same.
  EXPECT_TRUE(ends_after([&] { test::write_test_file(dir / ".quarry-stop-signal", "again"); }));
  settle();
#ifndef _WIN32
  // The directory renamed away and made anew: watched again by its path.
  ASSERT_EQ(::rename(dir.path().c_str(), (dir.path() + ".old").c_str()), 0);
  ASSERT_TRUE(create_directories(dir.path()));
  settle();
  EXPECT_TRUE(ends_after([&] { test::write_test_file(dir / "new-name", ""); }));
  (void)remove_tree(dir.path() + ".old");
  // The directory removed and made anew while something still holds it (as
  // the running helper's own executable holds its folder): no IN_DELETE_SELF
  // comes for it then; the parent shows the name going and coming back.
  const int held = ::open((dir / "held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  (void)remove_tree(dir.path());
  ASSERT_TRUE(create_directories(dir.path()));
  settle();
  EXPECT_TRUE(ends_after([&] { test::write_test_file(dir / ".quarry-stop-signal", ""); }));
  ::close(held);
#endif

  // A process that cannot be opened (no such process id) cannot be watched:
  // the wait falls back to its interval.
  ChangeWatch fallback(0x7FFFFFF0, dir.path());
  EXPECT_FALSE(fallback.complete());
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    fallback.wait(std::chrono::milliseconds(50));
    ended = true;
  });
  for (int i = 0; i < 500 && !ended; ++i) test::sleep_ms(10);
  EXPECT_TRUE(ended);
  if (!ended) fallback.wake();
  waiter.join();
}

TEST(PlatformTest, NothingRunsUnderAnUnusedPid) {
#ifndef _WIN32
  EXPECT_FALSE(is_process_running(0));  // Windows lists an idle process 0
#endif
  EXPECT_FALSE(is_client_process_alive(0));
  EXPECT_TRUE(is_client_process_alive(current_process_id()));
}

}  // namespace
}  // namespace quarry::platform
