"""The control API under /_control/ and the middleware that logs requests and
plays scripted answers before the real handlers."""

import asyncio
import json
import socket
import struct
import time
from dataclasses import dataclass, field
from typing import Any, Optional

from aiohttp import web
from aiohttp.streams import StreamReader
from multidict import CIMultiDict

CONTROL_PREFIX = "/_control/"
# Bodies up to this size (not multipart) are kept in the request log as text.
LOGGED_BODY_LIMIT = 64 * 1024
UNLIMITED = -1

SCRIPT_FIELDS = {"method", "path", "status", "body", "json", "headers", "delay", "drop", "drop_after_bytes", "times",
                 "interim", "form"}
# How an answer (scripted, or the handler's own) is framed on the wire:
# "chunked": Transfer-Encoding: chunked, the body in two chunks;
# "close": no length, the body ends when the server closes the connection.
FORMS = {"chunked", "close"}


class ScriptError(ValueError):
    pass


@dataclass
class Script:
    method: str  # upper case, or "*" for any
    path: str  # without the trailing "*" when prefix is set
    prefix: bool
    status: Optional[int] = None
    body: Optional[bytes] = None
    content_type: Optional[str] = None
    headers: dict = field(default_factory=dict)
    delay: float = 0.0
    drop: bool = False
    drop_after_bytes: Optional[int] = None
    times: int = 1
    interim: Optional[int] = None
    form: Optional[str] = None
    source: dict = field(default_factory=dict)

    @property
    def answers(self) -> bool:
        return self.status is not None or self.body is not None or bool(self.headers)

    def matches(self, method: str, path: str) -> bool:
        if self.method != "*" and self.method != method.upper():
            return False
        return path.startswith(self.path) if self.prefix else path == self.path

    def response(self) -> web.Response:
        headers = CIMultiDict(self.headers)
        if self.body is not None and "Content-Type" not in headers:
            headers["Content-Type"] = self.content_type
        return web.Response(status=self.status or 200, body=self.body, headers=headers)

    def describe(self) -> dict:
        return {**self.source, "times": self.times}


def _require(condition: bool, message: str) -> None:
    if not condition:
        raise ScriptError(message)


def parse_script(data: Any) -> Script:
    _require(isinstance(data, dict), "a script is a JSON object")
    unknown = sorted(set(data) - SCRIPT_FIELDS)
    _require(not unknown, f"unknown script fields: {', '.join(unknown)}")

    method = data.get("method")
    path = data.get("path")
    _require(isinstance(method, str) and method != "", "\"method\" must be a non-empty text (\"*\" for any)")
    _require(isinstance(path, str) and path.startswith("/"), "\"path\" must be a text starting with \"/\"")
    _require("?" not in path, "\"path\" is matched without its query")
    prefix = path.endswith("*")
    if prefix:
        path = path[:-1]
    _require(not path.startswith(CONTROL_PREFIX), "the control API cannot be scripted")

    script = Script(method=method.upper(), path=path, prefix=prefix, source=dict(data))

    if "status" in data:
        status = data["status"]
        _require(isinstance(status, int) and not isinstance(status, bool) and 100 <= status <= 599,
                 "\"status\" must be an HTTP status code")
        script.status = status
    _require(not ("body" in data and "json" in data), "give \"body\" or \"json\", not both")
    if "body" in data:
        _require(isinstance(data["body"], str), "\"body\" must be a text")
        script.body = data["body"].encode("utf-8")
        script.content_type = "text/plain; charset=utf-8"
    if "json" in data:
        script.body = json.dumps(data["json"]).encode("utf-8")
        script.content_type = "application/json"
    if "headers" in data:
        headers = data["headers"]
        _require(isinstance(headers, dict) and all(isinstance(v, str) for v in headers.values()),
                 "\"headers\" must be an object of texts")
        script.headers = dict(headers)
    if "delay" in data:
        delay = data["delay"]
        _require(isinstance(delay, (int, float)) and not isinstance(delay, bool) and delay >= 0,
                 "\"delay\" must be a number of seconds ≥ 0")
        script.delay = float(delay)
    if "drop" in data:
        _require(isinstance(data["drop"], bool), "\"drop\" must be true or false")
        script.drop = data["drop"]
    if "drop_after_bytes" in data:
        n = data["drop_after_bytes"]
        _require(isinstance(n, int) and not isinstance(n, bool) and n >= 0, "\"drop_after_bytes\" must be an integer ≥ 0")
        script.drop_after_bytes = n
    if "times" in data:
        times = data["times"]
        _require(isinstance(times, int) and not isinstance(times, bool) and (times >= 1 or times == UNLIMITED),
                 "\"times\" must be an integer ≥ 1, or -1 for every call until reset")
        script.times = times

    if "interim" in data:
        interim = data["interim"]
        _require(isinstance(interim, int) and not isinstance(interim, bool) and 100 <= interim <= 199,
                 "\"interim\" must be an informational status (100-199)")
        script.interim = interim
    if "form" in data:
        _require(data["form"] in FORMS, "\"form\" must be one of: " + ", ".join(sorted(FORMS)))
        script.form = data["form"]

    drops = script.drop or script.drop_after_bytes is not None
    _require(not (drops and script.answers), "a dropped connection has no status, body or headers")
    _require(not (drops and (script.interim or script.form)), "a dropped connection has no interim answer or form")
    return script


def take_script(ctx, method: str, path: str) -> Optional[Script]:
    """The first queued script for this call, with one use consumed."""
    for i, script in enumerate(ctx.scripts):
        if script.matches(method, path):
            if script.times != UNLIMITED:
                script.times -= 1
                if script.times == 0:
                    del ctx.scripts[i]
            return script
    return None


def _headers_dict(request: web.Request) -> dict:
    out: dict[str, str] = {}
    for name, value in request.headers.items():
        key = name.lower()
        out[key] = f"{out[key]}, {value}" if key in out else value
    return out


def reset_connection(request: web.Request) -> None:
    """Close the request's connection with a reset, so the client sees a network error."""
    transport = request.transport
    if transport is not None:
        sock = transport.get_extra_info("socket")
        if sock is not None:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        transport.abort()


async def json_object(request: web.Request) -> Optional[dict]:
    """The request's body when it is a JSON object, else None."""
    try:
        body = await request.json()
    except ValueError:
        body = None
    return body if isinstance(body, dict) else None


def _abort(request: web.Request, entry: dict) -> web.Response:
    entry["dropped"] = True
    reset_connection(request)
    # Never written: the transport is gone, aiohttp drops it as a client disconnect.
    return web.Response(status=499)


async def _read_upto(request: web.Request, limit: int) -> int:
    got = 0
    while got < limit:
        chunk = await request.content.read(min(65536, limit - got))
        if not chunk:
            break
        got += len(chunk)
    return got


def _is_multipart(request: web.Request) -> bool:
    return request.content_type.startswith("multipart/")


def _replay_body(request: web.Request, data: bytes) -> None:
    # Handlers that stream request.content must still see the whole body.
    replay = StreamReader(request.protocol, max(len(data), 1 << 16), loop=asyncio.get_running_loop())
    replay.feed_data(data, len(data))
    replay.feed_eof()
    request._payload = replay


async def _preread_body(request: web.Request, entry: dict) -> bool:
    """Read a small, non-multipart body so the log holds it and handlers can
    still use request.read()/json() (aiohttp caches it). Large and multipart
    bodies stay streaming for their handler; only their size is logged."""
    if not request.body_exists:
        entry["body_size"] = 0
        entry["body"] = ""
        return True
    length = request.content_length
    if _is_multipart(request) or (length is not None and length > LOGGED_BODY_LIMIT):
        return False
    data = await request.read()
    _replay_body(request, data)
    entry["body_size"] = len(data)
    if len(data) <= LOGGED_BODY_LIMIT:
        entry["body"] = data.decode("utf-8", errors="replace")
    return True


def _send_interim(request: web.Request, status: int) -> None:
    """An informational answer ahead of the real one, before the body is read."""
    if request.transport is not None:
        request.transport.write(f"HTTP/1.1 {status} Informational\r\n\r\n".encode("ascii"))


async def _send_in_form(request: web.Request, response: web.Response, form: str) -> web.StreamResponse:
    body = response.body if isinstance(response.body, (bytes, bytearray)) else b""
    headers = CIMultiDict((k, v) for k, v in response.headers.items()
                          if k.lower() not in ("content-length", "transfer-encoding", "connection"))
    if form == "chunked":
        streamed = web.StreamResponse(status=response.status, reason=response.reason, headers=headers)
        streamed.enable_chunked_encoding()
        await streamed.prepare(request)
        half = len(body) // 2
        for piece in (body[:half], body[half:]):
            if piece:
                await streamed.write(piece)
        await streamed.write_eof()
        return streamed
    # "close": the head without a length, the body, then the end of the connection.
    head = f"HTTP/1.1 {response.status} {response.reason}\r\n"
    head += "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "Connection: close\r\n\r\n"
    transport = request.transport
    if transport is not None:
        transport.write(head.encode("latin-1") + bytes(body))
        transport.close()
    # Never written: the transport is closing, aiohttp drops it as a client disconnect.
    return web.Response(status=response.status)


def make_middleware(ctx):
    @web.middleware
    async def middleware(request: web.Request, handler):
        if request.path.startswith(CONTROL_PREFIX):
            return await handler(request)

        entry = {
            "method": request.method,
            "path": request.path,
            "raw_path": request.rel_url.raw_path,
            "query": request.rel_url.raw_query_string,
            "headers": _headers_dict(request),
            "body_size": 0,
            "body": None,
            "time": time.time(),
            "status": None,
            "scripted": False,
            "dropped": False,
        }
        ctx.request_log.append(entry)
        if ctx.config.verbose:
            ctx.log(f"🌐 {request.method} {request.path}")

        script = take_script(ctx, request.method, request.path)
        if script is not None and script.interim is not None:
            _send_interim(request, script.interim)
        # The body is logged before a delay, so a test sees what a slow call sent.
        partial_read = script is not None and script.drop_after_bytes is not None
        body_read = False if partial_read else await _preread_body(request, entry)
        if script is not None:
            entry["scripted"] = True
            if script.delay:
                await asyncio.sleep(script.delay)
            if partial_read:
                entry["body_size"] = await _read_upto(request, script.drop_after_bytes)
                return _abort(request, entry)
            if script.drop:
                return _abort(request, entry)
            if script.answers:
                if not body_read:
                    entry["body_size"] = request.content.total_bytes
                response = script.response()
                entry["status"] = response.status
                return await _send_in_form(request, response, script.form) if script.form else response

        try:
            response = await handler(request)
        except web.HTTPException as exc:
            entry["status"] = exc.status
            raise
        finally:
            if not body_read:
                entry["body_size"] = request.content.total_bytes
        entry["status"] = response.status
        if script is not None and script.form and isinstance(response, web.Response):
            return await _send_in_form(request, response, script.form)
        return response

    return middleware


async def _json_body(request: web.Request) -> Any:
    try:
        return await request.json()
    except (json.JSONDecodeError, UnicodeDecodeError):
        raise web.HTTPBadRequest(text=json.dumps({"detail": "the body is not JSON"}), content_type="application/json")


def setup(app: web.Application, ctx) -> None:
    async def post_script(request: web.Request) -> web.Response:
        data = await _json_body(request)
        items = data if isinstance(data, list) else [data]
        try:
            scripts = [parse_script(item) for item in items]
        except ScriptError as exc:
            return ctx.json_error(400, str(exc))
        ctx.scripts.extend(scripts)
        return web.json_response({"queued": len(scripts), "pending": len(ctx.scripts)})

    async def get_scripts(request: web.Request) -> web.Response:
        return web.json_response([s.describe() for s in ctx.scripts])

    async def delete_scripts(request: web.Request) -> web.Response:
        ctx.scripts.clear()
        return web.json_response({"ok": True})

    async def get_requests(request: web.Request) -> web.Response:
        method = request.query.get("method", "").upper()
        path = request.query.get("path", "")
        prefix = path.endswith("*")
        path = path[:-1] if prefix else path

        def wanted(entry: dict) -> bool:
            if method and entry["method"] != method:
                return False
            if path:
                return entry["path"].startswith(path) if prefix else entry["path"] == path
            return True

        return web.json_response([e for e in ctx.request_log if wanted(e)])

    async def delete_requests(request: web.Request) -> web.Response:
        ctx.request_log.clear()
        return web.json_response({"ok": True})

    async def post_reset(request: web.Request) -> web.Response:
        await ctx.reset()
        return web.json_response({"ok": True})

    async def get_health(request: web.Request) -> web.Response:
        return web.json_response({"ok": True})

    app.router.add_post("/_control/script", post_script)
    app.router.add_get("/_control/script", get_scripts)
    app.router.add_delete("/_control/script", delete_scripts)
    app.router.add_get("/_control/requests", get_requests)
    app.router.add_delete("/_control/requests", delete_requests)
    app.router.add_post("/_control/reset", post_reset)
    app.router.add_get("/_control/health", get_health)
