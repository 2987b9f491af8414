"""The recordings list: GET /api/transcriptions?limit=N for the signed-in user.

Answers in the paged envelope {"items", "total", "limit", "offset"} or, switched
by control, as a bare array. Other features add recordings with
ctx.recordings.add(email, recording) (an upload, for instance).
"""

import time
import uuid

from aiohttp import web


def _now_iso():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def _seed(email):
    batch = str(uuid.uuid4())
    return [
        {"id": str(uuid.uuid4()), "original_filename": "mirelvandost_1700000000.wav", "status": "completed",
         "created_at": "2024-05-02T09:15:00Z", "duration_ms": 1834000, "language": "af",
         "ai_title": "Weekly planning", "speaker_list": [{"name": "Speaker 1", "color": "#3B82F6"},
                                                         {"name": "Speaker 2", "color": "#10B981"}]},
        {"id": str(uuid.uuid4()), "original_filename": "part1.mp4", "status": "processing",
         "created_at": "2024-05-03T14:00:00Z", "batch_id": batch, "batch_index": 0},
        {"id": str(uuid.uuid4()), "original_filename": "part2.mp4", "status": "error",
         "created_at": "2024-05-03T14:00:00Z", "batch_id": batch, "batch_index": 1, "language": None},
    ]


class RecordingsState:
    def __init__(self, demo_email):
        self.demo_email = demo_email
        self.reset()

    def reset(self):
        self.form = "envelope"
        self.by_user = {self.demo_email: _seed(self.demo_email)}

    def for_user(self, email):
        return self.by_user.setdefault(email, [])

    def add(self, email, recording):
        """Puts a recording (a dict with at least "id", "original_filename", "status") first in the user's list."""
        recording.setdefault("created_at", _now_iso())
        self.for_user(email).insert(0, recording)
        return recording


def setup(app, ctx):
    state = RecordingsState(ctx.demo_email)
    ctx.recordings = state

    async def list_recordings(request):
        user = ctx.auth.user_for_request(request)
        if user is None:
            return web.json_response({"detail": "Not authenticated"}, status=401)
        try:
            limit = max(0, int(request.query.get("limit", "50")))
        except ValueError:
            return web.json_response({"detail": "limit must be an integer"}, status=422)
        items = state.for_user(user["email"])
        page = items[:limit]
        if state.form == "array":
            return web.json_response(page)
        return web.json_response({"items": page, "total": len(items), "limit": limit, "offset": 0})

    async def control_form(request):
        body = await request.json()
        if body.get("form") not in ("envelope", "array"):
            return web.json_response({"detail": "form is envelope or array"}, status=400)
        state.form = body["form"]
        return web.json_response({"form": state.form})

    async def control_items(request):
        # Replaces a user's list with the items as given (any JSON, so tests can
        # plant an item the app must refuse).
        body = await request.json()
        email = body.get("email", ctx.demo_email)
        state.by_user[email] = body["items"]
        return web.json_response({"count": len(body["items"])})

    async def control_items_get(request):
        return web.json_response(state.for_user(request.query.get("email", ctx.demo_email)))

    async def control_reset(request):
        state.reset()
        return web.json_response({"ok": True})

    app.router.add_get("/api/transcriptions", list_recordings)
    app.router.add_post("/_control/recordings/form", control_form)
    app.router.add_put("/_control/recordings/items", control_items)
    app.router.add_get("/_control/recordings/items", control_items_get)
    app.router.add_post("/_control/recordings/reset", control_reset)

