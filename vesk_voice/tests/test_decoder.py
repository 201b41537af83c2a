"""VeskAudioDecoderConfig, VeskDecoder and VeskPosition."""
import gc
import math
import struct
import sys
import threading
import unittest

import vesk_voice
from vesk_voice import VeskAudioDecoderConfig, VeskDecoder, VeskError, VeskPosition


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


if __name__ == "__main__":
    unittest.main()
