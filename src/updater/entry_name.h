// Turning raw archive entry names into safe relative paths. The Windows
// file-name rules apply on every platform, so one archive installs the same
// files everywhere.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarry::updater {

// The raw name decoded as UTF-8 when it is valid UTF-8, else as code page 437
// (whatever the archive's language-encoding flag says).
std::string decode_entry_name(std::string_view raw);

// Whether one path component is a valid Windows file name: not empty, at
// most 255 UTF-16 units, none of < > : " / \ | ? *, no control character,
// not ending in '.' or ' ', and no reserved device name (CON, COM1, ...).
bool is_valid_windows_file_name(std::string_view component);

// The relative path (components joined with the native separator, possibly
// empty) that a raw entry name stands for inside the staging directory, or
// nothing when the name must be skipped: a NUL, a parent step above the top,
// a root or drive below the top, or an invalid component.
std::optional<std::string> enclosed_entry_path(std::string_view raw);

// How many names an entry's path may hold (its directories and itself). A
// deeper entry fails the extraction before anything is made: no real
// application nests that deep, every level below a held directory is one
// more step (and on Windows one more handle) of the walks that make, install
// and undo it, and Windows paths past 32,767 units cannot be named at all.
inline constexpr std::size_t ENTRY_DEPTH_LIMIT = 128;

// The number of names in a relative path (its separators counted, nothing
// allocated).
std::size_t path_depth(std::string_view relative);

}  // namespace quarry::updater
