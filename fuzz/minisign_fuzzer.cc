// The signature and public-key readers: any text gives a value or the
// one malformed-signature message, and only one key's 56 characters are a
// key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "updater/update_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quarry::Result<quarry::updater::Signature> signature = quarry::updater::parse_signature(text);
  if (signature) {
    FUZZ_CHECK(signature->trusted_comment.find('\n') == std::string::npos);
    (void)quarry::updater::signed_timestamp(signature->trusted_comment);
  } else {
    FUZZ_CHECK(signature.error().message.rfind("The update's signature is malformed: ", 0) == 0);
  }
  quarry::Result<quarry::updater::PublicKey> key = quarry::updater::parse_public_key(text);
  // Only the 56 characters of one key are ever a key.
  if (key) FUZZ_CHECK(size == 56);
  (void)quarry::updater::signed_timestamp(text);
  return 0;
}
