"""A small reader of PE32+ images (the Windows exe), for the build's
post-link step and the tests that check the shipped file. Standard library
only."""
import struct

DIR_IMPORT, DIR_SECURITY, DIR_LOAD_CONFIG, DIR_DELAY_IMPORT = 1, 4, 10, 13


def checksum(data, field):
    """The PE image checksum (as ImageHlp's CheckSumMappedFile computes it):
    the file's 16-bit little-endian words summed with end-around carry, the
    checksum field itself (at `field`) counted as zero, plus the length."""
    total = 0
    padded = bytes(data[:field]) + b"\0\0\0\0" + bytes(data[field + 4:])
    if len(padded) % 2:
        padded += b"\0"
    for (word,) in struct.iter_unpack("<H", padded):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


class Pe:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ executable")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, _, self.symbol_table, self.symbol_count,
         optional_size, _) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        self.optional_header = opt = pe + 24
        if struct.unpack_from("<H", data, opt)[0] != 0x20B:
            raise ValueError("not a PE32+ (64-bit) image")
        self.dll_characteristics = struct.unpack_from("<H", data, opt + 70)[0]
        count = struct.unpack_from("<I", data, opt + 108)[0]
        self.directories = [struct.unpack_from("<II", data, opt + 112 + 8 * i) for i in range(count)]
        self.sections = []
        for i in range(sections):
            at = opt + optional_size + 40 * i
            name = data[at:at + 8].rstrip(b"\0").decode("latin-1")
            vsize, rva, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
            flags = struct.unpack_from("<I", data, at + 36)[0]
            self.sections.append((name, rva, max(vsize, raw_size), raw_at, flags))

    @property
    def checksum_offset(self):
        """File offset of the optional header's CheckSum field."""
        return self.optional_header + 64

    def stored_checksum(self):
        return struct.unpack_from("<I", self.data, self.checksum_offset)[0]

    def computed_checksum(self):
        return checksum(self.data, self.checksum_offset)

    def offset(self, rva):
        for _, start, size, raw_at, _ in self.sections:
            if start <= rva < start + size:
                return raw_at + rva - start
        raise ValueError(f"RVA {rva:#x} is in no section")

    def c_string(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("latin-1")

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def imported_dlls(self):
        rva, _ = self.directory(DIR_IMPORT)
        names = []
        while rva:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data, self.offset(rva))
            if lookup == 0 and name == 0 and thunks == 0:
                break
            names.append(self.c_string(name))
            rva += 20
        return names

    def delay_imported_dlls(self):
        rva, _ = self.directory(DIR_DELAY_IMPORT)
        names = []
        while rva:
            attributes, name = struct.unpack_from("<II", self.data, self.offset(rva))
            if name == 0:
                break
            names.append(self.c_string(name))
            rva += 32
        return names

    def symbols(self):
        """The COFF symbol table as {name: RVA} (empty once stripped)."""
        if self.symbol_table == 0:
            return {}
        strings = self.symbol_table + 18 * self.symbol_count
        found, i = {}, 0
        while i < self.symbol_count:
            at = self.symbol_table + 18 * i
            raw = self.data[at:at + 8]
            if raw[:4] == b"\0\0\0\0":
                start = strings + struct.unpack_from("<I", raw, 4)[0]
                name = self.data[start:self.data.index(b"\0", start)].decode("latin-1")
            else:
                name = raw.rstrip(b"\0").decode("latin-1")
            value, section = struct.unpack_from("<Ih", self.data, at + 8)
            if 0 < section <= len(self.sections):
                found[name] = self.sections[section - 1][1] + value
            else:
                found.setdefault(name, None)
            i += 1 + self.data[at + 17]  # auxiliary records follow
        return found

    def directory_entry_offset(self, index):
        """File offset of data-directory entry `index` (RVA, size)."""
        return self.optional_header + 112 + 8 * index
