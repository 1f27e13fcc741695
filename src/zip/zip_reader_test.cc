/*
 * Builds small ZIP archives in memory, leaves them whole or damages chosen bytes, and checks what
 * the reader makes of them. The archive bytes go through a MemorySource into Archive::open, then
 * each record is opened and its EntryReader drained until it returns 0 or fails. One helper does
 * that walk and flattens it into names, contents and the first error text, so a test need not care
 * which step refused the archive. Tests that patch bytes by offset rely on the fixed header sizes
 * of the format: 30 for a local header, 46 for a central record and 22 for the end record, before
 * names and comments.
 */
#include "zip/zip_reader.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>

#include "support/zip_builder.h"

namespace quarry::zip {
namespace {

using test::build_zip;
using test::ZipTestEntry;

// A name is stored before its entry is opened, so after an entry fails `names` is one longer than
// `data`. Whatever that entry yielded before the error is dropped.
struct ReadAll {
  std::vector<std::string> names;
  std::vector<std::string> data;
  std::string error;  // empty when everything was read
};

ReadAll read_all(const std::string& bytes, std::size_t piece = 8192) {
  ReadAll out;
  // The source keeps only a view, so `bytes` has to stay alive for the whole walk; the reference
  // parameter sees to that.
  MemorySource source(bytes);
  Result<Archive> archive = Archive::open(source);
  if (!archive) {
    out.error = archive.error().message;
    return out;
  }
  for (std::size_t i = 0; i < archive->size(); ++i) {
    out.names.push_back(archive->record(i).raw_name);
    Result<EntryReader> reader = archive->open_entry(i);
    if (!reader) {
      out.error = reader.error().message;
      return out;
    }
    std::string data;
    std::vector<char> buffer(piece);
    // Draining to 0 matters: the size and CRC-32 checks run in the call that reaches the end, so
    // stopping early could miss a bad entry.
    for (;;) {
      Result<std::size_t> n = reader->read(buffer.data(), buffer.size());
      if (!n) {
        out.error = n.error().message;
        return out;
      }
      if (*n == 0) break;
      data.append(buffer.data(), *n);
    }
    out.data.push_back(std::move(data));
  }
  return out;
}

// Gives repeatable bytes with a period of 251. 7919 % 251 is 138, so the values run 0, 138, 25,
// 163 and so on, passing through all of 0 to 250 before repeating. The repeats give deflate
// something to compress.
std::string patterned(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7919) % 251);
  return s;
}

TEST(ZipReaderTest, ReadsStoredDeflateAndDirectories) {
  const std::string big = patterned(100000);
  const std::string zip = build_zip({{"app/", ""}, {"app/a.txt", "hello", 0}, {"app/big.bin", big, 8}});
  ReadAll r = read_all(zip);
  // Asserted rather than expected, because after an error `data` may be too short for the indexing
  // below.
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.names, (std::vector<std::string>{"app/", "app/a.txt", "app/big.bin"}));
  EXPECT_EQ(r.data[1], "hello");
  EXPECT_EQ(r.data[2], big);
}

TEST(ZipReaderTest, SameDataWhateverThePieceSize) {
  const std::string data = patterned(30000);
  const std::string zip = build_zip({{"s", data, 0}, {"d", data, 8}});
  // 1 forces a call per byte, 8191 and 8192 sit on either side of a power of two, and 65536 is
  // larger than the whole 30000-byte entry.
  for (std::size_t piece : {1u, 2u, 7u, 4096u, 8191u, 8192u, 65536u}) {
    SCOPED_TRACE(piece);
    ReadAll r = read_all(zip, piece);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.data[0], data);
    EXPECT_EQ(r.data[1], data);
  }
}

TEST(ZipReaderTest, Zip64RecordsAndExtraFields) {
  ZipTestEntry entry{"README", patterned(5000)};
  entry.zip64 = true;
  // Only the first entry asks for ZIP64, so one directory has to be read with both kinds of record
  // in it.
  ReadAll r = read_all(build_zip({entry, {"plain", "x", 0}}, {.zip64_end = true}));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.names, (std::vector<std::string>{"README", "plain"}));
  EXPECT_EQ(r.data[0], patterned(5000));
}

TEST(ZipReaderTest, PrefixCommentAndTrailingBytesAreAccepted) {
  const std::vector<ZipTestEntry> entries = {{"a", "alpha"}};
  EXPECT_EQ(read_all(build_zip(entries, {.comment = "a comment"})).error, "");
  EXPECT_EQ(read_all(build_zip(entries, {.prefix = "#!/bin/sh stub\n"})).error, "");
  EXPECT_EQ(read_all(build_zip(entries) + "junk").error, "");
  // A signature inside the comment is not taken for the end record.
  const std::string inner = build_zip({{"inner", "x"}});
  // The inner archive stops exactly where the file stops, so its own end record looks complete
  // too. The names tell which record was chosen: "a" for the outer, "inner" for the comment.
  ReadAll r = read_all(build_zip(entries, {.comment = inner}));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.names, (std::vector<std::string>{"a"}));
}

TEST(ZipReaderTest, EmptyArchive) {
  // No entries is still a valid archive, unlike the zero-byte file refused in the next test.
  ReadAll r = read_all(build_zip({}));
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.names.empty());
}

TEST(ZipReaderTest, DamagedArchivesAreRefused) {
  const std::string good = build_zip({{"a.txt", "hello world", 0}, {"b.txt", patterned(3000), 8}});
  // `good` has no comment, so its end record is the last 22 bytes. From `end`, the disk number is
  // at 4, the two entry counts at 8 and 10, the directory size at 12 and its offset at 16.
  const std::size_t end = good.size() - 22;
  struct Case {
    const char* name;
    std::string bytes;
    std::string error_prefix;
  };
  // Patches a copy, so `good` stays intact for the other cases.
  auto patch32 = [&](std::size_t at, std::uint32_t v) {
    std::string s = good;
    std::memcpy(&s[at], &v, 4);  // little-endian hosts only (x86-64)
    return s;
  };
  const Case cases[] = {
      {"empty file", "", "invalid Zip archive: "},
      {"not a zip", "This is plain text, long enough to search for an end record.", "invalid Zip archive: "},
      {"gzip data", test::gzip("tar contents"), "invalid Zip archive: "},
      {"truncated in the middle", good.substr(0, good.size() / 2), "invalid Zip archive: "},
      {"directory offset past the end", patch32(end + 16, 0x7FFFFFF0), "invalid Zip archive: "},
      {"directory size past the end", patch32(end + 12, 0x7FFFFFF0), ""},
      {"comment runs past the end", good.substr(0, good.size() - 2) + "\x05\x00", "invalid Zip archive: "},
      {"huge entry count",
       [&] {
         std::string s = good;
         // Both counts, for this disk and in total, become 65535 while the directory holds two
         // records.
         s[end + 8] = s[end + 10] = '\xFF';
         s[end + 9] = s[end + 11] = '\xFF';
         return s;
       }(),
       "invalid Zip archive: "},
      {"multi-disk",
       [&] {
         std::string s = good;
         s[end + 4] = 1;
         return s;
       }(),
       "unsupported Zip archive: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadAll r = read_all(c.bytes);
    if (c.error_prefix.empty()) continue;  // only: no crash
    // With a start position of 0, rfind can match only at the front, so a result of 0 means the
    // message begins with the prefix.
    EXPECT_EQ(r.error.rfind(c.error_prefix, 0), 0u) << r.error;
  }
}

TEST(ZipReaderTest, OverlappingEntriesAreRefused) {
  // The quoted-overlap bomb is real: entry 0's data, inflated on its own,
  // gives entry 1's local header and then the kernel, with the CRC-32 and
  // size its headers declare.
  const std::string bomb = test::build_quoted_overlap_zip(3, 100000);
  {
    const std::string head = bomb.substr(0, 30);
    // The name length is at byte 26. Taking its low byte alone is enough for names under 256
    // bytes, and the sum holds only when there is no extra field.
    const std::size_t data = 30 + static_cast<unsigned char>(head[26]);
    std::uint32_t compressed, size, crc;
    std::memcpy(&crc, &head[14], 4);
    std::memcpy(&compressed, &head[18], 4);
    std::memcpy(&size, &head[22], 4);
    // The spare byte lets a stream longer than declared show itself: total_out would then be size
    // + 1 and the size check below would fail.
    std::string output(size + 1, '\0');
    z_stream z{};
    // Negative window bits select raw deflate, since ZIP data carries no zlib header or trailer.
    ASSERT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bomb.data() + data));
    z.avail_in = compressed;
    z.next_out = reinterpret_cast<Bytef*>(output.data());
    z.avail_out = static_cast<uInt>(output.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    // The stream must end exactly at the declared compressed size, with no input left over.
    EXPECT_EQ(z.avail_in, 0u);
    output.resize(z.total_out);
    inflateEnd(&z);
    EXPECT_EQ(output.size(), size);
    EXPECT_EQ(output.rfind("PK\x03\x04", 0), 0u);
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(output.data()), static_cast<uInt>(output.size())), crc);
  }
  // One entry alone overlaps nothing and reads as usual.
  EXPECT_EQ(read_all(test::build_quoted_overlap_zip(1, 100000)).data,
            std::vector<std::string>{std::string(100000, 'a')});

  // Two central records naming one local header.
  const std::string one = build_zip({{"a", "x", 0}});
  // The local part is 30 + 1 name byte + 1 data byte = 32, and the central record is 46 + 1 name
  // byte = 47.
  const std::size_t central_at = 32, central_size = 47;
  std::string doubled = one.substr(0, central_at + central_size) + one.substr(central_at, central_size);
  std::string end = one.substr(central_at + central_size);
  end[8] = end[10] = 2;                           // entries
  // 2 * 47 = 94 fits in the low byte, and the higher bytes are already zero. The directory offset
  // needs no change, because the directory still starts at 32.
  end[12] = static_cast<char>(2 * central_size);  // directory size
  doubled += end;
  // A control: the undoubled archive reads well, so the refusal below comes from the repeated
  // record.
  ASSERT_EQ(read_all(one).error, "");

  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"quoted local headers", bomb}, {"one local header twice", doubled}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_all(bytes).error, "invalid Zip archive: overlapping entries");
  }
}

// A data descriptor without its optional signature whose CRC-32 happens to
// equal the signature value reads either way; the reading that leaves the
// entries apart is the one the archive means.
TEST(ZipReaderTest, DescriptorWhoseChecksumLooksLikeItsSignature) {
  using Descriptor = ZipTestEntry::Descriptor;
  const std::string data = test::with_forced_crc("payload of the first entry", 0x08074b50);
  // Confirms the forced checksum first; without it the descriptors would not be ambiguous and the
  // loop would prove nothing.
  ASSERT_EQ(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())), 0x08074b50u);
  // With 32-bit sizes the unsigned descriptor takes 12 bytes and the signed one 16. Taking the
  // unsigned form for a signed one would run 4 bytes into the local header of second.txt.
  for (const Descriptor form : {Descriptor::without_signature, Descriptor::with_signature}) {
    SCOPED_TRACE(form == Descriptor::with_signature ? "signed" : "unsigned");
    // Deflate data marks its own end and stored data does not, so both are tried.
    for (const std::uint16_t method : {0, 8}) {
      ZipTestEntry first{"first.txt", data, method};
      first.descriptor = form;
      ZipTestEntry second{"second.txt", "next", method};
      second.descriptor = form;
      const ReadAll r = read_all(build_zip({first, second}));
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.data, (std::vector<std::string>{data, "next"}));
    }
  }
}

TEST(ZipReaderTest, EntryErrors) {
  struct Case {
    const char* name;
    ZipTestEntry entry;
    std::string error;
  };
  // After name and data come the method and the flags; the last two initializers override the
  // recorded CRC-32 and the declared size. So 20000 bytes declared as 100 are too many, and 2000
  // declared as 5000 end early. Method 99 must give the password message, not the one for an
  // unsupported method that 12 gets.
  const Case cases[] = {
      {"crc mismatch stored", {"a", "data", 0, 0, {}, false, 0x12345678}, "Invalid checksum"},
      {"crc mismatch deflate", {"a", patterned(20000), 8, 0, {}, false, 0x12345678}, "Invalid checksum"},
      {"more data than declared",
       {"a", patterned(20000), 8, 0, {}, false, {}, 100},
       "File is larger than its declared uncompressed size"},
      {"less data than declared",
       {"a", patterned(2000), 8, 0, {}, false, {}, 5000},
       "invalid Zip archive: entry data ends before its declared uncompressed size"},
      {"traditional encryption",
       {"a", "xxxxxxxxxxxxdata", 0, 0x0001},
       "unsupported Zip archive: Password required to decrypt file"},
      {"strong encryption",
       {"a", "xxxxxxxxxxxxdata", 0, 0x0041},
       "unsupported Zip archive: Password required to decrypt file"},
      {"aes method", {"a", "xxxxxxxxxxxxdata", 99}, "unsupported Zip archive: Password required to decrypt file"},
      {"bzip2 method", {"a", "BZh9...", 12}, "unsupported Zip archive: Compression method not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(build_zip({c.entry})).error, c.error);
  }
}

TEST(ZipReaderTest, CorruptDeflateData) {
  std::string zip = build_zip({{"a", patterned(20000), 8}});
  // Damage the compressed stream right after the local header and name.
  for (std::size_t i = 31; i < 60; ++i) zip[i] = '\xFF';
  // The data starts at 30 + 1 = 31. A first byte of 0xFF sets the deflate block type to 3, which
  // is reserved, so inflating cannot get past the first block header.
  ReadAll r = read_all(zip);
  EXPECT_EQ(r.error.rfind("invalid Zip archive: ", 0), 0u) << r.error;
}

TEST(ZipReaderTest, LocalHeaderMustMatchCentralDirectory) {
  std::string zip = build_zip({{"name.txt", "data", 0}});
  // The central copy of the name keeps its 'n', so the two disagree while the local header stays
  // well formed.
  zip[30] = 'N';  // the local copy of the name
  EXPECT_EQ(read_all(zip).error, "invalid Zip archive: local file header does not match the central directory");
  std::string bad_signature = build_zip({{"name.txt", "data", 0}});
  bad_signature[0] = 'X';
  EXPECT_EQ(read_all(bad_signature).error, "invalid Zip archive: Invalid local file header");
}

TEST(ZipReaderTest, EveryTruncationFailsCleanly) {
  const std::string good = build_zip({{"dir/", ""}, {"dir/a", patterned(3000), 8}, {"b", "bee", 0}});
  // The end record closes the file and has no comment, so even the longest cut, one byte short,
  // leaves it incomplete.
  for (std::size_t size = 0; size < good.size(); ++size) {
    ReadAll r = read_all(good.substr(0, size));
    EXPECT_NE(r.error, "") << size;
  }
}

TEST(ZipReaderTest, UnixPermissions) {
  ZipTestEntry unix_entry{"tool", "#!", 0};
  unix_entry.unix_mode = 04755;
  const std::string zip = build_zip({unix_entry, {"doc", "d", 0}});
  MemorySource source(zip);
  Result<Archive> archive = Archive::open(source);
  ASSERT_TRUE(archive);
  // 04755 loses its setuid bit and keeps the nine rwx bits, 0755.
  EXPECT_EQ(archive->record(0).unix_permissions(), 0755u);  // never setuid
  // An entry built without a Unix mode reports no permissions at all, which differs from a mode of
  // 0.
  EXPECT_FALSE(archive->record(1).unix_permissions());
  EXPECT_FALSE(archive->record(0).is_directory());
}

}  // namespace
}  // namespace quarry::zip
