"""The install step of scripts/setup (scripts/install-files) against a program that runs with
the installed module while setup replaces it."""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
INSTALL = os.path.join(ROOT, "scripts", "install-files")
BUILT = os.path.join(os.environ.get("VESK_BUILD_DIR", os.path.join(ROOT, "build")),
                     "site", "vesk_voice")

# Imports the installed module, waits until the install has run, then reads every page of the
# extension's file mappings (as running its code would fault them in) and uses the module.
USER = textwrap.dedent("""
    import ctypes, sys
    import vesk_voice
    path = vesk_voice.__file__
    print("ready", flush=True)
    sys.stdin.readline()
    touched = 0
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split()
            if len(fields) < 6 or fields[5] != path or not fields[1].startswith("r"):
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            ctypes.string_at(start, end - start)
            touched += end - start
    encoder = vesk_voice.VeskEncoder(vesk_voice.VeskAudioEncoderConfig.voice_mono(48000))
    encoder.push([0.1] * 960)
    assert encoder.pop() is not None
    print("ok", touched, flush=True)
""")


class InstallFilesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vesk-install-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.site = os.path.join(self.dir, "site")
        self.new = os.path.join(self.dir, "new", "vesk_voice")
        self.installed = os.path.join(self.site, "vesk_voice")
        self.install(BUILT)  # the earlier setup's install
        self.so = [n for n in os.listdir(self.installed) if n.endswith(".so")][0]

    def install(self, source):
        subprocess.run([INSTALL, source, self.installed], check=True, timeout=60)

    def new_build(self, so_bytes):
        """A new build in which the extension's file holds `so_bytes`."""
        shutil.copytree(BUILT, self.new, ignore=shutil.ignore_patterns(self.so))
        with open(os.path.join(self.new, self.so), "wb") as f:
            f.write(so_bytes)

    def test_a_running_program_keeps_the_module_it_loaded(self):
        path = os.path.join(self.installed, self.so)
        with open(path, "rb") as f:
            old = f.read()
        # Another build, here one shorter than the part of the old file the program maps (most
        # of the file is debugging data that is never mapped).
        new = old[:64 * 1024]
        self.new_build(new)
        env = dict(os.environ, PYTHONPATH=self.site, PYTHONDONTWRITEBYTECODE="1")
        user = subprocess.Popen([sys.executable, "-c", USER], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=env)
        self.addCleanup(user.kill)
        if user.stdout.readline() != "ready\n":
            self.fail(user.communicate(timeout=60)[1])
        old_inode = os.stat(path).st_ino
        self.install(self.new)
        out, err = user.communicate("go\n", timeout=60)
        self.assertEqual(user.returncode, 0, err)
        self.assertTrue(out.startswith("ok "), out)
        self.assertGreater(int(out.split()[1]), len(new))  # pages past the new end too
        with open(path, "rb") as f:
            self.assertEqual(f.read(), new)
        self.assertNotEqual(os.stat(path).st_ino, old_inode)

    def test_files_land_complete_with_their_mode_and_nothing_else(self):
        self.new_build(b"\x7fELF another build")
        os.chmod(os.path.join(self.new, self.so), 0o755)
        # What an install for another interpreter left in the package: that one's module.
        other = "cpython-312" if sys.version_info[:2] == (3, 11) else "cpython-311"
        stale = os.path.join(self.installed, f"__init__.{other}-x86_64-linux-gnu.so")
        with open(stale, "wb") as f:
            f.write(b"\x7fELF a build for another interpreter")
        self.install(self.new)
        self.assertEqual(sorted(os.listdir(self.installed)), sorted(os.listdir(self.new)))
        for name in os.listdir(self.new):
            with self.subTest(name=name):
                a, b = os.path.join(self.new, name), os.path.join(self.installed, name)
                with open(a, "rb") as fa, open(b, "rb") as fb:
                    self.assertEqual(fa.read(), fb.read())
                self.assertEqual(os.stat(a).st_mode, os.stat(b).st_mode)
        # Unchanged files are left alone: the same file, not a fresh copy.
        inodes = {n: os.stat(os.path.join(self.installed, n)).st_ino
                  for n in os.listdir(self.installed)}
        self.install(self.new)
        self.assertEqual({n: os.stat(os.path.join(self.installed, n)).st_ino
                          for n in os.listdir(self.installed)}, inodes)


if __name__ == "__main__":
    unittest.main()
