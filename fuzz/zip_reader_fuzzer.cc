// The ZIP reader over an in-memory archive: open, list, read every entry.
// Reads stay inside the buffer (the memory source refuses anything else,
// and AddressSanitizer watches the rest).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "zip/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarry::zip::MemorySource source(std::string_view(reinterpret_cast<const char*>(data), size));
  quarry::Result<quarry::zip::Archive> archive = quarry::zip::Archive::open(source);
  if (!archive) return 0;
  std::uint64_t budget = 64u << 20;  // a zip bomb is not the point here
  char buffer[8192];
  for (std::size_t i = 0; i < archive->size(); ++i) {
    quarry::Result<quarry::zip::EntryReader> reader = archive->open_entry(i);
    if (!reader) continue;
    std::uint64_t produced = 0;
    for (;;) {
      quarry::Result<std::size_t> n = reader->read(buffer, sizeof buffer);
      if (!n || *n == 0) break;
      FUZZ_CHECK(*n <= sizeof buffer);
      produced += *n;
      FUZZ_CHECK(produced <= archive->record(i).uncompressed_size);
      if (produced > budget) return 0;
    }
    budget -= std::min(budget, produced);
  }
  return 0;
}
