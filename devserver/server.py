#!/usr/bin/python3
"""Local backend for tests: loopback only, scripted faults through /_control/.

Run: /usr/bin/python3 devserver/server.py --port 0
The first stdout line is "devserver listening on http://127.0.0.1:<port>",
the next one "demo account: <email> <password>". The same port also answers
on the IPv6 loopback ([::1]) when the system has one.
Feature endpoints live in routes_*.py beside this file; each module's
setup(app, ctx) is called in sorted file-name order.
"""

import argparse
import asyncio
import errno
import importlib
import secrets
import shutil
import signal
import socket
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Awaitable, Callable, Optional, Union

sys.dont_write_bytecode = True  # never leave __pycache__ in the source tree

from aiohttp import web  # noqa: E402

import control  # noqa: E402

HOST = "127.0.0.1"
HOST6 = "::1"
DEMO_EMAIL = "demo@mirelvandost.test"
DEMO_NAME = "Demo User"
# Large enough for any JSON body; uploads stream through request.multipart().
CLIENT_MAX_SIZE = 1 << 31


@dataclass
class Account:
    email: str
    name: str
    password: str
    # Feature data (second factor, passkeys, ...), owned by the feature modules.
    extra: dict = field(default_factory=dict)


@dataclass
class Config:
    port: int
    upload_dir: Path
    demo_password: str
    verbose: bool


ResetHook = Callable[[], Union[None, Awaitable[None]]]


class Context:
    """State shared by the core and every routes_* module.

    accounts, tokens, request_log, scripts and state are plain containers;
    reset() empties everything per-test (tokens, scripts, log, state) and then
    runs the hooks that features registered with on_reset().
    Accounts survive a reset: features that change them restore them in a hook.
    """

    def __init__(self, config: Config) -> None:
        self.config = config
        self.base_url = ""
        self.accounts: dict[str, Account] = {}
        self.demo = self.add_account(DEMO_EMAIL, DEMO_NAME, config.demo_password)
        # token text -> whatever the auth module stores about it
        self.tokens: dict[str, Any] = {}
        self.request_log: list[dict] = []
        self.scripts: list[control.Script] = []
        # Per-test feature state, one key per feature ("meetings", "live", ...).
        self.state: dict[str, Any] = {}
        self._reset_hooks: list[ResetHook] = []

    def add_account(self, email: str, name: str, password: str) -> Account:
        account = Account(email=email, name=name, password=password)
        self.accounts[email.lower()] = account
        return account

    def account(self, email: str) -> Optional[Account]:
        return self.accounts.get(email.strip().lower())

    def on_reset(self, hook: ResetHook) -> None:
        self._reset_hooks.append(hook)

    async def reset(self) -> None:
        self.tokens.clear()
        self.scripts.clear()
        self.request_log.clear()
        self.state.clear()
        for hook in self._reset_hooks:
            result = hook()
            if asyncio.iscoroutine(result):
                await result

    def log(self, line: str) -> None:
        """One diagnostic line on stdout. Never pass a token, password or code."""
        print(line, flush=True)

    @staticmethod
    def json_error(status: int, detail: str, headers: Optional[dict] = None) -> web.Response:
        """An error answer shaped like the backend's: {"detail": "..."}."""
        return web.json_response({"detail": detail}, status=status, headers=headers)


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="Local test backend")
    parser.add_argument("--port", type=int, default=0, help="TCP port on 127.0.0.1; 0 picks a free one")
    parser.add_argument("--demo-password", help="password of the demo account (default: generated)")
    parser.add_argument("--upload-dir", help="folder for uploaded files (default: a temporary folder)")
    parser.add_argument("--verbose", action="store_true", help="one line per request (method and path, no query)")
    return parser.parse_args(argv)


def load_route_modules(app: web.Application, ctx: Context) -> None:
    here = Path(__file__).resolve().parent
    for path in sorted(here.glob("routes_*.py")):
        module = importlib.import_module(path.stem)
        setup = getattr(module, "setup", None)
        if not callable(setup):
            raise SystemExit(f"devserver: {path.name} has no setup(app, ctx)")
        setup(app, ctx)


def make_app(ctx: Context) -> web.Application:
    app = web.Application(middlewares=[control.make_middleware(ctx)], client_max_size=CLIENT_MAX_SIZE)
    app["ctx"] = ctx
    control.setup(app, ctx)
    load_route_modules(app, ctx)
    return app


async def serve(args: argparse.Namespace) -> None:
    own_upload_dir = args.upload_dir is None
    upload_dir = Path(args.upload_dir or tempfile.mkdtemp(prefix="mr-devserver-uploads-"))
    upload_dir.mkdir(parents=True, exist_ok=True)
    password = args.demo_password or secrets.token_urlsafe(12)
    ctx = Context(Config(port=args.port, upload_dir=upload_dir, demo_password=password, verbose=args.verbose))

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((HOST, args.port))
    except OSError as error:
        sock.close()
        if own_upload_dir:
            shutil.rmtree(upload_dir, ignore_errors=True)
        if error.errno == errno.EADDRINUSE:
            raise PortBusy(args.port) from None
        raise
    port = sock.getsockname()[1]
    ctx.base_url = f"http://{HOST}:{port}"
    sock6 = None
    try:
        sock6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        sock6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        sock6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock6.bind((HOST6, port))
    except OSError as error:
        ctx.log(f"devserver: no IPv6 loopback ({error})")
        if sock6 is not None:
            sock6.close()
        sock6 = None

    app = make_app(ctx)
    # No access log: it would print query strings, and the live stream carries its token there.
    runner = web.AppRunner(app, handle_signals=False, access_log=None)
    await runner.setup()
    site = web.SockSite(runner, sock, shutdown_timeout=1.0)
    await site.start()
    if sock6 is not None:
        await web.SockSite(runner, sock6, shutdown_timeout=1.0).start()

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    ctx.log(f"devserver listening on {ctx.base_url}")
    ctx.log(f"demo account: {ctx.demo.email} {ctx.demo.password}")
    try:
        await stop.wait()
    finally:
        await runner.cleanup()
        if own_upload_dir:
            shutil.rmtree(upload_dir, ignore_errors=True)
        ctx.log("devserver stopped")


class PortBusy(Exception):
    """The port asked for is taken by another program."""

    def __init__(self, port: int):
        super().__init__(port)
        self.port = port


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    try:
        asyncio.run(serve(args))
    except PortBusy as busy:
        print(f"devserver: port {busy.port} on {HOST} is in use by another program", file=sys.stderr, flush=True)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
