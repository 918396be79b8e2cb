"""Fixtures of the end-to-end suite: the real velka-proxy and simulated agents talking to it.

Run:  /usr/bin/python3 -m pytest tests/e2e          (the simulator's unit tests and the scenarios)
      /usr/bin/python3 -m pytest tests/e2e/unit     (the simulator's unit tests only)

The scenarios start the binary named by VELKA_PROXY_BINARY (default build/asan/velka-proxy) once
per test module (`proxy`). They are skipped, not failed, when the binary is missing or does not
bring up its gRPC and HTTP servers; with VELKA_E2E_STRICT=1 those cases fail instead, which is
what a CI run that expects a working binary wants. The gRPC stubs are generated from
proto/agent.proto at run time (see agentsim/stubs.py); set VELKA_E2E_GEN_DIR to keep them in a
build directory.

`make_agent(...)` gives a registered and connected AgentSimulator (test-agent registration path by
default, or the /agent-config key with `via_agent_config=True`); every agent it made is closed at
the end of the test.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Callable, Iterator

import pytest

try:
    import cryptography  # noqa: F401
    import grpc  # noqa: F401
    import grpc_tools  # noqa: F401
except ImportError as e:  # pragma: no cover - depends on the interpreter
    raise pytest.UsageError(
        f"{e}: run the suite with Debian's /usr/bin/python3 (python3-grpcio, python3-grpc-tools, "
        "python3-cryptography, python3-pytest)"
    ) from e

from agentsim import AgentSimulator, FakeCluster, httpapi
from harness import NotServing, ProxyProcess, proxy_binary


def _strict() -> bool:
    return os.environ.get("VELKA_E2E_STRICT", "") not in ("", "0")


def _not_available(reason: str) -> None:
    if _strict():
        pytest.fail(reason, pytrace=False)
    pytest.skip(reason)


@pytest.fixture(scope="session")
def proxy_binary_path() -> Path:
    path = proxy_binary()
    if not (path.is_file() and os.access(path, os.X_OK)):
        _not_available(f"no velka-proxy binary at {path} (build it, or set VELKA_PROXY_BINARY)")
    return path


@pytest.fixture(scope="module")
def proxy(proxy_binary_path: Path, tmp_path_factory: pytest.TempPathFactory) -> Iterator[ProxyProcess]:
    """A running proxy for the tests of one module; stopped at the module's end."""
    proc = ProxyProcess(proxy_binary_path, tmp_path_factory.mktemp("proxy"))
    try:
        proc.start()
    except NotServing as e:
        _not_available(f"velka-proxy does not run its servers yet: {e}")
    try:
        yield proc
    finally:
        status = proc.stop()
    # A sanitizer report or a crash at shutdown shows only in the exit status.
    if status not in (0, None):
        pytest.fail(f"velka-proxy exited with status {status}\n{proc.log_tail()}", pytrace=False)


@pytest.fixture
def admin_token(proxy: ProxyProcess) -> str:
    """A JWT with the admins role for the user "e2e-user"."""
    return httpapi.mint_jwt(proxy.jwt_secret)


@pytest.fixture
def make_agent(proxy: ProxyProcess) -> Iterator[Callable[..., AgentSimulator]]:
    made: list[AgentSimulator] = []

    def factory(
        name: str = "sim-agent",
        *,
        via_agent_config: bool = False,
        username: str = "e2e-user",
        connect: bool = True,
        heartbeat: bool = True,
        cluster: FakeCluster | None = None,
        heartbeat_interval: float = 10.0,
    ) -> AgentSimulator:
        sim = AgentSimulator(
            proxy.grpc_address,
            ca_certificate=proxy.ca_certificate,
            server_name=proxy.server_name,
            name=name,
            cluster=cluster,
            heartbeat_interval=heartbeat_interval,
        )
        made.append(sim)
        if via_agent_config:
            config = httpapi.fetch_agent_config(proxy.http_url, httpapi.mint_jwt(proxy.jwt_secret, username=username))
            sim.register(config["cid"], config["publicKey"])
        else:
            sim.register(proxy.test_agent_cid)
        if connect:
            sim.connect(heartbeat=heartbeat)
        return sim

    yield factory
    for sim in made:
        sim.close()
