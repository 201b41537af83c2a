import ctypes
import itertools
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

    def test_module_declares_that_it_needs_the_gil(self):
        # Read from the module definition itself: only a free-threaded interpreter acts on it.
        class Slot(ctypes.Structure):
            _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]

        class ModuleDef(ctypes.Structure):
            _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),
                        ("m_init", ctypes.c_void_p), ("m_index", ctypes.c_ssize_t),
                        ("m_copy", ctypes.c_void_p), ("m_name", ctypes.c_char_p),
                        ("m_doc", ctypes.c_char_p), ("m_size", ctypes.c_ssize_t),
                        ("m_methods", ctypes.c_void_p), ("m_slots", ctypes.POINTER(Slot))]
        init = ctypes.PyDLL(vesk_voice.__file__).PyInit_vesk_voice
        init.restype = ctypes.POINTER(ModuleDef)
        definition = init().contents
        self.assertEqual(definition.m_name, b"vesk_voice")
        slots = {}
        for i in itertools.count():
            if definition.m_slots[i].slot == 0:
                break
            slots[definition.m_slots[i].slot] = definition.m_slots[i].value
        py_mod_gil, py_mod_gil_used = 4, None  # Py_MOD_GIL_USED is a null pointer
        self.assertIn(py_mod_gil, slots)
        self.assertEqual(slots[py_mod_gil], py_mod_gil_used)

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
