#!/usr/bin/env python3
"""Counts the Win32 file calls of one kolmu job under wine, and the
wineserver requests its thread makes meanwhile, beside the Windows bound's.

  tools/win32-calls.py [--build build/windows-x86] [--wine-prefix PREFIX] [--calls]

Three cases, on a 2 x 2 24-bit pair (one window):
  replacing     the second of three jobs of kolmu-job-loop.exe over an old
                kolmu.bmp (the first job of a process also looks up two
                kernel32 functions once)
  first output  kolmu-host.exe's one job in a folder without kolmu.bmp
                (those look-ups left out)
  bound         the second of three jobs of kolmu-bound.exe --jobs 3

A call is counted where the DLL (or the bound) makes it into kernel32, or
into ntdll's Nt functions, read from WINEDEBUG=+relay; the code-page conversions (AreFileApisANSI,
MultiByteToWideChar), GetLastError and the clock are not file calls. The
requests are read from WINEDEBUG=+server, which only a wineserver started
by this run prints: the prefix must have none running (it is stopped with
`wineserver -k` first, so never point this at a prefix that tests or the
benchmark are using at the moment). --calls lists each call with its
requests.
"""

import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

NOT_FILE_CALLS = {"AreFileApisANSI", "MultiByteToWideChar", "GetLastError", "QueryPerformanceCounter",
                  # looked up once a process, at the first job's first use
                  "GetModuleHandleW", "GetProcAddress"}
CALL = re.compile(r"^([0-9a-f]+):(Call|Ret) +([\w.]+)\(?.*ret=([0-9a-f]+)")
REQUEST = re.compile(r"^([0-9a-f]+): (\w+)\((.*)")


def make_bmp(path, seed):
    width = height = 2
    row = (width * 24 + 31) // 32 * 4
    image = row * height
    header = b"BM" + struct.pack("<IHHI", 54 + image, 0, 0, 54)
    header += struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, image, 2835, 2835, 0, 0)
    with open(path, "wb") as out:
        out.write(header + bytes((seed * 37 + i) & 0xFF for i in range(image)))


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def trace(prefix, argv, folder):
    env = dict(os.environ, WINEPREFIX=prefix, WINEDLLOVERRIDES="mscoree,mshtml=", WINEDEBUG="-all")
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        subprocess.run(["wineboot", "--init"], env=dict(env, WINEARCH="win64"), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        subprocess.run(["wineserver", "-w"], env=env, check=False)
    subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL, check=False)
    env["WINEDEBUG"] = "+relay,+server"
    run = subprocess.run(["wine"] + argv, cwd=folder, env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, check=False)
    subprocess.run(["wineserver", "-w"], env=env, check=False)
    return run.stderr.decode(errors="replace").split("\n")


def module_of(address):
    return int(address, 16) >> 20


def starts(lines, name, argument=None):
    """Where the module's own calls to `name` begin, and that module."""
    found = []
    for i, line in enumerate(lines):
        m = CALL.match(line)
        if m and m.group(2) == "Call" and m.group(3) == "KERNEL32." + name and \
                (argument is None or argument in line):
            found.append((i, module_of(m.group(4))))
    return found


def summarize(lines, start, end, module):
    """The module's kernel32 calls in lines[start:end], each with the
    requests of its thread made meanwhile."""
    calls, current, thread = [], None, None
    for line in lines[start:end]:
        m = CALL.match(line)
        if m:
            th, kind, name, ret = m.groups()
            if module_of(ret) == module and name.startswith(("KERNEL32.", "ntdll.Nt")):
                thread = th
                current = [name.split(".", 1)[1], []] if kind == "Call" else None
                if current:
                    calls.append(current)
            continue
        m = REQUEST.match(line)
        if m and current is not None and m.group(1) == thread and not m.group(3).startswith(")"):
            current[1].append(m.group(2))
    return [c for c in calls if c[0] not in NOT_FILE_CALLS]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n\n".join(__doc__.split("\n\n")[1:]))
    parser.add_argument("--build", default="build/windows-x86", help="a Windows build tree (default: %(default)s)")
    parser.add_argument("--wine-prefix", default=None,
                        help="a wine prefix with no wineserver running (default: a fresh one, made here)")
    parser.add_argument("--calls", action="store_true", help="list each call and its requests")
    args = parser.parse_args()
    bin_ = os.path.abspath(os.path.join(args.build, "bin"))
    for program in ("kolmu.dll", "kolmu-host.exe", "kolmu-job-loop.exe", "kolmu-bound.exe"):
        if not os.path.exists(os.path.join(bin_, program)):
            sys.exit(f"win32-calls: {os.path.join(bin_, program)} is missing; build the Windows preset first")
    with tempfile.TemporaryDirectory(prefix="kolmu-calls-") as top:
        prefix = os.path.abspath(args.wine_prefix) if args.wine_prefix else os.path.join(top, "prefix")
        data = os.path.join(top, "data")
        os.mkdir(data)
        make_bmp(os.path.join(data, "a.bmp"), 1)
        make_bmp(os.path.join(data, "b.bmp"), 2)
        dll = windows_path(os.path.join(bin_, "kolmu.dll"))
        cases = []
        for name, argv, old in (
                ("replacing", [os.path.join(bin_, "kolmu-job-loop.exe"), "--library", dll, "--jobs", "3",
                               "../data/a.bmp", "../data/b.bmp", "25"], "kolmu.bmp"),
                ("first output", [os.path.join(bin_, "kolmu-host.exe"), "--library", dll, "../data/a.bmp",
                                  "../data/b.bmp", "25"], None),
                ("bound", [os.path.join(bin_, "kolmu-bound.exe"), "--jobs", "3", "../data/a.bmp",
                           "../data/b.bmp", "bound.bmp"], "bound.bmp")):
            folder = os.path.join(top, name.replace(" ", "-"))
            os.mkdir(folder)
            if old:
                with open(os.path.join(data, "a.bmp"), "rb") as f, open(os.path.join(folder, old), "wb") as g:
                    g.write(f.read())
            lines = trace(prefix, argv, folder)
            if not any(REQUEST.match(line) for line in lines):
                sys.exit("win32-calls: no wineserver requests in the trace: a wineserver already ran for "
                         f"{prefix}; use a prefix of your own (--wine-prefix)")
            if name == "bound":
                found = starts(lines, "CreateFileW", "a.bmp")
                (start, module), (end, _) = found[1], found[2]
            elif name == "replacing":
                found = starts(lines, "GetCurrentDirectoryW")
                firsts = [f for k, f in enumerate(found) if k == 0 or f[0] - found[k - 1][0] > 40]
                (start, module), (end, _) = firsts[1], firsts[2]
            else:
                start, module = starts(lines, "GetCurrentDirectoryW")[0]
                end = len(lines)
            cases.append((name, summarize(lines, start, end, module)))
    print(f"{os.path.basename(os.path.normpath(args.build))}: Win32 file calls of one job of a 2 x 2 pair, and "
          "the wineserver requests of its thread")
    for name, calls in cases:
        print(f"  {name:13s} {len(calls):3d} calls  {sum(len(c[1]) for c in calls):3d} requests")
        if args.calls:
            for call, requests in calls:
                print(f"      {call:28s} {' '.join(requests)}")


if __name__ == "__main__":
    main()
