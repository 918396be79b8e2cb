"""The few calls an agent's installer makes to the proxy's REST API, with the standard library only."""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
import time
import urllib.error
import urllib.request
from typing import Any


def _b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def mint_jwt(secret: bytes, claims: dict[str, Any] | None = None, username: str = "e2e-user", ttl: float = 3600) -> str:
    """An HS256 token with roles ["admins"] for `username`, signed with the proxy's JWT secret bytes."""
    body = {"username": username, "roles": ["admins"], "exp": int(time.time() + ttl)}
    body.update(claims or {})
    header = _b64url(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
    payload = _b64url(json.dumps(body, separators=(",", ":")).encode())
    signing_input = f"{header}.{payload}".encode("ascii")
    sig = _b64url(hmac.new(secret, signing_input, hashlib.sha256).digest())
    return f"{header}.{payload}.{sig}"


class HttpError(Exception):
    """A non-2xx answer; `status` and `body` hold it."""

    def __init__(self, status: int, body: str):
        super().__init__(f"HTTP {status}: {body[:200]}")
        self.status = status
        self.body = body


def request_json(method: str, url: str, token: str | None = None, body: Any = None, timeout: float = 30) -> Any:
    """Sends a JSON request and returns the decoded JSON answer; raises HttpError for non-2xx."""
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method)
    if token:
        req.add_header("Authorization", f"Bearer {token}")
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            raw = resp.read()
    except urllib.error.HTTPError as e:
        raise HttpError(e.code, e.read().decode("utf-8", "replace")) from None
    return json.loads(raw) if raw else None


def fetch_agent_config(base_url: str, token: str) -> dict[str, Any]:
    """GET /agent-config: {"publicKey", "cid", "agentVersion", "gitBranch"}."""
    return request_json("GET", base_url.rstrip("/") + "/agent-config", token)
