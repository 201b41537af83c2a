import ast
import asyncio
import base64
import hashlib
import inspect
import json
import os
import re
import subprocess
import threading
import time
import unittest

import vesk_voice
from required_programs import require
from room_server import LOOPBACK_PARAMETERS, RoomServer
from vesk_voice import VeskConnectionPool, VeskTokenGenerator

SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's, which has the `cryptography` package


def crc8(data):
    reg = 0xFF
    for b in data:
        reg ^= b
        for _ in range(8):
            reg = ((reg << 1) ^ 0x31) & 0xFF if reg & 0x80 else (reg << 1) & 0xFF
    return reg


def make_key(body31, version=1, check=None):
    check = crc8(body31) if check is None else check
    return base64.b64encode(bytes([version]) + body31 + bytes([check])).decode()


def b64url_decode(part):
    return base64.urlsafe_b64decode(part + "=" * (-len(part) % 4))


def expected_key_id(public_key):
    digest = hashlib.sha512(public_key).digest()
    folded = bytes(
        digest[i] ^ digest[i + 8] ^ digest[i + 16] ^ digest[i + 24] ^ digest[i + 32] ^ digest[i + 40]
        ^ digest[i + 48] ^ digest[i + 56] for i in range(8))
    return base64.b64encode(b"\x01" + folded).decode()


class TokenGeneratorTest(unittest.TestCase):
    def test_generated_key_round_trips(self):
        gen = VeskTokenGenerator.generate()
        self.assertEqual(len(gen.access_key), 44)
        raw = base64.b64decode(gen.access_key, validate=True)
        self.assertEqual((len(raw), raw[0], raw[32]), (33, 1, crc8(raw[1:32])))
        again = VeskTokenGenerator.from_access_key(gen.access_key)
        self.assertEqual((again.key_id, again.public_key, again.access_key),
                         (gen.key_id, gen.public_key, gen.access_key))
        self.assertNotEqual(VeskTokenGenerator.generate().access_key, gen.access_key)

    def test_texts_of_a_known_key(self):
        key = make_key(bytes(range(1, 32)))
        gen = VeskTokenGenerator.from_access_key(key)
        self.assertEqual(gen.access_key, key)
        self.assertEqual(len(gen.key_id), 12)
        self.assertTrue(gen.key_id.startswith("A"))
        public = b64url_decode(gen.public_key)
        self.assertEqual(len(gen.public_key), 43)
        self.assertFalse(set(gen.public_key) & set("+/="))
        self.assertEqual(gen.key_id, expected_key_id(public))

    def test_signed_token_layout(self):
        gen = VeskTokenGenerator.from_access_key(make_key(bytes(31)))
        payloads = ['{"rid": "test", "uid": "user1", "aud": "gateway"}', "not json at all \u00e9", ""]
        headers = set()
        for payload in payloads:
            with self.subTest(payload=payload):
                token = gen.sign(payload)
                header, claims, signature = token.split(".")
                headers.add(header)
                self.assertEqual(b64url_decode(claims), payload.encode())
                self.assertEqual(len(b64url_decode(signature)), 64)
                self.assertFalse(set(token) & set("+/="))
        self.assertEqual(len(headers), 1)
        header_text = b64url_decode(headers.pop()).decode()
        self.assertEqual(header_text, json.dumps({"alg": "EdDSA", "kid": gen.key_id}, separators=(",", ":")))

    def test_signature_and_public_key_match_an_independent_ed25519(self):
        require(SYSTEM_PYTHON)
        body = os.urandom(31)
        key = make_key(body)
        gen = VeskTokenGenerator.from_access_key(key)
        token = gen.sign('{"rid":"r"}')
        checker = (
            "import base64, sys\n"
            "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
            "from cryptography.hazmat.primitives import serialization\n"
            "d = lambda s: base64.urlsafe_b64decode(s + '=' * (-len(s) % 4))\n"
            "seed = base64.b64decode(sys.argv[1])[1:33]\n"
            "pub = Ed25519PrivateKey.from_private_bytes(seed).public_key()\n"
            "h, c, s = sys.argv[2].split('.')\n"
            "pub.verify(d(s), (h + '.' + c).encode())\n"
            "raw = pub.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)\n"
            "print(base64.urlsafe_b64encode(raw).decode().rstrip('='))\n")
        out = subprocess.run([SYSTEM_PYTHON, "-c", checker, key, token], capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.strip(), gen.public_key)

    def test_malformed_keys(self):
        body = bytes(range(31))
        good = make_key(body)
        not_formatted = "invalid access key: token is not formatted correctly"
        cases = [
            (make_key(body, version=2), not_formatted),
            (make_key(body, check=crc8(body) ^ 1), not_formatted),
            (base64.b64encode(b"\x01" + bytes(31)).decode(), not_formatted),   # 32 bytes
            (base64.b64encode(b"\x01" + bytes(33)).decode(), not_formatted),   # 34 bytes
            (good[:-1] + ("A" if good[-1] != "A" else "B"), not_formatted),   # check byte changed
        ]
        for key, message in cases:
            with self.subTest(key=key):
                with self.assertRaises(vesk_voice.VeskError) as caught:
                    VeskTokenGenerator.from_access_key(key)
                self.assertEqual(caught.exception.args, (message,))

    def test_keys_that_are_not_base64(self):
        good = make_key(bytes(range(31)))
        for key in (good.replace("+", "-").replace("/", "_") if ("+" in good or "/" in good) else "-" + good[1:],
                    good[:20] + " " + good[21:], good[:-1], "!" * 44):
            with self.subTest(key=key):
                with self.assertRaises(vesk_voice.VeskError) as caught:
                    VeskTokenGenerator.from_access_key(key)
                (text,) = caught.exception.args
                self.assertTrue(text.startswith("invalid access key: token contains invalid base64 encoding ("), text)
                self.assertIsNone(caught.exception.__cause__)

    def test_argument_errors(self):
        gen = VeskTokenGenerator.generate()
        cases = [
            (lambda: gen.sign({"rid": "x"}), "payload"),
            (lambda: gen.sign(b"{}"), "payload"),
            (lambda: VeskTokenGenerator.from_access_key(None), "access_key"),
            (lambda: VeskTokenGenerator.from_access_key(access_key=5), "access_key"),
        ]
        for call, name in cases:
            with self.subTest(name=name):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertEqual(caught.exception.__notes__, [f"while processing '{name}'"])
        with self.assertRaises(TypeError):
            VeskTokenGenerator()
        with self.assertRaisesRegex(TypeError, r"VeskTokenGenerator.sign\(\) missing 1 required"):
            gen.sign()
        with self.assertRaisesRegex(TypeError, r"VeskTokenGenerator.generate\(\) takes 0 positional"):
            VeskTokenGenerator.generate(1)

    def test_attributes_are_read_only(self):
        gen = VeskTokenGenerator.generate()
        for name in ("key_id", "access_key", "public_key"):
            with self.assertRaises(AttributeError):
                setattr(gen, name, "x")

    def test_repr_never_shows_the_key(self):
        gen = VeskTokenGenerator.generate()
        self.assertNotIn(gen.access_key, repr(gen))
        self.assertNotIn(gen.access_key, str(gen))

    def test_shared_between_threads(self):
        gen = VeskTokenGenerator.generate()
        tokens = []
        threads = [threading.Thread(target=lambda: tokens.append(gen.sign("{}"))) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(set(tokens)), 1)  # Ed25519 signatures are deterministic

    def test_docstrings(self):
        self.assertTrue(VeskTokenGenerator.__doc__.startswith(
            "VESK token generator for creating authentication tokens."))
        firsts = {
            "from_access_key": "Create a new token generator from an existing access key.",
            "generate": "Create a new token generator with a freshly generated access key.",
            "sign": "Sign a token payload and return the complete JWT.",
            "key_id": "Get the key ID.",
            "access_key": "Get the access key string.",
            "public_key": "Get the public key as a Base64-encoded string.",
        }
        for name, first in firsts.items():
            with self.subTest(name=name):
                self.assertEqual(getattr(VeskTokenGenerator, name).__doc__.splitlines()[0], first)
        self.assertEqual(VeskTokenGenerator.sign.__text_signature__, "($self, payload)")
        self.assertEqual(VeskTokenGenerator.from_access_key.__text_signature__, "(access_key)")


def claims_signed_in(doc):
    """The claims the `sign(...)` call of the docstring's example signs, as a dict."""
    example = re.search(r"```python\n(.*?)```", inspect.cleandoc(doc), re.S).group(1)
    calls = [node for node in ast.walk(ast.parse(inspect.cleandoc(example)))
             if isinstance(node, ast.Call) and getattr(node.func, "attr", None) == "sign"]
    payload = eval(ast.unparse(calls[0].args[0]), {"json": json, "time": time})
    return json.loads(payload)


class DocstringTokenTest(unittest.IsolatedAsyncioTestCase):
    async def test_the_claims_the_docstrings_sign_let_a_member_in(self):
        # With the server's address put in for the example's: the claims are what a server
        # checks, and they go straight to it.
        for where, doc in (("module", vesk_voice.__doc__),
                           ("VeskTokenGenerator", VeskTokenGenerator.__doc__)):
            with self.subTest(where):
                claims = claims_signed_in(doc)
                with RoomServer() as server:
                    if "adr" in claims:
                        claims["adr"] = f"127.0.0.1:{server.port}"
                    token = server.generator.sign(json.dumps(claims))
                    async with VeskConnectionPool() as pool:
                        room = pool.join_room(f"https://127.0.0.1:{server.port}", token=token,
                                              parameters=LOOPBACK_PARAMETERS)
                        _, room_id, customer = await asyncio.wait_for(room.joined(), 20)
                        room.close()
                self.assertEqual((room_id, customer), (claims["rid"], claims["cid"]))


if __name__ == "__main__":
    unittest.main()
