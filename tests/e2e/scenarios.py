"""Small helpers the scenarios share: waiting on the REST API and building cluster objects."""

from __future__ import annotations

import time
from typing import Any, Callable
from urllib.parse import urlencode

import pytest

from agentsim import httpapi


def wait_until(what: str, probe: Callable[[], Any], timeout: float = 60.0, interval: float = 0.2) -> Any:
    """Calls `probe` until it returns something truthy; fails the test with the last value otherwise."""
    deadline = time.monotonic() + timeout
    last: Any = None
    while True:
        try:
            last = probe()
        except httpapi.HttpError as e:
            last = e
        if last and not isinstance(last, Exception):
            return last
        if time.monotonic() > deadline:
            pytest.fail(f"{what}: not reached within {timeout:.0f}s; last seen: {last}")
        time.sleep(interval)


def wait_for_status(proxy, token: str, agent_id: str, status: str, timeout: float = 30.0) -> dict:
    def probe():
        agents = httpapi.request_json("GET", proxy.http_url + "/agents", token)
        rec = next((a for a in agents if a["agentId"] == agent_id), None)
        return rec if rec is not None and rec["status"] == status else None

    return wait_until(f"agent {agent_id} status {status!r}", probe, timeout)


def get_list(proxy, token: str, path: str, **query: Any) -> dict:
    """GET /k8s/<path> with the query; the decoded envelope (raises HttpError for non-2xx)."""
    q = urlencode({k: v for k, v in query.items() if v is not None})
    return httpapi.request_json("GET", f"{proxy.http_url}/k8s/{path}" + (f"?{q}" if q else ""), token)


def names(envelope: dict) -> list[str]:
    """"agentId/namespace/name" of each item, in order."""
    out = []
    for item in envelope.get("items", []):
        meta = item["resource"].get("metadata", {})
        ns = meta.get("namespace", "")
        out.append(f'{item["agentId"]}/{ns + "/" if ns else ""}{meta.get("name", "")}')
    return out


def pod(ns: str, name: str, labels: dict[str, str] | None = None) -> dict:
    return {
        "apiVersion": "v1",
        "kind": "Pod",
        "metadata": {"name": name, "namespace": ns, "labels": labels or {}},
        "spec": {"containers": [{"name": "main", "image": "busybox"}]},
    }


def service(ns: str, name: str) -> dict:
    return {"apiVersion": "v1", "kind": "Service", "metadata": {"name": name, "namespace": ns}, "spec": {}}


def namespace(name: str) -> dict:
    return {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": name}}


def database_cluster(ns: str, name: str, workload_ns: str) -> dict:
    return {
        "apiVersion": "agent.quillmesh/v1alpha1",
        "kind": "DatabaseCluster",
        "metadata": {"name": name, "namespace": ns},
        "spec": {"target": {"namespace": workload_ns}},
    }
