"""The agent's side of the key and payload formats, written independently of the proxy's code.

Formats:

* Key text: standard base64 of a whole PEM document holding a PKCS#1 key ("RSA PUBLIC KEY" or
  "RSA PRIVATE KEY"). When reading, the first PEM block is taken whatever its label says.
* Key id: lower-case hex of the first 16 bytes of SHA-256 over the PKCS#1 DER of the public key.
* Hybrid ciphertext: u32 big-endian L, L bytes of the AES key wrapped with RSA-OAEP (SHA-256, MGF1
  SHA-256, no label), a 12-byte nonce, then AES-GCM ciphertext with its 16-byte tag.
* Payload text: standard base64 of the hybrid ciphertext.
* Signature text: standard base64 of an RSASSA-PKCS1-v1_5 SHA-256 signature of the message's bytes.

Errors are raised as `CryptoError` whose text starts with the same phrase the proxy uses, so a
test can compare failures on both sides by prefix.
"""

from __future__ import annotations

import base64
import binascii
import hashlib
import os
import re
import struct

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

_OAEP = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
_PEM_BLOCK = re.compile(rb"-----BEGIN ([^-\r\n]*)-----\r?\n(.*?)-----END \1-----", re.S)


class CryptoError(Exception):
    """A failed key, payload or signature operation; the text follows the proxy's wording."""


def generate_key_pair(bits: int = 2048) -> rsa.RSAPrivateKey:
    """A new RSA key; its public half is `key.public_key()`."""
    return rsa.generate_private_key(public_exponent=65537, key_size=bits)


def encode_public_key(key: rsa.RSAPublicKey) -> str:
    """Key text of a public key."""
    pem = key.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.PKCS1)
    return base64.b64encode(pem).decode("ascii")


def encode_private_key(key: rsa.RSAPrivateKey) -> str:
    """Key text of a private key (unencrypted PKCS#1)."""
    pem = key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL, serialization.NoEncryption()
    )
    return base64.b64encode(pem).decode("ascii")


def _strict_b64decode(text: str | bytes) -> bytes:
    """Standard base64 with padding; line feeds and carriage returns are skipped, nothing else is."""
    if isinstance(text, str):
        try:
            text = text.encode("ascii")
        except UnicodeEncodeError as e:
            raise binascii.Error("illegal base64 data") from e
    text = text.replace(b"\r", b"").replace(b"\n", b"")
    return base64.b64decode(text, validate=True)


def _first_pem_block(data: bytes) -> bytes:
    m = _PEM_BLOCK.search(data)
    if m is None:
        raise CryptoError("failed to decode PEM block")
    try:
        return _strict_b64decode(m.group(2))
    except binascii.Error as e:
        raise CryptoError("failed to decode PEM block") from e


def decode_public_key(text: str) -> rsa.RSAPublicKey:
    """Reads a public key text; only a PKCS#1 RSA public key is accepted inside the PEM block."""
    try:
        pem = _strict_b64decode(text)
    except binascii.Error as e:
        raise CryptoError(f"failed to decode base64 public key: {e}") from e
    der = _first_pem_block(pem)
    try:
        key = serialization.load_der_public_key(_pkcs1_public_to_spki(der))
    except ValueError as e:
        raise CryptoError(f"failed to parse public key: {e}") from e
    if not isinstance(key, rsa.RSAPublicKey):
        raise CryptoError("failed to parse public key: not an RSA key")
    return key


def decode_private_key(text: str) -> rsa.RSAPrivateKey:
    """Reads a private key text; only a PKCS#1 RSA private key is accepted inside the PEM block."""
    try:
        pem = _strict_b64decode(text)
    except binascii.Error as e:
        raise CryptoError(f"failed to decode base64 private key: {e}") from e
    der = _first_pem_block(pem)
    try:
        # PKCS#1 starts version, modulus; PKCS#8 starts version, algorithm identifier.
        if _der_child_tags(der, 2) != [0x02, 0x02]:
            raise ValueError("not a PKCS#1 RSA private key")
    except ValueError as e:
        raise CryptoError(f"failed to parse private key: {e}") from e
    # Re-wrap with the PKCS#1 label so the library reads it as PKCS#1 and nothing else.
    body = base64.encodebytes(der).replace(b"\n", b"")
    lines = b"\n".join(body[i : i + 64] for i in range(0, len(body), 64))
    pkcs1 = b"-----BEGIN RSA PRIVATE KEY-----\n" + lines + b"\n-----END RSA PRIVATE KEY-----\n"
    try:
        key = serialization.load_pem_private_key(pkcs1, password=None)
    except (ValueError, TypeError) as e:
        raise CryptoError(f"failed to parse private key: {e}") from e
    if not isinstance(key, rsa.RSAPrivateKey):
        raise CryptoError("failed to parse private key: not an RSA key")
    return key


def _pkcs1_public_to_spki(der: bytes) -> bytes:
    """Wraps a PKCS#1 RSAPublicKey DER in a SubjectPublicKeyInfo, refusing anything else.

    The library only loads PKCS#1 public keys from PEM with the right label; wrapping the DER
    ourselves keeps "the label is ignored" and still refuses an SPKI block offered as PKCS#1.
    """
    # An SPKI starts with SEQUENCE { SEQUENCE { OID ... } ... }; PKCS#1 with SEQUENCE { INTEGER ... }.
    if _der_child_tags(der, 2) != [0x02, 0x02]:  # modulus, exponent
        raise ValueError("not a PKCS#1 RSA public key")
    algo = bytes.fromhex("300d06092a864886f70d0101010500")
    bitstring = b"\x03" + _der_len(len(der) + 1) + b"\x00" + der
    body = algo + bitstring
    return b"\x30" + _der_len(len(body)) + body


def _der_len(n: int) -> bytes:
    if n < 0x80:
        return bytes([n])
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(raw)]) + raw


def _der_header(der: bytes, pos: int) -> tuple[int, int, int]:
    """(tag, start of contents, end of contents) of the element at `pos`."""
    if pos + 2 > len(der):
        raise ValueError("truncated DER")
    tag, first = der[pos], der[pos + 1]
    if first < 0x80:
        return tag, pos + 2, pos + 2 + first
    count = first & 0x7F
    if count == 0 or count > 4 or pos + 2 + count > len(der):
        raise ValueError("bad DER length")
    length = int.from_bytes(der[pos + 2 : pos + 2 + count], "big")
    return tag, pos + 2 + count, pos + 2 + count + length


def _der_child_tags(der: bytes, count: int) -> list[int]:
    """Tags of the first `count` children of the one SEQUENCE that must fill `der` exactly."""
    tag, start, end = _der_header(der, 0)
    if tag != 0x30 or end != len(der):
        raise ValueError("not a single DER sequence")
    tags, pos = [], start
    while pos < end and len(tags) < count:
        child, _, child_end = _der_header(der, pos)
        if child_end > end:
            raise ValueError("truncated DER")
        tags.append(child)
        pos = child_end
    return tags


def key_id(key: rsa.RSAPublicKey) -> str:
    """The 32-character key id of a public key."""
    der = key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
    return hashlib.sha256(der).digest()[:16].hex()


def key_id_from_text(text: str) -> str:
    """The key id of a public key text."""
    try:
        return key_id(decode_public_key(text))
    except CryptoError as e:
        raise CryptoError(f"failed to decode public key: {e}") from e


def encrypt(payload: bytes, public_key_text: str) -> bytes:
    """Hybrid ciphertext of `payload` for the holder of the private half of `public_key_text`."""
    try:
        key = decode_public_key(public_key_text)
    except CryptoError as e:
        raise CryptoError(f"failed to decode public key: {e}") from e
    aes_key = os.urandom(32)
    wrapped = key.encrypt(aes_key, _OAEP)
    nonce = os.urandom(12)
    sealed = AESGCM(aes_key).encrypt(nonce, payload, None)
    return struct.pack(">I", len(wrapped)) + wrapped + nonce + sealed


def decrypt(ciphertext: bytes, private_key_text: str) -> bytes:
    """Opens a hybrid ciphertext with the private key text."""
    try:
        key = decode_private_key(private_key_text)
    except CryptoError as e:
        raise CryptoError(f"failed to decode private key: {e}") from e
    if len(ciphertext) < 4:
        raise CryptoError("invalid ciphertext format: too short")
    (wrapped_len,) = struct.unpack(">I", ciphertext[:4])
    if len(ciphertext) < wrapped_len + 16:
        raise CryptoError("invalid ciphertext format: insufficient data")
    try:
        aes_key = key.decrypt(ciphertext[4 : 4 + wrapped_len], _OAEP)
    except ValueError as e:
        raise CryptoError(f"failed to decrypt AES key: {e or 'decryption error'}") from e
    if len(aes_key) not in (16, 24, 32):
        raise CryptoError(f"failed to create AES cipher: invalid key size {len(aes_key)}")
    nonce = ciphertext[4 + wrapped_len : 16 + wrapped_len]
    try:
        return AESGCM(aes_key).decrypt(nonce, ciphertext[16 + wrapped_len :], None)
    except (InvalidTag, ValueError) as e:
        raise CryptoError(f"failed to decrypt data: {e or 'message authentication failed'}") from e


def encrypt_payload(payload: bytes, public_key_text: str) -> str:
    """Payload text: base64 of the hybrid ciphertext."""
    return base64.b64encode(encrypt(payload, public_key_text)).decode("ascii")


def decrypt_payload(text: str | bytes, private_key_text: str) -> bytes:
    """Opens a payload text."""
    try:
        blob = _strict_b64decode(text)
    except binascii.Error as e:
        raise CryptoError(f"failed to decode base64 payload: {e}") from e
    return decrypt(blob, private_key_text)


def sign(message: str, private_key_text: str) -> str:
    """Signature text of `message`."""
    try:
        key = decode_private_key(private_key_text)
    except CryptoError as e:
        raise CryptoError(f"failed to decode private key: {e}") from e
    return base64.b64encode(key.sign(message.encode("utf-8"), padding.PKCS1v15(), hashes.SHA256())).decode("ascii")


def verify(message: str, signature_text: str, public_key_text: str) -> bool:
    """Whether `signature_text` is a valid signature of `message`; never raises."""
    try:
        key = decode_public_key(public_key_text)
        sig = _strict_b64decode(signature_text)
        key.verify(sig, message.encode("utf-8"), padding.PKCS1v15(), hashes.SHA256())
        return True
    except (CryptoError, binascii.Error, InvalidSignature, ValueError):
        return False
