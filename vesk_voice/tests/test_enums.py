import operator
import unittest

import vesk_voice
from vesk_voice import (VeskCryptoPeerStatus, VeskEffectType, VeskGainControllerVersion,
                        VeskNoiseSuppressionLevel, VeskSocketType)

MEMBERS = {
    VeskEffectType: [("Vad", 0), ("Apm", 1), ("Vi", 2), ("Custom", 3)],
    VeskNoiseSuppressionLevel: [("None", 0), ("Low", 1), ("Moderate", 2), ("High", 3), ("VeryHigh", 4)],
    VeskGainControllerVersion: [("None", 0), ("V1", 1), ("V2", 2)],
    VeskSocketType: [("Reliable", 0), ("Unreliable", 1)],
    VeskCryptoPeerStatus: [("PasswordMismatch", -1), ("Unknown", 0), ("Unencrypted", 1), ("Encrypted", 2)],
}


class EnumTest(unittest.TestCase):
    def test_members_values_and_reprs(self):
        for cls, members in MEMBERS.items():
            for name, value in members:
                with self.subTest(member=f"{cls.__name__}.{name}"):
                    m = getattr(cls, name)
                    self.assertIs(type(m), cls)
                    self.assertEqual(int(m), value)
                    self.assertEqual(repr(m), f"{cls.__name__}.{name}")
                    self.assertEqual(str(m), f"{cls.__name__}.{name}")
                    self.assertIs(getattr(cls, name), m)
                    self.assertTrue(m)
            names = [n for n in vars(cls) if isinstance(vars(cls)[n], cls)]
            self.assertEqual(names, [n for n, _ in members])

    def test_docstrings(self):
        self.assertEqual(VeskEffectType.__doc__, "Type of an effect in the pipeline.")
        self.assertEqual(VeskNoiseSuppressionLevel.__doc__,
                         "Noise suppression level for APM. `None` disables noise suppression.")
        self.assertEqual(VeskGainControllerVersion.__doc__,
                         "Gain controller version for APM. `None` disables automatic gain control.")
        self.assertEqual(VeskSocketType.__doc__, "Delivery guarantee of a socket.")
        self.assertEqual(VeskCryptoPeerStatus.__doc__,
                         "Encryption status of a peer in an encrypted room.\n\n"
                         "Use this to determine whether communication with a specific peer is secure.")

    def test_equality(self):
        class Idx:
            def __index__(self):
                return 1
        apm = VeskEffectType.Apm
        equal = [(apm, 1), (1, apm), (apm, True), (apm, Idx()), (apm, VeskEffectType.Apm),
                 (VeskCryptoPeerStatus.PasswordMismatch, -1)]
        unequal = [(apm, 1.0), (apm, 2), (apm, "1"), (apm, None), (apm, 2**64 + 1), (apm, -2**70),
                   (VeskSocketType.Reliable, VeskEffectType.Vad), (apm, VeskEffectType.Vi)]
        for a, b in equal:
            with self.subTest(a=a, b=b):
                self.assertTrue(a == b)
                self.assertFalse(a != b)
        for a, b in unequal:
            with self.subTest(a=a, b=b):
                self.assertFalse(a == b)
                self.assertTrue(a != b)

    def test_refused_operations(self):
        vad = VeskEffectType.Vad
        for op in (lambda: vad < VeskEffectType.Apm, lambda: vad >= 0, lambda: hash(vad),
                   lambda: {vad}, lambda: operator.index(vad), lambda: VeskEffectType(),
                   lambda: VeskEffectType(0), lambda: vad + 1):
            with self.assertRaises(TypeError):
                op()

    def test_classes_are_registered_in_the_module(self):
        for cls in MEMBERS:
            self.assertIs(getattr(vesk_voice, cls.__name__), cls)


if __name__ == "__main__":
    unittest.main()
