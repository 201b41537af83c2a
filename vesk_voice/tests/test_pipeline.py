"""VeskPipeline: the chain handle's lookups, moves, removal and dump, and their errors."""
import gc
import threading
import unittest

from vesk_voice import VeskAudioEncoderConfig, VeskEncoder, VeskError, VeskPipeline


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


if __name__ == "__main__":
    unittest.main()
