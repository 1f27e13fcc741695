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
TEST(WindowsRulesTest, NewerCallsFallBackOnlyWhenRefusedAsSuch) {
  struct Case {
    const char* name;
    std::uint32_t status;
    bool fall_back;
  };
  const Case cases[] = {
      {"unknown class (Wine 8)", kStatusNotImplemented, true},
      {"unknown class (before Windows 10)", kStatusInvalidInfoClass, true},
      {"a flag newer than the system, or FAT", kStatusInvalidParameter, true},
      {"a file system without it", kStatusNotSupported, true},
      {"a device without it", kStatusInvalidDeviceRequest, true},
      {"held without delete sharing", kStatusSharingViolation, false},
      {"access denied", kStatusAccessDenied, false},
      {"a directory not empty", 0xC0000101, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(newer_call_refused(c.status), c.fall_back);
  }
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

// Only an installed file takes its new parent's inheritable entries, and
// keeps none of its own; an old file set aside or put back is left as it was.
TEST(WindowsRulesTest, AccessListAfterMoveByReason) {
  const struct {
    const char* name;
    MoveReason reason;
    std::uint32_t flags;
  } cases[] = {
      {"installed", MoveReason::install, 0x20000004},
      {"set aside or put back", MoveReason::set_aside, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(access_after_move(c.reason), c.flags);
  }
}

// The restarted client goes through the desktop shell only to drop an
// elevated token; an administrator's split token is never handed on.
TEST(WindowsRulesTest, RestartRouteByTokenAndShell) {
  using R = RestartRoute;
  using T = TokenKind;
  struct Case {
    const char* name;
    T token;
    std::optional<bool> shell_elevated;
    R route;
  };
  const Case cases[] = {
      {"split, shell unelevated", T::elevated_split, false, R::through_shell},
      {"alone, shell unelevated", T::elevated_alone, false, R::through_shell},
      {"split, shell elevated too (the whole session is)", T::elevated_split, true, R::as_this_process},
      {"alone, shell elevated too", T::elevated_alone, true, R::as_this_process},
      {"split, no shell or it cannot be asked", T::elevated_split, std::nullopt, R::not_started},
      {"alone, no shell (UAC off: the user's level is ours)", T::elevated_alone, std::nullopt, R::as_this_process},
      {"unelevated, shell unelevated", T::unelevated, false, R::as_this_process},
      {"unelevated, no shell", T::unelevated, std::nullopt, R::as_this_process},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restart_route(c.token, c.shell_elevated), c.route);
  }
}

TEST(WindowsRulesTest, RestartRouteAfterTheShell) {
  using R = RestartRoute;
  using T = TokenKind;
  using O = ShellOutcome;
  struct Case {
    const char* name;
    T token;
    O outcome;
    R route;
  };
  const Case cases[] = {
      {"started", T::elevated_split, O::started, R::not_started},
      {"started, alone", T::elevated_alone, O::started, R::not_started},
      {"split, refused", T::elevated_split, O::refused, R::not_started},
      {"split, no answer", T::elevated_split, O::no_answer, R::not_started},
      {"split, no answer to the start", T::elevated_split, O::no_answer_to_start, R::not_started},
      {"alone, refused", T::elevated_alone, O::refused, R::as_this_process},
      {"alone, no answer before the start", T::elevated_alone, O::no_answer, R::as_this_process},
      {"alone, no answer to the start (it may still come)", T::elevated_alone, O::no_answer_to_start, R::not_started},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restart_route_after_shell(c.token, c.outcome), c.route);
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
