#!/usr/bin/env python3
"""The bill of materials (SPDX 2.3, JSON) and the third-party notices of a
release, taken from the build machine: which library files the binaries
were linked from, asked of the compilers and of the binaries themselves,
and which Debian packages (and versions) hold them, asked of dpkg.

  release_manifest.py --version V --commit C --epoch S --linux BIN --windows EXE
                      --sbom OUT.json --notices-linux OUT --notices-windows OUT

Deterministic: the document's time is the commit's (S), its namespace is
made of the version and the commit, and every list is sorted.
"""
import argparse
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys

MINGW_CXX = "x86_64-w64-mingw32-g++-posix"

# What each package is, for the reader of the document; the licence as
# Debian's copyright file declares it for the parts that are linked in.
KNOWN = {
    "boost1.81": ("Boost (Asio, Beast, JSON; headers only)", "BSL-1.0"),
    "zlib": ("zlib", "Zlib"),
    "libz-mingw-w64": ("zlib, built for MinGW-w64", "Zlib"),
    "mingw-w64": ("MinGW-w64 runtime (CRT, winpthreads)", "NOASSERTION"),
    "gcc-mingw-w64": ("GCC runtime for MinGW-w64 (libstdc++, libgcc, libssp)",
                      "GPL-3.0-or-later WITH GCC-exception-3.1"),
    "gcc-12": ("GCC runtime (libstdc++, libgcc)", "GPL-3.0-or-later WITH GCC-exception-3.1"),
    "glibc": ("GNU C library", "LGPL-2.1-or-later"),
    "libsodium": ("libsodium (Ed25519 and BLAKE2b for signed updates)", "ISC"),
}

# Built here from a Debian source package (scripts/build-sodium-mingw.sh):
# its name in the document, the source package, and the binary package whose
# version it is built at (and whose copyright file it shares).
CROSS_BUILT = {
    "libsodium-mingw-w64": ("libsodium", "libsodium-dev"),
}


def cross_built_facts(name):
    source, twin = CROSS_BUILT[name]
    facts = package_facts(twin)
    return {"package": source, "version": facts["version"], "arch": "source", "source": source,
            "source_version": facts["source_version"], "built_as": name, "doc": twin}


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def owner(path):
    """The Debian package that holds `path` (usrmerge: /lib and /usr/lib alike)."""
    real = os.path.realpath(path)
    candidates = [path, real]
    for p in (path, real):
        if p.startswith("/usr/lib/"):
            candidates.append(p[len("/usr"):])
        elif p.startswith("/lib/"):
            candidates.append("/usr" + p)
    for candidate in candidates:
        result = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
        if result.returncode == 0:
            return result.stdout.split(":")[0].split(",")[0].strip()
    sys.exit(f"no Debian package holds {path}")


def package_facts(name):
    fields = run("dpkg-query", "-W", "-f", "${Version}\t${Architecture}\t${source:Package}\t${source:Version}", name)
    version, arch, source, source_version = fields.split("\t")
    return {"package": name, "version": version, "arch": arch, "source": source, "source_version": source_version}


def print_file_name(compiler, name):
    path = run(compiler, f"-print-file-name={name}").strip()
    if not os.path.isabs(path):
        sys.exit(f"{compiler} does not know {name}")
    return os.path.normpath(path)


def needed_libraries(binary):
    """The shared libraries the ELF binary names (DT_NEEDED), as files."""
    names = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run("readelf", "-d", binary))
    files = []
    for name in names:
        for directory in ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64"):
            if os.path.exists(os.path.join(directory, name)):
                files.append(os.path.join(directory, name))
                break
        else:
            sys.exit(f"{binary} needs {name}, which is not on this machine")
    return files


def boost_headers():
    return ["/usr/include/boost/version.hpp", "/usr/include/boost/json.hpp", "/usr/include/boost/beast.hpp",
            "/usr/include/boost/asio.hpp"]


def windows_inputs():
    """Library files linked statically into the exe."""
    files = [print_file_name(MINGW_CXX, n) for n in
             ("libstdc++.a", "libgcc.a", "libgcc_eh.a", "libssp.a", "libwinpthread.a", "libmingwex.a", "crt2.o")]
    files.append("/usr/x86_64-w64-mingw32/lib/libz.a")
    return {"static": files + boost_headers(), "dynamic": [], "cross_built": ["libsodium-mingw-w64"]}


def linux_inputs(binary):
    static = [print_file_name("g++", n) for n in ("Scrt1.o", "crtbeginS.o")] + boost_headers()
    static.append("/usr/lib/x86_64-linux-gnu/libsodium.a")
    return {"static": static, "dynamic": needed_libraries(binary)}


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def purl(facts):
    version = facts["version"].replace("+", "%2B").replace(":", "%3A")
    return f"pkg:deb/debian/{facts['package']}@{version}?arch={facts['arch']}&distro=debian-12"


def spdx_id(text):
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", text)


def main():
    parser = argparse.ArgumentParser()
    for option in ("version", "commit", "epoch", "linux", "windows", "sbom", "notices-linux", "notices-windows"):
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()

    binaries = {
        "linux": (args.linux, linux_inputs(args.linux)),
        "windows": (args.windows, windows_inputs()),
    }
    packages = {}
    links = []  # (platform, relationship, package)
    program_packages = []
    for platform, (binary, inputs) in sorted(binaries.items()):
        program_id = spdx_id(f"quarry-helper-{platform}")
        program_packages.append({
            "SPDXID": program_id,
            "name": os.path.basename(binary),
            "versionInfo": args.version,
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "primaryPackagePurpose": "APPLICATION",
            "checksums": [{"algorithm": "SHA256", "checksumValue": sha256(binary)}],
            "comment": f"quarry-helper for {platform} x86-64, built from commit {args.commit}",
            "licenseConcluded": "NOASSERTION",
            "licenseDeclared": "NOASSERTION",
            "copyrightText": "NOASSERTION",
        })
        for name in inputs.pop("cross_built", []):
            packages.setdefault(name, cross_built_facts(name))
            links.append((platform, "STATIC_LINK", name))
        for kind, files in sorted(inputs.items()):
            for name in sorted({owner(f) for f in files}):
                if name not in packages:  # one dpkg query per package
                    packages[name] = package_facts(name)
                links.append((platform, "STATIC_LINK" if kind == "static" else "DYNAMIC_LINK", name))

    library_packages = []
    for name, facts in sorted(packages.items()):
        summary, licence = KNOWN.get(facts["source"], (facts["source"], "NOASSERTION"))
        if "built_as" in facts:
            summary += ", cross-built for MinGW-w64 from the Debian source package by scripts/build-sodium-mingw.sh"
        library_packages.append({
            "SPDXID": spdx_id("deb-" + name),
            "name": name,
            "versionInfo": facts["version"],
            "supplier": "Organization: Debian",
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "primaryPackagePurpose": "LIBRARY",
            "sourceInfo": f"Debian source package {facts['source']} {facts['source_version']}",
            "description": summary,
            "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                              "referenceLocator": purl(facts)}],
            "licenseConcluded": "NOASSERTION",
            "licenseDeclared": licence,
            "copyrightText": "NOASSERTION",
        })

    created = datetime.datetime.fromtimestamp(int(args.epoch), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"quarry-helper-{args.version}",
        "documentNamespace": f"https://spdx.org/spdxdocs/quarry-helper-{args.version}-{args.commit}",
        "creationInfo": {"created": created, "creators": ["Tool: quarry-helper tools/release_manifest.py"]},
        "packages": program_packages + library_packages,
        "relationships": [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                           "relatedSpdxElement": p["SPDXID"]} for p in program_packages] +
                         [{"spdxElementId": spdx_id(f"quarry-helper-{platform}"), "relationshipType": kind,
                           "relatedSpdxElement": spdx_id("deb-" + name)} for platform, kind, name in sorted(set(links))],
    }
    with open(args.sbom, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=2, sort_keys=False)
        f.write("\n")

    write_notices(args.notices_windows, "quarry-helper.exe", packages, links, "windows")
    write_notices(args.notices_linux, "quarry-helper", packages, links, "linux")


def licence_text(package, doc=None):
    """Debian's copyright file of the package; for Boost (2 MB of per-file
    notices, all under one licence) only its licence paragraph."""
    with open(f"/usr/share/doc/{doc or package}/copyright", encoding="utf-8", errors="replace") as f:
        text = f.read()
    if package.startswith("libboost"):
        match = re.search(r"^License: BSL-1\.0\n(?: .*\n?)+", text, re.MULTILINE)
        if match:
            return "Copyright the Boost authors (see www.boost.org).\n\n" + match.group(0)
    return text


def write_notices(path, binary_name, packages, links, platform):
    linked = sorted((name, kind) for p, kind, name in set(links) if p == platform)
    lines = [f"{binary_name} contains or uses the following third-party software, taken from Debian 12's",
             "packages on the build machine. Their copyright and licence notices follow.", ""]
    for name, kind in linked:
        facts = packages[name]
        how = "linked in" if kind == "STATIC_LINK" else "loaded from the system at run time"
        lines.append(f"- {name} {facts['version']} ({how})")
    lines.append("")
    for name, kind in linked:
        if kind != "STATIC_LINK":
            continue
        lines += ["=" * 78, f"{name} {packages[name]['version']}", "=" * 78, licence_text(name, packages[name].get("doc")).rstrip("\n"), ""]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
