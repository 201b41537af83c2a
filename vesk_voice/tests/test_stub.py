"""The type stub's docstrings are the module's own (see stub_docs.py to list or rewrite them),
and its public names are the module's."""
import ast
import unittest

import vesk_voice

import stub_docs


class StubDocstringsTest(unittest.TestCase):
    def test_stub_docstrings_match_the_module(self):
        problems = stub_docs.differences()
        self.assertEqual(problems, [], "\n" + "\n".join(problems) +
                         "\n(PYTHONPATH=build/python build/python3 vesk_voice/tests/stub_docs.py "
                         "--write updates the stub)")

    def test_recorded_texts_cover_constructors_and_member_descriptions(self):
        recorded = stub_docs.recorded_docs()
        self.assertTrue(recorded["VeskEncoder.__init__"].startswith(
            "Create a new encoder with the given configuration."))
        self.assertEqual(recorded["VeskSocketType.Reliable"],
                         "Ordered and retransmitted, carried over a QUIC stream")


class StubNamesTest(unittest.TestCase):
    def test_stub_all_is_the_modules_and_each_name_is_declared(self):
        with open(stub_docs.STUB) as f:
            tree = ast.parse(f.read())
        declared = {}
        for node in tree.body:
            if isinstance(node, ast.ClassDef):
                declared[node.name] = node
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                declared[node.target.id] = node
            elif isinstance(node, ast.Assign):
                for target in node.targets:
                    if isinstance(target, ast.Name):
                        declared[target.id] = node
        self.assertIn("__all__", declared)
        stub_all = ast.literal_eval(declared["__all__"].value)
        self.assertEqual(stub_all, vesk_voice.__all__)
        self.assertEqual([name for name in stub_all if name not in declared], [])


class PoolExitTest(unittest.IsolatedAsyncioTestCase):
    async def test_aexit_resolves_to_false_as_the_stub_types_it(self):
        # The stub's Literal[False] tells type checkers that the block never swallows.
        pool = vesk_voice.VeskConnectionPool()
        self.assertIs(await pool.__aexit__(None, None, None), False)
        with self.assertRaises(KeyError):
            async with vesk_voice.VeskConnectionPool():
                raise KeyError("inside")


if __name__ == "__main__":
    unittest.main()
