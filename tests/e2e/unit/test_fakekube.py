"""The fake Kubernetes API: lists, gets, selectors, paging, watches and their failures."""

from __future__ import annotations

import json
from urllib.parse import quote

import pytest

from agentsim.fakekube import ApiError, FakeCluster, make_object, parse_label_selector
from agentsim.protocol import ApiRequest, WatchStart

BASE = "http://localhost:00000"


def get(cluster: FakeCluster, path: str, **query: str):
    q = "&".join(f"{k}={quote(v, safe='')}" for k, v in query.items())
    resp = cluster.handle_api_request(ApiRequest("GET", BASE + path + ("?" + q if q else ""), {}, b"", "cid-1"))
    return resp.status_code, json.loads(resp.body) if resp.headers.get("Content-Type") == "application/json" else resp.body


def names(doc) -> list[str]:
    return [f"{i['metadata'].get('namespace', '')}/{i['metadata']['name']}" for i in doc["items"]]


class Events:
    """Collects what the cluster would send to the proxy."""

    def __init__(self) -> None:
        self.items: list[tuple[str, str, object, str]] = []

    def __call__(self, sid, etype, obj, error):
        self.items.append((sid, etype, obj, error))

    def of(self, sid: str) -> list[tuple[str, str]]:
        return [(e[1], e[2]["metadata"]["name"] if isinstance(e[2], dict) and "metadata" in e[2] else "") for e in self.items if e[0] == sid]


@pytest.fixture
def cluster() -> FakeCluster:
    c = FakeCluster()
    for ns, name, app in [("shop", "web-1", "web"), ("shop", "db-0", "db"), ("alpha", "web-0", "web"), ("shop", "web-0", "web")]:
        c.create(make_object("Pod", name, ns, labels={"app": app, "tier": "a" if name.endswith("0") else "b"}))
    c.create(make_object("Node", "node-1"))
    c.create(make_object("DatabaseCluster", "pg", "shop", spec={"engine": "postgres"}))
    return c


@pytest.mark.parametrize(
    "selector, expected",
    [
        ("", ["alpha/web-0", "shop/db-0", "shop/web-0", "shop/web-1"]),
        ("app=web", ["alpha/web-0", "shop/web-0", "shop/web-1"]),
        ("app==web,tier=b", ["shop/web-1"]),
        ("app!=web", ["shop/db-0"]),
        ("app in (db, nothing)", ["shop/db-0"]),
        ("app notin (web),tier", ["shop/db-0"]),
        ("!tier", []),
        ("missing", []),
    ],
)
def test_list_with_label_selector(cluster, selector, expected):
    code, doc = get(cluster, "/api/v1/pods", labelSelector=selector) if selector else get(cluster, "/api/v1/pods")
    assert code == 200
    assert names(doc) == expected  # namespace, then name


def test_list_envelope_follows_the_api_server(cluster):
    code, doc = get(cluster, "/api/v1/namespaces/shop/pods")
    assert code == 200 and doc["kind"] == "PodList" and doc["apiVersion"] == "v1"
    assert names(doc) == ["shop/db-0", "shop/web-0", "shop/web-1"]
    assert "kind" not in doc["items"][0]  # built-in list items carry no type information
    assert int(doc["metadata"]["resourceVersion"]) == cluster.resource_version
    _, crs = get(cluster, "/apis/agent.quillmesh/v1alpha1/namespaces/shop/databaseclusters")
    assert crs["items"][0]["kind"] == "DatabaseCluster"  # custom resources keep theirs
    _, nodes = get(cluster, "/api/v1/nodes")
    assert names(nodes) == ["/node-1"]


def test_paging_visits_every_item_once(cluster):
    seen, token, pages = [], "", 0
    while True:
        query = {"limit": "3"} | ({"continue": token} if token else {})
        code, doc = get(cluster, "/api/v1/pods", **query)
        assert code == 200
        seen += names(doc)
        pages += 1
        token = doc["metadata"].get("continue", "")
        if not token:
            break
        assert doc["metadata"]["remainingItemCount"] > 0
    assert pages == 2
    assert seen == ["alpha/web-0", "shop/db-0", "shop/web-0", "shop/web-1"]


def test_paging_errors(cluster):
    _, doc = get(cluster, "/api/v1/pods", limit="1")
    token = doc["metadata"]["continue"]
    code, status = get(cluster, "/api/v1/pods", limit="1", **{"continue": "not-a-token"})
    assert (code, status["reason"]) == (400, "BadRequest")
    cluster.create(make_object("Pod", "newer", "shop"))
    cluster.compact()  # the token's version is now older than the history
    code, status = get(cluster, "/api/v1/pods", limit="1", **{"continue": token})
    assert (code, status["reason"], status["code"]) == (410, "Expired", 410)


@pytest.mark.parametrize(
    "path, code, reason",
    [
        ("/api/v1/namespaces/shop/pods/web-0", 200, None),
        ("/api/v1/nodes/node-1", 200, None),
        ("/api/v1/namespaces/shop/pods/nope", 404, "NotFound"),
        ("/api/v1/namespaces/alpha/pods/db-0", 404, "NotFound"),
        ("/api/v1/namespaces/shop/widgets", 404, "NotFound"),
        ("/api/v1/namespaces/shop/nodes", 404, "NotFound"),
        ("/healthz", 404, "NotFound"),
    ],
)
def test_get(cluster, path, code, reason):
    got_code, doc = get(cluster, path)
    assert got_code == code
    if reason:
        assert doc["kind"] == "Status" and doc["reason"] == reason and doc["code"] == code
    else:
        assert doc["kind"] in ("Pod", "Node") and doc["metadata"]["uid"]


def test_not_found_status_names_the_object(cluster):
    _, doc = get(cluster, "/api/v1/namespaces/shop/pods/nope")
    assert doc["message"] == 'pods "nope" not found'
    assert doc["details"] == {"name": "nope", "group": "", "kind": "pods"}


def test_bad_selector_and_method(cluster):
    code, doc = get(cluster, "/api/v1/pods", labelSelector="app in (")
    assert (code, doc["reason"]) == (400, "BadRequest")
    resp = cluster.handle_api_request(ApiRequest("DELETE", BASE + "/api/v1/namespaces/shop/pods/web-0", {}, b"", "c"))
    assert resp.status_code == 405
    assert cluster.get("v1", "Pod", "web-0", "shop") is not None


def test_pod_log_and_interceptor(cluster):
    cluster.set_pod_log("shop", "web-0", "line 1\nline 2\n")
    code, body = get(cluster, "/api/v1/namespaces/shop/pods/web-0/log")
    assert (code, body) == (200, b"line 1\nline 2\n")
    cluster.interceptor = lambda req: ApiError(503, "ServiceUnavailable", "down").response() if "pods" in req.url else None
    assert get(cluster, "/api/v1/pods")[0] == 503
    assert get(cluster, "/api/v1/nodes")[0] == 200


def test_response_content_echoes_correlation_id(cluster):
    resp = cluster.handle_api_request(ApiRequest("GET", BASE + "/api/v1/nodes/node-1", {}, b"", "c-42"))
    content = json.loads(resp.content("c-42"))
    assert list(content) == ["status_code", "status", "headers", "body", "body_encoding", "correlation_id"]
    assert content["status"] == "200 OK" and content["correlation_id"] == "c-42"


def test_parse_label_selector_rejects_bad_terms():
    for bad in ["a=b,", "=b", "a in ()", "a in (b", "bad key!=x", "a=" + "x" * 64, "a>b"]:
        with pytest.raises(ApiError) as err:
            parse_label_selector(bad)
        assert err.value.code == 400, bad
    assert [r.op for r in parse_label_selector("a, !b, c>3, d in (x,y)")] == ["exists", "!", ">", "in"]


def watch(cluster: FakeCluster, sid: str, path: str, **query: str) -> None:
    q = "&".join(f"{k}={quote(v, safe='')}" for k, v in ({"watch": "true"} | query).items())
    cluster.start_watch(WatchStart(sid, f"{BASE}{path}?{q}"))


def test_watch_from_zero_sends_current_objects_then_changes(cluster):
    events = Events()
    cluster.attach(events)
    watch(cluster, "watch-1", "/api/v1/namespaces/shop/pods", resourceVersion="0")
    assert events.of("watch-1") == [("ADDED", "db-0"), ("ADDED", "web-0"), ("ADDED", "web-1")]
    pod = cluster.get("v1", "Pod", "web-0", "shop")
    pod["spec"] = {"nodeName": "node-1"}
    cluster.update(pod)
    cluster.create(make_object("Pod", "elsewhere", "alpha"))  # other namespace: not seen
    cluster.delete("v1", "Pod", "db-0", "shop")
    assert events.of("watch-1")[3:] == [("MODIFIED", "web-0"), ("DELETED", "db-0")]
    deleted = events.items[-1][2]
    assert int(deleted["metadata"]["resourceVersion"]) == cluster.resource_version
    assert all(e[2]["kind"] == "Pod" for e in events.items)  # events carry type information


def test_watch_resumes_from_a_list_version(cluster):
    events = Events()
    cluster.attach(events)
    _, doc = get(cluster, "/api/v1/pods")
    rv = doc["metadata"]["resourceVersion"]
    cluster.create(make_object("Pod", "late", "shop"))  # before the watch, after the list
    watch(cluster, "watch-2", "/api/v1/pods", resourceVersion=rv)
    cluster.delete("v1", "Pod", "late", "shop")
    assert events.of("watch-2") == [("ADDED", "late"), ("DELETED", "late")]


def test_watch_from_a_compacted_version_gets_410(cluster):
    events = Events()
    cluster.attach(events)
    watch(cluster, "watch-3", "/api/v1/pods", resourceVersion="1")
    (sid, etype, status, error), = events.items
    assert (etype, status["code"], status["reason"], error) == ("ERROR", 410, "Expired", "")
    assert cluster.open_watches() == []


def test_watch_selector_transitions_and_stop(cluster):
    events = Events()
    cluster.attach(events)
    watch(cluster, "watch-4", "/api/v1/pods", labelSelector="app=web", resourceVersion="")
    del events.items[:]
    pod = cluster.get("v1", "Pod", "db-0", "shop")
    pod["metadata"]["labels"]["app"] = "web"
    cluster.update(pod)  # starts matching
    pod["metadata"]["labels"]["app"] = "db"
    cluster.update(pod)  # stops matching
    assert events.of("watch-4") == [("ADDED", "db-0"), ("DELETED", "db-0")]
    assert cluster.stop_watch("watch-4") is True
    assert cluster.stop_watch("watch-4") is False  # unknown ids are ignored
    cluster.create(make_object("Pod", "web-9", "shop", labels={"app": "web"}))
    assert len(events.of("watch-4")) == 2


def test_forced_failures_on_open_watches(cluster):
    events = Events()
    cluster.attach(events)
    watch(cluster, "watch-5", "/api/v1/pods", resourceVersion="0")
    watch(cluster, "watch-6", "/api/v1/nodes", resourceVersion="0")
    del events.items[:]
    assert cluster.fail_watches("agent lost its API server", resource="nodes") == ["watch-6"]
    assert events.items == [("watch-6", "ERROR", None, "agent lost its API server")]
    assert cluster.expire_watches("pods") == ["watch-5"]
    assert events.items[-1][2]["code"] == 410
    assert [w.stream_id for w in cluster.open_watches()] == ["watch-6"]


def test_repeated_start_replaces_and_detach_drops(cluster):
    events = Events()
    cluster.attach(events)
    watch(cluster, "watch-7", "/api/v1/nodes", resourceVersion="0")
    watch(cluster, "watch-7", "/api/v1/nodes", resourceVersion="0")
    assert events.of("watch-7") == [("ADDED", "node-1"), ("ADDED", "node-1")]
    assert len(cluster.open_watches()) == 1
    cluster.attach(None)
    assert cluster.open_watches() == []


def test_watch_of_unknown_resource_reports_an_error_event(cluster):
    events = Events()
    cluster.attach(events)
    watch(cluster, "watch-8", "/api/v1/widgets")
    assert events.items[0][1] == "ERROR" and events.items[0][2]["code"] == 404


def test_list_page_for_list_resources(cluster):
    items, token = cluster.list_page("", "v1", "Pod", "shop", 2, "", "")
    assert [i["metadata"]["name"] for i in items] == ["db-0", "web-0"] and items[0]["kind"] == "Pod"
    items, token2 = cluster.list_page("", "v1", "Pod", "shop", 2, token, "")
    assert [i["metadata"]["name"] for i in items] == ["web-1"] and token2 == ""
    with pytest.raises(ApiError):
        cluster.list_page("", "v1", "Widget", "", 0, "", "")


def test_objects_get_versions_and_keep_identity(cluster):
    created = cluster.create(make_object("ConfigMap", "cfg", data={"a": "1"}))
    assert created["metadata"]["namespace"] == "default"
    with pytest.raises(ApiError) as err:
        cluster.create(make_object("ConfigMap", "cfg"))
    assert err.value.code == 409
    updated = cluster.apply(make_object("ConfigMap", "cfg", "default", data={"a": "2"}))
    assert updated["metadata"]["uid"] == created["metadata"]["uid"]
    assert int(updated["metadata"]["resourceVersion"]) > int(created["metadata"]["resourceVersion"])
    namespace = cluster.create(make_object("Namespace", "team", namespace="ignored"))
    assert "namespace" not in namespace["metadata"]
