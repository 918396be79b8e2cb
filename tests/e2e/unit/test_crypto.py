"""The simulator's crypto: its own round trips, the proxy's error wording, and the shared vectors."""

from __future__ import annotations

import base64
import json
import struct
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import serialization

from agentsim import crypto

VECTORS = Path(__file__).resolve().parents[3] / "shared" / "crypto" / "testdata" / "vectors.json"


@pytest.fixture(scope="module")
def pair():
    key = crypto.generate_key_pair()
    return crypto.encode_private_key(key), crypto.encode_public_key(key.public_key()), key


@pytest.fixture(scope="module")
def other_pair():
    key = crypto.generate_key_pair()
    return crypto.encode_private_key(key), crypto.encode_public_key(key.public_key())


def test_key_texts_are_base64_of_pkcs1_pem(pair):
    private, public, key = pair
    pem = base64.b64decode(public).decode()
    lines = pem.splitlines()
    assert lines[0] == "-----BEGIN RSA PUBLIC KEY-----" and lines[-1] == "-----END RSA PUBLIC KEY-----"
    assert pem.endswith("\n") and all(len(line) <= 64 for line in lines)
    assert base64.b64decode(private).decode().startswith("-----BEGIN RSA PRIVATE KEY-----\n")
    assert crypto.encode_public_key(crypto.decode_public_key(public)) == public
    assert crypto.encode_private_key(crypto.decode_private_key(private)) == private


def test_key_id_depends_on_the_key_alone(pair):
    private, public, key = pair
    kid = crypto.key_id(key.public_key())
    assert len(kid) == 32 and set(kid) <= set("0123456789abcdef")
    assert crypto.key_id_from_text(public) == kid
    # Line breaks inside the text change the text, not the key.
    wrapped = "\n".join(public[i : i + 76] for i in range(0, len(public), 76))
    assert crypto.key_id_from_text(wrapped) == kid


def test_payload_round_trip_and_layout(pair):
    private, public, _ = pair
    plain = b'{"agent_id":"","name":"agent-one"}'
    first, second = crypto.encrypt_payload(plain, public), crypto.encrypt_payload(plain, public)
    assert first != second  # fresh key and nonce each time
    assert crypto.decrypt_payload(first, private) == plain
    assert crypto.decrypt_payload(second.encode(), private) == plain
    empty = crypto.encrypt(b"", public)
    (wrapped_len,) = struct.unpack(">I", empty[:4])
    assert wrapped_len == 256 and len(empty) == wrapped_len + 32
    assert crypto.decrypt(empty, private) == b""


@pytest.mark.parametrize(
    "make, prefix",
    [
        (lambda ct: b"", "invalid ciphertext format: too short"),
        (lambda ct: ct[:3], "invalid ciphertext format: too short"),
        (lambda ct: struct.pack(">I", 10_000) + ct[4:], "invalid ciphertext format: insufficient data"),
        (lambda ct: ct[: 4 + 256 + 12], "failed to decrypt data: "),  # header, key and nonce, no tag
        (lambda ct: ct[:-1] + bytes([ct[-1] ^ 1]), "failed to decrypt data: "),
        (lambda ct: ct[:10] + bytes([ct[10] ^ 1]) + ct[11:], "failed to decrypt AES key: "),
    ],
)
def test_decrypt_failures_use_the_proxys_wording(pair, make, prefix):
    private, public, _ = pair
    ct = crypto.encrypt(b"payload", public)
    with pytest.raises(crypto.CryptoError) as err:
        crypto.decrypt(make(ct), private)
    assert str(err.value).startswith(prefix)


def test_ciphertext_for_another_key_fails_on_the_wrapped_key(pair, other_pair):
    with pytest.raises(crypto.CryptoError, match="^failed to decrypt AES key: "):
        crypto.decrypt_payload(crypto.encrypt_payload(b"x", other_pair[1]), pair[0])
    with pytest.raises(crypto.CryptoError, match="^failed to decode base64 payload: "):
        crypto.decrypt_payload("not base64!", pair[0])


def test_refused_key_texts(pair):
    private, public, key = pair
    spki = base64.b64encode(
        key.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    ).decode()
    pkcs8 = base64.b64encode(
        key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
    ).decode()
    cases = [
        (crypto.decode_public_key, spki, "failed to parse public key: "),
        (crypto.decode_private_key, pkcs8, "failed to parse private key: "),
        (crypto.decode_public_key, base64.b64decode(public).decode(), "failed to decode base64 public key: "),
        (crypto.decode_private_key, base64.b64decode(private).decode(), "failed to decode base64 private key: "),
        (crypto.decode_public_key, private, "failed to parse public key: "),  # label ignored, contents refused
        (crypto.decode_public_key, base64.b64encode(b"no pem here").decode(), "failed to decode PEM block"),
    ]
    for decode, text, prefix in cases:
        with pytest.raises(crypto.CryptoError) as err:
            decode(text)
        assert str(err.value).startswith(prefix), (prefix, str(err.value))
    with pytest.raises(crypto.CryptoError, match="^failed to decode public key: failed to decode PEM block"):
        crypto.encrypt(b"x", base64.b64encode(b"no pem here").decode())


def test_signatures(pair, other_pair):
    private, public, _ = pair
    sig = crypto.sign("proxy_challenge_1", private)
    assert crypto.sign("proxy_challenge_1", private) == sig  # PKCS#1 v1.5 is deterministic
    assert crypto.verify("proxy_challenge_1", sig, public)
    assert not crypto.verify("proxy_challenge_2", sig, public)
    assert not crypto.verify("proxy_challenge_1", sig, other_pair[1])
    assert not crypto.verify("proxy_challenge_1", "%%%", public)
    assert not crypto.verify("proxy_challenge_1", sig, "garbage")


@pytest.mark.skipif(not VECTORS.is_file(), reason="shared/crypto/testdata/vectors.json is not there")
def test_vectors_that_the_proxys_crypto_tests_also_check():
    v = json.loads(VECTORS.read_text())
    plain = base64.b64decode(v["plaintext"])
    assert crypto.encode_public_key(crypto.decode_public_key(v["public"])) == v["public"]
    assert crypto.encode_private_key(crypto.decode_private_key(v["private"])) == v["private"]
    assert crypto.key_id_from_text(v["public"]) == v["key_id"]
    assert crypto.sign(v["message"], v["private"]) == v["signature"]
    assert crypto.verify(v["message"], v["signature"], v["public"])
    for field in ("payload", "payload_aes128", "payload_aes192"):
        assert crypto.decrypt_payload(v[field], v["private"]) == plain, field
    with pytest.raises(crypto.CryptoError, match="^failed to create AES cipher: "):
        crypto.decrypt_payload(v["payload_bad_key_size"], v["private"])
