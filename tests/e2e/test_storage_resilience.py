"""The record store under abuse and accident: a registration whose key id no subject can carry,
and the NATS child killed outright. Either way the stored agents and cached objects stay served
and new writes work."""

from __future__ import annotations

import json
import os
import signal
from pathlib import Path

import grpc
import pytest

from agentsim import AgentSimulator, FakeCluster, RegistrationError, httpapi
from scenarios import get_list, names, pod, wait_for_status, wait_until


def agent_ids(proxy, token: str) -> list[str]:
    return sorted(a["agentId"] for a in httpapi.request_json("GET", proxy.http_url + "/agents", token))


def nats_children(proxy) -> list[int]:
    """The nats-server processes whose parent is the proxy."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        name = stat[stat.index("(") + 1 : stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2 :].split()[1])
        if ppid == proxy.proc.pid and name == "nats-server":
            found.append(int(entry.name))
    return found


def log_entries(proxy, msg: str) -> list[dict]:
    out = []
    for line in proxy.log_path.read_text(errors="replace").splitlines():
        try:
            entry = json.loads(line)
        except ValueError:
            continue
        if isinstance(entry, dict) and entry.get("msg") == msg:
            out.append(entry)
    return out


def test_register_with_an_oversized_cid_is_refused_and_storage_keeps_working(proxy, admin_token, make_agent):
    first = make_agent("before-long-cid")
    wait_for_status(proxy, admin_token, first.identity.agent_id, "Active")
    stored = agent_ids(proxy, admin_token)

    rogue = AgentSimulator(proxy.grpc_address, ca_certificate=proxy.ca_certificate, server_name=proxy.server_name)
    with pytest.raises(RegistrationError) as err:
        rogue.register("c" * 5000)
    assert err.value.code == grpc.StatusCode.INVALID_ARGUMENT
    assert err.value.details == "invalid cid: 5000 bytes, longer than 256"

    assert agent_ids(proxy, admin_token) == stored
    second = make_agent("after-long-cid")
    wait_for_status(proxy, admin_token, second.identity.agent_id, "Active")
    assert agent_ids(proxy, admin_token) == sorted(stored + [second.identity.agent_id])


def test_killed_nats_child_comes_back_with_every_record_and_cached_object(proxy, admin_token, make_agent):
    cluster = FakeCluster()
    for name in ("db-0", "db-1"):
        cluster.create(pod("store", name))
    sim = make_agent("nats-kill-agent", cluster=cluster)
    agent = sim.identity.agent_id
    sim.send_heartbeat(healthy=True)
    wait_for_status(proxy, admin_token, agent, "Active")
    expected = [f"{agent}/store/db-0", f"{agent}/store/db-1"]
    wait_until("pods cached", lambda: names(get_list(proxy, admin_token, "pods", agentID=agent)) == expected)
    # With the agent gone its pods are listed from the store alone.
    sim.close()
    wait_until("cached pods listed offline", lambda: names(get_list(proxy, admin_token, "pods", agentID=agent)) == expected)
    stored = agent_ids(proxy, admin_token)

    children = nats_children(proxy)
    assert len(children) == 1, children
    os.kill(children[0], signal.SIGKILL)
    wait_until("NATS child restarted", lambda: nats_children(proxy) not in ([], children), timeout=30)
    assert proxy.proc.poll() is None, proxy.log_tail()

    wait_until("stored agents served", lambda: agent_ids(proxy, admin_token) == stored)
    wait_until("cached pods served", lambda: names(get_list(proxy, admin_token, "pods", agentID=agent)) == expected)
    newcomer = make_agent("after-nats-restart")
    wait_for_status(proxy, admin_token, newcomer.identity.agent_id, "Active")
    assert agent_ids(proxy, admin_token) == sorted(stored + [newcomer.identity.agent_id])

    died = log_entries(proxy, "NATS server exited unexpectedly, restarting it")
    assert [(e["level"], e["status"]) for e in died] == [("ERROR", "killed by signal 9")]
    assert [e["level"] for e in log_entries(proxy, "NATS server restarted")] == ["INFO"]
    lost = log_entries(proxy, "NATS connection lost, reconnecting")
    restored = log_entries(proxy, "NATS connection restored")
    assert {e["connection"] for e in lost} == {"kvstore", "statestore"}
    assert {e["connection"] for e in restored} == {"kvstore", "statestore"}
