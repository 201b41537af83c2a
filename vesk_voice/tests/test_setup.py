"""The build as a new user sets it up: build/python3 with a venv's python, and the message for a
missing models folder.

The configure steps run CMake on this checkout into a folder of their own (without tests,
benchmarks or fuzz programs, so nothing is compiled).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.abspath(os.environ.get("VESK_BUILD_DIR", os.path.join(ROOT, "build")))
CMAKE = shutil.which("cmake")


def clean_env(**extra):
    """The environment of a new user's shell: no setting of this test run (the module's path,
    a sanitizer preload, the build's variables)."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "LD_PRELOAD", "VESK_BUILD_DIR", "VESK_PYTHON",
                        "VESK_TEST_SERVER", "VESK_CMAKE_ARGS", "VESK_SKIP_DEMO")}
    env.update(extra)
    return env


def model_dir():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        return re.search(r"^VESK_MODEL_DIR:PATH=(.*)$", f.read(), re.M).group(1)


class SetupTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vesk-setup-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.venv = os.path.join(self.tmp, "venv")
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", self.venv], check=True,
                       env=clean_env(), timeout=120)
        self.venv_python = os.path.join(self.venv, "bin", "python")

    def configure(self, *args):
        return subprocess.run(
            [CMAKE, "-S", ROOT, "-B", os.path.join(self.tmp, "build"), "-G", "Ninja",
             f"-DPython3_EXECUTABLE={self.venv_python}", "-DVESK_BUILD_TESTS=OFF",
             "-DVESK_BUILD_BENCHMARKS=OFF", "-DVESK_BUILD_FUZZERS=OFF", *args],
            capture_output=True, text=True, env=clean_env(), timeout=300)


class ConfigureTest(SetupTestCase):
    def test_build_python3_runs_the_venv_it_was_configured_with(self):
        run = self.configure(f"-DVESK_MODEL_DIR={model_dir()}")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        launcher = os.path.join(self.tmp, "build", "python3")
        out = subprocess.run(
            [launcher, "-c", "import sys; print(sys.prefix); print(sys.argv[1:])", "a b", "c'd"],
            capture_output=True, text=True, env=clean_env(), timeout=60, check=True).stdout
        self.assertEqual(out.splitlines(), [self.venv, "['a b', \"c'd\"]"])

    def test_a_missing_models_folder_names_the_setting_as_setup_takes_it(self):
        empty = os.path.join(self.tmp, "no-models")
        os.mkdir(empty)
        run = self.configure(f"-DVESK_MODEL_DIR={empty}")
        self.assertNotEqual(run.returncode, 0)
        message = " ".join(run.stderr.split())  # CMake wraps its messages
        self.assertIn(f"{empty}/", message)
        self.assertIn('VESK_CMAKE_ARGS="-DVESK_MODEL_DIR=/path/to/models" scripts/setup', message)


if __name__ == "__main__":
    unittest.main()
