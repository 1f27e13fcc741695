#!/usr/bin/env python3
"""Power-cut sweep of the updater on Linux.

  crash_sweep.py <quarry-helper> <quarry-crashfs> --scenario update|recovery [--report FILE]

Runs an update of a small installation (the fault sweep's, tests/fault/
sweep.py) on quarry-crashfs, a FUSE file system that at its K-th changing
operation fails everything with EIO and gives every file written since its
last flush its flushed content back, as a power cut on a disk that keeps
metadata in order and file data only as flushed would. K runs over every
changing operation of the update (scenario update), or of the next run,
which recovers a cut update (scenario recovery: the update cut at a few
points of its install, then the recovery cut at each of its operations).
After each cut the next update runs on what is left, with an archive that
fails its checksum after the recovery, so what stays is what the recovery
made; the installation must then be the old one or the new one, whole,
with nothing of any run left in it or in the temporary directory but the
failure log; the new one when the cut run itself reported success.
Exits 77 (skipped) when FUSE cannot be mounted here.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fault"))
import sweep  # noqa: E402  the installation, the archives and the oracle of the fault sweep

SKIPPED = 77
LOG = "quarry-helper-update-error.log"
# Where in the update the recovery sweep cuts it first, as fractions of the
# update's operations: inside the install, with files set aside and placed.
RECOVERY_STARTS = (0.55, 0.7, 0.85, 0.97)


class Unavailable(Exception):
    pass


class Mount:
    """quarry-crashfs over `backing` at `point`, cut at operation `cut` (0: never)."""

    def __init__(self, crashfs, backing, point, cut, counts):
        os.makedirs(point, exist_ok=True)
        self.point, self.counts = point, counts
        self.process = subprocess.Popen([crashfs, backing, point, "--cut", str(cut), "--counts", counts],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            self.process.wait(timeout=30)
            raise Unavailable(f"quarry-crashfs did not mount: {self.process.stderr.read().strip()}")

    def close(self):
        """Unmounts; the number of changing operations the file system saw."""
        if subprocess.run(["fusermount3", "-u", self.point], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", self.point], capture_output=True)
        self.process.wait(timeout=30)
        with open(self.counts) as f:
            return int(f.read())


def update(binary, archive, target, tmp):
    env = dict(os.environ, TMPDIR=tmp)
    p = subprocess.run([binary, "--quarry-update", "--archive", archive, "--target", target],
                       env=env, capture_output=True, text=True, timeout=120)
    message = sweep.check_exit(p.returncode, p.stderr, os.path.join(tmp, LOG))
    return p.returncode, message


class Point:
    """A work directory: the backing disk with the old installation, the
    archives, and the expected old and new installations."""

    def __init__(self, work):
        self.work = work
        self.disk = os.path.join(work, "disk")
        os.mkdir(self.disk)
        self.target = sweep.installation(self.disk)
        self.tmp = os.path.join(work, "tmp")
        os.mkdir(self.tmp)
        self.archive = os.path.join(work, "portable.zip")
        sweep.write_archive(self.archive, sweep.NEW)
        self.damaged = os.path.join(work, "damaged.zip")
        sweep.write_archive(self.damaged, {"README": b"damaged data"}, damaged=True)
        self.old = sweep.snapshot(self.target)
        self.new = sweep.expected_new(self.old, self.archive)
        self.mounted_target = os.path.join(work, "mnt", "install")

    def cut_run(self, binary, crashfs, archive, cut):
        """One run on the crash-simulating file system, cut at `cut`: its exit
        code and how many changing operations it made."""
        mount = Mount(crashfs, self.disk, os.path.join(self.work, "mnt"), cut, os.path.join(self.work, "counts"))
        try:
            code, _ = update(binary, archive, self.mounted_target, self.tmp)
        finally:
            operations = mount.close()
        return code, operations

    def check_after(self, binary, cut_code):
        """The next update on what is left: it recovers, then fails on its
        damaged archive; the installation must be old or new, whole."""
        code, message = update(binary, self.damaged, self.target, self.tmp)
        if code != 1 or message != "Invalid checksum":
            raise sweep.Failure(f"the run after the cut ended with {code}: {message!r}")
        sweep.check_temp(self.tmp)
        now = sweep.snapshot(self.target)
        if cut_code == 0 and now != self.new:
            raise sweep.Failure(f"the cut run reported success, yet the new installation is not whole: "
                                f"{sweep.differences(now, self.new)}")
        if now not in (self.old, self.new):
            raise sweep.Failure(f"neither old nor new: {sweep.differences(now, self.old)}")


def sweep_update(binary, crashfs, report):
    """Every operation of an update."""
    with tempfile.TemporaryDirectory(prefix="quarry-crash-") as work:
        point = Point(work)
        code, total = point.cut_run(binary, crashfs, point.archive, 0)
        if code != 0 or sweep.snapshot(point.target) != point.new:
            raise sweep.Failure(f"the update without a cut ended with {code}")
    for k in range(1, total + 1):
        with tempfile.TemporaryDirectory(prefix="quarry-crash-") as work:
            point = Point(work)
            try:
                code, _ = point.cut_run(binary, crashfs, point.archive, k)
                report(f"update K={k}", code, lambda: point.check_after(binary, code))
            except sweep.Failure as e:
                report(f"update K={k}", None, None, e)
    return total


def copy_of(point, work):
    """`point` as it is now, copied into a fresh work directory."""
    copy = Point.__new__(Point)
    copy.__dict__.update(point.__dict__)
    copy.work, copy.disk = work, os.path.join(work, "disk")
    shutil.copytree(point.disk, copy.disk, symlinks=True)
    copy.target = os.path.join(copy.disk, "install")
    copy.mounted_target = os.path.join(work, "mnt", "install")
    copy.tmp = os.path.join(work, "tmp")
    os.mkdir(copy.tmp)
    return copy


def set_aside_left(target):
    """Whether a cut update left old files set aside for the recovery to put back."""
    for name in os.listdir(target):
        path = os.path.join(target, name)
        # The installation's lock file shares the prefix; only the backup
        # directories hold set-aside files.
        if name.startswith(".quarry-update-backup-") and os.path.isdir(path) and not os.path.islink(path):
            if any(entry.isdigit() for entry in os.listdir(path)):
                return True
    return False


def sweep_recovery(binary, crashfs, report):
    """Every operation of the run that recovers an update cut at a few
    points of its install."""
    with tempfile.TemporaryDirectory(prefix="quarry-crash-") as work:
        point = Point(work)
        _, total = point.cut_run(binary, crashfs, point.archive, 0)
    points, with_work = 0, 0
    for start in sorted({max(1, int(total * f)) for f in RECOVERY_STARTS}):
        with tempfile.TemporaryDirectory(prefix="quarry-crash-") as base:
            cut_update = Point(base)
            cut_update.cut_run(binary, crashfs, cut_update.archive, start)
            with_work += set_aside_left(cut_update.target)
            # The recovery without a cut: how many operations it makes.
            with tempfile.TemporaryDirectory(prefix="quarry-crash-") as work:
                point = copy_of(cut_update, work)
                _, recovery_total = point.cut_run(binary, crashfs, point.damaged, 0)
            for k in range(1, recovery_total + 1):
                with tempfile.TemporaryDirectory(prefix="quarry-crash-") as work:
                    point = copy_of(cut_update, work)
                    label = f"recovery of the update cut at {start}/{total}, K={k}"
                    try:
                        code, _ = point.cut_run(binary, crashfs, point.damaged, k)
                        report(label, code, lambda: point.check_after(binary, code))
                    except sweep.Failure as e:
                        report(label, None, None, e)
                    points += 1
    if with_work == 0:
        raise sweep.Failure("no cut update left old files set aside: the recovery sweep would test nothing")
    return points


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("crashfs")
    parser.add_argument("--scenario", choices=["update", "recovery"], required=True)
    parser.add_argument("--report")
    args = parser.parse_args()
    if not os.path.exists("/dev/fuse"):
        print("skipped: /dev/fuse is missing")
        return SKIPPED
    if shutil.which("fusermount3") is None:
        print("skipped: fusermount3 is missing (Debian's fuse3)")
        return SKIPPED
    counts = {"exit 0": 0, "exit 1": 0, "broken": 0}
    failures = []

    def report(label, code, check, error=None):
        if error is None:
            try:
                check()
            except sweep.Failure as e:
                error = e
        if error is not None:
            counts["broken"] += 1
            failures.append(f"{label}: {error}")
            return
        counts["exit 0" if code == 0 else "exit 1"] += 1

    started = time.time()
    try:
        run = sweep_update if args.scenario == "update" else sweep_recovery
        points = run(args.binary, args.crashfs, report)
    except Unavailable as e:
        print(f"skipped: {e}")
        return SKIPPED
    table = ("| run | crash points | exit 0 | exit 1 | broken |\n|---|---:|---:|---:|---:|\n"
             f"| {args.scenario} | {points} | {counts['exit 0']} | {counts['exit 1']} | {counts['broken']} |")
    print(table)
    print(f"{points} crash points in {time.time() - started:.0f} s")
    if args.report:
        with open(args.report, "w") as f:
            f.write(table + "\n")
    for f in failures:
        print("BROKEN:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
