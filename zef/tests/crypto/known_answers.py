#!/usr/bin/python3
"""Known answers for the room encryption, computed with Python's `cryptography` package.

Prints one "name hex" line per value. The formats are built here from their description, not
from the C++ code: the master keys for "secret" and "", the sender key for the salt 00..1f,
and the three envelope kinds sealed with that sender key and counter 1.
"""
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC


def pbkdf2(password: bytes, salt: bytes, rounds: int) -> bytes:
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt,
                      iterations=rounds).derive(password)


def master(password: bytes) -> bytes:
    return pbkdf2(password, b"plum_wagon_sketch_bays", 600000)


def nonce(counter: int, kind: int) -> bytes:
    return counter.to_bytes(4, "little") + bytes([0, kind + 1]) + bytes(6)


def seal(key: bytes, head: bytes, counter: int, kind: int, plaintext: bytes) -> bytes:
    # counter 1 is a positive fixint; the bin header of a short payload is bin 8
    envelope_head = head + bytes([counter, 0xC4, len(plaintext) + 16])
    sealed = AESGCM(key).encrypt(nonce(counter, kind), plaintext, envelope_head)
    return envelope_head + sealed


MARKER = b"VESK\x01Zal"
SALT = bytes(range(32))

secret = master(b"secret")
sender = pbkdf2(secret, SALT, 600)
content = bytes(range(0x40, 0x54))          # 20 bytes of voice content
user_data = b"\x81\xa4name\xa3bob"          # {"name": "bob"}, 10 bytes
message = bytes(range(0x70, 0x7A))           # 10 bytes

values = {
    "master_secret": secret,
    "master_empty": master(b""),
    "sender_key": sender,
    # kind 1, peer 5, no positions; the content becomes {6: [0x5645534B, 1, bin]}
    "datagram": seal(sender, b"\x01\x05\x90\x81\x06\x93\xce" + (0x5645534B).to_bytes(4, "big"),
                     1, 0, content),
    "user_data": seal(sender, MARKER + b"\x93\xc4\x20" + SALT, 1, 1, user_data),
    "message": seal(sender, MARKER + b"\x92", 1, 2, message),
    "plain_content": content,
    "plain_user_data": user_data,
    "plain_message": message,
}
for name, value in values.items():
    print(name, value.hex())
