// The decisions of the POSIX platform file that can be made without the
// system, as pure functions, so that tables of cases test them on every
// build: whose symbolic links a path is followed through, and whose a
// restarted client is. The counterparts of windows_rules.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarry::platform {

// Whether a symbolic link met on the way to a path this process was given
// may be followed: only when the link and the directory holding it belong
// to root or to this process's effective user. Anybody else could have made
// it, or could swap it for one of their own, to lead an elevated process
// anywhere they like (the counterpart of Windows's redirection trust, which
// refuses junctions a non-administrator made).
bool link_is_trusted(std::uint32_t link_owner, std::uint32_t directory_owner, std::uint32_t effective_user);

// The user a restarted client runs as: the owner of the client's process
// (read before it was waited for), else the user pkexec or sudo names in
// PKEXEC_UID or SUDO_UID (a decimal user id; anything else is ignored), else
// this process's own.
std::uint32_t restart_user(std::optional<std::uint32_t> client_owner, std::optional<std::string_view> pkexec_uid,
                           std::optional<std::string_view> sudo_uid, std::uint32_t own_user);

}  // namespace quarry::platform
