#!/usr/bin/env python3
"""Shows that signing changed nothing but what a signature may change.

  compare_signed_pe.py <unsigned exe> <signed exe>

The signed file must be the unsigned one with, at most, another image
checksum and a security data-directory entry, and the certificate table
appended at the file's end (where that entry points): the headers, the load
configuration, every section and everything else byte for byte the same.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from pe_image import DIR_SECURITY, Pe  # noqa: E402


def main():
    unsigned = open(sys.argv[1], "rb").read()
    signed = open(sys.argv[2], "rb").read()
    pe = Pe(signed)
    rva, size = pe.directory(DIR_SECURITY)  # for this entry, a file offset
    problems = []
    if rva == 0 or size == 0:
        problems.append("the signed file has no certificate table")
    elif rva + size != len(signed) or rva < len(unsigned):
        problems.append(f"the certificate table ({rva:#x}+{size:#x}) is not appended at the end")
    else:
        allowed = set(range(pe.checksum_offset, pe.checksum_offset + 4))
        entry = pe.directory_entry_offset(DIR_SECURITY)
        allowed |= set(range(entry, entry + 8))
        body = signed[:len(unsigned)]
        changed = [i for i in range(len(unsigned)) if body[i] != unsigned[i] and i not in allowed]
        if changed:
            problems.append(f"{len(changed)} bytes differ outside the checksum and the security entry, "
                            f"first at {changed[0]:#x}")
        if any(signed[len(unsigned):rva]):
            problems.append("the padding before the certificate table is not zeros")
    for p in problems:
        print(f"{sys.argv[2]}: {p}", file=sys.stderr)
    if not problems:
        print(f"{sys.argv[2]}: the unsigned file plus a checksum, a security entry and "
              f"{size} bytes of certificate table")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
