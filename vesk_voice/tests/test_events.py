"""Event texts turned into Python values: what every text gives, large ones included."""
import math
import unittest

import _vesk_probe as probe


class EventTextTest(unittest.IsolatedAsyncioTestCase):
    async def convert(self, text):
        q = probe.Queue()
        q.push([text])
        return await q.next()

    async def test_values_are_those_of_the_json_reader(self):
        cases = [
            ('{"b":1,"a":{"d":[{"z":0,"y":1}],"c":2}}',
             {"a": {"c": 2, "d": [{"y": 1, "z": 0}]}, "b": 1}, ["a", "b"]),
            # Of repeated keys the last one wins, in key order.
            ('{"b":1,"a":2,"b":3}', {"a": 2, "b": 3}, ["a", "b"]),
            # Integers beyond 64 bits are floats, as the reader reads them.
            ('{"E":[18446744073709551615,-9223372036854775808,18446744073709551616]}',
             {"E": [18446744073709551615, -9223372036854775808, 1.8446744073709552e19]}, ["E"]),
            ('{"E":[1.0,-0.0,1e+20,2.5e-05,"1e999"]}',
             {"E": [1.0, -0.0, 1e20, 2.5e-05, "1e999"]}, ["E"]),
        ]
        for text, want, keys in cases:
            with self.subTest(text=text):
                got = await self.convert(text)
                self.assertEqual(got, want)
                self.assertEqual(list(got), keys)
                self.assertEqual([type(x) for x in got.get("E", [])],
                                 [type(x) for x in want.get("E", [])])

    async def test_texts_the_reader_refuses_fail_as_before(self):
        for text in ['{"E":NaN}', '{"E":Infinity}', '{"E":1e999}', "[" * 200 + "]" * 200,
                     '{"E":"\\ud800"}']:
            with self.subTest(text=text[:20]):
                with self.assertRaises(Exception) as caught:
                    await self.convert(text)
                self.assertTrue(caught.exception.args[0].startswith("invalid rpc format: "),
                                caught.exception.args)

    async def test_a_megabyte_of_user_data_arrives_whole(self):
        data = bytes(range(256)) * 4096
        text = '{"PeerJoined":{"peer_id":9,"user_data":[' + ",".join(map(str, data)) + "]}}"
        got = await self.convert(text)
        self.assertEqual(bytes(got["PeerJoined"]["user_data"]), data)
        self.assertEqual(got["PeerJoined"]["peer_id"], 9)


if __name__ == "__main__":
    unittest.main()
