#!/usr/bin/env python3
"""Times whole kolmu jobs against the least any design must do.

The bound, bench/kolmu-bound, reads both inputs through two windows of a
job's size, reserves the output with fallocate, writes it from the window
and renames it over an existing output; it computes nothing. The mixing
bound, the same with --mix 25, also mixes each window as a job must, with
the library's own widest kernel for the pair's depth: the least the work
needs. Its output is checked as kolmu's is. Every figure is
a median of interleaved runs: each round runs every program of a section
once, a different one first each round, so that a busy moment on a shared
machine hits them all alike. Before each run the file system is synced, so
that no program's writes are left for the next one to wait on.

Sections (--only picks some; all by default):

  speed   640x480 24-bit, 4096x4096 at 16, 24 and 32 bits, 8192x8192 24-bit:
          whole process   kolmu-host --library libkolmu.so A B 25
                          against kolmu-bound-static A B OUT (both link
                          their C++ runtime in and load libc alone)
          in process      kolmu-job-loop: N calls of kolmu after one dlopen
                          against kolmu-bound --jobs N (N jobs, one process)
          On the 4096x4096 24-bit pair also GraphicsMagick's
          `gm composite -dissolve` and ImageMagick's `composite -dissolve`,
          when installed (found by their version text, not by their name).
          Beside each bound its mixing bound (--mix 25) in the same rounds,
          and the job's ratios against it.
          Peak RSS: the max resident set of each whole-process program,
          run apart under /usr/bin/time -f %M (a child of this driver would
          start from the driver's own resident set).
  chost   640x480 24-bit, whole process, from a host written in C:
          kolmu-c-host libkolmu.so A B 25 against kolmu-bound-static A B OUT,
          the bound with its C++ runtime linked in, so that both processes
          load libc alone; beside them kolmu-host, which links its own in,
          and the mixing bound kolmu-bound-static --mix 25.
  tiny    a 2x2 24-bit pair: the cost of one call beside the bound's and
          the mixing bound's, whole process and in process
  window  the library built with 64 KiB to 1 MiB windows
          (bench/libkolmu-window-*.so) against the bound with the same
          window, at 4096x4096 24-bit and 640x480
  rename  the bound with one rename against renameat2(RENAME_EXCHANGE)
          and an unlink of the old file, at 4096x4096 24-bit and 640x480
  wine    each kolmu.dll (the windows-x86 and windows-x64 builds) under
          wine, against kolmu-bound.exe (bench/bound_win32.cpp, the least a
          Windows job must do) of the same bitness, at 2x2, 640x480 and
          4096x4096 24-bit: whole process kolmu-host.exe against
          kolmu-bound.exe, in process kolmu-job-loop.exe against
          kolmu-bound.exe --jobs N, and beside it kolmu-bound.exe --jobs N
          --fresh-windows, which takes its windows from the heap for each
          job and frees them after, as a library call must (it holds no
          memory between calls). Under wine part of each call's work is
          done by the wineserver, another process: its CPU time (read from
          /proc in clock ticks, so coarse) is added to the program's in the
          "with wineserver" ratios. Wine starts the Windows program as a
          process whose parent exits at once; this driver, as the
          subreaper, becomes its parent and reaps it with wait4, so whole
          process its CPU time is counted. In process it is what the
          program reports (GetProcessTimes, which wine gives in 10 ms
          ticks: N is chosen for runs of a second or more). Beside each
          bound its mixing bound (--mix 25) in the same rounds, and the
          job's ratios against it.

kolmu's output is checked against the formula on sampled bytes (every
window variant's too); nothing about time is asserted.

  bench/job_bench.py [--build build/bench] [--runs 11] [--only speed,tiny] [--sizes 640x480]
  bench/job_bench.py --only wine [--windows-builds build/windows-x86,build/windows-x64]
"""

import argparse
import ctypes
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
PR_SET_CHILD_SUBREAPER = 36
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

    `per_job` programs print "<ns> ns per job, <ns> ns of CPU per job"; for
    them the figures are those numbers (or, with `jobs` and `wine`, the
    child's whole CPU time over the jobs), for the others the wall time
    from spawn to exit and the child's CPU time. `wine` names the
    wineserver whose CPU time goes with the program's.
    """

    def __init__(self, name, argv, folder, per_job=False, output=None, wine=None, jobs=1):
        self.name, self.argv, self.folder, self.per_job = name, argv, folder, per_job
        self.output = output  # the file kolmu writes, to check afterwards
        self.wine, self.jobs = wine, jobs
        self.times, self.cpu, self.server_cpu, self.rss_kib = [], [], [], []

    def peak_rss_mib(self):
        return statistics.median(self.rss_kib) / 1024 if self.rss_kib else None


def run_once(program, logs):
    """One run: (wall seconds, CPU seconds, the wineserver's CPU seconds)."""
    os.sync()
    out_path, err_path = os.path.join(logs, "stdout"), os.path.join(logs, "stderr")
    actions = [(os.POSIX_SPAWN_OPEN, 1, out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
               (os.POSIX_SPAWN_OPEN, 2, err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
    os.chdir(program.folder)
    if program.wine:
        program.wine.ensure_server()
    server_before = program.wine.cpu() if program.wine else 0.0
    start = time.perf_counter()
    if program.wine:
        pid = os.posix_spawn(program.argv[0], program.argv, program.wine.env, file_actions=actions, setpgroup=0)
    else:
        pid = os.posix_spawn(program.argv[0], program.argv, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    cpu = usage.ru_utime + usage.ru_stime
    if program.wine:
        cpu += program.wine.reap(pid)
    server = (program.wine.cpu() - server_before) / program.jobs if program.wine else 0.0
    with open(out_path, errors="replace") as f:
        stdout = f.read()
    if os.waitstatus_to_exitcode(status) != 0:
        with open(err_path, errors="replace") as f:
            sys.exit(f"job_bench: {' '.join(program.argv)} failed: {stdout}{f.read()}")
    if program.per_job:
        words = stdout.split()
        if len(words) < 6 or words[1:4] != ["ns", "per", "job,"]:
            sys.exit(f"job_bench: {' '.join(program.argv)} printed {stdout!r}, not the times per job")
        return float(words[0]) * 1e-9, float(words[4]) * 1e-9, server
    return elapsed, cpu, server


class Wine:
    """How to run a program of one Windows build under wine, and the CPU
    time its wineserver has used so far."""

    def __init__(self, root, prefix):
        self.runner = os.path.join(root, "cmake", "wine-run.sh")
        self.prefix = os.path.abspath(prefix)
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        # Wine starts the Windows program as a process of its own, whose
        # parent exits at once: as the subreaper this driver becomes its
        # parent, and wait4 gives its CPU time too (reap below).
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            sys.exit(f"job_bench: cannot become the subreaper: {os.strerror(ctypes.get_errno())}")
        # A wineserver that stays up between the runs, so that no run pays
        # for starting one and its CPU time can be read; it exits by itself
        # a minute after the last program.
        subprocess.run([self.runner, self.prefix, "cmd", "/c", "exit"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        self.tick = os.sysconf("SC_CLK_TCK")
        self.server = None
        self.ensure_server()

    def ensure_server(self):
        """A live wineserver before each run. One that a program started
        stays only three seconds after its last client, and a run that had
        to start one would pay for it and hold it in its process group; so
        a server that has gone (or is a zombie) is replaced, between runs,
        by a persistent one."""
        if self.server and self.state(self.server) not in (None, "Z"):
            return
        if self.server:
            try:
                os.waitpid(int(self.server), os.WNOHANG)
            except ChildProcessError:
                pass
        # Refused while another server runs; then that one is used.
        subprocess.run(["wineserver", "-p60"], env=self.env, stderr=subprocess.DEVNULL, check=False)
        self.server = self.find_server()

    @staticmethod
    def state(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            return None

    def find_server(self):
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/comm") as f:
                    if not f.read().strip().startswith("wineserver") or self.state(entry) in (None, "Z"):
                        continue
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if f"WINEPREFIX={self.prefix}".encode() in f.read().split(b"\0"):
                        return entry
            except OSError:
                continue
        sys.exit(f"job_bench: no wineserver found for {self.prefix}")

    def reap(self, group):
        """The CPU time of the processes wine started for one run: those left
        in the run's process group, reaped as they end, given two seconds."""
        cpu, deadline = 0.0, time.monotonic() + 2
        while True:
            try:
                pid, _, usage = os.wait4(-group, os.WNOHANG)
            except ChildProcessError:
                return cpu
            if pid == 0:
                if time.monotonic() > deadline:
                    return cpu
                time.sleep(0.001)
                continue
            cpu += usage.ru_utime + usage.ru_stime

    def cpu(self):
        try:
            with open(f"/proc/{self.server}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            sys.exit("job_bench: the wineserver exited during the runs")
        return (int(fields[11]) + int(fields[12])) / self.tick

    def argv(self, program, *args):
        return [self.runner, self.prefix, program, *args]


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
            elapsed, cpu, server = run_once(program, logs)
            if round_ >= warmup:
                program.times.append(elapsed)
                program.cpu.append(cpu)
                program.server_cpu.append(server)


def measure_rss(programs, runs, logs):
    for _ in range(runs):
        for program in programs:
            program.rss_kib.append(peak_rss_kib(program, logs))


def median(program):
    return statistics.median(program.times)


def show_time(seconds):
    # Rounded first: a wineserver tick summed from /proc is 0.00999... s.
    if round(seconds, 6) >= 0.01:
        return f"{seconds * 1e3:8.1f} ms"
    return f"{seconds * 1e6:8.1f} us"


def cpu_median(program, server=False):
    return statistics.median(c + (s if server else 0) for c, s in zip(program.cpu, program.server_cpu))


def round_ratios(job, bound, kind):
    """The ratio job / bound in each round: kind "wall", "cpu" or "cpu+server"."""
    def figures(program):
        if kind == "wall":
            return program.times
        if kind == "cpu":
            return program.cpu
        return [c + s for c, s in zip(program.cpu, program.server_cpu)]
    return [j / b for j, b in zip(figures(job), figures(bound)) if b > 0]


def ratio(job, bound, kind="cpu"):
    """Median of the rounds' ratios and its spread, as "1.12x (1.10-1.15)"."""
    ratios = round_ratios(job, bound, kind)
    if not ratios:
        return "n/a"
    return f"{statistics.median(ratios):.2f}x ({min(ratios):.2f}-{max(ratios):.2f})"


def report(title, programs, pairs, show_times):
    """pairs: (label, job program, bound program) rows of ratios."""
    print(f"\n{title}")
    for program in programs:
        rss = program.peak_rss_mib()
        server = f" + wineserver {show_time(statistics.median(program.server_cpu)).strip()}" if program.wine else ""
        print(f"  {program.name:<30} median {show_time(median(program))}   "
              f"fastest {show_time(min(program.times))}   CPU {show_time(cpu_median(program))}{server}" +
              (f"   peak RSS {rss:6.1f} MiB" if rss is not None else ""))
        if show_times:
            print("      wall " + " ".join(show_time(t).strip() for t in program.times))
            print("      CPU  " + " ".join(show_time(t).strip() for t in program.cpu))
    print(f"  {'job / bound, medians of the rounds':<44} {'CPU':<20} {'wall':<20}" +
          (" CPU with wineserver" if any(p.wine for p in programs) else ""))
    for label, job, bound in pairs:
        print(f"  {label:<44} {ratio(job, bound, 'cpu'):<20} {ratio(job, bound, 'wall'):<20}" +
              (f" {ratio(job, bound, 'cpu+server')}" if job.wine else ""))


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
        linux = any(s != "wine" for s in args.only.split(",") if s)
        for path in (self.host, self.library, self.bound, self.loop, self.c_host, self.bound_static):
            if linux and not os.path.exists(path):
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

    def bound_run(self, name, pair, jobs=0, window=None, exchange=False, program=None, mix=False):
        folder = self.place(name)
        out = old_output(folder, "bound.bmp", pair)
        argv = [program or self.bound]
        if mix:
            argv += ["--mix", str(PERCENT)]
        if window:
            argv += ["--window", str(window)]
        if jobs:
            argv += ["--jobs", str(jobs)]
        if exchange:
            argv.append("--exchange")
        # A mixing bound's output is checked as kolmu's: a bound that mixed
        # wrongly, or not at all, would be no bound.
        return Program(name, argv + [pair[0], pair[1], out], folder, per_job=bool(jobs),
                       output=out if mix else None)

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

    def wanted(self, width, height):
        """Whether --sizes leaves this pair in (speed and wine; all by default)."""
        return not self.args.sizes or f"{width}x{height}" in self.args.sizes

    def speed(self):
        lines = []
        for width, height, bpp in SPEED_CASES:
            if not self.wanted(width, height):
                continue
            pair = self.pair(width, height, bpp)
            jobs = self.jobs_for(pair)
            programs = [self.kolmu_whole("kolmu-host", pair),
                        self.bound_run("kolmu-bound-static", pair, program=self.bound_static),
                        self.kolmu_loop(f"kolmu-job-loop x{jobs}", pair, jobs),
                        self.bound_run(f"kolmu-bound --jobs {jobs}", pair, jobs)]
            mixing = [self.bound_run("kolmu-bound-static --mix", pair, program=self.bound_static, mix=True),
                      self.bound_run(f"kolmu-bound --jobs {jobs} --mix", pair, jobs, mix=True)]
            extra = self.others(pair) if (width, height, bpp) == (4096, 4096, 24) else []
            self.run(programs + mixing + extra, pair, bpp)
            if os.path.exists("/usr/bin/time"):
                measure_rss([programs[0], programs[1]] + extra, self.args.rss_runs, self.logs)
            k, b, kl, bl = programs
            bm, blm = mixing
            title = (f"{width}x{height} {bpp}-bit, {os.path.getsize(pair[0]) / 2**20:.2f} MiB a file, "
                     f"{self.args.runs} interleaved runs")
            rows = [("job / bound, whole process", k, b), ("job / bound, in process", kl, bl),
                    ("job / mixing bound, whole process", k, bm), ("job / mixing bound, in process", kl, blm)]
            report(title, programs + mixing + extra, rows, self.args.times)
            line = (f"{width}x{height} {bpp:2d}-bit: job / bound, CPU: whole process {ratio(k, b)}, "
                    f"in process {ratio(kl, bl)} ({show_time(cpu_median(kl)).strip()} against "
                    f"{show_time(cpu_median(bl)).strip()} a job); wall: whole process {ratio(k, b, 'wall')}, "
                    f"in process {ratio(kl, bl, 'wall')}; job / mixing bound, CPU: whole process "
                    f"{ratio(k, bm)}, in process {ratio(kl, blm)} ({show_time(cpu_median(blm)).strip()} "
                    f"a job)")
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
                    self.kolmu_whole("kolmu-host", pair)]
        mixing = self.bound_run("kolmu-bound-static --mix", pair, program=self.bound_static, mix=True)
        self.run(programs + [mixing], pair, 24)
        if os.path.exists("/usr/bin/time"):
            measure_rss(programs, self.args.rss_runs, self.logs)
        c, bs, k = programs
        report(f"640x480 24-bit from a C host, {os.path.getsize(pair[0]) / 2**20:.2f} MiB a file, "
               f"{self.args.runs} interleaved runs", programs + [mixing],
               [("C host / bound-static", c, bs), ("kolmu-host / bound-static", k, bs),
                ("C host / mixing bound-static", c, mixing), ("kolmu-host / mixing bound-static", k, mixing)],
               self.args.times)
        return [f"640x480 24-bit from a C host: CPU {ratio(c, bs)} the bound, wall {ratio(c, bs, 'wall')} "
                f"({show_time(cpu_median(c)).strip()} against {show_time(cpu_median(bs)).strip()} of CPU, both "
                f"loading libc alone); kolmu-host against the same: CPU {ratio(k, bs)}, wall {ratio(k, bs, 'wall')}; "
                f"against the mixing bound ({show_time(cpu_median(mixing)).strip()}): C host CPU "
                f"{ratio(c, mixing)}, kolmu-host CPU {ratio(k, mixing)}"]

    def tiny(self):
        pair = self.pair(2, 2, 24)
        jobs = self.args.max_jobs
        programs = [self.kolmu_whole("kolmu-host", pair),
                    self.bound_run("kolmu-bound-static", pair, program=self.bound_static),
                    self.kolmu_loop(f"kolmu-job-loop x{jobs}", pair, jobs),
                    self.bound_run(f"kolmu-bound --jobs {jobs}", pair, jobs)]
        mixing = [self.bound_run("kolmu-bound-static --mix", pair, program=self.bound_static, mix=True),
                  self.bound_run(f"kolmu-bound --jobs {jobs} --mix", pair, jobs, mix=True)]
        self.run(programs + mixing, pair, 24)
        k, b, kl, bl = programs
        bm, blm = mixing
        report(f"2x2 24-bit, {os.path.getsize(pair[0])} bytes a file", programs + mixing,
               [("job / bound, whole process", k, b), ("job / bound, in process", kl, bl),
                ("job / mixing bound, whole process", k, bm), ("job / mixing bound, in process", kl, blm)],
               self.args.times)
        return [f"2x2 24-bit: job / bound, CPU: whole process {ratio(k, b)}, in process {ratio(kl, bl)} "
                f"({show_time(cpu_median(kl)).strip()} against {show_time(cpu_median(bl)).strip()} a call); "
                f"wall: whole process {ratio(k, b, 'wall')}, in process {ratio(kl, bl, 'wall')}; "
                f"job / mixing bound, CPU: whole process {ratio(k, bm)}, in process {ratio(kl, blm)} "
                f"({show_time(cpu_median(blm)).strip()} a call)"]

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
                         f"{median(x) / median(r):.2f}x, in process {median(xl) / median(rl):.2f}x (wall); "
                         f"CPU {ratio(x, r)}, in process {ratio(xl, rl)}")
        return lines

    def wine(self):
        lines = []
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        builds = [os.path.abspath(b) for b in self.args.windows_builds.split(",") if b]
        for build in builds:
            bin_ = os.path.join(build, "bin")
            host, dll, bound, loop = (os.path.join(bin_, n) for n in
                                      ("kolmu-host.exe", "kolmu.dll", "kolmu-bound.exe", "kolmu-job-loop.exe"))
            for path in (host, dll, bound, loop):
                if not os.path.exists(path):
                    sys.exit(f"job_bench: {path} is missing; build it with: cmake --workflow --preset "
                             f"{os.path.basename(build)}")
            wine = Wine(root, self.args.wine_prefix)
            bits = "32-bit" if os.path.basename(build).endswith("x86") else "64-bit"
            for width, height in ((2, 2), (640, 480), (4096, 4096)):
                if not self.wanted(width, height):
                    continue
                pair = self.pair(width, height, 24)
                # Wine gives a process's own times in 10 ms ticks: enough
                # jobs for a run of a second or more, fewer than on Linux
                # for the small pairs, where each is slower.
                jobs = max(20, min(self.args.max_jobs // 5, self.args.loop_bytes // os.path.getsize(pair[0])))
                # Relative names: the programs run in folders beside the
                # pictures, and wine reads "../data/x.bmp" as Windows would.
                rel = [os.path.join("..", "data", os.path.basename(p)) for p in pair]
                made = []
                for name, argv, per_job, out in (
                        ("kolmu-host.exe", [host, "--library", windows_path(dll), rel[0], rel[1], str(PERCENT)], False, "kolmu.bmp"),
                        ("kolmu-bound.exe", [bound, rel[0], rel[1], "bound.bmp"], False, "bound.bmp"),
                        (f"kolmu-job-loop.exe x{jobs}", [loop, "--library", windows_path(dll), "--jobs", str(jobs),
                                                          rel[0], rel[1], str(PERCENT)], True, "kolmu.bmp"),
                        (f"kolmu-bound.exe --jobs {jobs}", [bound, "--jobs", str(jobs), rel[0], rel[1],
                                                             "bound.bmp"], True, "bound.bmp"),
                        (f"kolmu-bound.exe --jobs {jobs} --fresh-windows",
                         [bound, "--jobs", str(jobs), "--fresh-windows", rel[0], rel[1], "bound.bmp"], True,
                         "bound.bmp"),
                        # The mixing bounds, whose output is checked as kolmu's.
                        ("kolmu-bound.exe --mix", [bound, "--mix", str(PERCENT), rel[0], rel[1], "bound.bmp"],
                         False, "mixed.bmp"),
                        (f"kolmu-bound.exe --jobs {jobs} --mix", [bound, "--jobs", str(jobs), "--mix", str(PERCENT),
                                                                  rel[0], rel[1], "bound.bmp"], True, "mixed.bmp"),
                        (f"kolmu-bound.exe --jobs {jobs} --fresh-windows --mix",
                         [bound, "--jobs", str(jobs), "--fresh-windows", "--mix", str(PERCENT), rel[0], rel[1],
                          "bound.bmp"], True, "mixed.bmp")):
                    folder = self.place(name)
                    output = old_output(folder, "bound.bmp" if out == "mixed.bmp" else out, pair)
                    made.append(Program(f"{bits} {name}", wine.argv(*argv), folder, per_job=per_job,
                                        output=output if out in ("kolmu.bmp", "mixed.bmp") else None, wine=wine,
                                        jobs=jobs if per_job else 1))
                self.run(made, pair, 24)
                k, b, kl, bl, bf, bm, blm, bfm = made
                report(f"{bits} DLL under wine, {width}x{height} 24-bit, {self.args.runs} interleaved runs", made,
                       [("job / bound, whole process", k, b), ("job / bound, in process", kl, bl),
                        ("job / bound with fresh windows, in process", kl, bf),
                        ("job / mixing bound, whole process", k, bm), ("job / mixing bound, in process", kl, blm),
                        ("job / mixing + fresh windows, in process", kl, bfm)], self.args.times)
                lines.append(f"{bits} DLL under wine, {width}x{height} 24-bit: job / bound, CPU: whole process "
                             f"{ratio(k, b)}, in process {ratio(kl, bl)}; with wineserver: whole process "
                             f"{ratio(k, b, 'cpu+server')}, in process {ratio(kl, bl, 'cpu+server')}; wall: "
                             f"whole process {ratio(k, b, 'wall')}, in process {ratio(kl, bl, 'wall')}; "
                             f"in process against the bound with fresh windows: CPU {ratio(kl, bf)}, with "
                             f"wineserver {ratio(kl, bf, 'cpu+server')}; against the mixing bound, CPU: whole "
                             f"process {ratio(k, bm)}, in process {ratio(kl, blm)}, with fresh windows "
                             f"{ratio(kl, bfm)}; with wineserver: in process {ratio(kl, blm, 'cpu+server')}, "
                             f"with fresh windows {ratio(kl, bfm, 'cpu+server')}")
        return lines


def windows_path(path):
    """A path of this machine as wine names it: the root is drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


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
    sections = ("speed", "chost", "tiny", "window", "rename", "wine")
    linux_sections = ",".join(s for s in sections if s != "wine")
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], epilog=__doc__.split("\n\n", 1)[1],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(root, "build", "bench"),
                        help="build tree of the bench preset (default: build/bench)")
    parser.add_argument("--runs", type=int, default=11, help="timed rounds per section (default 11)")
    parser.add_argument("--warmup", type=int, default=2, help="untimed rounds first (default 2)")
    parser.add_argument("--only", default=linux_sections,
                        help=f"comma-separated sections of {sections} (default: all but wine)")
    parser.add_argument("--windows-builds", default=",".join(os.path.join(root, "build", p)
                                                             for p in ("windows-x86", "windows-x64")),
                        help="build trees of the Windows presets, for the wine section "
                             "(default: build/windows-x86,build/windows-x64)")
    parser.add_argument("--wine-prefix", default=os.path.join(root, "build", "wineprefix"),
                        help="the wine prefix the Windows tests use (default: build/wineprefix)")
    parser.add_argument("--loop-bytes", type=int, default=512 << 20,
                        help="bytes per input that one in-process run works through (default 512 MiB)")
    parser.add_argument("--max-jobs", type=int, default=5000,
                        help="jobs per in-process run at most, and for the tiny pair (default 5000)")
    parser.add_argument("--windows", default=",".join(map(str, WINDOWS_KIB)),
                        type=lambda text: [int(k) for k in text.split(",")],
                        help="window sizes in KiB for the window section (default: all five built)")
    parser.add_argument("--rss-runs", type=int, default=3,
                        help="runs under /usr/bin/time per program for peak RSS, speed section (default 3)")
    parser.add_argument("--sizes", default="", type=lambda text: [t for t in text.split(",") if t],
                        help="comma-separated pairs (WIDTHxHEIGHT) the speed and wine sections run, "
                             "such as 2x2,640x480, which spares the disk their large files "
                             "(default: every pair)")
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
