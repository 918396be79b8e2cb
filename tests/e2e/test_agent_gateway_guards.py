"""What the agent gateway refuses through the real binary."""

from __future__ import annotations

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
