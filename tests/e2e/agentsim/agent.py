"""The simulated agent: registration, the mutual challenge, heartbeats and the tunnel's far side.

Typical use against a running proxy::

    sim = AgentSimulator("127.0.0.1:50051", ca_certificate=ca_pem, server_name=dns_name)
    sim.register(cid, proxy_public_key)      # from /agent-config; without a key: the test-agent path
    sim.connect()                            # mTLS stream, challenge, first heartbeat
    sim.cluster.create(make_object("Pod", "web-0", "shop", labels={"app": "web"}))
    ...
    sim.close()

Threads: one receive thread per stream, which also answers requests (so a handler that blocks
holds up the stream, as a slow agent would), and one heartbeat thread while connected. gRPC's
own threads send what the outgoing queue holds. `close()` and `disconnect()` join every thread the
simulator started.
"""

from __future__ import annotations

import json
import queue
import threading
import time
from dataclasses import asdict, dataclass
from typing import Any, Callable

import grpc

from . import crypto, stubs
from .commands import CommandTable, typed_error
from .fakekube import FakeCluster
from .protocol import (
    AGENT_CHALLENGE,
    HEARTBEAT,
    K8S_API_REQUEST,
    K8S_API_RESPONSE,
    K8S_WATCH_EVENT,
    K8S_WATCH_START,
    K8S_WATCH_STOP,
    PROXY_CHALLENGE,
    PROXY_CHALLENGE_RESPONSE,
    ApiRequest,
    ProtocolError,
    RegistrationReply,
    WatchStart,
    answer_proxy_challenge,
    check_challenge_response,
    heartbeat_content,
    registration_payload,
    watch_event_content,
    watch_stop_stream_id,
)
_END = object()


class RegistrationError(Exception):
    """Register failed; `code` is the gRPC status code, `details` the proxy's text."""

    def __init__(self, code: grpc.StatusCode | None, details: str):
        super().__init__(f"{code.name if code else 'ERROR'}: {details}")
        self.code = code
        self.details = details


class ConnectError(Exception):
    """The stream or its handshake failed; `code`/`details` are set when the proxy ended the call."""

    def __init__(self, message: str, code: grpc.StatusCode | None = None, details: str = ""):
        super().__init__(message)
        self.code = code
        self.details = details


@dataclass
class Identity:
    """What an agent keeps after registering; enough to reconnect from another simulator."""

    agent_id: str
    name: str
    agent_private_key: str  # key text of the agent's own pair (signs the challenge)
    agent_public_key: str
    proxy_public_key: str  # checks the proxy's challenge signatures
    client_certificate: str  # PEM
    client_private_key: str  # PEM, PKCS#8
    ca_certificate: str  # PEM
    cid: str = ""

    def to_json(self) -> str:
        return json.dumps(asdict(self))

    @classmethod
    def from_json(cls, text: str) -> "Identity":
        return cls(**json.loads(text))


@dataclass
class Received:
    """One message the proxy sent on the stream (after the handshake)."""

    type: str
    content: str
    request_id: str
    correlation_id: str
    agent_id: str


class AgentSimulator:
    """One simulated agent with its own fake cluster."""

    def __init__(
        self,
        address: str,
        *,
        ca_certificate: str | bytes | None = None,
        server_name: str | None = None,
        name: str = "sim-agent",
        hostname: str = "sim-host",
        version: str = "1.2.3",
        heartbeat_interval: float = 10.0,
        cluster: FakeCluster | None = None,
        identity: Identity | None = None,
    ):
        self.address = address
        self.ca_certificate = ca_certificate.decode() if isinstance(ca_certificate, bytes) else ca_certificate
        self.server_name = server_name
        self.name = name
        self.hostname = hostname
        self.version = version
        self.heartbeat_interval = heartbeat_interval
        self.cluster = cluster if cluster is not None else FakeCluster()
        self.commands = CommandTable(self.cluster)
        self.identity = identity
        self.healthy = True
        self.stream_error: grpc.RpcError | None = None
        self.handler_errors: list[Exception] = []  # exceptions raised while answering the proxy

        self._pb2, self._pb2_grpc = stubs.load()
        self._lock = threading.Lock()
        self._received: list[Received] = []
        self._received_cv = threading.Condition(self._lock)
        self._channel: grpc.Channel | None = None
        self._call: Any = None
        self._out: queue.Queue = queue.Queue()
        self._handshake: queue.Queue = queue.Queue()
        self._receiver: threading.Thread | None = None
        self._beater: threading.Thread | None = None
        self._stop_beats = threading.Event()
        self._ended = threading.Event()
        self._ended.set()

    # --- registration -----------------------------------------------------------------------

    def _channel_options(self) -> list[tuple[str, Any]]:
        return [("grpc.ssl_target_name_override", self.server_name)] if self.server_name else []

    def register(
        self, cid: str, proxy_public_key: str | None = None, *, timeout: float = 30.0, agent_key: Any = None
    ) -> RegistrationReply:
        """Registers with key id `cid`.

        With `proxy_public_key` (the key text /agent-config hands out) the payload is encrypted to
        it; without it the payload goes as plain JSON, which only the proxy's development
        test-agent key id accepts. The reply is always encrypted to the agent's own key, a new
        2048-bit pair unless `agent_key` (an RSA private key object) is given.
        """
        if not self.ca_certificate:
            raise ValueError("registration needs the proxy's CA certificate to trust its server certificate")
        own = agent_key if agent_key is not None else crypto.generate_key_pair()
        own_private, own_public = crypto.encode_private_key(own), crypto.encode_public_key(own.public_key())
        plain = registration_payload(self.name, self.hostname, own_public)
        payload = crypto.encrypt_payload(plain, proxy_public_key).encode("ascii") if proxy_public_key else plain
        creds = grpc.ssl_channel_credentials(root_certificates=self.ca_certificate.encode())
        with grpc.secure_channel(self.address, creds, options=self._channel_options()) as channel:
            stub = self._pb2_grpc.AgentServiceStub(channel)
            try:
                resp = stub.Register(self._pb2.RegisterRequest(payload=payload, cid=cid), timeout=timeout)
            except grpc.RpcError as e:
                raise RegistrationError(e.code(), e.details() or "") from e
        try:
            reply = RegistrationReply.from_json(crypto.decrypt_payload(resp.payload, own_private))
        except crypto.CryptoError as e:
            raise ProtocolError(f"cannot open the registration reply: {e}") from e
        self.identity = Identity(
            agent_id=reply.agent_id,
            name=self.name,
            agent_private_key=own_private,
            agent_public_key=own_public,
            proxy_public_key=reply.proxy_public_key,
            client_certificate=reply.agent_client_certificate,
            client_private_key=reply.agent_client_private_key,
            ca_certificate=reply.proxy_ca_certificate or self.ca_certificate,
            cid=cid,
        )
        return reply

    # --- the stream -------------------------------------------------------------------------

    @property
    def connected(self) -> bool:
        return not self._ended.is_set()

    def connect(self, *, timeout: float = 30.0, verify_proxy: bool = True, heartbeat: bool = True) -> None:
        """Opens BiDirectionalConnect with the client certificate and passes the challenge.

        With `heartbeat` a first heartbeat goes out at once and then every `heartbeat_interval`.
        Raises ConnectError when the proxy ends the stream or its answers do not verify.
        """
        ident = self.identity
        if ident is None:
            raise ValueError("register first (or give an identity)")
        if self.connected:
            raise RuntimeError("already connected")
        self._reap()  # threads and channel of a stream the proxy ended
        creds = grpc.ssl_channel_credentials(
            root_certificates=ident.ca_certificate.encode(),
            private_key=ident.client_private_key.encode() if ident.client_private_key else None,
            certificate_chain=ident.client_certificate.encode() if ident.client_certificate else None,
        )
        self._channel = grpc.secure_channel(self.address, creds, options=self._channel_options())
        self._out = queue.Queue()
        self._handshake = queue.Queue()
        self.stream_error = None
        self._ended.clear()
        stub = self._pb2_grpc.AgentServiceStub(self._channel)
        self._call = stub.BiDirectionalConnect(self._outgoing())
        # Attached before anything can arrive, so a watch started right after the handshake loses nothing.
        self.cluster.attach(self._send_watch_event)
        self._receiver = threading.Thread(target=self._receive, name=f"agentsim-recv-{ident.agent_id[:8]}", daemon=True)
        self._receiver.start()
        try:
            self._send_raw("agent_hello", "")
            challenge = self._handshake_message(timeout)
            if challenge.type != PROXY_CHALLENGE:
                raise ConnectError(f"expected {PROXY_CHALLENGE}, got {challenge.type!r}")
            answer, own = answer_proxy_challenge(
                challenge.content, ident.agent_private_key, ident.proxy_public_key if verify_proxy else None
            )
            self._send_raw(AGENT_CHALLENGE, answer)
            response = self._handshake_message(timeout)
            if response.type != PROXY_CHALLENGE_RESPONSE:
                raise ConnectError(f"expected {PROXY_CHALLENGE_RESPONSE}, got {response.type!r}")
            check_challenge_response(response.content, own, ident.proxy_public_key if verify_proxy else None)
        except (ConnectError, ProtocolError) as e:
            self.disconnect()
            if isinstance(e, ConnectError):
                raise
            raise ConnectError(str(e)) from e
        if heartbeat:
            self.send_heartbeat()
            if self.heartbeat_interval > 0:
                self._stop_beats = threading.Event()
                self._beater = threading.Thread(
                    target=self._beat, args=(self._stop_beats,), name="agentsim-heartbeat", daemon=True
                )
                self._beater.start()

    def disconnect(self) -> None:
        """Ends the stream from the agent's side and joins the simulator's threads."""
        self._stop_beats.set()
        self.cluster.attach(None)
        self._out.put(_END)
        if self._call is not None:
            self._call.cancel()
        self._reap()
        self._ended.set()

    def _reap(self) -> None:
        for t in (self._receiver, self._beater):
            if t is not None and t is not threading.current_thread():
                t.join(timeout=30)
        self._receiver = self._beater = None
        self._call = None
        if self._channel is not None:
            self._channel.close()
        self._channel = None

    close = disconnect

    def wait_disconnected(self, timeout: float) -> bool:
        """Waits until the proxy (or anything else) ended the stream."""
        return self._ended.wait(timeout)

    def __enter__(self) -> "AgentSimulator":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # --- sending ----------------------------------------------------------------------------

    def send(self, message_type: str, content: str = "", request_id: str = "") -> None:
        """Sends any message on the stream (for tests that speak out of turn)."""
        self._send_raw(message_type, content, request_id)

    def send_heartbeat(self, healthy: bool | None = None, state: str | None = None) -> None:
        """One heartbeat now; `healthy` None uses the simulator's current health."""
        ok = self.healthy if healthy is None else healthy
        self._send_raw(HEARTBEAT, heartbeat_content(ok, self.version, state))

    def set_healthy(self, healthy: bool, send_now: bool = True) -> None:
        """Changes what the periodic heartbeats report."""
        self.healthy = healthy
        if send_now and self.connected:
            self.send_heartbeat()

    def _send_raw(self, message_type: str, content: str, request_id: str = "") -> None:
        agent_id = self.identity.agent_id if self.identity else ""
        self._out.put(self._pb2.Message(agent_id=agent_id, type=message_type, content=content, request_id=request_id))

    def _send_watch_event(self, stream_id: str, event_type: str, obj: Any, error: str) -> None:
        self._send_raw(K8S_WATCH_EVENT, watch_event_content(stream_id, event_type, obj, error))

    def _outgoing(self):
        while True:
            item = self._out.get()
            if item is _END:
                return
            yield item

    # --- receiving --------------------------------------------------------------------------

    def _handshake_message(self, timeout: float) -> Any:
        try:
            msg = self._handshake.get(timeout=timeout)
        except queue.Empty:
            raise ConnectError(f"no handshake message from the proxy within {timeout}s") from None
        if msg is _END:
            err = self.stream_error
            if err is not None:
                raise ConnectError(f"stream ended: {err.code().name}: {err.details()}", err.code(), err.details() or "")
            raise ConnectError("stream ended during the handshake")
        return msg

    def _receive(self) -> None:
        handshaking = True
        try:
            for msg in self._call:
                if handshaking:
                    self._handshake.put(msg)
                    handshaking = msg.type != PROXY_CHALLENGE_RESPONSE
                    continue
                try:
                    self._dispatch(msg)
                except Exception as e:  # noqa: BLE001 - a broken handler must not end the stream
                    self.handler_errors.append(e)
        except grpc.RpcError as e:
            self.stream_error = e
        finally:
            self._handshake.put(_END)
            self._stop_beats.set()
            self.cluster.attach(None)
            self._ended.set()
            with self._received_cv:
                self._received_cv.notify_all()

    def _dispatch(self, msg: Any) -> None:
        rec = Received(msg.type, msg.content, msg.request_id, msg.correlation_id, msg.agent_id)
        with self._received_cv:
            self._received.append(rec)
            self._received_cv.notify_all()
        if msg.type == K8S_API_REQUEST:
            self._answer_api_request(msg)
        elif msg.type == K8S_WATCH_START:
            try:
                self.cluster.start_watch(WatchStart.from_json(msg.content))
            except ProtocolError:
                pass  # no stream id to report on: nothing the agent can answer
        elif msg.type == K8S_WATCH_STOP:
            self.cluster.stop_watch(watch_stop_stream_id(msg.content))
        elif msg.request_id:
            reply = self.commands.handle(msg.type, msg.content)
            if reply is not None:
                self._send_raw(reply.type, reply.content, msg.request_id)

    def _answer_api_request(self, msg: Any) -> None:
        try:
            req = ApiRequest.from_json(msg.content)
        except (ProtocolError, ValueError) as e:
            if msg.request_id:
                self._send_raw("error", typed_error("bad_request", str(e)), msg.request_id)
            return
        resp = self.cluster.handle_api_request(req)
        if msg.request_id:
            self._send_raw(K8S_API_RESPONSE, resp.content(req.correlation_id), msg.request_id)

    def _beat(self, stop: threading.Event) -> None:
        while not stop.wait(self.heartbeat_interval):
            self.send_heartbeat()

    # --- observing --------------------------------------------------------------------------

    def received(self, message_type: str | None = None) -> list[Received]:
        """Messages received after the handshake, oldest first."""
        with self._lock:
            return [m for m in self._received if message_type is None or m.type == message_type]

    def wait_for(self, predicate: Callable[[Received], bool], timeout: float) -> Received | None:
        """The first received message that satisfies `predicate`, waiting up to `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self._received_cv:
            seen = 0
            while True:
                for m in self._received[seen:]:
                    if predicate(m):
                        return m
                seen = len(self._received)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._received_cv.wait(left)
