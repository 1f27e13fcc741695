/*
 * Tests the signature checks from parsing to verdict. Key pairs are loaded by name, and the test
 * signer makes signature files with the secret halves, so a case can have a signature over
 * whatever bytes it needs. The parsing tests cut and splice such text and compare the exact
 * refusal. The archive test parses a signature, may alter the parsed fields, and hands it to
 * verify_archive with the public halves.
 */
#include "updater/update_signature.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/platform.h"
#include "support/minisign_signer.h"
#include "support/test_support.h"
#include "zip/zip_reader.h"

namespace quarry::updater {
namespace {

// Loads the public half of a test key pair. The .pub file is a comment line and then the key's
// line, so what lies between the first and the second line end is parsed. Without a second line
// end the count taken from npos still reaches past the text, and substr takes the rest.
PublicKey test_public_key(const std::string& name) {
  Result<std::string> text = platform::read_file(test::test_key_path(name, ".pub"));
  EXPECT_TRUE(text);
  const std::size_t start = text->find('\n') + 1;
  Result<PublicKey> key = parse_public_key(text->substr(start, text->find('\n', start) - start));
  EXPECT_TRUE(key) << key.error().message;
  return *key;
}

// minisign's own view of its keys: the comment of a .pub names the key id
// (Debian's minisign 0.11 without leading zeros; 0.12, and this program,
// with them).
TEST(UpdateSignatureTest, KeyIdsReadAsMinisignWritesThem) {
  for (const char* name : {"first", "second", "stranger"}) {
    Result<std::string> text = platform::read_file(test::test_key_path(name, ".pub"));
    ASSERT_TRUE(text);
    const PublicKey key = test_public_key(name);
    const std::string id = key_id_text(key.key_id);
    ASSERT_EQ(id.size(), 16u);
    // The shorter form is made by cutting leading zeros. The cut stops at 15, so an id of all
    // zeros, where find_first_not_of returns npos, would keep one digit instead of making substr
    // throw.
    EXPECT_EQ(text->substr(0, text->find('\n')), "untrusted comment: minisign public key " +
                                                     id.substr(std::min<std::size_t>(15, id.find_first_not_of('0'))));
    // Both halves must carry one id, since signing_key finds the public key by the id in the
    // signature.
    EXPECT_EQ(key.key_id, test::test_secret_key(name).key_id);
  }
  EXPECT_EQ(key_id_text({0x01, 0, 0, 0, 0, 0, 0, 0}), "0000000000000001");
  // The lowest byte comes first: 0xEF leads the array and ends the text.
  EXPECT_EQ(key_id_text({0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}), "0123456789ABCDEF");
  EXPECT_EQ(key_id_text({0, 0, 0, 0, 0, 0, 0, 0}), "0000000000000000");
}

TEST(UpdateSignatureTest, PublicKeyLines) {
  // 56 base64 characters hold 42 bytes: the 2 of "Ed", 8 of key id and 32 of key.
  const std::string good = "RWThCa3yxlmPDY1Yc4mqF3t9TlJ0LuNnLd3QFxmUVy+aJLLInA9clJ6u";
  EXPECT_TRUE(parse_public_key(good));
  // One character less or more leaves 55 or 57, no multiple of four, and '!' is outside the base64
  // alphabet.
  const std::string bad[] = {
      "",
      good.substr(1),
      good + "=",
      " " + good,
      "RWThCa3yxlmPDY1Yc4mqF3t9TlJ0LuNnLd3QFxmUVy+aJLLInA9clJ6!",
      // "Ed" spelt otherwise: not a minisign key.
      "RXThCa3yxlmPDY1Yc4mqF3t9TlJ0LuNnLd3QFxmUVy+aJLLInA9clJ6u",
  };
  for (const std::string& line : bad) EXPECT_FALSE(parse_public_key(line)) << line;
}

TEST(UpdateSignatureTest, SignatureFiles) {
  const std::string archive = "PK\x05\x06 an archive";
  const std::string text = test::minisign_signature(test::test_secret_key("first"), archive);
  Result<Signature> parsed = parse_signature(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_TRUE(parsed->prehashed);
  EXPECT_EQ(parsed->trusted_comment, "timestamp:1700000000\tfile:portable.zip\thashed");

  std::string crlf;
  // Each LF becomes CR LF. The CR must be cut with the line end, or it would spoil the base64
  // lines.
  for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(parse_signature(crlf));
  EXPECT_TRUE(parse_signature(text + "\n\n"));
  EXPECT_TRUE(parse_signature(text.substr(0, text.size() - 1)));  // no last line end
  EXPECT_TRUE(parse_signature(text + "more\n"));                  // nothing after the fourth line is read

  struct Case {
    std::string text;
    std::string reason;
  };
  const std::size_t second = text.find('\n') + 1;
  const std::size_t third = text.find('\n', second) + 1;
  const std::size_t fourth = text.find('\n', third) + 1;
  const std::string untrusted = "untrusted comment: ";
  const std::string rest = text.substr(second);
  const std::string after_trusted = text.substr(fourth);
  const std::string head = text.substr(0, third);
  // The reason names the first bad line: a text cut after its first line lacks three, and is
  // refused for its signature line. "untrusted comment: " is 19 bytes, so 1023 - 19 = 1004 x's
  // make that line one byte too long, while the trusted comment's 8173 leaves its prefix out.
  // Strings holding a NUL pass their length, as a plain literal would end at the NUL.
  const Case cases[] = {
      {"", "the first line is not an untrusted comment"},
      {text.substr(second), "the first line is not an untrusted comment"},
      {text.substr(0, second), "the signature line is not base64"},
      {text.substr(0, second) + "not base64\n", "the signature line is not base64"},
      // 100 characters decode to 75 bytes: one more than a signature holds.
      {text.substr(0, second) + std::string(100, 'A') + "\n" + text.substr(third), "the signature line is not base64"},
      {text.substr(0, second) + std::string(102, 'A') + "\n" + text.substr(third),
       "the signature line is too long or holds a NUL"},
      {text.substr(0, third), "the third line is not a trusted comment"},
      {text.substr(0, fourth), "the global signature line is not base64"},
      {text.substr(0, fourth) + "AAAA\n", "the global signature line is not base64"},
      {untrusted + std::string(1023 - untrusted.size(), 'x') + "\n" + rest,
       "the untrusted comment is longer than 1022 bytes or holds a NUL"},
      {untrusted + std::string("a\0b\n", 4) + rest, "the untrusted comment is longer than 1022 bytes or holds a NUL"},
      {head + "trusted comment: " + std::string(8174, 'y') + "\n" + after_trusted,
       "the trusted comment is longer than 8173 bytes or holds a NUL"},
      {head + "trusted comment: " + std::string("a\0b\n", 4) + after_trusted,
       "the trusted comment is longer than 8173 bytes or holds a NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Signature> s = parse_signature(c.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "The update's signature is malformed: " + c.reason);
  }
  // The longest lines minisign takes.
  Result<Signature> longest = parse_signature(untrusted + std::string(1022 - untrusted.size(), 'x') + "\n" +
                                              text.substr(second, third - second) +
                                              "trusted comment: " + std::string(8173, 'y') + "\n" + after_trusted);
  // Parsing checks the form alone: the y's are not what was signed, and the text is still
  // accepted, since verify_signed_bytes is what checks the global signature.
  ASSERT_TRUE(longest) << longest.error().message;
  EXPECT_EQ(longest->trusted_comment, std::string(8173, 'y'));
  // A trusted comment is cut at a CR, as minisign cuts it.
  Result<Signature> cut = parse_signature(head + "trusted comment: a\rb\n" + after_trusted);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->trusted_comment, "a");
}

TEST(UpdateSignatureTest, TrustedCommentTimestamps) {
  struct Case {
    std::string comment;
    std::optional<std::uint64_t> timestamp;
  };
  // A field counts when it begins with "timestamp:" and goes on in decimal digits to its end.
  // 99999999999999999999 is above the largest 64-bit value, 18446744073709551615, and must give
  // nothing rather than a wrapped number.
  const Case cases[] = {
      {"timestamp:1700000000\tfile:portable.zip\thashed", 1700000000},
      {"file:a.zip\ttimestamp:5", 5},
      {"timestamp:0", 0},
      {"release 1.2", std::nullopt},
      {"timestamp:", std::nullopt},
      {"timestamp:12x", std::nullopt},
      {"timestamp: 12", std::nullopt},
      {"timestamp:99999999999999999999", std::nullopt},
      {"the timestamp:12", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(signed_timestamp(c.comment), c.timestamp) << c.comment;
}

// Every refusal of the check, against keys "first" and "second".
TEST(UpdateSignatureTest, VerifyingArchives) {
  // 3 << 20 adds 3,145,728 bytes, well under LEGACY_SIGNED_SIZE_LIMIT, so the legacy cases can use
  // the same archive.
  const std::string archive = "PK\x03\x04 the archive's bytes" + std::string(3 << 20, 'z');
  const PublicKey keys[] = {test_public_key("first"), test_public_key("second")};
  const test::SecretKey first = test::test_secret_key("first");
  struct Case {
    const char* name;
    std::string bytes;  // what is checked
    std::string signature_text;
    // Runs on the parsed signature just before the check, so one field changes while the rest stay
    // as signed; null changes nothing.
    std::function<void(Signature&)> tamper;
    std::string error;  // empty: accepted
  };
  std::string flipped = archive;
  flipped[archive.size() / 2] ^= 0x01;
  const std::string good = test::minisign_signature(first, archive);
  // The refusals follow the order of the check: archive signature, global signature, timestamp. A
  // changed trusted comment leaves the archive signature good, so the second step must catch it.
  // "timestamp:" is 10 characters long, so index 10 is the first digit and 1700000000 becomes
  // 9700000000.
  const Case cases[] = {
      {"signed with the first key", archive, good, nullptr, ""},
      {"signed with the second key", archive, test::minisign_signature(test::test_secret_key("second"), archive),
       nullptr, ""},
      {"legacy signature over the bytes", archive,
       test::minisign_signature(first, archive, {.trusted_comment = "timestamp:9", .prehashed = false}), nullptr, ""},
      {"a bit flipped in the archive", flipped, good, nullptr, "The update's signature does not match the archive."},
      {"a bit flipped in the signature", archive, good, [](Signature& s) { s.signature[17] ^= 0x40; },
       "The update's signature does not match the archive."},
      {"a legacy signature taken for a hashed one", archive,
       test::minisign_signature(first, archive, {.prehashed = false}), [](Signature& s) { s.prehashed = true; },
       "The update's signature does not match the archive."},
      {"a signature of another file", archive, test::minisign_signature(first, "another file"), nullptr,
       "The update's signature does not match the archive."},
      {"the trusted comment changed", archive, good, [](Signature& s) { s.trusted_comment[10] = '9'; },
       "The update's trusted comment does not verify."},
      {"a bit flipped in the global signature", archive, good, [](Signature& s) { s.global_signature[0] ^= 1; },
       "The update's trusted comment does not verify."},
      {"a signed comment without a timestamp", archive,
       test::minisign_signature(first, archive, {.trusted_comment = "release 1.2"}), nullptr,
       "The update's trusted comment has no timestamp."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Signature> signature = parse_signature(c.signature_text);
    ASSERT_TRUE(signature) << signature.error().message;
    if (c.tamper) c.tamper(*signature);
    zip::MemorySource source(c.bytes);
    Result<std::uint64_t> verified = verify_archive(keys, *signature, source);
    if (c.error.empty()) {
      ASSERT_TRUE(verified) << verified.error().message;
      // The result must be the signed comment's own timestamp, 9 in the legacy case. The
      // dereference relies on each accepted case having one.
      EXPECT_EQ(*verified, *signed_timestamp(signature->trusted_comment));
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().message, c.error);
    }
  }

  // This signature is genuine and over these very bytes, so its key id, absent from `keys`, is the
  // one ground for refusal.
  const test::SecretKey stranger = test::test_secret_key("stranger");
  Result<Signature> unknown = parse_signature(test::minisign_signature(stranger, archive));
  ASSERT_TRUE(unknown);
  zip::MemorySource source(archive);
  Result<std::uint64_t> refused = verify_archive(keys, *unknown, source);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The update is signed with an unknown key: " + key_id_text(stranger.key_id));
  // A legacy signature over more than its bound is refused before a byte
  // of the archive is read; the hashed form has no such bound.
  class Unread final : public zip::ByteSource {
   public:
    std::uint64_t size() const override { return LEGACY_SIGNED_SIZE_LIMIT + 1; }
    // Counts the attempt and fails, so a read made before the size check would show in `reads` and
    // in the error.
    Status read_exact(std::uint64_t, void*, std::size_t) override {
      ++reads;
      return make_error("i/o error: read");
    }
    int reads = 0;
  };
  Unread large;
  // Made over the small archive, which does not matter here: the size is refused before a
  // signature is compared.
  Result<Signature> legacy = parse_signature(test::minisign_signature(first, archive, {.prehashed = false}));
  ASSERT_TRUE(legacy);
  Result<std::uint64_t> too_large = verify_archive(keys, *legacy, large);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message,
            "The update's signature is in minisign's legacy form, which this program checks over at most 67108864 "
            "bytes: sign the archive in minisign's default form.");
  EXPECT_EQ(large.reads, 0);
  // The limit is inclusive: exactly 67,108,864 bytes pass in the legacy form.
  EXPECT_TRUE(check_legacy_size(*legacy, LEGACY_SIGNED_SIZE_LIMIT));
  EXPECT_TRUE(check_legacy_size(*parse_signature(good), LEGACY_SIGNED_SIZE_LIMIT + 1));
  // No keys, no signature is good.
  EXPECT_FALSE(verify_archive({}, *parse_signature(good), source));
}

}  // namespace
}  // namespace quarry::updater
