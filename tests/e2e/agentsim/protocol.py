"""Contents of the messages an agent exchanges with the proxy, as plain functions and records.

Nothing here touches the network; `agent.py` puts these contents on the wire.
"""

from __future__ import annotations

import base64
import json
import time
from dataclasses import dataclass, field
from typing import Any

from . import crypto

# Message types on the agent stream.
PROXY_CHALLENGE = "proxy_challenge"
AGENT_CHALLENGE = "agent_challenge"
PROXY_CHALLENGE_RESPONSE = "proxy_challenge_response"
HEARTBEAT = "heartbeat"
K8S_API_REQUEST = "k8s_api_request"
K8S_API_RESPONSE = "k8s_api_response"
K8S_WATCH_START = "k8s_watch_start"
K8S_WATCH_STOP = "k8s_watch_stop"
K8S_WATCH_EVENT = "k8s_watch_event"
LIST_RESOURCES = "list_resources"


class ProtocolError(Exception):
    """The proxy sent something the agent cannot accept (a bad challenge, a malformed reply)."""


def compact_json(value: Any) -> str:
    """JSON without blanks, keys in insertion order, as the agent writes it."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


# --- registration -------------------------------------------------------------------------


def registration_payload(name: str, hostname: str, agent_public_key: str, agent_id: str = "") -> bytes:
    """The JSON of the registration request before encryption."""
    return compact_json(
        {"agent_id": agent_id, "name": name, "hostname": hostname, "agent_public_key": agent_public_key}
    ).encode("utf-8")


@dataclass
class RegistrationReply:
    """The decrypted registration reply."""

    agent_id: str
    status: str
    proxy_public_key: str
    agent_client_certificate: str = ""
    agent_client_private_key: str = ""
    proxy_ca_certificate: str = ""

    @classmethod
    def from_json(cls, raw: bytes) -> "RegistrationReply":
        try:
            doc = json.loads(raw)
        except ValueError as e:
            raise ProtocolError(f"registration reply is not JSON: {e}") from e
        if not isinstance(doc, dict):
            raise ProtocolError("registration reply is not a JSON object")
        for key in ("agent_id", "status", "proxy_public_key"):
            if not isinstance(doc.get(key), str) or not doc[key]:
                raise ProtocolError(f"registration reply lacks {key!r}")
        return cls(
            agent_id=doc["agent_id"],
            status=doc["status"],
            proxy_public_key=doc["proxy_public_key"],
            agent_client_certificate=doc.get("agent_client_certificate", "") or "",
            agent_client_private_key=doc.get("agent_client_private_key", "") or "",
            proxy_ca_certificate=doc.get("proxy_ca_certificate", "") or "",
        )


# --- handshake ----------------------------------------------------------------------------


def answer_proxy_challenge(
    content: str, agent_private_key: str, proxy_public_key: str | None, own_challenge: str | None = None
) -> tuple[str, str]:
    """Checks the proxy's "C:sig" and returns (agent_challenge content, the agent's own challenge A).

    With `proxy_public_key` None the proxy's signature is not checked.
    """
    challenge, sep, signature = content.partition(":")
    if not sep or not challenge or ":" in signature:
        raise ProtocolError("malformed proxy challenge")
    if proxy_public_key is not None and not crypto.verify(challenge, signature, proxy_public_key):
        raise ProtocolError("proxy challenge signature does not verify")
    own = own_challenge if own_challenge is not None else f"agent_challenge_{time.time_ns()}"
    if ":" in own:
        raise ValueError("the agent's challenge must not contain a colon")
    parts = [challenge, crypto.sign(challenge, agent_private_key), own, crypto.sign(own, agent_private_key)]
    return ":".join(parts), own


def check_challenge_response(content: str, own_challenge: str, proxy_public_key: str | None) -> None:
    """Checks the proxy's "A:sig" answer to the agent's challenge."""
    echoed, sep, signature = content.partition(":")
    if not sep or echoed != own_challenge:
        raise ProtocolError("proxy answered another challenge")
    if proxy_public_key is not None and not crypto.verify(echoed, signature, proxy_public_key):
        raise ProtocolError("proxy challenge response signature does not verify")


def heartbeat_content(healthy: bool = True, version: str = "", state: str | None = None) -> str:
    """"Heartbeat:<state>[:<version>]"; `state` overrides the healthy/unhealthy word."""
    word = state if state is not None else ("healthy" if healthy else "unhealthy")
    return f"Heartbeat:{word}:{version}" if version else f"Heartbeat:{word}"


# --- tunnel -------------------------------------------------------------------------------


@dataclass
class ApiRequest:
    """The content of a k8s_api_request."""

    method: str
    url: str
    headers: dict[str, str] = field(default_factory=dict)
    body: bytes = b""
    correlation_id: str = ""

    @classmethod
    def from_json(cls, text: str) -> "ApiRequest":
        try:
            doc = json.loads(text)
        except ValueError as e:
            raise ProtocolError(f"k8s_api_request content is not JSON: {e}") from e
        if not isinstance(doc, dict):
            raise ProtocolError("k8s_api_request content is not a JSON object")
        body = doc.get("body") or ""
        raw = base64.b64decode(body) if body and doc.get("body_encoding") == "base64" else body.encode("utf-8")
        headers = doc.get("headers") or {}
        return cls(
            method=str(doc.get("method", "")),
            url=str(doc.get("url", "")),
            headers={str(k): str(v) for k, v in headers.items()} if isinstance(headers, dict) else {},
            body=raw,
            correlation_id=str(doc.get("correlation_id", "")),
        )


@dataclass
class ApiResponse:
    """What the fake API answers; `content(correlation_id)` is the reply's JSON."""

    status_code: int
    body: bytes = b""
    headers: dict[str, str] = field(default_factory=lambda: {"Content-Type": "application/json"})
    status: str = ""

    def content(self, correlation_id: str) -> str:
        doc: dict[str, Any] = {
            "status_code": self.status_code,
            "status": self.status or f"{self.status_code} {_REASONS.get(self.status_code, '')}".rstrip(),
            "headers": dict(self.headers),
        }
        if self.body:
            doc["body"] = base64.b64encode(self.body).decode("ascii")
            doc["body_encoding"] = "base64"
        doc["correlation_id"] = correlation_id
        return compact_json(doc)

    def json(self) -> Any:
        return json.loads(self.body)


_REASONS = {
    200: "OK",
    201: "Created",
    400: "Bad Request",
    401: "Unauthorized",
    403: "Forbidden",
    404: "Not Found",
    405: "Method Not Allowed",
    409: "Conflict",
    410: "Gone",
    422: "Unprocessable Entity",
    429: "Too Many Requests",
    500: "Internal Server Error",
    503: "Service Unavailable",
}


@dataclass
class WatchStart:
    """The content of a k8s_watch_start."""

    stream_id: str
    url: str
    method: str = "GET"
    headers: dict[str, str] = field(default_factory=dict)

    @classmethod
    def from_json(cls, text: str) -> "WatchStart":
        try:
            doc = json.loads(text)
        except ValueError as e:
            raise ProtocolError(f"k8s_watch_start content is not JSON: {e}") from e
        if not isinstance(doc, dict) or not isinstance(doc.get("stream_id"), str) or not doc["stream_id"]:
            raise ProtocolError("k8s_watch_start without a stream_id")
        headers = doc.get("headers") or {}
        return cls(
            stream_id=doc["stream_id"],
            url=str(doc.get("url", "")),
            method=str(doc.get("method", "GET")),
            headers=dict(headers) if isinstance(headers, dict) else {},
        )


def watch_stop_stream_id(text: str) -> str:
    """The stream id of a k8s_watch_stop content ("" when it has none)."""
    try:
        doc = json.loads(text)
    except ValueError:
        return ""
    sid = doc.get("stream_id") if isinstance(doc, dict) else None
    return sid if isinstance(sid, str) else ""


def watch_event_content(stream_id: str, event_type: str, obj: Any = None, error: str = "") -> str:
    """The content of a k8s_watch_event."""
    doc: dict[str, Any] = {"stream_id": stream_id, "type": event_type}
    if obj is not None:
        doc["object"] = obj
    if error:
        doc["error"] = error
    return compact_json(doc)
