"""VeskPipeline: the chain handle's lookups, moves, removal and dump, and their errors."""
import gc
import threading
import unittest

import json
import math

from vesk_voice import (VeskApmConfig, VeskAudioEncoderConfig, VeskEffectType, VeskEncoder,
                        VeskError, VeskGainControllerVersion, VeskNoiseSuppressionLevel,
                        VeskPipeline, VeskVadConfig, VeskVadSensitivity)


def new_pipeline():
    return VeskEncoder(VeskAudioEncoderConfig()).pipeline


class PipelineTest(unittest.TestCase):
    def test_has_no_constructor(self):
        with self.assertRaises(TypeError):
            VeskPipeline()

    def test_empty_chain(self):
        pipeline = new_pipeline()
        self.assertEqual(pipeline.effect_count, 0)
        self.assertEqual(pipeline.dump(), "[]")

    def test_errors_of_an_empty_chain(self):
        pipeline = new_pipeline()
        cases = [
            (lambda: pipeline.get_effect_id(0), "index 0 out of bounds for index (max: 0)"),
            (lambda: pipeline.get_effect_id(index=2**64 - 1),
             "index 18446744073709551615 out of bounds for index (max: 0)"),
            (lambda: pipeline.get_effect_index(5), "effect with id 5 not found"),
            (lambda: pipeline.get_effect_type(effect_id=7), "effect with id 7 not found"),
            (lambda: pipeline.remove_effect(9), "effect with id 9 not found"),
            # The new index is checked before the id is looked for.
            (lambda: pipeline.move_effect(5, 1), "index 1 out of bounds for new_index (max: 0)"),
            (lambda: pipeline.move_effect(5, 0), "effect with id 5 not found"),
        ]
        for call, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(VeskError) as caught:
                    call()
                self.assertEqual(caught.exception.args, (text,))
        self.assertEqual(pipeline.effect_count, 0)

    def test_argument_errors(self):
        pipeline = new_pipeline()
        cases = [
            (OverflowError, lambda: pipeline.get_effect_id(-1), "index"),
            (OverflowError, lambda: pipeline.get_effect_index(2**32), "effect_id"),
            (OverflowError, lambda: pipeline.move_effect(1, 2**64), "new_index"),
            (TypeError, lambda: pipeline.remove_effect("1"), "effect_id"),
            (TypeError, lambda: pipeline.get_effect_type(1.0), "effect_id"),
        ]
        for exc, call, name in cases:
            with self.subTest(name=name):
                with self.assertRaises(exc) as caught:
                    call()
                self.assertEqual(caught.exception.__notes__, [f"while processing '{name}'"])
        with self.assertRaises(TypeError) as caught:
            pipeline.dump(1)
        self.assertEqual(str(caught.exception),
                         "VeskPipeline.dump() takes 0 positional arguments but 1 was given")
        with self.assertRaises(TypeError) as caught:
            pipeline.move_effect(1)
        self.assertEqual(str(caught.exception),
                         "VeskPipeline.move_effect() missing 1 required positional argument: 'new_index'")

    def test_usable_from_any_thread(self):
        pipeline = new_pipeline()
        results = []
        worker = threading.Thread(target=lambda: results.append((pipeline.effect_count, pipeline.dump())))
        worker.start()
        worker.join()
        self.assertEqual(results, [(0, "[]")])

    def test_handle_keeps_the_chain_after_the_encoder_is_gone(self):
        pipeline = new_pipeline()
        gc.collect()
        self.assertEqual(pipeline.effect_count, 0)
        with self.assertRaises(VeskError):
            pipeline.get_effect_id(0)

    def test_signatures_and_docstrings(self):
        cases = {
            "insert_vad": ("($self, index, config)", "Insert a VAD effect at the specified index."),
            "insert_apm": ("($self, index, playback_sample_rate, playback_stereo, config)",
                           "Insert an APM effect at the specified index."),
            "update_apm_playback": ("($self, effect_id, samples, delay_ms)",
                                    "Feed playback audio into an APM effect for echo cancellation."),
            "set_vad_config": ("($self, effect_id, config)", "Replace the configuration of a VAD effect."),
            "set_apm_config": ("($self, effect_id, config)",
                               "Replace the configuration of an APM effect."),
            "get_effect_type": ("($self, effect_id)", "Get the type of an effect."),
            "remove_effect": ("($self, effect_id)", "Remove an effect from the pipeline."),
            "move_effect": ("($self, effect_id, new_index)",
                            "Move an effect to a new position in the pipeline."),
            "get_effect_id": ("($self, index)", "Get the effect ID at a given index."),
            "get_effect_index": ("($self, effect_id)", "Get the index of an effect by its ID."),
            "dump": ("($self)", "Dump the pipeline configuration as a JSON string."),
        }
        for name, (signature, first_line) in cases.items():
            with self.subTest(method=name):
                method = getattr(VeskPipeline, name)
                self.assertEqual(method.__text_signature__, signature)
                self.assertEqual(method.__doc__.split("\n")[0], first_line)
        self.assertEqual(VeskPipeline.effect_count.__doc__, "Get the number of effects in the pipeline.")
        self.assertTrue(VeskPipeline.__doc__.startswith("VESK audio processing pipeline."))
        self.assertEqual(VeskPipeline.__module__, "builtins")
        with self.assertRaises(TypeError):
            type("Sub", (VeskPipeline,), {})


class EffectTest(unittest.TestCase):
    """Inserting, configuring and feeding the voice activity and audio processing effects."""

    def test_inserts_are_shared_between_handles(self):
        encoder = VeskEncoder(VeskAudioEncoderConfig())
        a, b = encoder.pipeline, encoder.pipeline
        self.assertIsNot(a, b)
        vad = a.insert_vad(0, VeskVadConfig())
        apm = b.insert_apm(index=1, playback_sample_rate=48000, playback_stereo=False,
                           config=VeskApmConfig())
        self.assertIsInstance(vad, int)
        self.assertTrue(0 < vad < 2**31 and 0 < apm < 2**31)
        self.assertEqual(b.effect_count, 2)
        self.assertEqual((b.get_effect_index(vad), a.get_effect_index(apm)), (0, 1))
        self.assertIs(a.get_effect_type(vad), VeskEffectType.Vad)
        self.assertIs(b.get_effect_type(apm), VeskEffectType.Apm)

    def test_dump_with_both_effects(self):
        pipeline = new_pipeline()
        pipeline.insert_vad(0, VeskVadConfig(volume_gate=VeskVadSensitivity(-40, -50)))
        pipeline.insert_apm(1, 44100, True, VeskApmConfig(
            echo_canceller=True, noise_suppression_level=VeskNoiseSuppressionLevel.Low,
            gain_controller_version=VeskGainControllerVersion.V2))
        text = pipeline.dump()
        self.assertNotIn(" ", text)
        self.assertEqual(json.loads(text), [
            {"buffer_size": 0, "type": "vad",
             "voice_activity": {"attack_threshold": 0.8999999761581421,
                                "release_threshold": 0.800000011920929},
             "volume_gate": {"attack_threshold": -40.0, "release_threshold": -50.0}},
            {"config": {"capture_level_adjustment_enabled": False, "echo_canceller_enabled": True,
                        "gain_controller_version": "V2", "high_pass_filter_enabled": False,
                        "noise_suppression_level": "Low", "pre_amplifier_enabled": False,
                        "transient_suppression_enabled": False,
                        "voice_activity_detection_mode": None},
             "sample_rate": 44100, "stereo": True, "type": "apm"},
        ])
        self.assertTrue(text.startswith('[{"buffer_size":0,"type":"vad","voice_activity":'))

    def test_insert_index_rule(self):
        pipeline = new_pipeline()
        first = pipeline.insert_vad(0, VeskVadConfig.disabled())
        second = pipeline.insert_vad(1, VeskVadConfig.disabled())  # the count appends
        with self.assertRaises(VeskError) as caught:
            pipeline.insert_vad(3, VeskVadConfig())
        self.assertEqual(caught.exception.args, ("index 3 out of bounds for index (max: 2)",))
        with self.assertRaises(VeskError) as caught:
            pipeline.insert_apm(5, 48000, False, VeskApmConfig())
        self.assertEqual(caught.exception.args, ("index 5 out of bounds for index (max: 2)",))
        self.assertEqual([pipeline.get_effect_id(0), pipeline.get_effect_id(1)], [first, second])
        third = pipeline.insert_apm(0, 48000, False, VeskApmConfig())
        self.assertEqual(pipeline.get_effect_id(0), third)

    def test_config_is_copied_at_the_call(self):
        pipeline = new_pipeline()
        config = VeskVadConfig.disabled()
        vad = pipeline.insert_vad(0, config)
        config.volume_gate = VeskVadSensitivity(-10, -20)
        self.assertIsNone(json.loads(pipeline.dump())[0]["volume_gate"])
        pipeline.set_vad_config(vad, config)
        self.assertEqual(json.loads(pipeline.dump())[0]["volume_gate"],
                         {"attack_threshold": -10.0, "release_threshold": -20.0})
        apm = pipeline.insert_apm(1, 48000, False, VeskApmConfig())
        pipeline.set_apm_config(apm, VeskApmConfig(high_pass_filter=True,
                                                   gain_controller_version=VeskGainControllerVersion.V1))
        cfg = json.loads(pipeline.dump())[1]["config"]
        self.assertEqual((cfg["high_pass_filter_enabled"], cfg["gain_controller_version"]), (True, "V1"))

    def test_kind_and_lookup_errors(self):
        pipeline = new_pipeline()
        vad = pipeline.insert_vad(0, VeskVadConfig())
        apm = pipeline.insert_apm(1, 48000, False, VeskApmConfig())
        missing = next(i for i in range(1, 100) if i not in (vad, apm))
        cases = [
            (lambda: pipeline.set_vad_config(apm, VeskVadConfig()), "effect is not of type Vad"),
            (lambda: pipeline.set_apm_config(vad, VeskApmConfig()), "effect is not of type Apm"),
            (lambda: pipeline.update_apm_playback(vad, [0.0] * 960, 0), "effect is not of type Apm"),
            (lambda: pipeline.set_vad_config(missing, VeskVadConfig()), f"effect with id {missing} not found"),
            (lambda: pipeline.set_apm_config(missing, VeskApmConfig()), f"effect with id {missing} not found"),
            (lambda: pipeline.update_apm_playback(missing, [], 0), f"effect with id {missing} not found"),
        ]
        for call, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(VeskError) as caught:
                    call()
                self.assertEqual(caught.exception.args, (text,))
        # The failed calls changed nothing.
        self.assertEqual(json.loads(pipeline.dump())[0]["voice_activity"]["attack_threshold"],
                         0.8999999761581421)

    def test_argument_errors(self):
        pipeline = new_pipeline()
        apm = pipeline.insert_apm(0, 48000, False, VeskApmConfig())
        cases = [
            (TypeError, lambda: pipeline.insert_vad(0, VeskApmConfig()), "config"),
            (TypeError, lambda: pipeline.insert_apm(0, 48000, False, VeskVadConfig()), "config"),
            (TypeError, lambda: pipeline.insert_apm(0, 48000, 1, VeskApmConfig()), "playback_stereo"),
            (OverflowError, lambda: pipeline.insert_apm(0, -1, False, VeskApmConfig()),
             "playback_sample_rate"),
            (OverflowError, lambda: pipeline.insert_vad(-1, VeskVadConfig()), "index"),
            (TypeError, lambda: pipeline.update_apm_playback(apm, "abc", 0), "samples"),
            (OverflowError, lambda: pipeline.update_apm_playback(apm, [], -5), "delay_ms"),
            (OverflowError, lambda: pipeline.update_apm_playback(apm, [], 2**64), "delay_ms"),
            (TypeError, lambda: pipeline.set_apm_config(apm, None), "config"),
        ]
        for exc, call, name in cases:
            with self.subTest(name=name):
                with self.assertRaises(exc) as caught:
                    call()
                self.assertEqual(caught.exception.__notes__, [f"while processing '{name}'"])
        self.assertEqual(pipeline.effect_count, 1)

    def test_update_apm_playback(self):
        pipeline = new_pipeline()
        apm = pipeline.insert_apm(0, 48000, False, VeskApmConfig(echo_canceller=True))
        # Fewer samples than one block: nothing processed, no error; a whole block; large delays.
        self.assertIsNone(pipeline.update_apm_playback(apm, [0.1] * 500, 40))
        self.assertIsNone(pipeline.update_apm_playback(effect_id=apm, samples=[0.1] * 960, delay_ms=40))
        self.assertIsNone(pipeline.update_apm_playback(apm, (), 2**63))
        # A rate the resampler refuses: inserted all the same, playback processes nothing.
        odd = pipeline.insert_apm(1, 0, False, VeskApmConfig())
        self.assertIsNone(pipeline.update_apm_playback(odd, [0.5] * 4800, 10))
        self.assertEqual(json.loads(pipeline.dump())[1]["sample_rate"], 0)

    def test_encoder_with_vad_stops_sending_during_silence(self):
        encoder = VeskEncoder(VeskAudioEncoderConfig(sample_rate=48000))
        encoder.pipeline.insert_vad(0, VeskVadConfig())
        silence = [0.0] * 960
        sent = 0
        for _ in range(100):
            encoder.push(silence)
            while encoder.pop() is not None:
                sent += 1
        self.assertEqual(sent, 0)
        # The same encoder without the effect sends every block of silence until the spurt ends.
        plain = VeskEncoder(VeskAudioEncoderConfig(sample_rate=48000))
        plain.push([0.3 * math.sin(i / 7) for i in range(960)])
        self.assertIsNotNone(plain.pop())


if __name__ == "__main__":
    unittest.main()
