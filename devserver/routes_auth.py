"""Authentication: sign-in with an optional second factor, access and refresh
tokens that expire and rotate, revoke, and the session check.

Accounts: the demo account, and MFA_EMAIL (same password as the demo account),
which answers its password with a second-factor challenge; the six-digit code
is handed to tests by GET /_control/auth/mfa_code.

Access tokens expire after "access_ttl" seconds; a refresh issues a new access
token and rotates the refresh token (the old one stops working); refresh tokens
expire after "refresh_ttl". Tokens live in ctx.tokens, so a reset forgets them.

Other features check bearer tokens through ctx.auth (see README.md):
ctx.auth.user_for_access_token(token) / ctx.auth.user_for_request(request).
"""

import secrets
import time

from aiohttp import web

FEATURE = "auth"
MFA_EMAIL = "mfa@mirelvandost.test"
MFA_NAME = "Second Factor User"

DEFAULT_OPTIONS = {
    "access_ttl": 15 * 60.0,
    "refresh_ttl": 30 * 24 * 3600.0,
    # A session answer (sign-in, code) carries "refresh_token".
    "session_refresh_token": True,
    # A refresh answer carries a new "refresh_token" (rotation).
    "refresh_returns_refresh_token": True,
}


def _mask(email):
    local, _, domain = email.partition("@")
    return local[:1] + "***@" + domain


async def _json_object(request):
    try:
        body = await request.json()
    except ValueError:
        return None
    return body if isinstance(body, dict) else None


def bearer_token(request):
    header = request.headers.get("Authorization", "")
    return header[len("Bearer "):] if header.startswith("Bearer ") else None


class Auth:
    """Token bookkeeping over ctx.tokens and ctx.state["auth"]."""

    def __init__(self, ctx):
        self._ctx = ctx

    @property
    def state(self):
        return self._ctx.state.setdefault(FEATURE, {"options": dict(DEFAULT_OPTIONS), "challenges": {},
                                                    "last_challenge": None})

    @property
    def options(self):
        return self.state["options"]

    def _issue(self, kind, email, ttl_key):
        token = secrets.token_urlsafe(24 if kind == "access" else 32)
        self._ctx.tokens[token] = {"kind": kind, "email": email, "expires": time.time() + self.options[ttl_key]}
        return token

    def issue_access(self, email):
        return self._issue("access", email, "access_ttl")

    def issue_refresh(self, email):
        return self._issue("refresh", email, "refresh_ttl")

    def session_answer(self, email):
        """A sign-in answer for the account: token, refresh_token (unless switched off), user."""
        account = self._ctx.account(email)
        answer = {"token": self.issue_access(account.email), "user": {"name": account.name, "email": account.email}}
        if self.options["session_refresh_token"]:
            answer["refresh_token"] = self.issue_refresh(account.email)
        return answer

    def _live(self, token, kind):
        entry = self._ctx.tokens.get(token) if isinstance(token, str) else None
        if entry is None or entry.get("kind") != kind or entry["expires"] <= time.time():
            return None
        return entry

    def user_for_access_token(self, token):
        """{"email", "name"} of the account a live access token belongs to, else None."""
        entry = self._live(token, "access")
        if entry is None:
            return None
        account = self._ctx.account(entry["email"])
        return {"email": account.email, "name": account.name}

    def user_for_request(self, request):
        return self.user_for_access_token(bearer_token(request))

    def refresh_owner(self, token):
        entry = self._live(token, "refresh")
        return entry["email"] if entry else None

    def revoke(self, token):
        entry = self._ctx.tokens.get(token) if isinstance(token, str) else None
        if entry is not None and entry.get("kind") == "refresh":
            del self._ctx.tokens[token]

    def expire(self, kind):
        for entry in self._ctx.tokens.values():
            if entry.get("kind") == kind:
                entry["expires"] = 0


def setup(app, ctx):
    auth = Auth(ctx)
    ctx.auth = auth
    mfa_account = ctx.add_account(MFA_EMAIL, MFA_NAME, ctx.demo.password)
    mfa_account.extra["mfa"] = True

    def wrong(value):
        return not isinstance(value, str)

    async def login(request):
        body = await _json_object(request)
        if body is None or wrong(body.get("email")) or wrong(body.get("password")):
            return ctx.json_error(422, "email and password are required")
        account = ctx.account(body["email"])
        if account is None or not secrets.compare_digest(account.password.encode(), body["password"].encode()):
            return ctx.json_error(401, "Invalid email or password")
        if account.extra.get("mfa"):
            challenge = secrets.token_urlsafe(12)
            auth.state["challenges"][challenge] = {"email": account.email, "code": f"{secrets.randbelow(10**6):06d}"}
            auth.state["last_challenge"] = challenge
            return web.json_response({"mfa_required": True, "challenge_id": challenge,
                                      "masked_email": _mask(account.email)})
        return web.json_response(auth.session_answer(account.email))

    async def mfa_verify(request):
        body = await _json_object(request)
        if body is None or wrong(body.get("challenge_id")) or wrong(body.get("code")):
            return ctx.json_error(422, "challenge_id and code are required")
        challenges = auth.state["challenges"]
        challenge = challenges.get(body["challenge_id"])
        if challenge is None:
            return ctx.json_error(400, "Unknown or expired challenge")
        if not secrets.compare_digest(challenge["code"].encode(), body["code"].encode()):
            return ctx.json_error(401, "Invalid verification code")
        del challenges[body["challenge_id"]]
        return web.json_response(auth.session_answer(challenge["email"]))

    async def refresh(request):
        body = await _json_object(request)
        token = body.get("refresh_token") if body else None
        email = auth.refresh_owner(token)
        if email is None:
            return ctx.json_error(401, "Invalid or expired refresh token")
        answer = {"token": auth.issue_access(email)}
        if auth.options["refresh_returns_refresh_token"]:
            ctx.tokens.pop(token, None)
            answer["refresh_token"] = auth.issue_refresh(email)
        return web.json_response(answer)

    async def logout(request):
        body = await _json_object(request)
        auth.revoke(body.get("refresh_token") if body else None)
        return web.json_response({"ok": True})

    async def me(request):
        user = auth.user_for_request(request)
        if user is None:
            return ctx.json_error(401, "Not authenticated")
        return web.json_response(user)

    # Control -------------------------------------------------------------------

    async def control_mfa_code(request):
        challenge_id = request.query.get("challenge_id") or auth.state["last_challenge"]
        challenge = auth.state["challenges"].get(challenge_id) if challenge_id else None
        if challenge is None:
            return ctx.json_error(404, "no pending challenge")
        return web.json_response({"challenge_id": challenge_id, "code": challenge["code"], "email": challenge["email"]})

    async def control_expire_access(request):
        auth.expire("access")
        return web.json_response({"ok": True})

    async def control_expire_refresh(request):
        auth.expire("refresh")
        return web.json_response({"ok": True})

    async def control_options(request):
        body = await _json_object(request) or {}
        unknown = sorted(set(body) - set(DEFAULT_OPTIONS))
        if unknown:
            return ctx.json_error(400, "unknown options: " + ", ".join(unknown))
        auth.options.update(body)
        return web.json_response(auth.options)

    async def control_session(request):
        body = await _json_object(request) or {}
        account = ctx.account(body.get("email", ctx.demo.email))
        if account is None:
            return ctx.json_error(400, "no such account")
        return web.json_response(auth.session_answer(account.email))

    async def control_token(request):
        body = await _json_object(request) or {}
        entry = ctx.tokens.get(body.get("token"))
        live = entry is not None and entry["expires"] > time.time()
        return web.json_response({"known": entry is not None, "live": live,
                                  "kind": entry.get("kind") if entry else None,
                                  "email": entry.get("email") if entry else None})

    app.router.add_post("/api/auth/login", login)
    app.router.add_post("/api/auth/mfa/verify", mfa_verify)
    app.router.add_post("/api/auth/refresh", refresh)
    app.router.add_post("/api/auth/logout", logout)
    app.router.add_get("/api/auth/me", me)

    app.router.add_get("/_control/auth/mfa_code", control_mfa_code)
    app.router.add_post("/_control/auth/expire_access", control_expire_access)
    app.router.add_post("/_control/auth/expire_refresh", control_expire_refresh)
    app.router.add_post("/_control/auth/options", control_options)
    app.router.add_post("/_control/auth/session", control_session)
    app.router.add_post("/_control/auth/token", control_token)
