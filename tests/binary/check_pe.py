#!/usr/bin/env python3
"""Checks what a clean Windows machine sees in quarry-helper.exe.

  check_pe.py <exe>

Reads the PE headers itself (no Windows tools) and fails, naming every
offender, unless:
  - the import table and the delay-import table name only DLLs that Windows
    always maps from System32 (KnownDLLs), so nothing is looked up beside
    the exe;
  - a load-configuration directory is present and its DependentLoadFlags
    hold LOAD_LIBRARY_SEARCH_SYSTEM32;
  - ASLR (with high-entropy addresses) and NX are on;
  - no section is both writable and executable;
  - the stack protector is linked in (its failure routine is in the symbol
    table, when the file still has one);
  - the image checksum is the file's own (ImageHlp's algorithm).
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from pe_image import DIR_DELAY_IMPORT, DIR_IMPORT, DIR_LOAD_CONFIG, Pe  # noqa: E402

# The DLLs listed under KnownDLLs on Windows 10 and 11 (plus ntdll, which is
# always mapped first): the loader takes these from System32 whatever the
# application's folder holds.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll",
    "difxapi.dll", "gdi32.dll", "gdiplus.dll", "imagehlp.dll", "imm32.dll",
    "kernel32.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll", "nsi.dll",
    "ntdll.dll", "ole32.dll", "oleaut32.dll", "psapi.dll", "rpcrt4.dll",
    "sechost.dll", "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll", "wldap32.dll", "ws2_32.dll",
}

LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800
DYNAMIC_BASE, HIGH_ENTROPY_VA, NX_COMPAT = 0x0040, 0x0020, 0x0100
SCN_MEM_EXECUTE, SCN_MEM_WRITE = 0x20000000, 0x80000000
DEPENDENT_LOAD_FLAGS_OFFSET = 78  # in IMAGE_LOAD_CONFIG_DIRECTORY64


def problems(pe):
    found = []
    for dll in pe.imported_dlls():
        if dll.lower() not in KNOWN_DLLS:
            found.append(f"imports {dll}, which is not a KnownDLL: the loader looks for it beside the exe first")
    for dll in pe.delay_imported_dlls():
        if dll.lower() not in KNOWN_DLLS:
            found.append(f"delay-imports {dll}, which is not a KnownDLL")
    rva, size = pe.directory(DIR_LOAD_CONFIG)
    if rva == 0 or size == 0:
        found.append("has no load-configuration directory (no DependentLoadFlags)")
    else:
        at = pe.offset(rva)
        declared = struct.unpack_from("<I", pe.data, at)[0]
        if min(size, declared) < DEPENDENT_LOAD_FLAGS_OFFSET + 2:
            found.append(f"load configuration of {min(size, declared)} bytes ends before DependentLoadFlags")
        else:
            flags = struct.unpack_from("<H", pe.data, at + DEPENDENT_LOAD_FLAGS_OFFSET)[0]
            if not flags & LOAD_LIBRARY_SEARCH_SYSTEM32:
                found.append(f"DependentLoadFlags {flags:#x} lack LOAD_LIBRARY_SEARCH_SYSTEM32 (0x800)")
    for flag, name in ((DYNAMIC_BASE, "DYNAMIC_BASE (ASLR)"), (HIGH_ENTROPY_VA, "HIGH_ENTROPY_VA"),
                       (NX_COMPAT, "NX_COMPAT")):
        if not pe.dll_characteristics & flag:
            found.append(f"DllCharacteristics {pe.dll_characteristics:#06x} lack {name}")
    for name, _, _, _, flags in pe.sections:
        if flags & SCN_MEM_WRITE and flags & SCN_MEM_EXECUTE:
            found.append(f"section {name} is both writable and executable")
    symbols = pe.symbols()
    if symbols and "__stack_chk_fail" not in symbols:
        found.append("has no stack protector (__stack_chk_fail is not linked in)")
    if pe.stored_checksum() != pe.computed_checksum():
        found.append(f"image checksum {pe.stored_checksum():#010x} is not the file's ({pe.computed_checksum():#010x})")
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    path = sys.argv[1]
    with open(path, "rb") as f:
        pe = Pe(f.read())
    print(f"{path}: imports {', '.join(pe.imported_dlls())}")
    found = problems(pe)
    for p in found:
        print(f"{path}: {p}")
    if found:
        return 1
    print(f"{path}: KnownDLLs only, DependentLoadFlags with System32 only, ASLR, high-entropy VA, NX, no W+X section")
    return 0


if __name__ == "__main__":
    sys.exit(main())
