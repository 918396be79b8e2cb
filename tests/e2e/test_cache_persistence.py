"""The persistent caches through a proxy restart: an offline agent's objects still list, and a
reconnect carries what changed in its cluster meanwhile into the cache."""

from __future__ import annotations

import json
import urllib.request

from agentsim import AgentSimulator, FakeCluster, httpapi
from harness import ProxyProcess, free_port
from scenarios import get_list, names, pod, wait_for_status, wait_until


def test_cached_objects_outlive_a_restart_and_follow_the_cluster_on_reconnect(proxy, admin_token, make_agent):
    cluster = FakeCluster()
    for name in ("api-0", "api-1"):
        cluster.create(pod("shop", name))
    sim = make_agent("persist-agent", cluster=cluster)
    agent = sim.identity.agent_id
    sim.send_heartbeat(healthy=True)
    wait_for_status(proxy, admin_token, agent, "Active")
    expected = [f"{agent}/shop/api-0", f"{agent}/shop/api-1"]
    wait_until("pods cached", lambda: names(get_list(proxy, admin_token, "pods", agentID=agent)) == expected)

    # The agent goes away, and so does the proxy; its cache stays on disk.
    sim.close()
    proxy.restart()
    token = admin_token
    wait_until(
        "cached pods listed with the agent offline",
        lambda: names(get_list(proxy, token, "pods", agentID=agent)) == expected,
        timeout=90,
    )
    assert not cluster.open_watches()

    # Meanwhile the cluster changes; the reconnected agent's caches catch up.
    cluster.delete("v1", "Pod", "api-0", "shop")
    cluster.create(pod("shop", "api-2"))
    sim.ca_certificate = proxy.ca_certificate
    sim.connect(heartbeat=True)
    sim.send_heartbeat(healthy=True)
    wait_for_status(proxy, token, agent, "Active")
    wait_until(
        "reconnected agent's change cached",
        lambda: names(get_list(proxy, token, "pods", agentID=agent)) == [f"{agent}/shop/api-1", f"{agent}/shop/api-2"],
    )


def _written(monitor_port: int, stream: str) -> int:
    """Messages ever written to a stream of the proxy's NATS server (its last sequence)."""
    url = f"http://127.0.0.1:{monitor_port}/jsz?accounts=true&streams=true"
    with urllib.request.urlopen(url, timeout=10) as resp:
        doc = json.loads(resp.read())
    for account in doc.get("account_details") or []:
        for detail in account.get("stream_detail") or []:
            if detail["name"] == stream:
                return detail["state"]["last_seq"]
    return 0


def test_each_change_reaches_the_store_once_across_a_restart(proxy_binary_path, tmp_path):
    monitor = free_port()
    proxy = ProxyProcess(proxy_binary_path, tmp_path, {"NATS_MONITORING_PORT": str(monitor)})
    proxy.start()
    sim = None
    try:
        token = httpapi.mint_jwt(proxy.jwt_secret)
        cluster = FakeCluster()
        for name in ("api-0", "api-1", "api-2"):
            cluster.create(pod("shop", name, {"rev": "1"}))
        sim = AgentSimulator(proxy.grpc_address, ca_certificate=proxy.ca_certificate,
                             server_name=proxy.server_name, name="once-agent", cluster=cluster)
        sim.register(proxy.test_agent_cid)
        sim.connect(heartbeat=True)
        sim.send_heartbeat(healthy=True)
        agent = sim.identity.agent_id
        stream = f"KV_proxy-{agent}_core_v1_pods"
        wait_for_status(proxy, token, agent, "Active")
        wait_until("pods cached", lambda: len(names(get_list(proxy, token, "pods", agentID=agent))) == 3)
        wait_until("three pods stored", lambda: _written(monitor, stream) >= 3)
        # Listed once, then announced by the informer: still one message per object.
        assert _written(monitor, stream) == 3

        # Offline restart: the objects come back from the store and are not written again.
        sim.close()
        proxy.restart()
        wait_until("pods listed offline", lambda: len(names(get_list(proxy, token, "pods", agentID=agent))) == 3,
                   timeout=90)
        assert _written(monitor, stream) == 3

        # One pod changes while the agent is away; the reconnect writes that change, once.
        synced_before = proxy.log_path.read_text(errors="replace").count("Cache synced with live data")
        changed = pod("shop", "api-1", {"rev": "2"})
        cluster.update(changed)
        sim.ca_certificate = proxy.ca_certificate
        sim.connect(heartbeat=True)
        sim.send_heartbeat(healthy=True)
        wait_for_status(proxy, token, agent, "Active")

        def changed_pod_cached() -> bool:
            for item in get_list(proxy, token, "pods", agentID=agent).get("items", []):
                meta = item["resource"]["metadata"]
                if meta["name"] == "api-1":
                    return meta.get("labels", {}).get("rev") == "2"
            return False

        wait_until("changed pod cached", changed_pod_cached)
        wait_until("changed pod stored", lambda: _written(monitor, stream) >= 4)
        # The stack is complete (synced, resync loop over) before the count is read for good.
        wait_until("agent synced", lambda: proxy.log_path.read_text(errors="replace").count(
            "Cache synced with live data") > synced_before)
        assert _written(monitor, stream) == 4
    finally:
        if sim is not None:
            sim.close()
        status = proxy.stop()
    assert status in (0, None), proxy.log_tail()
