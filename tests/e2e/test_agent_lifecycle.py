"""An agent's life through the real binary: registration, the challenge, heartbeats."""

from __future__ import annotations

import time

import grpc
import pytest

from agentsim import AgentSimulator, RegistrationError, httpapi


def wait_for_status(proxy, token: str, agent_id: str, status: str, timeout: float = 30.0) -> dict:
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        agents = httpapi.request_json("GET", proxy.http_url + "/agents", token)
        last = next((a for a in agents if a["agentId"] == agent_id), None)
        if last is not None and last["status"] == status:
            return last
        time.sleep(0.2)
    pytest.fail(f"agent {agent_id} did not reach status {status!r}; last seen: {last}")


def test_registered_agent_connects_then_becomes_active(proxy, make_agent, admin_token):
    sim = make_agent("lifecycle-agent", heartbeat=False)
    record = wait_for_status(proxy, admin_token, sim.identity.agent_id, "Connected")
    assert record["registered"] is True
    assert record["name"] == "lifecycle-agent"

    sim.send_heartbeat(healthy=True)
    record = wait_for_status(proxy, admin_token, sim.identity.agent_id, "Active")
    assert record["version"] == sim.version

    sim.send_heartbeat(healthy=False)
    wait_for_status(proxy, admin_token, sim.identity.agent_id, "Unhealthy")


def test_registration_with_the_agent_config_key_consumes_it(proxy, make_agent, admin_token):
    config = httpapi.fetch_agent_config(proxy.http_url, admin_token)
    sim = make_agent("config-agent", via_agent_config=True, connect=False)
    assert sim.identity.cid == config["cid"]
    assert sim.identity.proxy_public_key != config["publicKey"]  # rotated at registration

    again = AgentSimulator(proxy.grpc_address, ca_certificate=proxy.ca_certificate, server_name=proxy.server_name)
    with pytest.raises(RegistrationError) as err:
        again.register(config["cid"], config["publicKey"])
    assert err.value.code == grpc.StatusCode.UNKNOWN
    assert err.value.details.startswith("failed to get payload: ")
