"""Passkeys: registration, sign-in, list and removal, verified for real by
python3-fido2's relying-party server (Fido2Server).

Registration checks the client data (type "webauthn.create", challenge, origin
"https://" + RP_ID) and the attestation object's rpIdHash and user-present flag;
sign-in verifies the signature with the registered public key, the challenge,
the origin and that the signature counter advanced. The relying party is
RP_ID (MR_DEVSERVER_RP_ID, default "localhost": the app's built-in default).

Control: GET /_control/passkeys/stored lists every stored passkey with its
owner and signature counter (no keys: only public data is ever held here).
"""

import base64
import binascii
import datetime
import itertools
import json
import os
import secrets

from aiohttp import web
from fido2.client import ClientData
from fido2.ctap2 import AttestationObject, AuthenticatorData
from fido2.server import Fido2Server
from fido2.webauthn import PublicKeyCredentialRpEntity

FEATURE = "passkeys"
RP_ID = os.environ.get("MR_DEVSERVER_RP_ID", "localhost")
RP_NAME = "Mirelvandost"
FLAG_BACKUP_ELIGIBLE = 0x08


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def unb64url(text):
    if not isinstance(text, str):
        raise ValueError("expected a base64url text")
    if "=" in text or "+" in text or "/" in text:
        raise ValueError("not unpadded base64url")
    try:
        return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    except binascii.Error as error:
        raise ValueError(str(error)) from None


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="microseconds").replace("+00:00", "Z")


def setup(app, ctx):
    server = Fido2Server(PublicKeyCredentialRpEntity(RP_ID, RP_NAME), attestation="none")
    ids = itertools.count(1)

    def state():
        return ctx.state.setdefault(FEATURE, {"passkeys": [], "challenges": {}, "handles": {}})

    def public(passkey):
        return {"id": passkey["id"], "label": passkey["label"], "created_at": passkey["created_at"],
                "last_used_at": passkey["last_used_at"], "backup_eligible": passkey["backup_eligible"],
                "transports": passkey["transports"]}

    def user_handle(email):
        return state()["handles"].setdefault(email, secrets.token_bytes(16))

    async def json_object(request):
        try:
            body = await request.json()
        except ValueError:
            return None
        return body if isinstance(body, dict) else None

    def new_challenge(entry):
        challenge_id = secrets.token_urlsafe(12)
        state()["challenges"][challenge_id] = entry
        return challenge_id

    def take_challenge(body, kind):
        challenge_id = body.get("challenge_id") if body else None
        entry = state()["challenges"].pop(challenge_id, None) if isinstance(challenge_id, str) else None
        return entry if entry and entry["kind"] == kind else None

    def credential_parts(credential, names):
        if not isinstance(credential, dict) or credential.get("type") != "public-key":
            raise ValueError("credential must be a public-key credential")
        if credential.get("id") != credential.get("rawId"):
            raise ValueError("id and rawId differ")
        response = credential.get("response")
        if not isinstance(response, dict):
            raise ValueError("credential has no response")
        return unb64url(credential.get("rawId")), {name: unb64url(response.get(name)) for name in names}, response

    async def register_begin(request):
        user = ctx.auth.user_for_request(request)
        if user is None:
            return ctx.json_error(401, "Not authenticated")
        body = await json_object(request)
        if body is None:
            return ctx.json_error(422, "a JSON object is required")
        label = body.get("label")
        if label is not None and not isinstance(label, str):
            return ctx.json_error(422, "label must be a text")
        handle = user_handle(user["email"])
        options, fido_state = server.register_begin(
            {"id": handle, "name": user["email"], "displayName": user["name"]}, user_verification="preferred")
        challenge_id = new_challenge({"kind": "register", "state": fido_state, "email": user["email"],
                                      "label": label})
        blob = {"challenge": fido_state["challenge"],
                "rp": {"id": RP_ID, "name": RP_NAME},
                "user": {"id": b64url(handle), "name": user["email"], "displayName": user["name"]},
                "pubKeyCredParams": [{"type": "public-key", "alg": -7}],
                "timeout": 60000, "attestation": "none",
                "authenticatorSelection": {"residentKey": "preferred", "userVerification": "preferred"}}
        return web.json_response({"challenge_id": challenge_id, "options": json.dumps(blob)})

    async def register_finish(request):
        user = ctx.auth.user_for_request(request)
        if user is None:
            return ctx.json_error(401, "Not authenticated")
        body = await json_object(request)
        entry = take_challenge(body, "register")
        if entry is None or entry["email"] != user["email"]:
            return ctx.json_error(400, "Unknown or expired challenge")
        try:
            raw_id, parts, response = credential_parts(body.get("credential"), ("clientDataJSON", "attestationObject"))
            client_data = ClientData(parts["clientDataJSON"])
            attestation = AttestationObject(parts["attestationObject"])
            auth_data = server.register_complete(entry["state"], client_data, attestation)
            if auth_data.credential_data is None or auth_data.credential_data.credential_id != raw_id:
                raise ValueError("credential id does not match the attested credential")
        except Exception as error:  # fido2 raises ValueError, KeyError, TypeError, cbor errors
            return ctx.json_error(400, f"Passkey registration failed: {error}")
        transports = response.get("transports")
        passkey = {"id": next(ids), "label": entry["label"], "created_at": now_text(), "last_used_at": None,
                   "backup_eligible": bool(auth_data.flags & FLAG_BACKUP_ELIGIBLE),
                   "transports": transports if isinstance(transports, list) else None,
                   "email": user["email"], "credential": auth_data.credential_data, "counter": auth_data.counter}
        state()["passkeys"].append(passkey)
        return web.json_response(public(passkey))

    async def login_begin(request):
        body = await json_object(request)
        if body is None:
            return ctx.json_error(422, "a JSON object is required")
        email = body.get("email")
        if email is not None and not isinstance(email, str):
            return ctx.json_error(422, "email must be a text")
        account = ctx.account(email) if email else None
        own = [p for p in state()["passkeys"] if account is not None and p["email"] == account.email]
        options, fido_state = server.authenticate_begin([p["credential"] for p in own], user_verification="preferred")
        challenge_id = new_challenge({"kind": "login", "state": fido_state})
        blob = {"challenge": fido_state["challenge"], "rpId": RP_ID, "timeout": 60000,
                "userVerification": "preferred",
                "allowCredentials": [{"type": "public-key", "id": b64url(p["credential"].credential_id)} for p in own]}
        return web.json_response({"challenge_id": challenge_id, "options": json.dumps(blob)})

    async def login_finish(request):
        body = await json_object(request)
        entry = take_challenge(body, "login")
        if entry is None:
            return ctx.json_error(400, "Unknown or expired challenge")
        try:
            raw_id, parts, response = credential_parts(body.get("credential"),
                                                       ("clientDataJSON", "authenticatorData", "signature"))
            passkey = next((p for p in state()["passkeys"] if p["credential"].credential_id == raw_id), None)
            if passkey is None:
                return ctx.json_error(401, "Unknown passkey")
            handle = response.get("userHandle")
            if handle is not None and unb64url(handle) != user_handle(passkey["email"]):
                raise ValueError("user handle does not match")
            auth_data = AuthenticatorData(parts["authenticatorData"])
            server.authenticate_complete(entry["state"], [passkey["credential"]], raw_id,
                                         ClientData(parts["clientDataJSON"]), auth_data, parts["signature"])
            if not (auth_data.counter > passkey["counter"] or (auth_data.counter == 0 and passkey["counter"] == 0)):
                raise ValueError("signature counter did not advance")
        except Exception as error:
            return ctx.json_error(401, f"Passkey sign-in failed: {error}")
        passkey["counter"] = auth_data.counter
        passkey["last_used_at"] = now_text()
        return web.json_response(ctx.auth.session_answer(passkey["email"]))

    async def list_passkeys(request):
        user = ctx.auth.user_for_request(request)
        if user is None:
            return ctx.json_error(401, "Not authenticated")
        own = [public(p) for p in state()["passkeys"] if p["email"] == user["email"]]
        return web.json_response(list(reversed(own)))

    async def delete_passkey(request):
        user = ctx.auth.user_for_request(request)
        if user is None:
            return ctx.json_error(401, "Not authenticated")
        try:
            passkey_id = int(request.match_info["id"])
        except ValueError:
            return ctx.json_error(404, "Passkey not found")
        passkeys = state()["passkeys"]
        for passkey in passkeys:
            if passkey["id"] == passkey_id and passkey["email"] == user["email"]:
                passkeys.remove(passkey)
                return web.Response(status=204)
        return ctx.json_error(404, "Passkey not found")

    async def control_stored(request):
        return web.json_response([dict(public(p), email=p["email"], counter=p["counter"],
                                       credential_id=b64url(p["credential"].credential_id))
                                  for p in state()["passkeys"]])

    app.router.add_post("/api/auth/passkey/register/begin", register_begin)
    app.router.add_post("/api/auth/passkey/register/finish", register_finish)
    app.router.add_post("/api/auth/passkey/login/begin", login_begin)
    app.router.add_post("/api/auth/passkey/login/finish", login_finish)
    app.router.add_get("/api/auth/passkey/list", list_passkeys)
    app.router.add_delete("/api/auth/passkey/{id}", delete_passkey)
    app.router.add_get("/_control/passkeys/stored", control_stored)
