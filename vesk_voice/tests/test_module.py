import unittest

import vesk_voice


class ModuleTest(unittest.TestCase):
    def test_version_and_error(self):
        self.assertEqual(vesk_voice.__version__, "2.0.0")
        self.assertTrue(issubclass(vesk_voice.VeskError, Exception))


if __name__ == "__main__":
    unittest.main()
