// Signing as minisign does, in-process, with the throwaway keys the build
// made for the tests (minisign -G -W: secret keys without a password). The
// Windows tests cannot run the Linux minisign; the Linux tests check this
// signer against it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarry::test {

struct SecretKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> secret{};  // libsodium's: seed and public key
};

// The secret key of a minisign key file made without a password (-W).
// Aborts the test program when it cannot be read.
SecretKey read_secret_key(const std::string& path);

// One of the build's test keys: "first", "second" (both built into
// quarry-helper-signed) or "stranger" (in no build). Aborts the test
// program when it cannot be read.
SecretKey test_secret_key(const std::string& name);
// The path of its public key file (minisign's .pub), or of its secret key.
std::string test_key_path(const std::string& name, const std::string& extension);

struct SignOptions {
  std::string trusted_comment = "timestamp:1700000000\tfile:portable.zip\thashed";
  bool prehashed = true;  // "ED"; false: the legacy "Ed" over the bytes themselves
};

// The text of a .minisig file for `bytes`.
std::string minisign_signature(const SecretKey& key, std::string_view bytes, const SignOptions& options = {});

}  // namespace quarry::test
