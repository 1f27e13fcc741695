// The signature and public-key readers: any text gives a value or the
// one malformed-signature message, and only one key's 56 characters are a
// key. Whatever the check accepts, libsodium's own verification of the same
// parts accepts too: the fuzzer's key (from a fixed seed) signed the seed
// files (fuzz/seeds/minisign/signed-*.minisig) over kMessage, so inputs near
// them reach the check, and a wrong acceptance breaks the property.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <span>
#include <string_view>

#include "fuzz_check.h"
#include "updater/update_signature.h"

namespace {

constexpr std::string_view kMessage = "the archive the fuzzer's seeds are signed over";

struct FuzzKey {
  quarry::updater::PublicKey key;
  std::array<unsigned char, 64> hash{};
  FuzzKey() {
    std::array<unsigned char, 32> seed{};
    seed.fill(0x51);
    std::array<unsigned char, 64> secret{};
    crypto_sign_seed_keypair(key.key.data(), secret.data(), seed.data());
    key.key_id = {0x51, 0x51, 0x51, 0x51, 0x51, 0x51, 0x51, 0x51};
    crypto_generichash_blake2b(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(kMessage.data()),
                               kMessage.size(), nullptr, 0);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const FuzzKey fuzz_key;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quarry::Result<quarry::updater::Signature> signature = quarry::updater::parse_signature(text);
  if (signature) {
    const std::string& comment = signature->trusted_comment;
    FUZZ_CHECK(comment.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
    FUZZ_CHECK(comment.size() <= 8173);
    FUZZ_CHECK(text.rfind("untrusted comment: ", 0) == 0);
    FUZZ_CHECK(text.find('\n') <= 1022);
    (void)quarry::updater::signed_timestamp(comment);
    const std::string_view archive = kMessage;
    const std::span<const std::uint8_t> signed_bytes =
        signature->prehashed
            ? std::span<const std::uint8_t>(fuzz_key.hash)
            : std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size());
    quarry::Result<std::uint64_t> verified =
        quarry::updater::verify_signed_bytes(fuzz_key.key, *signature, signed_bytes);
    if (verified) {
      // libsodium itself, over the same parts, as minisign calls it.
      FUZZ_CHECK(crypto_sign_verify_detached(signature->signature.data(), signed_bytes.data(), signed_bytes.size(),
                                             fuzz_key.key.key.data()) == 0);
      std::string global(signature->signature.begin(), signature->signature.end());
      global += comment;
      FUZZ_CHECK(crypto_sign_verify_detached(signature->global_signature.data(),
                                             reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                             fuzz_key.key.key.data()) == 0);
      FUZZ_CHECK(quarry::updater::signed_timestamp(comment) == *verified);
      // The comment is the third line's text after its prefix, as written.
      FUZZ_CHECK(text.find("\ntrusted comment: " + comment) != std::string_view::npos);
    }
  } else {
    FUZZ_CHECK(signature.error().message.rfind("The update's signature is malformed: ", 0) == 0);
  }
  quarry::Result<quarry::updater::PublicKey> key = quarry::updater::parse_public_key(text);
  // Only the 56 characters of one key are ever a key.
  if (key) FUZZ_CHECK(size == 56);
  (void)quarry::updater::signed_timestamp(text);
  return 0;
}
