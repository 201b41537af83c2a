"""VeskViConfig and the voice isolation effect in a VeskPipeline."""
import json
import math
import os
import subprocess
import sys
import textwrap
import unittest

from vesk_voice import (VeskAudioEncoderConfig, VeskEffectType, VeskEncoder, VeskError,
                        VeskViConfig)

from ticker import MIN_TICKS_INSIDE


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


def run_fresh(script):
    """Runs `script` in a new interpreter, where the model has not been loaded yet; the JSON
    value of its last output line."""
    done = subprocess.run([sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(script)],
                          capture_output=True, text=True, timeout=300, env=os.environ)
    if done.returncode != 0:
        raise AssertionError(f"exit code {done.returncode}: {done.stderr}")
    return json.loads(done.stdout.splitlines()[-1])


class ModelLoadThreadsTest(unittest.TestCase):
    def test_the_encoder_pops_on_its_thread_while_the_model_loads(self):
        result = run_fresh("""
            import json, math, time
            from vesk_voice import (VeskAudioEncoderConfig, VeskEffectType, VeskEncoder,
                                    VeskViConfig)
            from ticker import Ticker
            clock = {"pops": 0}
            def make_work():
                encoder = VeskEncoder(VeskAudioEncoderConfig.voice_mono(48000))
                clock["encoder"], clock["pipeline"] = encoder, encoder.pipeline
                block = [0.3 * math.sin(2 * math.pi * 220 * i / 48000) for i in range(960)]
                def work():
                    encoder.push(block)
                    while encoder.pop() is not None:
                        clock["pops"] += 1
                return work
            with Ticker(period=0.002, make_work=make_work) as ticker:
                pipeline = clock["pipeline"]
                effect_id, inside = ticker.during(lambda: pipeline.insert_vi(0, VeskViConfig()))
                pops_then = clock["pops"]
                deadline = time.monotonic() + 60
                while clock["pops"] < pops_then + 5 and time.monotonic() < deadline:
                    time.sleep(0.01)
                pops_after = clock["pops"] - pops_then
                try:
                    clock["encoder"].pop()
                    fault = None
                except BaseException as exc:
                    fault = type(exc).__name__
                del clock["encoder"]  # the clock's own reference is released on its thread
            print(json.dumps({"inside": inside, "error": repr(ticker.error),
                              "pops_after": pops_after, "fault": fault,
                              "vi": pipeline.get_effect_type(effect_id) is VeskEffectType.Vi,
                              "dump": json.loads(pipeline.dump())}))
        """)
        self.assertGreaterEqual(result["inside"], MIN_TICKS_INSIDE)
        self.assertEqual(result["error"], "None")
        # The blocks after the insertion pass the new effect, on the encoder's own thread.
        self.assertGreaterEqual(result["pops_after"], 5)
        self.assertTrue(result["vi"])
        self.assertEqual(result["dump"], [{"attenuation_limit_db": 100.0, "enabled": True,
                                           "failed": False, "type": "vi"}])
        # The encoder stays bound to its thread.
        self.assertEqual(result["fault"], "PanicException")

    def test_two_threads_insert_while_the_model_loads(self):
        result = run_fresh("""
            import json, threading
            from vesk_voice import (VeskAudioEncoderConfig, VeskEffectType, VeskEncoder,
                                    VeskViConfig)
            pipeline = VeskEncoder(VeskAudioEncoderConfig()).pipeline
            barrier = threading.Barrier(2)
            ids = {}
            def insert(limit):
                barrier.wait()
                ids[limit] = pipeline.insert_vi(0, VeskViConfig(attenuation_limit_db=limit))
            threads = [threading.Thread(target=insert, args=(limit,)) for limit in (6, 12)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            print(json.dumps({
                "count": pipeline.effect_count,
                "ids": sorted(ids.values()),
                "index": {str(limit): pipeline.get_effect_index(i) for limit, i in ids.items()},
                "vi": [pipeline.get_effect_type(i) is VeskEffectType.Vi for i in ids.values()],
                "dump": json.loads(pipeline.dump())}))
        """)
        self.assertEqual(result["count"], 2)
        self.assertEqual(len(set(result["ids"])), 2)
        self.assertEqual(result["vi"], [True, True])
        # Each went in at index 0 when its turn came: the later one stands first.
        by_index = sorted(result["index"], key=result["index"].get)
        self.assertEqual(sorted(result["index"].values()), [0, 1])
        self.assertEqual([e["attenuation_limit_db"] for e in result["dump"]],
                         [float(limit) for limit in by_index])

    def test_exit_while_a_daemon_thread_loads_the_model(self):
        result = run_fresh("""
            import json, threading, time
            from vesk_voice import VeskAudioEncoderConfig, VeskEncoder, VeskViConfig
            import slow_finalization
            pipeline = VeskEncoder(VeskAudioEncoderConfig()).pipeline
            started = threading.Event()
            def load():
                started.set()
                while True:  # the model is freed with its last effect, then loaded again
                    pipeline.remove_effect(pipeline.insert_vi(0, VeskViConfig()))
            threading.Thread(target=load, daemon=True).start()
            started.wait()
            time.sleep(0.05)
            print(json.dumps("exiting"), flush=True)
        """)
        self.assertEqual(result, "exiting")


if __name__ == "__main__":
    unittest.main()
