/*
 * Turns attribute bits, status codes, token facts and share modes into decisions, and builds SDDL
 * strings for private files and directories. No state is kept, so the functions can be called in
 * any order; only newer_call_refused builds on another, refused_by_status.
 */
#include "platform/windows_rules.h"

namespace quarry::platform::windows_rules {

bool redirects_name(std::uint32_t attributes, std::uint32_t reparse_tag) {
  if ((attributes & kAttributeReparsePoint) == 0) return false;
  return reparse_tag == 0 || (reparse_tag & kTagNameSurrogateBit) != 0;
}

int error_for_status(std::uint32_t status, int mapped) {
  if (status == kStatusFileIsADirectory) return kErrorDirectoryNotSupported;
  return mapped;
}

bool refused_by_status(std::uint32_t status) {
  switch (status) {
    case kStatusNotImplemented:
    case kStatusInvalidInfoClass:
    case kStatusInvalidParameter:
    case kStatusInvalidDeviceRequest:
    case kStatusNotSupported:
    case kStatusInvalidLevel:
      return true;
    default:
      return false;
  }
}

bool newer_call_refused(std::uint32_t status, std::optional<std::uint32_t> volume_flags) {
  if (refused_by_status(status)) return true;
  // Unknown flags count as no refusal; 0x0003008F lacks 0x400, so any status from that volume
  // gives true.
  return volume_flags.has_value() && (*volume_flags & kFileSupportsPosixUnlinkRename) == 0;
}

bool clear_read_only_for_delete(std::uint32_t status, std::uint32_t attributes) {
  return status == kStatusCannotDelete && (attributes & kAttributeReadOnly) != 0;
}

std::string private_file_access(std::string_view user_sid) {
  const std::string sid(user_sid);
  return "O:" + sid + "D:P(A;;FA;;;" + sid + ")(A;;FA;;;SY)";
}

PrivateAccess private_access(bool elevated, bool access_list_built) {
  if (!elevated) return PrivateAccess::inherited;
  return access_list_built ? PrivateAccess::administrators_only : PrivateAccess::refused;
}

std::string private_access_list(std::string_view user_sid) {
  std::string list = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  if (!user_sid.empty() && user_sid != kSystemSid) list += "(A;OICI;FA;;;" + std::string(user_sid) + ")";
  // The label section goes last, so the user's entry above still lands in the access list.
  return list + "S:(ML;OICI;NW;;;HI)";
}

std::uint32_t fresh_file_security(bool fresh_has_dacl, bool fresh_has_label, bool staged_has_label) {
  // A label on the staged file alone still sets its flag: true, false, true gives 0x4 | 0x10 =
  // 0x14.
  return (fresh_has_dacl ? kDaclSecurityInformation : 0) |
         (fresh_has_label || staged_has_label ? kLabelSecurityInformation : 0);
}

RestartRoute restart_route(TokenKind token, std::optional<ShellPeer> shell) {
  if (token == TokenKind::unelevated) return RestartRoute::as_this_process;
  // Tested after the unelevated case, which needs no shell, and before shell is dereferenced.
  if (!shell) return RestartRoute::not_started;
  if (shell->same_user && shell->same_level) return RestartRoute::as_this_process;
  return RestartRoute::through_shell;
}

// kShareRead | kShareDelete is 0x5, and 0x5 & 0x6 leaves 0x4, so the result is false.
bool sharing_keeps_file(std::uint32_t share_mode) { return (share_mode & (kShareWrite | kShareDelete)) == 0; }

}  // namespace quarry::platform::windows_rules
