"""Second implementation of the key, payload and signature formats, for interoperability tests.

Reads one JSON object on standard input and writes one on standard output.
  mode "check":    checks the material made by the C++ code and makes its own.
  mode "vectors":  makes the fixed vectors kept in vectors.json.
"""
import base64
import hashlib
import json
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

OAEP = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)


def public_text(pub):
    return base64.b64encode(pub.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.PKCS1)).decode()


def private_text(priv):
    pem = priv.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption())
    return base64.b64encode(pem).decode()


def load_public(text):
    return serialization.load_pem_public_key(base64.b64decode(text))


def load_private(text):
    return serialization.load_pem_private_key(base64.b64decode(text), password=None)


def key_id(pub):
    der = pub.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
    return hashlib.sha256(der).digest()[:16].hex()


def seal(pub, plaintext, aes_key_size=32):
    k = os.urandom(aes_key_size)
    n = os.urandom(12)
    w = pub.encrypt(k, OAEP)
    if aes_key_size in (16, 24, 32):
        body = AESGCM(k).encrypt(n, plaintext, None)
    else:
        body = os.urandom(len(plaintext) + 16)  # no valid AES key exists for this size
    return base64.b64encode(struct.pack(">I", len(w)) + w + n + body).decode()


def unseal(priv, text):
    blob = base64.b64decode(text)
    (length,) = struct.unpack(">I", blob[:4])
    k = priv.decrypt(blob[4:4 + length], OAEP)
    return AESGCM(k).decrypt(blob[4 + length:16 + length], blob[16 + length:], None)


def sign(priv, message):
    return base64.b64encode(priv.sign(message.encode(), padding.PKCS1v15(), hashes.SHA256())).decode()


def verify(pub, message, signature):
    try:
        pub.verify(base64.b64decode(signature), message.encode(), padding.PKCS1v15(), hashes.SHA256())
        return True
    except Exception:
        return False


def own_material(message, plaintext):
    priv = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pub = priv.public_key()
    return {
        "public": public_text(pub),
        "private": private_text(priv),
        "key_id": key_id(pub),
        "message": message,
        "signature": sign(priv, message),
        "plaintext": base64.b64encode(plaintext).decode(),
        "payload": seal(pub, plaintext),
        "payload_aes128": seal(pub, plaintext, 16),
        "payload_aes192": seal(pub, plaintext, 24),
        "payload_bad_key_size": seal(pub, plaintext, 20),
    }


def check(req):
    pub = load_public(req["public"])
    priv = load_private(req["private"])
    message = req["message"]
    plaintext = base64.b64decode(req["plaintext"])
    try:
        opened = base64.b64encode(unseal(priv, req["payload"])).decode()
    except Exception as e:  # reported, so the test names what failed
        opened = "error: %r" % (e,)
    return {
        "public_text_again": public_text(load_private(req["private"]).public_key()),
        "private_text_again": private_text(priv),
        "key_id": key_id(pub),
        "opened": opened,
        "signature_valid": verify(pub, message, req["signature"]),
        "signature": sign(priv, message),
        "own": own_material(message, plaintext),
    }


def main():
    req = json.load(sys.stdin)
    if req.get("mode") == "vectors":
        out = own_material("proxy_challenge_1700000000000000000", b'{"name":"agent-one"}')
    else:
        out = check(req)
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
