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

// The largest signature file read (minisign's comments stay below 1 KiB).
inline constexpr std::uint64_t SIGNATURE_SIZE_LIMIT = 8192;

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

// A whole signature file. Line ends may be "\n" or "\r\n". Fails with
// "The update's signature is malformed: <reason>".
Result<Signature> parse_signature(std::string_view text);

// Reads and parses the signature file `path` (never waiting on it, only a
// regular file, at most SIGNATURE_SIZE_LIMIT bytes). Fails with "The
// update is not signed: '<path>' does not exist.", "The update's signature
// cannot be read: '<path>': <error>", or parse_signature()'s failure.
Result<Signature> read_signature(const std::string& path);

// The key id as minisign prints it: the id read as a little-endian number,
// in upper-case hex without leading zeros.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// The value of the trusted comment's "timestamp:<decimal seconds>" field
// (fields are separated by tabs), if it has one.
std::optional<std::uint64_t> signed_timestamp(std::string_view trusted_comment);

// Checks `signature` of the archive `archive` against `keys`, as minisign
// verifies: the key of the signature's key id, the signature over the
// archive's bytes (or their hash), then the global signature over the
// signature and the trusted comment. Returns the trusted comment's
// timestamp. Fails with:
//   "The update is signed with an unknown key: <key id>"
//   "The update's signature does not match the archive."
//   "The update's trusted comment does not verify."
//   "The update's trusted comment has no timestamp."
//   or the archive's read error.
Result<std::uint64_t> verify_archive(std::span<const PublicKey> keys, const Signature& signature,
                                     zip::ByteSource& archive);

}  // namespace quarry::updater
