"""What the agent gateway refuses through the real binary: a taken port and a connection that
never handshakes."""

from __future__ import annotations

import socket

import pytest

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
