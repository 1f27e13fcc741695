#!/usr/bin/env python3
"""Systematic fault sweep of quarry-helper on Linux.

  sweep.py <build-dir> <fault-controller.so> [--report FILE]

Runs an update and a helper session (start, status with its readiness
probe, stop, shutdown) again and again under libfiu's POSIX preload library
and our controller, failing the N-th call of one family of system calls with
a realistic errno, for N = 1, 2, ... until a run meets no injected failure.
After each run it checks:
  - nothing crashed or aborted and no sanitizer reported;
  - the exit code is 0 or 1, and on 1 the failure log holds one message;
  - the staging directory is gone;
  - the installation is byte-identical to the old one or to the new one, as
    a whole (contents, permission bits, nothing more): the old one after a
    failure, the new one after success. Neither comes from the updater: the
    old one is the installation as set up before the run, the new one is
    worked out from the archive (expected_new);
  - a helper that survives still answers ping and has no more descriptors
    or children than before the session.
The kill sweep (--scenario kill) ends the updater with SIGKILL at its N-th
file system call instead, N = 1, 2, ... until an update completes; after
each kill the updater runs again (with an archive that fails after the
recovery), killed at its own N-th file call as well, and once more without
a kill; the installation must then be the old or the new one, whole, with
nothing of any run left in it or in the temporary directory but the
failure log.
Prints a table of failure points tried per family and their outcomes.
"""
import argparse
import collections
import errno
import http.client
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import zipfile

FAMILIES = {
    "open": [errno.EACCES, errno.EMFILE, errno.ENOSPC, errno.EIO],
    "read": [errno.EIO],
    "write": [errno.ENOSPC, errno.EIO],
    "rename": [errno.EACCES, errno.ENOSPC, errno.EIO],
    "mkdir": [errno.EACCES, errno.ENOSPC],
    "unlink": [errno.EACCES, errno.EIO],
    "dir": [errno.EACCES, errno.EMFILE, errno.ENOMEM],
    "process": [errno.ENOMEM, errno.EMFILE],
    "socket": [errno.EMFILE, errno.ENOMEM],
    "file": [0],  # the kill sweep: every file call, ended with SIGKILL
}
PRELOAD = ["/usr/lib/fiu/fiu_run_preload.so", "/usr/lib/fiu/fiu_posix_preload.so"]
MAX_N = 400  # a family with more calls than this in one run is cut short (reported)
MAX_KILL_N = 2000  # the kill sweep counts every file call of the run
TOKEN = "sweep-t0ken"
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer", "ThreadSanitizer")

NEW = {
    "quarry": b"#!/bin/sh\nexit 0\n",
    "data/rules.db": bytes(range(256)) * 400,
    "data/geo.txt": b"new geo\n" * 500,
    "lib/plugin.so": b"new plugin" * 1000,
    "README": b"new readme\n",
}
OLD = {
    "quarry": b"#!/bin/sh\nexit 0\n# old\n",
    "data/rules.db": b"old rules" * 300,
    "data/geo.txt": b"old geo\n",
    "user.cfg": b"kept",
}


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def environment(controller, family, n, code, mark, tmp, kill=False):
    env = dict(os.environ)
    env.update({
        "LD_PRELOAD": " ".join(PRELOAD + [controller]),
        "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=0:abort_on_error=0",
        "QUARRY_FAULT_FAMILY": family,
        "QUARRY_FAULT_N": str(n),
        "QUARRY_FAULT_ERRNO": str(code),
        "QUARRY_FAULT_MARK": mark,
        "TMPDIR": tmp,
    })
    if kill:
        env["QUARRY_FAULT_KILL"] = "1"
    return env


def check_exit(code, stderr, log_path):
    if any(m in stderr for m in SANITIZER_MARKS):
        raise Failure("sanitizer report:\n" + stderr[-3000:])
    if code not in (0, 1):
        raise Failure(f"exit code {code}\n{stderr[-2000:]}")
    if code == 1:
        try:
            with open(log_path, encoding="utf-8") as f:
                message = f.read()
        except OSError:
            raise Failure("exit code 1 without a failure log")
        if not message or "\n" in message.strip("\n"):
            raise Failure(f"failure log is not one message: {message!r}")
        return message
    return ""


def write_archive(path, entries, damaged=False):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries.items():
            info = zipfile.ZipInfo("quarry-2.0/" + name)
            info.external_attr = (0o755 if name == "quarry" else 0o644) << 16
            info.create_system = 3
            z.writestr(info, data, zipfile.ZIP_STORED if damaged else zipfile.ZIP_DEFLATED)
    if damaged:
        # Stored data with one byte changed: the checksum fails in staging,
        # after the recovery has run.
        with open(path, "r+b") as f:
            blob = bytearray(f.read())
            at = blob.index(b"damaged data")
            blob[at] ^= 0xFF
            f.seek(0)
            f.write(blob)


def snapshot(root):
    """Every file and directory below root: its permission bits and contents."""
    tree = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(base, name)
            st = os.lstat(path)
            data = None
            if not os.path.isdir(path):
                with open(path, "rb") as f:
                    data = f.read()
            tree[os.path.relpath(path, root)] = (oct(st.st_mode), data)
    return tree


def installation(work):
    target = os.path.join(work, "install")
    for name, data in OLD.items():
        os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
        with open(os.path.join(target, name), "wb") as f:
            f.write(data)
    os.chmod(os.path.join(target, "quarry"), 0o755)
    return target


PLAIN_COMPONENT = re.compile(r"[A-Za-z0-9_-]+(\.[A-Za-z0-9_-]+)*")
DEVICE_NAMES = {"CON", "PRN", "AUX", "NUL"} | {f"{d}{n}" for d in ("COM", "LPT") for n in range(1, 10)}


def plain_entry_name(name):
    """Whether the updater installs an entry of this name as it reads: plain
    components only (letters, digits, '_', '-', inner dots; no Windows device
    name), none of which it drops, refuses or changes. No leading dot either,
    so none of the updater's own names at the top (which it never installs)."""
    parts = name[:-1].split("/") if name.endswith("/") else name.split("/")
    return all(PLAIN_COMPONENT.fullmatch(p) and p.split(".")[0].upper() not in DEVICE_NAMES for p in parts)


def expected_new(old, archive):
    """The installation a successful update of `old` (a snapshot) with
    `archive` leaves, worked out from the archive itself: when every entry
    lies below one top-level directory, that directory's contents are
    installed, else the archive's root; every file is written over what was
    there (the later of two entries of one name wins) with the entry's
    permission bits as extraction made them (less the umask, and writable
    by its owner only when run as root); directories missing from the
    installation are made 0755 less the umask; everything else stays."""
    umask = os.umask(0)
    os.umask(umask)
    file_mask = ~umask & (0o755 if os.geteuid() == 0 else 0o777)
    with zipfile.ZipFile(archive) as z:
        entries = z.infolist()
        names = [e.filename for e in entries]
        if not all(plain_entry_name(n) for n in names):
            raise Failure(f"the archive holds names this oracle does not model: {names}")
        tops = {n.split("/", 1)[0] for n in names}
        below_one = len(tops) == 1 and all("/" in n for n in names)
        tree = dict(old)
        for e in entries:
            name = e.filename.split("/", 1)[1] if below_one else e.filename
            parts = [p for p in name.split("/") if p]
            dirs = parts if e.is_dir() else parts[:-1]
            for i in range(1, len(dirs) + 1):
                tree.setdefault(os.path.join(*dirs[:i]), (oct(stat.S_IFDIR | (0o755 & ~umask)), None))
            if not e.is_dir():
                mode = (e.external_attr >> 16) & 0o777 if e.create_system == 3 else 0o644
                tree[os.path.join(*parts)] = (oct(stat.S_IFREG | (mode & file_mask)), z.read(e))
    return tree


def differences(now, wanted):
    """The first few paths at which two snapshots differ."""
    return sorted(set(now) ^ set(wanted) | {k for k in set(now) & set(wanted) if now[k] != wanted[k]})[:6]


def check_whole(target, old, new, code):
    now = snapshot(target)
    if now == old and code != 0:
        return
    if now == new and code != 1:
        return
    which = "old" if code == 1 else "new"
    wanted = old if code == 1 else new
    raise Failure(f"after exit {code} the installation is not the {which} one as a whole: {differences(now, wanted)}")


def check_temp(tmp):
    left = [n for n in os.listdir(tmp) if n != "quarry-helper-update-error.log"]
    if left:
        raise Failure(f"left in the temporary directory: {left}")


def run_update(binary, env, work):
    archive = os.path.join(work, "portable.zip")
    write_archive(archive, NEW)
    target = installation(work)
    old = snapshot(target)
    new = expected_new(old, archive)
    tmp = env["TMPDIR"]
    p = subprocess.run([binary, "--quarry-update", "--archive", archive, "--target", target,
                        "--restart", "quarry"], env=env, capture_output=True, text=True, timeout=60)
    message = check_exit(p.returncode, p.stderr, os.path.join(tmp, "quarry-helper-update-error.log"))
    check_temp(tmp)
    check_whole(target, old, new, p.returncode)
    return p.returncode, message


def run_killed_update(binary, env, work):
    archive = os.path.join(work, "portable.zip")
    write_archive(archive, NEW)
    target = installation(work)
    old = snapshot(target)
    new = expected_new(old, archive)
    tmp = env["TMPDIR"]
    p = subprocess.run([binary, "--quarry-update", "--archive", archive, "--target", target],
                       env=env, capture_output=True, text=True, timeout=60)
    if p.returncode != -9:
        check_exit(p.returncode, p.stderr, os.path.join(tmp, "quarry-helper-update-error.log"))
        check_temp(tmp)
        check_whole(target, old, new, p.returncode)
        return p.returncode, ""
    # The next run recovers what the killed one left, and is killed at its
    # own N-th file call too (while it has that many before it ends): a
    # recovery cut short must leave what the run after it can finish.
    damaged = os.path.join(work, "damaged.zip")
    write_archive(damaged, {"README": b"damaged data"}, damaged=True)
    recovering = subprocess.run([binary, "--quarry-update", "--archive", damaged, "--target", target],
                                env=env, capture_output=True, text=True, timeout=60)
    if recovering.returncode not in (-9, 1):
        raise Failure(f"the recovering run ended with {recovering.returncode}: {recovering.stderr[-300:]!r}")
    # The last run: it undoes what is left, then fails on its own damaged
    # archive, so what stays is what the recovery made.
    clean = {k: v for k, v in env.items() if not k.startswith("QUARRY_FAULT") and k != "LD_PRELOAD"}
    again = subprocess.run([binary, "--quarry-update", "--archive", damaged, "--target", target],
                           env=clean, capture_output=True, text=True, timeout=60)
    message = check_exit(again.returncode, again.stderr, os.path.join(tmp, "quarry-helper-update-error.log"))
    if again.returncode != 1 or message != "Invalid checksum":
        raise Failure(f"the run after the kill ended with {again.returncode}: {message!r}")
    check_temp(tmp)
    now = snapshot(target)
    if now not in (old, new):
        raise Failure(f"after the kill and the next run the installation is neither old nor new: {differences(now, old)}")
    return 1, message


def request(port, method, path, body=None, attempts=3):
    last = None
    for _ in range(attempts):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            c.request(method, path, body=body, headers={"X-Quarry-Helper-Token": TOKEN})
            r = c.getresponse()
            data = r.read().decode("utf-8", "replace")
            c.close()
            return r.status, data
        except (OSError, http.client.HTTPException) as e:
            last = e
            time.sleep(0.05)
    return None, str(last)


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def children(pid):
    found = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid:
                    found += 1
            except (OSError, IndexError):
                pass
    return found


def run_helper(binary, standin, env, work):
    port, api = free_port(), free_port()
    config = os.path.join(work, "config.txt")
    with open(config, "w") as f:
        f.write(f"out starting\nhttp 200 {api}\nout ready\nwait\n")
    tmp = env["TMPDIR"]
    p = subprocess.Popen([binary, "--quarry-elevated-helper", "--port", str(port), "--token", TOKEN],
                         env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.time() + 10
        while time.time() < deadline and p.poll() is None:
            if request(port, "GET", "/ping", attempts=1)[0] == 200:
                break
            time.sleep(0.05)
        if p.poll() is not None:
            # It may end at start (the port could not be bound): with a message.
            check_exit(p.returncode, p.stderr.read(), os.path.join(tmp, "quarry-helper-error.log"))
            return p.returncode, "ended at start"
        fds, kids = descriptors(p.pid), children(p.pid)
        body = ('{"singBoxPath":"%s","configPath":"%s","workingDirectory":"%s","logPath":"%s",'
                '"resultFilePath":"%s","apiAddress":"http://127.0.0.1:%d","apiSecret":"s"}' % (
                    standin, config, work, os.path.join(work, "sing-box.log"),
                    os.path.join(work, "result.json"), api))
        request(port, "GET", "/status")
        request(port, "POST", "/start", body)
        for _ in range(20):
            status, text = request(port, "GET", "/status?afterStartupLogSequence=0")
            if status == 200 and '"apiReady":true' in text:
                break
            time.sleep(0.05)
        request(port, "POST", "/stop?force=1")
        time.sleep(0.1)
        if p.poll() is None:
            status, text = request(port, "GET", "/ping")
            if status != 200 or text != TOKEN:
                raise Failure(f"a surviving helper does not answer ping: {status} {text}")
            # Connections the client has just closed take the helper a moment.
            for _ in range(40):
                if descriptors(p.pid) <= fds and children(p.pid) <= kids:
                    break
                time.sleep(0.05)
            if descriptors(p.pid) > fds:
                raise Failure(f"descriptors grew from {fds} to {descriptors(p.pid)}: "
                              + ", ".join(sorted(os.readlink(f"/proc/{p.pid}/fd/{d}") for d in os.listdir(f"/proc/{p.pid}/fd"))))
            if children(p.pid) > kids:
                raise Failure(f"children grew from {kids} to {children(p.pid)}")
            request(port, "GET", "/shutdown")
        try:
            code = p.wait(timeout=15)
        except subprocess.TimeoutExpired:
            raise Failure("the helper did not end after shutdown")
        check_exit(code, p.stderr.read(), os.path.join(tmp, "quarry-helper-error.log"))
        return code, ""
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        subprocess.run(["pkill", "-KILL", "-f", config], check=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("controller")
    parser.add_argument("--report")
    parser.add_argument("--scenario", choices=["update", "helper", "kill"], help="sweep this run only")
    parser.add_argument("--families", help="comma-separated: sweep these families only")
    args = parser.parse_args()
    binary = os.path.join(args.build, "quarry-helper")
    standin = os.path.join(args.build, "quarry-sing-box-standin")
    scenarios = {
        "update": lambda env, work: run_update(binary, env, work),
        "helper": lambda env, work: run_helper(binary, standin, env, work),
        "kill": lambda env, work: run_killed_update(binary, env, work),
    }
    outcomes = collections.OrderedDict()
    failures = []
    started = time.time()
    only = os.environ.get("SWEEP_ONLY", "")  # e.g. "helper/socket", to look closer
    for scenario, run in scenarios.items():
        if args.scenario and scenario != args.scenario:
            continue
        for family, codes in FAMILIES.items():
            if (scenario == "kill") != (family == "file"):
                continue
            if only and only not in f"{scenario}/{family}":
                continue
            if args.families and family not in args.families.split(","):
                continue
            counts = collections.Counter()
            n = 1
            limit = MAX_KILL_N if scenario == "kill" else MAX_N
            while n <= limit:
                work = tempfile.mkdtemp(prefix="quarry-sweep-")
                tmp = os.path.join(work, "tmp")
                os.mkdir(tmp)
                mark = os.path.join(work, "injected")
                env = environment(args.controller, family, n, codes[(n - 1) % len(codes)], mark, tmp,
                                  kill=scenario == "kill")
                try:
                    code, _ = run(env, work)
                    injected = os.path.exists(mark)
                    if injected:
                        counts["exit 0" if code == 0 else "exit 1"] += 1
                except (Failure, subprocess.TimeoutExpired) as e:
                    # Without an injection the run itself is broken: N stops there.
                    injected = os.path.exists(mark)
                    counts["FAILED"] += 1
                    failures.append(f"{scenario}/{family} N={n} errno={codes[(n - 1) % len(codes)]}: {e}")
                shutil.rmtree(work, ignore_errors=True)
                if not injected:
                    break
                n += 1
            outcomes[(scenario, family)] = (n - 1, n > limit, counts)
    lines = ["| run | family | failure points | exit 0 | exit 1 | invariant broken |", "|---|---|---:|---:|---:|---:|"]
    for (scenario, family), (tried, cut, counts) in outcomes.items():
        lines.append(f"| {scenario} | {family} | {tried}{' (cut)' if cut else ''} | {counts['exit 0']} | "
                     f"{counts['exit 1']} | {counts['FAILED']} |")
    table = "\n".join(lines)
    print(table)
    print(f"{sum(t for t, _, _ in outcomes.values())} failure points in {time.time() - started:.0f} s")
    if args.report:
        with open(args.report, "w") as f:
            f.write(table + "\n")
    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
