#!/usr/bin/env python3
"""Post-link step of the Windows exe: points the PE data directory's
load-configuration entry at the `_load_config_used` symbol, then writes the
image checksum of the changed file.

  pe-load-config.py <exe>
  pe-load-config.py --checksum-only <exe>   (after objcopy has rewritten it)

GNU ld links the symbol (src/windows/load_config.cc) but leaves the entry
empty; without it Windows never sees the DependentLoadFlags. The entry's
size is the structure's own Size field. Run before the file is stripped.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from pe_image import DIR_LOAD_CONFIG, Pe, checksum  # noqa: E402


def main():
    checksum_only = sys.argv[1] == "--checksum-only"
    path = sys.argv[-1]
    with open(path, "rb") as f:
        data = bytearray(f.read())
    pe = Pe(bytes(data))
    if not checksum_only:
        rva = pe.symbols().get("_load_config_used")
        if rva is None:
            print(f"{path}: no _load_config_used symbol to point the load configuration at", file=sys.stderr)
            return 1
        size = struct.unpack_from("<I", data, pe.offset(rva))[0]
        struct.pack_into("<II", data, pe.directory_entry_offset(DIR_LOAD_CONFIG), rva, size)
    # Last: the checksum covers every other byte.
    struct.pack_into("<I", data, pe.checksum_offset, checksum(data, pe.checksum_offset))
    with open(path, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
