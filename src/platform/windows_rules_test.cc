#include "platform/windows_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace quarry::platform::windows_rules {
namespace {

// Only name surrogates redirect a path. The tags are Microsoft's (MS-FSCC
// 2.1.2.1); of them Wine shows none but its untagged link to a directory.
TEST(WindowsRulesTest, OnlyNameSurrogatesRedirectAName) {
  struct Case {
    const char* name;
    std::uint32_t attributes;
    std::uint32_t tag;
    bool redirects;
  };
  const Case cases[] = {
      {"plain file", 0x20, 0, false},
      {"plain directory", kAttributeDirectory, 0, false},
      {"symbolic link to a file", 0x20 | kAttributeReparsePoint, kTagSymlink, true},
      {"symbolic link to a directory", kAttributeDirectory | kAttributeReparsePoint, kTagSymlink, true},
      {"junction", kAttributeDirectory | kAttributeReparsePoint, kTagMountPoint, true},
      {"WSL symbolic link", kAttributeReparsePoint, kTagLxSymlink, true},
      {"cloud placeholder directory", kAttributeDirectory | kAttributeReparsePoint, kTagCloud, false},
      {"cloud placeholder file (a variant tag)", 0x20 | kAttributeReparsePoint, kTagCloud3, false},
      {"WOF-compressed file (compact /exe)", 0x20 | kAttributeReparsePoint, kTagWof, false},
      {"deduplicated file", 0x20 | kAttributeReparsePoint, kTagDedup, false},
      {"app-execution alias", 0x20 | kAttributeReparsePoint, kTagAppExecLink, false},
      {"Wine's link to a directory: the attribute, no tag", kAttributeDirectory | kAttributeReparsePoint, 0, true},
      {"a tag without the attribute is no reparse point", kAttributeDirectory, kTagSymlink, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redirects_name(c.attributes, c.tag), c.redirects);
  }
}

// A directory where a file is meant is an error of its own, never the
// "access denied" that the copy retries for its whole window.
TEST(WindowsRulesTest, ADirectoryWhereAFileGoesIsNotAccessDenied) {
  struct Case {
    const char* name;
    std::uint32_t status;
    int mapped;
    int error;
  };
  const Case cases[] = {
      {"a directory where a file goes", kStatusFileIsADirectory, kErrorAccessDenied, kErrorDirectoryNotSupported},
      {"access denied stays", kStatusAccessDenied, kErrorAccessDenied, kErrorAccessDenied},
      {"a read-only file's refused delete stays", kStatusCannotDelete, kErrorAccessDenied, kErrorAccessDenied},
      {"a sharing violation stays", kStatusSharingViolation, 32, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_for_status(c.status, c.mapped), c.error);
  }
}

// The POSIX-semantics calls fall back to the older ones only when the
// system or file system does not do them; a real failure is the answer.
// Wine shows the first row only (STATUS_NOT_IMPLEMENTED for both classes).
TEST(WindowsRulesTest, NewerCallsFallBackOnlyWhenRefusedAsSuch) {
  constexpr std::optional<std::uint32_t> kNotAsked;
  // NTFS on Windows 10 1809 and later: FILE_SUPPORTS_POSIX_UNLINK_RENAME among its flags.
  constexpr std::uint32_t kNtfs = 0x03E700FF | kFileSupportsPosixUnlinkRename;
  constexpr std::uint32_t kSmbShare = 0x0003008F;
  struct Case {
    const char* name;
    std::uint32_t status;
    std::optional<std::uint32_t> volume_flags;
    bool by_status;
    bool fall_back;
  };
  const Case cases[] = {
      {"unknown class (Wine 8)", kStatusNotImplemented, kNotAsked, true, true},
      {"unknown class (before Windows 10)", kStatusInvalidInfoClass, kNotAsked, true, true},
      {"unknown class (Samba, a NAS)", kStatusInvalidLevel, kNotAsked, true, true},
      {"a flag newer than the system, or FAT", kStatusInvalidParameter, kNotAsked, true, true},
      {"a file system without it", kStatusNotSupported, kNotAsked, true, true},
      {"a device without it", kStatusInvalidDeviceRequest, kNotAsked, true, true},
      {"held without delete sharing", kStatusSharingViolation, kNotAsked, false, false},
      {"held without delete sharing, NTFS", kStatusSharingViolation, kNtfs, false, false},
      {"access denied, NTFS", kStatusAccessDenied, kNtfs, false, false},
      {"a directory not empty", 0xC0000101, kNotAsked, false, false},
      {"any refusal from a volume without POSIX semantics", kStatusAccessDenied, kSmbShare, false, true},
      {"a read-only target on a volume without them", kStatusCannotDelete, kSmbShare, false, true},
      {"a read-only target on NTFS: the rename's own flag, no fallback", kStatusCannotDelete, kNtfs, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused_by_status(c.status), c.by_status);
    EXPECT_EQ(newer_call_refused(c.status, c.volume_flags), c.fall_back);
  }
  // The replacing rename ignores a read-only target, with POSIX semantics.
  EXPECT_EQ(kReplacingRenameFlags, 0x43u);
}

TEST(WindowsRulesTest, ReadOnlyIsClearedOnlyForTheRefusalItCauses) {
  struct Case {
    const char* name;
    std::uint32_t status;
    std::uint32_t attributes;
    bool clear;
  };
  const Case cases[] = {
      {"read-only file refused", kStatusCannotDelete, kAttributeReadOnly | 0x20, true},
      {"read-only file held open elsewhere", kStatusSharingViolation, kAttributeReadOnly, false},
      {"read-only file, access denied by its access list", kStatusAccessDenied, kAttributeReadOnly, false},
      {"writable file refused", kStatusCannotDelete, 0x20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clear_read_only_for_delete(c.status, c.attributes), c.clear);
  }
}

TEST(WindowsRulesTest, PrivateDirectoryNeverFallsBackToAnInheritedList) {
  EXPECT_EQ(private_access(false, false), PrivateAccess::inherited);
  EXPECT_EQ(private_access(false, true), PrivateAccess::inherited);
  EXPECT_EQ(private_access(true, true), PrivateAccess::administrators_only);
  EXPECT_EQ(private_access(true, false), PrivateAccess::refused);
}

// The private directory of an elevated process: protected, SYSTEM, the
// Administrators and this process's user, passed on to what is made in it,
// and no writing from below High integrity. Wine keeps SYSTEM and the user
// only and drops the label (checked on Wine 8): these rows are Windows'.
TEST(WindowsRulesTest, PrivateDirectoryAccessList) {
  const struct {
    const char* name;
    const char* user;
    const char* list;
  } cases[] = {
      {"an administrator", "S-1-5-21-1-2-3-1001",
       "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)S:(ML;OICI;NW;;;HI)"},
      {"SYSTEM: no second entry", "S-1-5-18", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)S:(ML;OICI;NW;;;HI)"},
      {"user unknown", "", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)S:(ML;OICI;NW;;;HI)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(private_access_list(c.user), c.list);
  }
}

// An installed file gets what a file created at its destination gets: the
// DACL as computed (never a missing one, which would be a NULL DACL), the
// label when either side has one. Wine computes no DACL and keeps no
// labels (checked on Wine 8): it shows the first row only.
TEST(WindowsRulesTest, FreshFileSecurityOfAnInstalledFile) {
  constexpr std::uint32_t D = kDaclSecurityInformation, L = kLabelSecurityInformation;
  const struct {
    const char* name;
    bool fresh_dacl;
    bool fresh_label;
    bool staged_label;
    std::uint32_t what;
  } cases[] = {
      {"no DACL computed (Wine): nothing set", false, false, false, 0},
      {"no label anywhere (an unelevated update)", true, false, false, D},
      {"staged under the private High label: it goes", true, false, true, D | L},
      {"the destination passes a label on", true, true, false, D | L},
      {"both", true, true, true, D | L},
      {"no DACL computed, a staging label: only the label goes", false, false, true, L},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fresh_file_security(c.fresh_dacl, c.fresh_label, c.staged_label), c.what);
  }
}

// The restarted client runs at the desktop shell's own user and level: as
// this process only where the shell is the same user in the same session at
// the same elevation, through the shell otherwise, never without a shell.
// Wine shows one row: every process shares one elevated token, the shell
// (its explorer.exe, found through ShellWindows: Wine has no shell window)
// included, so "split, same user, same level".
TEST(WindowsRulesTest, RestartRouteByTheShellsUserAndLevel) {
  using R = RestartRoute;
  using T = TokenKind;
  constexpr std::optional<ShellPeer> kNoShell;
  struct Case {
    const char* name;
    T token;
    std::optional<ShellPeer> shell;  // same user, shell's level the same
    R route;
  };
  const Case cases[] = {
      {"split (UAC prompt), same user, shell unelevated", T::elevated_split, ShellPeer{true, false}, R::through_shell},
      {"split, same user, shell elevated too (Wine)", T::elevated_split, ShellPeer{true, true}, R::as_this_process},
      {"split, over the shoulder: another user, shell unelevated", T::elevated_split, ShellPeer{false, false},
       R::through_shell},
      {"split, another user, shell elevated", T::elevated_split, ShellPeer{false, true}, R::through_shell},
      {"alone (UAC off), same user, same level", T::elevated_alone, ShellPeer{true, true}, R::as_this_process},
      {"alone, run as another administrator", T::elevated_alone, ShellPeer{false, true}, R::through_shell},
      {"alone, SYSTEM or another user; shell unelevated", T::elevated_alone, ShellPeer{false, false}, R::through_shell},
      {"alone, same user, shell unelevated", T::elevated_alone, ShellPeer{true, false}, R::through_shell},
      {"split, no shell in this session", T::elevated_split, kNoShell, R::not_started},
      {"alone, no shell in this session", T::elevated_alone, kNoShell, R::not_started},
      {"unelevated, shell of another user", T::unelevated, ShellPeer{false, false}, R::as_this_process},
      {"unelevated, no shell", T::unelevated, kNoShell, R::as_this_process},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restart_route(c.token, c.shell), c.route);
  }
}

TEST(WindowsRulesTest, OnlyAFileSharedForReadingAloneKeepsItsBytesAndName) {
  struct Case {
    std::uint32_t share;
    bool keeps;
  };
  const Case cases[] = {
      {0, true},
      {kShareRead, true},
      {kShareWrite, false},
      {kShareRead | kShareWrite, false},
      {kShareRead | kShareDelete, false},  // renamed away and replaced
      {kShareDelete, false},
      {kShareRead | kShareWrite | kShareDelete, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.share);
    EXPECT_EQ(sharing_keeps_file(c.share), c.keeps);
  }
  EXPECT_TRUE(sharing_keeps_file(kHeldFileSharing));
  EXPECT_NE(kHeldFileSharing & kShareRead, 0u);  // others may still read it, as the client does
}

// A private file (the signed update's copy of its archive): owned by the
// process's user, full access for that user and SYSTEM, nothing inherited
// (the protected "P" flag) and nobody else listed.
TEST(WindowsRulesTest, APrivateFileAdmitsItsUserAndSystemOnly) {
  struct Case {
    const char* user;
    const char* sddl;
  };
  const Case cases[] = {
      {"S-1-5-21-1004336348-1177238915-682003330-1001",
       "O:S-1-5-21-1004336348-1177238915-682003330-1001D:P(A;;FA;;;S-1-5-21-1004336348-1177238915-682003330-1001)"
       "(A;;FA;;;SY)"},
      {"S-1-5-18", "O:S-1-5-18D:P(A;;FA;;;S-1-5-18)(A;;FA;;;SY)"},  // run as SYSTEM itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(private_file_access(c.user), c.sddl);
  }
}

}  // namespace
}  // namespace quarry::platform::windows_rules
