"""The examples given what they cannot use, run as a user runs them (the file itself, through its
first lines): a file that is missing or of the wrong kind, no build to run under. Each ends with
a sentence that says what to do and exit status 1, not a traceback or the shell's "not found".
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLES = os.path.join(ROOT, "examples")


def user_env(**extra):
    """The environment without the build's variables: the examples find their build themselves."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("VESK_BUILD_DIR", "VESK_PYTHON", "VESK_TEST_SERVER")}
    env.update(extra)
    return env


class ExampleRefusalTest(unittest.TestCase):
    def assert_refused(self, run, sentence):
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertNotIn("Traceback", run.stderr)
        self.assertEqual(run.stderr.strip().splitlines(), [sentence])

    def test_a_file_it_cannot_use(self):
        readme = os.path.join(ROOT, "README.md")
        send = "name a file to send, or none for 5 MB of random bytes"
        wav = "give a 16-bit PCM WAV file, or none for speech from espeak-ng"
        cases = [
            ("socket_file.py", "/nonexistent",
             f"/nonexistent: cannot read it (No such file or directory): {send}"),
            ("socket_file.py", EXAMPLES, f"{EXAMPLES}: cannot read it (Is a directory): {send}"),
            ("lossy_channel.py", readme,
             f"{readme}: not a WAV file it can read (file does not start with RIFF id): {wav}"),
            ("lossy_channel.py", "/nonexistent",
             f"/nonexistent: cannot read it (No such file or directory): {wav}"),
        ]
        for example, given, sentence in cases:
            with self.subTest(example=example, given=given):
                run = subprocess.run([os.path.join(EXAMPLES, example), given],
                                     env=user_env(VESK_PYTHON=sys.executable),
                                     capture_output=True, text=True, timeout=60)
                self.assert_refused(run, sentence)

    def test_no_build_to_run_under(self):
        hint = ("run scripts/setup in the checkout first (it makes build/python3), or name the "
                "build folder as VESK_BUILD_DIR=/path/to/build")
        with tempfile.TemporaryDirectory() as tmp:
            # A copy with no build beside it, and the checkout's with a build folder that is not.
            shutil.copy2(os.path.join(EXAMPLES, "voice_room.py"), tmp)
            missing = os.path.join(tmp, "no-build")
            cases = [
                (["./voice_room.py"], tmp, {},
                 f"voice_room.py: no interpreter at ./../build/python3: {hint}"),
                ([os.path.join(EXAMPLES, "socket_file.py")], tmp, {"VESK_BUILD_DIR": missing},
                 f"socket_file.py: no interpreter at {missing}/python3: {hint}"),
            ]
            for command, cwd, extra, sentence in cases:
                with self.subTest(command=command, **extra):
                    run = subprocess.run(command, cwd=cwd, env=user_env(**extra),
                                         capture_output=True, text=True, timeout=60)
                    self.assert_refused(run, sentence)


if __name__ == "__main__":
    unittest.main()
