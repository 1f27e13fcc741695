// The decisions of the Windows platform layer, as pure functions of what the
// system reported. They live apart from the calls so that every platform
// tests them: Wine shows few of the cases they decide (no split tokens, no
// junctions, no cloud placeholders, none of the POSIX-semantics calls). The
// values are Microsoft's documented ones (MS-FSCC for reparse tags and file
// information, ntstatus.h and winerror.h for codes), spelt out here because
// this header includes no system header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarry::platform::windows_rules {

// ---- reparse points ---------------------------------------------------------

inline constexpr std::uint32_t kAttributeReadOnly = 0x1;
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;

// Reparse tags (MS-FSCC 2.1.2.1); bit 29 is the name-surrogate bit.
inline constexpr std::uint32_t kTagNameSurrogateBit = 0x20000000;
inline constexpr std::uint32_t kTagMountPoint = 0xA0000003;  // junctions and mounted folders
inline constexpr std::uint32_t kTagSymlink = 0xA000000C;
inline constexpr std::uint32_t kTagDedup = 0x80000013;
inline constexpr std::uint32_t kTagAppExecLink = 0x8000001B;
inline constexpr std::uint32_t kTagWof = 0x80000017;
inline constexpr std::uint32_t kTagCloud = 0x9000001A;  // cloud files; 0x9000X01A for its variants
inline constexpr std::uint32_t kTagCloud3 = 0x9000301A;
inline constexpr std::uint32_t kTagLxSymlink = 0xA000001D;

// Whether a file with these attributes and reparse tag stands for another
// name (IsReparseTagNameSurrogate: symbolic links, junctions, mount points),
// so that opening it as itself and not entering it is what keeps a path
// from being redirected. Every other reparse point (a cloud placeholder, a
// deduplicated or WOF-compressed file, an app-execution alias) is the file
// itself to ordinary programs. A reparse point without a tag (0, a reserved
// value no file system gives) is what Wine lists for a Linux link to a
// directory: taken for a link, since nothing says otherwise.
bool redirects_name(std::uint32_t attributes, std::uint32_t reparse_tag);

// ---- status codes -----------------------------------------------------------

inline constexpr std::uint32_t kStatusNotImplemented = 0xC0000002;
inline constexpr std::uint32_t kStatusInvalidInfoClass = 0xC0000003;
inline constexpr std::uint32_t kStatusInvalidParameter = 0xC000000D;
inline constexpr std::uint32_t kStatusInvalidDeviceRequest = 0xC0000010;
inline constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;
inline constexpr std::uint32_t kStatusSharingViolation = 0xC0000043;
inline constexpr std::uint32_t kStatusFileIsADirectory = 0xC00000BA;
inline constexpr std::uint32_t kStatusNotSupported = 0xC00000BB;
inline constexpr std::uint32_t kStatusCannotDelete = 0xC0000121;
inline constexpr std::uint32_t kStatusInvalidLevel = 0xC0000148;

inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorDirectoryNotSupported = 336;  // "An operation is not supported on a directory."

// The Win32 error a failed NT call reports, from RtlNtStatusToDosError's
// answer `mapped`, where that answer loses a distinction the callers act
// on: a directory opened where a file is meant (STATUS_FILE_IS_A_DIRECTORY)
// maps to access denied there, which the copy takes for "locked for now"
// and retries for its whole window; it is an error of its own here.
int error_for_status(std::uint32_t status, int mapped);

// GetVolumeInformationByHandleW's flag for a file system that deletes and
// renames with POSIX semantics (winnt.h).
inline constexpr std::uint32_t kFileSupportsPosixUnlinkRename = 0x400;

// Whether a call with a newer information class (FileDispositionInformationEx
// and FileRenameInformationEx, POSIX semantics, Windows 10 1809 and later)
// was refused as such: the class is unknown (older systems, Wine 8; a Samba
// or NAS volume answers STATUS_INVALID_LEVEL), the file system does not do
// it (FAT, some network shares), or a flag is newer than the system. Where
// the status alone does not say it, the volume is asked once
// (`volume_flags`, GetVolumeInformationByHandleW's; nothing when it could
// not be asked): one without FILE_SUPPORTS_POSIX_UNLINK_RENAME refused it
// whatever it answered. Then the older call is made instead; any other
// failure is the answer.
bool newer_call_refused(std::uint32_t status, std::optional<std::uint32_t> volume_flags = std::nullopt);

// Whether the status alone says the newer call was refused: the volume is
// asked only when it does not.
bool refused_by_status(std::uint32_t status);

// FILE_RENAME_INFORMATION_EX flags (ntifs.h) and those of the POSIX-semantics
// rename that replaces what is at the name: a read-only file there is
// replaced too (FILE_RENAME_IGNORE_READONLY_ATTRIBUTE; without it the rename
// fails with STATUS_CANNOT_DELETE and nothing falls back).
inline constexpr std::uint32_t kRenameReplaceIfExists = 0x1;
inline constexpr std::uint32_t kRenamePosixSemantics = 0x2;
inline constexpr std::uint32_t kRenameIgnoreReadOnly = 0x40;
inline constexpr std::uint32_t kReplacingRenameFlags =
    kRenameReplaceIfExists | kRenamePosixSemantics | kRenameIgnoreReadOnly;

// Whether a refused classic delete is tried once more with the read-only
// attribute cleared: only when the file is read-only and the refusal is the
// one a read-only file gives (STATUS_CANNOT_DELETE). The attribute is put
// back when the second try fails as well.
bool clear_read_only_for_delete(std::uint32_t status, std::uint32_t attributes);

// ---- access lists -----------------------------------------------------------

// What a private directory gets: an unelevated process keeps what the
// temporary directory passes on (private to its user already); an elevated
// one needs its own list (SYSTEM and the Administrators), and when that
// list cannot be built, no directory at all: never an inherited one that
// the user's unelevated programs may write.
enum class PrivateAccess { inherited, administrators_only, refused };
PrivateAccess private_access(bool elevated, bool access_list_built);

inline constexpr std::string_view kSystemSid = "S-1-5-18";

// The access list (SDDL) of a directory private to an elevated process: the
// backup directory in the installation (and so the staging directory in
// it), or one in the temporary directory. Protected (nothing inherited from
// where it is made), full control for SYSTEM, the Administrators and this
// process's user (`user_sid`; none when it is unknown, or SYSTEM already),
// passed on to everything made in it; and a High mandatory label that
// refuses writing to every process below High integrity: a split token's
// unelevated half carries the same user SID, and so the user's programs
// may read what is staged but neither add, replace nor open anything in it
// for writing. Set in the call that creates the directory: it never has
// another list.
std::string private_access_list(std::string_view user_sid);

// SetSecurityInfo's and SetKernelObjectSecurity's flags (winnt.h).
inline constexpr std::uint32_t kDaclSecurityInformation = 0x4;
inline constexpr std::uint32_t kLabelSecurityInformation = 0x10;

// What of a staged file's security is set, before it is renamed into
// place, from the descriptor a file created at its destination gets
// (CreatePrivateObjectSecurityEx with the destination directory's
// descriptor and this process's token: the kernel's own inheritance, the
// token's default DACL where nothing is inheritable). The DACL exactly as
// computed (inherited entries marked so, nothing of the staging list);
// never a descriptor without one, which would set a NULL DACL (everyone
// everything): Wine computes none (checked on Wine 8), and there the file
// keeps its own. The label when either has one: the staging directory's
// High label goes, a destination's inheritable one comes. Owner and group
// are the token's on both already (this process made the file).
std::uint32_t fresh_file_security(bool fresh_has_dacl, bool fresh_has_label, bool staged_has_label);

// ---- restarting the client at the user's level ------------------------------

// This process's token: not elevated; elevated and alone (no UAC split: UAC
// off, the built-in Administrator, a service; TokenElevationTypeDefault),
// so the user's level is this one; or the full half of a split token (an
// administrator who accepted a UAC prompt; TokenElevationTypeFull), whose
// user works at the limited half's level.
enum class TokenKind { unelevated, elevated_alone, elevated_split };

// ---- sharing ----------------------------------------------------------------

inline constexpr std::uint32_t kShareRead = 0x1;
inline constexpr std::uint32_t kShareWrite = 0x2;
inline constexpr std::uint32_t kShareDelete = 0x4;

// Whether a file held open with `share_mode` keeps its bytes and its name
// while it is held. CreateFile's documented rule: a later open that asks
// for write access fails with a sharing violation unless every holder
// shares FILE_SHARE_WRITE, one that asks for DELETE (which renaming or
// deleting the file needs) unless every holder shares FILE_SHARE_DELETE;
// and the holder's own open fails when the file is already open, or mapped,
// for writing by another process that it does not share writing with.
bool sharing_keeps_file(std::uint32_t share_mode);

// The security descriptor, in SDDL, of a file only this process may use
// (create_private_file): owned by the process's user, whose SID in string
// form is `user_sid`, with a protected access list (nothing inherited from
// the directory) of full access for that user and for SYSTEM only. The
// file is created and opened in one call without any sharing, so no other
// open, by whatever user, succeeds while this process holds it; the list
// keeps every other user out besides.
std::string private_file_access(std::string_view user_sid);

// The sharing of a held file (open_regular_for_reading with `hold`):
// reading only.
inline constexpr std::uint32_t kHeldFileSharing = kShareRead;

enum class RestartRoute { as_this_process, through_shell, not_started };

// The desktop shell's process (the owner of the shell's desktop window)
// against this one: `same_user`, the same user SID in the same session;
// `same_level`, elevated alike (TokenElevation). A shell whose token cannot
// be read is another user's.
struct ShellPeer {
  bool same_user;
  bool same_level;
};

// How the client is started, at the desktop shell's own user and level: as
// this process when it is not elevated (its token hands nothing on), or
// when the shell runs as the same user in the same session at the same
// elevation (UAC off, the built-in Administrator; Wine, where every process
// shares one token); through the shell otherwise (a split token's full
// half, over-the-shoulder elevation by another account, a "run as" of
// another administrator, SYSTEM), which starts it as the desktop's user at
// that user's level; and not at all when this session has no shell
// (`shell`: nothing). Whatever the shell route does is final: a shell that
// refused or did not answer is not made up for with a start as this process.
RestartRoute restart_route(TokenKind token, std::optional<ShellPeer> shell);

// How the shell route ended.
enum class ShellOutcome {
  started,
  same_level,         // the shell runs at this process's user and level: started here
  no_shell,           // no desktop shell in this session
  refused,            // a COM call or ShellExecute failed
  no_answer,          // the bound passed before ShellExecute was asked
  no_answer_to_start  // the bound passed while ShellExecute was being asked
};

}  // namespace quarry::platform::windows_rules
