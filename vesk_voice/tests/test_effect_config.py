"""VeskVadSensitivity, VeskVadConfig and VeskApmConfig: defaults, 32-bit floats, copies,
static constructors and argument errors."""
import struct
import unittest

from vesk_voice import (VeskApmConfig, VeskGainControllerVersion, VeskNoiseSuppressionLevel,
                        VeskVadConfig, VeskVadSensitivity)

# "None" is a keyword, so these members are reached with getattr.
NS_NONE = getattr(VeskNoiseSuppressionLevel, "None")
GC_NONE = getattr(VeskGainControllerVersion, "None")


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


class HasFloat:
    def __float__(self):
        return 0.25


class VadSensitivityTest(unittest.TestCase):
    def test_defaults_and_f32_rounding(self):
        s = VeskVadSensitivity()
        self.assertEqual((s.attack_threshold, s.release_threshold), (f32(0.9), f32(0.8)))
        self.assertNotEqual(s.attack_threshold, 0.9)
        self.assertIs(type(s.attack_threshold), float)
        cases = [((0.5, 0.25), (0.5, 0.25)), ((1, -60), (1.0, -60.0)), ((HasFloat(), 0.1), (0.25, f32(0.1)))]
        for args, expected in cases:
            with self.subTest(args=args):
                s = VeskVadSensitivity(*args)
                self.assertEqual((s.attack_threshold, s.release_threshold), expected)
        s = VeskVadSensitivity(release_threshold=1e300)
        self.assertEqual(s.release_threshold, float("inf"))
        s.attack_threshold = 3
        self.assertEqual(s.attack_threshold, 3.0)

    def test_errors(self):
        with self.assertRaises(TypeError) as caught:
            VeskVadSensitivity("0.5")
        self.assertEqual(caught.exception.__notes__, ["while processing 'attack_threshold'"])
        with self.assertRaises(TypeError):
            VeskVadSensitivity(0.1, 0.2, 0.3)
        with self.assertRaises(TypeError):
            VeskVadSensitivity(threshold=0.3)
        s = VeskVadSensitivity()
        with self.assertRaises(TypeError):
            s.release_threshold = None
        self.assertEqual(s.release_threshold, f32(0.8))
        with self.assertRaises(AttributeError) as caught:
            del s.attack_threshold
        self.assertEqual(str(caught.exception), "property has no deleter")

    def test_docs(self):
        self.assertEqual(VeskVadSensitivity.__text_signature__,
                         "(attack_threshold=0.9, release_threshold=0.8)")
        self.assertTrue(VeskVadSensitivity.__doc__.startswith("Voice activity threshold configuration."))
        self.assertEqual(VeskVadSensitivity.attack_threshold.__doc__,
                         "Threshold for triggering voice activity detection")
        self.assertEqual(VeskVadSensitivity.release_threshold.__doc__,
                         "Threshold for releasing voice activity detection")


class VadConfigTest(unittest.TestCase):
    def thresholds(self, s):
        return None if s is None else (s.attack_threshold, s.release_threshold)

    def test_constructor_cases(self):
        default = (f32(0.9), f32(0.8))
        gate = VeskVadSensitivity(-40, -50)
        cases = [
            ((), {}, default, None),
            ((None,), {}, default, None),  # None means "default" for voice_activity here
            ((), {"voice_activity": None, "volume_gate": None}, default, None),
            ((VeskVadSensitivity(0.5, 0.4),), {}, (0.5, f32(0.4)), None),
            ((), {"volume_gate": gate}, default, (-40.0, -50.0)),
        ]
        for args, kwargs, va, vg in cases:
            with self.subTest(args=args, kwargs=kwargs):
                c = VeskVadConfig(*args, **kwargs)
                self.assertEqual(self.thresholds(c.voice_activity), va)
                self.assertEqual(self.thresholds(c.volume_gate), vg)

    def test_disabled_and_none_assignment(self):
        d = VeskVadConfig.disabled()
        self.assertIsNone(d.voice_activity)
        self.assertIsNone(d.volume_gate)
        c = VeskVadConfig()
        c.voice_activity = None
        self.assertIsNone(c.voice_activity)
        with self.assertRaises(TypeError):
            VeskVadConfig.disabled(1)
        self.assertEqual(VeskVadConfig.disabled.__text_signature__, "()")
        self.assertEqual(VeskVadConfig.disabled.__doc__.splitlines()[-1],
                         "Create a configuration that disables VAD entirely.")

    def test_getters_return_copies(self):
        s = VeskVadSensitivity(0.7, 0.6)
        c = VeskVadConfig(s)
        s.attack_threshold = 0.1  # the configuration took a copy
        self.assertEqual(c.voice_activity.attack_threshold, f32(0.7))
        got = c.voice_activity
        self.assertIsNot(got, c.voice_activity)
        got.attack_threshold = 0.2
        self.assertEqual(c.voice_activity.attack_threshold, f32(0.7))
        c.voice_activity = got
        self.assertEqual(c.voice_activity.attack_threshold, f32(0.2))

    def test_errors(self):
        for kwargs, name in [({"voice_activity": 0.5}, "voice_activity"),
                             ({"volume_gate": VeskVadConfig()}, "volume_gate")]:
            with self.subTest(name=name):
                with self.assertRaises(TypeError) as caught:
                    VeskVadConfig(**kwargs)
                self.assertEqual(caught.exception.__notes__, [f"while processing '{name}'"])
        c = VeskVadConfig()
        with self.assertRaises(TypeError):
            c.volume_gate = (1, 2)
        self.assertIsNone(c.volume_gate)
        with self.assertRaises(AttributeError):
            del c.voice_activity

    def test_docs(self):
        self.assertEqual(VeskVadConfig.__text_signature__, "(voice_activity=None, volume_gate=None)")
        self.assertTrue(VeskVadConfig.__doc__.startswith("Configuration for Voice Activity Detection effect."))
        self.assertEqual(VeskVadConfig.voice_activity.__doc__, "Voice activity sensitivity (None to disable)")
        self.assertEqual(VeskVadConfig.volume_gate.__doc__, "Volume gate sensitivity (None to disable)")


class ApmConfigTest(unittest.TestCase):
    def test_defaults(self):
        c = VeskApmConfig()
        self.assertEqual((c.echo_canceller, c.high_pass_filter, c.transient_suppressor),
                         (False, False, False))
        self.assertIs(c.noise_suppression_level, NS_NONE)
        self.assertIs(c.gain_controller_version, GC_NONE)

    def test_arguments_positional_and_keyword(self):
        c = VeskApmConfig(True, False, True, VeskNoiseSuppressionLevel.Moderate)
        self.assertEqual((c.echo_canceller, c.high_pass_filter, c.transient_suppressor),
                         (True, False, True))
        self.assertIs(c.noise_suppression_level, VeskNoiseSuppressionLevel.Moderate)
        c = VeskApmConfig(gain_controller_version=VeskGainControllerVersion.V2, high_pass_filter=True)
        self.assertIs(c.gain_controller_version, VeskGainControllerVersion.V2)
        self.assertTrue(c.high_pass_filter)
        self.assertFalse(c.echo_canceller)

    def test_with_noise_suppression(self):
        c = VeskApmConfig.with_noise_suppression(VeskNoiseSuppressionLevel.High)
        self.assertIs(c.noise_suppression_level, VeskNoiseSuppressionLevel.High)
        self.assertEqual((c.echo_canceller, c.high_pass_filter, c.transient_suppressor),
                         (False, False, False))
        self.assertIs(c.gain_controller_version, GC_NONE)
        c = VeskApmConfig.with_noise_suppression(level=VeskNoiseSuppressionLevel.Low)
        self.assertIs(c.noise_suppression_level, VeskNoiseSuppressionLevel.Low)
        with self.assertRaises(TypeError) as caught:
            VeskApmConfig.with_noise_suppression(2)
        self.assertEqual(caught.exception.__notes__, ["while processing 'level'"])
        self.assertEqual(VeskApmConfig.with_noise_suppression.__text_signature__, "(level)")

    def test_setters(self):
        c = VeskApmConfig()
        c.echo_canceller = True
        c.noise_suppression_level = VeskNoiseSuppressionLevel.VeryHigh
        c.gain_controller_version = VeskGainControllerVersion.V1
        self.assertTrue(c.echo_canceller)
        self.assertIs(c.noise_suppression_level, VeskNoiseSuppressionLevel.VeryHigh)
        self.assertIs(c.gain_controller_version, VeskGainControllerVersion.V1)
        bad = [("echo_canceller", 1), ("high_pass_filter", None), ("noise_suppression_level", 3),
               ("gain_controller_version", VeskNoiseSuppressionLevel.Low),
               ("noise_suppression_level", None)]
        for name, value in bad:
            with self.subTest(name=name, value=value):
                before = getattr(c, name)
                with self.assertRaises(TypeError):
                    setattr(c, name, value)
                self.assertIs(getattr(c, name), before)
        with self.assertRaises(AttributeError) as caught:
            del c.transient_suppressor
        self.assertEqual(str(caught.exception), "property has no deleter")

    def test_constructor_errors(self):
        cases = [({"noise_suppression_level": 3}, "noise_suppression_level"),
                 ({"echo_canceller": 1}, "echo_canceller"),
                 ({"gain_controller_version": None}, "gain_controller_version")]
        for kwargs, name in cases:
            with self.subTest(name=name):
                with self.assertRaises(TypeError) as caught:
                    VeskApmConfig(**kwargs)
                self.assertEqual(caught.exception.__notes__, [f"while processing '{name}'"])
        with self.assertRaises(TypeError):
            VeskApmConfig(False, False, False, VeskNoiseSuppressionLevel.Low,
                          VeskGainControllerVersion.V1, True)
        with self.assertRaises(TypeError):
            VeskApmConfig(noise=True)

    def test_docs(self):
        self.assertEqual(VeskApmConfig.__text_signature__,
                         "(echo_canceller=False, high_pass_filter=False, transient_suppressor=False, "
                         "noise_suppression_level=..., gain_controller_version=...)")
        self.assertTrue(VeskApmConfig.__doc__.startswith("Configuration for Audio Processing Module effect."))
        docs = {"echo_canceller": "Enable echo cancellation", "high_pass_filter": "Enable high-pass filter",
                "transient_suppressor": "Enable transient suppression",
                "noise_suppression_level": "Noise suppression level",
                "gain_controller_version": "Gain controller version"}
        for name, doc in docs.items():
            self.assertEqual(getattr(VeskApmConfig, name).__doc__, doc)


if __name__ == "__main__":
    unittest.main()
