"""The REST API under clients that send too much, too slowly or too often: bodies refused before
they are sent, size limits, `Expect: 100-continue`, the header time limit and the descriptor
limit, through the real binary."""

from __future__ import annotations

import json
import re
import socket
import time
from contextlib import contextmanager
from pathlib import Path
from typing import Iterator

import pytest

from agentsim import httpapi
from harness import NotServing, ProxyProcess

MIB = 1 << 20


class Client:
    """One raw HTTP/1.1 connection: what is sent is exactly what the test wrote."""

    def __init__(self, port: int, timeout: float = 30.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc) -> None:
        self.sock.close()

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def _fill(self) -> None:
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed by the server")
        self.buf += data

    def read(self) -> tuple[int, dict[str, str], bytes]:
        """One answer: its status, its header (names in lower case) and its Content-Length body."""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(self.buf) < length:
            self._fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        return status, headers, body

    def closed_by_server(self, within: float) -> bool:
        """True when the server ends the connection within `within` seconds (what it sends is dropped)."""
        deadline = time.monotonic() + within
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.sock.settimeout(left)
                if not self.sock.recv(65536):
                    return True
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True


def head(method: str, target: str, fields: dict[str, str]) -> bytes:
    lines = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1", *(f"{k}: {v}" for k, v in fields.items())]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def test_unauthenticated_large_post_is_refused_before_its_body(proxy):
    with Client(proxy.http_port) as c:
        c.send(head("POST", "/agents/create", {"Content-Type": "application/json", "Content-Length": str(100 * MIB)}))
        c.send(b"{" + b" " * (64 * 1024))  # the start of the body; the rest is never sent
        status, headers, body = c.read()
        assert status == 401
        assert json.loads(body) == {"error": "Missing Authorization header"}
        assert len(headers["x-request-id"]) == 36
        assert headers["connection"] == "close"
        assert c.closed_by_server(within=10)


def test_content_length_over_the_body_limit_is_413(proxy, admin_token):
    with Client(proxy.http_port) as c:
        c.send(head("POST", "/agents/create", {"Authorization": f"Bearer {admin_token}",
                                               "Content-Length": str(8 * MIB + 1)}))
        status, headers, body = c.read()
        assert (status, body) == (413, b"413 Request Entity Too Large")
        assert headers["connection"] == "close"
        assert c.closed_by_server(within=10)


@pytest.mark.parametrize(
    "fill, status",
    [(100 * 1024, 200), (MIB, 431)],
    ids=["100 KB of header is served", "a header over 1 MiB is 431"],
)
def test_header_size(proxy, admin_token, fill, status):
    with Client(proxy.http_port) as c:
        c.send(head("GET", "/agents", {"Authorization": f"Bearer {admin_token}", "X-Fill": "f" * fill}))
        got, headers, body = c.read()
        assert got == status
        if status == 200:
            assert isinstance(json.loads(body), list)
        else:
            assert body == b"431 Request Header Fields Too Large"
            assert c.closed_by_server(within=10)


def test_expect_100_continue(proxy, admin_token):
    value = json.dumps({"value": "hello"}).encode()
    with Client(proxy.http_port) as c:
        c.send(head("PUT", "/kv/e2elimits/greeting", {"Authorization": f"Bearer {admin_token}",
                                                      "Content-Type": "application/json",
                                                      "Content-Length": str(len(value)),
                                                      "Expect": "100-continue"}))
        status, _, _ = c.read()
        assert status == 100
        c.send(value)
        status, _, body = c.read()
        assert status == 200, body
    with Client(proxy.http_port) as c:
        c.send(head("GET", "/kv/e2elimits/greeting", {"Authorization": f"Bearer {admin_token}"}))
        assert c.read()[::2] == (200, b"hello")

    # A request that will be refused gets its final answer instead, and nothing is read.
    with Client(proxy.http_port) as c:
        c.send(head("PUT", "/kv/e2elimits/greeting", {"Content-Length": str(len(value)), "Expect": "100-continue"}))
        status, headers, _ = c.read()
        assert status == 401
        assert headers["connection"] == "close"


def test_half_a_request_line_is_closed_by_the_header_time_limit(proxy):
    with Client(proxy.http_port) as c:
        c.send(b"GET /agents HT")
        assert not c.closed_by_server(within=1)
        assert c.closed_by_server(within=30)


def open_file_limits(pid: int) -> tuple[int, int]:
    text = Path(f"/proc/{pid}/limits").read_text()
    m = re.search(r"^Max open files\s+(\d+)\s+(\d+)", text, re.MULTILINE)
    assert m, text
    return int(m.group(1)), int(m.group(2))


@contextmanager
def limited_proxy(binary: Path, base_dir: Path, nofile: str, extra_env: dict[str, str]) -> Iterator[ProxyProcess]:
    proc = ProxyProcess(binary, base_dir, extra_env, command_prefix=["prlimit", f"--nofile={nofile}", "--"])
    try:
        proc.start()
    except NotServing as e:
        pytest.fail(str(e), pytrace=False)
    try:
        yield proc
    finally:
        status = proc.stop()
    if status != 0:
        pytest.fail(f"velka-proxy exited with status {status}\n{proc.log_tail()}", pytrace=False)


@pytest.mark.parametrize(
    "nofile, extra_env, log_line",
    [
        ("256:256", {}, "http: open connection limit reached; new connections wait"),
        ("128:256", {"HTTP_MAX_CONNECTIONS": "10000"}, "http: accept failed; retrying"),
    ],
    ids=["the computed connection cap holds new clients back", "a cap above the limit meets it and recovers"],
)
def test_accepting_resumes_after_more_connections_than_descriptors(
    proxy_binary_path, tmp_path, nofile, extra_env, log_line
):
    with limited_proxy(proxy_binary_path, tmp_path / "proxy", nofile, extra_env) as proc:
        # The soft limit was raised to the hard one at start.
        hard = int(nofile.split(":")[1])
        assert open_file_limits(proc.pid) == (hard, hard)

        assert '"msg":"Open-file limit"' in proc.log_path.read_text(errors="replace")

        clients = [socket.create_connection(("127.0.0.1", proc.http_port), timeout=30) for _ in range(400)]
        # The server takes connections until it meets its cap or the descriptor limit.
        deadline = time.monotonic() + 60
        while log_line not in proc.log_path.read_text(errors="replace"):
            assert time.monotonic() < deadline, f"no {log_line!r} in the log\n{proc.log_tail()}"
            time.sleep(0.1)
        for s in clients:
            s.close()

        token = httpapi.mint_jwt(proc.jwt_secret)
        assert httpapi.request_json("GET", proc.http_url + "/agents", token) == []
