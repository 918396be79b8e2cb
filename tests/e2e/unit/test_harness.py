"""The proxy harness against stand-in programs, so its start, wait and stop work before the binary does."""

from __future__ import annotations

import stat
import sys
import textwrap
from pathlib import Path

import pytest

from fakeproxy import SERVER_NAME, FakeProxy
from harness import NotServing, ProxyProcess

SERVING = textwrap.dedent(
    """\
    import os, pathlib, signal, socket, sys, time
    base = pathlib.Path(os.environ["BASE_DIR"])
    (base / "certs").mkdir(parents=True, exist_ok=True)
    (base / "certs" / "ca.crt").write_text(os.environ["FAKE_CA"])
    (base / "certs" / "server.crt").write_text(os.environ["FAKE_SERVER_CERT"])
    socks = []
    for var in ("GRPC_PORT", "HTTP_PORT"):
        s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", int(os.environ[var]))); s.listen(); socks.append(s)
    (base / "env.txt").write_text(os.environ["TEST_AGENT_CID"] + " " + os.environ["ENV"])
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(7))
    while True:
        time.sleep(1)
    """
)


def program(tmp_path: Path, body: str) -> Path:
    path = tmp_path / "fake-proxy"
    path.write_text(f"#!{sys.executable}\n{body}")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


@pytest.fixture(scope="module")
def tls():
    p = FakeProxy()
    p.stop()
    return p


def test_start_waits_for_ports_and_stop_terminates(tmp_path, tls):
    proc = ProxyProcess(program(tmp_path, SERVING), tmp_path / "base", {"FAKE_CA": tls.ca_pem, "FAKE_SERVER_CERT": tls.server_pem})
    proc.start(timeout=30)
    try:
        assert proc.ca_certificate == tls.ca_pem
        assert proc.server_name == SERVER_NAME
        cid, env = (proc.base_dir / "env.txt").read_text().split()
        assert (cid, env) == (proc.test_agent_cid, "development")
        ports = (proc.grpc_port, proc.http_port)
        proc.restart(expected_status=7)
        assert (proc.grpc_port, proc.http_port) == ports
    finally:
        status = proc.stop()
    assert status == 7
    assert proc.stop() is None  # stopping twice is harmless


def test_restart_refuses_an_unclean_exit(tmp_path, tls):
    proc = ProxyProcess(program(tmp_path, SERVING), tmp_path / "base", {"FAKE_CA": tls.ca_pem, "FAKE_SERVER_CERT": tls.server_pem})
    proc.start(timeout=30)
    try:
        with pytest.raises(NotServing, match="exited with status 7 when stopped"):
            proc.restart()
    finally:
        proc.stop()


def test_a_program_that_exits_is_not_serving(tmp_path):
    proc = ProxyProcess(program(tmp_path, "print('no servers here')\n"), tmp_path / "base")
    with pytest.raises(NotServing, match="exited with status 0 before serving") as err:
        proc.start(timeout=30)
    assert "no servers here" in str(err.value)


def test_a_program_that_never_listens_is_stopped(tmp_path):
    proc = ProxyProcess(program(tmp_path, "import time\nwhile True: time.sleep(1)\n"), tmp_path / "base")
    with pytest.raises(NotServing, match="did not open its ports"):
        proc.start(timeout=0.5)
    assert proc.proc is None


def test_run_to_exit_returns_the_status_or_stops_a_program_that_stays(tmp_path):
    exits = ProxyProcess(program(tmp_path, "import sys\nsys.exit(3)\n"), tmp_path / "exits")
    assert exits.run_to_exit(timeout=30) == 3
    assert exits.proc is None

    stays = ProxyProcess(program(tmp_path, "import time\nwhile True: time.sleep(1)\n"), tmp_path / "stays")
    with pytest.raises(TimeoutError, match="still running"):
        stays.run_to_exit(timeout=0.5)
    assert stays.proc is None
