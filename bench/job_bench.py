#!/usr/bin/env python3
"""Times whole kolmu jobs against the least a job can cost, in one run.

For each depth (16, 24 and 32 bits) it draws a pair of 4096 x 4096 bitmaps
and times, in turn and interleaved round by round so that a busy moment
hits every program alike:

  kolmu      kolmu-host --library libkolmu.so A B 25 (the whole job:
             parse, read both, check, mix, write to a temporary, rename)
  floor      kolmu-io-floor A B OUT (one read each into fresh buffers, one
             write of the first, nothing else)
  imagemagick, graphicsmagick
             the same cross-fade with the general image tools, when they are
             installed (checked by their version text, not by their name)

It prints the median and the fastest time of each and their ratios to the
floor, checks sampled bytes of kolmu's output against the formula, and
asserts nothing about time.

  bench/job_bench.py [--build build/bench] [--runs 15] [--size 4096]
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


def check_output(folder, a, b, p, bpp):
    with open(os.path.join(folder, a), "rb") as f:
        first = f.read()
    with open(os.path.join(folder, b), "rb") as f:
        second = f.read()
    with open(os.path.join(folder, "kolmu.bmp"), "rb") as f:
        out = f.read()
    if len(out) != len(first) or out[:HEADER] != first[:HEADER]:
        sys.exit("job_bench: kolmu.bmp has the wrong length or header")
    picks = random.Random(bpp).sample(range(HEADER, len(first)), min(20000, len(first) - HEADER))
    for i in picks + [len(first) - 1]:
        if out[i] != expected_byte(first, second, i, p, bpp):
            sys.exit(f"job_bench: kolmu.bmp differs from the formula at byte {i} ({bpp}-bit)")


def version_says(command, word):
    if shutil.which(command[0]) is None:
        return False
    try:
        run = subprocess.run(command, capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.SubprocessError):
        return False
    return word in run.stdout + run.stderr


def time_once(command, folder):
    # Every program starts with nothing of the others' output still waiting
    # to go to disk; otherwise one program's writes slow the next one's.
    os.sync()
    start = time.perf_counter()
    run = subprocess.run(command, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if run.returncode != 0:
        sys.exit(f"job_bench: {' '.join(command)} failed ({run.returncode}): "
                 f"{run.stdout.decode(errors='replace')}{run.stderr.decode(errors='replace')}")
    return elapsed


def describe_machine():
    lines = []
    try:
        with open("/proc/cpuinfo") as f:
            model = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "?")
        lines.append(f"cpu: {model}, {os.cpu_count()} threads")
    except OSError:
        pass
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            lines.append(f"transparent huge pages: {f.read().strip()}")
    except OSError:
        lines.append("transparent huge pages: not available")
    return lines


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(root, "build", "bench"),
                        help="build tree of the bench preset (default: build/bench)")
    parser.add_argument("--runs", type=int, default=15, help="timed runs of each program per depth")
    parser.add_argument("--warmup", type=int, default=2, help="untimed runs first")
    parser.add_argument("--size", type=int, default=4096, help="width and height in pixels")
    parser.add_argument("--percent", type=int, default=25)
    parser.add_argument("--depths", default="16,24,32")
    parser.add_argument("--order", choices=("interleaved", "grouped"), default="interleaved",
                        help="interleaved: one run of each program per round (default); grouped: "
                             "all runs of one program in a row, as a host doing job after job")
    parser.add_argument("--times", action="store_true", help="also print every run's time")
    parser.add_argument("--dir", help="folder for the pictures (default: a fresh temporary one)")
    args = parser.parse_args()

    host = os.path.join(args.build, "kolmu-host")
    library = os.path.join(args.build, "libkolmu.so")
    floor = os.path.join(args.build, "bench", "kolmu-io-floor")
    for path in (host, library, floor):
        if not os.path.exists(path):
            sys.exit(f"job_bench: {path} is missing; build it with: cmake --workflow --preset bench")

    p = str(args.percent)
    tools = {
        "kolmu": lambda a, b: [host, "--library", library, a, b, p],
        "floor": lambda a, b: [floor, a, b, "floor.bmp"],
    }
    # The program itself where a distribution names it apart, so that no
    # wrapper script called convert is timed with it.
    convert = next((c for c in ("magick", "convert-im6.q16", "convert")
                    if version_says([c, "-version"], "ImageMagick")), None)
    if convert:
        tools["imagemagick"] = lambda a, b: [convert, a, b, "-compose", "blend", "-define",
                                             f"compose:args={p}", "-composite", "imagemagick.bmp"]
    if version_says(["gm", "-version"], "GraphicsMagick"):
        tools["graphicsmagick"] = lambda a, b: ["gm", "composite", "-dissolve", p, b, a, "graphicsmagick.bmp"]

    own = tempfile.TemporaryDirectory(prefix="kolmu-bench-") if args.dir is None else None
    folder = own.name if own else args.dir
    os.makedirs(folder, exist_ok=True)
    for line in describe_machine():
        print(line)
    print(f"pictures: {args.size} x {args.size}, percent {p}, {args.runs} runs each, {args.order}, in {folder}")
    print("not found: " + (", ".join(t for t in ("imagemagick", "graphicsmagick") if t not in tools) or "none"))

    summary = []
    for bpp in (int(d) for d in args.depths.split(",")):
        a, b = f"first{bpp}.bmp", f"second{bpp}.bmp"
        make_bmp(os.path.join(folder, a), args.size, args.size, bpp, 2 * bpp)
        make_bmp(os.path.join(folder, b), args.size, args.size, bpp, 2 * bpp + 1)
        times = {name: [] for name in tools}
        names = list(tools)
        if args.order == "interleaved":
            # A different program goes first each round.
            schedule = [names[r % len(names):] + names[:r % len(names)]
                        for r in range(args.warmup + args.runs)]
            schedule = [(r, name) for r, order in enumerate(schedule) for name in order]
        else:
            schedule = [(r, name) for name in names for r in range(args.warmup + args.runs)]
        for round_, name in schedule:
            elapsed = time_once(tools[name](a, b), folder)
            if round_ >= args.warmup:
                times[name].append(elapsed)
        check_output(folder, a, b, args.percent, bpp)
        size_mib = os.path.getsize(os.path.join(folder, a)) / (1 << 20)
        base = statistics.median(times["floor"])
        print(f"\n{bpp}-bit, {size_mib:.1f} MiB per file    median ms   fastest ms   median / floor")
        for name in names:
            med = statistics.median(times[name])
            print(f"  {name:<28} {med * 1e3:9.1f}   {min(times[name]) * 1e3:10.1f}   {med / base:8.2f}x")
            if args.times:
                print("      " + " ".join(f"{t * 1e3:.0f}" for t in times[name]))
        others = [n for n in names if n not in ("kolmu", "floor")]
        kolmu = statistics.median(times["kolmu"])
        line = f"{bpp}-bit: kolmu {kolmu / base:.2f}x the floor"
        if others:
            fastest = min(others, key=lambda n: statistics.median(times[n]))
            line += (f"; {statistics.median(times[fastest]) / kolmu:.1f}x faster than {fastest}"
                     f" ({statistics.median(times[fastest]) / base:.2f}x the floor)")
        summary.append(line)
    print("\n" + "\n".join(summary))
    if own:
        own.cleanup()


if __name__ == "__main__":
    main()
