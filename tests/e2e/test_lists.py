"""Lists through the real binary: informer caches filled through the tunnel, live lists through the
agent, paging, the workload-namespace filter, and an agent failing in a list over every agent."""

from __future__ import annotations

import json
import time

import pytest

from agentsim import FakeCluster
from scenarios import database_cluster, get_list, names, namespace, pod, service, wait_for_status, wait_until


@pytest.fixture(scope="module")
def cluster() -> FakeCluster:
    c = FakeCluster()
    c.create(namespace("shop"))
    for name in ("web-0", "web-1", "web-2"):
        c.create(pod("shop", name, {"app": "web"}))
    c.create(pod("shop", "db-0", {"app": "db"}))
    c.create(service("shop", "web"))
    c.create(
        {
            "apiVersion": "apps/v1",
            "kind": "Deployment",
            "metadata": {"name": "web", "namespace": "shop"},
            "spec": {"selector": {"matchLabels": {"app": "web"}}},
        }
    )
    c.create(database_cluster("control", "orders", "prod"))
    c.create(database_cluster("control", "billing", "dev"))
    return c


@pytest.fixture(scope="module")
def active_agent(proxy, cluster):
    """One registered agent that turned Active and keeps its stream; shared by the module's tests."""
    from agentsim import AgentSimulator, httpapi

    token = httpapi.mint_jwt(proxy.jwt_secret)
    sim = AgentSimulator(
        proxy.grpc_address, ca_certificate=proxy.ca_certificate, server_name=proxy.server_name,
        name="lists-agent", cluster=cluster,
    )
    sim.register(proxy.test_agent_cid)
    sim.connect(heartbeat=True)
    sim.send_heartbeat(healthy=True)
    wait_for_status(proxy, token, sim.identity.agent_id, "Active")
    yield sim
    sim.close()


def test_informer_caches_fill_through_the_tunnel_and_follow_changes(proxy, admin_token, active_agent, cluster):
    agent = active_agent.identity.agent_id
    page = wait_until(
        "cached pods listed",
        lambda: (lambda e: e if len(e["items"]) == 4 else None)(get_list(proxy, admin_token, "pods", agentID=agent)),
    )
    assert names(page) == [f"{agent}/shop/db-0", f"{agent}/shop/web-0", f"{agent}/shop/web-1", f"{agent}/shop/web-2"]
    assert page["limit"] == 50 and "nextToken" not in page and "errors" not in page
    # The informers watch through the tunnel.
    assert any(w.resource.resource == "pods" for w in cluster.open_watches())

    # Paging over the cache: decimal offsets, sorted by namespace then name.
    first = get_list(proxy, admin_token, "pods", agentID=agent, limit=3, labelSelector="app=web")
    assert names(first) == [f"{agent}/shop/web-0", f"{agent}/shop/web-1", f"{agent}/shop/web-2"]
    assert "nextToken" not in first
    first = get_list(proxy, admin_token, "pods", agentID=agent, limit=2)
    assert first["nextToken"] == "2"
    rest = get_list(proxy, admin_token, "pods", agentID=agent, limit=2, **{"continue": first["nextToken"]})
    assert names(rest) == [f"{agent}/shop/web-1", f"{agent}/shop/web-2"]

    # A change in the agent's cluster reaches the cache through the watch, also across a watch
    # the agent ends with 410 "Expired" (the informer lists again and watches anew).
    expired = cluster.expire_watches("pods")
    assert expired
    cluster.create(pod("shop", "web-3", {"app": "web"}))
    cluster.delete("v1", "Pod", "db-0", "shop")
    wait_until(
        "watched changes listed",
        lambda: names(get_list(proxy, admin_token, "pods", agentID=agent))
        == [f"{agent}/shop/web-0", f"{agent}/shop/web-1", f"{agent}/shop/web-2", f"{agent}/shop/web-3"],
    )


def test_intent_kinds_are_filtered_by_workload_namespace(proxy, admin_token, active_agent):
    agent = active_agent.identity.agent_id
    wait_until("clusters cached", lambda: len(get_list(proxy, admin_token, "clusters", agentID=agent)["items"]) == 2)
    prod = get_list(proxy, admin_token, "clusters", agentID=agent, namespace="prod")
    assert names(prod) == [f"{agent}/control/orders"]
    assert prod["items"][0]["resource"]["spec"]["target"]["namespace"] == "prod"


def test_live_list_through_the_agent(proxy, admin_token, active_agent, cluster):
    agent = active_agent.identity.agent_id
    before = len(cluster.requests)
    page = get_list(proxy, admin_token, "services", agentID=agent)
    assert names(page) == [f"{agent}/shop/web"]
    # Answered by the agent's API, not from a cache.
    assert any("/services" in r.url for r in cluster.requests[before:])

    # A namespace-scoped live list of a kind that has no such namespace answers an empty page.
    assert get_list(proxy, admin_token, "services", agentID=agent, namespace="nowhere")["items"] == []


def test_an_agent_that_fails_is_reported_in_a_list_over_every_agent(proxy, admin_token, active_agent, make_agent):
    online = active_agent.identity.agent_id
    offline_sim = make_agent("offline-agent", heartbeat=False)
    offline = offline_sim.identity.agent_id
    offline_sim.close()
    wait_until(
        "offline agent's stream gone",
        lambda: next(
            (a for a in get_list_agents(proxy, admin_token) if a["agentId"] == offline and a["status"] != "Connected"),
            None,
        ),
    )

    page = get_list(proxy, admin_token, "services")
    assert f"{online}/shop/web" in names(page)
    errors = {e["agentId"]: e["error"] for e in page.get("errors", [])}
    assert offline in errors
    assert errors[offline].startswith("failed to list resources via provider: ")

    # Naming the failing agent fails the request.
    from agentsim.httpapi import HttpError

    with pytest.raises(HttpError) as err:
        get_list(proxy, admin_token, "services", agentID=offline)
    assert err.value.status == 500
    assert json.loads(err.value.body)["error"].startswith("failed to list resources via resource client: ")


def get_list_agents(proxy, token):
    from agentsim import httpapi

    return httpapi.request_json("GET", proxy.http_url + "/agents", token)


def test_pods_by_workload_read_the_workload_through_the_agent(proxy, admin_token, active_agent, cluster):
    agent = active_agent.identity.agent_id
    wait_until("pods cached", lambda: get_list(proxy, admin_token, "pods", agentID=agent)["items"])
    page = get_list(proxy, admin_token, "pods", agentID=agent, namespace="shop", workloadKind="DEPLOY", workloadName="web")
    assert names(page) and all(n.split("/")[-1].startswith("web-") for n in names(page))
    assert any(r.url.split("?")[0].endswith("/apis/apps/v1/namespaces/shop/deployments/web") for r in cluster.requests)

    from agentsim.httpapi import HttpError

    with pytest.raises(HttpError) as err:
        get_list(proxy, admin_token, "pods", agentID=agent, namespace="shop", workloadKind="deploy", workloadName="nope")
    assert err.value.status == 404


def test_lists_answer_from_the_moment_an_agent_shows_active_and_through_its_reconnect(proxy, admin_token, make_agent):
    from agentsim import httpapi

    own = FakeCluster()
    own.create(namespace("shop"))
    for name in ("web-0", "web-1"):
        own.create(pod("shop", name, {"app": "web"}))
    own.create(service("shop", "web"))
    sim = make_agent("prompt-agent", cluster=own)
    agent = sim.identity.agent_id
    wait_for_status(proxy, admin_token, agent, "Active")
    # Its client stands by the time the agent shows Active: a live list made at once answers.
    assert names(get_list(proxy, admin_token, "services", agentID=agent)) == [f"{agent}/shop/web"]
    cached = [f"{agent}/shop/web-0", f"{agent}/shop/web-1"]
    wait_until("cached pods listed", lambda: names(get_list(proxy, admin_token, "pods", agentID=agent)) == cached)

    def status() -> str:
        agents = httpapi.request_json("GET", proxy.http_url + "/agents", admin_token)
        return next(a["status"] for a in agents if a["agentId"] == agent)

    # While the agent reconnects and its stack is rebuilt, the cache goes on answering, and a live
    # list made as soon as it shows Active again answers too.
    sim.disconnect()
    wait_for_status(proxy, admin_token, agent, "Disconnected")
    assert names(get_list(proxy, admin_token, "pods", agentID=agent)) == cached
    sim.connect()
    faults: list[str] = []
    after_active = 0
    deadline = time.monotonic() + 60
    while after_active < 20:
        if after_active == 0 and time.monotonic() > deadline:
            pytest.fail(f"agent {agent} not Active again; faults seen: {faults}")
        if after_active == 0 and status() == "Active":
            try:
                assert names(get_list(proxy, admin_token, "services", agentID=agent)) == [f"{agent}/shop/web"]
            except httpapi.HttpError as e:
                faults.append(f"live: {e}")
            after_active = 1
        try:
            page = names(get_list(proxy, admin_token, "pods", agentID=agent))
            if page != cached:
                faults.append(f"cached: {page}")
        except httpapi.HttpError as e:
            faults.append(f"cached: {e}")
        if after_active:
            after_active += 1
    assert faults == []
