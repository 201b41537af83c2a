"""Ordinary Python input must never take the interpreter down: sizes that cannot be held raise
MemoryError, lengths that fail raise their error, and running out of memory inside a call
raises MemoryError instead of aborting the process."""
import os
import subprocess
import sys
import textwrap
import unittest

from vesk_voice import VeskAudioEncoderConfig, VeskEncoder


class Lying:
    """A sequence whose len() is `length` while it holds `items`."""

    def __init__(self, length, items):
        self.length, self.items = length, items

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        return self.items[i]


class FailingLen(Lying):
    def __len__(self):
        raise ValueError("no length today")


class SampleSequenceTest(unittest.TestCase):
    def setUp(self):
        self.encoder = VeskEncoder(VeskAudioEncoderConfig())

    def assert_raises_noted(self, exc_type, samples):
        with self.assertRaises(exc_type) as caught:
            self.encoder.push(samples)
        self.assertEqual(caught.exception.__notes__, ["while processing 'samples'"])

    def test_lengths_that_cannot_be_held_raise_memory_error(self):
        for samples in (range(2**62), Lying(2**62, [0.0]), Lying(2**40, [])):
            with self.subTest(samples=type(samples).__name__):
                self.assert_raises_noted(MemoryError, samples)

    def test_lengths_that_fail_raise_their_error(self):
        self.assert_raises_noted(OverflowError, range(2**64))
        self.assert_raises_noted(ValueError, FailingLen(0, [0.0]))

    def test_a_wrong_but_holdable_length_takes_what_the_sequence_yields(self):
        self.encoder.push(Lying(10**6, [0.25] * 960))  # says a million, yields 960
        self.encoder.push(Lying(1, [0.25] * 960))  # says one, yields 960
        self.encoder.push(Lying(0, []))
        self.assertIsNotNone(self.encoder.pop())
        self.assertIsNotNone(self.encoder.pop())

    def test_encoder_stays_usable_after_a_refused_push(self):
        with self.assertRaises(MemoryError):
            self.encoder.push(range(2**62))
        self.encoder.push([0.25] * 960)
        self.assertIsNotNone(self.encoder.pop())


# Runs `body` in a child interpreter whose address space is capped a little above what it uses
# after building 48 MiB of text and of samples, so that every C++ copy of them fails to
# allocate.
CHILD = textwrap.dedent("""
    import array, resource, sys
    import vesk_voice
    from vesk_voice import VeskTokenGenerator, VeskEncoder, VeskAudioEncoderConfig
    generator = VeskTokenGenerator.generate()
    encoder = VeskEncoder(VeskAudioEncoderConfig())
    big = "x" * (48 << 20)
    floats = array.array("f", bytes(48 << 20))
    with open("/proc/self/status") as f:
        vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + (16 << 20), resource.RLIM_INFINITY))
    try:
        {body}
    except MemoryError:
        print("MemoryError")
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(len(generator.sign("{{}}")) > 0)
""")


class OutOfMemoryTest(unittest.TestCase):
    def run_child(self, body):
        return subprocess.run([sys.executable, "-c", CHILD.format(body=body)], env=os.environ,
                              capture_output=True, text=True, timeout=120)

    def test_out_of_memory_inside_a_call_raises_memory_error(self):
        cases = {
            "sign": "generator.sign(big)",
            "from_access_key": "VeskTokenGenerator.from_access_key(big)",
            "push": "encoder.push(floats)",
        }
        for name, body in cases.items():
            with self.subTest(call=name):
                child = self.run_child(body)
                self.assertEqual(child.returncode, 0, child.stderr[-2000:])
                self.assertEqual(child.stdout.split(), ["MemoryError", "True"])


if __name__ == "__main__":
    unittest.main()
