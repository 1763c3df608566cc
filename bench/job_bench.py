#!/usr/bin/env python3
"""Times whole kolmu jobs against the least any design must do.

The bound, bench/kolmu-bound, reads both inputs through two windows of a
job's size, reserves the output with fallocate, writes it from the window
and renames it over an existing output; it computes nothing. Every figure is
a median of interleaved runs: each round runs every program of a section
once, a different one first each round, so that a busy moment on a shared
machine hits them all alike. Before each run the file system is synced, so
that no program's writes are left for the next one to wait on.

Sections (--only picks some; all by default):

  speed   640x480 24-bit, 4096x4096 at 16, 24 and 32 bits, 8192x8192 24-bit:
          whole process   kolmu-host --library libkolmu.so A B 25
                          against kolmu-bound A B OUT
          in process      kolmu-job-loop: N calls of kolmu after one dlopen
                          against kolmu-bound --jobs N (N jobs, one process)
          On the 4096x4096 24-bit pair also GraphicsMagick's
          `gm composite -dissolve` and ImageMagick's `composite -dissolve`,
          when installed (found by their version text, not by their name).
          Peak RSS: the max resident set of each whole-process program,
          run apart under /usr/bin/time -f %M (a child of this driver would
          start from the driver's own resident set).
  chost   640x480 24-bit, whole process, from a host written in C:
          kolmu-c-host libkolmu.so A B 25 against kolmu-bound-static A B OUT,
          the bound with its C++ runtime linked in, so that both processes
          load libc alone; beside them kolmu-bound and kolmu-host, which
          both load the shared C++ runtime themselves.
  tiny    a 2x2 24-bit pair: the cost of one call beside the bound's
  window  the library built with 64 KiB to 1 MiB windows
          (bench/libkolmu-window-*.so) against the bound with the same
          window, at 4096x4096 24-bit and 640x480
  rename  the bound with one rename against renameat2(RENAME_EXCHANGE)
          and an unlink of the old file, at 4096x4096 24-bit and 640x480

kolmu's output is checked against the formula on sampled bytes (every
window variant's too); nothing about time is asserted.

  bench/job_bench.py [--build build/bench] [--runs 11] [--only speed,tiny]
"""

import argparse
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HEADER = 54
PERCENT = 25
WINDOWS_KIB = (64, 128, 256, 512, 1024)
SPEED_CASES = ((640, 480, 24), (4096, 4096, 16), (4096, 4096, 24), (4096, 4096, 32), (8192, 8192, 24))


# --- pictures and the check of kolmu's output ------------------------------

def make_bmp(path, width, height, bpp, seed):
    row = (width * bpp + 31) // 32 * 4
    image = row * height
    header = b"BM" + struct.pack("<IHHI", HEADER + image, 0, 0, HEADER)
    header += struct.pack("<IiiHHIIiiII", 40, width, height, 1, bpp, 0, image, 2835, 2835, 0, 0)
    assert len(header) == HEADER
    with open(path, "wb") as out:
        out.write(header)
        out.write(random.Random(seed).randbytes(image))


def weigh(d, s, p):
    return (d * (100 - p) + s * p) // 100


def expected_byte(first, second, i, p, bpp):
    """What kolmu must write at offset i (i >= 54)."""
    if bpp != 16:
        return weigh(first[i], second[i], p)
    w0 = i - (i - HEADER) % 2
    if w0 + 1 >= len(first):
        return first[i]
    d = first[w0] | first[w0 + 1] << 8
    s = second[w0] | second[w0 + 1] << 8
    w = weigh(d >> 10, s >> 10, p) << 10 | weigh(d >> 5 & 31, s >> 5 & 31, p) << 5 | weigh(d & 31, s & 31, p)
    return (w >> (8 * (i - w0))) & 0xFF


def check_output(out_path, pair, bpp):
    with open(pair[0], "rb") as f:
        first = f.read()
    with open(pair[1], "rb") as f:
        second = f.read()
    with open(out_path, "rb") as f:
        out = f.read()
    if len(out) != len(first) or out[:HEADER] != first[:HEADER]:
        sys.exit(f"job_bench: {out_path} has the wrong length or header")
    picks = random.Random(bpp).sample(range(HEADER, len(first)), min(20000, len(first) - HEADER))
    for i in picks + [len(first) - 1]:
        if out[i] != expected_byte(first, second, i, PERCENT, bpp):
            sys.exit(f"job_bench: {out_path} differs from the formula at byte {i} ({bpp}-bit)")


# --- running one program ---------------------------------------------------

class Program:
    """One command, run in a folder of its own so that outputs never meet.

    `per_job` programs print "<ns> ns per job"; for them the figure is that
    number, for the others the wall time from spawn to exit.
    """

    def __init__(self, name, argv, folder, per_job=False, output=None):
        self.name, self.argv, self.folder, self.per_job = name, argv, folder, per_job
        self.output = output  # the file kolmu writes, to check afterwards
        self.times, self.rss_kib = [], []

    def peak_rss_mib(self):
        return statistics.median(self.rss_kib) / 1024 if self.rss_kib else None


def run_once(program, logs):
    os.sync()
    out_path, err_path = os.path.join(logs, "stdout"), os.path.join(logs, "stderr")
    actions = [(os.POSIX_SPAWN_OPEN, 1, out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
               (os.POSIX_SPAWN_OPEN, 2, err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
    os.chdir(program.folder)
    start = time.perf_counter()
    pid = os.posix_spawn(program.argv[0], program.argv, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    with open(out_path, errors="replace") as f:
        stdout = f.read()
    if os.waitstatus_to_exitcode(status) != 0:
        with open(err_path, errors="replace") as f:
            sys.exit(f"job_bench: {' '.join(program.argv)} failed: {stdout}{f.read()}")
    if program.per_job:
        return float(stdout.split()[0]) * 1e-9
    return elapsed


def peak_rss_kib(program, logs):
    os.chdir(program.folder)
    run = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", os.path.join(logs, "rss")] + program.argv,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if run.returncode != 0:
        sys.exit(f"job_bench: {' '.join(program.argv)} failed under /usr/bin/time: {run.stderr.decode()}")
    with open(os.path.join(logs, "rss")) as f:
        return int(f.read().split()[-1])


def run_interleaved(programs, runs, warmup, logs):
    for round_ in range(warmup + runs):
        shift = round_ % len(programs)
        for program in programs[shift:] + programs[:shift]:
            elapsed = run_once(program, logs)
            if round_ >= warmup:
                program.times.append(elapsed)


def measure_rss(programs, runs, logs):
    for _ in range(runs):
        for program in programs:
            program.rss_kib.append(peak_rss_kib(program, logs))


def median(program):
    return statistics.median(program.times)


def show_time(seconds):
    if seconds >= 0.01:
        return f"{seconds * 1e3:8.1f} ms"
    return f"{seconds * 1e6:8.1f} us"


def report(title, programs, pairs, show_times):
    """pairs: (label, job program, bound program) rows of ratios."""
    print(f"\n{title}")
    for program in programs:
        rss = program.peak_rss_mib()
        print(f"  {program.name:<30} median {show_time(median(program))}   "
              f"fastest {show_time(min(program.times))}" +
              (f"   peak RSS {rss:6.1f} MiB" if rss is not None else ""))
        if show_times:
            print("      " + " ".join(show_time(t).strip() for t in program.times))
    for label, job, bound in pairs:
        print(f"  {label:<30} {median(job) / median(bound):6.2f}x")


# --- the sections ----------------------------------------------------------

class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.host = os.path.join(self.build, "kolmu-host")
        self.library = os.path.join(self.build, "libkolmu.so")
        self.bound = os.path.join(self.build, "bench", "kolmu-bound")
        self.loop = os.path.join(self.build, "bench", "kolmu-job-loop")
        self.c_host = os.path.join(self.build, "bench", "kolmu-c-host")
        self.bound_static = os.path.join(self.build, "bench", "kolmu-bound-static")
        for path in (self.host, self.library, self.bound, self.loop, self.c_host, self.bound_static):
            if not os.path.exists(path):
                sys.exit(f"job_bench: {path} is missing; build it with: cmake --workflow --preset bench")
        self.own = tempfile.TemporaryDirectory(prefix="kolmu-bench-") if args.dir is None else None
        self.root = os.path.abspath(self.own.name if self.own else args.dir)
        self.logs = self.folder("logs")
        self.count = 0

    def folder(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path, exist_ok=True)
        return path

    def pair(self, width, height, bpp):
        data = self.folder("data")
        names = [os.path.join(data, f"{width}x{height}-{bpp}-{k}.bmp") for k in ("first", "second")]
        for k, name in enumerate(names):
            if not os.path.exists(name):
                make_bmp(name, width, height, bpp, 3 * bpp + width + k)
        return names

    def jobs_for(self, pair):
        size = os.path.getsize(pair[0])
        return max(3, min(self.args.max_jobs, self.args.loop_bytes // size))

    def place(self, name):
        """A fresh folder for one program."""
        self.count += 1
        return self.folder(f"{self.count:02d}-{name.split()[0]}")

    def kolmu_whole(self, name, pair, library=None):
        folder = self.place(name)
        argv = [self.host, "--library", library or self.library, pair[0], pair[1], str(PERCENT)]
        return Program(name, argv, folder, output=old_output(folder, "kolmu.bmp", pair))

    def kolmu_c_host(self, name, pair):
        folder = self.place(name)
        argv = [self.c_host, self.library, pair[0], pair[1], str(PERCENT)]
        return Program(name, argv, folder, output=old_output(folder, "kolmu.bmp", pair))

    def kolmu_loop(self, name, pair, jobs, library=None):
        folder = self.place(name)
        argv = [self.loop, "--library", library or self.library, "--jobs", str(jobs),
                pair[0], pair[1], str(PERCENT)]
        return Program(name, argv, folder, per_job=True, output=old_output(folder, "kolmu.bmp", pair))

    def bound_run(self, name, pair, jobs=0, window=None, exchange=False, program=None):
        folder = self.place(name)
        out = old_output(folder, "bound.bmp", pair)
        argv = [program or self.bound]
        if window:
            argv += ["--window", str(window)]
        if jobs:
            argv += ["--jobs", str(jobs)]
        if exchange:
            argv.append("--exchange")
        return Program(name, argv + [pair[0], pair[1], out], folder, per_job=bool(jobs))

    def others(self, pair):
        found = []
        gm = shutil.which("gm")
        if gm and version_says([gm, "-version"], "GraphicsMagick"):
            found.append(Program("gm composite -dissolve", [gm, "composite", "-dissolve", str(PERCENT),
                                 pair[1], pair[0], "gm.bmp"], self.place("gm")))
        # Named apart where the distribution does, so that no stand-in
        # script of the same name is timed.
        im = next((shutil.which(c) for c in ("composite-im6.q16", "composite")
                   if shutil.which(c) and version_says([shutil.which(c), "-version"], "ImageMagick")), None)
        if im:
            found.append(Program("ImageMagick composite -dissolve", [im, "-dissolve", str(PERCENT),
                                 pair[1], pair[0], "im.bmp"], self.place("im")))
        return found

    def run(self, programs, pair, bpp):
        run_interleaved(programs, self.args.runs, self.args.warmup, self.logs)
        for program in programs:
            if program.output:
                check_output(program.output, pair, bpp)

    def speed(self):
        lines = []
        for width, height, bpp in SPEED_CASES:
            pair = self.pair(width, height, bpp)
            jobs = self.jobs_for(pair)
            programs = [self.kolmu_whole("kolmu-host", pair), self.bound_run("kolmu-bound", pair),
                        self.kolmu_loop(f"kolmu-job-loop x{jobs}", pair, jobs),
                        self.bound_run(f"kolmu-bound --jobs {jobs}", pair, jobs)]
            extra = self.others(pair) if (width, height, bpp) == (4096, 4096, 24) else []
            self.run(programs + extra, pair, bpp)
            if os.path.exists("/usr/bin/time"):
                measure_rss([programs[0], programs[1]] + extra, self.args.rss_runs, self.logs)
            k, b, kl, bl = programs
            title = (f"{width}x{height} {bpp}-bit, {os.path.getsize(pair[0]) / 2**20:.2f} MiB a file, "
                     f"{self.args.runs} interleaved runs")
            rows = [("job / bound, whole process", k, b), ("job / bound, in process", kl, bl)]
            report(title, programs + extra, rows, self.args.times)
            line = (f"{width}x{height} {bpp:2d}-bit: whole process {median(k) / median(b):.2f}x, "
                    f"in process {median(kl) / median(bl):.2f}x ({show_time(median(kl)).strip()} "
                    f"against {show_time(median(bl)).strip()} a job)")
            for other in extra:
                line += f"; {median(other) / median(k):.1f}x faster than {other.name}"
            if k.rss_kib:
                line += "; peak RSS " + ", ".join(f"{p.name} {p.peak_rss_mib():.1f} MiB" for p in [k, b] + extra)
            lines.append(line)
        return lines

    def chost(self):
        pair = self.pair(640, 480, 24)
        programs = [self.kolmu_c_host("kolmu-c-host", pair),
                    self.bound_run("kolmu-bound-static", pair, program=self.bound_static),
                    self.kolmu_whole("kolmu-host", pair), self.bound_run("kolmu-bound", pair)]
        self.run(programs, pair, 24)
        if os.path.exists("/usr/bin/time"):
            measure_rss(programs, self.args.rss_runs, self.logs)
        c, bs, k, b = programs
        report(f"640x480 24-bit from a C host, {os.path.getsize(pair[0]) / 2**20:.2f} MiB a file, "
               f"{self.args.runs} interleaved runs", programs,
               [("C host / bound-static", c, bs), ("kolmu-host / bound", k, b)], self.args.times)
        return [f"640x480 24-bit from a C host: whole process {median(c) / median(bs):.2f}x the bound "
                f"({show_time(median(c)).strip()} against {show_time(median(bs)).strip()}, both loading "
                f"libc alone); kolmu-host {median(k) / median(b):.2f}x kolmu-bound "
                f"({show_time(median(k)).strip()} against {show_time(median(b)).strip()})"]

    def tiny(self):
        pair = self.pair(2, 2, 24)
        jobs = self.args.max_jobs
        programs = [self.kolmu_whole("kolmu-host", pair), self.bound_run("kolmu-bound", pair),
                    self.kolmu_loop(f"kolmu-job-loop x{jobs}", pair, jobs),
                    self.bound_run(f"kolmu-bound --jobs {jobs}", pair, jobs)]
        self.run(programs, pair, 24)
        k, b, kl, bl = programs
        report(f"2x2 24-bit, {os.path.getsize(pair[0])} bytes a file", programs,
               [("job / bound, whole process", k, b), ("job / bound, in process", kl, bl)], self.args.times)
        return [f"2x2 24-bit: one call {show_time(median(kl)).strip()} in process, bound "
                f"{show_time(median(bl)).strip()}; whole process {show_time(median(k)).strip()}, "
                f"bound {show_time(median(b)).strip()}"]

    def window(self):
        lines = []
        for width, height in ((4096, 4096), (640, 480)):
            pair = self.pair(width, height, 24)
            jobs = self.jobs_for(pair)
            programs, rows, sets = [], [], []
            for kib in self.args.windows:
                library = os.path.join(self.build, "bench", f"libkolmu-window-{kib}k.so")
                if not os.path.exists(library):
                    sys.exit(f"job_bench: {library} is missing; build it with: cmake --workflow --preset bench")
                one = [self.kolmu_whole(f"kolmu {kib} KiB", pair, library),
                       self.bound_run(f"bound {kib} KiB", pair, window=kib << 10),
                       self.kolmu_loop(f"kolmu {kib} KiB x{jobs}", pair, jobs, library),
                       self.bound_run(f"bound {kib} KiB x{jobs}", pair, jobs, window=kib << 10)]
                programs += one
                sets.append((kib, one))
                rows += [(f"{kib} KiB whole process", one[0], one[1]), (f"{kib} KiB in process", one[2], one[3])]
            self.run(programs, pair, 24)
            report(f"windows, {width}x{height} 24-bit", programs, rows, self.args.times)
            best_whole = min(sets, key=lambda s: median(s[1][0]))
            best_loop = min(sets, key=lambda s: median(s[1][2]))
            lines.append(f"windows at {width}x{height}: fastest job whole process {best_whole[0]} KiB "
                         f"({show_time(median(best_whole[1][0])).strip()}), in process {best_loop[0]} KiB "
                         f"({show_time(median(best_loop[1][2])).strip()}); whole process by window: " +
                         ", ".join(f"{kib} {show_time(median(s[0])).strip()}" for kib, s in sets))
        return lines

    def rename(self):
        lines = []
        for width, height in ((4096, 4096), (640, 480)):
            pair = self.pair(width, height, 24)
            jobs = self.jobs_for(pair)
            programs = [self.bound_run("rename", pair), self.bound_run("exchange + unlink", pair, exchange=True),
                        self.bound_run(f"rename x{jobs}", pair, jobs),
                        self.bound_run(f"exchange + unlink x{jobs}", pair, jobs, exchange=True)]
            self.run(programs, pair, 24)
            r, x, rl, xl = programs
            report(f"rename against exchange, {width}x{height} 24-bit (the bound)", programs,
                   [("exchange / rename, whole process", x, r), ("exchange / rename, in process", xl, rl)],
                   self.args.times)
            lines.append(f"exchange + unlink against rename at {width}x{height}: whole process "
                         f"{median(x) / median(r):.2f}x, in process {median(xl) / median(rl):.2f}x")
        return lines


def old_output(folder, name, pair):
    """Every job replaces an existing output, from its first run on."""
    path = os.path.join(folder, name)
    shutil.copyfile(pair[0], path)
    return path


def version_says(command, word):
    try:
        run = subprocess.run(command, capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.SubprocessError):
        return False
    return word in run.stdout + run.stderr


def describe_machine():
    try:
        with open("/proc/cpuinfo") as f:
            model = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "?")
    except OSError:
        model = "?"
    return f"cpu: {model}, {os.cpu_count()} threads; kernel {os.uname().release}"


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sections = ("speed", "chost", "tiny", "window", "rename")
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], epilog=__doc__.split("\n\n", 1)[1],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(root, "build", "bench"),
                        help="build tree of the bench preset (default: build/bench)")
    parser.add_argument("--runs", type=int, default=11, help="timed rounds per section (default 11)")
    parser.add_argument("--warmup", type=int, default=2, help="untimed rounds first (default 2)")
    parser.add_argument("--only", default=",".join(sections), help=f"comma-separated sections of {sections}")
    parser.add_argument("--loop-bytes", type=int, default=512 << 20,
                        help="bytes per input that one in-process run works through (default 512 MiB)")
    parser.add_argument("--max-jobs", type=int, default=5000,
                        help="jobs per in-process run at most, and for the tiny pair (default 5000)")
    parser.add_argument("--windows", default=",".join(map(str, WINDOWS_KIB)),
                        type=lambda text: [int(k) for k in text.split(",")],
                        help="window sizes in KiB for the window section (default: all five built)")
    parser.add_argument("--rss-runs", type=int, default=3,
                        help="runs under /usr/bin/time per program for peak RSS, speed section (default 3)")
    parser.add_argument("--times", action="store_true", help="also print every run's figure")
    parser.add_argument("--dir", help="folder for pictures and outputs (default: a fresh temporary one); "
                                      "its file system is the one measured")
    args = parser.parse_args()
    chosen = [s for s in args.only.split(",") if s]
    for s in chosen:
        if s not in sections:
            parser.error(f"unknown section {s!r}")

    bench = Bench(args)
    print(describe_machine())
    print(f"folder {bench.root}, percent {PERCENT}, {args.runs} interleaved runs after {args.warmup} untimed")
    summary = []
    for section in chosen:
        summary += getattr(bench, section)()
    print("\nsummary")
    for line in summary:
        print("  " + line)
    os.chdir(root)
    if bench.own:
        bench.own.cleanup()


if __name__ == "__main__":
    main()
