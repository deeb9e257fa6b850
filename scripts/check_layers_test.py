#!/usr/bin/env python3
"""Cases for check_layers.py: small trees in a temporary folder, each
built to break one rule (or none), and what the check must say of them."""

import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

# A tree that keeps every rule: each layer includes its own and lower ones,
# a source includes its own header, and the number text reaches geo/ as the
# named exception.
CLEAN = {
    "platform/file.h": "#pragma once\n#include <unistd.h>\n",
    "platform/file.cpp": '#include "platform/file.h"\n#include <fcntl.h>\n',
    "util/file/hxfile.h": '#pragma once\n#include "platform/file.h"\n',
    "util/file/hxfile.cpp": '#include "util/file/hxfile.h"\n#include "util/text/textutil.h"\n',
    "util/file/hxfile_test.cpp": '#include "util/file/hxfile.h"\n#include <unistd.h>\n'
                                 '#include "util/sys/profile.h"\n',
    "util/file/textstream.cpp": '#include "util/sys/progress.h"\n',
    "util/text/textutil.h": "#pragma once\n#include <string>\n",
    "util/text/numtext.cpp": '#include "geo/rounding.h"\n#include "util/text/textutil.h"\n',
    "util/sys/progress.h": "#pragma once\n",
    "util/sys/profile.h": '#pragma once\n#include "util/file/hxfile.h"\n',
    "util/sys/profile.cpp": '#include "util/sys/profile.h"\n#include "util/crypt/sha1.h"\n'
                            '// #include <unistd.h> was needed once\n'
                            '/* #include "server/app.h" */\n',
    "util/crypt/sha1.h": '#pragma once\n#include "util/sys/progress.h"\n',
    "geo/rounding.h": '#pragma once\n#include "util/sys/profile.h"\n',
    "server/app.h": '#pragma once\n#include "server/log.h"\n',
    "server/app.cpp": '#include "server/app.h"\n#include "util/sys/profile.h"\n',
    "server/log.h": "#pragma once\n",
    "server/log.cpp": '#include "server/log.h"\n#include "util/sys/profile.h"\n',
    "host/main.cpp": '#include "server/app.h"\n#include <sys/socket.h>\n',
}


def make_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


class TreeCase(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="check_layers_")
        self.addCleanup(shutil.rmtree, self.root)

    def check(self, files, library=None, geo_library=None):
        make_tree(self.root, files)
        out = io.StringIO()
        status = check_layers.run(self.root, library, geo_library, out)
        return status, out.getvalue()


class IncludeRules(TreeCase):
    # (what the case shows, files changed against CLEAN, the rule that must
    # break, texts the report must hold)
    CASES = [
        ("clean tree", {}, None, []),
        ("POSIX header in util",
         {"util/file/hxfile.cpp": '#include "util/file/hxfile.h"\n#include <unistd.h>\n'},
         "posix", ["util/file/hxfile.cpp:2", "<unistd.h>"]),
        ("sys/ header in server",
         {"server/log.cpp": '#include "server/log.h"\n  #  include <sys/stat.h>\n'},
         "posix", ["server/log.cpp:2", "<sys/stat.h>"]),
        ("network header in a geo header",
         {"geo/rounding.h": "#pragma once\n#include <arpa/inet.h>\n"},
         "posix", ["geo/rounding.h:2", "<arpa/inet.h>"]),
        ("utility includes the service",
         {"util/text/textutil.h": '#pragma once\n#include "server/status.h"\n',
          "server/status.h": "#pragma once\n"},
         "layer", ["util/text/textutil.h:2", "server/status.h"]),
        ("files and text include the ciphers",
         {"util/file/hxfile.cpp": '#include "util/crypt/sha1.h"\n'},
         "layer", ["util/file/hxfile.cpp:1", "util/crypt/sha1.h"]),
        ("platform includes the utility library",
         {"platform/file.cpp": '#include "util/file/hxfile.h"\n'},
         "layer", ["platform/file.cpp:1", "util/file/hxfile.h"]),
        ("the service includes the geometry library",
         {"server/app.cpp": '#include "geo/rounding.h"\n'},
         "layer", ["server/app.cpp:1", "geo/rounding.h"]),
        ("the geometry library includes the service",
         {"geo/rounding.cpp": '#include "server/log.h"\n'},
         "layer", ["geo/rounding.cpp:1", "server/log.h"]),
        ("an include relative to its own folder",
         {"util/crypt/sha1.cpp": '#include "../../host/main.h"\n', "host/main.h": ""},
         "layer", ["util/crypt/sha1.cpp:1", "host/main.h"]),
        ("the geo exception is for the number text alone",
         {"util/text/kana.cpp": '#include "geo/rounding.h"\n'},
         "layer", ["util/text/kana.cpp:1", "geo/rounding.h"]),
        ("two-file cycle in util",
         {"util/file/pathparts.h": '#pragma once\n#include "util/file/fileopen.h"\n',
          "util/file/fileopen.h": "#pragma once\n",
          "util/file/fileopen.cpp": '#include "util/file/fileopen.h"\n'
                                    '#include "util/file/pathparts.h"\n'},
         "cycle", ["util/file/fileopen.cpp:2 includes util/file/pathparts.h",
                   "util/file/pathparts.h:2 includes util/file/fileopen.h",
                   "files of the circle: util/file/fileopen, util/file/pathparts"]),
        ("three-file cycle in server",
         {"server/log.h": '#pragma once\n#include "server/status.h"\n',
          "server/status.h": '#pragma once\n#include "server/upload.h"\n',
          "server/upload.h": '#pragma once\n#include "server/log.h"\n'},
         "cycle", ["server/log.h:2 includes server/status.h",
                   "server/status.h:2 includes server/upload.h",
                   "server/upload.h:2 includes server/log.h"]),
    ]

    def test_cases(self):
        for name, changes, rule, texts in self.CASES:
            with self.subTest(name):
                shutil.rmtree(self.root)
                os.makedirs(self.root)
                files = dict(CLEAN)
                files.update(changes)
                status, report = self.check(files)
                if rule is None:
                    self.assertEqual(0, status, report)
                    self.assertIn("every rule holds", report)
                    continue
                self.assertEqual(1, status, report)
                lines = [l for l in report.splitlines() if l.startswith(rule + ":")]
                self.assertEqual(1, len(lines), report)
                for text in texts:
                    self.assertIn(text, lines[0])
                others = [l for l in report.splitlines()
                          if ":" in l and l.split(":")[0] in ("posix", "layer", "cycle")
                          and not l.startswith(rule + ":")]
                self.assertEqual([], others, report)

    def test_each_cycle_reported_once(self):
        files = dict(CLEAN)
        files.update({
            "util/sys/a.h": '#include "util/sys/b.h"\n',
            "util/sys/b.h": '#include "util/sys/a.h"\n',
            "server/x.h": '#include "server/y.h"\n',
            "server/y.cpp": '#include "server/x.h"\n',
            "server/y.h": "",
            "server/x.cpp": '#include "server/y.h"\n',
        })
        status, report = self.check(files)
        self.assertEqual(1, status, report)
        cycles = [l for l in report.splitlines() if l.startswith("cycle:")]
        self.assertEqual(2, len(cycles), report)
        self.assertIn("util/sys/a, util/sys/b", "\n".join(cycles))
        self.assertIn("server/x, server/y", "\n".join(cycles))

    def test_geo_cycles_are_not_asked_about(self):
        # The number text and the geometry library lean on each other on
        # purpose; the cycle rule covers util/ and server/ only.
        files = dict(CLEAN)
        files.update({"geo/a.h": '#include "geo/b.h"\n', "geo/b.h": '#include "geo/a.h"\n'})
        status, report = self.check(files)
        self.assertEqual(0, status, report)


def compiler():
    for name in ("cc", "gcc", "clang"):
        path = shutil.which(name)
        if path:
            return path
    return None


class SymbolRule(TreeCase):
    """A toy library and a toy geometry archive, built with the C compiler."""

    def build(self, library_source, geo_source):
        cc = compiler()
        if cc is None or shutil.which("nm") is None or shutil.which("ar") is None:
            self.skipTest("needs a C compiler, ar and nm")
        work = os.path.join(self.root, "build")
        os.makedirs(work)

        def run(*args):
            subprocess.run(args, check=True, cwd=work)

        with open(os.path.join(work, "geo.c"), "w") as f:
            f.write(geo_source)
        with open(os.path.join(work, "lib.c"), "w") as f:
            f.write(library_source)
        run(cc, "-c", "-fPIC", "geo.c", "-o", "geo.o")
        run("ar", "rcs", "libgeo.a", "geo.o")
        run(cc, "-shared", "-fPIC", "lib.c", "-o", "lib.so")
        return os.path.join(work, "lib.so"), os.path.join(work, "libgeo.a")

    GEO = "double RoundDecimal(double v) { return v; }\nint geo_table[4] = {1};\n"

    def test_geometry_code_in_library(self):
        lib, geo = self.build("double RoundDecimal(double v) { return v + 1; }\n"
                              "int Serve(void) { return 1; }\n", self.GEO)
        status, report = self.check(CLEAN, lib, geo)
        self.assertEqual(1, status, report)
        self.assertIn("RoundDecimal of the geometry library", report)
        self.assertNotIn("geo_table", report)

    def test_loader_in_library(self):
        lib, geo = self.build("int HxApiLoader = 0;\nint Serve(void) { return 1; }\n", self.GEO)
        status, report = self.check(CLEAN, lib, geo)
        self.assertEqual(1, status, report)
        self.assertIn("HxApiLoader of the optional-API loader", report)

    def test_clean_library(self):
        lib, geo = self.build("int Serve(void) { return 1; }\n", self.GEO)
        status, report = self.check(CLEAN, lib, geo)
        self.assertEqual(0, status, report)
        self.assertNotIn("skipped", report)

    def test_library_not_built(self):
        status, report = self.check(CLEAN, os.path.join(self.root, "missing.so"), None)
        self.assertEqual(0, status, report)
        self.assertIn("symbols: skipped", report)
        self.assertIn("missing.so is not built", report)


if __name__ == "__main__":
    unittest.main()
