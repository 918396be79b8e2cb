"""A configuration applied through an agent shows as pending in the lists until the agent's cache
reports the object, then the live object takes its place."""

from __future__ import annotations

import json

from agentsim import FakeCluster, httpapi
from agentsim.commands import Reply
from scenarios import database_cluster, get_list, names, wait_for_status, wait_until


def test_applied_object_is_pending_until_it_is_live(proxy, admin_token, make_agent):
    cluster = FakeCluster()
    sim = make_agent("pending-agent", cluster=cluster)
    agent = sim.identity.agent_id
    sim.send_heartbeat(healthy=True)
    wait_for_status(proxy, admin_token, agent, "Active")
    wait_until("empty cluster list", lambda: get_list(proxy, admin_token, "clusters", agentID=agent)["items"] == [])

    # The agent reports the object as applied, but its cluster gets it only later.
    applied = database_cluster("control", "orders", "prod")
    sent: list[dict] = []

    def apply(content: str) -> Reply:
        sent.append(json.loads(content))
        return Reply(
            "apply_config_response",
            json.dumps({"resources": [{"apiVersion": applied["apiVersion"], "kind": applied["kind"],
                                       "name": "orders", "namespace": "control"}]}),
        )

    sim.commands.set_handler("apply_config", apply)
    manifest = json.dumps(applied)
    answer = httpapi.request_json(
        "POST", proxy.http_url + "/k8s-configs/apply", admin_token,
        {"agentId": agent, "namespace": "control", "content": manifest, "registerPending": True},
    )
    assert answer["count"] == 1
    assert sent and sent[0]["yamlContent"] == manifest

    page = get_list(proxy, admin_token, "clusters", agentID=agent, namespace="prod")
    assert names(page) == [f"{agent}/control/orders"]
    stub = page["items"][0]["resource"]
    assert stub["metadata"]["labels"]["changerequest.quillmesh/pending"] == "true"
    assert stub["spec"]["target"]["namespace"] == "prod"  # the spec comes from the manifest

    # Once the object exists in the cluster, the watch brings it live and the stub goes away.
    cluster.create(applied)

    def live_only():
        items = get_list(proxy, admin_token, "clusters", agentID=agent)["items"]
        return len(items) == 1 and "changerequest.quillmesh/pending" not in items[0]["resource"]["metadata"].get(
            "labels", {}
        )

    wait_until("live object replaces the pending one", live_only)
