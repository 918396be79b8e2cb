"""Replies to the proxy's command requests: a table from message type to handler.

A handler takes the request's content (text) and returns a `Reply` (type and content) or None
for "send nothing", which lets a test leave a request unanswered. The defaults below answer like a
cooperative agent with fixed, harmless values; tests replace entries with `set_reply` (a fixed
answer), `set_error` (the command's own error type) or `set_handler` (any function).
"""

from __future__ import annotations

import json
import threading
from dataclasses import dataclass
from typing import Any, Callable

from .fakekube import ApiError, FakeCluster
from .protocol import LIST_RESOURCES, compact_json


@dataclass
class Reply:
    """One message the agent sends back with the request's id."""

    type: str
    content: str


Handler = Callable[[str], "Reply | None"]


def _object(content: str) -> dict[str, Any]:
    try:
        doc = json.loads(content) if content else {}
    except ValueError:
        return {}
    return doc if isinstance(doc, dict) else {}


def typed_error(code: str, message: str) -> str:
    """The agent's typed error content {"code", "error"}."""
    return compact_json({"code": code, "error": message})


def _config_reply(kind: str) -> Handler:
    return lambda content: Reply(f"{kind}_response", compact_json({"resources": []}))


def _cloud_credentials(content: str) -> Reply:
    return Reply(
        "get_cloud_credentials_response",
        compact_json(
            {
                "type": "s3",
                "s3": {
                    "accessKeyId": "simulated-access-key",
                    "secretAccessKey": "simulated-secret-key",
                    "region": "eu-north-1",
                    "endpoint": "",
                    "useSSL": True,
                    "bucket": "simulated-backups",
                },
            }
        ),
    )


def _request_grant(content: str) -> Reply:
    req = _object(content)
    ns = str(req.get("namespace", ""))
    return Reply(
        "request_namespace_grant_response",
        compact_json(
            {
                "namespace": ns,
                "state": "pending",
                "write": bool(req.get("write", False)),
                "intentAdmin": bool(req.get("intentAdmin", False)),
                "prNumber": 1,
                "prUrl": "https://git.example.invalid/grants/pull/1",
                "branch": f"grants/{ns}",
            }
        ),
    )


def _revoke_grant(content: str) -> Reply:
    ns = str(_object(content).get("namespace", ""))
    return Reply(
        "revoke_namespace_grant_response",
        compact_json(
            {
                "namespace": ns,
                "state": "pending",
                "prNumber": 2,
                "prUrl": "https://git.example.invalid/grants/pull/2",
                "branch": f"grants/{ns}",
                "reason": "",
            }
        ),
    )


def _sops_delete(content: str) -> Reply:
    req = _object(content)
    ns, name = str(req.get("namespace", "")), str(req.get("name", ""))
    return Reply(
        "sops_delete_secret_response",
        compact_json(
            {
                "namespace": ns,
                "name": name,
                "ccrName": f"delete-{name}",
                "ccrNamespace": ns,
                "state": "pending",
                "prNumber": 3,
                "prUrl": "https://git.example.invalid/secrets/pull/3",
            }
        ),
    )


def list_resources_handler(cluster: FakeCluster) -> Handler:
    """Answers "list_resources" from the fake cluster."""

    def handle(content: str) -> Reply:
        req = _object(content)
        try:
            limit = int(req.get("limit") or 0)
        except (TypeError, ValueError):
            limit = 0
        try:
            items, token = cluster.list_page(
                str(req.get("group", "")),
                str(req.get("version", "")),
                str(req.get("kind", "")),
                str(req.get("namespace", "")),
                limit,
                str(req.get("continue", "")),
                str(req.get("labelSelector", "")),
            )
        except ApiError as e:
            return Reply("list_resources_error", typed_error("not_found" if e.code == 404 else "failed", e.message))
        return Reply("list_resources_response", compact_json({"items": items, "nextToken": token}))

    return handle


class CommandTable:
    """The handlers of one simulated agent; safe to change from a test while the agent runs."""

    def __init__(self, cluster: FakeCluster):
        self._lock = threading.Lock()
        self._handlers: dict[str, Handler] = {
            "apply_config": _config_reply("apply_config"),
            "patch_config": _config_reply("patch_config"),
            "delete_config": _config_reply("delete_config"),
            "get_cloud_credentials": _cloud_credentials,
            "request_namespace_grant": _request_grant,
            "revoke_namespace_grant": _revoke_grant,
            "sops_delete_secret": _sops_delete,
            LIST_RESOURCES: list_resources_handler(cluster),
        }

    def set_handler(self, message_type: str, handler: Handler) -> None:
        with self._lock:
            self._handlers[message_type] = handler

    def set_reply(self, message_type: str, reply_type: str, content: str | dict | list) -> None:
        """Always answers `message_type` with this reply (a dict or list is sent as JSON)."""
        text = content if isinstance(content, str) else compact_json(content)
        self.set_handler(message_type, lambda _c: Reply(reply_type, text))

    def set_error(self, message_type: str, message: str, code: str = "failed") -> None:
        """Answers with the command's own error type ("<type>_error") and a typed error content."""
        self.set_reply(message_type, f"{message_type}_error", typed_error(code, message))

    def set_silent(self, message_type: str) -> None:
        """Never answers `message_type`."""
        self.set_handler(message_type, lambda _c: None)

    def handle(self, message_type: str, content: str) -> Reply | None:
        """The reply to a request; unknown types get an "error" reply so the proxy need not wait."""
        with self._lock:
            handler = self._handlers.get(message_type)
        if handler is None:
            return Reply("error", typed_error("unsupported", f"unsupported message type: {message_type}"))
        return handler(content)
