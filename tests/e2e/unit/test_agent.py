"""The simulator on the wire, against a small stand-in proxy (fakeproxy.py)."""

from __future__ import annotations

import base64
import json

import grpc
import pytest

from agentsim import AgentSimulator, ConnectError, Identity, RegistrationError, make_object
from agentsim.protocol import compact_json
from agentsim import crypto
from fakeproxy import SERVER_NAME, TEST_AGENT_CID, FakeProxy

AGENT_KEY = crypto.generate_key_pair()


@pytest.fixture(scope="module")
def proxy():
    p = FakeProxy()
    yield p
    p.stop()


def new_sim(proxy: FakeProxy, **kwargs) -> AgentSimulator:
    return AgentSimulator(proxy.register_address, ca_certificate=proxy.ca_pem, server_name=SERVER_NAME, **kwargs)


@pytest.fixture
def connected(proxy):
    """A registered, connected simulator and the proxy's session for it."""
    sim = new_sim(proxy, heartbeat_interval=0)
    sim.register(TEST_AGENT_CID, agent_key=AGENT_KEY)
    sim.address = proxy.stream_address
    sim.connect()
    session = proxy.next_session()
    yield sim, session
    sim.close()


def test_register_with_a_handed_out_key(proxy):
    sim = new_sim(proxy, name="agent-one")
    cid, key = proxy.cid, proxy.public_key
    reply = sim.register(cid, key)
    assert reply.status == "Pending"
    ident = sim.identity
    assert ident.agent_id == reply.agent_id and ident.cid == cid
    assert proxy.agents[ident.agent_id].name == "agent-one"
    assert proxy.agents[ident.agent_id].agent_public_key == ident.agent_public_key
    assert "BEGIN CERTIFICATE" in ident.client_certificate and "BEGIN PRIVATE KEY" in ident.client_private_key
    assert ident.proxy_public_key != key
    # The handed-out pair is gone: the same key id cannot be used again.
    with pytest.raises(RegistrationError) as err:
        new_sim(proxy).register(cid, key)
    assert err.value.code == grpc.StatusCode.UNKNOWN
    assert err.value.details.startswith("failed to get payload: ")


def test_register_without_trust_material_is_refused():
    with pytest.raises(ValueError):
        AgentSimulator("127.0.0.1:1").register(TEST_AGENT_CID)


def test_handshake_and_heartbeats(proxy, connected):
    sim, session = connected
    assert sim.connected
    assert session.wait_for(lambda m: m.type == "heartbeat").content == "Heartbeat:healthy:1.2.3"
    assert proxy.agents[sim.identity.agent_id].status == "Active"
    sim.set_healthy(False)
    assert session.wait_for(lambda m: m.content == "Heartbeat:unhealthy:1.2.3")
    sim.send_heartbeat(state="degraded")
    assert session.wait_for(lambda m: m.content == "Heartbeat:degraded:1.2.3")


def test_a_proxy_signature_that_does_not_verify_ends_the_connection(proxy):
    sim = new_sim(proxy, heartbeat_interval=0)
    sim.register(TEST_AGENT_CID, agent_key=AGENT_KEY)
    sim.address = proxy.stream_address
    proxy.tamper_challenge = True
    try:
        with pytest.raises(ConnectError, match="signature does not verify"):
            sim.connect()
    finally:
        proxy.tamper_challenge = False
    assert not sim.connected


def test_refusal_during_the_handshake_carries_the_proxys_status(proxy):
    sim = new_sim(proxy, heartbeat_interval=0)
    sim.register(TEST_AGENT_CID, agent_key=AGENT_KEY)
    sim.address = proxy.stream_address
    sim.identity.agent_id = "not-registered"
    with pytest.raises(ConnectError) as err:
        sim.connect()
    assert (err.value.code, err.value.details) == (grpc.StatusCode.UNKNOWN, "agent not found")


def api_request(proxy, session, url: str, correlation_id: str = "corr-1"):
    content = compact_json({"method": "GET", "url": url, "headers": {"Accept": "application/json"}, "correlation_id": correlation_id})
    reply = session.request(proxy.pb2, "k8s_api_request", content)
    doc = json.loads(reply.content)
    body = base64.b64decode(doc["body"]) if doc.get("body_encoding") == "base64" else doc.get("body", "").encode()
    return reply, doc, body


def test_tunnelled_api_request(proxy, connected):
    sim, session = connected
    sim.cluster.create(make_object("Pod", "web-0", "shop", labels={"app": "web"}))
    sim.cluster.create(make_object("Pod", "db-0", "shop", labels={"app": "db"}))
    reply, doc, body = api_request(proxy, session, "http://localhost:00000/api/v1/namespaces/shop/pods?labelSelector=app%3Dweb", "c-9")
    assert reply.type == "k8s_api_response"
    assert doc["status_code"] == 200 and doc["correlation_id"] == "c-9"
    assert [i["metadata"]["name"] for i in json.loads(body)["items"]] == ["web-0"]
    _, doc, _ = api_request(proxy, session, "http://localhost:00000/api/v1/namespaces/shop/pods/none")
    assert doc["status_code"] == 404 and doc["status"] == "404 Not Found"
    assert [r.correlation_id for r in sim.cluster.requests] == ["c-9", "corr-1"]


def test_tunnelled_watch(proxy, connected):
    sim, session = connected
    pb2 = proxy.pb2
    sim.cluster.create(make_object("Pod", "web-0", "shop"))
    session.send(pb2, "k8s_watch_start", compact_json({"stream_id": "watch-1", "url": "http://localhost:00000/api/v1/pods?watch=true", "method": "GET", "headers": {}}))

    def event(sid, etype, name):
        def match(m):
            if m.type != "k8s_watch_event":
                return False
            d = json.loads(m.content)
            return d["stream_id"] == sid and d["type"] == etype and d.get("object", {}).get("metadata", {}).get("name") == name
        return match

    first = session.wait_for(event("watch-1", "ADDED", "web-0"))
    assert first.request_id == ""  # events are never taken for replies
    sim.cluster.create(make_object("Pod", "web-1", "shop"))
    session.wait_for(event("watch-1", "ADDED", "web-1"))
    sim.cluster.delete("v1", "Pod", "web-0", "shop")
    session.wait_for(event("watch-1", "DELETED", "web-0"))

    session.send(pb2, "k8s_watch_stop", compact_json({"stream_id": "watch-1"}))
    session.send(pb2, "k8s_watch_stop", compact_json({"stream_id": "watch-unknown"}))
    api_request(proxy, session, "http://localhost:00000/api/v1/nodes")  # the stops were handled before this
    sim.cluster.create(make_object("Pod", "web-2", "shop"))
    api_request(proxy, session, "http://localhost:00000/api/v1/nodes")  # any event would have come before
    names = [json.loads(m.content)["object"]["metadata"]["name"] for m in session.messages("k8s_watch_event")]
    assert names == ["web-0", "web-1", "web-0"]
    assert [m.type for m in sim.received()][:2] == ["k8s_watch_start", "k8s_watch_stop"]


@pytest.mark.parametrize(
    "message_type, content, reply_type, check",
    [
        ("apply_config", {"namespace": "shop", "yamlContent": "kind: Pod", "force": False}, "apply_config_response", lambda d: d == {"resources": []}),
        ("patch_config", {"namespace": "shop", "yamlContent": ""}, "patch_config_response", lambda d: d == {"resources": []}),
        ("delete_config", {"namespace": "shop", "yamlContent": ""}, "delete_config_response", lambda d: d == {"resources": []}),
        ("get_cloud_credentials", {"clusterName": "c", "namespace": "n", "operator": "o", "options": {}}, "get_cloud_credentials_response", lambda d: d["type"] == "s3"),
        ("request_namespace_grant", {"namespace": "team", "write": True, "intentAdmin": False}, "request_namespace_grant_response", lambda d: (d["namespace"], d["write"]) == ("team", True)),
        ("revoke_namespace_grant", {"namespace": "team"}, "revoke_namespace_grant_response", lambda d: d["namespace"] == "team"),
        ("sops_delete_secret", {"name": "s", "namespace": "team"}, "sops_delete_secret_response", lambda d: (d["name"], d["ccrNamespace"]) == ("s", "team")),
        ("list_resources", {"group": "", "version": "v1", "kind": "Widget", "namespace": "", "limit": 0, "continue": "", "labelSelector": ""}, "list_resources_error", lambda d: d["code"] == "not_found"),
        ("something_new", {}, "error", lambda d: d["code"] == "unsupported"),
    ],
)
def test_command_replies(proxy, connected, message_type, content, reply_type, check):
    sim, session = connected
    reply = session.request(proxy.pb2, message_type, compact_json(content))
    assert reply.type == reply_type
    assert check(json.loads(reply.content))


def test_scripted_command_replies(proxy, connected):
    sim, session = connected
    sim.cluster.create(make_object("Pod", "web-0", "shop"))
    list_req = compact_json({"group": "", "version": "v1", "kind": "Pod", "namespace": "shop", "limit": 0, "continue": "", "labelSelector": ""})
    reply = session.request(proxy.pb2, "list_resources", list_req)
    assert reply.type == "list_resources_response"
    assert [i["metadata"]["name"] for i in json.loads(reply.content)["items"]] == ["web-0"]
    sim.commands.set_error("apply_config", "cannot apply")
    reply = session.request(proxy.pb2, "apply_config", "{}")
    assert reply.type == "apply_config_error" and json.loads(reply.content)["error"] == "cannot apply"
    sim.commands.set_silent("patch_config")
    with pytest.raises(TimeoutError):
        session.request(proxy.pb2, "patch_config", "{}", timeout=0.5)


def test_periodic_heartbeats(proxy):
    sim = new_sim(proxy, heartbeat_interval=0.05)
    sim.register(TEST_AGENT_CID, agent_key=AGENT_KEY)
    sim.address = proxy.stream_address
    with sim:
        sim.connect()
        session = proxy.next_session()
        session.wait_for(lambda m: len(session.messages("heartbeat")) >= 3)
    assert session.ended.wait(10)


def test_stream_ended_by_the_proxy_then_reconnect(proxy, connected):
    sim, session = connected
    session.send(proxy.pb2, "k8s_watch_start", compact_json({"stream_id": "watch-9", "url": "http://localhost:00000/api/v1/nodes?watch=true"}))
    api_request(proxy, session, "http://localhost:00000/api/v1/nodes")
    assert len(sim.cluster.open_watches()) == 1
    session.end(grpc.StatusCode.UNKNOWN, "channel closed")
    assert sim.wait_disconnected(10)
    assert sim.stream_error.code() == grpc.StatusCode.UNKNOWN and sim.stream_error.details() == "channel closed"
    assert sim.cluster.open_watches() == []

    # The same simulator connects again.
    sim.connect()
    _, doc, _ = api_request(proxy, proxy.next_session(), "http://localhost:00000/api/v1/nodes")
    assert doc["status_code"] == 200
    sim.close()
    assert not sim.connected

    # Another simulator with the saved identity (an agent restarted) connects too.
    again = AgentSimulator(proxy.stream_address, server_name=SERVER_NAME, identity=Identity.from_json(sim.identity.to_json()), cluster=sim.cluster, heartbeat_interval=0)
    with again:
        again.connect()
        _, doc, _ = api_request(proxy, proxy.next_session(), "http://localhost:00000/api/v1/nodes")
        assert doc["status_code"] == 200
