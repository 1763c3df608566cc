#!/usr/bin/env python3
"""Which answers each primitive of the Linux file layer gave, with and
without an old kolmu.bmp: tools/fuzz-coverage.sh runs the two halves of a
corpus apart and hands this the two llvm-cov exports.

Each `Answer::X` a function of the file layer returns (not one it compares
with) is a cell; it counts as reached where the innermost code region
holding it ran. A primitive that passes on a helper's answer (reserve, from
allocate) shows the helper's row too; a helper shared by two primitives
(allocate, check_in_place) is counted once for both.

  primitive_table.py SOURCE WITH_OLD.json WITHOUT_OLD.json
"""

import json
import re
import subprocess
import sys


def answers(primitives_header):
    """The answers a primitive can give, as platform/primitives.h lists them."""
    text = open(primitives_header, encoding="utf-8").read()
    body = re.search(r"enum class Answer \{(.*?)\};", text, re.S).group(1)
    return re.findall(r"^\s*(\w+),", re.sub(r"//[^\n]*", "", body), re.M)


def regions_of(export, source):
    """Every code region of `source` in the export, with the function it is in."""
    regions = []
    for data in export["data"]:
        for function in data["functions"]:
            names = function["filenames"]
            for region in function["regions"]:
                line, col, end_line, end_col, count, file_id, _, kind = region[:8]
                if kind != 0 or not names[file_id].endswith(source):
                    continue
                regions.append(((line, col), (end_line, end_col), count, function["name"]))
    return regions


def innermost(regions, at):
    best = None
    for start, end, count, name in regions:
        if start <= at <= end:
            size = (end[0] - start[0]) * 1000 + end[1] - start[1]
            if best is None or size < best[0]:
                best = (size, count, name, start, end)
    return best


def demangle(names):
    # A function of local linkage is named with its file first.
    bare = [re.sub(r"^[^:]*\.cpp:", "", n) for n in names]
    out = subprocess.run(["llvm-cxxfilt"], input="\n".join(bare), capture_output=True, text=True, check=True)
    return dict(zip(names, out.stdout.splitlines()))


def short(name):
    name = name.replace("(anonymous namespace)::", "").split("(")[0]
    for prefix in ("kolmu_impl::platform::primitive::", "kolmu_impl::platform::"):
        if name.startswith(prefix):
            return name[len(prefix):]
    return name


def main():
    source_path, with_old_path, without_old_path = sys.argv[1:4]
    ANSWERS = answers(source_path.rsplit("/", 1)[0] + "/primitives.h")
    TOKEN = re.compile(r"Answer::(" + "|".join(ANSWERS) + r")\b")
    lines = open(source_path, encoding="utf-8").read().split("\n")
    halves = [regions_of(json.load(open(p)), source_path.split("/")[-1]) for p in (with_old_path, without_old_path)]
    names = demangle(sorted({r[3] for r in halves[0]}))
    # Every returned answer, in the function whose body holds it.
    rows = {}
    order = []
    for number, text in enumerate(lines, start=1):
        code = text.split("//")[0]
        for match in TOKEN.finditer(code):
            before = code[: match.start()].rstrip()
            if before.endswith(("==", "!=", "case")):
                continue
            at = (number, match.start() + 1)
            found = [innermost(h, at) for h in halves]
            if found[0] is None:
                continue
            function = short(names.get(found[0][2], found[0][2]))
            if function not in rows:
                rows[function] = {}
                order.append(function)
            cell = rows[function].setdefault(match.group(1), [False, False, []])
            cell[0] |= found[0][1] > 0
            cell[1] |= found[1] is not None and found[1][1] > 0
            cell[2].append(number)
    width = max(len(f) for f in order)
    print("Answers returned, by the corpus half whose world has an old kolmu.bmp (first mark) and")
    print("the half without one (second): + reached, - not; blank: the function has no such return.")
    column = max(8, max(len(a) for a in ANSWERS))
    print(f"{'function':<{width}}  " + "  ".join(f"{a:<{column}}" for a in ANSWERS))
    missing = []
    for function in order:
        cells = []
        for answer in ANSWERS:
            cell = rows[function].get(answer)
            if cell is None:
                cells.append(" " * column)
                continue
            cells.append(f"{'+' if cell[0] else '-'}{'+' if cell[1] else '-'}".ljust(column))
            for half, label in ((0, "with an old kolmu.bmp"), (1, "without one")):
                if not cell[half]:
                    missing.append(f"{function} {answer} {label} (line {', '.join(map(str, cell[2]))})")
        print(f"{function:<{width}}  " + "  ".join(cells))
    print(f"cells not reached: {len(missing)}")
    for item in missing:
        print(f"  {item}")


if __name__ == "__main__":
    main()
