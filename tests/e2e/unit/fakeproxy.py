"""A small stand-in for the proxy's gRPC side, so the simulator can be tested without the binary.

It does what the real proxy does on the wire, in a few lines each: Register (decrypt with the
handed-out key, or take plain JSON for the test-agent key id; rotate the proxy pair; issue a client
certificate; encrypt the reply to the agent's key) and BiDirectionalConnect (require a client
certificate, run the challenge, then hand the stream to the test as a `Session`).

Python's gRPC server can either require client certificates or not ask for them at all, so
Register and the stream are served on two ports (`register_address`, `stream_address`); the real
proxy serves both on one port.
"""

from __future__ import annotations

import datetime
import json
import queue
import threading
import time
import uuid
from concurrent import futures
from dataclasses import dataclass, field
from typing import Any, Callable

import grpc
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from agentsim import crypto, stubs

SERVER_NAME = "proxy.test"
TEST_AGENT_CID = "0123456789abcdef0123456789abcdef"


def _pem_key(k: rsa.RSAPrivateKey) -> bytes:
    return k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())


def _pem_cert(c: x509.Certificate) -> bytes:
    return c.public_bytes(serialization.Encoding.PEM)


class _CA:
    def __init__(self) -> None:
        self.key = crypto.generate_key_pair()
        self.name = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Test"), x509.NameAttribute(NameOID.COMMON_NAME, "Test Root CA")])
        self.cert = self._builder(self.name, self.key.public_key()).add_extension(
            x509.BasicConstraints(ca=True, path_length=1), critical=True
        ).sign(self.key, hashes.SHA256())

    def _builder(self, subject: x509.Name, public_key: Any) -> x509.CertificateBuilder:
        now = datetime.datetime.utcnow()
        return (
            x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(self.name)
            .public_key(public_key)
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
        )

    def issue(self, subject: x509.Name, server: bool, key: rsa.RSAPrivateKey | None = None) -> tuple[rsa.RSAPrivateKey, x509.Certificate]:
        key = key or crypto.generate_key_pair()
        b = self._builder(subject, key.public_key()).add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        usage = ExtendedKeyUsageOID.SERVER_AUTH if server else ExtendedKeyUsageOID.CLIENT_AUTH
        b = b.add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
        if server:
            b = b.add_extension(x509.SubjectAlternativeName([x509.DNSName(SERVER_NAME)]), critical=False)
        return key, b.sign(self.key, hashes.SHA256())


@dataclass
class AgentRecord:
    agent_id: str
    name: str
    agent_public_key: str
    proxy_private_key: str
    status: str = "Pending"
    heartbeats: list[str] = field(default_factory=list)


class Session:
    """The proxy's end of one authenticated stream."""

    def __init__(self, agent_id: str):
        self.agent_id = agent_id
        self.outbox: queue.Queue = queue.Queue()
        self._inbox: list[Any] = []
        self._cv = threading.Condition()
        self.ended = threading.Event()
        self.end_status: tuple[grpc.StatusCode, str] | None = None

    def _deliver(self, msg: Any) -> None:
        with self._cv:
            self._inbox.append(msg)
            self._cv.notify_all()

    def send(self, pb2: Any, message_type: str, content: str, request_id: str = "") -> None:
        self.outbox.put(pb2.Message(agent_id=self.agent_id, type=message_type, content=content, request_id=request_id))

    def wait_for(self, predicate: Callable[[Any], bool], timeout: float = 10.0) -> Any:
        deadline = time.monotonic() + timeout
        with self._cv:
            seen = 0
            while True:
                for m in self._inbox[seen:]:
                    if predicate(m):
                        return m
                seen = len(self._inbox)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no matching message from the agent")
                self._cv.wait(left)

    def messages(self, message_type: str) -> list[Any]:
        with self._cv:
            return [m for m in self._inbox if m.type == message_type]

    def request(self, pb2: Any, message_type: str, content: str, timeout: float = 10.0) -> Any:
        rid = str(uuid.uuid4())
        self.send(pb2, message_type, content, rid)
        return self.wait_for(lambda m: m.request_id == rid, timeout)

    def end(self, code: grpc.StatusCode = grpc.StatusCode.UNKNOWN, details: str = "channel closed") -> None:
        self.end_status = (code, details)
        self.outbox.put(None)


class FakeProxy:
    """Register and BiDirectionalConnect over TLS on two loopback ports."""

    def __init__(self) -> None:
        self.pb2, pb2_grpc = stubs.load()
        self.ca = _CA()
        server_key, server_cert = self.ca.issue(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Proxy Server")]), True)
        self.ca_pem = _pem_cert(self.ca.cert).decode()
        self.server_pem = _pem_cert(server_cert).decode()
        handed_out = crypto.generate_key_pair()
        self.public_key = crypto.encode_public_key(handed_out.public_key())
        self.cid = crypto.key_id(handed_out.public_key())
        self.credentials = {self.cid: crypto.encode_private_key(handed_out)}
        self.agents: dict[str, AgentRecord] = {}
        self.sessions: "queue.Queue[Session]" = queue.Queue()
        self.tamper_challenge = False  # sign the handshake with a key the agent does not know
        # Keys are slow to make; a stand-in may give every agent the same ones.
        self.rotated_key = crypto.generate_key_pair()
        self.client_key = crypto.generate_key_pair()
        self.stranger_key = crypto.encode_private_key(crypto.generate_key_pair())

        pair = [(_pem_key(server_key), _pem_cert(server_cert))]
        self._servers = []
        addresses = []
        for require in (False, True):
            server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
            pb2_grpc.add_AgentServiceServicer_to_server(_Servicer(self), server)
            creds = grpc.ssl_server_credentials(pair, root_certificates=self.ca_pem.encode(), require_client_auth=require)
            port = server.add_secure_port("127.0.0.1:0", creds)
            server.start()
            self._servers.append(server)
            addresses.append(f"127.0.0.1:{port}")
        self.register_address, self.stream_address = addresses

    def next_session(self, timeout: float = 10.0) -> Session:
        return self.sessions.get(timeout=timeout)

    def stop(self) -> None:
        for s in self._servers:
            s.stop(grace=None)


class _Servicer:
    def __init__(self, proxy: FakeProxy):
        self.p = proxy

    def StreamMessages(self, request_iterator: Any, context: grpc.ServicerContext) -> Any:
        context.abort(grpc.StatusCode.UNAUTHENTICATED, "not served")

    def Register(self, request: Any, context: grpc.ServicerContext) -> Any:
        p = self.p
        if request.cid == TEST_AGENT_CID:
            plain = request.payload
        else:
            private = p.credentials.get(request.cid)
            if private is None:
                context.abort(grpc.StatusCode.UNKNOWN, "failed to get payload: failed to find credentials for public key")
            try:
                plain = crypto.decrypt_payload(request.payload.decode("ascii"), private)
            except crypto.CryptoError as e:
                context.abort(grpc.StatusCode.UNKNOWN, f"failed to get payload: failed to decrypt payload: {e}")
        doc = {k.lower(): v for k, v in json.loads(plain).items()}
        agent_id = str(uuid.uuid4())
        rotated = p.rotated_key
        p.credentials.pop(request.cid, None)
        subject = x509.Name(
            [
                x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Test"),
                x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, agent_id),
                x509.NameAttribute(NameOID.COMMON_NAME, doc["name"]),
            ]
        )
        client_key, client_cert = p.ca.issue(subject, server=False, key=p.client_key)
        p.agents[agent_id] = AgentRecord(agent_id, doc["name"], doc["agent_public_key"], crypto.encode_private_key(rotated))
        reply = {
            "agent_id": agent_id,
            "status": "Pending",
            "proxy_public_key": crypto.encode_public_key(rotated.public_key()),
            "agent_client_certificate": _pem_cert(client_cert).decode(),
            "agent_client_private_key": _pem_key(client_key).decode(),
            "proxy_ca_certificate": p.ca_pem,
        }
        text = crypto.encrypt_payload(json.dumps(reply).encode(), doc["agent_public_key"])
        return p.pb2.RegisterResponse(payload=text.encode("ascii"))

    def BiDirectionalConnect(self, request_iterator: Any, context: grpc.ServicerContext) -> Any:
        p, pb2 = self.p, self.p.pb2
        if not context.auth_context().get("x509_pem_cert"):
            context.abort(grpc.StatusCode.UNAUTHENTICATED, "mTLS: client certificate not provided or not verified")
        first = next(request_iterator)
        agent = p.agents.get(first.agent_id)
        if agent is None:
            context.abort(grpc.StatusCode.UNKNOWN, "agent not found")
        signer = p.stranger_key if p.tamper_challenge else agent.proxy_private_key
        challenge = f"proxy_challenge_{time.time_ns()}"
        yield pb2.Message(agent_id=agent.agent_id, type="proxy_challenge", content=f"{challenge}:{crypto.sign(challenge, signer)}")
        answer = next(request_iterator)
        if answer.type != "agent_challenge":
            context.abort(grpc.StatusCode.UNKNOWN, f"expected agent challenge, got {answer.type}")
        parts = answer.content.split(":")
        if len(parts) != 4:
            context.abort(grpc.StatusCode.UNKNOWN, "invalid challenge format")
        if parts[0] != challenge:
            context.abort(grpc.StatusCode.UNKNOWN, "challenge nonce mismatch")
        if not crypto.verify(parts[0], parts[1], agent.agent_public_key):
            context.abort(grpc.StatusCode.UNKNOWN, "invalid agent signature")
        if not crypto.verify(parts[2], parts[3], agent.agent_public_key):
            context.abort(grpc.StatusCode.UNKNOWN, "invalid agent challenge signature")
        yield pb2.Message(agent_id=agent.agent_id, type="proxy_challenge_response", content=f"{parts[2]}:{crypto.sign(parts[2], signer)}")
        agent.status = "Connected"
        session = Session(agent.agent_id)

        def read() -> None:
            try:
                for msg in request_iterator:
                    if msg.type == "heartbeat":
                        agent.heartbeats.append(msg.content)
                        agent.status = "Active" if msg.content.split(":")[1:2] == ["healthy"] else "Unhealthy"
                    session._deliver(msg)
            except grpc.RpcError:
                pass
            finally:
                session.ended.set()
                session.outbox.put(None)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        p.sessions.put(session)
        while True:
            msg = session.outbox.get()
            if msg is None:
                break
            yield msg
        if session.end_status is not None:
            context.abort(*session.end_status)
