"""The build as a new user sets it up: a checkout with nothing beside it finds its models,
build/python3 with a venv's python, the message for a missing models folder, and the command
scripts/setup ends with when the build is elsewhere.

The configure steps run CMake on a copy of this checkout into a folder of their own (without
tests, benchmarks or fuzz programs, so nothing is compiled). The setup step runs scripts/setup
from a copy of its files on a build tree that is already complete: an empty CMake project with
the module and the room server of this build, so that setup has nothing to configure or compile.
"""
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.abspath(os.environ.get("VESK_BUILD_DIR", os.path.join(ROOT, "build")))
CMAKE = shutil.which("cmake")
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")


def clean_env(**extra):
    """The environment of a new user's shell: no setting of this test run (the module's path,
    a sanitizer preload, the build's variables)."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "LD_PRELOAD", "VESK_BUILD_DIR", "VESK_PYTHON",
                        "VESK_TEST_SERVER", "VESK_CMAKE_ARGS", "VESK_SKIP_DEMO")}
    env.update(extra)
    return env


def cached(build, name):
    """The value of the CMake setting `name` in the tree `build`."""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        return re.search(rf"^{name}:[A-Z]+=(.*)$", f.read(), re.M).group(1)


class SetupTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vesk-setup-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.venv = os.path.join(self.tmp, "venv")
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", self.venv], check=True,
                       env=clean_env(), timeout=120)
        self.venv_python = os.path.join(self.venv, "bin", "python")

    def configure(self, *args):
        # A first configure checks every dependency, which takes minutes on a busy machine.
        return subprocess.run(
            [CMAKE, "-S", self.checkout, "-B", os.path.join(self.tmp, "build"), "-G", "Ninja",
             f"-DPython3_EXECUTABLE={self.venv_python}", "-DVESK_BUILD_TESTS=OFF",
             "-DVESK_BUILD_BENCHMARKS=OFF", "-DVESK_BUILD_FUZZERS=OFF", *args],
            capture_output=True, text=True, env=clean_env(), timeout=900)


class ConfigureTest(SetupTestCase):
    def setUp(self):
        super().setUp()
        # The checkout as a clone of it stands, alone in a folder: nothing beside it.
        self.checkout = os.path.join(self.tmp, "alone", "vesk_voice")
        shutil.copytree(ROOT, self.checkout, symlinks=True, ignore=shutil.ignore_patterns(
            ".git", "build", "build-*", "__pycache__"))

    def test_a_venvs_build_with_its_own_models_then_a_missing_models_folder(self):
        # The tree held the module built for another interpreter (its package as setup installs
        # it, and the module itself); this venv's stays.
        build = os.path.join(self.tmp, "build")
        other = "cpython-312" if sys.version_info[:2] == (3, 11) else "cpython-311"
        package = os.path.join("site", "vesk_voice")
        modules = {os.path.join(package, f"__init__.{other}-x86_64-linux-gnu.so"): False,
                   os.path.join("python", f"vesk_voice.{other}-x86_64-linux-gnu.so"): False,
                   os.path.join(package, "__init__" + EXT_SUFFIX): True}
        for path in modules:
            os.makedirs(os.path.dirname(os.path.join(build, path)), exist_ok=True)
            open(os.path.join(build, path), "wb").close()
        # One tree: configured again, it takes the dependency checks from its cache.
        run = self.configure()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(cached(build, "VESK_MODEL_DIR"), os.path.join(self.checkout, "models"))
        self.assertEqual({path: os.path.exists(os.path.join(build, path)) for path in modules},
                         modules)
        launcher = os.path.join(self.tmp, "build", "python3")
        out = subprocess.run(
            [launcher, "-c", "import sys; print(sys.prefix); print(sys.argv[1:])", "a b", "c'd"],
            capture_output=True, text=True, env=clean_env(), timeout=60, check=True).stdout
        self.assertEqual(out.splitlines(), [self.venv, "['a b', \"c'd\"]"])

        # The models folder named wrongly: the message names the setting as setup takes it.
        empty = os.path.join(self.tmp, "no-models")
        os.mkdir(empty)
        run = self.configure(f"-DVESK_MODEL_DIR={empty}")
        self.assertNotEqual(run.returncode, 0)
        message = " ".join(run.stderr.split())  # CMake wraps its messages
        self.assertIn(f"{empty}/", message)
        self.assertIn('VESK_CMAKE_ARGS="-DVESK_MODEL_DIR=/path/to/models" scripts/setup', message)


class SetupTailTest(SetupTestCase):
    def setUp(self):
        super().setUp()
        # A checkout of setup's own files, without a build/ of its own.
        self.checkout = os.path.join(self.tmp, "checkout")
        os.makedirs(os.path.join(self.checkout, "scripts"))
        for name in ("setup", "install-files"):
            shutil.copy2(os.path.join(ROOT, "scripts", name),
                         os.path.join(self.checkout, "scripts", name))
        shutil.copytree(os.path.join(ROOT, "examples"), os.path.join(self.checkout, "examples"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        # Setup asks dpkg-query whether the packages are there; this test installs none, and a
        # configure step here would mean setup took the tree for a new one.
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        self.tool("dpkg-query", 'echo "install ok installed"')
        self.tool("cmake", f'[ "$1" = --build ] || {{ echo "configure: $*" >&2; exit 1; }}\n'
                           f'exec {CMAKE} "$@"')

    def tool(self, name, body, where=None):
        path = os.path.join(where or self.bin, name)
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\n{body}\n")
        os.chmod(path, 0o755)

    def complete_build(self, build):
        """A build tree in `build` that setup finds complete for the venv's python."""
        empty = os.path.join(self.tmp, "empty-project")
        os.makedirs(empty, exist_ok=True)
        with open(os.path.join(empty, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.25)\nproject(empty NONE)\n")
        subprocess.run([CMAKE, "-S", empty, "-B", build, "-G", "Ninja"], check=True,
                       capture_output=True, env=clean_env(), timeout=120)
        with open(os.path.join(build, ".vesk-setup-args"), "w") as f:
            f.write(f"-DPython3_EXECUTABLE={self.venv_python}\n")
        for part in ("site", "python"):
            os.symlink(os.path.join(BUILD, part), os.path.join(build, part))
        server = os.path.join("testing", "voice_server", "vesk-test-server")
        os.makedirs(os.path.dirname(os.path.join(build, server)))
        os.symlink(os.path.join(BUILD, server), os.path.join(build, server))
        pyright = os.path.join(build, "tools", "node_modules", ".bin")
        os.makedirs(pyright)
        self.tool("pyright", "exit 0", pyright)

    def setup(self, python, **env):
        """scripts/setup run from the folder that holds the venv, with `python` as VESK_PYTHON."""
        env = clean_env(VESK_PYTHON=python, VESK_SKIP_DEMO="1",
                        PATH=self.bin + os.pathsep + os.environ["PATH"], **env)
        return subprocess.run([os.path.join(self.checkout, "scripts", "setup")], cwd=self.tmp,
                              capture_output=True, text=True, env=env, timeout=300)

    def test_the_closing_command_runs_the_demo_wherever_the_build_is(self):
        # The venv's python also as the README writes it, from the folder that holds the venv:
        # a relative path, which CMake passes over for an interpreter of its own.
        relative = os.path.join("venv", "bin", "python")
        cases = [("a build elsewhere", os.path.join(self.tmp, "elsewhere"), True,
                  self.venv_python),
                 ("the checkout's build/", os.path.join(self.checkout, "build"), False,
                  self.venv_python),
                 ("a venv's python named relatively", os.path.join(self.tmp, "relative"), True,
                  relative)]
        for what, build, named, python in cases:
            with self.subTest(what):
                self.complete_build(build)
                run = self.setup(python, **({"VESK_BUILD_DIR": build} if named else {}))
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                last = run.stdout.splitlines()[-1]
                demo = os.path.join(self.checkout, "examples", "voice_room.py")
                expected = f"{self.venv_python} {demo}"
                if named:
                    expected = f"VESK_BUILD_DIR={build} {expected}"
                self.assertEqual(last, f"setup: run the demo with: {expected}")
                # As a user pastes it, in a shell of their own: the module comes from the venv.
                run = subprocess.run(["bash", "-c", last.split(": ", 2)[2]], cwd=self.tmp,
                                     capture_output=True, text=True, env=clean_env(),
                                     timeout=120)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertIn("OK: Bob heard Alice", run.stdout)

    def test_an_interpreter_that_is_not_there_is_refused_with_a_sentence(self):
        for given in (os.path.join("venv", "bin", "pyhton"), "python3.0", "/no/such/python3"):
            with self.subTest(given):
                run = self.setup(given)
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                self.assertEqual(
                    run.stderr,
                    f"setup: VESK_PYTHON={given} is no interpreter that runs here: name a "
                    "python3.X by its path, e.g. VESK_PYTHON=/usr/bin/python3.11, or a venv's "
                    'as VESK_PYTHON="$PWD/venv/bin/python"\n')


if __name__ == "__main__":
    unittest.main()
