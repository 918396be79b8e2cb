#!/usr/bin/python3
"""Load figure for the list endpoints through the real binary.

Starts velka-proxy (VELKA_PROXY_BINARY, default build/release/velka-proxy) with simulated agents
whose clusters hold N pods and N jobs each (about 1.5 KiB of JSON per object), waits until their
informer caches hold every pod, then measures:

  * GET /k8s/pods?agentID=<one>&limit=500 paged through all pages (cache, one agent)
  * GET /k8s/jobs?limit=500 paged through all pages (cache, every agent, composite token)
  * GET /k8s/services?agentID=<one> (live through the agent's tunnel)

and prints requests per second, p50 and p99 latency and the answer size of each.

  /usr/bin/python3 bench/lists/load_lists.py [--pods 5000] [--agents 3] [--rounds 20]
"""

from __future__ import annotations

import argparse
import statistics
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
from harness import ProxyProcess  # noqa: E402


def pod(ns: str, name: str) -> dict:
    env = [{"name": f"SETTING_{i:02}", "value": "x" * 24} for i in range(20)]
    return {
        "apiVersion": "v1",
        "kind": "Pod",
        "metadata": {"name": name, "namespace": ns, "labels": {"app": "db", "tier": "backend"}},
        "spec": {"nodeName": "node-1", "containers": [{"name": "main", "image": "registry.local/app:1", "env": env}]},
        "status": {"phase": "Running", "podIP": "10.0.0.1"},
    }


class HttpFailure(Exception):
    """A non-2xx answer, with its status and the start of its body."""


def get(url: str, token: str) -> tuple[float, bytes]:
    req = urllib.request.Request(url)
    req.add_header("Authorization", f"Bearer {token}")
    start = time.perf_counter()
    try:
        with urllib.request.urlopen(req, timeout=120) as resp:
            body = resp.read()
    except urllib.error.HTTPError as e:
        raise HttpFailure(f"GET {url}: {e.code} {e.read()[:300]!r}") from None
    return time.perf_counter() - start, body


def page_through(base: str, token: str) -> tuple[list[float], int, int]:
    import json

    times, size, items, token_q = [], 0, 0, ""
    while True:
        t, body = get(base + (f"&continue={urllib.parse.quote(token_q)}" if token_q else ""), token)
        times.append(t)
        size += len(body)
        doc = json.loads(body)
        items += len(doc["items"])
        token_q = doc.get("nextToken", "")
        if not token_q:
            return times, size, items


def report(name: str, times: list[float], size: int) -> None:
    times = sorted(times)
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print(
        f"{name:<44} {len(times) / sum(times):8.1f} req/s   p50 {statistics.median(times) * 1000:7.1f} ms"
        f"   p99 {p99 * 1000:7.1f} ms   {size / len(times) / 1024:8.1f} KiB/answer"
    )


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--pods", type=int, default=5000)
    ap.add_argument("--agents", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--binary", default=str(REPO / "build" / "release" / "velka-proxy"))
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        proxy = ProxyProcess(Path(args.binary), Path(tmp), {"LOG_LEVEL": "warn"})
        proxy.start()
        sims = []
        try:
            token = httpapi.mint_jwt(proxy.jwt_secret)
            for a in range(args.agents):
                cluster = FakeCluster()
                for i in range(args.pods):
                    cluster.create(pod(f"ns-{i % 20:02}", f"pod-{i:05}"))
                    job = pod(f"ns-{i % 20:02}", f"job-{i:05}")
                    job.update({"apiVersion": "batch/v1", "kind": "Job"})
                    cluster.create(job)
                cluster.create({"apiVersion": "v1", "kind": "Service", "metadata": {"name": "web", "namespace": "ns-00"}})
                sim = AgentSimulator(proxy.grpc_address, ca_certificate=proxy.ca_certificate,
                                     server_name=proxy.server_name, name=f"bench-{a}", cluster=cluster)
                sim.register(proxy.test_agent_cid)
                sim.connect(heartbeat=True)
                sim.send_heartbeat(healthy=True)
                sims.append(sim)
            first = sims[0].identity.agent_id
            start = time.monotonic()
            for sim, kind in [(sim, kind) for sim in sims for kind in ("pods", "jobs")]:
                url = f"{proxy.http_url}/k8s/{kind}?agentID={sim.identity.agent_id}&limit=1"
                while True:
                    try:
                        import json

                        _, body = get(url, token)
                        if json.loads(body).get("nextToken") == "1":
                            _, body = get(f"{url}&continue={args.pods - 1}", token)
                            if len(json.loads(body)["items"]) == 1:
                                break
                    except HttpFailure:  # not synced yet
                        pass
                    if time.monotonic() - start > 600:
                        raise SystemExit("caches did not fill within 600 s")
                    time.sleep(0.5)
            print(f"{args.agents} agents x {args.pods} pods and jobs cached in {time.monotonic() - start:.1f} s")

            times, size, items = [], 0, 0
            for _ in range(args.rounds):
                t, s, n = page_through(f"{proxy.http_url}/k8s/pods?agentID={first}&limit=500", token)
                times += t
                size += s
                items = n
            report(f"pods, one agent, pages of 500 ({items} items)", times, size)

            times, size = [], 0
            for _ in range(max(1, args.rounds // args.agents)):
                t, s, n = page_through(f"{proxy.http_url}/k8s/jobs?limit=500", token)
                times += t
                size += s
                items = n
            report(f"jobs, every agent, pages of 500 ({items} items)", times, size)

            times, size = [], 0
            for _ in range(args.rounds * 5):
                t, body = get(f"{proxy.http_url}/k8s/services?agentID={first}", token)
                times.append(t)
                size += len(body)
            report("services live through the tunnel", times, size)
        finally:
            for sim in sims:
                sim.close()
            proxy.stop()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
