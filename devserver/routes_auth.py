"""Authentication: accounts, a second factor, access and refresh tokens.

Accounts: the demo account (ctx.demo_email / ctx.demo_password) and MFA_EMAIL,
which asks for a six-digit code after its password (the same generated
password). Access tokens expire after access_ttl seconds; refresh tokens rotate
on every refresh (the old one stops working) and expire after refresh_ttl.

Other features validate bearer tokens with ctx.auth.user_for_access_token(token)
or ctx.auth.user_for_request(request) (see README.md).
"""

import json
import secrets
import time

from aiohttp import web

MFA_EMAIL = "mfa@mirelvandost.test"
MFA_NAME = "Second Factor User"
DEMO_NAME = "Demo User"

DEFAULT_ACCESS_TTL = 15 * 60
DEFAULT_REFRESH_TTL = 30 * 24 * 3600


def _mask(email):
    local, _, domain = email.partition("@")
    return (local[:1] + "***@" + domain) if domain else "***"


def _error(status, detail):
    return web.json_response({"detail": detail}, status=status)


async def _json_body(request):
    try:
        body = await request.json()
    except (json.JSONDecodeError, UnicodeDecodeError, ValueError):
        return None
    return body if isinstance(body, dict) else None


def bearer_token(request):
    header = request.headers.get("Authorization", "")
    if not header.startswith("Bearer "):
        return None
    return header[len("Bearer "):]


class AuthState:
    def __init__(self, demo_email, demo_password):
        self.accounts = {
            demo_email: {"email": demo_email, "name": DEMO_NAME, "password": demo_password, "mfa": False},
            MFA_EMAIL: {"email": MFA_EMAIL, "name": MFA_NAME, "password": demo_password, "mfa": True},
        }
        self.access = {}      # token -> {"email", "expires"}
        self.refresh = {}     # token -> {"email", "expires"}
        self.challenges = {}  # challenge id -> {"email", "code"}
        self.last_challenge = None
        self.reset_options()

    def reset_options(self):
        self.options = {
            "access_ttl": DEFAULT_ACCESS_TTL,
            "refresh_ttl": DEFAULT_REFRESH_TTL,
            # A session answer (sign-in, code) carries "refresh_token".
            "session_refresh_token": True,
            # A refresh answer carries a new "refresh_token" (rotation).
            "refresh_returns_refresh_token": True,
        }

    # Tokens ------------------------------------------------------------------

    def _issue_access(self, email):
        token = secrets.token_urlsafe(24)
        self.access[token] = {"email": email, "expires": time.time() + self.options["access_ttl"]}
        return token

    def _issue_refresh(self, email):
        token = secrets.token_urlsafe(32)
        self.refresh[token] = {"email": email, "expires": time.time() + self.options["refresh_ttl"]}
        return token

    def session_answer(self, email):
        account = self.accounts[email]
        answer = {"token": self._issue_access(email), "user": {"name": account["name"], "email": email}}
        if self.options["session_refresh_token"]:
            answer["refresh_token"] = self._issue_refresh(email)
        return answer

    def user_for_access_token(self, token):
        """The account (dict with "email" and "name") of a live access token, else None."""
        entry = self.access.get(token) if token is not None else None
        if entry is None or entry["expires"] <= time.time():
            return None
        account = self.accounts[entry["email"]]
        return {"email": account["email"], "name": account["name"]}

    def user_for_request(self, request):
        return self.user_for_access_token(bearer_token(request))

    def refresh_is_valid(self, token):
        entry = self.refresh.get(token)
        return entry is not None and entry["expires"] > time.time()

    def expire_access_tokens(self):
        for entry in self.access.values():
            entry["expires"] = 0

    def expire_refresh_tokens(self):
        for entry in self.refresh.values():
            entry["expires"] = 0


def setup(app, ctx):
    auth = AuthState(ctx.demo_email, ctx.demo_password)
    ctx.auth = auth

    async def login(request):
        body = await _json_body(request)
        if body is None or not isinstance(body.get("email"), str) or not isinstance(body.get("password"), str):
            return _error(422, "email and password are required")
        account = auth.accounts.get(body["email"])
        if account is None or not secrets.compare_digest(account["password"].encode(), body["password"].encode()):
            return _error(401, "Invalid email or password")
        if account["mfa"]:
            challenge = secrets.token_urlsafe(12)
            auth.challenges[challenge] = {"email": account["email"], "code": f"{secrets.randbelow(10**6):06d}"}
            auth.last_challenge = challenge
            return web.json_response({"mfa_required": True, "challenge_id": challenge,
                                      "masked_email": _mask(account["email"])})
        return web.json_response(auth.session_answer(account["email"]))

    async def mfa_verify(request):
        body = await _json_body(request)
        if body is None or not isinstance(body.get("challenge_id"), str) or not isinstance(body.get("code"), str):
            return _error(422, "challenge_id and code are required")
        challenge = auth.challenges.get(body["challenge_id"])
        if challenge is None:
            return _error(400, "Unknown or expired challenge")
        if not secrets.compare_digest(challenge["code"].encode(), body["code"].encode()):
            return _error(401, "Invalid verification code")
        del auth.challenges[body["challenge_id"]]
        return web.json_response(auth.session_answer(challenge["email"]))

    async def refresh(request):
        body = await _json_body(request)
        token = body.get("refresh_token") if body else None
        if not isinstance(token, str) or not auth.refresh_is_valid(token):
            return _error(401, "Invalid or expired refresh token")
        email = auth.refresh[token]["email"]
        answer = {"token": auth._issue_access(email)}
        if auth.options["refresh_returns_refresh_token"]:
            del auth.refresh[token]
            answer["refresh_token"] = auth._issue_refresh(email)
        return web.json_response(answer)

    async def logout(request):
        body = await _json_body(request)
        token = body.get("refresh_token") if body else None
        if isinstance(token, str):
            auth.refresh.pop(token, None)
        return web.json_response({"ok": True})

    async def me(request):
        user = auth.user_for_request(request)
        if user is None:
            return _error(401, "Not authenticated")
        return web.json_response(user)

    # Control -----------------------------------------------------------------

    async def control_mfa_code(request):
        challenge_id = request.query.get("challenge_id", auth.last_challenge)
        challenge = auth.challenges.get(challenge_id) if challenge_id else None
        if challenge is None:
            return _error(404, "no pending challenge")
        return web.json_response({"challenge_id": challenge_id, "code": challenge["code"], "email": challenge["email"]})

    async def control_expire_access(request):
        auth.expire_access_tokens()
        return web.json_response({"ok": True})

    async def control_expire_refresh(request):
        auth.expire_refresh_tokens()
        return web.json_response({"ok": True})

    async def control_options(request):
        body = await _json_body(request) or {}
        unknown = set(body) - set(auth.options)
        if unknown:
            return _error(400, "unknown options: " + ", ".join(sorted(unknown)))
        auth.options.update(body)
        return web.json_response(auth.options)

    async def control_session(request):
        # A session for an account without going through the sign-in, for tests.
        body = await _json_body(request) or {}
        email = body.get("email", ctx.demo_email)
        if email not in auth.accounts:
            return _error(404, "no such account")
        return web.json_response(auth.session_answer(email))

    async def control_refresh_valid(request):
        body = await _json_body(request) or {}
        return web.json_response({"valid": auth.refresh_is_valid(body.get("refresh_token"))})

    async def control_reset(request):
        auth.access.clear()
        auth.refresh.clear()
        auth.challenges.clear()
        auth.last_challenge = None
        auth.reset_options()
        return web.json_response({"ok": True})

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
    app.router.add_post("/_control/auth/refresh_valid", control_refresh_valid)
    app.router.add_post("/_control/auth/reset", control_reset)
