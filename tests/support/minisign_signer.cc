/*
 * Makes minisign signature text for tests with libsodium: a key file is decoded into a key id and
 * a secret, and the signer combines them with the given bytes and a trusted comment. Reading a key
 * also initialises libsodium, which the signer does not do itself. A key that can't be used aborts
 * the process, so callers have no error to handle.
 */
#include "support/minisign_signer.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/path.h"
#include "platform/platform.h"

namespace quarry::test {
namespace {

std::string base64(const unsigned char* data, std::size_t size) {
  // The computed length includes the terminating NUL, which the resize below cuts off: 74 bytes
  // give 100 characters in a buffer of 101.
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "test key: %s\n", why.c_str());
  std::abort();
}

}  // namespace

std::string test_key_path(const std::string& name, const std::string& extension) {
  return join_path(QUARRY_TEST_KEYS_DIR, name + extension);
}

SecretKey test_secret_key(const std::string& name) { return read_secret_key(test_key_path(name, ".key")); }

SecretKey read_secret_key(const std::string& path) {
  if (sodium_init() < 0) fail("libsodium does not start");
  Result<std::string> text = platform::read_file(path);
  if (!text) fail(text.error().message);
  // The key is on the second line, after the comment. Without any newline, npos + 1 wraps to 0 and
  // the whole text is taken.
  const std::size_t start = text->find('\n') + 1;
  const std::string line = text->substr(start, text->find('\n', start) - start);
  // "Ed", the key derivation (none: 0 0), "B2", salt, two limits, then the
  // key id, the secret key and a checksum.
  std::vector<unsigned char> bytes(158);
  std::size_t size = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), line.data(), line.size(), nullptr, &size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      size != bytes.size() || bytes[2] != 0 || bytes[3] != 0) {
    fail("not an unencrypted minisign secret key: " + path);
  }
  SecretKey key;
  // The id follows 2 + 2 + 2 bytes of tags, 32 of salt and two limits of 8, hence offset 54; the
  // 64-byte secret starts 8 bytes later, at 62.
  std::memcpy(key.key_id.data(), bytes.data() + 54, 8);
  std::memcpy(key.secret.data(), bytes.data() + 62, 64);
  return key;
}

std::string minisign_signature(const SecretKey& key, std::string_view bytes, const SignOptions& options) {
  std::array<unsigned char, 64> signature{};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // Prehashed mode signs the 64-byte BLAKE2b hash in place of the content. The tag written below,
  // "ED" or "Ed", tells a verifier which was signed, so both must follow the same option.
  if (options.prehashed) {
    std::array<unsigned char, 64> hash{};
    crypto_generichash(hash.data(), hash.size(), data, bytes.size(), nullptr, 0);
    crypto_sign_detached(signature.data(), nullptr, hash.data(), hash.size(), key.secret.data());
  } else {
    crypto_sign_detached(signature.data(), nullptr, data, bytes.size(), key.secret.data());
  }
  std::vector<unsigned char> line = {'E', static_cast<unsigned char>(options.prehashed ? 'D' : 'd')};
  line.insert(line.end(), key.key_id.begin(), key.key_id.end());
  line.insert(line.end(), signature.begin(), signature.end());

  // The second signature covers the 64 raw signature bytes followed by the comment text without
  // its "trusted comment: " prefix, which binds the comment to this signature.
  std::string global(signature.begin(), signature.end());
  global += options.trusted_comment;
  std::array<unsigned char, 64> global_signature{};
  crypto_sign_detached(global_signature.data(), nullptr, reinterpret_cast<const unsigned char*>(global.data()),
                       global.size(), key.secret.data());
  return "untrusted comment: signature from the test signer\n" + base64(line.data(), line.size()) +
         "\ntrusted comment: " + options.trusted_comment + "\n" +
         base64(global_signature.data(), global_signature.size()) + "\n";
}

}  // namespace quarry::test
