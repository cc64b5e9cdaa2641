#!/usr/bin/env python3
"""Lists the source files that call each other in a circle.

Reads the object files of a build folder (default: build), links each
undefined symbol to the object that defines it, and prints every group of
files that reach one another through such links, with the links inside it.
Tests, fuzz targets and benchmarks are left out. Exit status 1 when a circle
is found.
    scripts/file-cycles.py [build-folder]
"""
import collections
import glob
import subprocess
import sys

build = sys.argv[1] if len(sys.argv) > 1 else "build"
skip = ("/tests/", "/fuzz/", "/bench/", "gtest", "_static.dir", "_deps")
objects = [o for o in glob.glob(f"{build}/**/CMakeFiles/*.dir/**/*.o", recursive=True)
           if not any(s in o for s in skip)]

defined = collections.defaultdict(set)
needed = {}
for o in objects:
    name = o.split("CMakeFiles/", 1)[1]
    wants = set()
    for line in subprocess.run(["nm", o], capture_output=True, text=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] == "U":
            wants.add(parts[1])
        elif len(parts) == 3 and parts[1] in "TWDBRV":
            defined[parts[2]].add(name)
    needed[name] = wants

calls = {o: {d for s in wants for d in defined.get(s, ()) if d != o} for o, wants in needed.items()}

# Tarjan's strongly connected components.
index, low, stack, on, groups = {}, {}, [], set(), []
sys.setrecursionlimit(10000)


def visit(v):
    index[v] = low[v] = len(index)
    stack.append(v)
    on.add(v)
    for w in calls[v]:
        if w not in index:
            visit(w)
            low[v] = min(low[v], low[w])
        elif w in on:
            low[v] = min(low[v], index[w])
    if low[v] == index[v]:
        group = []
        while True:
            w = stack.pop()
            on.discard(w)
            group.append(w)
            if w == v:
                break
        if len(group) > 1:
            groups.append(sorted(group))


for v in sorted(calls):
    if v not in index:
        visit(v)
for group in groups:
    print("circle:", " ".join(group))
    for a in group:
        for b in sorted(calls[a] & set(group)):
            print(f"    {a} -> {b}")
print(f"{len(objects)} object files, {len(groups)} circles")
sys.exit(1 if groups else 0)
