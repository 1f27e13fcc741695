#!/usr/bin/env python3
"""Checks the hardening of a Linux build of quarry-helper.

  check_elf.py <binary>

Reads the ELF through binutils' readelf and fails, naming every gap, unless
the binary is a position-independent executable, binds every symbol at
start (BIND_NOW) with a read-only relocation segment (full RELRO), has a
non-executable stack, uses the stack protector, and carries the x86 CET
property (IBT and SHSTK).
"""
import re
import subprocess
import sys


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True, text=True).stdout


def problems(path):
    found = []
    header, dynamic, segments = readelf("-h", path), readelf("-d", path), readelf("-l", path)
    symbols, notes = readelf("--dyn-syms", path), readelf("-n", path)
    if not re.search(r"Type:\s+DYN", header) or not re.search(r"FLAGS_1.*\bPIE\b", dynamic):
        found.append("is not a position-independent executable")
    if not re.search(r"\bGNU_RELRO\b", segments):
        found.append("has no RELRO segment")
    if not (re.search(r"\(FLAGS\).*\bBIND_NOW\b", dynamic) or re.search(r"FLAGS_1.*\bNOW\b", dynamic)):
        found.append("does not bind at start (no BIND_NOW): RELRO is only partial")
    stack = re.search(r"GNU_STACK(.*)", segments)
    if not stack or "E" in stack.group(1).split()[-2]:
        found.append("has an executable stack")
    if not re.search(r"\b__stack_chk_fail\b", symbols):
        found.append("has no stack protector (__stack_chk_fail is not used)")
    feature = re.search(r"x86 feature: (.*)", notes)
    if not feature or "IBT" not in feature.group(1) or "SHSTK" not in feature.group(1):
        found.append("lacks the CET property note (x86 feature: IBT, SHSTK)")
    return found


def main():
    if len(sys.argv) != 2:
        print("usage: check_elf.py <binary>", file=sys.stderr)
        return 2
    found = problems(sys.argv[1])
    for p in found:
        print(f"{sys.argv[1]}: {p}")
    if found:
        return 1
    print(f"{sys.argv[1]}: PIE, full RELRO, non-executable stack, stack protector, CET (IBT, SHSTK)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
