"""Recording upload: POST /api/upload with one multipart part "file", parsed as
it streams in and stored in ctx.config.upload_dir.

The bearer token must belong to a live session (401 otherwise, as the backend
answers). Every stored upload is kept with its parts, sizes, SHA-256 digests and
request headers (lower-case names; the log holds tokens and is only served on
loopback, never printed) for tests: GET /_control/upload/list, GET
/_control/upload/file?id=<id> (the stored bytes), POST /_control/upload/options
{"max_bytes": n} (413 once a part grows past n; null switches it off).
Faults (401, 5xx, dropped connections mid-body) come from the control API's
scripts; a client that drops mid-body leaves nothing stored.
"""

import hashlib
import os
import re
import secrets
import time

from aiohttp import web

FEATURE = "upload"
CHUNK = 1 << 20
DEFAULT_OPTIONS = {"max_bytes": None}
UNSAFE = re.compile(r"[^A-Za-z0-9._-]")


class TooLarge(Exception):
    pass


def _safe_name(filename):
    base = (filename or "upload").replace("\\", "/").rsplit("/", 1)[-1]
    base = UNSAFE.sub("_", base).lstrip(".")
    return base or "upload"


def setup(app, ctx):
    # Paths this feature wrote, removed again by reset (ctx.state is already clear then).
    stored_paths = []

    def state():
        return ctx.state.setdefault(FEATURE, {"uploads": [], "options": dict(DEFAULT_OPTIONS)})

    async def read_part(part, path, limit, total_so_far):
        digest = hashlib.sha256()
        size = 0
        out = open(path, "wb") if path is not None else None
        try:
            while True:
                chunk = await part.read_chunk(CHUNK)
                if not chunk:
                    break
                size += len(chunk)
                if limit is not None and total_so_far + size > limit:
                    raise TooLarge()
                digest.update(chunk)
                if out is not None:
                    out.write(chunk)
        finally:
            if out is not None:
                out.close()
        return size, digest.hexdigest()

    async def upload(request):
        user = ctx.auth.user_for_request(request)
        if user is None:
            return ctx.json_error(401, "Not authenticated")
        if not request.content_type.startswith("multipart/form-data") or "boundary=" not in request.headers.get(
                "Content-Type", ""):
            return ctx.json_error(400, "Expected a multipart/form-data body")

        upload_id = "rec_" + secrets.token_hex(8)
        limit = state()["options"]["max_bytes"]
        parts = []
        stored = None
        written = []
        try:
            reader = await request.multipart()
            total = 0
            while True:
                part = await reader.next()
                if part is None:
                    break
                info = {"name": part.name, "filename": part.filename,
                        "content_type": part.headers.get("Content-Type")}
                path = None
                if part.name == "file" and part.filename is not None and stored is None:
                    path = ctx.config.upload_dir / f"{upload_id}-{_safe_name(part.filename)}"
                    written.append(path)
                size, digest = await read_part(part, path, limit, total)
                total += size
                info.update(size=size, sha256=digest)
                if path is not None:
                    stored = dict(info, path=str(path))
                parts.append(info)
        except BaseException as error:
            # Nothing of a refused body is kept, nor of one the client dropped mid-way.
            for path in written:
                path.unlink(missing_ok=True)
            if isinstance(error, TooLarge):
                return ctx.json_error(413, "File too large")
            if isinstance(error, (ValueError, AssertionError)):
                return ctx.json_error(400, "The multipart body cannot be read")
            raise

        if stored is None:
            return ctx.json_error(422, "A part \"file\" with a file name is required")
        stored_paths.append(stored["path"])
        headers = {name.lower(): value for name, value in request.headers.items()}
        state()["uploads"].append({
            "id": upload_id,
            "filename": stored["filename"],
            "content_type": stored["content_type"],
            "size": stored["size"],
            "sha256": stored["sha256"],
            "path": stored["path"],
            "parts": parts,
            "headers": headers,
            "user": user.get("email"),
            "time": time.time(),
        })
        # The backend lists an upload at once, still being transcribed.
        ctx.recordings.add(user.get("email"), {"id": upload_id, "original_filename": stored["filename"],
                                               "status": "processing"})
        return web.json_response({"id": upload_id, "filename": stored["filename"], "size": stored["size"]})

    # Control -------------------------------------------------------------------

    async def control_list(request):
        return web.json_response({"uploads": state()["uploads"]})

    async def control_file(request):
        wanted = request.query.get("id")
        for entry in state()["uploads"]:
            if entry["id"] == wanted:
                return web.FileResponse(entry["path"], headers={"Content-Type": "application/octet-stream"})
        return ctx.json_error(404, "no such upload")

    async def control_options(request):
        try:
            body = await request.json()
        except ValueError:
            body = None
        if not isinstance(body, dict):
            return ctx.json_error(400, "options must be a JSON object")
        unknown = sorted(set(body) - set(DEFAULT_OPTIONS))
        if unknown:
            return ctx.json_error(400, "unknown options: " + ", ".join(unknown))
        max_bytes = body.get("max_bytes")
        if max_bytes is not None and (not isinstance(max_bytes, int) or isinstance(max_bytes, bool) or max_bytes < 0):
            return ctx.json_error(400, "\"max_bytes\" must be an integer ≥ 0 or null")
        state()["options"].update(body)
        return web.json_response(state()["options"])

    def forget_files():
        for path in stored_paths:
            try:
                os.unlink(path)
            except OSError:
                pass
        stored_paths.clear()

    app.router.add_post("/api/upload", upload)
    app.router.add_get("/_control/upload/list", control_list)
    app.router.add_get("/_control/upload/file", control_file)
    app.router.add_post("/_control/upload/options", control_options)
    ctx.on_reset(forget_files)
