// The update mode on Linux as an unprivileged user on the same machine would
// attack it, and at the scale of real applications: the built executable
// end to end, run as root where an attack needs a user besides it (skipped
// with the reason where that cannot be had).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/path.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "support/zip_builder.h"
#include "updater/install.h"
#include "updater/install_transaction.h"

namespace quarry {
namespace {

using test::build_zip;
using test::list_tree;
using test::read_test_file;
using test::TempDir;
using test::write_test_file;
using test::ZipTestEntry;

// An ordinary user made for one test, with a group of its own besides its
// primary one, removed afterwards. Needs root and useradd.
class ScratchUser {
 public:
  ScratchUser() {
    if (::geteuid() != 0) {
      why_not_ = "needs root";
      return;
    }
    if (!platform::is_regular_file("/usr/sbin/useradd")) {
      why_not_ = "useradd is not installed";
      return;
    }
    const std::string tag = std::to_string(::getpid());
    name_ = "qt" + tag;
    group_ = "qtg" + tag;
    // Another test process may hold the account files' lock for a moment.
    for (int attempt = 0; attempt < 50 && !made_; ++attempt) {
      if (attempt > 0) test::sleep_ms(100);
      if (!made_group_) made_group_ = run({"/usr/sbin/groupadd", group_}) == 0;
      made_ = made_group_ && run({"/usr/sbin/useradd", "-M", "-N", "-G", group_, "-d", "/nonexistent-" + name_, "-s",
                                  "/bin/false", name_}) == 0;
    }
    if (!made_) {
      why_not_ = "useradd failed";
      return;
    }
    const passwd* pw = ::getpwnam(name_.c_str());
    const group* gr = ::getgrnam(group_.c_str());
    if (pw == nullptr || gr == nullptr) {
      why_not_ = "the new user cannot be looked up";
      return;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    extra_gid_ = gr->gr_gid;
  }
  ~ScratchUser() {
    for (int attempt = 0; attempt < 50 && made_; ++attempt) {
      if (attempt > 0) test::sleep_ms(100);
      made_ = run({"/usr/sbin/userdel", name_}) != 0;
    }
    for (int attempt = 0; attempt < 50 && made_group_; ++attempt) {
      if (attempt > 0) test::sleep_ms(100);
      made_group_ = run({"/usr/sbin/groupdel", group_}) != 0;
    }
  }
  // Empty when the user could be made; else why not.
  const std::string& why_not() const { return why_not_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  gid_t extra_gid() const { return extra_gid_; }
  const std::string& name() const { return name_; }
  // Makes `path` (no link followed) the user's.
  void own(const std::string& path) const { ASSERT_EQ(::lchown(path.c_str(), uid_, gid_), 0) << path; }
  // Starts `program` with `arguments` as this user (setpriv).
  Result<platform::ChildProcess> start(const std::string& program, const std::vector<std::string>& arguments) const {
    std::vector<std::string> args = {"--reuid", std::to_string(uid_), "--regid", std::to_string(gid_), "--init-groups",
                                     program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return platform::spawn_with_pipes("/usr/bin/setpriv", args, "/");
  }

 private:
  static int run(const std::vector<std::string>& command) {
    Result<platform::ChildProcess> child =
        platform::spawn_with_pipes(command[0], std::vector<std::string>(command.begin() + 1, command.end()), "/");
    if (!child) return -1;
    Result<int> code = child->wait();
    return code ? *code : -1;
  }
  std::string name_, group_, why_not_;
  bool made_ = false, made_group_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0, extra_gid_ = 0;
};

class ElevatedUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { write_test_file(target_ / "quarry.exe", "old program"); }
  // The updater under `ulimit -n <descriptors>` (0: the inherited limit).
  test::RunResult update_with(const std::string& zip, std::vector<std::string> extra = {}, int descriptors = 0) {
    write_test_file(archive_, zip);
    std::vector<std::string> args = {"-c",
                                     "ulimit -n " + std::to_string(descriptors) + " && exec \"$0\" \"$@\"",
                                     test::built_program("quarry-helper"),
                                     "--quarry-update",
                                     "--archive",
                                     archive_,
                                     "--target",
                                     target_.path()};
    if (descriptors == 0) args[1] = "exec \"$0\" \"$@\"";
    args.insert(args.end(), extra.begin(), extra.end());
    return test::run_program("/bin/sh", args, tmp_.path());
  }
  std::string log() { return read_test_file(tmp_ / "quarry-helper-update-error.log"); }
  // A record of `pid` whose one line names the path `name` as a new file.
  static std::string record_text(const std::string& pid, const std::string& name) {
    return "quarry-update-record 1 " + pid + "\nN " + name + "\n";
  }

  TempDir tmp_, target_, downloads_;
  std::string archive_ = downloads_ / "portable.zip";
};

// A copy policy whose copy of the `fail_at`-th file fails (counted from 1):
// with the number of files, the last one copied, whatever the order, so
// that everything else is undone.
updater::CopyPolicy failing_at(int fail_at, int& copied) {
  updater::CopyPolicy policy = updater::default_copy_policy();
  const auto copy = policy.copy_file;
  policy.copy_file = [copy, fail_at, &copied](const platform::Directory& from, const std::string& from_name,
                                              const platform::Directory& into, const std::string& name) -> Status {
    if (++copied == fail_at) return make_error("the last copy fails");
    return copy(from, from_name, into, name);
  };
  return policy;
}

// Every directory an archive makes is held only while it is in use: 3,000
// of them (an Electron application's resources have that many) install
// under the usual limit of 1,024 descriptors, and are undone under it.
TEST_F(ElevatedUpdateTest, ThreeThousandDirectoriesUnderAThousandDescriptors) {
  std::vector<ZipTestEntry> entries;
  TempDir source;
  for (int a = 0; a < 60; ++a) {
    for (int b = 0; b < 50; ++b) {
      const std::string file = "d" + std::to_string(a) + "/e" + std::to_string(b) + "/f.txt";
      entries.push_back({"app/" + file, std::to_string(a * 100 + b)});
      write_test_file(source / file, std::to_string(a * 100 + b));
    }
  }
  entries.push_back({"app/quarry.exe", "new program"});
  write_test_file(source / "quarry.exe", "new program");

  // Undone: the last of the 3,001 files fails once every directory is made.
  {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    low.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    int copied = 0;
    const Status status = updater::copy_dir_recursive(source.path(), target_.path(), failing_at(3001, copied));
    ::setrlimit(RLIMIT_NOFILE, &before);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message.find("the last copy fails"), std::string::npos) << status.error().message;
    EXPECT_EQ(status.error().message.find(updater::NOT_RESTORED), std::string::npos) << status.error().message;
    EXPECT_EQ(copied, 3001);
    EXPECT_EQ(list_tree(target_.path()), (std::vector<std::string>{"quarry.exe"}));
    EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "old program");
  }

  // Installed, by the updater itself under `ulimit -n 1024`.
  const test::RunResult r = update_with(build_zip(entries), {}, 1024);
  ASSERT_EQ(r.exit_code, 0) << log();
  EXPECT_EQ(read_test_file(target_ / "d59/e49/f.txt"), "5949");
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "new program");
  EXPECT_EQ(list_tree(target_.path()).size(), 3001u + 3060u);  // files and directories
}

// An entry 15,000 levels deep is refused by its name before anything is
// made or waited for: the installation stays as it was.
TEST_F(ElevatedUpdateTest, AFifteenThousandLevelEntryIsRefusedAtOnce) {
  std::string deep;
  for (int i = 0; i < 15000; ++i) deep += "a/";
  const test::RunResult r = update_with(build_zip({{"quarry.exe", "new program"}, {deep + "x.txt", "x"}}), {}, 1024);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(log(), "The archive entry '" + deep.substr(0, 100) + "...' lies more than 128 levels deep.");
  EXPECT_EQ(list_tree(target_.path()), (std::vector<std::string>{"quarry.exe"}));
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "old program");
}

// The installation's path is followed only through links that root (or the
// updater's own user) made in directories of theirs: a per-user
// installation swapped by its user for a link to a directory of root's is
// refused, naming the link; a link of root's is followed.
TEST_F(ElevatedUpdateTest, TheTargetIsFollowedOnlyThroughRootsLinks) {
  ScratchUser user;
  if (!user.why_not().empty()) GTEST_SKIP() << user.why_not();
  TempDir victim;
  write_test_file(victim / "quarry.exe", "root's file");
  const struct {
    const char* what;
    bool users_link;
  } cases[] = {{"a link the user made in the user's home", true}, {"a link of root's", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    const std::string link = home / "Quarry";
    ASSERT_EQ(::symlink(victim.path().c_str(), link.c_str()), 0);
    if (c.users_link) {
      user.own(home.path());
      user.own(link);
    }
    write_test_file(archive_, build_zip({{"quarry.exe", "new program"}, {"planted.txt", "x"}}));
    const test::RunResult r =
        test::run_program(test::built_program("quarry-helper"),
                          {"--quarry-update", "--archive", archive_, "--target", link}, tmp_.path());
    if (c.users_link) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(log(), "Failed to open '" + link + "': Refused to follow the link '" + link +
                           "': another user could have made it.");
      EXPECT_EQ(list_tree(victim.path()), (std::vector<std::string>{"quarry.exe"}));
      EXPECT_EQ(read_test_file(victim / "quarry.exe"), "root's file");
    } else {
      EXPECT_EQ(r.exit_code, 0) << log();
      EXPECT_EQ(read_test_file(victim / "quarry.exe"), "new program");
    }
  }
}

// Without keys built in, nothing vouches for the archive: a link the user
// put at its path, to a ZIP only root may read, is refused.
TEST_F(ElevatedUpdateTest, AnUnsignedArchiveIsFollowedOnlyThroughRootsLinks) {
  ScratchUser user;
  if (!user.why_not().empty()) GTEST_SKIP() << user.why_not();
  TempDir secret, home;
  write_test_file(secret / "private.zip", build_zip({{"secret.txt", "root only"}}));
  ASSERT_EQ(::chmod((secret / "private.zip").c_str(), 0600), 0);
  const std::string link = home / "portable.zip";
  ASSERT_EQ(::symlink((secret / "private.zip").c_str(), link.c_str()), 0);
  user.own(home.path());
  user.own(link);
  const test::RunResult r =
      test::run_program(test::built_program("quarry-helper"),
                        {"--quarry-update", "--archive", link, "--target", target_.path()}, tmp_.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(log(), "Failed to open '" + link + "': Refused to follow the link '" + link +
                       "': another user could have made it.");
  EXPECT_FALSE(test::exists(target_ / "secret.txt"));
}

// The client restarted after an update runs as the user whose client was
// replaced (the owner of the --pid process), with that user's groups and
// home, never as root.
TEST_F(ElevatedUpdateTest, TheRestartedClientRunsAsTheClientsUser) {
  ScratchUser user;
  if (!user.why_not().empty()) GTEST_SKIP() << user.why_not();
  user.own(target_.path());  // a per-user installation: the client writes there
  Result<platform::ChildProcess> client = user.start(test::built_program("quarry-test-child"), {"sleep", "500"});
  ASSERT_TRUE(client);
  ZipTestEntry program{"client", read_test_file(test::built_program("quarry-test-child"))};
  program.unix_mode = 0755;
  const test::RunResult r =
      update_with(build_zip({program}), {"--restart", "client", "--pid", std::to_string(client->pid())});
  ASSERT_EQ(r.exit_code, 0) << log();
  for (int i = 0; i < 500 && !test::exists(target_ / "alive.txt"); ++i) test::sleep_ms(20);  // written last
  const std::string seen = read_test_file(target_ / "restarted.txt");
  const std::string uid = std::to_string(user.uid()), gid = std::to_string(user.gid());
  EXPECT_NE(seen.find("Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Gid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid + "\n"), std::string::npos) << seen;
  const std::size_t groups = seen.find("Groups:");
  ASSERT_NE(groups, std::string::npos) << seen;
  const std::string group_line = seen.substr(groups, seen.find('\n', groups) - groups) + " ";
  EXPECT_NE(group_line.find(" " + std::to_string(user.extra_gid()) + " "), std::string::npos) << group_line;
  EXPECT_EQ(group_line.find(" 0 "), std::string::npos) << group_line;  // none of root's
  EXPECT_NE(seen.find("home=/nonexistent-" + user.name() + "\n"), std::string::npos) << seen;
  struct stat st {};
  ASSERT_EQ(::stat((target_ / "restarted.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid());
}

// What another user planted in a per-user installation or in the shared
// temporary directory is not the updater's: not read, not undone, not
// removed; the update goes on as if it were not there.
TEST_F(ElevatedUpdateTest, OnlyItsOwnLeftoversAreTouched) {
  ScratchUser user;
  if (!user.why_not().empty()) GTEST_SKIP() << user.why_not();
  user.own(target_.path());
  const std::string dead_pid = "999999";
  const struct {
    const char* what;
    std::function<std::string()> plant;  // returns what must still be there afterwards
  } cases[] = {
      {"a record of 63 MiB",
       [&] {
         const std::string b = target_ / ".quarry-update-backup-71";
         write_test_file(b + "/record", record_text(dead_pid, std::string(63 << 20, 'N')));
         user.own(b);
         user.own(b + "/record");
         return b + "/record";
       }},
      {"a record that sets aside into new directories",
       [&] {
         const std::string b = target_ / ".quarry-update-backup-72";
         write_test_file(b + "/record", "quarry-update-record 1 " + dead_pid + "\nS 0 new/deep/dir/x\n");
         write_test_file(b + "/0", "planted");
         for (const char* p : {"", "/record", "/0"}) user.own(b + p);
         return b + "/0";
       }},
      {"a FIFO as the record",
       [&] {
         const std::string b = target_ / ".quarry-update-backup-73";
         EXPECT_TRUE(platform::create_directories(b));
         EXPECT_EQ(::mkfifo((b + "/record").c_str(), 0600), 0);
         user.own(b);
         user.own(b + "/record");
         return b + "/record";
       }},
      {"the user's staging directory named by a record of root's",
       [&] {
         // Root's own record of a run that is gone, whose process id names
         // a staging directory another user now has in the shared one.
         write_test_file(target_ / ".quarry-update-backup-74/record", "quarry-update-record 1 " + dead_pid + "\nC\n");
         const std::string staging = tmp_ / ("quarry-update-stage-" + dead_pid);
         write_test_file(staging + "/users.txt", "the user's");
         user.own(staging);
         user.own(staging + "/users.txt");
         return staging + "/users.txt";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string kept = c.plant();
    const test::RunResult r = update_with(build_zip({{"quarry.exe", "new program"}}));
    EXPECT_EQ(r.exit_code, 0) << log();
    EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "new program");
    EXPECT_FALSE(test::exists(target_ / "new"));
    struct stat st {};
    EXPECT_EQ(::lstat(kept.c_str(), &st), 0) << kept;
    write_test_file(target_ / "quarry.exe", "old program");
  }
}

// The installation's lock is a file only root may open: a user holding
// flock on the installation directory (which anyone who can read it may
// do) blocks nothing.
TEST_F(ElevatedUpdateTest, AUserHoldingFlockOnTheInstallationBlocksNothing) {
  ScratchUser user;
  if (!user.why_not().empty()) GTEST_SKIP() << user.why_not();
  ASSERT_EQ(::chmod(target_.path().c_str(), 0755), 0);
  // flock(1) as the user, holding the lock until it is killed.
  Result<platform::ChildProcess> holder =
      user.start("/usr/bin/flock", {"-x", target_.path(), "/bin/sh", "-c", "echo held; exec sleep 300"});
  ASSERT_TRUE(holder);
  char line[5] = {};
  std::size_t got = 0;
  while (got < 4) {
    Result<std::size_t> n = holder->standard_output().read(line + got, 4 - got);
    ASSERT_TRUE(n && *n != 0) << "flock did not take the lock";
    got += *n;
  }
  ASSERT_EQ(std::string(line), "held");
  const test::RunResult r = update_with(build_zip({{"quarry.exe", "new program"}}), {"--wait-seconds", "1"});
  platform::kill_process_tree(holder->pid());
  (void)holder->wait();
  EXPECT_EQ(r.exit_code, 0) << log();
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "new program");
  EXPECT_EQ(list_tree(target_.path()), (std::vector<std::string>{"quarry.exe"}));  // the lock file went too
}

// A file system mounted inside the installation: its old files are set
// aside on their own volume (copied), installed over, and put back when
// the update fails.
TEST_F(ElevatedUpdateTest, AMountPointInsideTheInstallation) {
  const std::string data = target_ / "data";
  ASSERT_TRUE(platform::create_directories(data));
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root and a mount namespace that allows it)";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data};
  write_test_file(data + "/a.db", "old a");
  write_test_file(data + "/b.db", "old b");
  const std::vector<std::string> tree = {"data/", "data/a.db", "data/b.db", "quarry.exe"};

  // Undone: whichever of the two comes second fails, once the first is set
  // aside and replaced.
  TempDir source;
  write_test_file(source / "data/a.db", "new a");
  write_test_file(source / "data/b.db", "new b");
  int copied = 0;
  const Status status = updater::copy_dir_recursive(source.path(), target_.path(), failing_at(2, copied));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message.find(updater::NOT_RESTORED), std::string::npos) << status.error().message;
  EXPECT_EQ(read_test_file(data + "/a.db"), "old a");
  EXPECT_EQ(read_test_file(data + "/b.db"), "old b");
  EXPECT_EQ(list_tree(target_.path()), tree);

  // Installed by the updater, whose staged files are renamed into place on
  // the installation's volume and copied onto the other one.
  const test::RunResult r = update_with(
      build_zip({{"app/data/a.db", "new a"}, {"app/data/b.db", "new b"}, {"app/quarry.exe", "new program"}}));
  ASSERT_EQ(r.exit_code, 0) << log();
  EXPECT_EQ(read_test_file(data + "/a.db"), "new a");
  EXPECT_EQ(read_test_file(data + "/b.db"), "new b");
  EXPECT_EQ(read_test_file(target_ / "quarry.exe"), "new program");
  EXPECT_EQ(list_tree(target_.path()), tree);
}

}  // namespace
}  // namespace quarry
#endif
