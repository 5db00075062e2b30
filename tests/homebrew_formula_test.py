"""The Homebrew formula (packaging/homebrew/ferrowick.rb), which only a Mac can
run, held to what can be checked here: Ruby parses it, every path it names
under its prefix is one this build's install rules produce, the options it
passes are the build's, and the source archive it builds from knows its commit.

    homebrew_formula_test.py SOURCE-DIR BUILD-DIR

The install rules are run here for Linux, so two kinds of path are checked
against what the macOS build makes instead: the app bundle's inside
(MACOSX_BUNDLE with menubar/Info.plist.in, whose keys the formula reads) and
the man page, which Linux installs compressed (FERROWICK_MAN_GZIP) and macOS
as it is.
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(sys.argv[1])
BUILD = pathlib.Path(sys.argv[2])
FORMULA = SOURCE / "packaging/homebrew/ferrowick.rb"
# Homebrew's folder helpers, relative to the formula's prefix.
HOMEBREW_DIRS = {"prefix": "", "opt_prefix": "", "bin": "bin", "lib": "lib", "libexec": "libexec",
                 "share": "share", "man1": "share/man/man1", "zsh_completion": "share/zsh/site-functions",
                 "fish_completion": "share/fish/vendor_completions.d"}
WANTED_DEPENDENCIES = {"cmake", "qt", "openssl@3", "curl", "nlohmann-json", "pugixml", "wireguard-go",
                       "wireguard-tools"}


def cache():
    values = {}
    for line in (BUILD / "CMakeCache.txt").read_text().splitlines():
        m = re.fullmatch(r"([A-Za-z_0-9]+):[A-Z]+=(.*)", line)
        if m:
            values[m.group(1)] = m.group(2)
    return values


def formula_paths(text):
    """Every path the formula names below its prefix, as prefix-relative
    text: `bin/"x"`, `"#{bin}/x"`, and locals assigned such a path
    (`app = prefix/"X.app"`)."""
    dirs = dict(HOMEBREW_DIRS)
    for name, base, rel in re.findall(r"^\s*(\w+)\s*=\s*(\w+)/\"([^\"#]+)\"", text, re.M):
        if base in dirs:
            dirs[name] = os.path.join(dirs[base], rel)
    paths = set()
    named = re.findall(r"\b(\w+)/\"([^\"#]+)\"", text)
    named += re.findall(r"#\{(\w+)\}/([^\s\"'};,]*[^\s\"'};,.])", text)  # inside a string: "#{bin}/ferrowick"
    for base, rel in named:
        if base in dirs:
            paths.add(os.path.normpath(os.path.join(dirs[base], rel)))
    return paths


class Formula(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = FORMULA.read_text()
        cls.cache = cache()

    def test_ruby_parses_it(self):
        if shutil.which("ruby") is None:
            self.skipTest("ruby is not installed")
        r = subprocess.run(["ruby", "-c", str(FORMULA)], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Syntax OK", r.stdout)

    def test_every_path_it_names_is_installed_by_the_build(self):
        paths = formula_paths(self.text)
        self.assertIn("bin/ferrowick", paths, "the formula's paths were not found")
        with tempfile.TemporaryDirectory() as tmp:
            env = dict(os.environ, DESTDIR=tmp)
            r = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", "/prefix"], env=env,
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            root = pathlib.Path(tmp) / "prefix"
            installed = {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() or p.is_symlink()}
        gzip = self.cache.get("FERROWICK_MAN_GZIP") == "ON"
        bundle = "Ferrowick.app/Contents/"
        for path in sorted(paths):
            with self.subTest(path=path):
                if path == "Ferrowick.app":
                    continue  # the bundle itself, checked by its contents
                if path.startswith(bundle):
                    self.assertIn(path[len(bundle):], {"MacOS/Ferrowick", "Info.plist"},
                                  "not a file CMake's MACOSX_BUNDLE makes")
                elif path.startswith("share/man/") and gzip:
                    self.assertIn(path + ".gz", installed)
                else:
                    self.assertIn(path, installed)

    def test_the_app_bundle_is_installed_into_its_prefix(self):
        self.assertRegex(self.text, r"-DFERROWICK_APP_DIR=#\{prefix\}\s")
        menubar = (SOURCE / "menubar/CMakeLists.txt").read_text()
        self.assertRegex(menubar, r"add_executable\(Ferrowick MACOSX_BUNDLE ")
        self.assertRegex(menubar, r"install\(TARGETS Ferrowick BUNDLE DESTINATION \$\{FERROWICK_APP_DIR\}\)")

    def test_the_plist_keys_it_reads_are_the_apps(self):
        keys = re.findall(r"read\.call\(\"(\w+)\"\)", self.text)
        self.assertIn("LSUIElement", keys)
        plist = (SOURCE / "menubar/Info.plist.in").read_text()
        for key in keys:
            with self.subTest(key=key):
                self.assertIn(f"<key>{key}</key>", plist)
        self.assertRegex(plist, r"<key>LSUIElement</key>\s*<true/>")

    def test_the_options_it_passes_are_the_builds(self):
        options = re.findall(r"-D(FERROWICK_\w+)=", self.text)
        self.assertIn("FERROWICK_APP_DIR", options)
        for name in options:
            with self.subTest(option=name):
                self.assertTrue(name in self.cache, f"{name} is no option of this build")

    def test_it_depends_on_what_the_build_and_the_tunnel_need(self):
        deps = set(re.findall(r"^\s*depends_on \"([^\"]+)\"", self.text, re.M))
        self.assertEqual(WANTED_DEPENDENCIES - deps, set())

    def test_the_source_archive_carries_its_commit(self):
        if not (SOURCE / ".git").exists():
            self.skipTest("not a git checkout")
        head = subprocess.run(["git", "-C", str(SOURCE), "rev-parse", "HEAD"], capture_output=True, text=True)
        self.assertEqual(head.returncode, 0, head.stderr)
        with tempfile.TemporaryDirectory() as tmp:
            archive = subprocess.run(["git", "-C", str(SOURCE), "archive", "--format=tar", "HEAD", "cmake"],
                                     capture_output=True)
            self.assertEqual(archive.returncode, 0, archive.stderr)
            unpack = subprocess.run(["tar", "-x", "-C", tmp], input=archive.stdout, capture_output=True)
            self.assertEqual(unpack.returncode, 0, unpack.stderr)
            # Built outside any checkout, as from the archive.
            for extra, want in (([], head.stdout.strip()), (["-DVERSION=1"], head.stdout.strip()[:7])):
                out = pathlib.Path(tmp) / "commit.cpp"
                r = subprocess.run(["cmake", f"-DSRC={tmp}", f"-DOUT={out}", *extra, "-P",
                                    f"{tmp}/cmake/commit.cmake"], capture_output=True, text=True,
                                   env=dict(os.environ, GIT_CEILING_DIRECTORIES=str(pathlib.Path(tmp).parent)))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(f'"{want}"', out.read_text())
                out.unlink()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
