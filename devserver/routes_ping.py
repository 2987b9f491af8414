"""The smallest real endpoints: a liveness answer with a per-test counter,
and an echo that consumes a request body of any size."""

import hashlib

from aiohttp import web

FEATURE = "ping"


def setup(app: web.Application, ctx) -> None:
    async def ping(request: web.Request) -> web.Response:
        state = ctx.state.setdefault(FEATURE, {"pings": 0})
        state["pings"] += 1
        return web.json_response({"ok": True, "pings": state["pings"]})

    async def echo(request: web.Request) -> web.Response:
        digest = hashlib.sha256()
        size = 0
        while True:
            chunk = await request.content.read(1 << 16)
            if not chunk:
                break
            digest.update(chunk)
            size += len(chunk)
        return web.json_response({"bytes": size, "sha256": digest.hexdigest()})

    app.router.add_get("/api/ping", ping)
    app.router.add_post("/api/ping/echo", echo)
