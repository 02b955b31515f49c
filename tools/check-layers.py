#!/usr/bin/env python3
"""Checks that the build's floors point down only.

    check-layers.py SOURCE_DIR BUILD_DIR

The floors, from the bottom: proto (generated message classes), cf (the
framework), core (the daemon's core), tools (the command-line client, which
may use the core but no service), services (scan/, threat_ops/, quarantine/,
threats/, session/), daemon (daemon/: the construction of every service and
main). Test helpers under tests/ form their own floor on top of core. A
folder holds one floor; the services floor stands in levels (a library's
level is one above the highest service library it links), and a service
folder holds one level, or two adjacent ones.

It fails (exit status 1, one line per fault) when:
  - the project's libraries depend on each other in a circle;
  - a library depends on one of a higher floor (a cf_* library on a tw_* one);
  - a library's sources lie in several folders, or a service folder holds
    libraries of two service levels that are not adjacent (a level between
    them lives elsewhere, so the folder no longer shows the order);
  - a service or a part of the core other than the inventory itself takes
    the inventory (a parameter of type tw_inventory_t): only the daemon's
    wiring and tests hand out services from it, so a constructor shows what
    a class uses;
  - a file includes a header of a higher floor (cf/ including core/ or a
    service, core/ including a service), or a library's source includes a
    header whose library it does not link;
  - a file includes a private header (under a folder's internal/) of another
    library: only the library's own sources and the tests beside them do.

It reads which target holds which source from CMake's file API (the build
tree's codemodel) and the declared link edges from CMake's graphviz output, so
the build tree must be configured; when the codemodel is missing it asks CMake
for it and reconfigures once.
"""

import json
import os
import re
import subprocess
import sys
import tempfile

# The command-line client (tools/) stands on the core and beside the services:
# it talks to the daemon through the protocol only, never through its services.
FLOORS = {"proto": 0, "cf": 1, "core": 2, "tools": 2.5, "services": 3, "tests": 4, "daemon": 5}
SERVICE_DIRS = ("scan", "threat_ops", "quarantine", "threats", "session")
# Tests and benchmarks beside the code may use the test helpers.
TEST_FILE = re.compile(r"_(test|bench|fuzz)\.cpp$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# A parameter of the inventory's type, in a declaration or a definition.
TAKES_INVENTORY = re.compile(r"[(,]\s*(?:const\s+)?tw_inventory_t\s*[&*]")
# The inventory's own files: it builds the services and hands itself to the
# builder.
INVENTORY_FILES = ("core/inventory.h", "core/inventory.cpp")


def floor_of(path):
    """The floor of a project file by its path relative to the source tree."""
    top = path.split("/", 1)[0]
    if top in SERVICE_DIRS:
        return "services"
    if top in ("proto", "cf", "core", "tests", "tools", "daemon"):
        return top
    return None


def load_codemodel(build_dir):
    reply = os.path.join(build_dir, ".cmake", "api", "v1", "reply")
    if not os.path.isdir(reply):
        query = os.path.join(build_dir, ".cmake", "api", "v1", "query")
        os.makedirs(query, exist_ok=True)
        open(os.path.join(query, "codemodel-v2"), "w").close()
        subprocess.run(["cmake", build_dir], check=True, stdout=subprocess.DEVNULL)
    index = sorted(f for f in os.listdir(reply) if f.startswith("index-"))[-1]
    with open(os.path.join(reply, index)) as f:
        objects = json.load(f)["objects"]
    model_file = next(o["jsonFile"] for o in objects if o["kind"] == "codemodel")
    with open(os.path.join(reply, model_file)) as f:
        model = json.load(f)
    targets = {}
    for entry in model["configurations"][0]["targets"]:
        with open(os.path.join(reply, entry["jsonFile"])) as f:
            t = json.load(f)
        targets[t["id"]] = t
    return targets


def load_edges(build_dir):
    """Declared link edges between targets, by name, as CMake's graphviz shows them."""
    with tempfile.TemporaryDirectory() as tmp:
        dot = os.path.join(tmp, "deps.dot")
        subprocess.run(["cmake", "--graphviz=" + dot, build_dir], check=True, stdout=subprocess.DEVNULL)
        with open(dot) as f:
            text = f.read()
    names = dict(re.findall(r'^\s*"(node\d+)" \[ label = "([^"]+)"', text, re.M))
    edges = {}
    for a, b in re.findall(r'^\s*"(node\d+)" -> "(node\d+)"', text, re.M):
        if names[a] != names[b]:
            edges.setdefault(names[a], set()).add(names[b])
    return edges


def check(source_dir, targets, edges):
    faults = []
    by_id = {tid: t for tid, t in targets.items()}
    libraries = {tid: t for tid, t in by_id.items() if t["type"] in ("STATIC_LIBRARY", "SHARED_LIBRARY")}

    def sources(t):
        for s in t.get("sources", []):
            p = s["path"]
            if os.path.isabs(p):
                p = os.path.relpath(p, source_dir)
            if not p.startswith(".."):
                yield p

    # The floor of each library: the one floor of its own sources.
    lib_floor = {}
    for tid, t in libraries.items():
        floors = {floor_of(p) for p in sources(t) if floor_of(p)}
        if t["name"] in ("tw_proto", "tw_proto_static"):
            floors = {"proto"}
        if len(floors) != 1:
            faults.append(f"{t['name']}: sources on several floors or none: {sorted(floors)}")
            continue
        lib_floor[tid] = floors.pop()

    # Declared edges between the project's targets; what each target reaches.
    names = {t["name"] for t in by_id.values()}
    deps = {n: {d for d in edges.get(n, ()) if d in names} for n in names}

    def closure(name):
        seen, todo = set(), [name]
        while todo:
            for d in deps.get(todo.pop(), ()):
                if d not in seen:
                    seen.add(d)
                    todo.append(d)
        return seen

    floor_by_name = {libraries[tid]["name"]: f for tid, f in lib_floor.items()}
    # Dependencies point down (services may use services; the graph decides).
    for name, floor in floor_by_name.items():
        for dep in deps[name]:
            dfloor = floor_by_name.get(dep)
            if dfloor is None:
                continue
            if FLOORS[dfloor] > FLOORS[floor] or (floor == "cf" and dfloor not in ("cf", "proto")):
                faults.append(f"{name} ({floor}) depends on {dep} ({dfloor})")

    # One folder per library; a service folder holds one level or two
    # adjacent ones. Levels come from the declared edges between service
    # libraries (a circle among them is reported below and left out here).
    service_libs = {n for n, f in floor_by_name.items() if f == "services"}
    levels = {}

    def level(name, seen=()):
        if name not in levels:
            below = [level(d, seen + (name,)) for d in deps[name] if d in service_libs and d not in seen]
            levels[name] = 1 + max(below, default=0)
        return levels[name]

    folder_levels = {}
    for tid, t in libraries.items():
        folders = {p.split("/", 1)[0] for p in sources(t) if floor_of(p)}
        if t["name"] in ("tw_proto", "tw_proto_static"):
            continue
        if len(folders) > 1:
            faults.append(f"{t['name']}: sources in several folders: {sorted(folders)}")
        if t["name"] in service_libs:
            for folder in folders:
                folder_levels.setdefault(folder, {})[t["name"]] = level(t["name"])
    for folder, libs in sorted(folder_levels.items()):
        held = sorted(set(libs.values()))
        if held[-1] - held[0] > 1:
            faults.append(f"{folder}/ holds service levels that are not adjacent: "
                          + ", ".join(f"{n} (level {libs[n]})" for n in sorted(libs, key=libs.get)))

    # No circle among the project's targets.
    state = {}

    def visit(name, stack):
        state[name] = "open"
        stack.append(name)
        for nxt in sorted(deps[name]):
            if state.get(nxt) == "open":
                faults.append("circle: " + " -> ".join(stack[stack.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt, stack)
        stack.pop()
        state[name] = "done"

    for name in sorted(names):
        if name not in state:
            visit(name, [])

    # The library that holds each project source, and so each header whose
    # .cpp it compiles.
    owner = {}
    for tid, t in libraries.items():
        for p in sources(t):
            owner[p] = tid
            folder, name = os.path.split(os.path.splitext(p)[0])
            owner[os.path.join(folder, name + ".h")] = tid
            owner[os.path.join(folder, "internal", name + ".h")] = tid

    def includes(path):
        try:
            with open(os.path.join(source_dir, path), errors="replace") as f:
                return INCLUDE.findall(f.read())
        except OSError:
            return []

    # Every file of the tree: no include of a higher floor.
    for top in ("cf", "core", "tools", "daemon") + SERVICE_DIRS:
        for root, _, files in os.walk(os.path.join(source_dir, top)):
            for fname in files:
                if not fname.endswith((".h", ".cpp")):
                    continue
                path = os.path.relpath(os.path.join(root, fname), source_dir)
                floor = floor_of(path)
                for inc in includes(path):
                    ifloor = floor_of(inc)
                    if ifloor is None or ifloor == "proto":
                        continue
                    if ifloor == "tests" and TEST_FILE.search(path):
                        continue
                    if FLOORS[ifloor] > FLOORS[floor]:
                        faults.append(f"{path} ({floor}) includes {inc} ({ifloor})")

    # A private header is included by its own library and the tests beside it.
    for top in ("cf", "core", "tools", "daemon", "tests") + SERVICE_DIRS:
        for root, _, files in os.walk(os.path.join(source_dir, top)):
            for fname in files:
                if not fname.endswith((".h", ".cpp")):
                    continue
                path = os.path.relpath(os.path.join(root, fname), source_dir)
                for inc in includes(path):
                    if "/internal/" not in inc:
                        continue
                    home = inc.split("/internal/", 1)[0]
                    mine = owner.get(path)
                    theirs = owner.get(inc)
                    beside = os.path.dirname(path) in (home, home + "/internal")
                    if not beside or (mine is not None and theirs is not None and mine != theirs):
                        faults.append(f"{path} includes {inc}, a private header of "
                                      f"{libraries[theirs]['name'] if theirs else home + '/'}")

    # Below the daemon, nothing but the inventory and tests takes the inventory.
    for top in ("core",) + SERVICE_DIRS:
        for root, _, files in os.walk(os.path.join(source_dir, top)):
            for fname in files:
                if not fname.endswith((".h", ".cpp")) or TEST_FILE.search(fname):
                    continue
                path = os.path.relpath(os.path.join(root, fname), source_dir)
                if path in INVENTORY_FILES:
                    continue
                with open(os.path.join(source_dir, path), errors="replace") as f:
                    text = f.read()
                for number, line in enumerate(text.splitlines(), 1):
                    if TAKES_INVENTORY.search(line):
                        faults.append(f"{path}:{number}: takes the inventory; take what it uses instead")

    # Every compiled source: the headers it includes belong to its own
    # target or to a library it links.
    for tid, t in by_id.items():
        reach = {t["name"]} | closure(t["name"])
        for path in sources(t):
            for inc in includes(path):
                lib = owner.get(inc)
                if lib is not None and libraries[lib]["name"] not in reach:
                    faults.append(f"{path} ({t['name']}) includes {inc} of {libraries[lib]['name']}, "
                                  f"which {t['name']} does not link")
    return faults


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    source_dir, build_dir = (os.path.abspath(a) for a in sys.argv[1:])
    faults = check(source_dir, load_codemodel(build_dir), load_edges(build_dir))
    for f in sorted(set(faults)):
        print("layering: " + f)
    if faults:
        return 1
    print("layering: the floors point down only")
    return 0


if __name__ == "__main__":
    sys.exit(main())
