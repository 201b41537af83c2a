"""VeskAudioDecoderConfig, VeskDecoder and VeskPosition."""
import array
import gc
import math
import os
import random
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import wave

import vesk_voice
from required_programs import require
from vesk_voice import (VeskAudioDecoderConfig, VeskAudioEncoderConfig, VeskDecoder, VeskEncoder,
                        VeskError, VeskPosition)


def _uint(v):
    if v < 0x80:
        return bytes([v])
    if v <= 0xFF:
        return b"\xcc" + struct.pack(">B", v)
    if v <= 0xFFFF:
        return b"\xcd" + struct.pack(">H", v)
    return b"\xce" + struct.pack(">I", v)


def _sint(v):
    if v >= 0:
        return _uint(v)
    if v >= -32:
        return struct.pack(">b", v)
    return b"\xd2" + struct.pack(">i", v)


def _header(peer_id, positions):
    """MessagePack media header; positions are (channel, x, y, z) in raw fixed point."""
    out = _uint(peer_id) + bytes([0x90 | len(positions)])
    for channel, x, y, z in positions:
        items = [channel, x, y, z]
        while items and items[-1] == 0:
            items.pop()
        out += bytes([0x90 | len(items)]) + b"".join(_sint(i) for i in items)
    return out


def media_datagram(peer_id, positions):
    return b"\x00\x00" + _header(peer_id, positions)


def audio_datagram(peer_id, positions, seq, ts, payload, eos=False):
    content = bytes([0x84 if eos else 0x83]) + b"\x01\xce" + struct.pack(">I", seq)
    content += b"\x02\xce" + struct.pack(">I", ts)
    if eos:
        content += b"\x03\xc3"
    content += b"\x04\xc4" + bytes([len(payload)]) + payload
    return b"\x00\x01" + _header(peer_id, positions) + content


# An Opus packet of a TOC byte alone (CELT fullband 20 ms, stereo, one empty frame): decoders
# treat it as a lost frame.
SILENT_OPUS = b"\xfc"


class ConfigTest(unittest.TestCase):
    def test_defaults_and_arguments(self):
        c = VeskAudioDecoderConfig()
        self.assertEqual((c.sample_rate, c.stereo), (48000, False))
        c = VeskAudioDecoderConfig(16000, True)
        self.assertEqual((c.sample_rate, c.stereo), (16000, True))
        c = VeskAudioDecoderConfig(stereo=True)
        self.assertEqual((c.sample_rate, c.stereo), (48000, True))
        c.sample_rate = 2**32 - 1
        c.stereo = False
        self.assertEqual((c.sample_rate, c.stereo), (2**32 - 1, False))

    def test_conversion_errors(self):
        cases = [
            (OverflowError, lambda: VeskAudioDecoderConfig(-1), "sample_rate"),
            (OverflowError, lambda: VeskAudioDecoderConfig(2**32), "sample_rate"),
            (TypeError, lambda: VeskAudioDecoderConfig(48000.0), "sample_rate"),
            (TypeError, lambda: VeskAudioDecoderConfig(stereo=1), "stereo"),
        ]
        for exc, call, name in cases:
            with self.subTest(name=name, exc=exc):
                with self.assertRaises(exc) as caught:
                    call()
                self.assertEqual(caught.exception.__notes__, [f"while processing '{name}'"])
        c = VeskAudioDecoderConfig()
        with self.assertRaises(TypeError):
            c.stereo = 1
        with self.assertRaises(OverflowError):
            c.sample_rate = -5
        for attr in ("sample_rate", "stereo"):
            with self.assertRaises(AttributeError) as caught:
                delattr(c, attr)
            self.assertEqual(str(caught.exception), "property has no deleter")
        with self.assertRaises(TypeError):
            VeskAudioDecoderConfig(1, 2, 3)

    def test_docstrings(self):
        self.assertEqual(VeskAudioDecoderConfig.__doc__,
                         "Configuration for creating an VESK audio decoder.")
        self.assertEqual(VeskAudioDecoderConfig.__text_signature__,
                         "(sample_rate=48000, stereo=False)")
        self.assertEqual(VeskAudioDecoderConfig.sample_rate.__doc__, "Output sample rate in Hz")
        self.assertEqual(VeskAudioDecoderConfig.stereo.__doc__, "Whether output should be stereo")


class DecoderTest(unittest.TestCase):
    def test_new_decoder_state(self):
        d = VeskDecoder(VeskAudioDecoderConfig())
        self.assertEqual((d.peer_id, d.ssrc_id, d.positions, d.active_channels, d.is_silent),
                         (0, 0, [], 0, True))
        self.assertEqual((d.sample_rate, d.stereo), (48000, False))
        self.assertEqual(d.pop(0), ([], True))
        samples, silent = d.pop(960)
        self.assertEqual(samples, [0.0] * 960)
        self.assertTrue(silent)

    def test_config_is_read_once(self):
        c = VeskAudioDecoderConfig(44100, True)
        d = VeskDecoder(c)
        c.sample_rate = 8000
        c.stereo = False
        self.assertEqual((d.sample_rate, d.stereo), (44100, True))
        self.assertEqual(len(d.pop(882)[0]), 882)

    def test_constructor_needs_a_config(self):
        for value in ("x", None, 48000):
            with self.subTest(value=value):
                with self.assertRaises(TypeError) as caught:
                    VeskDecoder(value)
                self.assertEqual(caught.exception.__notes__, ["while processing 'config'"])
        with self.assertRaises(TypeError):
            VeskDecoder()

    def test_refused_datagrams(self):
        d = VeskDecoder(VeskAudioDecoderConfig())
        cases = [
            (b"", "failed to decode packet; h3 frame id must be zero"),
            (b"\x01\x00\x00\x90", "failed to decode packet; h3 frame id must be zero"),
            (b"\x00\x02\x22\x00\x07hi", "failed to decode packet; not a media datagram"),
            (b"\x00\x00\x05\x90\xff", "failed to decode packet; trailing bytes"),
        ]
        for datagram, text in cases:
            with self.subTest(datagram=datagram):
                with self.assertRaises(VeskError) as caught:
                    d.push(datagram)
                self.assertEqual(caught.exception.args, (text,))
        self.assertFalse(d.push(b"\x00\x07\x05\x90"))  # unknown kind: read past
        self.assertEqual(d.peer_id, 0)
        for value in (bytearray(b"\x00\x00\x00\x90"), memoryview(b"\x00\x00\x00\x90"), "x"):
            with self.subTest(value=type(value)):
                with self.assertRaises(TypeError) as caught:
                    d.push(value)
                self.assertEqual(caught.exception.__notes__, ["while processing 'datagram'"])

        class Raw(bytes):
            pass
        self.assertTrue(d.push(Raw(media_datagram(5, [(2, 0, 0, 0)]))))
        self.assertEqual(d.peer_id, 5)

    def test_session_prefix_follows_the_framing_rule(self):
        # Bytes start with the session id as a QUIC variable-length integer: session 0 is
        # taken in any of its lengths, anything else, or a prefix cut short, is refused.
        body = media_datagram(6, [(4, 0, 0, 0)])[1:]
        refused = "failed to decode packet; h3 frame id must be zero"
        cases = [
            (b"\x00", True),
            (b"\x40\x00", True),
            (b"\x80\x00\x00\x00", True),
            (b"\xc0" + bytes(7), True),
            (b"\x01", False),
            (b"\x40\x01", False),
            (b"\x80\x00\x00\x01", False),
        ]
        for prefix, taken in cases:
            with self.subTest(prefix=prefix):
                d = VeskDecoder(VeskAudioDecoderConfig())
                if taken:
                    self.assertTrue(d.push(prefix + body))
                    self.assertEqual((d.peer_id, d.active_channels), (6, 16))
                else:
                    with self.assertRaises(VeskError) as caught:
                        d.push(prefix + body)
                    self.assertEqual(caught.exception.args, (refused,))
                    self.assertEqual((d.peer_id, d.active_channels), (0, 0))
        for cut in (b"\x40", b"\x80\x00\x00", b"\xc0\x00"):
            with self.subTest(cut=cut):
                with self.assertRaises(VeskError) as caught:
                    VeskDecoder(VeskAudioDecoderConfig()).push(cut)
                self.assertEqual(caught.exception.args, (refused,))

    def test_positions(self):
        d = VeskDecoder(VeskAudioDecoderConfig())
        datagram = media_datagram(77, [(0, 16, -40, 1), (3, 0, 0, 0)])
        self.assertTrue(d.push(datagram))
        self.assertFalse(d.push(datagram))
        self.assertEqual(d.peer_id, 77)
        self.assertEqual(d.active_channels, 9)
        first = d.position(0)
        self.assertEqual((first.channel, first.x, first.y, first.z), (0, 1.0, -2.5, 0.0625))
        self.assertEqual(repr(first), "VeskPosition(channel=0, x=1, y=-2.5, z=0.0625)")
        self.assertEqual([repr(p) for p in d.positions],
                         [repr(first), "VeskPosition(channel=3, x=0, y=0, z=0)"])
        self.assertIsNone(d.position(5))
        with self.assertRaises(VeskError) as caught:
            d.position(64)
        self.assertEqual(caught.exception.args, ("invalid channel; must be in range 0..=63",))
        for bad in (256, -1):
            with self.assertRaises(OverflowError):
                d.position(bad)
        # Snapshots: a later push does not change what was returned.
        self.assertTrue(d.push(media_datagram(78, [(1, 32, 0, 0)])))
        self.assertEqual((first.channel, first.x), (0, 1.0))
        self.assertEqual(d.active_channels, 2)
        with self.assertRaises(AttributeError):
            first.x = 2.0
        with self.assertRaises(TypeError):
            VeskPosition()

    def test_position_repr_of_large_and_fine_values(self):
        d = VeskDecoder(VeskAudioDecoderConfig())
        d.push(media_datagram(1, [(63, 2**31 - 1, -2**31, 3)]))
        p = d.position(63)
        self.assertEqual(p.x, 134217728.0)  # nearest float of (2^31 - 1) / 16
        self.assertEqual(repr(p), "VeskPosition(channel=63, x=134217730, y=-134217730, z=0.1875)")
        as_f32 = lambda v: struct.unpack("<f", struct.pack("<f", v))[0]
        self.assertEqual(as_f32(float(repr(p).split("x=")[1].split(",")[0])), p.x)

    def test_audio_datagram_feeds_the_jitter_buffer(self):
        d = VeskDecoder(VeskAudioDecoderConfig(48000, True))
        self.assertTrue(d.push(audio_datagram(9, [(1, 0, 0, 0)], 100, 90000, SILENT_OPUS)))
        self.assertFalse(d.push(audio_datagram(9, [(1, 0, 0, 0)], 100, 90000, SILENT_OPUS)))
        dump = d.dump()
        self.assertEqual(list(dump), ["decoder", "pipeline", "sample_rate", "stereo"])
        self.assertEqual((dump["sample_rate"], dump["stereo"], dump["pipeline"]), (48000, True, []))
        jb = dump["decoder"]["jitter_buffer"]
        self.assertEqual(list(jb), sorted(jb))
        self.assertEqual((jb["packets_seen"], jb["packets_repeated"]), (2, 1))
        self.assertIsNone(dump["decoder"]["sequence_number"])
        d.pop(1920)
        d.pop(1920)
        self.assertFalse(d.is_silent)
        self.assertEqual(d.dump()["decoder"]["sequence_number"], 100)

    def test_pop_counts(self):
        d = VeskDecoder(VeskAudioDecoderConfig(44100, True))
        for n in (1, 3, 441, 1):  # odd stereo counts return at once, split frames carry over
            self.assertEqual(len(d.pop(n)[0]), n)
        for bad in (-1, 2**64):
            with self.assertRaises(OverflowError) as caught:
                d.pop(bad)
            self.assertEqual(caught.exception.__notes__, ["while processing 'num_samples'"])
        for huge in (2**62, 2**40):
            with self.assertRaises(MemoryError):
                d.pop(huge)
        self.assertEqual(len(d.pop(2)[0]), 2)  # still usable

    def test_reentrant_use_is_refused(self):
        d = VeskDecoder(VeskAudioDecoderConfig())

        class Sneaky:
            def __index__(self):
                return d.peer_id
        with self.assertRaises(RuntimeError) as caught:
            d.pop(Sneaky())
        self.assertEqual(str(caught.exception), "Already mutably borrowed")

    def test_other_thread_is_a_fault(self):
        d = VeskDecoder(VeskAudioDecoderConfig())
        caught = []

        def use():
            for call in (lambda: d.sample_rate, lambda: d.pop(960), lambda: d.push(b"")):
                try:
                    call()
                except Exception as exc:  # a fault must not land here
                    caught.append(("exception", exc))
                except BaseException as exc:
                    caught.append(("fault", exc))
        t = threading.Thread(target=use)
        t.start()
        t.join()
        self.assertEqual([kind for kind, _ in caught], ["fault"] * 3)
        message = str(caught[0][1])
        self.assertTrue(message.startswith(
            "assertion `left == right` failed: vesk_voice::decoder::VeskDecoder is unsendable, "
            "but sent to another thread\n  left: ThreadId("), message)
        self.assertEqual(d.pop(2)[1], True)  # unharmed on its own thread

    def test_drop_on_another_thread_is_reported(self):
        reports = []
        old_hook = sys.unraisablehook
        sys.unraisablehook = lambda u: reports.append(u.exc_value)
        try:
            holder = [VeskDecoder(VeskAudioDecoderConfig())]
            t = threading.Thread(target=holder.clear)
            t.start()
            t.join()
            gc.collect()
        finally:
            sys.unraisablehook = old_hook
        self.assertEqual(len(reports), 1)
        self.assertIsInstance(reports[0], RuntimeError)
        self.assertEqual(str(reports[0]), "vesk_voice::decoder::VeskDecoder is unsendable, "
                                          "but is being dropped on another thread")

    def test_docstrings(self):
        self.assertEqual(VeskDecoder.__text_signature__, "(config)")
        self.assertTrue(VeskDecoder.__doc__.startswith(
            "VESK audio decoder for decoding Opus packets into audio samples."))
        self.assertTrue(VeskDecoder.push.__doc__.startswith(
            "Push an incoming datagram into the decoder."))
        self.assertIn("total number of samples (frames * 2).", VeskDecoder.pop.__doc__)
        self.assertEqual(VeskDecoder.is_silent.__doc__,
                         "Returns whether the decoder is currently outputting silence.")
        self.assertEqual(VeskPosition.__doc__,
                         "A 3D position on a channel, as carried in a datagram header.")
        self.assertEqual(VeskPosition.channel.__doc__, "Channel index in range 0..=63")
        self.assertEqual(VeskDecoder.__module__, "builtins")
        with self.assertRaises(TypeError):
            class Sub(VeskDecoder):
                pass

    def test_pipeline_handles_are_new_objects_on_one_chain(self):
        d = VeskDecoder(VeskAudioDecoderConfig())
        a, b = d.pipeline, d.pipeline
        self.assertIsNot(a, b)
        self.assertEqual((a.effect_count, b.effect_count), (0, 0))
        del d  # the chain outlives the decoder while a handle holds it
        self.assertEqual(a.effect_count, 0)


def speech():
    """Mono speech from espeak-ng as (rate, floats)."""
    require("espeak-ng")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "s.wav")
        subprocess.run(["espeak-ng", "-w", path,
                        "Voice packets arrive late, early, twice, or not at all. "
                        "The jitter buffer puts them back in order."],
                       check=True, capture_output=True)
        with wave.open(path, "rb") as w:
            rate = w.getframerate()
            pcm = array.array("h", w.readframes(w.getnframes()))
    return rate, [v / 32768.0 for v in pcm]


def tone(freq, rate, n, amp=0.4):
    return [amp * math.sin(2 * math.pi * freq * i / rate) for i in range(n)]


def tone_power(x, freq, rate):
    """Goertzel power of one frequency: a sine of amplitude A gives about A^2 / 4."""
    coeff = 2 * math.cos(2 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for v in x:
        s1, s2 = v + coeff * s1 - s2, s1
    return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (len(x) ** 2)


def best_lag(ref, out, max_lag, step=1, around=None):
    """Lag (samples by which out trails ref) of the best normalised correlation, and its value."""
    best = (-2.0, 0)
    lags = range(0, max_lag + 1, step) if around is None else range(
        max(0, around - step), around + step + 1)
    for lag in lags:
        n = min(len(ref), len(out) - lag)
        ab = aa = bb = 0.0
        for i in range(0, n, 1 if around is not None else 4):
            a, b = ref[i], out[i + lag]
            ab += a * b
            aa += a * a
            bb += b * b
        c = ab / math.sqrt(aa * bb) if aa > 0 and bb > 0 else 0.0
        best = max(best, (c, lag))
    return best[1], best[0]


class Link:
    """Encoder -> in-process channel -> decoder, one 20-ms tick at a time."""

    def __init__(self, rate, stereo, encoder_config=None):
        self.rate, self.channels = rate, 2 if stereo else 1
        self.encoder = VeskEncoder(encoder_config or VeskAudioEncoderConfig(rate, stereo))
        self.step = rate // 50 * self.channels

    def datagrams(self, samples):
        """One list of datagrams per 20-ms tick of `samples`."""
        ticks = []
        for k in range(0, len(samples), self.step):
            self.encoder.push(samples[k:k + self.step])
            out = []
            while (popped := self.encoder.pop()) is not None:
                out.append(popped[0])
            ticks.append(out)
        return ticks

    def play(self, arrivals, extra_ticks=3):
        """Pushes arrivals[t] before pop t; returns (samples, silent flags, decoder)."""
        d = VeskDecoder(VeskAudioDecoderConfig(self.rate, self.channels == 2))
        out, flags = [], []
        for t in range(len(arrivals) + extra_ticks):
            for datagram in arrivals[t] if t < len(arrivals) else []:
                d.push(datagram)
            samples, silent = d.pop(self.step)
            out.extend(samples)
            flags.append(silent)
        return out, flags, d


class LossySpeechTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rate, cls.ref = speech()
        cls.link = Link(cls.rate, False)
        cls.ticks = cls.link.datagrams(cls.ref)

    def test_loss_is_concealed_and_timing_kept(self):
        rng = random.Random(7)
        arrivals, dropped = [], 0
        for t, batch in enumerate(self.ticks):
            kept = []
            for datagram in batch:
                # Never at the very start (the first packet starts the timeline) nor at the end
                # (a loss is counted when a later packet shows the gap).
                if 3 <= t < len(self.ticks) - 3 and rng.random() < 0.1:
                    dropped += 1
                else:
                    kept.append(datagram)
            arrivals.append(kept)
        self.assertGreater(dropped, len(self.ticks) // 20)
        out, flags, d = self.link.play(arrivals)
        self.assertEqual(len(out), (len(self.ticks) + 3) * self.link.step)
        jb = d.dump()["decoder"]["jitter_buffer"]
        self.assertEqual(jb["packets_lost"], dropped)
        self.assertGreaterEqual(jb["audio_lost"], dropped)
        self.assertGreater(jb["audio_lost_fec"], dropped // 2)  # most losses rebuilt from FEC
        # Same delay at the start and the end: nothing was stretched or skipped.
        window = self.rate
        lag0, c0 = best_lag(self.ref[:window], out[:window + 3000], 2000, step=8)
        lag0, c0 = best_lag(self.ref[:window], out[:window + 3000], 2000, step=8, around=lag0)
        tail = len(self.ref) - window - 3000
        lag1, c1 = best_lag(self.ref[tail:tail + window], out[tail:tail + window + 3000], 2000,
                            step=8, around=lag0)
        self.assertEqual(lag0, lag1)
        self.assertGreater(c0, 0.6)
        self.assertGreater(c1, 0.6)
        self.assertFalse(any(flags[2:len(self.ticks)]))  # speech all along, gaps concealed

    def test_reordered_and_duplicated_datagrams(self):
        in_order, _, d0 = self.link.play(self.ticks)
        shuffled = [list(b) for b in self.ticks]
        for t in range(1, len(shuffled) - 1, 2):  # adjacent ticks swapped
            shuffled[t], shuffled[t + 1] = shuffled[t + 1], shuffled[t]
        for t in range(0, len(shuffled) - 1, 7):  # some sent again a tick later
            shuffled[t + 1] = shuffled[t + 1] + self.ticks[t]
        out, _, d = self.link.play(shuffled)
        self.assertEqual(out, in_order)
        jb = d.dump()["decoder"]["jitter_buffer"]
        self.assertGreater(jb["packets_repeated"], 0)
        # Only the pops after the stream ended found nothing, as in order.
        self.assertEqual(jb["audio_lost"], d0.dump()["decoder"]["jitter_buffer"]["audio_lost"])

    def test_silence_reported_before_and_after_the_stream(self):
        _, flags, d = self.link.play(self.ticks[:50], extra_ticks=15)
        jb = d.dump()["decoder"]["jitter_buffer"]
        # Silent until the first packet plays (buffer depth, and the encoder's resampler
        # delay), then speech; once the stream stops, 200 ms of concealment inside the talk
        # spurt, then silence.
        first = flags.index(False)
        self.assertLessEqual(first, 3)
        voiced = flags.index(True, first) - first
        self.assertEqual(flags, [True] * first + [False] * voiced + [True] * (len(flags) - first - voiced))
        # One 20-ms pop per packet and per loss; a pop that straddles the last lost block and
        # the first silent one is not silence.
        self.assertIn(voiced - jb["packets_processed"], (10, 11))
        self.assertEqual(jb["audio_lost"], 10)
        self.assertTrue(d.is_silent)


class MonoMixDownTest(unittest.TestCase):
    """A mono decoder's output is the stereo decoder's mixed down, also when the sender's
    channels differ: equal, the right at half the left, the right a 7-ms delayed copy."""

    def test_mono_output_is_the_stereo_output_mixed_down(self):
        rate, ref = speech()
        delay = rate * 7 // 1000
        kinds = [("equal", lambda i: ref[i]),
                 ("half", lambda i: 0.5 * ref[i]),
                 ("delayed", lambda i: ref[i - delay] if i >= delay else 0.0)]
        for name, right in kinds:
            with self.subTest(channels=name):
                samples = []
                for i, v in enumerate(ref):
                    samples += (v, right(i))
                ticks = Link(rate, True).datagrams(samples)
                stereo, _, _ = Link(rate, True).play(ticks)
                mono, _, _ = Link(rate, False).play(ticks)
                signal = error = 0.0
                for i, m in enumerate(mono):
                    mixed = (stereo[2 * i] * 1.4142135 + stereo[2 * i + 1] * 1.4142135) * 0.5
                    signal += mixed * mixed
                    error += (m - mixed) ** 2
                self.assertGreater(signal, 0.0)
                # Float rounding only (the sum above is in doubles).
                self.assertLess(error, signal * 1e-12, f"{10 * math.log10(signal / error):.1f} dB")


class StereoTest(unittest.TestCase):
    def test_odd_pushes_and_pops_keep_left_and_right(self):
        for rate in (48000, 44100):
            with self.subTest(rate=rate):
                self.check_channels(rate)

    def check_channels(self, rate):
        left, right = tone(440, rate, rate), tone(1000, rate, rate)
        samples = [v for pair in zip(left, right) for v in pair]
        config = VeskAudioEncoderConfig.music_stereo(rate)
        # With FEC for expected loss, libopus 1.3 codes two unrelated channels nearly as mono;
        # without, it keeps them apart, so a swap shows.
        config.packet_loss_perc = 0
        encoder = VeskEncoder(config)
        # Pushes of odd lengths split frames between calls.
        ticks, pos, k = [], 0, 0
        while pos < len(samples):
            n = (1, 881, 3, 1765, 7)[k % 5]
            encoder.push(samples[pos:pos + n])
            pos, k = pos + n, k + 1
            while (popped := encoder.pop()) is not None:
                ticks.append(popped[0])
        # Pops of odd lengths, two per datagram, together keeping pace with the stream.
        per_tick = rate // 50 * 2
        pops = (per_tick // 2 - 1, per_tick * 3 // 2 + 1)
        d = VeskDecoder(VeskAudioDecoderConfig(rate, True))
        out = []
        for k, datagram in enumerate(ticks):
            d.push(datagram)
            out.extend(d.pop(pops[k % 2])[0])
        l_out, r_out = out[0::2], out[1::2]
        mid = slice(rate // 5, rate // 5 + rate // 4)
        self.assertGreater(tone_power(l_out[mid], 440, rate), 0.03)
        self.assertLess(tone_power(l_out[mid], 1000, rate), 0.001)
        self.assertGreater(tone_power(r_out[mid], 1000, rate), 0.03)
        self.assertLess(tone_power(r_out[mid], 440, rate), 0.001)


class ExampleTest(unittest.TestCase):
    def test_lossy_channel_example_writes_what_the_receiver_heard(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                              "lossy_channel.py")
        with tempfile.TemporaryDirectory() as tmp:
            source = os.path.join(tmp, "in.wav")
            heard = os.path.join(tmp, "heard.wav")
            pcm = array.array("h", (round(8000 * math.sin(2 * math.pi * 300 * i / 16000))
                                    for i in range(16000 * 2)))  # 1 s of stereo at 16 kHz
            with wave.open(source, "wb") as w:
                w.setnchannels(2)
                w.setsampwidth(2)
                w.setframerate(16000)
                w.writeframes(pcm.tobytes())
            result = subprocess.run([sys.executable, script, source, "-o", heard, "--loss", "0.2"],
                                    capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("dropped", result.stdout)
            with wave.open(heard, "rb") as w:
                self.assertEqual((w.getnchannels(), w.getframerate()), (2, 16000))
                self.assertEqual(w.getnframes(), (50 + 5) * 320)  # 1 s + 5 ticks of draining


if __name__ == "__main__":
    unittest.main()
