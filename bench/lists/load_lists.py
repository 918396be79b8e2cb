#!/usr/bin/python3
"""Cached list pages through the real binary, side by side with nginx serving the same bytes.

For each cache size (--pods, default 10000; "10000,100000" for both) the run starts velka-proxy
(VELKA_PROXY_BINARY or --binary, default build/release/velka-proxy) with one simulated agent
whose cluster holds that many pods of about 1.6 KB of JSON each, waits until the proxy's cache
holds every pod, and saves the answer of each query:

  * GET /k8s/pods?agentID=<agent>&limit=500
  * GET /k8s/pods?agentID=<agent>&limit=50
  * GET /k8s/pods?agentID=<agent>&limit=500&labelSelector=shard=s3   (10% of the pods match)

nginx-light, started as a child on a free loopback port with a temporary configuration, serves
each saved answer as a file with the same bytes. wrk then drives the proxy and nginx back to
back with the same settings at 1, 16 and 64 connections, taking turns --rounds times (each
side's best run counts), and the run prints requests per second of both, their ratio (nginx / proxy), and the CPU each spent per request (utime+stime of
its processes over the run). A second nginx with sendfile off takes its turn too: its ratio
("copying ratio") is against a server that writes each answer from its own memory. It also prints the proxy's resident memory per cached pod (growth
from before the agent connected to after the fill) against the pod's JSON as the proxy holds it
(measured on the first answer), and the fill rate. That growth includes what the agent's
connection and client stack cost once, whatever the number of pods; so after the answers are
saved a quarter more pods are created in the agent's cluster (they reach the cache as watch
events, and sort after the saved pages' items) and the growth per added pod is printed too:
what one more cached object costs.
With more than one size it prints the resident memory per pod between the sizes (the growth's
difference over the pods' difference, which leaves out what is paid once whatever the size), and
how a page costs at each size against the first (by requests
per second, and by CPU per request, which a neighbour's load moves less).

  /usr/bin/python3 bench/lists/load_lists.py [--pods 10000[,100000]] [--duration 5]
      [--connections 1,16,64] [--rounds 2] [--nginx-workers 1]

Needs wrk and nginx-light (scripts/install-deps.sh installs them).
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from agentsim import AgentSimulator, FakeCluster, httpapi  # noqa: E402
from harness import ProxyProcess, free_port, port_open  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
SHARDS = 10
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


def pod(i: int) -> dict:
    """A pod of about 1.6 KB of compact JSON; its "shard" label splits the pods into ten parts."""
    env = [{"name": f"SETTING_{k:02}", "value": f"value-{i:06}-" + "x" * 20} for k in range(20)]
    return {
        "apiVersion": "v1",
        "kind": "Pod",
        "metadata": {
            "name": f"pod-{i:06}",
            "namespace": f"ns-{i % 20:02}",
            "uid": f"00000000-0000-4000-8000-{i:012}",
            "resourceVersion": str(1000 + i),
            "labels": {"app": "db", "tier": "backend", "shard": f"s{i % SHARDS}"},
        },
        "spec": {"nodeName": "node-1", "containers": [{"name": "main", "image": "registry.local/app:1", "env": env}]},
        "status": {"phase": "Running", "podIP": "10.0.0.1"},
    }


def get(url: str, token: str) -> bytes:
    req = urllib.request.Request(url)
    req.add_header("Authorization", f"Bearer {token}")
    with urllib.request.urlopen(req, timeout=120) as resp:
        return resp.read()


def cpu_ticks(pids: list[int]) -> int:
    total = 0
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total


def load_average() -> str:
    return Path("/proc/loadavg").read_text().split()[0]


def rss_bytes(pid: int) -> int:
    return int(Path(f"/proc/{pid}/statm").read_text().split()[1]) * PAGE_SIZE


def children(pid: int) -> list[int]:
    out = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            out += [int(p) for p in (task / "children").read_text().split()]
        except OSError:
            pass
    return out


@dataclass
class WrkFigure:
    rps: float
    requests: int
    cpu_ms_per_request: float


def run_wrk(url: str, connections: int, duration: float, token: str, pids: list[int]) -> WrkFigure:
    threads = min(connections, 4)
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{duration}s", "--timeout", "30s",
           "-H", f"Authorization: Bearer {token}", url]
    before = cpu_ticks(pids)
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    spent = cpu_ticks(pids) - before
    if "Non-2xx" in out or "Socket errors" in out:
        raise SystemExit(f"wrk saw failures against {url}:\n{out}")
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    return WrkFigure(rps, requests, spent / CLK_TCK * 1000 / max(requests, 1))


def wait_for_cache(base: str, token: str, total: int, start: float, timeout: float) -> None:
    """Until the proxy's cache holds `total` pods."""
    while True:
        try:
            doc = json.loads(get(f"{base}&limit=1&continue={total - 1}", token))
            if len(doc["items"]) == 1 and not doc.get("nextToken"):
                return
        except (urllib.error.HTTPError, urllib.error.URLError):
            pass  # not synced yet
        if time.monotonic() - start > timeout:
            raise SystemExit(f"the cache did not reach {total} pods within {timeout:.0f} s")
        time.sleep(0.2)


class Nginx:
    """nginx-light as a child process serving the files of `root` on a free loopback port."""

    def __init__(self, base: Path, root: Path, workers: int, sendfile: bool = True):
        self.port = free_port()
        self.base = base
        conf = base / "nginx.conf"
        conf.write_text(f"""
worker_processes {workers};
daemon off;
pid {base}/nginx.pid;
error_log {base}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile {"on" if sendfile else "off"};
  tcp_nopush on;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  default_type application/json;
  client_body_temp_path {base}/tmp-body;
  proxy_temp_path {base}/tmp-proxy;
  fastcgi_temp_path {base}/tmp-fastcgi;
  uwsgi_temp_path {base}/tmp-uwsgi;
  scgi_temp_path {base}/tmp-scgi;
  server {{
    listen 127.0.0.1:{self.port};
    root {root};
  }}
}}
""")
        user = [] if os.geteuid() != 0 else ["-g", "user root;"]
        self.proc = subprocess.Popen([NGINX, "-p", str(base), "-c", str(conf), *user], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=open(base / "stderr.log", "wb"))
        deadline = time.monotonic() + 10
        while not port_open(self.port):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"nginx did not start: {(base / 'stderr.log').read_text()}")
            time.sleep(0.05)

    def pids(self) -> list[int]:
        return [self.proc.pid, *children(self.proc.pid)]

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


QUERIES = [
    ("limit 500", "limit=500"),
    ("limit 50", "limit=50"),
    ("limit 500, selector 10%", "limit=500&labelSelector=shard%3Ds3"),
]


def measure(pods: int, args, tmp: Path) -> dict:
    cluster = FakeCluster()
    json_bytes = 0
    for i in range(pods):
        obj = pod(i)
        json_bytes += len(json.dumps(obj, separators=(",", ":")))
        cluster.create(obj)
    proxy = ProxyProcess(Path(args.binary), tmp / f"proxy-{pods}", {"LOG_LEVEL": "warn"})
    proxy.start()
    sim = None
    nginx = nginx_copying = None
    figures: dict = {"pods": pods, "rows": {}}
    try:
        token = httpapi.mint_jwt(proxy.jwt_secret)
        pid = proxy.proc.pid
        rss_before = rss_bytes(pid)
        sim = AgentSimulator(proxy.grpc_address, ca_certificate=proxy.ca_certificate,
                             server_name=proxy.server_name, name="bench-0", cluster=cluster)
        sim.register(proxy.test_agent_cid)
        start = time.monotonic()
        sim.connect(heartbeat=True)
        sim.send_heartbeat(healthy=True)
        agent = sim.identity.agent_id
        base = f"{proxy.http_url}/k8s/pods?agentID={agent}"
        wait_for_cache(base, token, pods, start, args.fill_timeout)
        fill = time.monotonic() - start
        time.sleep(2)  # lets the store writes behind the fill settle before memory is read
        rss_after = rss_bytes(pid)
        figures["fill_per_s"] = pods / fill
        figures["rss_per_pod"] = (rss_after - rss_before) / pods
        print(f"\n{pods} pods of {json_bytes / pods / 1024:.2f} KiB of JSON cached in {fill:.1f} s "
              f"({pods / fill:.0f}/s)")

        root = tmp / f"www-{pods}"
        root.mkdir()
        for n, (_, query) in enumerate(QUERIES):
            body = get(f"{base}&{query}", token)
            (root / f"q{n}.json").write_bytes(body)
            if n == 0:
                # The objects' JSON as the proxy holds and answers it (the agent's API adds
                # members of its own, such as the creation time).
                items = json.loads(body)["items"]
                text = sum(len(json.dumps(i["resource"], separators=(",", ":"), ensure_ascii=False)) for i in items)
                json_per_pod = text / len(items)
                figures["rss_ratio"] = (rss_after - rss_before) / pods / json_per_pod
                figures["json_per_pod"] = json_per_pod
                print(f"resident memory per pod {figures['rss_per_pod'] / 1024:.2f} KiB against "
                      f"{json_per_pod / 1024:.2f} KiB of cached JSON ({figures['rss_ratio']:.2f}x)")
        # A page may make the cache keep an order of its own (by a label's values): memory after
        # one answer of each query counts it, before many connections make the server's threads
        # hold buffers of their own.
        rss_queried = (rss_bytes(pid) - rss_before) / pods
        figures["rss_ratio_queried"] = rss_queried / figures["json_per_pod"]
        print(f"resident memory per pod after one answer of each query {rss_queried / 1024:.2f} KiB "
              f"({figures['rss_ratio_queried']:.2f}x)")
        # What one more object costs, without the agent's stack, which is in place by now. The
        # added pods sort after the first pages' items, so the saved answers stay the answers.
        added = max(pods // 4, 1)
        rss_before_added = rss_bytes(pid)
        start = time.monotonic()
        for i in range(pods, pods + added):
            cluster.create(pod(i))
        wait_for_cache(base, token, pods + added, start, args.fill_timeout)
        time.sleep(2)
        per_added = (rss_bytes(pid) - rss_before_added) / added
        figures["rss_ratio_added"] = per_added / figures["json_per_pod"]
        print(f"resident memory per pod added after the fill ({added} pods as watch events) "
              f"{per_added / 1024:.2f} KiB ({figures['rss_ratio_added']:.2f}x)")
        os.chmod(tmp, 0o755)
        nbase = tmp / f"nginx-{pods}"
        nbase.mkdir()
        nginx = Nginx(nbase, root, args.nginx_workers)
        # The same nginx writing from memory: without sendfile it reads each answer into its
        # buffers and copies it into the socket, as a server whose answers are made in memory
        # must. On loopback the reader then copies bytes just written on another core, where
        # sendfile hands it clean page-cache pages; the two ratios tell that apart.
        cbase = tmp / f"nginx-copying-{pods}"
        cbase.mkdir()
        nginx_copying = Nginx(cbase, root, args.nginx_workers, sendfile=False)

        load_at_start = load_average()
        print(f"{'query':<26}{'conns':>6}{'proxy req/s':>13}{'nginx req/s':>13}{'ratio':>9}"
              f"{'proxy ms CPU/req':>18}{'nginx ms CPU/req':>18}{'KiB/answer':>12}{'copying ratio':>15}")
        for n, (name, query) in enumerate(QUERIES):
            size = (root / f"q{n}.json").stat().st_size
            for conns in args.connections:
                # The two sides take turns and each keeps its best run, so that neither pays
                # alone for what the previous run left in the box (sockets in TIME_WAIT, a
                # neighbour's burst).
                p = g = c = None
                for _ in range(args.rounds):
                    pr = run_wrk(f"{base}&{query}", conns, args.duration, token, [pid])
                    gr = run_wrk(f"http://127.0.0.1:{nginx.port}/q{n}.json", conns, args.duration, token,
                                 nginx.pids())
                    cr = run_wrk(f"http://127.0.0.1:{nginx_copying.port}/q{n}.json", conns, args.duration, token,
                                 nginx_copying.pids())
                    p = pr if p is None or pr.rps > p.rps else p
                    g = gr if g is None or gr.rps > g.rps else g
                    c = cr if c is None or cr.rps > c.rps else c
                figures["rows"][(name, conns)] = (p, g)
                print(f"{name:<26}{conns:>6}{p.rps:>13.1f}{g.rps:>13.1f}{g.rps / p.rps:>8.2f}x"
                      f"{p.cpu_ms_per_request:>18.3f}{g.cpu_ms_per_request:>18.3f}{size / 1024:>12.1f}"
                      f"{c.rps / p.rps:>14.2f}x")
        # The ratios move with what else runs on the box: compare figures taken under a like load.
        print(f"load average over the last minute: {load_at_start} before these runs, {load_average()} after")
    finally:
        if nginx:
            nginx.stop()
        if nginx_copying:
            nginx_copying.stop()
        if sim:
            sim.close()
        proxy.stop()
    return figures


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--pods", default="10000", help="cache sizes, comma-separated")
    ap.add_argument("--duration", type=int, default=5, help="seconds per wrk run")
    ap.add_argument("--connections", default="1,16,64")
    ap.add_argument("--rounds", type=int, default=2, help="alternating runs per side; the best of each counts")
    ap.add_argument("--nginx-workers", type=int, default=1)
    ap.add_argument("--fill-timeout", type=float, default=1800)
    ap.add_argument("--binary", default=os.environ.get("VELKA_PROXY_BINARY",
                                                       str(REPO / "build" / "release" / "velka-proxy")))
    args = ap.parse_args()
    args.connections = [int(c) for c in args.connections.split(",")]
    for tool in ("wrk", NGINX):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is missing: run scripts/install-deps.sh")

    with tempfile.TemporaryDirectory() as tmp:
        runs = [measure(int(p), args, Path(tmp)) for p in args.pods.split(",")]
    if len(runs) > 1:
        first = runs[0]
        for other in runs[1:]:
            # What the agent's connection, its stack and the code its first list runs cost is paid
            # once at either size: the difference between the sizes is what the objects cost.
            per_pod = ((other["rss_per_pod"] * other["pods"] - first["rss_per_pod"] * first["pods"])
                       / (other["pods"] - first["pods"]))
            print(f"\nresident memory per pod between {first['pods']} and {other['pods']} pods "
                  f"{per_pod / 1024:.2f} KiB ({per_pod / other['json_per_pod']:.2f}x)")
            print(f"\ncost of a page at {other['pods']} pods against {first['pods']} pods "
                  f"(proxy req/s ratio, CPU per request ratio)")
            for key, (p, _) in other["rows"].items():
                p0 = first["rows"][key][0]
                print(f"{key[0]:<26}{key[1]:>6}{p0.rps / p.rps:>8.2f}x"
                      f"{p.cpu_ms_per_request / p0.cpu_ms_per_request:>8.2f}x")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
