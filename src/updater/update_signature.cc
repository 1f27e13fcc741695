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

// Standard base64 with its padding, decoding to exactly `out.size()` bytes;
// nothing else is accepted (no white space, no bits left over).
bool decode_base64(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != (out.size() + 2) / 3 * 4) return false;
  std::size_t written = 0;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int v = base64_value(c);
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v = 0;
        ++padding;
      } else if (v < 0 || padding > 0) {
        return false;
      }
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(group >> 16), static_cast<std::uint8_t>(group >> 8),
                                   static_cast<std::uint8_t>(group)};
    const std::size_t count = 3 - static_cast<std::size_t>(padding);
    if (written + count != std::min(out.size(), written + 3)) return false;
    // Bits of the padded part must be zero: one text for one value.
    for (std::size_t k = count; k < 3; ++k) {
      if (bytes[k] != 0) return false;
    }
    std::memcpy(out.data() + written, bytes, count);
    written += count;
  }
  return written == out.size();
}

// Splits off the next line (without its "\n" or "\r\n"); false at the end.
bool next_line(std::string_view& text, std::string_view& line) {
  if (text.empty()) return false;
  const std::size_t end = text.find('\n');
  line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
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
  std::string_view line;
  if (!next_line(text, line) || line.substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix) {
    return malformed("the first line is not an untrusted comment");
  }
  std::array<std::uint8_t, 74> bytes{};
  if (!next_line(text, line) || !decode_base64(line, bytes)) return malformed("the signature line is not base64");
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
  if (!next_line(text, line) || line.substr(0, kTrustedPrefix.size()) != kTrustedPrefix) {
    return malformed("the third line is not a trusted comment");
  }
  signature.trusted_comment = std::string(line.substr(kTrustedPrefix.size()));
  if (!next_line(text, line) || !decode_base64(line, signature.global_signature)) {
    return malformed("the global signature line is not base64");
  }
  // Nothing after the four lines but empty lines.
  while (next_line(text, line)) {
    if (!line.empty()) return malformed("text after the global signature");
  }
  return signature;
}

Result<Signature> read_signature(const std::string& path) {
  const auto unreadable = [&](const std::string& why) {
    return make_error("The update's signature cannot be read: '" + path + "': " + why);
  };
  Result<platform::HeldFile> held = platform::hold_for_reading(path, false, "");
  if (!held) {
    if (platform::is_missing_error(held.error())) {
      return make_error("The update is not signed: '" + path + "' does not exist.");
    }
    return unreadable(held.error().message);
  }
  Result<std::string> text = platform::read_at_most(held->file, SIGNATURE_SIZE_LIMIT);
  if (!text) return unreadable(text.error().message);
  if (text->size() > SIGNATURE_SIZE_LIMIT) {
    return make_error(std::string(kMalformed) + "larger than " + std::to_string(SIGNATURE_SIZE_LIMIT) + " bytes");
  }
  return parse_signature(*text);
}

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 15];
  }
  const std::size_t first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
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

Result<std::uint64_t> verify_archive(std::span<const PublicKey> keys, const Signature& signature,
                                     zip::ByteSource& archive) {
  // No sodium_init(): these two primitives need no set-up, and without it
  // BLAKE2b keeps libsodium's portable code (no choice by processor, the
  // same on every machine; measured faster here than the chosen one), and
  // the other primitives' implementations stay out of the program.
  const auto key =
      std::find_if(keys.begin(), keys.end(), [&](const PublicKey& k) { return k.key_id == signature.key_id; });
  if (key == keys.end())
    return make_error("The update is signed with an unknown key: " + key_id_text(signature.key_id));

  bool matches = false;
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
    std::array<unsigned char, crypto_generichash_blake2b_BYTES_MAX> hash{};
    crypto_generichash_blake2b_final(&state, hash.data(), hash.size());
    matches = verify(signature.signature, hash.data(), hash.size(), *key);
  } else {
    // The legacy form signs the whole file, which Ed25519 reads twice.
    std::vector<unsigned char> whole(static_cast<std::size_t>(archive.size()));
    if (Status s = archive.read_exact(0, whole.data(), whole.size()); !s) return s.error();
    matches = verify(signature.signature, whole.data(), whole.size(), *key);
  }
  if (!matches) return make_error("The update's signature does not match the archive.");

  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (!verify(signature.global_signature, reinterpret_cast<const unsigned char*>(global.data()), global.size(), *key)) {
    return make_error("The update's trusted comment does not verify.");
  }
  const std::optional<std::uint64_t> timestamp = signed_timestamp(signature.trusted_comment);
  if (!timestamp) return make_error("The update's trusted comment has no timestamp.");
  return *timestamp;
}

}  // namespace quarry::updater
