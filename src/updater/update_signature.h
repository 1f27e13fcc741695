// Signed updates: minisign's public keys and signature files, and the check
// of an archive against the keys built into the program (Ed25519 from
// libsodium; the hash of the archive is BLAKE2b-512).
//
// A signature file is four lines:
//   untrusted comment: <anything>
//   <base64 of "ED" or "Ed", the 8-byte key id, the 64-byte signature>
//   trusted comment: <text, signed with the global signature>
//   <base64 of the 64-byte global signature over signature + trusted comment>
// "ED" signs the BLAKE2b-512 hash of the file (minisign's default), "Ed"
// the file itself (its legacy form).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quarry::zip {
class ByteSource;
}

namespace quarry::updater {

// How much of a signature file is read: as much as minisign's four line
// buffers take (nothing after the fourth line is looked at).
inline constexpr std::uint64_t SIGNATURE_READ_LIMIT = 1023 + 102 + 8191 + 90;

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED": over the BLAKE2b-512 hash of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The base64 line of a minisign public key (what `minisign -G` writes under
// its comment line). Fails with a reason ("not base64", ...).
Result<PublicKey> parse_public_key(std::string_view line);

// A signature file, read by minisign's rules (minisign 0.11 as Debian ships
// it): each line is what fgets() reads into minisign's buffer, up to a NUL,
// cut at the first CR or LF; the untrusted comment's line and the trusted
// comment's must end within their buffers (at most 1,022 and 8,173 bytes
// of text, with neither a NUL) and the signature's line within 102 bytes;
// base64 as minisign decodes it (padding required, its spare bits not
// looked at); the last line need not end, and nothing after it is read.
// Fails with "The update's signature is malformed: <reason>".
Result<Signature> parse_signature(std::string_view text);

// Reads and parses the signature file `path` (never waiting on it, only a
// regular file, at most SIGNATURE_READ_LIMIT bytes). Fails with "The
// update is not signed: '<path>' does not exist.", "The update's signature
// cannot be read: '<path>': <error>", or parse_signature()'s failure.
Result<Signature> read_signature(const std::string& path);

// The key id as minisign 0.12 prints it: the id read as a little-endian
// number, in 16 upper-case hex digits (leading zeros kept; 0.11, Debian's,
// leaves them out).
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// The value of the trusted comment's "timestamp:<decimal seconds>" field
// (fields are separated by tabs), if it has one.
std::optional<std::uint64_t> signed_timestamp(std::string_view trusted_comment);

// The largest archive a legacy ("Ed") signature is checked over: that form
// signs the archive itself, which Ed25519 needs whole in memory.
inline constexpr std::uint64_t LEGACY_SIGNED_SIZE_LIMIT = std::uint64_t{64} << 20;

// The key of `keys` whose id the signature names. Fails with "The update is
// signed with an unknown key: <key id>".
Result<const PublicKey*> signing_key(std::span<const PublicKey> keys, const Signature& signature);

// Refuses a legacy signature over an archive of `archive_size` bytes past
// LEGACY_SIGNED_SIZE_LIMIT, before anything of it is read: "The update's
// signature is in minisign's legacy form, which this program checks over
// at most 67108864 bytes: sign the archive in minisign's default form."
Status check_legacy_size(const Signature& signature, std::uint64_t archive_size);

// Checks `signature` by `key` as minisign verifies: the signature over
// `signed_bytes` (the archive's BLAKE2b-512 hash for "ED", the archive
// itself for "Ed"), then the global signature over the signature and the
// trusted comment. Returns the trusted comment's timestamp. Fails with:
//   "The update's signature does not match the archive."
//   "The update's trusted comment does not verify."
//   "The update's trusted comment has no timestamp."
Result<std::uint64_t> verify_signed_bytes(const PublicKey& key, const Signature& signature,
                                          std::span<const std::uint8_t> signed_bytes);

// All of the above for an archive read here from `archive` (hashed, or read
// whole for a legacy signature), with the archive's read error besides.
Result<std::uint64_t> verify_archive(std::span<const PublicKey> keys, const Signature& signature,
                                     zip::ByteSource& archive);

}  // namespace quarry::updater
