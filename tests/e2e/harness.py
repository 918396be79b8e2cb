"""Runs the real velka-proxy for the end-to-end scenarios.

`ProxyProcess` starts the binary in a temporary BASE_DIR with free loopback ports, its own
embedded NATS (the proxy starts nats-server itself on NATS_PORT), ENV=development with a random
TEST_AGENT_CID and a random JWT secret, waits until the gRPC and HTTP ports accept connections and
the CA certificate exists, and stops it with SIGTERM (SIGKILL after a grace period). `restart()`
keeps the directory and the ports, so the proxy comes back with its stored agents and caches.

`command_prefix` runs the binary through another program (for instance `prlimit --nofile=256:256
--`, which replaces itself with the binary, so the process and its group stay the proxy's).

Environment:
  VELKA_PROXY_BINARY   the binary (default: build/asan/velka-proxy in the repository)
  VELKA_E2E_START_TIMEOUT  seconds to wait for the ports (default 90: an ASan build starts slowly)
"""

from __future__ import annotations

import os
import secrets
import signal
import socket
import subprocess
import time
from pathlib import Path

from cryptography import x509

REPO_ROOT = Path(__file__).resolve().parents[2]
DEFAULT_BINARY = REPO_ROOT / "build" / "asan" / "velka-proxy"


class NotServing(Exception):
    """The binary did not bring its servers up; the text says what happened."""


def proxy_binary() -> Path:
    return Path(os.environ.get("VELKA_PROXY_BINARY") or DEFAULT_BINARY).absolute()


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def dns_names_of_certificate(pem: bytes) -> list[str]:
    cert = x509.load_pem_x509_certificate(pem)
    try:
        san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    except x509.ExtensionNotFound:
        return []
    return san.get_values_for_type(x509.DNSName)


class ProxyProcess:
    """One velka-proxy child process and its settings."""

    def __init__(
        self,
        binary: Path,
        base_dir: Path,
        extra_env: dict[str, str] | None = None,
        command_prefix: list[str] | None = None,
    ):
        self.binary = binary
        self.command_prefix = list(command_prefix or [])
        self.base_dir = base_dir
        self.http_port = free_port()
        self.grpc_port = free_port()
        self.nats_port = free_port()
        self.metrics_port = free_port()
        self.jwt_secret = secrets.token_hex(32).encode("ascii")
        self.test_agent_cid = secrets.token_hex(16)
        self.log_path = base_dir / "proxy.log"
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("PROXY_", "DAPR_"))}
        self.env.update(
            {
                "ENV": "development",
                "LOG_LEVEL": "debug",
                "BASE_DIR": str(base_dir),
                "HTTP_PORT": str(self.http_port),
                "GRPC_PORT": str(self.grpc_port),
                "NATS_PORT": str(self.nats_port),
                "NATS_MONITORING_PORT": "0",
                "METRICS_PORT": str(self.metrics_port),
                "JWT_SECRET": self.jwt_secret.decode("ascii"),
                "STORAGE_TYPE": "",
                # Records live in the JetStream store; their keys are prefixed with the app id, so
                # an empty one makes every save fail.
                "STATE_STORAGE": "jetstream",
                "DAPR_APP_ID": "velka-proxy-e2e",
                "TEST_AGENT_CID": self.test_agent_cid,
            }
        )
        self.env.update(extra_env or {})
        self.proc: subprocess.Popen | None = None

    @property
    def pid(self) -> int | None:
        return self.proc.pid if self.proc else None

    @property
    def grpc_address(self) -> str:
        return f"127.0.0.1:{self.grpc_port}"

    @property
    def http_url(self) -> str:
        return f"http://127.0.0.1:{self.http_port}"

    @property
    def ca_certificate(self) -> str:
        return (self.base_dir / "certs" / "ca.crt").read_text()

    @property
    def server_name(self) -> str | None:
        names = dns_names_of_certificate((self.base_dir / "certs" / "server.crt").read_bytes())
        return names[0] if names else None

    def log_tail(self, lines: int = 40) -> str:
        try:
            return "\n".join(self.log_path.read_text(errors="replace").splitlines()[-lines:])
        except OSError:
            return ""

    def _spawn(self) -> None:
        self.base_dir.mkdir(parents=True, exist_ok=True)
        log = open(self.log_path, "ab")
        try:
            self.proc = subprocess.Popen(
                [*self.command_prefix, str(self.binary)],
                cwd=self.base_dir,
                env=self.env,
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
                start_new_session=True,
            )
        finally:
            log.close()

    def start(self, timeout: float | None = None) -> None:
        """Starts the binary and waits for its servers; raises NotServing (after stopping it) if they never come."""
        if timeout is None:
            timeout = float(os.environ.get("VELKA_E2E_START_TIMEOUT", "90"))
        self._spawn()
        deadline = time.monotonic() + timeout
        ca = self.base_dir / "certs" / "ca.crt"
        while True:
            status = self.proc.poll()
            if status is not None:
                raise NotServing(f"{self.binary.name} exited with status {status} before serving\n{self.log_tail()}")
            if port_open(self.grpc_port) and port_open(self.http_port) and ca.is_file():
                return
            if time.monotonic() > deadline:
                self.stop()
                raise NotServing(f"{self.binary.name} did not open its ports within {timeout:.0f}s\n{self.log_tail()}")
            time.sleep(0.1)

    def run_to_exit(self, timeout: float | None = None) -> int:
        """Starts the binary for a start that must fail: returns the status it exits with by itself.

        A process still running after `timeout` seconds is stopped and TimeoutError raised.
        """
        if timeout is None:
            timeout = float(os.environ.get("VELKA_E2E_START_TIMEOUT", "90"))
        self._spawn()
        assert self.proc is not None
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise TimeoutError(f"{self.binary.name} still running after {timeout:.0f}s\n{self.log_tail()}") from None
        return self.stop()

    def stop(self, grace: float = 20.0) -> int | None:
        """SIGTERM, then SIGKILL after `grace` seconds; also ends what is left of its process group."""
        proc, self.proc = self.proc, None
        if proc is None:
            return None
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(grace)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        try:
            # The group is the session this harness created for the proxy (its NATS child included).
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        return proc.returncode

    def restart(self, expected_status: int = 0) -> None:
        """Stops the proxy (which must exit with `expected_status`) and starts it again in the same directory."""
        status = self.stop()
        if status not in (expected_status, None):
            raise NotServing(f"{self.binary.name} exited with status {status} when stopped\n{self.log_tail()}")
        self.start()
