"""Python values <-> JSON values, driven through the test-only _vesk_probe extension."""
import collections
import dataclasses
import types
import unittest

import _vesk_probe as probe


@dataclasses.dataclass
class Point:
    y: int
    x: float
    tag: str = "p"


class Opaque:
    pass


class FailingMapping(collections.abc.Mapping):
    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        raise ValueError("boom")

    def __len__(self):
        return 1


class Pairs(collections.abc.Mapping):
    def __init__(self, **kw):
        self.kw = kw

    def __getitem__(self, key):
        return self.kw[key]

    def __iter__(self):
        return iter(self.kw)

    def __len__(self):
        return len(self.kw)


class Triple(collections.abc.Sequence):
    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return i * 10

    def __len__(self):
        return 3


class ToJsonTest(unittest.TestCase):
    def test_values(self):
        cases = [
            (None, "null"), (True, "true"), (False, "false"), (0, "0"), (-5, "-5"),
            (2**64 - 1, "18446744073709551615"), (-2**63, "-9223372036854775808"),
            (1.0, "1.0"), (0.1, "0.1"), (float("nan"), "null"), (float("-inf"), "null"),
            ("h\u00e9\"\n", '"h\u00e9\\"\\n"'), ([1, (2, 3)], "[1,[2,3]]"), ((), "[]"),
            (frozenset([7]), "[7]"), (range(3), "[0,1,2]"), ({}, "{}"),
            (types.MappingProxyType({"b": 1, "a": 2}), '{"a":2,"b":1}'),
            (Point(1, 2.5), '{"tag":"p","x":2.5,"y":1}'),
            (Pairs(b=[1], a="x"), '{"a":"x","b":[1]}'), (Triple(), "[0,10,20]"),
        ]
        for value, text in cases:
            with self.subTest(value=value):
                self.assertEqual(probe.to_json(value), text)

    def test_object_keys_ascending_at_every_depth(self):
        value = {"b": [{"z": 1, "a": 2}], "a": {"\u00e9": 1, "Z": 2, "b": 3}, "B": None}
        self.assertEqual(probe.to_json(value), '{"B":null,"a":{"Z":2,"b":3,"\u00e9":1},"b":[{"a":2,"z":1}]}')

    def test_refused_values(self):
        cases = [
            (2**64, Exception, "JSON number out of range"),
            (-2**63 - 1, Exception, "JSON number out of range"),
            (2**127, Exception, "JSON number out of range"),
            (2**200, OverflowError, None),
            ({1: "x"}, TypeError, "dict keys must have type str"),
            ({"a": [{"b": {2: 0}}]}, TypeError, "dict keys must have type str"),
            (Opaque(), TypeError, "unsupported type Opaque"),
            ([object()], TypeError, "unsupported type object"),
            (FailingMapping(), ValueError, "boom"),
        ]
        for value, exc_type, text in cases:
            with self.subTest(value=value):
                with self.assertRaises(exc_type) as caught:
                    probe.to_json(value)
                self.assertIs(type(caught.exception), exc_type)
                if text is not None:
                    self.assertEqual(str(caught.exception), text)
        for value in (b"x", bytearray(b"x"), {"k": b"x"}):
            with self.subTest(value=value):
                with self.assertRaises(Exception) as caught:
                    probe.to_json(value)
                self.assertIs(type(caught.exception), Exception)
                self.assertTrue(str(caught.exception).startswith("invalid type: "))

    def test_self_containing_value_stops_without_crashing(self):
        loop = []
        loop.append(loop)
        with self.assertRaises(RecursionError):
            probe.to_json(loop)


class FromJsonTest(unittest.TestCase):
    def test_values_and_key_order(self):
        value = probe.from_json('{"b":1,"a":[18446744073709551615,-2,1.5,1.0,"x",null,false],"b":2}')
        self.assertEqual(list(value), ["a", "b"])
        self.assertEqual(value["b"], 2)  # of repeated keys the last one wins
        items = value["a"]
        self.assertEqual(items, [2**64 - 1, -2, 1.5, 1.0, "x", None, False])
        self.assertEqual([type(i) for i in items], [int, int, float, float, str, type(None), bool])

    def test_round_trip(self):
        value = {"peers": [{"id": 1, "name": "\u00e9\U0001f600"}], "ok": True, "gain": -0.5}
        self.assertEqual(probe.from_json(probe.to_json(value)), value)


if __name__ == "__main__":
    unittest.main()
