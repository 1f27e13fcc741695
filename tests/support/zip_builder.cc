/*
 * Assembles archives byte by byte in strings, with zlib supplying deflate data and CRCs. build_zip
 * writes each entry's local header and data to the output while gathering its central record in a
 * second string, then appends that directory and the end records. Values overridden in an entry go
 * into the headers unchecked, so the result can contradict its data. build_quoted_overlap_zip has
 * its own writer, because its entries share bytes and its headers depend on those that follow.
 */
#include "support/zip_builder.h"

#include <zlib.h>

#include <stdexcept>

namespace quarry::test {
namespace {

// ZIP fields are little-endian: 0x0800 is written as the bytes 00 08. The wider writers build on
// this one, low half first.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

// The window bits choose the wrapping: negative gives raw deflate, 16 added to the maximum gives a
// gzip header and trailer.
std::string compress(const std::string& data, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound covers the worst case, so one deflate call with Z_FINISH can complete; anything
  // but Z_STREAM_END is an error.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string deflate_raw(const std::string& data) { return compress(data, -MAX_WBITS); }

std::string with_forced_crc(std::string data, std::uint32_t crc) {
  // Run the CRC register back over four bytes from the wanted end value;
  // the bytes are what takes the register of `data` there.
  constexpr std::uint32_t kPolynomial = 0xEDB88320;
  // CRC-32 inverts the register at the end, so that is undone first. The polynomial's top bit is
  // set, so a set top bit shows that the forward step shifted out a 1 and applied the polynomial;
  // each pass undoes one such step for zero input.
  std::uint32_t reg = ~crc;
  for (int bit = 0; bit < 32; ++bit) {
    reg = (reg & 0x80000000u) != 0 ? ((reg ^ kPolynomial) << 1) | 1u : reg << 1;
  }
  const std::uint32_t before = ~static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  // Four bytes entering the register act as if XORed into it before 32 zero-bit steps, so the
  // difference between the two states, lowest byte first, is what to append.
  put32(data, reg ^ before);
  return data;
}
std::string gzip(const std::string& data) { return compress(data, MAX_WBITS + 16); }

std::string build_zip(const std::vector<ZipTestEntry>& entries, const ZipOptions& options) {
  std::string out = options.prefix;
  const std::size_t base = options.prefix.size();
  std::string central;
  for (const ZipTestEntry& e : entries) {
    const std::string body = e.method == 8 ? deflate_raw(e.data) : e.data;
    const std::uint32_t crc = e.crc.value_or(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    const std::uint64_t size = e.uncompressed_size.value_or(e.data.size());
    // Offsets count from the end of the prefix: with a 10-byte prefix the first entry still has
    // offset 0.
    const std::uint64_t offset = out.size() - base;
    const std::uint16_t version = e.zip64 ? 45 : 20;
    const bool descriptor = e.descriptor != ZipTestEntry::Descriptor::none;
    const std::uint16_t flags = static_cast<std::uint16_t>(e.flags | (descriptor ? 0x0008 : 0));

    std::string local_extra;
    if (e.zip64) {
      put16(local_extra, 0x0001);
      put16(local_extra, 16);
      put64(local_extra, size);
      put64(local_extra, body.size());
    }
    put32(out, 0x04034b50);
    put16(out, version);
    put16(out, flags);
    put16(out, e.method);
    put16(out, 0);     // time
    put16(out, 0x21);  // date: 1980-01-01
    // With a descriptor the CRC and sizes follow the data, so zeros go here; a ZIP64 entry keeps
    // 0xFFFFFFFF in the sizes, which sends the reader to the extra field.
    put32(out, descriptor ? 0 : crc);
    put32(out, e.zip64 ? 0xFFFFFFFF : descriptor ? 0 : static_cast<std::uint32_t>(body.size()));
    put32(out, e.zip64 ? 0xFFFFFFFF : descriptor ? 0 : static_cast<std::uint32_t>(size));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, static_cast<std::uint32_t>(local_extra.size()));
    out += e.name;
    out += local_extra;
    out += body;
    if (descriptor) {
      if (e.descriptor == ZipTestEntry::Descriptor::with_signature) put32(out, 0x08074b50);
      put32(out, crc);
      if (e.zip64) {
        put64(out, body.size());
        put64(out, size);
      } else {
        put32(out, static_cast<std::uint32_t>(body.size()));
        put32(out, static_cast<std::uint32_t>(size));
      }
    }

    std::string central_extra;
    // 24 bytes rather than the local header's 16, because the central record also carries the
    // offset.
    if (e.zip64) {
      put16(central_extra, 0x0001);
      put16(central_extra, 24);
      put64(central_extra, size);
      put64(central_extra, body.size());
      put64(central_extra, offset);
    }
    put32(central, 0x02014b50);
    // The high byte names the host system, 3 for Unix, which tells readers that the external
    // attributes hold a mode.
    put16(central, (e.unix_mode ? 3u << 8 : 0u) | version);
    put16(central, version);
    put16(central, flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(body.size()));
    put32(central, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(size));
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, static_cast<std::uint32_t>(central_extra.size()));
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // The Unix mode sits in the upper 16 bits with the regular-file bit added: 0644 becomes
    // 0100644, written as 0x81A40000.
    put32(central, e.unix_mode ? (0100000u | *e.unix_mode) << 16 : 0u);
    put32(central, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
    central += e.name;
    central += central_extra;
  }
  const std::uint64_t directory_offset = out.size() - base;
  out += central;
  if (options.zip64_end) {
    const std::uint64_t record_offset = out.size() - base;
    put32(out, 0x06064b50);
    // The size leaves out the signature and this field itself: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, central.size());
    put64(out, directory_offset);
    // The locator has a fixed length and directly precedes the ordinary end record, so a reader
    // working from the end can find the ZIP64 record through it.
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record_offset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, options.zip64_end ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  put16(out, options.zip64_end ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  put32(out, options.zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
  put32(out, options.zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory_offset));
  put16(out, static_cast<std::uint32_t>(options.comment.size()));
  out += options.comment;
  return out;
}

std::string build_quoted_overlap_zip(std::size_t entry_count, std::size_t kernel_size) {
  // Laid out as LFH_1 Q_1 LFH_2 Q_2 ... LFH_n kernel, where Q_i is a
  // non-final stored deflate block whose contents are LFH_(i+1) and the
  // kernel is one final deflate stream. Entry i's data starts at Q_i and runs
  // to the end of the kernel: it inflates to LFH_(i+1) ... LFH_n and the
  // kernel's output. Sizes and CRCs depend on the later headers, so the
  // headers are made from the last entry back to the first.
  const std::string kernel = deflate_raw(std::string(kernel_size, 'a'));
  auto name = [](std::size_t i) { return "bomb/" + std::to_string(i); };
  auto local_header = [](const std::string& entry_name, std::uint32_t crc, std::uint64_t compressed,
                         std::uint64_t size) {
    std::string h;
    put32(h, 0x04034b50);
    put16(h, 20);
    put16(h, 0);
    put16(h, 8);
    put32(h, 0);
    put32(h, crc);
    put32(h, static_cast<std::uint32_t>(compressed));
    put32(h, static_cast<std::uint32_t>(size));
    put16(h, static_cast<std::uint32_t>(entry_name.size()));
    put16(h, 0);
    return h + entry_name;
  };
  std::vector<std::string> headers(entry_count);
  std::vector<std::uint32_t> crcs(entry_count);
  std::vector<std::uint64_t> compressed(entry_count), sizes(entry_count);
  std::string output_tail = std::string(kernel_size, 'a');  // what entry i inflates to
  std::uint64_t compressed_tail = kernel.size();            // Q_i onwards
  // Working back to front, each entry extends the tails of its successor. With three entries the
  // headers take 36 bytes (30 plus a name such as bomb/0), so the inflated sizes from last to
  // first are kernel_size, kernel_size + 36 and kernel_size + 72.
  for (std::size_t i = entry_count; i-- > 0;) {
    if (i + 1 < entry_count) {
      // Q_i quotes the next local header.
      output_tail = headers[i + 1] + output_tail;
      // Five bytes of stored-block framing, one for the block header and two each for LEN and
      // NLEN, precede the quoted header: 41 bytes in all for a 36-byte header.
      compressed_tail += 5 + headers[i + 1].size();
    }
    crcs[i] = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(output_tail.data()), static_cast<uInt>(output_tail.size())));
    compressed[i] = compressed_tail;
    sizes[i] = output_tail.size();
    headers[i] = local_header(name(i), crcs[i], compressed[i], sizes[i]);
  }
  std::string out, central;
  for (std::size_t i = 0; i < entry_count; ++i) {
    const std::uint64_t offset = out.size();
    out += headers[i];
    if (i + 1 < entry_count) {
      out.push_back(0);  // BFINAL 0, BTYPE 00 (stored), then LEN and NLEN
      put16(out, static_cast<std::uint32_t>(headers[i + 1].size()));
      // NLEN is the ones' complement of LEN: 36 gives 0x0024 and 0xFFDB.
      put16(out, static_cast<std::uint32_t>(~headers[i + 1].size() & 0xFFFF));
    }
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, 8);
    put32(central, 0);
    put32(central, crcs[i]);
    put32(central, static_cast<std::uint32_t>(compressed[i]));
    put32(central, static_cast<std::uint32_t>(sizes[i]));
    put16(central, static_cast<std::uint32_t>(name(i).size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, static_cast<std::uint32_t>(offset));
    central += name(i);
  }
  // Written once; every entry's compressed range ends here.
  out += kernel;
  const std::uint64_t central_offset = out.size();
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entry_count));
  put16(out, static_cast<std::uint32_t>(entry_count));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, static_cast<std::uint32_t>(central_offset));
  put16(out, 0);
  return out;
}

std::string noise(std::size_t size) {
  std::string s(size, '\0');
  // The fixed seed makes the bytes repeatable; it must not be zero, since xorshift would then stay
  // at zero.
  std::uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace quarry::test
