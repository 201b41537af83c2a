"""VeskViConfig and the voice isolation effect in a VeskPipeline."""
import json
import math
import unittest

from vesk_voice import (VeskAudioEncoderConfig, VeskEffectType, VeskEncoder, VeskError,
                        VeskViConfig)


def new_pipeline():
    return VeskEncoder(VeskAudioEncoderConfig()).pipeline


class ViConfigTest(unittest.TestCase):
    def test_defaults_and_fields(self):
        c = VeskViConfig()
        self.assertIs(c.enabled, True)
        self.assertEqual(c.attenuation_limit_db, 100.0)
        c = VeskViConfig(attenuation_limit_db=-5)
        self.assertEqual(c.attenuation_limit_db, -5.0)
        c.enabled = False
        c.attenuation_limit_db = 0.1
        self.assertIs(c.enabled, False)
        self.assertEqual(c.attenuation_limit_db, 0.10000000149011612)  # 32-bit
        self.assertEqual(VeskViConfig.__text_signature__,
                         "(enabled=True, attenuation_limit_db=100.0)")

    def test_argument_errors(self):
        cases = [
            (lambda: VeskViConfig(enabled=1), "enabled"),
            (lambda: VeskViConfig(attenuation_limit_db="6"), "attenuation_limit_db"),
            (lambda: VeskViConfig(attenuation_limit_db=None), "attenuation_limit_db"),
        ]
        for call, name in cases:
            with self.subTest(name=name):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertEqual(caught.exception.__notes__, [f"while processing '{name}'"])
        with self.assertRaises(TypeError):
            VeskViConfig(strength=3)
        with self.assertRaises(AttributeError):
            del VeskViConfig().enabled


class ViEffectTest(unittest.TestCase):
    def test_insert_reconfigure_and_dump(self):
        pipeline = new_pipeline()
        config = VeskViConfig(enabled=False, attenuation_limit_db=math.inf)
        effect_id = pipeline.insert_vi(0, config)
        self.assertIsInstance(effect_id, int)
        self.assertIs(pipeline.get_effect_type(effect_id), VeskEffectType.Vi)
        self.assertEqual(json.loads(pipeline.dump()), [
            {"attenuation_limit_db": None, "enabled": False, "failed": False, "type": "vi"}])
        config.enabled = True  # a copy was taken: nothing changes until passed again
        self.assertFalse(json.loads(pipeline.dump())[0]["enabled"])
        config.attenuation_limit_db = 12.5
        pipeline.set_vi_config(effect_id, config)
        self.assertEqual(pipeline.dump(),
                         '[{"attenuation_limit_db":12.5,"enabled":true,"failed":false,'
                         '"type":"vi"}]')

    def test_errors(self):
        pipeline = new_pipeline()
        with self.assertRaises(VeskError) as caught:
            pipeline.insert_vi(1, VeskViConfig())
        self.assertEqual(caught.exception.args, ("index 1 out of bounds for index (max: 0)",))
        with self.assertRaises(VeskError) as caught:
            pipeline.set_vi_config(77, VeskViConfig())
        self.assertEqual(caught.exception.args, ("effect with id 77 not found",))
        with self.assertRaises(TypeError) as caught:
            pipeline.insert_vi(0, {"enabled": True})
        self.assertEqual(caught.exception.__notes__, ["while processing 'config'"])
        self.assertEqual(pipeline.effect_count, 0)

    def test_encoder_runs_through_the_effect(self):
        encoder = VeskEncoder(VeskAudioEncoderConfig())
        encoder.pipeline.insert_vi(0, VeskViConfig())
        tone = [0.3 * math.sin(2 * math.pi * 220 * i / 48000) for i in range(48000)]
        encoder.push(tone)
        popped = 0
        while encoder.pop() is not None:
            popped += 1
        self.assertGreater(popped, 10)


if __name__ == "__main__":
    unittest.main()
