"""The type stub's docstrings are the module's own (see stub_docs.py to list or rewrite them)."""
import unittest

import stub_docs


class StubDocstringsTest(unittest.TestCase):
    def test_stub_docstrings_match_the_module(self):
        problems = stub_docs.differences()
        self.assertEqual(problems, [], "\n" + "\n".join(problems) +
                         "\n(python3 vesk_voice/tests/stub_docs.py --write updates the stub)")

    def test_recorded_texts_cover_constructors_and_member_descriptions(self):
        recorded = stub_docs.recorded_docs()
        self.assertTrue(recorded["VeskEncoder.__init__"].startswith(
            "Create a new encoder with the given configuration."))
        self.assertEqual(recorded["VeskSocketType.Reliable"],
                         "Ordered and retransmitted, carried over a QUIC stream")


if __name__ == "__main__":
    unittest.main()
