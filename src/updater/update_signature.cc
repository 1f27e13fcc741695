#include "updater/update_signature.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "zip/zip_reader.h"

namespace quarry::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kMalformed = "The update's signature is malformed: ";
// The buffers minisign reads the four lines into (fgets: one byte less,
// through the line end): the untrusted comment's (COMMENTMAXBYTES), the
// signature's and the global signature's (base64 of 74 and 64 bytes, a
// NUL, a CR and an LF), the trusted comment's (TRUSTEDCOMMENTMAXBYTES).
constexpr std::size_t kUntrustedLineBuffer = 1024;
constexpr std::size_t kSignatureLineBuffer = 103;
constexpr std::size_t kTrustedLineBuffer = 8192;
constexpr std::size_t kGlobalLineBuffer = 91;
static_assert(SIGNATURE_READ_LIMIT ==
              kUntrustedLineBuffer - 1 + kSignatureLineBuffer - 1 + kTrustedLineBuffer - 1 + kGlobalLineBuffer - 1);
// How much of the archive is hashed per read.
constexpr std::size_t kHashPiece = 1 << 20;

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 decoding to exactly `out.size()` bytes, with minisign's
// verdicts: whole groups of four, '=' only as the last one or two
// characters, no white space, and the bits past the last byte not looked
// at (libsodium's sodium_base642bin refuses those when set, which Debian's
// minisign accepts). The length is checked before a byte is written.
bool decode_base64(std::string_view text, std::span<std::uint8_t> out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  const std::size_t padding = (text.back() == '=' ? 1 : 0) + (text[text.size() - 2] == '=' ? 1 : 0);
  if (text.size() / 4 * 3 - padding != out.size()) return false;
  std::size_t written = 0;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int v = base64_value(text[i + j]);
      if (v < 0) {
        if (text[i + j] != '=' || !last || j < 4 - padding) return false;
        v = 0;
      }
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(group >> 16), static_cast<std::uint8_t>(group >> 8),
                                   static_cast<std::uint8_t>(group)};
    const std::size_t count = last ? 3 - padding : 3;
    std::memcpy(out.data() + written, bytes, count);
    written += count;
  }
  return true;
}

// One line as minisign reads it: fgets() into a buffer of `buffer` bytes
// (at most buffer - 1 bytes, through the first '\n'), taken as a C string
// (up to a NUL), then trimmed (cut at the first CR or LF).
struct Line {
  std::string_view raw;   // up to a NUL
  std::string_view text;  // trimmed
  bool ended = false;     // a '\n' before any NUL: the line fitted
};
bool next_line(std::string_view& rest, std::size_t buffer, Line& line) {
  if (rest.empty()) return false;
  std::size_t size = std::min(rest.size(), buffer - 1);
  if (const std::size_t end = rest.substr(0, size).find('\n'); end != std::string_view::npos) size = end + 1;
  line.raw = rest.substr(0, size);
  rest.remove_prefix(size);
  line.raw = line.raw.substr(0, line.raw.find('\0'));
  line.ended = !line.raw.empty() && line.raw.back() == '\n';
  line.text = line.raw.substr(0, line.raw.find_first_of("\r\n"));
  return true;
}

bool verify(const std::array<std::uint8_t, 64>& signature, const unsigned char* message, std::size_t size,
            const PublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), message, size, key.key.data()) == 0;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view line) {
  std::array<std::uint8_t, 42> bytes{};
  if (!decode_base64(line, bytes)) return make_error("not the base64 text of a minisign public key");
  if (bytes[0] != 'E' || bytes[1] != 'd') return make_error("not an Ed25519 key");
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes.data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), bytes.data() + 10, key.key.size());
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  const auto malformed = [](const std::string& reason) { return make_error(std::string(kMalformed) + reason); };
  Line line;
  if (!next_line(text, kUntrustedLineBuffer, line) || !line.text.starts_with(kUntrustedPrefix)) {
    return malformed("the first line is not an untrusted comment");
  }
  if (!line.ended) {
    return malformed("the untrusted comment is longer than " + std::to_string(kUntrustedLineBuffer - 2) +
                     " bytes or holds a NUL");
  }
  std::array<std::uint8_t, 74> bytes{};
  if (!next_line(text, kSignatureLineBuffer, line)) return malformed("the signature line is not base64");
  if (!line.ended) return malformed("the signature line is too long or holds a NUL");
  if (!decode_base64(line.text, bytes)) return malformed("the signature line is not base64");
  Signature signature;
  if (bytes[0] == 'E' && bytes[1] == 'D') {
    signature.prehashed = true;
  } else if (bytes[0] == 'E' && bytes[1] == 'd') {
    signature.prehashed = false;
  } else {
    return malformed("unknown signature algorithm");
  }
  std::memcpy(signature.key_id.data(), bytes.data() + 2, signature.key_id.size());
  std::memcpy(signature.signature.data(), bytes.data() + 10, signature.signature.size());
  if (!next_line(text, kTrustedLineBuffer, line) || !line.raw.starts_with(kTrustedPrefix)) {
    return malformed("the third line is not a trusted comment");
  }
  if (!line.ended) {
    return malformed("the trusted comment is longer than " +
                     std::to_string(kTrustedLineBuffer - 2 - kTrustedPrefix.size()) + " bytes or holds a NUL");
  }
  signature.trusted_comment = std::string(line.text.substr(kTrustedPrefix.size()));
  // The last line need not end, and what follows it is not read.
  if (!next_line(text, kGlobalLineBuffer, line) || !decode_base64(line.text, signature.global_signature)) {
    return malformed("the global signature line is not base64");
  }
  return signature;
}

Result<Signature> read_signature(const std::string& path) {
  const auto unreadable = [&](const std::string& why) {
    return make_error("The update's signature cannot be read: '" + path + "': " + why);
  };
  Result<platform::File> file = platform::open_regular_for_reading(path, false);
  if (!file) {
    if (platform::is_missing_error(file.error())) {
      return make_error("The update is not signed: '" + path + "' does not exist.");
    }
    return unreadable(file.error().message);
  }
  Result<std::string> text = platform::read_at_most(*file, SIGNATURE_READ_LIMIT);
  if (!text) return unreadable(text.error().message);
  // What lies past the four lines' buffers is never read by minisign.
  if (text->size() > SIGNATURE_READ_LIMIT) text->resize(SIGNATURE_READ_LIMIT);
  return parse_signature(*text);
}

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 15];
  }
  return out;
}

std::optional<std::uint64_t> signed_timestamp(std::string_view trusted_comment) {
  constexpr std::string_view kField = "timestamp:";
  for (;;) {
    const std::size_t tab = trusted_comment.find('\t');
    const std::string_view field = trusted_comment.substr(0, tab);
    if (field.substr(0, kField.size()) == kField) {
      const std::string_view digits = field.substr(kField.size());
      if (digits.empty() || digits.size() > 19) return std::nullopt;
      std::uint64_t value = 0;
      for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
      }
      return value;
    }
    if (tab == std::string_view::npos) break;
    trusted_comment.remove_prefix(tab + 1);
  }
  return std::nullopt;
}

Result<const PublicKey*> signing_key(std::span<const PublicKey> keys, const Signature& signature) {
  const auto key =
      std::find_if(keys.begin(), keys.end(), [&](const PublicKey& k) { return k.key_id == signature.key_id; });
  if (key == keys.end())
    return make_error("The update is signed with an unknown key: " + key_id_text(signature.key_id));
  return &*key;
}

Status check_legacy_size(const Signature& signature, std::uint64_t archive_size) {
  if (signature.prehashed || archive_size <= LEGACY_SIGNED_SIZE_LIMIT) return {};
  return make_error("The update's signature is in minisign's legacy form, which this program checks over at most " +
                    std::to_string(LEGACY_SIGNED_SIZE_LIMIT) + " bytes: sign the archive in minisign's default form.");
}

Result<std::uint64_t> verify_signed_bytes(const PublicKey& key, const Signature& signature,
                                          std::span<const std::uint8_t> signed_bytes) {
  // No sodium_init(): these two primitives need no set-up, and without it
  // BLAKE2b keeps libsodium's portable code (no choice by processor, the
  // same on every machine; measured faster here than the chosen one), and
  // the other primitives' implementations stay out of the program.
  if (!verify(signature.signature, signed_bytes.data(), signed_bytes.size(), key)) {
    return make_error("The update's signature does not match the archive.");
  }
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (!verify(signature.global_signature, reinterpret_cast<const unsigned char*>(global.data()), global.size(), key)) {
    return make_error("The update's trusted comment does not verify.");
  }
  const std::optional<std::uint64_t> timestamp = signed_timestamp(signature.trusted_comment);
  if (!timestamp) return make_error("The update's trusted comment has no timestamp.");
  return *timestamp;
}

Result<std::uint64_t> verify_archive(std::span<const PublicKey> keys, const Signature& signature,
                                     zip::ByteSource& archive) {
  Result<const PublicKey*> key = signing_key(keys, signature);
  if (!key) return key.error();
  if (Status s = check_legacy_size(signature, archive.size()); !s) return s.error();
  std::vector<unsigned char> bytes;
  if (signature.prehashed) {
    crypto_generichash_blake2b_state state;
    crypto_generichash_blake2b_init(&state, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
    std::vector<unsigned char> piece(kHashPiece);
    for (std::uint64_t offset = 0; offset < archive.size();) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), archive.size() - offset));
      if (Status s = archive.read_exact(offset, piece.data(), n); !s) return s.error();
      crypto_generichash_blake2b_update(&state, piece.data(), n);
      offset += n;
    }
    bytes.resize(crypto_generichash_blake2b_BYTES_MAX);
    crypto_generichash_blake2b_final(&state, bytes.data(), bytes.size());
  } else {
    bytes.resize(static_cast<std::size_t>(archive.size()));
    if (Status s = archive.read_exact(0, bytes.data(), bytes.size()); !s) return s.error();
  }
  return verify_signed_bytes(**key, signature, bytes);
}

}  // namespace quarry::updater
