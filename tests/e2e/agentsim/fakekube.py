"""A tiny in-memory Kubernetes API server that answers the proxy's tunnelled calls.

`FakeCluster` holds objects per resource type and serves what an agent's API server would:

* GET of a collection (list) with `labelSelector`, `fieldSelector` (metadata.name and
  metadata.namespace only), `limit` and `continue`; GET of one object; GET of a pod's `log`.
  Items are ordered by namespace, then name, as etcd keys are. Continue tokens are opaque; a token
  older than the last compaction answers 410 "Expired". Other methods answer 405.
* Watches: from resource version "" or "0" an ADDED event for every current object, then the
  changes; from a later version the recorded changes after it, then the live ones; from a version
  older than the last compaction an ERROR event with a 410 "Expired" Status. An object whose
  labels change into or out of a watch's selector appears as ADDED or DELETED to that watch.
* "list_resources" pages (`list_page`), for the agent's own list command.

Tests change the cluster through `create`, `apply`, `update` and `delete`; every change gets the
next resource version and reaches the open watches at once. `compact()`, `expire_watches()` and
`fail_watches()` force the failure paths. Resource versions start at `start_rv` (1000), so a
watch from a small version such as "1" is answered with 410, as a long-lived cluster would.

The cluster is thread-safe. Watch events go to the sink given by `attach` (the simulator's
outgoing queue) while the cluster's lock is held, which keeps every watch's events in change order;
the sink must not block.
"""

from __future__ import annotations

import base64
import bisect
import copy
import json
import re
import threading
import uuid
from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import Any, Callable, Iterable
from urllib.parse import parse_qs, urlsplit

from .protocol import ApiRequest, ApiResponse, WatchStart, compact_json

CUSTOM_GROUP = "agent.quillmesh"


@dataclass(frozen=True)
class ResourceType:
    """One kind of object the fake API serves."""

    group: str
    version: str
    resource: str
    kind: str
    namespaced: bool = True

    @property
    def api_version(self) -> str:
        return f"{self.group}/{self.version}" if self.group else self.version

    @property
    def list_kind(self) -> str:
        return self.kind + "List"

    @property
    def builtin(self) -> bool:
        """Built-in kinds are listed without apiVersion and kind on each item, as the API server does."""
        return self.group != CUSTOM_GROUP


DEFAULT_RESOURCES: tuple[ResourceType, ...] = (
    ResourceType("", "v1", "pods", "Pod"),
    ResourceType("", "v1", "services", "Service"),
    ResourceType("", "v1", "configmaps", "ConfigMap"),
    ResourceType("", "v1", "secrets", "Secret"),
    ResourceType("", "v1", "namespaces", "Namespace", namespaced=False),
    ResourceType("", "v1", "nodes", "Node", namespaced=False),
    ResourceType("apps", "v1", "deployments", "Deployment"),
    ResourceType("apps", "v1", "statefulsets", "StatefulSet"),
    ResourceType("apps", "v1", "daemonsets", "DaemonSet"),
    ResourceType("apps", "v1", "replicasets", "ReplicaSet"),
    ResourceType("batch", "v1", "jobs", "Job"),
    ResourceType("batch", "v1", "cronjobs", "CronJob"),
    ResourceType("storage.k8s.io", "v1", "storageclasses", "StorageClass", namespaced=False),
    ResourceType("rbac.authorization.k8s.io", "v1", "rolebindings", "RoleBinding"),
    ResourceType(CUSTOM_GROUP, "v1alpha1", "databaseclusters", "DatabaseCluster"),
    ResourceType(CUSTOM_GROUP, "v1alpha1", "databaseoperators", "DatabaseOperator"),
    ResourceType(CUSTOM_GROUP, "v1alpha1", "databasebackups", "DatabaseBackup"),
    ResourceType(CUSTOM_GROUP, "v1alpha1", "databasebackupschedules", "DatabaseBackupSchedule"),
    ResourceType(CUSTOM_GROUP, "v1alpha1", "appbundles", "AppBundle"),
    ResourceType(CUSTOM_GROUP, "v1alpha1", "clusterchangerequests", "ClusterChangeRequest"),
    ResourceType(CUSTOM_GROUP, "v1alpha1", "configversions", "ConfigVersion"),
)


class ApiError(Exception):
    """An API failure that becomes a Status answer."""

    def __init__(self, code: int, reason: str, message: str, details: dict[str, Any] | None = None):
        super().__init__(message)
        self.code = code
        self.reason = reason
        self.message = message
        self.details = details

    def status(self) -> dict[str, Any]:
        doc: dict[str, Any] = {
            "kind": "Status",
            "apiVersion": "v1",
            "metadata": {},
            "status": "Failure",
            "message": self.message,
            "reason": self.reason,
        }
        if self.details:
            doc["details"] = self.details
        doc["code"] = self.code
        return doc

    def response(self) -> ApiResponse:
        return ApiResponse(self.code, compact_json(self.status()).encode("utf-8"))


def _not_found(rt: ResourceType, name: str) -> ApiError:
    return ApiError(
        404, "NotFound", f'{rt.resource} "{name}" not found', {"name": name, "group": rt.group, "kind": rt.resource}
    )


def _bad_request(message: str) -> ApiError:
    return ApiError(400, "BadRequest", message)


def _expired(message: str) -> ApiError:
    return ApiError(410, "Expired", message)


# --- selectors ------------------------------------------------------------------------------

_NAME = r"[A-Za-z0-9]([-A-Za-z0-9_.]*[A-Za-z0-9])?"
_KEY_RE = re.compile(rf"^([a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*/)?{_NAME}$")
_VALUE_RE = re.compile(rf"^({_NAME})?$")


def _valid_key(key: str) -> bool:
    if not _KEY_RE.match(key):
        return False
    prefix, _, name = key.rpartition("/")
    return len(name) <= 63 and len(prefix) <= 253


def _valid_value(value: str) -> bool:
    return len(value) <= 63 and bool(_VALUE_RE.match(value))


def _split_top_level(text: str) -> list[str]:
    parts, depth, cur = [], 0, []
    for ch in text:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(ch)
    parts.append("".join(cur))
    return parts


@dataclass(frozen=True)
class Requirement:
    """One term of a label selector."""

    key: str
    op: str  # "=", "!=", "in", "notin", "exists", "!", ">", "<"
    values: tuple[str, ...] = ()

    def matches(self, labels: dict[str, str]) -> bool:
        present = self.key in labels
        value = labels.get(self.key)
        if self.op == "exists":
            return present
        if self.op == "!":
            return not present
        if self.op in ("=", "in"):
            return present and value in self.values
        if self.op in ("!=", "notin"):
            return not present or value not in self.values
        if not present:
            return False
        try:
            have, want = int(value), int(self.values[0])
        except ValueError:
            return False
        return have > want if self.op == ">" else have < want


def parse_label_selector(text: str) -> list[Requirement]:
    """Parses a Kubernetes label selector; raises ApiError 400 on bad syntax."""
    text = text.strip()
    if not text:
        return []
    reqs = []
    for raw in _split_top_level(text):
        term = raw.strip()
        if not term:
            raise _bad_request(f"unable to parse requirement: found '', expected: identifier in {text!r}")
        m = re.fullmatch(r"(\S+?)\s+(in|notin)\s*\((.*)\)", term)
        if m:
            key, op = m.group(1), m.group(2)
            values = tuple(v.strip() for v in m.group(3).split(","))
            if op == "in" and values == ("",):
                raise _bad_request(f"unable to parse requirement: for 'in' operator, exactly one value is required in {text!r}")
            if not all(_valid_value(v) for v in values):
                raise _bad_request(f"unable to parse requirement: invalid label value in {term!r}")
        else:
            m = re.fullmatch(r"([^=!<>\s]+)\s*(==|=|!=|>|<)\s*(\S*)", term)
            if m:
                key, op, value = m.group(1), m.group(2), m.group(3)
                op = "=" if op == "==" else op
                if op in (">", "<"):
                    if not re.fullmatch(r"-?\d+", value):
                        raise _bad_request(f"unable to parse requirement: for 'Gt', 'Lt' operators, the value must be an integer in {term!r}")
                elif not _valid_value(value):
                    raise _bad_request(f"unable to parse requirement: invalid label value: {value!r}")
                values = (value,)
            elif term.startswith("!"):
                key, op, values = term[1:].strip(), "!", ()
            else:
                key, op, values = term, "exists", ()
        if not _valid_key(key):
            raise _bad_request(f"unable to parse requirement: invalid label key {key!r}")
        reqs.append(Requirement(key, op, values))
    return reqs


def parse_field_selector(text: str) -> list[tuple[str, str, str]]:
    """metadata.name and metadata.namespace with =, == or !=; anything else answers 400."""
    out = []
    for term in (t.strip() for t in text.split(",")):
        if not term:
            continue
        m = re.fullmatch(r"([A-Za-z.]+)\s*(==|=|!=)\s*(.*)", term)
        if not m:
            raise _bad_request(f"invalid field selector: {term!r}")
        field_name, op = m.group(1), "=" if m.group(2) == "==" else m.group(2)
        if field_name not in ("metadata.name", "metadata.namespace"):
            raise _bad_request(f'field label not supported: {field_name}')
        out.append((field_name, op, m.group(3)))
    return out


@dataclass
class Selection:
    """Which objects a list or a watch sees."""

    namespace: str = ""
    labels: list[Requirement] = field(default_factory=list)
    fields: list[tuple[str, str, str]] = field(default_factory=list)
    name: str = ""

    def matches(self, obj: dict[str, Any] | None) -> bool:
        if obj is None:
            return False
        meta = obj.get("metadata", {})
        if self.namespace and meta.get("namespace", "") != self.namespace:
            return False
        if self.name and meta.get("name") != self.name:
            return False
        labels = meta.get("labels") or {}
        if not all(r.matches(labels) for r in self.labels):
            return False
        for field_name, op, value in self.fields:
            have = meta.get(field_name.split(".", 1)[1], "")
            if (have == value) != (op == "="):
                return False
        return True


# --- the cluster ---------------------------------------------------------------------------

Sink = Callable[[str, str, Any, str], None]  # (stream id, event type, object or None, error text)


@dataclass
class _Change:
    rv: int
    old: dict[str, Any] | None
    new: dict[str, Any] | None  # None for a deletion; `old` then carries the deletion's version


@dataclass
class OpenWatch:
    """A watch the proxy opened through the tunnel."""

    stream_id: str
    resource: ResourceType
    selection: Selection
    resource_version: str
    url: str


def _now() -> str:
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _key(obj: dict[str, Any]) -> tuple[str, str]:
    meta = obj.get("metadata", {})
    return meta.get("namespace", ""), meta.get("name", "")


class FakeCluster:
    """The in-memory API server of one simulated agent."""

    HISTORY_LIMIT = 2000

    def __init__(self, resources: Iterable[ResourceType] = DEFAULT_RESOURCES, start_rv: int = 1000):
        self._lock = threading.RLock()
        self._types: list[ResourceType] = list(resources)
        self._objects: dict[ResourceType, dict[tuple[str, str], dict[str, Any]]] = {rt: {} for rt in self._types}
        self._history: dict[ResourceType, list[_Change]] = {rt: [] for rt in self._types}
        self._rv = start_rv
        self._floor = start_rv  # versions below this are "too old"
        self._watches: dict[str, OpenWatch] = {}
        self._sink: Sink | None = None
        self._pod_logs: dict[tuple[str, str], str] = {}
        self.requests: list[ApiRequest] = []  # every tunnelled request, for tests to inspect
        self.interceptor: Callable[[ApiRequest], ApiResponse | None] | None = None
        # The sorted keys of each resource type and the version they were sorted at, so that
        # paging through a large list does not sort it again for every page.
        self._sorted: dict[ResourceType, tuple[int, list[tuple[str, str]]]] = {}

    # -- resource types

    def add_resource(self, rt: ResourceType) -> None:
        with self._lock:
            if rt not in self._objects:
                self._types.append(rt)
                self._objects[rt] = {}
                self._history[rt] = []

    def resource_for(self, api_version: str, kind: str) -> ResourceType:
        for rt in self._types:
            if rt.api_version == api_version and rt.kind == kind:
                return rt
        raise KeyError(f"no resource type for {api_version} {kind}")

    def resource_by_kind(self, group: str, version: str, kind: str) -> ResourceType | None:
        for rt in self._types:
            if rt.group == group and rt.version == version and rt.kind == kind:
                return rt
        return None

    def resource_by_path(self, group: str, version: str, resource: str) -> ResourceType | None:
        for rt in self._types:
            if rt.group == group and rt.version == version and rt.resource == resource:
                return rt
        return None

    @property
    def resource_version(self) -> int:
        with self._lock:
            return self._rv

    # -- changes made by tests

    def create(self, obj: dict[str, Any]) -> dict[str, Any]:
        """Adds an object; fails with ApiError 409 when it exists. Returns the stored copy."""
        with self._lock:
            rt, stored = self._normalise(obj)
            key = _key(stored)
            if key in self._objects[rt]:
                raise ApiError(409, "AlreadyExists", f'{rt.resource} "{key[1]}" already exists')
            return self._store(rt, None, stored)

    def update(self, obj: dict[str, Any]) -> dict[str, Any]:
        """Replaces an existing object; fails with ApiError 404 when there is none."""
        with self._lock:
            rt, stored = self._normalise(obj)
            old = self._objects[rt].get(_key(stored))
            if old is None:
                raise _not_found(rt, _key(stored)[1])
            return self._store(rt, old, stored)

    def apply(self, obj: dict[str, Any]) -> dict[str, Any]:
        """Creates or replaces."""
        with self._lock:
            rt, stored = self._normalise(obj)
            return self._store(rt, self._objects[rt].get(_key(stored)), stored)

    def delete(self, api_version: str, kind: str, name: str, namespace: str = "") -> dict[str, Any]:
        """Removes an object; fails with ApiError 404 when there is none. Returns its last state."""
        with self._lock:
            rt = self.resource_for(api_version, kind)
            key = (namespace if rt.namespaced else "", name)
            old = self._objects[rt].pop(key, None)
            if old is None:
                raise _not_found(rt, name)
            self._rv += 1
            gone = copy.deepcopy(old)
            gone["metadata"]["resourceVersion"] = str(self._rv)
            self._record(rt, _Change(self._rv, gone, None))
            return copy.deepcopy(gone)

    def get(self, api_version: str, kind: str, name: str, namespace: str = "") -> dict[str, Any] | None:
        with self._lock:
            rt = self.resource_for(api_version, kind)
            obj = self._objects[rt].get((namespace if rt.namespaced else "", name))
            return copy.deepcopy(obj) if obj is not None else None

    def objects(self, api_version: str, kind: str, namespace: str = "") -> list[dict[str, Any]]:
        with self._lock:
            rt = self.resource_for(api_version, kind)
            return [copy.deepcopy(o) for k, o in sorted(self._objects[rt].items()) if not namespace or k[0] == namespace]

    def set_pod_log(self, namespace: str, name: str, text: str) -> None:
        with self._lock:
            self._pod_logs[(namespace, name)] = text

    def compact(self) -> None:
        """Forgets the change history: watches and continue tokens from before now answer 410."""
        with self._lock:
            self._floor = self._rv
            for changes in self._history.values():
                changes.clear()

    def expire_watches(self, resource: str | None = None) -> list[str]:
        """Ends the open watches (of one plural resource, or all) with a 410 "Expired" ERROR event."""
        with self._lock:
            ended = [w for w in self._watches.values() if resource is None or w.resource.resource == resource]
            for w in ended:
                status = _expired(f"too old resource version: {w.resource_version} ({self._rv})").status()
                self._emit(w.stream_id, "ERROR", status)
                del self._watches[w.stream_id]
            return [w.stream_id for w in ended]

    def fail_watches(self, message: str, resource: str | None = None) -> list[str]:
        """Reports a failure on the open watches through the event's "error" key; they stay open."""
        with self._lock:
            hit = [w for w in self._watches.values() if resource is None or w.resource.resource == resource]
            for w in hit:
                self._emit(w.stream_id, "ERROR", None, message)
            return [w.stream_id for w in hit]

    def open_watches(self) -> list[OpenWatch]:
        with self._lock:
            return list(self._watches.values())

    # -- the tunnel side

    def attach(self, sink: Sink | None) -> None:
        """Sets where watch events go; None drops every open watch (the agent's link is gone)."""
        with self._lock:
            self._sink = sink
            if sink is None:
                self._watches.clear()

    def handle_api_request(self, req: ApiRequest) -> ApiResponse:
        """Answers one k8s_api_request."""
        with self._lock:
            self.requests.append(req)
            if self.interceptor is not None:
                answer = self.interceptor(req)
                if answer is not None:
                    return answer
            try:
                return self._serve(req)
            except ApiError as e:
                return e.response()

    def start_watch(self, start: WatchStart) -> None:
        """Opens (or reopens, for a repeated stream id) a watch and sends its first events."""
        with self._lock:
            self._watches.pop(start.stream_id, None)
            try:
                rt, namespace, name, sub, query = self._route(start.url)
                if sub:
                    raise _bad_request(f"cannot watch subresource {sub}")
                selection = self._selection(namespace, query)
                if name:
                    selection.name = name
                rv = query.get("resourceVersion", "")
                events = self._initial_events(rt, selection, rv)
            except ApiError as e:
                self._emit(start.stream_id, "ERROR", e.status())
                return
            self._watches[start.stream_id] = OpenWatch(start.stream_id, rt, selection, rv, start.url)
            for event_type, obj in events:
                self._emit(start.stream_id, event_type, obj)

    def stop_watch(self, stream_id: str) -> bool:
        """Closes a watch; an unknown or already stopped id is ignored (returns False)."""
        with self._lock:
            return self._watches.pop(stream_id, None) is not None

    def list_page(
        self, group: str, version: str, kind: str, namespace: str, limit: int, cont: str, label_selector: str
    ) -> tuple[list[dict[str, Any]], str]:
        """One page for "list_resources": items with apiVersion and kind, and the next token."""
        with self._lock:
            rt = self.resource_by_kind(group, version, kind)
            if rt is None:
                raise ApiError(404, "NotFound", f"the server doesn't have a resource type for {group}/{version} {kind}")
            query = {"labelSelector": label_selector, "continue": cont}
            if limit > 0:
                query["limit"] = str(limit)
            doc = self._list(rt, namespace if rt.namespaced else "", query, with_type_meta=True)
            return doc["items"], doc["metadata"].get("continue", "")

    # -- internals

    def _normalise(self, obj: dict[str, Any]) -> tuple[ResourceType, dict[str, Any]]:
        if not isinstance(obj, dict):
            raise TypeError("object must be a dict")
        rt = self.resource_for(obj.get("apiVersion", ""), obj.get("kind", ""))
        stored = copy.deepcopy(obj)
        meta = stored.setdefault("metadata", {})
        if not meta.get("name"):
            raise ValueError("object has no metadata.name")
        if rt.namespaced:
            meta["namespace"] = meta.get("namespace") or "default"
        else:
            meta.pop("namespace", None)
        return rt, stored

    def _store(self, rt: ResourceType, old: dict[str, Any] | None, new: dict[str, Any]) -> dict[str, Any]:
        self._rv += 1
        meta = new["metadata"]
        if old is not None:
            meta["uid"] = old["metadata"]["uid"]
            meta["creationTimestamp"] = old["metadata"]["creationTimestamp"]
        else:
            meta.setdefault("uid", str(uuid.uuid4()))
            meta.setdefault("creationTimestamp", _now())
        meta["resourceVersion"] = str(self._rv)
        self._objects[rt][_key(new)] = new
        self._record(rt, _Change(self._rv, copy.deepcopy(old) if old else None, copy.deepcopy(new)))
        return copy.deepcopy(new)

    def _record(self, rt: ResourceType, change: _Change) -> None:
        history = self._history[rt]
        history.append(change)
        if len(history) > self.HISTORY_LIMIT:
            dropped = history.pop(0)
            self._floor = max(self._floor, dropped.rv)
        for w in list(self._watches.values()):
            if w.resource == rt:
                event = self._event_for(w.selection, change)
                if event:
                    self._emit(w.stream_id, *event)

    @staticmethod
    def _event_for(sel: Selection, change: _Change) -> tuple[str, dict[str, Any]] | None:
        if change.new is None:
            return ("DELETED", copy.deepcopy(change.old)) if sel.matches(change.old) else None
        was, now = sel.matches(change.old), sel.matches(change.new)
        if now:
            return ("MODIFIED" if was else "ADDED"), copy.deepcopy(change.new)
        if was:
            # Left the selection: the watch sees its last matching state, at the change's version.
            gone = copy.deepcopy(change.old)
            gone["metadata"]["resourceVersion"] = str(change.rv)
            return "DELETED", gone
        return None

    def _initial_events(self, rt: ResourceType, sel: Selection, rv: str) -> list[tuple[str, dict[str, Any]]]:
        if rv in ("", "0"):
            return [("ADDED", copy.deepcopy(o)) for _, o in sorted(self._objects[rt].items()) if sel.matches(o)]
        try:
            since = int(rv)
        except ValueError:
            raise _bad_request(f"invalid resource version: {rv}") from None
        if since < self._floor:
            raise _expired(f"too old resource version: {since} ({self._rv})")
        events = []
        for change in self._history[rt]:
            if change.rv > since:
                event = self._event_for(sel, change)
                if event:
                    events.append(event)
        return events

    def _emit(self, stream_id: str, event_type: str, obj: Any, error: str = "") -> None:
        if self._sink is not None:
            self._sink(stream_id, event_type, obj, error)

    def _route(self, url: str) -> tuple[ResourceType, str, str, str, dict[str, str]]:
        parts = urlsplit(url)
        query = {k: v[0] for k, v in parse_qs(parts.query, keep_blank_values=True).items()}
        segs = [s for s in parts.path.split("/") if s]
        if len(segs) >= 2 and segs[0] == "api":
            group, version, rest = "", segs[1], segs[2:]
        elif len(segs) >= 3 and segs[0] == "apis":
            group, version, rest = segs[1], segs[2], segs[3:]
        else:
            raise ApiError(404, "NotFound", "the server could not find the requested resource")
        namespace = ""
        if len(rest) >= 3 and rest[0] == "namespaces":
            namespace, rest = rest[1], rest[2:]
        if not rest or len(rest) > 3:
            raise ApiError(404, "NotFound", "the server could not find the requested resource")
        rt = self.resource_by_path(group, version, rest[0])
        if rt is None:
            raise ApiError(404, "NotFound", "the server could not find the requested resource")
        if namespace and not rt.namespaced:
            raise ApiError(404, "NotFound", "the server could not find the requested resource")
        name = rest[1] if len(rest) > 1 else ""
        sub = rest[2] if len(rest) > 2 else ""
        return rt, namespace, name, sub, query

    def _selection(self, namespace: str, query: dict[str, str]) -> Selection:
        return Selection(
            namespace=namespace,
            labels=parse_label_selector(query.get("labelSelector", "")),
            fields=parse_field_selector(query.get("fieldSelector", "")),
        )

    def _serve(self, req: ApiRequest) -> ApiResponse:
        rt, namespace, name, sub, query = self._route(req.url)
        if req.method.upper() != "GET":
            raise ApiError(405, "MethodNotAllowed", f"the fake API serves GET only, not {req.method}")
        if query.get("watch") == "true":
            raise _bad_request("watches travel as k8s_watch_start, not as k8s_api_request")
        if not name:
            return ApiResponse(200, compact_json(self._list(rt, namespace, query, with_type_meta=not rt.builtin)).encode())
        obj = self._objects[rt].get((namespace, name))
        if obj is None:
            raise _not_found(rt, name)
        if sub == "log" and rt.resource == "pods":
            text = self._pod_logs.get((namespace, name), "")
            return ApiResponse(200, text.encode("utf-8"), {"Content-Type": "text/plain"})
        if sub:
            raise ApiError(404, "NotFound", "the server could not find the requested resource")
        return ApiResponse(200, compact_json(obj).encode("utf-8"))

    def _list(self, rt: ResourceType, namespace: str, query: dict[str, str], with_type_meta: bool) -> dict[str, Any]:
        sel = self._selection(namespace, query)
        limit = 0
        if query.get("limit"):
            try:
                limit = max(0, int(query["limit"]))
            except ValueError:
                raise _bad_request(f"invalid limit: {query['limit']!r}") from None
        start_after = None
        if query.get("continue"):
            start_after = self._decode_continue(query["continue"])
        objects = self._objects[rt]
        cached = self._sorted.get(rt)
        if cached is None or cached[0] != self._rv or len(cached[1]) != len(objects):
            cached = (self._rv, sorted(objects))
            self._sorted[rt] = cached
        keys = cached[1]
        start = 0 if start_after is None else bisect.bisect_right(keys, start_after)
        page, i = [], start
        while i < len(keys) and (not limit or len(page) < limit):
            if sel.matches(objects[keys[i]]):
                page.append(objects[keys[i]])
            i += 1
        if not (sel.namespace or sel.labels or sel.fields or sel.name):
            remaining = len(keys) - i
        else:
            remaining = sum(1 for k in keys[i:] if sel.matches(objects[k]))
        items = []
        for o in page:
            item = copy.deepcopy(o)
            if not with_type_meta:
                item.pop("apiVersion", None)
                item.pop("kind", None)
            items.append(item)
        meta: dict[str, Any] = {"resourceVersion": str(self._rv)}
        if limit and remaining > 0:
            meta["continue"] = self._encode_continue(_key(page[-1]))
            meta["remainingItemCount"] = remaining
        return {"kind": rt.list_kind, "apiVersion": rt.api_version, "metadata": meta, "items": items}

    def _encode_continue(self, after: tuple[str, str]) -> str:
        raw = json.dumps({"v": 1, "rv": self._rv, "after": list(after)}, separators=(",", ":"))
        return base64.urlsafe_b64encode(raw.encode()).decode().rstrip("=")

    def _decode_continue(self, token: str) -> tuple[str, str]:
        try:
            doc = json.loads(base64.urlsafe_b64decode(token + "=" * (-len(token) % 4)))
            rv, after = int(doc["rv"]), tuple(str(x) for x in doc["after"])
            if len(after) != 2:
                raise ValueError("bad position")
        except (ValueError, KeyError, TypeError) as e:
            raise _bad_request(f"continue key is not valid: {e}") from None
        if rv < self._floor:
            raise _expired(
                "The provided continue parameter is too old to display a consistent list result. "
                "You can start a new list without the continue parameter."
            )
        return after  # type: ignore[return-value]


def make_object(
    kind: str,
    name: str,
    namespace: str = "",
    labels: dict[str, str] | None = None,
    api_version: str | None = None,
    **fields: Any,
) -> dict[str, Any]:
    """A minimal object of a default resource type; `fields` become top-level keys (spec, status, data ...)."""
    if api_version is None:
        matches = [rt for rt in DEFAULT_RESOURCES if rt.kind == kind]
        if len(matches) != 1:
            raise KeyError(f"give api_version for kind {kind}")
        api_version = matches[0].api_version
    meta: dict[str, Any] = {"name": name}
    if namespace:
        meta["namespace"] = namespace
    if labels:
        meta["labels"] = dict(labels)
    obj: dict[str, Any] = {"apiVersion": api_version, "kind": kind, "metadata": meta}
    obj.update(fields)
    return obj
