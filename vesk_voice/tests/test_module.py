import os
import subprocess
import sys
import unittest

import vesk_voice

# The fixed order of the classes; those not built yet are simply absent from the module.
CLASS_ORDER = [
    "VeskConnectionPool", "VeskRoom", "VeskConnectionStats", "VeskDatagram",
    "VeskDatagramStream", "VeskRpcStream", "VeskSocket", "VeskSocketInfo", "VeskSocketMessage",
    "VeskSocketStream", "VeskSocketType", "VeskEncoder", "VeskDecoder", "VeskAudioEncoderConfig",
    "VeskAudioDecoderConfig", "VeskPosition", "VeskPipeline", "VeskVadConfig",
    "VeskVadSensitivity", "VeskApmConfig", "VeskNoiseSuppressionLevel",
    "VeskGainControllerVersion", "VeskViConfig", "VeskEffectType", "VeskTokenGenerator",
    "VeskCipher", "VeskCryptoPeerStatus",
]
BUILT = ["VeskSocketType", "VeskEncoder", "VeskAudioEncoderConfig", "VeskPipeline",
         "VeskNoiseSuppressionLevel", "VeskGainControllerVersion", "VeskViConfig",
         "VeskEffectType", "VeskTokenGenerator", "VeskCryptoPeerStatus"]


def classes():
    return [getattr(vesk_voice, n) for n in vesk_voice.__all__ if n in CLASS_ORDER]


class ModuleTest(unittest.TestCase):
    def test_all_lists_names_in_fixed_order(self):
        present = set(vesk_voice.__all__)
        self.assertTrue(set(BUILT) <= present)
        expected = ["VeskError"] + [n for n in CLASS_ORDER if n in present] + ["__version__"]
        self.assertEqual(vesk_voice.__all__, expected)
        public = {n for n in dir(vesk_voice) if not n.startswith("__")}
        self.assertEqual(public, present - {"__version__"})

    def test_version(self):
        self.assertEqual(vesk_voice.__version__, "2.0.0")

    def test_error_type(self):
        err = vesk_voice.VeskError
        self.assertEqual((err.__name__, err.__module__, err.__doc__), ("PyVeskError", "vesk_voice", ""))
        self.assertEqual(err.__bases__, (Exception,))

    def test_docstring(self):
        doc = vesk_voice.__doc__
        self.assertTrue(doc.startswith("VESK Python module.\n\nProvides Python bindings for VESK voice chat SDK, including:\n"
                                       "- Room connections and networking\n"))
        self.assertIn("\nExample:\n    ```python\n    import asyncio\n", doc)
        self.assertIn("VeskTokenGenerator.generate()", doc)

    def test_classes_are_final_builtins_without_dict(self):
        for cls in classes():
            with self.subTest(cls=cls.__name__):
                self.assertEqual(cls.__module__, "builtins")
                self.assertEqual(cls.__bases__, (object,))
                with self.assertRaisesRegex(TypeError, "is not an acceptable base type"):
                    type("Sub", (cls,), {})
                self.assertNotIn("__dict__", cls.__dict__)
                self.assertNotIn("__weakref__", dir(cls))

    def test_reimport_reuses_the_type_objects(self):
        first = sys.modules.pop("vesk_voice")
        try:
            import vesk_voice as second
            self.assertIsNot(second, first)
            for name in second.__all__[:-1]:
                self.assertIs(getattr(second, name), getattr(first, name), name)
            self.assertEqual(second.__all__, first.__all__)
        finally:
            sys.modules["vesk_voice"] = first

    def test_import_starts_no_thread(self):
        code = ("import os\n"
                "before = len(os.listdir('/proc/self/task'))\n"
                "import vesk_voice\n"
                "print(before, len(os.listdir('/proc/self/task')))\n")
        out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                             text=True, env=os.environ, timeout=60).stdout.split()
        self.assertEqual(out[0], out[1])


if __name__ == "__main__":
    unittest.main()
