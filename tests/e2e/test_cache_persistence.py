"""The persistent caches through a proxy restart: an offline agent's objects still list, and a
reconnect carries what changed in its cluster meanwhile into the cache."""

from __future__ import annotations

from agentsim import FakeCluster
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
