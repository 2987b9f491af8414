"""A meeting bot's live transcript as server-sent events.

GET /api/meetings/<id>/live (Bearer; 401 "Not authenticated" without a live access
token, 404 "Meeting not found" for an unknown id or another user's meeting) answers
200 "text/event-stream" and keeps the connection open. Every event is one
"data: <JSON>" line followed by a blank line. A new connection first gets the
meeting's transcript so far (its "speaker_names" and "transcript" events, in the
order they were sent; "replay" switches this off), then the script's "on_open" items.

Meetings joined through /api/meetings/join carry a demo transcript of three speakers
(one event every DEMO_INTERVAL seconds while a stream is open, kept for the replay),
so scripts/run shows a moving transcript. Meetings made with the control API below
are quiet: they only carry what a test sends.

Control API (tests); a reset ends every open stream:
  POST /_control/meeting_live/meetings  {"id": "M1", "email"?}  a quiet meeting (default owner: demo)
  POST /_control/meeting_live/script    {"on_open": [...], "replay": true}  for the next connections
  POST /_control/meeting_live/send      {"events": [...], "meeting_id"?}  now, on the open streams
                                        (of that meeting); objects also join its transcript so far
  POST /_control/meeting_live/drop      reset every open stream's connection (no end of body)
  POST /_control/meeting_live/end       end every open stream's body normally
  GET  /_control/meeting_live           {"open": n, "streams": [{"index", "meeting_id", "open",
                                        "ended_by": null|"client"|"end"|"drop", "sent": [texts]}]}
Items of "on_open" and "events": an object is sent as a "data: " line of its JSON; a text
is written as is (so tests can send comments, other fields, bare "data:" lines or a
line without its end).
A refused stream is a generic script: {"method": "GET", "path": "/api/meetings/M1/live", "status": 503}.
"""

import asyncio
import json

from aiohttp import web

import control

FEATURE = "meeting_live"
DEMO_INTERVAL = 2.0
DISCONNECT_POLL = 0.1
REPLAYED_TYPES = ("speaker_names", "transcript")

DEMO_EVENTS = [
    {"type": "status", "status": "in_meeting"},
    {"type": "speaker_names", "names": {"1": "Alice Moreau", "2": "Bram de Vries", "3": "Chidi Okafor"}},
    {"type": "transcript", "segments": [{"speaker": "1", "text": "Good morning, everyone.",
                                         "absolute_start_time": "2026-01-05T09:00:01Z"}]},
    {"type": "transcript", "segments": [{"speaker": "1", "text": "Shall we go through the release plan?",
                                         "absolute_start_time": "2026-01-05T09:00:03Z"}]},
    {"type": "transcript", "segments": [{"speaker": "2", "text": "Yes. The build is ready for testing.",
                                         "absolute_start_time": "2026-01-05T09:00:07Z"}]},
    {"type": "transcript", "segments": [{"speaker": "3", "text": "I still need a day for the documentation.",
                                         "absolute_start_time": "2026-01-05T09:00:11Z"}]},
    {"type": "transcript", "segments": [{"speaker": "1", "text": "Then we ship on Thursday.",
                                         "absolute_start_time": "2026-01-05T09:00:15Z"}]},
    {"type": "transcript", "segments": [{"speaker": "2", "text": "Agreed.",
                                         "absolute_start_time": "2026-01-05T09:00:18Z"}]},
]

_END = object()
_DROP = object()


def _encode(item):
    if isinstance(item, str):
        return item
    return "data: " + json.dumps(item) + "\n\n"


class Stream:
    def __init__(self, index, meeting_id, request):
        self.index = index
        self.meeting_id = meeting_id
        self.request = request
        self.queue = asyncio.Queue()
        self.open = True
        self.ended_by = None
        self.sent = []

    def summary(self):
        return {"index": self.index, "meeting_id": self.meeting_id, "open": self.open,
                "ended_by": self.ended_by, "sent": list(self.sent)}


class Feed:
    """One meeting's transcript so far."""

    def __init__(self, demo):
        self.demo = demo
        self.demo_index = 0
        self.demo_task = None
        self.history = []

    def record(self, item):
        if isinstance(item, dict) and item.get("type") in REPLAYED_TYPES:
            self.history.append(item)


class State:
    def __init__(self):
        self.streams = []
        self.feeds = {}
        self.quiet = set()
        self.on_open = []
        self.replay = True

    def feed(self, meeting_id):
        if meeting_id not in self.feeds:
            self.feeds[meeting_id] = Feed(demo=meeting_id not in self.quiet)
        return self.feeds[meeting_id]

    def open_streams(self, meeting_id=None):
        return [s for s in self.streams if s.open and (meeting_id is None or s.meeting_id == meeting_id)]


def setup(app, ctx):
    # Streams outlive a reset's clearing of ctx.state: the reset hook and the shutdown end them.
    connections = set()

    def state():
        return ctx.state.setdefault(FEATURE, State())

    async def demo(live, feed, meeting_id):
        while feed.demo_index < len(DEMO_EVENTS):
            await asyncio.sleep(DEMO_INTERVAL)
            if not live.open_streams(meeting_id):
                return
            event = DEMO_EVENTS[feed.demo_index]
            feed.demo_index += 1
            feed.record(event)
            for stream in live.open_streams(meeting_id):
                stream.queue.put_nowait(event)

    async def stream(request):
        user = ctx.auth.user_for_request(request)
        if user is None:
            return ctx.json_error(401, "Not authenticated")
        meeting_id = request.match_info["id"]
        meeting = ctx.meetings.get(meeting_id)
        if meeting is None or meeting["_owner"] != user["email"]:
            return ctx.json_error(404, "Meeting not found")

        live = state()
        feed = live.feed(meeting_id)
        response = web.StreamResponse(status=200, headers={"Content-Type": "text/event-stream",
                                                           "Cache-Control": "no-cache"})
        await response.prepare(request)
        current = Stream(len(live.streams), meeting_id, request)
        live.streams.append(current)
        connections.add(current)
        for item in (feed.history if live.replay else []) + live.on_open:
            current.queue.put_nowait(item)
        if feed.demo and (feed.demo_task is None or feed.demo_task.done()):
            feed.demo_task = asyncio.ensure_future(demo(live, feed, meeting_id))
        try:
            while True:
                try:
                    item = await asyncio.wait_for(current.queue.get(), DISCONNECT_POLL)
                except asyncio.TimeoutError:
                    # aiohttp does not cancel a handler whose client went away while it waits.
                    transport = request.transport
                    if transport is None or transport.is_closing():
                        current.ended_by = "client"
                        break
                    continue
                if item is _END:
                    await response.write_eof()
                    current.ended_by = "end"
                    break
                if item is _DROP:
                    current.ended_by = "drop"
                    control.reset_connection(request)
                    break
                text = _encode(item)
                await response.write(text.encode("utf-8"))
                current.sent.append(text)
        except ConnectionResetError:
            # The client went away while something was written to it.
            current.ended_by = "client"
        except asyncio.CancelledError:
            current.ended_by = current.ended_by or "client"
            raise
        finally:
            current.open = False
            connections.discard(current)
            if feed.demo_task is not None and not live.open_streams(meeting_id):
                feed.demo_task.cancel()
        return response

    def is_item(value):
        return isinstance(value, (dict, str))

    async def control_meeting(request):
        body = await control.json_object(request)
        meeting_id = body.get("id") if body else None
        email = (body or {}).get("email", ctx.demo.email)
        if not isinstance(meeting_id, str) or not meeting_id or not isinstance(email, str):
            return ctx.json_error(400, "expected a non-empty \"id\" and an optional \"email\"")
        if ctx.account(email) is None:
            return ctx.json_error(400, "no such account")
        meeting = ctx.meetings.create(ctx.account(email).email, "https://meet.google.com/" + meeting_id,
                                      "Recorder", None, "google_meet", meeting_id, meeting_id=meeting_id)
        meeting["status"] = "in_meeting"
        state().quiet.add(meeting_id)
        return web.json_response({"id": meeting_id})

    async def control_script(request):
        body = await control.json_object(request)
        if body is None or set(body) - {"on_open", "replay"}:
            return ctx.json_error(400, "expected {\"on_open\": [...], \"replay\": true|false}")
        on_open = body.get("on_open", [])
        replay = body.get("replay", True)
        if not isinstance(on_open, list) or not all(is_item(i) for i in on_open) or not isinstance(replay, bool):
            return ctx.json_error(400, "\"on_open\" is a list of objects and texts, \"replay\" true or false")
        live = state()
        live.on_open = on_open
        live.replay = replay
        return web.json_response({"ok": True})

    async def control_send(request):
        body = await control.json_object(request)
        events = body.get("events") if body else None
        meeting_id = body.get("meeting_id") if body else None
        if not isinstance(events, list) or not all(is_item(i) for i in events):
            return ctx.json_error(400, "\"events\" must be a list of objects and texts")
        if meeting_id is not None and not isinstance(meeting_id, str):
            return ctx.json_error(400, "\"meeting_id\" must be a text")
        live = state()
        streams = live.open_streams(meeting_id)
        meetings = {meeting_id} if meeting_id is not None else {s.meeting_id for s in streams}
        for item in events:
            for m in meetings:
                live.feed(m).record(item)
            for s in streams:
                s.queue.put_nowait(item)
        return web.json_response({"sent_to": len(streams)})

    def finish_all(sentinel):
        streams = [s for s in connections if s.open]
        for s in streams:
            s.queue.put_nowait(sentinel)
        return len(streams)

    async def control_drop(request):
        return web.json_response({"dropped": finish_all(_DROP)})

    async def control_end(request):
        return web.json_response({"ended": finish_all(_END)})

    async def control_status(request):
        live = state()
        return web.json_response({"open": len(live.open_streams()),
                                  "streams": [s.summary() for s in live.streams]})

    async def on_reset():
        finish_all(_END)
        # Let the handlers write their end before the next test starts.
        await asyncio.sleep(0)

    async def on_shutdown(app):
        await on_reset()

    ctx.on_reset(on_reset)
    app.on_shutdown.append(on_shutdown)
    app.router.add_get("/api/meetings/{id}/live", stream)
    app.router.add_post("/_control/meeting_live/meetings", control_meeting)
    app.router.add_post("/_control/meeting_live/script", control_script)
    app.router.add_post("/_control/meeting_live/send", control_send)
    app.router.add_post("/_control/meeting_live/drop", control_drop)
    app.router.add_post("/_control/meeting_live/end", control_end)
    app.router.add_get("/_control/meeting_live", control_status)
