"""What the served API's guard costs a request, beside the same app without it, in one run.

    python benchmarks/bench_serve_guard.py [--requests N] [--rounds N]

A trivial ASGI app (it answers at once, so the guard's share is as large as it can be;
a real completion takes milliseconds to seconds) is called in one event loop, bare and
inside ``serve_launch.Guard``, with the scope, receive and send a server hands it: GET
/v1/models, and POST /v1/completions with a 2 KB JSON body (which the guard reads,
rewrites and replays). Alternating rounds; the best round of each is kept. No network:
this is the guard's own cost per request.
"""

import argparse
import asyncio
import json
import time

from zorv_builder.install import serve_launch


async def app(scope, receive, send):
    while (await receive()).get("more_body"):
        pass
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": b"{}"})


def scope_for(method, path):
    return {"type": "http", "method": method, "path": path,
            "headers": [(b"host", b"127.0.0.1:8000"), (b"content-type", b"application/json"),
                        (b"authorization", b"Bearer zorv-key")]}


async def calls(asgi, method, path, body, count) -> float:
    scope = scope_for(method, path)

    async def send(message):
        pass

    begin = time.perf_counter()
    for _ in range(count):
        sent = False

        async def receive():
            nonlocal sent
            if sent:
                return {"type": "http.disconnect"}
            sent = True
            return {"type": "http.request", "body": body, "more_body": False}
        await asgi(scope, receive, send)
    return (time.perf_counter() - begin) / count * 1e6


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    guard = serve_launch.Guard(app, port=8000, model_id="qwen2.5-1.5b")
    body = json.dumps({"prompt": "x" * 2000, "max_tokens": 4}).encode()
    cases = [("GET /v1/models", "GET", "/v1/models", b""),
             ("POST /v1/completions (2 KB)", "POST", "/v1/completions", body)]
    print(f"{'request':<30}{'bare us':>10}{'guarded us':>12}{'added us':>10}")
    for name, method, path, data in cases:
        best = {"bare": float("inf"), "guarded": float("inf")}
        for _ in range(args.rounds):
            for label, asgi in (("bare", app), ("guarded", guard)):
                took = asyncio.run(calls(asgi, method, path, data, args.requests))
                best[label] = min(best[label], took)
        print(f"{name:<30}{best['bare']:>10.2f}{best['guarded']:>12.2f}"
              f"{best['guarded'] - best['bare']:>10.2f}")


if __name__ == "__main__":
    main()
