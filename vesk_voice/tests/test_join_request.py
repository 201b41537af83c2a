"""The parts of join_room that need no room client: the authorization text, the platform
identifiers and the gateway URL rule (through the test-only probe)."""
import json
import platform
import unittest

import _vesk_probe as probe


class AuthorizationTextTest(unittest.TestCase):
    def test_built_from_the_arguments_with_sorted_keys(self):
        text = probe.authorization_text(token="t", room_name="r", user_data={"b": 1, "a": 2},
                                        parameters={}, channel_masks={5: 3, 0: 1})
        self.assertEqual(text, '{"channel_masks":[[5,3],[0,1]],"parameters":{},"room_id":"r",'
                               '"token":"t","user_data":{"a":2,"b":1}}')

    def test_absent_and_none_arguments_leave_their_keys_out(self):
        self.assertEqual(probe.authorization_text(token="t"), '{"token":"t"}')
        self.assertEqual(probe.authorization_text(token="t", user_data=None, parameters=None,
                                                  channel_masks=None), '{"token":"t"}')
        self.assertEqual(probe.authorization_text(token="t", channel_masks={}),
                         '{"channel_masks":[],"token":"t"}')

    def test_an_authorization_replaces_the_other_arguments(self):
        self.assertEqual(probe.authorization_text("not json at all", token="t", room_name="r"),
                         "not json at all")
        text = probe.authorization_text({"token": "x", "room_id": "y", "z": {"b": 1, "a": [1]}},
                                        token="t", user_data=b"ignored")
        self.assertEqual(text, '{"room_id":"y","token":"x","z":{"a":[1],"b":1}}')

    def test_errors(self):
        class Growing:
            def __index__(self):
                masks[len(masks) + 100] = 1
                return 1
        masks = {}
        masks[1] = Growing()
        cases = [
            (lambda: probe.authorization_text(), TypeError,
             "join_room() needs either `token` or `authorization`"),
            (lambda: probe.authorization_text(token="t", user_data=b"x"), Exception, "invalid type: "),
            (lambda: probe.authorization_text(token="t", parameters={1: 2}), TypeError,
             "dict keys must have type str"),
            (lambda: probe.authorization_text(token="t", user_data=object()), TypeError,
             "unsupported type object"),
            (lambda: probe.authorization_text(token="t", channel_masks={-1: 1}), OverflowError, None),
            (lambda: probe.authorization_text(token="t", channel_masks={1: 2**64}), OverflowError, None),
            (lambda: probe.authorization_text(token="t", channel_masks={"a": 1}), TypeError, None),
        ]
        for call, exc_type, prefix in cases:
            with self.subTest(prefix=prefix, exc=exc_type.__name__):
                with self.assertRaises(exc_type) as caught:
                    call()
                if prefix is not None:
                    self.assertTrue(str(caught.exception).startswith(prefix), str(caught.exception))
        with self.assertRaises(BaseException) as caught:
            probe.authorization_text(token="t", channel_masks=masks)
        self.assertEqual(type(caught.exception).__name__, "PanicException")

    def test_self_containing_and_deep_values_raise_recursion_error(self):
        looped = []
        looped.append(looped)
        deep = []
        for _ in range(100000):
            deep = [deep]
        for value in (looped, deep):
            with self.assertRaises(RecursionError):
                probe.authorization_text(token="t", user_data=value)

    def test_a_dict_changed_while_it_is_converted_is_a_fault(self):
        data = {}

        class Sneaky:
            def __iter__(self):
                data["late"] = 1
                return iter([1])

            def __len__(self):
                return 1

            def __getitem__(self, i):
                return 1
        import collections.abc
        collections.abc.Sequence.register(Sneaky)
        data["a"] = Sneaky()
        with self.assertRaises(BaseException) as caught:
            probe.authorization_text(token="t", user_data=data)
        self.assertEqual(type(caught.exception).__name__, "PanicException")


class PlatformTest(unittest.TestCase):
    def test_identifiers_come_from_the_build(self):
        self.assertEqual(probe.platform_identifiers(),
                         ("zefp-2.0.0", f"{platform.system().lower()}-{platform.machine()}"))


class GatewayUrlTest(unittest.TestCase):
    def test_rule_and_parsing(self):
        cases = [
            ("example.com:8443", "https://example.com:8443/"),
            ("example.com", "https://example.com/"),
            ("http://Example.COM:80/a/./b/../c?q=1 2#f g", "http://example.com/a/c?q=1%202#f%20g"),
            ("https://example.com:443/voice", "https://example.com/voice"),
            ("HTTPS://[0:0::1]:9/", "https://[::1]:9/"),
            ("https://[2001:db8:0:0:1:0:0:1]", "https://[2001:db8::1:0:0:1]/"),
            ("https://[::ffff:192.168.0.1]", "https://[::ffff:c0a8:1]/"),
            ("https://0x7f.1/", "https://127.0.0.1/"),
            ("https://3232235521", "https://192.168.0.1/"),
            ("https://u:p w@h/%7e\\x", "https://u:p%20w@h/%7e/x"),
            ("  https://h/\ta\n ", "https://h/a"),
            ("wss://h:443", "wss://h/"),
            ("foo://Host/p", "foo://Host/p"),
            ("mailto:x", "https://mailto:x"),  # no "://": the scheme rule adds one
        ]
        for given, expected in cases[:-1]:
            with self.subTest(gateway=given):
                self.assertEqual(probe.gateway_url(given), expected)

    def test_errors_carry_the_parsers_reason(self):
        cases = [
            ("a host with spaces", "invalid domain character"),
            ("https://", "empty host"),
            ("https://:443", "empty host"),
            ("https://h:99999", "invalid port number"),
            ("https://h:8x", "invalid port number"),
            ("mailto:x", "invalid port number"),
            ("https://[::1", "invalid IPv6 address"),
            ("https://[1::2::3]", "invalid IPv6 address"),
            ("https://[1:2:3:4:5:6:7:8:9]", "invalid IPv6 address"),
            ("https://256.1.1.1", "invalid IPv4 address"),
            ("https://1.2.3.4.5", "invalid IPv4 address"),
            ("https://h%2Fx", "invalid domain character"),
            ("https://b\u00fccher.example", "invalid international domain name"),
            ("://h", "relative URL without a base"),
            ("1http://h", "relative URL without a base"),
        ]
        for given, reason in cases:
            with self.subTest(gateway=given):
                with self.assertRaises(Exception) as caught:
                    probe.gateway_url(given)
                self.assertEqual(type(caught.exception).__name__, "PyVeskError")
                self.assertEqual(caught.exception.args, (f"invalid gateway URL: {reason}",))


if __name__ == "__main__":
    unittest.main()
