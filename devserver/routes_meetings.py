"""Meeting bots: list, join, stop.

GET /api/meetings answers a bare array of the user's meetings, newest first.
POST /api/meetings/join {"meeting_url", "bot_name", "language"} → 201 with the
new meeting (status "joining"), or 400 {"detail"} for a link that is no Google
Meet, Microsoft Teams, Zoom or Webex meeting. POST /api/meetings/<id>/stop →
204; the bot leaves its active status after stop_delay seconds (control, 0 by
default), or, when the control API set a stop schedule, after that many
listings of the user's meetings have still shown it active (-1: never), so a
test on a manual clock decides which poll sees it end. Other features read
meetings with ctx.meetings.get(id).
"""

import time
import uuid
from urllib.parse import urlsplit

from aiohttp import web

FEATURE = "meetings"

ACTIVE_STATUSES = ("joining", "waiting_room", "in_meeting", "recording")

PLATFORMS = (
    ("meet.google.com", "google_meet"),
    ("teams.microsoft.com", "microsoft_teams"),
    ("teams.live.com", "microsoft_teams"),
    ("zoom.us", "zoom"),
    ("webex.com", "webex"),
)


def _now_iso():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def _platform_and_code(link):
    try:
        parts = urlsplit(link.strip())
    except ValueError:
        return None
    host = (parts.hostname or "").lower()
    if parts.scheme not in ("http", "https"):
        return None
    for domain, platform in PLATFORMS:
        if host == domain or host.endswith("." + domain):
            segments = [s for s in parts.path.split("/") if s]
            return platform, (segments[-1] if segments else host)
    return None


class Meetings:
    """Per-test meetings in ctx.state["meetings"]."""

    def __init__(self, ctx):
        self._ctx = ctx

    @property
    def state(self):
        return self._ctx.state.setdefault(FEATURE, {"meetings": {}, "stop_delay": 0.0, "active_lists": None})

    @staticmethod
    def _end(meeting):
        meeting["status"] = "completed"
        meeting["ended_at"] = _now_iso()

    def _listed(self, meeting):
        """A listing shows the meeting: a scheduled stop counts it down."""
        left = meeting.get("_active_lists")
        if left is None or meeting["status"] not in ACTIVE_STATUSES:
            return
        if left == 0:
            self._end(meeting)
        elif left > 0:
            meeting["_active_lists"] = left - 1

    @staticmethod
    def _settle(meeting):
        if meeting.get("_active_lists") is not None:
            return
        stop_at = meeting.get("_stop_at")
        if stop_at is not None and time.time() >= stop_at and meeting["status"] in ACTIVE_STATUSES:
            Meetings._end(meeting)

    def get(self, meeting_id):
        """The meeting dict (wire keys plus private "_" keys: "_owner", "_language"), or None."""
        meeting = self.state["meetings"].get(meeting_id)
        if meeting is not None:
            self._settle(meeting)
        return meeting

    def for_user(self, email, listing=False):
        found = [m for m in self.state["meetings"].values() if m["_owner"] == email]
        for m in found:
            self._settle(m)
            if listing:
                self._listed(m)
        return sorted(found, key=lambda m: m["_seq"], reverse=True)

    def create(self, email, link, bot_name, language, platform, code, meeting_id=None):
        meetings = self.state["meetings"]
        meeting = {
            "id": meeting_id or str(uuid.uuid4()), "meeting_url": link, "meeting_code": code, "platform": platform,
            "status": "joining", "bot_name": bot_name, "created_at": _now_iso(), "ended_at": None,
            "transcription_id": None, "error_message": None,
            "_owner": email, "_language": language, "_seq": len(meetings), "_stop_at": None,
            "_active_lists": None,
        }
        meetings[meeting["id"]] = meeting
        return meeting

    def stop(self, meeting):
        if meeting["_stop_at"] is None:
            meeting["_stop_at"] = time.time() + self.state["stop_delay"]
            if self.state["active_lists"] is not None:
                meeting["_active_lists"] = self.state["active_lists"]
                if meeting["_active_lists"] == 0:
                    self._end(meeting)
            self._settle(meeting)


def wire(meeting):
    return {k: v for k, v in meeting.items() if not k.startswith("_")}


def setup(app, ctx):
    meetings = Meetings(ctx)
    ctx.meetings = meetings

    def unauthorized():
        return ctx.json_error(401, "Not authenticated")

    async def list_meetings(request):
        user = ctx.auth.user_for_request(request)
        if user is None:
            return unauthorized()
        return web.json_response([wire(m) for m in meetings.for_user(user["email"], listing=True)])

    async def join(request):
        user = ctx.auth.user_for_request(request)
        if user is None:
            return unauthorized()
        try:
            body = await request.json()
        except ValueError:
            body = None
        if not isinstance(body, dict) or not all(isinstance(body.get(k), str) for k in ("meeting_url", "bot_name")):
            return ctx.json_error(422, "meeting_url and bot_name are required")
        found = _platform_and_code(body["meeting_url"])
        if found is None:
            return ctx.json_error(400, "Unsupported meeting link")
        language = body.get("language") if isinstance(body.get("language"), str) else None
        meeting = meetings.create(user["email"], body["meeting_url"], body["bot_name"], language, *found)
        return web.json_response(wire(meeting), status=201)

    async def stop(request):
        user = ctx.auth.user_for_request(request)
        if user is None:
            return unauthorized()
        meeting = meetings.get(request.match_info["id"])
        if meeting is None or meeting["_owner"] != user["email"]:
            return ctx.json_error(404, "Meeting not found")
        meetings.stop(meeting)
        return web.Response(status=204)

    async def control_list(request):
        return web.json_response([dict(wire(m), owner=m["_owner"], language=m["_language"])
                                  for m in meetings.state["meetings"].values()])

    async def control_status(request):
        body = await request.json()
        meeting = meetings.state["meetings"].get(body.get("id"))
        if meeting is None:
            return ctx.json_error(404, "Meeting not found")
        for key in ("status", "error_message", "transcription_id"):
            if key in body:
                meeting[key] = body[key]
        return web.json_response(wire(meeting))

    async def control_stop_delay(request):
        body = await request.json()
        meetings.state["stop_delay"] = float(body.get("seconds", 0))
        return web.json_response({"seconds": meetings.state["stop_delay"]})

    async def control_stop_schedule(request):
        # {"active_lists": n}: after a stop, n more listings show the bot active,
        # then it ends; -1 keeps it active; null goes back to stop_delay.
        body = await request.json()
        lists = body.get("active_lists") if isinstance(body, dict) else None
        if lists is not None and (not isinstance(lists, int) or isinstance(lists, bool) or lists < -1):
            return ctx.json_error(400, "active_lists is an integer from -1 up, or null")
        meetings.state["active_lists"] = lists
        return web.json_response({"active_lists": lists})

    async def control_add(request):
        # A bot of any status for an account, as if it had been sent earlier.
        body = await request.json()
        if not isinstance(body, dict) or not all(isinstance(body.get(k), str)
                                                 for k in ("meeting_code", "platform", "status")):
            return ctx.json_error(400, "meeting_code, platform and status are texts")
        meeting = meetings.create(body.get("email", ctx.demo.email), body.get("meeting_url", ""), "Bot", None,
                                  body["platform"], body["meeting_code"])
        meeting["status"] = body["status"]
        return web.json_response(wire(meeting))

    app.router.add_post("/_control/meetings/stop_schedule", control_stop_schedule)
    app.router.add_post("/_control/meetings/add", control_add)
    app.router.add_get("/api/meetings", list_meetings)
    app.router.add_post("/api/meetings/join", join)
    app.router.add_post("/api/meetings/{id}/stop", stop)
    app.router.add_get("/_control/meetings", control_list)
    app.router.add_post("/_control/meetings/status", control_status)
    app.router.add_post("/_control/meetings/stop_delay", control_stop_delay)
