"""Live transcription stream.

WebSocket GET /api/live/stream?token=...: checks the access token (an invalid one is
closed with 4001), expects one JSON text frame {"language_hints": [...]} first, then
binary frames of exactly 3840 bytes of 16 kHz 16-bit PCM, and one empty binary frame
as the end of stream. A frame that breaks these rules is recorded as a violation and
closes the connection with 1008. Every connection is recorded (token, opening frame,
frame sizes, the PCM itself, pings, the client's close) for tests to read.

Valid tokens: live access tokens of the auth routes (ctx.auth), and tokens a test
registers with POST /_control/live/tokens.

The server answers from a script: messages sent after the opening frame, after every
N audio frames (cycling through a list) and after the end of stream. The default
script starts a session and, for scripts/run, cycles through a short demo transcript.

Control API (tests); the reset closes every open connection:
  GET  /_control/live                      open count, max open, sessions
  GET  /_control/live/sessions/{i}/pcm     the PCM received on session i (octet stream)
  POST /_control/live/tokens               {"token": t} accept t as a valid access token
  POST /_control/live/script               {"on_open": [...], "every_frames": n, "cycle": [...], "on_end": [...]}
  POST /_control/live/send                 {"messages": [...]} send now on every open connection
  POST /_control/live/drop                 drop every open connection without a close frame
  POST /_control/live/close                {"code": 4001, "reason": "..."} close every open connection
A refused handshake is a generic script: {"method": "GET", "path": "/api/live/stream", "status": 403}.

Script messages are JSON values; an object is sent as its JSON text, a string as is
(so tests can send text that is not JSON).
"""

import asyncio
import json

from aiohttp import WSMsgType, web

import control

FEATURE = "live"
FRAME_BYTES = 3840
POLICY_VIOLATION = 1008
GOING_AWAY = 1001
AUTH_CLOSE_CODE = 4001

DEMO_CYCLE = [
    {"type": "partial", "speaker": "speaker_1", "text": "Good morning"},
    {"type": "segment", "speaker": "speaker_1", "text": "Good morning, everyone.", "start_ms": 0,
     "end_ms": 1800, "is_final": True},
    {"type": "speaker_names", "names": {"speaker_1": "Host"}},
    {"tokens": [{"text": "Shall", "spk": "speaker_2"}]},
    {"tokens": [{"text": "Shall we start?", "spk": "speaker_2", "f": True, "s": 2000, "e": 3500}]},
    {"type": "keepalive", "status": "listening"},
]


def default_script():
    return {
        "on_open": [{"type": "session_started", "transcription_id": "live-demo"}],
        "every_frames": 25,
        "cycle": list(DEMO_CYCLE),
        "on_end": [{"finished": True}],
    }


class LiveSession:
    def __init__(self, index, token, ws, request):
        self.index = index
        self.token = token
        self.ws = ws
        self.request = request
        self.opening = None
        self.language_hints = None
        self.frame_sizes = []
        self.pcm = bytearray()
        self.end_of_stream = False
        self.frames_after_end = 0
        self.texts_after_opening = []
        self.pings = 0
        self.open = True
        self.rejected_token = False
        self.violations = []
        self.client_close_code = None
        self.client_close_reason = None
        self.server_close_code = None
        self.server_closed = asyncio.Event()
        self.cycle_index = 0

    def summary(self):
        return {
            "index": self.index,
            "token": self.token,
            "opening": self.opening,
            "language_hints": self.language_hints,
            "frames": len(self.frame_sizes),
            "frame_sizes": sorted(set(self.frame_sizes)),
            "pcm_bytes": len(self.pcm),
            "end_of_stream": self.end_of_stream,
            "frames_after_end": self.frames_after_end,
            "texts_after_opening": self.texts_after_opening,
            "pings": self.pings,
            "open": self.open,
            "rejected_token": self.rejected_token,
            "violations": self.violations,
            "client_close_code": self.client_close_code,
            "client_close_reason": self.client_close_reason,
            "server_close_code": self.server_close_code,
        }


class LiveState:
    def __init__(self):
        self.sessions = []
        self.tokens = set()
        self.script = default_script()
        self.open_count = 0
        self.max_open = 0

    def open_sessions(self):
        return [s for s in self.sessions if s.open]


def _encode(message):
    return message if isinstance(message, str) else json.dumps(message)


async def _send_all(session, messages):
    for message in messages:
        if session.ws.closed:
            return
        await session.ws.send_str(_encode(message))


def _check_opening(text):
    try:
        value = json.loads(text)
    except ValueError:
        return None
    if not isinstance(value, dict) or set(value) != {"language_hints"}:
        return None
    hints = value["language_hints"]
    if not isinstance(hints, list) or not all(isinstance(h, str) for h in hints):
        return None
    return hints


async def _violation(session, text):
    session.violations.append(text)
    await session.ws.close(code=POLICY_VIOLATION, message=text.encode())


async def _receive(state, session):
    ws = session.ws
    while True:
        msg = await ws.receive()
        if msg.type == WSMsgType.TEXT:
            if session.opening is None:
                hints = _check_opening(msg.data)
                session.opening = msg.data
                if hints is None:
                    await _violation(session, "Expected {\"language_hints\": [...]} first")
                    return
                session.language_hints = hints
                await _send_all(session, state.script.get("on_open", []))
            else:
                session.texts_after_opening.append(msg.data)
        elif msg.type == WSMsgType.BINARY:
            await _receive_audio(state, session, msg.data)
            if ws.closed:
                return
        elif msg.type == WSMsgType.PING:
            session.pings += 1
            await ws.pong(msg.data)
        elif msg.type == WSMsgType.CLOSE:
            session.client_close_code = msg.data
            session.client_close_reason = msg.extra
            await ws.close()
            return
        elif msg.type == WSMsgType.CLOSING:
            # A control request is closing this connection; let it finish.
            await session.server_closed.wait()
            return
        else:  # CLOSED, ERROR: the connection is gone
            return


async def _receive_audio(state, session, data):
    size = len(data)
    if session.opening is None:
        await _violation(session, "Audio before the opening frame")
        return
    if size == 0:
        session.end_of_stream = True
        await _send_all(session, state.script.get("on_end", []))
        return
    if session.end_of_stream:
        session.frames_after_end += 1
    session.frame_sizes.append(size)
    if size != FRAME_BYTES:
        await _violation(session, f"Frames must be {FRAME_BYTES} bytes, got {size}")
        return
    session.pcm.extend(data)
    every = state.script.get("every_frames") or 0
    cycle = state.script.get("cycle") or []
    if every > 0 and cycle and len(session.frame_sizes) % every == 0:
        message = cycle[session.cycle_index % len(cycle)]
        session.cycle_index += 1
        await _send_all(session, [message])


def setup(app, ctx):
    # Connections outlive a reset's clearing of ctx.state: the reset hook and the
    # shutdown close them.
    connections = set()

    def state():
        return ctx.state.setdefault(FEATURE, LiveState())

    def token_is_valid(live, token):
        if not token:
            return False
        if token in live.tokens:
            return True
        return ctx.auth.user_for_access_token(token) is not None

    async def stream(request):
        live = state()
        ws = web.WebSocketResponse(autoping=False, max_msg_size=1 << 20)
        await ws.prepare(request)
        token = request.query.get("token", "")
        session = LiveSession(len(live.sessions), token, ws, request)
        live.sessions.append(session)
        live.open_count += 1
        live.max_open = max(live.max_open, live.open_count)
        connections.add(session)
        try:
            if not token_is_valid(live, token):
                session.rejected_token = True
                await ws.close(code=AUTH_CLOSE_CODE, message=b"Token expired")
                return ws
            await _receive(live, session)
        finally:
            session.open = False
            live.open_count -= 1
            connections.discard(session)
        return ws

    async def close_sessions(sessions, code, reason=""):
        for session in sessions:
            session.server_close_code = code
            try:
                await session.ws.close(code=code, message=reason.encode())
            finally:
                session.server_closed.set()

    async def control_status(request):
        live = state()
        return web.json_response({
            "open": live.open_count,
            "max_open": live.max_open,
            "sessions": [s.summary() for s in live.sessions],
        })

    async def control_pcm(request):
        live = state()
        try:
            session = live.sessions[int(request.match_info["index"])]
        except (ValueError, IndexError):
            return ctx.json_error(404, "no such session")
        return web.Response(body=bytes(session.pcm), content_type="application/octet-stream")

    async def control_tokens(request):
        body = await control.json_object(request)
        token = body.get("token") if body else None
        if not isinstance(token, str) or not token:
            return ctx.json_error(400, "expected a non-empty \"token\"")
        state().tokens.add(token)
        return web.json_response({"ok": True})

    async def control_script(request):
        body = await control.json_object(request)
        if body is None:
            return ctx.json_error(400, "expected a JSON object")
        unknown = set(body) - {"on_open", "every_frames", "cycle", "on_end"}
        if unknown:
            return ctx.json_error(400, "unknown fields: " + ", ".join(sorted(unknown)))
        script = {"on_open": [], "every_frames": 0, "cycle": [], "on_end": []}
        for key in ("on_open", "cycle", "on_end"):
            value = body.get(key, [])
            if not isinstance(value, list):
                return ctx.json_error(400, f"\"{key}\" must be a list")
            script[key] = value
        every = body.get("every_frames", 0)
        if not isinstance(every, int) or isinstance(every, bool) or every < 0:
            return ctx.json_error(400, "\"every_frames\" must be a whole number")
        script["every_frames"] = every
        state().script = script
        return web.json_response({"ok": True})

    async def control_send(request):
        body = await control.json_object(request)
        messages = body.get("messages") if body else None
        if not isinstance(messages, list):
            return ctx.json_error(400, "\"messages\" must be a list")
        sessions = state().open_sessions()
        for session in sessions:
            await _send_all(session, messages)
        return web.json_response({"sent_to": len(sessions)})

    async def control_drop(request):
        sessions = state().open_sessions()
        for session in sessions:
            transport = session.request.transport
            if transport is not None:
                transport.abort()
        return web.json_response({"dropped": len(sessions)})

    async def control_close(request):
        body = await control.json_object(request) or {}
        code = body.get("code", 1000)
        reason = body.get("reason", "")
        if not isinstance(code, int) or isinstance(code, bool) or not isinstance(reason, str):
            return ctx.json_error(400, "expected \"code\" (number) and \"reason\" (text)")
        sessions = state().open_sessions()
        await close_sessions(sessions, code, reason)
        return web.json_response({"closed": len(sessions)})

    async def on_reset():
        await close_sessions(list(connections), GOING_AWAY)

    async def on_shutdown(app):
        await on_reset()

    ctx.on_reset(on_reset)
    app.on_shutdown.append(on_shutdown)
    app.router.add_get("/api/live/stream", stream)
    app.router.add_get("/_control/live", control_status)
    app.router.add_get("/_control/live/sessions/{index}/pcm", control_pcm)
    app.router.add_post("/_control/live/tokens", control_tokens)
    app.router.add_post("/_control/live/script", control_script)
    app.router.add_post("/_control/live/send", control_send)
    app.router.add_post("/_control/live/drop", control_drop)
    app.router.add_post("/_control/live/close", control_close)
