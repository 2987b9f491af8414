"""The recordings list: GET /api/transcriptions?limit=N for the signed-in user.

Answers in the paged envelope {"items", "total", "limit", "offset"} or, switched
by control, as a bare array. Other features add recordings with
ctx.recordings.add(email, recording) (an upload, for instance). Per-test state:
ctx.state["recordings"].
"""

import time
import uuid

from aiohttp import web

FEATURE = "recordings"


def _now_iso():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def _seed():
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


class Recordings:
    """Per-test lists in ctx.state["recordings"]; the demo account starts with three."""

    def __init__(self, ctx):
        self._ctx = ctx

    @property
    def state(self):
        return self._ctx.state.setdefault(FEATURE, {"form": "envelope", "by_user": {}})

    def for_user(self, email):
        by_user = self.state["by_user"]
        if email not in by_user:
            by_user[email] = _seed() if email == self._ctx.demo.email else []
        return by_user[email]

    def add(self, email, recording):
        """Puts a recording (dict with at least "id", "original_filename", "status") first in the user's list."""
        recording.setdefault("created_at", _now_iso())
        self.for_user(email).insert(0, recording)
        return recording


def setup(app, ctx):
    recordings = Recordings(ctx)
    ctx.recordings = recordings

    async def list_recordings(request):
        user = ctx.auth.user_for_request(request)
        if user is None:
            return ctx.json_error(401, "Not authenticated")
        try:
            limit = max(0, int(request.query.get("limit", "50")))
        except ValueError:
            return ctx.json_error(422, "limit must be an integer")
        items = recordings.for_user(user["email"])
        page = items[:limit]
        if recordings.state["form"] == "array":
            return web.json_response(page)
        return web.json_response({"items": page, "total": len(items), "limit": limit, "offset": 0})

    async def control_form(request):
        body = await request.json()
        if body.get("form") not in ("envelope", "array"):
            return ctx.json_error(400, "form is envelope or array")
        recordings.state["form"] = body["form"]
        return web.json_response({"form": body["form"]})

    async def control_put_items(request):
        # Replaces a user's list with the items exactly as given (any JSON), so a
        # test can plant an item the app has to refuse.
        body = await request.json()
        if not isinstance(body.get("items"), list):
            return ctx.json_error(400, "items must be a list")
        recordings.state["by_user"][body.get("email", ctx.demo.email)] = body["items"]
        return web.json_response({"count": len(body["items"])})

    async def control_get_items(request):
        return web.json_response(recordings.for_user(request.query.get("email", ctx.demo.email)))

    app.router.add_get("/api/transcriptions", list_recordings)
    app.router.add_post("/_control/recordings/form", control_form)
    app.router.add_put("/_control/recordings/items", control_put_items)
    app.router.add_get("/_control/recordings/items", control_get_items)
