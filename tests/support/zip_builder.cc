#include "support/zip_builder.h"

#include <zlib.h>

#include <stdexcept>

namespace quarry::test {
namespace {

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

std::string compress(const std::string& data, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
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
    const std::uint64_t offset = out.size() - base;
    const std::uint16_t version = e.zip64 ? 45 : 20;

    std::string local_extra;
    if (e.zip64) {
      put16(local_extra, 0x0001);
      put16(local_extra, 16);
      put64(local_extra, size);
      put64(local_extra, body.size());
    }
    put32(out, 0x04034b50);
    put16(out, version);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, 0);  // time
    put16(out, 0x21);  // date: 1980-01-01
    put32(out, crc);
    put32(out, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(body.size()));
    put32(out, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(size));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, static_cast<std::uint32_t>(local_extra.size()));
    out += e.name;
    out += local_extra;
    out += body;

    std::string central_extra;
    if (e.zip64) {
      put16(central_extra, 0x0001);
      put16(central_extra, 24);
      put64(central_extra, size);
      put64(central_extra, body.size());
      put64(central_extra, offset);
    }
    put32(central, 0x02014b50);
    put16(central, (e.unix_mode ? 3u << 8 : 0u) | version);
    put16(central, version);
    put16(central, e.flags);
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
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, central.size());
    put64(out, directory_offset);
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

}  // namespace quarry::test
