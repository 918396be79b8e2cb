"""What the agent gateway refuses through the real binary: a taken port, a connection that never
handshakes, and one agent's certificate used for another."""

from __future__ import annotations

import dataclasses
import socket

import grpc
import pytest

from agentsim import AgentSimulator, ConnectError
from harness import ProxyProcess
from scenarios import wait_for_status


def test_a_second_proxy_on_the_same_grpc_port_exits_and_the_first_keeps_serving(
    proxy, proxy_binary_path, tmp_path, make_agent, admin_token
):
    second = ProxyProcess(proxy_binary_path, tmp_path / "second", {"GRPC_PORT": str(proxy.grpc_port)})
    second.grpc_port = proxy.grpc_port
    assert second.run_to_exit() == 1, second.log_tail()
    assert "Failed to start gRPC server: failed to listen on port " in second.log_path.read_text(errors="replace")

    sim = make_agent("after-second-proxy")
    wait_for_status(proxy, admin_token, sim.identity.agent_id, "Active")


def test_a_connection_that_never_handshakes_is_closed(proxy, make_agent):
    with socket.create_connection(("127.0.0.1", proxy.grpc_port)) as conn:
        # Only a bound for the test: without a handshake deadline the connection stays for minutes.
        conn.settimeout(60)
        try:
            data = conn.recv(64)
        except ConnectionResetError:
            data = b""
        except socket.timeout:
            pytest.fail("the proxy kept a connection that never sent a TLS handshake")
    assert data == b""
    make_agent("after-silent-connection")  # the port still serves


def test_a_certificate_of_another_agent_is_refused(proxy, make_agent, admin_token):
    a = make_agent("cert-owner")
    b = make_agent("cert-target", connect=False)
    borrowed = dataclasses.replace(
        b.identity,
        client_certificate=a.identity.client_certificate,
        client_private_key=a.identity.client_private_key,
    )
    impostor = AgentSimulator(
        proxy.grpc_address, ca_certificate=proxy.ca_certificate, server_name=proxy.server_name, identity=borrowed
    )
    with pytest.raises(ConnectError) as err:
        impostor.connect()
    impostor.close()
    assert err.value.code == grpc.StatusCode.UNAUTHENTICATED
    assert err.value.details.startswith("mTLS:")
    wait_for_status(proxy, admin_token, b.identity.agent_id, "Pending")

    # A is untouched, and B with its own certificate gets in.
    a.send_heartbeat(healthy=True)
    wait_for_status(proxy, admin_token, a.identity.agent_id, "Active")
    b.connect()
    wait_for_status(proxy, admin_token, b.identity.agent_id, "Active")
