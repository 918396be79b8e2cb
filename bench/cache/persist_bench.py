#!/usr/bin/python3
"""Persistence figures through the real binary.

Starts velka-proxy (default build/release/velka-proxy) with its NATS monitoring port on and one
simulated agent whose cluster holds N pods (about 1.5 KiB of JSON each), then measures:

  * fill: from the agent's first pod list request until the informer cache answers every pod
    and the pods bucket holds every object (objects/s);
  * writes: per bucket of the agent, the stream's messages written (its last sequence) and
    the keys it holds, against the objects the cluster has;
  * restart with the agent offline: exec until the first correct page (the first 500 pods in
    order), and how many requests failed meanwhile;
  * shutdown: SIGTERM until the process has ended, with the N objects cached;
  * many agents: a second proxy with A stored agents (each owning its default buckets), then a
    stop, a start (exec until gRPC and HTTP listen) and a stop again.

  /usr/bin/python3 bench/cache/persist_bench.py [--pods 100000] [--agents 500]
"""

from __future__ import annotations

import argparse
import concurrent.futures
import gc
import json
import os
import signal
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from agentsim import AgentSimulator, FakeCluster, httpapi  # noqa: E402
from agentsim import crypto  # noqa: E402
from agentsim.protocol import ApiResponse, compact_json  # noqa: E402
from harness import NotServing, ProxyProcess, free_port  # noqa: E402


def pod(ns: str, name: str) -> dict:
    env = [{"name": f"SETTING_{i:02}", "value": "x" * 24} for i in range(20)]
    return {
        "apiVersion": "v1",
        "kind": "Pod",
        "metadata": {"name": name, "namespace": ns, "labels": {"app": "db", "tier": "backend"}},
        "spec": {"nodeName": "node-1", "containers": [{"name": "main", "image": "registry.local/app:1", "env": env}]},
        "status": {"phase": "Running", "podIP": "10.0.0.1"},
    }


class PreEncoded(ApiResponse):
    """A reply whose wire text was written before the run: only the correlation id is filled in."""

    def __init__(self, head: str, tail: str):
        super().__init__(200)
        self._head, self._tail = head, tail

    def content(self, correlation_id: str) -> str:
        return self._head + json.dumps(correlation_id) + self._tail


class PagedPods:
    """Every page of a pods list, encoded once before the agent connects, so that the simulated
    agent answers a page at the cost of a look-up and the fill measures the proxy, not Python."""

    def __init__(self, pods: list[dict], resource_version: str, limit: int):
        self.limit = limit
        items = sorted(pods, key=lambda p: (p["metadata"]["namespace"], p["metadata"]["name"]))
        encoded = []
        for p in items:
            item = {k: v for k, v in p.items() if k not in ("apiVersion", "kind")}
            encoded.append(compact_json(item))
        self.pages: dict[str, PreEncoded] = {}
        for start in range(0, len(encoded), limit):
            end = min(len(encoded), start + limit)
            meta = {"resourceVersion": resource_version}
            if end < len(encoded):
                meta["continue"] = self.token(end)
                meta["remainingItemCount"] = len(encoded) - end
            body = ('{"kind":"PodList","apiVersion":"v1","metadata":' + compact_json(meta) + ',"items":['
                    + ",".join(encoded[start:end]) + "]}").encode("utf-8")
            reply = ApiResponse(200, body).content("")
            head, _, tail = reply.rpartition('"correlation_id":""')
            self.pages[self.token(start) if start else ""] = PreEncoded(head + '"correlation_id":', tail)

    @staticmethod
    def token(index: int) -> str:
        return f"bench-{index}"

    def answer(self, req) -> ApiResponse | None:
        """The page a pods list asks for, or None (anything else, or a page size not prepared)."""
        parts = urllib.parse.urlsplit(req.url)
        if req.method != "GET" or not parts.path.endswith("/pods"):
            return None
        query = dict(urllib.parse.parse_qsl(parts.query))
        if query.get("watch") in ("1", "true") or query.get("limit") != str(self.limit):
            return None
        if query.get("labelSelector") or query.get("fieldSelector"):
            return None
        return self.pages.get(query.get("continue", ""))


def get_json(url: str, token: str = "", timeout: float = 120) -> tuple[int, dict | None]:
    req = urllib.request.Request(url)
    if token:
        req.add_header("Authorization", f"Bearer {token}")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return resp.status, json.loads(resp.read())
    except urllib.error.HTTPError as e:
        return e.code, None
    except (urllib.error.URLError, ConnectionError, TimeoutError):
        return 0, None


def streams(monitor_port: int) -> dict[str, dict]:
    """The state of every stream of the embedded server, by name."""
    _, doc = get_json(f"http://127.0.0.1:{monitor_port}/jsz?streams=true&accounts=true", timeout=30)
    out = {}
    for account in (doc or {}).get("account_details", []) or []:
        for s in account.get("stream_detail", []) or []:
            out[s["name"]] = s.get("state", {})
    return out


def stop_timed(proxy: ProxyProcess) -> float:
    """SIGTERM and wait for the process to end; the seconds it took."""
    proc = proxy.proc
    start = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(300)
    except Exception:
        pass
    took = time.monotonic() - start
    proxy.stop()
    return took


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--pods", type=int, default=100_000)
    ap.add_argument("--agents", type=int, default=500)
    ap.add_argument("--binary", default=str(REPO / "build" / "release" / "velka-proxy"))
    ap.add_argument("--skip-agents", action="store_true", help="leave out the many-agents run")
    ap.add_argument("--keep", action="store_true", help="keep the data directories and logs")
    ap.add_argument("--skip-pods", action="store_true", help="leave out the one-agent run")
    ap.add_argument("--slow-agent", action="store_true",
                    help="let the simulated agent build every page when asked instead of answering pre-encoded pages")
    args = ap.parse_args()
    key = crypto.generate_key_pair()

    with tempfile.TemporaryDirectory() as scratch:
        tmp = tempfile.mkdtemp(prefix="velka-persist-bench-") if args.keep else scratch
        if args.keep:
            print(f"data and logs kept in {tmp}")
        if not args.skip_pods:
            run_one_agent(args, tmp, key)
        if args.skip_agents:
            return 0
        run_many_agents(args, tmp, key)
    return 0


def run_one_agent(args, tmp: str, key) -> None:
    n = args.pods
    monitor = free_port()
    proxy = ProxyProcess(Path(args.binary), Path(tmp) / "one", {"LOG_LEVEL": os.environ.get("BENCH_LOG_LEVEL", "warn"), "NATS_MONITORING_PORT": str(monitor)})
    proxy.start(timeout=600)
    token = httpapi.mint_jwt(proxy.jwt_secret)
    cluster = FakeCluster()
    for i in range(n):
        cluster.create(pod(f"ns-{i % 20:02}", f"pod-{i:06}"))
    first_list: list[float] = []
    last_list: list[float] = [0.0]
    paged = None
    if not args.slow_agent:
        t = time.monotonic()
        paged = PagedPods(cluster.objects("v1", "Pod"), str(cluster.resource_version), 500)
        print(f"agent: {len(paged.pages)} pages of pods encoded in {time.monotonic() - t:.1f} s before it connects")
    # The cluster's millions of objects stay for the whole run: kept out of the collector's passes,
    # which would otherwise add whole seconds to the timed requests and count them as the proxy's.
    gc.collect()
    gc.freeze()

    def note(req):
        if req.method == "GET" and "/pods" in req.url and "watch" not in req.url:
            if not first_list:
                first_list.append(time.monotonic())
            last_list[0] = time.monotonic()
        return paged.answer(req) if paged is not None else None

    cluster.interceptor = note
    sim = AgentSimulator(proxy.grpc_address, ca_certificate=proxy.ca_certificate, server_name=proxy.server_name,
                         name="bench", cluster=cluster)
    sim.register(proxy.test_agent_cid, agent_key=key)
    agent = sim.identity.agent_id
    bucket = f"KV_proxy-{agent}_core_v1_pods"
    sim.connect(heartbeat=True)
    sim.send_heartbeat(healthy=True)

    base = f"{proxy.http_url}/k8s/pods?agentID={agent}"
    cache_done = store_done = None
    deadline = time.monotonic() + 1200
    while cache_done is None or store_done is None:
        now = time.monotonic()
        if now > deadline:
            raise SystemExit("cache and store did not fill within 1200 s")
        if cache_done is None:
            status, doc = get_json(f"{base}&limit=1&continue={n - 1}", token)
            if status == 200 and doc and len(doc.get("items", [])) == 1:
                cache_done = time.monotonic()
        if store_done is None and streams(monitor).get(bucket, {}).get("messages", 0) >= n:
            store_done = time.monotonic()
        time.sleep(0.05)
    start = first_list[0] if first_list else 0.0
    done = max(cache_done, store_done)
    print(f"fill: {n} pods, cache complete {cache_done - start:.2f} s, store complete {store_done - start:.2f} s"
          f" after the first list request: {n / (done - start):,.0f} objects/s"
          f" (the simulated agent was asked for its last page at {last_list[0] - start:.2f} s)")

    time.sleep(3)  # writes still on their way are counted too
    for name, state in sorted(streams(monitor).items()):
        if agent in name:
            print(f"writes: {name}: {state.get('last_seq', 0)} messages written, {state.get('messages', 0)} held"
                  + (f" for {n} objects" if name == bucket else ""))
    before = streams(monitor).get(bucket, {}).get("last_seq", 0)

    sim.close()
    print(f"shutdown with {n} objects cached (agent online until just before): {stop_timed(proxy):.2f} s")

    expected = sorted((f"ns-{i % 20:02}", f"pod-{i:06}") for i in range(n))[:500]
    expected_names = [f"{agent}/{ns}/{name}" for ns, name in expected]
    exec_at = time.monotonic()
    proxy.start(timeout=600)
    listening = time.monotonic() - exec_at
    failed = 0
    while True:
        status, doc = get_json(f"{base}&limit=500", token)
        if status == 200 and doc is not None:
            got = []
            for item in doc.get("items", []):
                meta = item.get("resource", {}).get("metadata", {})
                got.append(f"{item.get('agentId')}/{meta.get('namespace', '')}/{meta.get('name', '')}")
            if got == expected_names:
                break
        failed += 1
        if time.monotonic() - exec_at > 600:
            raise SystemExit("no correct page within 600 s of the restart")
        time.sleep(0.02)
    print(f"restart, agent offline: listening {listening:.2f} s, first correct page {time.monotonic() - exec_at:.2f} s"
          f" after exec ({failed} requests answered wrongly or failed before)")
    time.sleep(3)
    after = streams(monitor).get(bucket, {}).get("last_seq", 0)
    print(f"restart, agent offline: {after - before} messages written to {bucket}")
    print(f"shutdown with {n} objects cached: {stop_timed(proxy):.2f} s")


def run_many_agents(args, tmp: str, key) -> None:
    many = ProxyProcess(Path(args.binary), Path(tmp) / "many", {"LOG_LEVEL": "warn"})
    many.start(timeout=600)
    t = time.monotonic()
    def register(a: int) -> None:
        s = AgentSimulator(many.grpc_address, ca_certificate=many.ca_certificate, server_name=many.server_name,
                           name=f"stored-{a}")
        s.register(many.test_agent_cid, agent_key=key)

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(register, range(args.agents)))
    print(f"agents: {args.agents} registered in {time.monotonic() - t:.1f} s")
    print(f"agents: stop after their first start {stop_timed(many):.2f} s")
    for round_ in (1, 2):
        exec_at = time.monotonic()
        try:
            many.start(timeout=900)
        except NotServing as e:
            print(f"agents: start {round_} with {args.agents} stored agents FAILED after "
                  f"{time.monotonic() - exec_at:.1f} s: {str(e).splitlines()[0]}")
            continue
        print(f"agents: start {round_} with {args.agents} stored agents listening after {time.monotonic() - exec_at:.2f} s")
        print(f"agents: stop {round_} with {args.agents} stored agents {stop_timed(many):.2f} s")


if __name__ == "__main__":
    sys.exit(main())
