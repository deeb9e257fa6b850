#!/usr/bin/env python3
"""Keeps the layers of the tree apart.

Rules, each reported with the file and line that breaks it:

  posix    a product source of util/, server/ or geo/ includes a Linux or
           POSIX system header; only platform/ speaks to Linux.
  layer    a file includes one of a layer above its own. The order, lowest
           first: platform; util/file and util/text (files, paths and text);
           util/crypt and util/sys (ciphers, compression, settings, system
           services); geo and server, which stand side by side and include
           nothing of each other; host. A few named edges cross upwards on
           purpose (ALLOWED_UPWARD below).
  cycle    files of util/ or server/ include one another in a circle (a
           header and the source of the same name are one node).
  symbols  the built ZelSv2.so holds code of the geometry library or of the
           optional-API loader, which nothing the service reaches may use.

Usage: check_layers.py [--root DIR] [--library ZelSv2.so] [--geo-library
libzelsv_geo.a]. Exit status 0 when every rule holds, 1 when one breaks.
Standard library only; nm (binutils) is needed for the symbol rule alone.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

# Headers that only platform/ may include: the system's interfaces beyond
# standard C and C++ (a few that glibc puts beside them included).
POSIX_HEADERS = {
    "aio.h", "alloca.h", "byteswap.h", "cpio.h", "dirent.h", "dlfcn.h",
    "elf.h", "endian.h", "err.h", "error.h", "execinfo.h", "fcntl.h",
    "fmtmsg.h", "fnmatch.h", "ftw.h", "glob.h", "grp.h", "iconv.h",
    "ifaddrs.h", "langinfo.h", "libgen.h", "link.h", "malloc.h", "mntent.h",
    "monetary.h", "mqueue.h", "ndbm.h", "netdb.h", "nl_types.h", "paths.h",
    "poll.h", "pthread.h", "pty.h", "pwd.h", "regex.h", "resolv.h",
    "sched.h", "search.h", "semaphore.h", "shadow.h", "signal.h", "spawn.h",
    "strings.h", "stropts.h", "syscall.h", "syslog.h", "tar.h", "termios.h",
    "ucontext.h", "ulimit.h", "unistd.h", "utime.h", "utmp.h", "utmpx.h",
    "wordexp.h",
}
POSIX_PREFIXES = (
    "sys/", "linux/", "asm/", "asm-generic/", "bits/", "gnu/", "net/",
    "netinet/", "netinet6/", "netpacket/", "arpa/", "rpc/", "scsi/",
)

# Rank of each folder; a file may include files of its own rank or below.
# geo and server share a rank, and the rule below keeps them apart as well.
RANKS = [
    ("platform/", 0),
    ("util/file/", 1),
    ("util/text/", 1),
    ("util/crypt/", 2),
    ("util/sys/", 2),
    ("geo/", 3),
    ("server/", 3),
    ("host/", 4),
]
# Folders of one rank that must still not include each other.
SIBLINGS_APART = {("geo/", "server/"), ("server/", "geo/")}

# Edges that cross upwards on purpose: (including file or folder, included
# file, why). A folder ends with "/".
ALLOWED_UPWARD = [
    ("util/text/numtext.cpp", "geo/angles.h",
     "number and angle text folds angles with the geometry routines"),
    ("util/text/numtext.cpp", "geo/points.h",
     "number and angle text formats the geometry library's points"),
    ("util/text/numtext.cpp", "geo/rounding.h",
     "number and angle text rounds with the geometry library's decimal rounding"),
    ("util/file/", "util/sys/progress.h",
     "the progress sink that long routines accept"),
    ("util/text/", "util/sys/progress.h",
     "the progress sink that long routines accept"),
    ("util/file/textread.cpp", "util/sys/resources.h",
     "the text reader's work buffers are the memory routines' HxBuffer"),
    ("util/file/", "util/sys/sysinfo.h",
     "the system's text of an error code"),
    ("util/text/", "util/sys/sysinfo.h",
     "the system's text of an error code"),
]

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE_RE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"]+)[>"]', re.M)


def is_test_file(rel):
    base = os.path.basename(rel)
    stem = os.path.splitext(base)[0]
    return (stem.endswith("_test") or stem.endswith("_testhelper")
            or stem.endswith("_testsupport") or rel.startswith("tests/"))


def strip_comments(text):
    """The text with comments blanked out, line breaks kept, so that an
    include mentioned in a comment is not taken for one."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "/" and i + 1 < n and text[i + 1] == "/":
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif c == "/" and i + 1 < n and text[i + 1] == "*":
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == '"':
            # A string literal (an include's own quotes are a literal too).
            j = i + 1
            while j < n and text[j] not in '"\n':
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


class Include:
    def __init__(self, line, angle, name):
        self.line = line
        self.angle = angle
        self.name = name


def read_includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = strip_comments(f.read())
    result = []
    for m in INCLUDE_RE.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        result.append(Include(line, m.group(1) == "<", m.group(2).strip()))
    return result


def list_sources(root, folders):
    """Relative paths (with '/') of the sources under the given folders."""
    found = []
    for folder in folders:
        top = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    full = os.path.join(dirpath, name)
                    found.append(os.path.relpath(full, root).replace(os.sep, "/"))
    return found


def resolve(root, rel, inc):
    """The tree file that a quoted include names, or None (system headers,
    libraries and files outside the tree)."""
    if inc.angle:
        return None
    candidates = [
        os.path.normpath(os.path.join(os.path.dirname(rel), inc.name)),
        os.path.normpath(inc.name),
    ]
    for cand in candidates:
        cand = cand.replace(os.sep, "/")
        if not cand.startswith("..") and os.path.isfile(os.path.join(root, cand)):
            return cand
    return None


def is_posix_header(name):
    return name in POSIX_HEADERS or name.startswith(POSIX_PREFIXES)


def rank_of(rel):
    for prefix, rank in RANKS:
        if rel.startswith(prefix):
            return prefix, rank
    return None, None


def upward_allowed(src, dst):
    for who, target, _ in ALLOWED_UPWARD:
        if target == dst and (src == who or (who.endswith("/") and src.startswith(who))):
            return True
    return False


def check_posix(root, sources, includes):
    errors = []
    for rel in sources:
        if is_test_file(rel) or not rel.startswith(("util/", "server/", "geo/")):
            continue
        for inc in includes[rel]:
            if is_posix_header(inc.name):
                errors.append(
                    "posix: %s:%d includes <%s>; only platform/ may use Linux "
                    "headers: call the platform layer instead" % (rel, inc.line, inc.name))
    return errors


def check_layers(root, sources, includes):
    errors = []
    for rel in sources:
        if is_test_file(rel):
            continue
        src_folder, src_rank = rank_of(rel)
        if src_folder is None:
            continue
        for inc in includes[rel]:
            dst = resolve(root, rel, inc)
            if dst is None:
                continue
            dst_folder, dst_rank = rank_of(dst)
            if dst_folder is None:
                continue
            upward = dst_rank > src_rank or (src_folder, dst_folder) in SIBLINGS_APART
            if upward and not upward_allowed(rel, dst):
                errors.append(
                    "layer: %s:%d includes %s: %s may not depend on %s (a layer above "
                    "or beside it)" % (rel, inc.line, dst, src_folder.rstrip("/"),
                                        dst_folder.rstrip("/")))
    return errors


def node_of(rel):
    return os.path.splitext(rel)[0]


def find_cycles(root, sources, includes, folders=("util/", "server/")):
    """Each cycle of the include graph among the files of `folders`, as a
    list of (file, line, included file) edges around it."""
    edges = {}   # node -> {node: (file, line, included file)}
    for rel in sources:
        if not rel.startswith(folders):
            continue
        src = node_of(rel)
        edges.setdefault(src, {})
        for inc in includes[rel]:
            dst_file = resolve(root, rel, inc)
            if dst_file is None or not dst_file.startswith(folders):
                continue
            dst = node_of(dst_file)
            if dst == src:
                continue  # a source and its own header
            edges[src].setdefault(dst, (rel, inc.line, dst_file))
            edges.setdefault(dst, {})

    # Tarjan's strongly connected components, iteratively.
    index, low, on_stack, stack, sccs = {}, {}, set(), [], []
    counter = [0]
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges[start])))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, it = work[-1]
            advanced = False
            for nxt in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(edges[nxt]))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                comp = []
                while True:
                    top = stack.pop()
                    on_stack.discard(top)
                    comp.append(top)
                    if top == node:
                        break
                if len(comp) > 1:
                    sccs.append(sorted(comp))

    cycles = []
    for comp in sorted(sccs):
        members = set(comp)
        # The shortest way back to the first member, through the component.
        first = comp[0]
        previous = {first: None}
        queue = [first]
        found = None
        while queue and found is None:
            nxt_queue = []
            for node in queue:
                for nxt in sorted(edges[node]):
                    if nxt not in members:
                        continue
                    if nxt == first:
                        found = node
                        break
                    if nxt not in previous:
                        previous[nxt] = node
                        nxt_queue.append(nxt)
                if found is not None:
                    break
            queue = nxt_queue
        path = [found]
        while previous[path[-1]] is not None:
            path.append(previous[path[-1]])
        path.reverse()  # first ... found, and found includes first
        ring = path + [first]
        cycles.append({
            "nodes": comp,
            "edges": [edges[a][b] for a, b in zip(ring, ring[1:])],
        })
    return cycles


def check_cycles(root, sources, includes):
    errors = []
    for cycle in find_cycles(root, sources, includes):
        ring = [node_of(e[0]) for e in cycle["edges"]]
        files = " -> ".join(ring + ring[:1])
        detail = "; ".join("%s:%d includes %s" % e for e in cycle["edges"])
        errors.append("cycle: %s (%s); files of the circle: %s" % (
            files, detail, ", ".join(cycle["nodes"])))
    return errors


def nm_symbols(nm, path, extra):
    """Defined symbols of an object or archive as (type, name) pairs."""
    proc = subprocess.run([nm, "--defined-only"] + extra + [path],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)
    if proc.returncode != 0:
        raise RuntimeError("%s failed on %s: %s" % (nm, path, proc.stderr.strip()))
    result = []
    for line in proc.stdout.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and len(parts[1]) == 1:
            result.append((parts[1], parts[2]))
    return result


LOADER_RE = re.compile(r"\bHxApiLoader\b|\btheApiLoader\b")


def check_symbols(library, geo_library, notes):
    if not library:
        notes.append("symbols: skipped, no library was named (the ZelSv2 target is not built)")
        return []
    if not os.path.isfile(library):
        notes.append("symbols: skipped, %s is not built" % library)
        return []
    nm = shutil.which("nm")
    if nm is None:
        notes.append("symbols: skipped, nm is not installed")
        return []
    errors = []
    mangled = nm_symbols(nm, library, [])
    if not mangled:
        notes.append("symbols: skipped, %s carries no symbol table" % library)
        return []
    demangled = nm_symbols(nm, library, ["-C"])
    for _, name in demangled:
        if LOADER_RE.search(name):
            errors.append("symbols: %s holds %s of the optional-API loader; the "
                          "service must not reach HxApiLoader" % (library, name))
    if geo_library and os.path.isfile(geo_library):
        # What geo/ itself defines: strong symbols only, so that inline and
        # template code that other objects make too is not counted.
        own = {name for kind, name in nm_symbols(nm, geo_library, [])
               if kind in "TDBR"}
        held = sorted({name for _, name in mangled if name in own})
        if held:
            names = {m: d for (_, m), (_, d) in zip(mangled, demangled)}
            for name in held:
                errors.append("symbols: %s holds %s of the geometry library"
                              % (library, names.get(name, name)))
    else:
        notes.append("symbols: the geometry library was not named or not built; "
                     "only the loader's symbols were checked")
    return errors


def run(root, library=None, geo_library=None, out=sys.stdout):
    root = os.path.abspath(root)
    sources = list_sources(root, ["platform", "util", "geo", "server", "host"])
    includes = {rel: read_includes(os.path.join(root, rel)) for rel in sources}
    notes = []
    errors = []
    errors += check_posix(root, sources, includes)
    errors += check_layers(root, sources, includes)
    errors += check_cycles(root, sources, includes)
    errors += check_symbols(library, geo_library, notes)
    for note in notes:
        print(note, file=out)
    for error in errors:
        print(error, file=out)
    if errors:
        print("check_layers: %d violation(s) in %s" % (len(errors), root), file=out)
        return 1
    print("check_layers: %d files, every rule holds" % len(sources), file=out)
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(
        os.path.abspath(__file__)), os.pardir))
    parser.add_argument("--library", default=None, help="the built ZelSv2.so")
    parser.add_argument("--geo-library", default=None, help="the built libzelsv_geo.a")
    args = parser.parse_args(argv)
    return run(args.root, args.library, args.geo_library)


if __name__ == "__main__":
    sys.exit(main())
