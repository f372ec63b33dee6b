#!/usr/bin/python3
"""Control-plane stand-in for the tests.

Serves, on 127.0.0.1 over plain HTTP, what the plug-in relies on:
  POST /api/v1/auth/google/desktop   code exchange (checks the code, PKCE and redirect URI)
  POST /api/v1/auth/refresh          token rotation; 401 for an unknown refresh token
  POST /api/v1/auth/logout           revokes the tokens it names
  GET  /ws/signal                    signaling WebSocket: receivers need a valid bearer token
                                     (401 before the upgrade otherwise), phones pair by channel code
and the Google authorization endpoint that the tests' browser stand-in follows:
  GET  /o/oauth2/v2/auth             redirects to the loopback redirect URI with a code and the state

Everything it is sent is recorded with a CLOCK_MONOTONIC time stamp. The test steers it through
/_test/* requests (configuration, event log, forced closes, raw sends, token expiry).

Started as: control_plane.py [--port N]; prints "PORT <n>" on standard output once listening and
stops on SIGTERM/SIGINT or when standard input closes.
"""

import argparse
import asyncio
import base64
import hashlib
import itertools
import json
import signal
import sys
import time
import urllib.parse
import uuid

from aiohttp import WSMsgType, web

DEFAULT_CONFIG = {
	# "grant": redirect with code and state; "refuse": redirect with error=access_denied (and a
	# code, to show the error wins); "wrong_state": a code with a foreign state; "none": never
	# redirect (the user walks away).
	"auth_mode": "grant",
	"user": {"google_sub": "sub-1234567890", "email": "streamer@example.org", "name": "Ada Streamer"},
	"stun_urls": ["stun:stun.fixture.test:3478"],
	# Status forced on the code exchange and the refresh (0 = behave normally) and their bodies.
	"desktop_status": 0,
	"desktop_body": '{"error":"internal"}',
	"refresh_status": 0,
	"refresh_stun_urls": None,
	# Delays before the answer, in milliseconds.
	"refresh_delay_ms": 0,
	# While true, a refresh's answer is made (its tokens rotated) but held back until it is set
	# false again: a control plane that has acted on the request but is slow to say so.
	"refresh_hold": False,
	"upgrade_delay_ms": 0,
	# Status forced on every receiver upgrade (0 = check the bearer token).
	"upgrade_status": 0,
}


def now():
	return time.monotonic()


def pkce_s256(verifier):
	digest = hashlib.sha256(verifier.encode("ascii")).digest()
	return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def dumps(obj):
	return json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


class ControlPlane:
	def __init__(self):
		self.config = json.loads(json.dumps(DEFAULT_CONFIG))
		self.events = []
		self.counter = itertools.count(1)
		self.auth_codes = {}  # code -> {challenge, redirect_uri, client_id}
		self.access_tokens = {}  # token -> account
		self.refresh_tokens = {}  # token -> account
		self.receivers = set()  # open receiver sockets
		self.sources = {}  # channel code -> (receiver ws, source uuid)
		self.sessions = {}  # session id -> {"phone": ws, "receiver": ws, "source_uuid": str}

	def record(self, kind, **fields):
		event = {"t": now(), "seq": len(self.events), "kind": kind}
		event.update(fields)
		self.events.append(event)

	def issue_tokens(self, account):
		n = next(self.counter)
		access = f"at-{n}-{uuid.uuid4().hex[:8]}"
		refresh = f"rt-{n}-{uuid.uuid4().hex[:8]}"
		self.access_tokens[access] = account
		self.refresh_tokens[refresh] = account
		return access, refresh

	# Google's side -----------------------------------------------------------------------
	async def authorize(self, request):
		q = request.rel_url.query
		self.record("authorize", query=dict(q))
		redirect_uri = q.get("redirect_uri", "")
		state = q.get("state", "")
		mode = self.config["auth_mode"]
		if mode == "none" or not redirect_uri:
			return web.Response(text="<html><body>Choose an account</body></html>", content_type="text/html")
		code = f"code-{uuid.uuid4().hex}"
		self.auth_codes[code] = {
			"challenge": q.get("code_challenge", ""),
			"method": q.get("code_challenge_method", ""),
			"redirect_uri": redirect_uri,
			"client_id": q.get("client_id", ""),
		}
		params = {"code": code, "state": state}
		if mode == "refuse":
			params = {"error": "access_denied", "code": code, "state": state}
		elif mode == "wrong_state":
			params = {"code": code, "state": "not-" + state}
		raise web.HTTPFound(redirect_uri + "?" + urllib.parse.urlencode(params))

	# Account endpoints -------------------------------------------------------------------
	async def read_json(self, request):
		raw = await request.read()
		try:
			return raw, json.loads(raw.decode("utf-8")) if raw else None
		except (ValueError, UnicodeDecodeError):
			return raw, None

	def record_http(self, request, raw):
		self.record(
			"http",
			method=request.method,
			path=request.path,
			body=raw.decode("utf-8", "replace"),
			authorization=request.headers.get("Authorization"),
			protocol=request.headers.get("X-VivorovOdu-Protocol"),
			content_type=request.headers.get("Content-Type"),
			user_agent=request.headers.get("User-Agent"),
		)

	async def desktop(self, request):
		raw, body = await self.read_json(request)
		self.record_http(request, raw)
		if self.config["desktop_status"]:
			return web.Response(status=self.config["desktop_status"], text=self.config["desktop_body"],
					    content_type="application/json")
		if not isinstance(body, dict):
			return web.json_response({"error": "bad_request"}, status=400)
		grant = self.auth_codes.pop(body.get("code", ""), None)
		if (grant is None or grant["method"] != "S256" or
				pkce_s256(str(body.get("code_verifier", ""))) != grant["challenge"] or
				body.get("redirect_uri") != grant["redirect_uri"]):
			return web.json_response({"error": "invalid_grant"}, status=400)
		account = dict(self.config["user"])
		account["device_id"] = body.get("device_id")
		access, refresh = self.issue_tokens(account)
		answer = {"access_token": access, "refresh_token": refresh, "user": self.config["user"]}
		if self.config["stun_urls"] is not None:
			answer["stun_urls"] = self.config["stun_urls"]
		return web.Response(text=dumps(answer), content_type="application/json")

	async def refresh(self, request):
		raw, body = await self.read_json(request)
		self.record_http(request, raw)
		delay = self.config["refresh_delay_ms"]
		if delay:
			await asyncio.sleep(delay / 1000.0)
		forced = self.config["refresh_status"]
		if forced and forced != 200:
			self.record("refresh_answered", status=forced)
			return web.json_response({"error": "forced"}, status=forced)
		token = body.get("refresh_token") if isinstance(body, dict) else None
		account = self.refresh_tokens.pop(token, None) if isinstance(token, str) else None
		if account is None:
			self.record("refresh_answered", status=401)
			return web.json_response({"error": "invalid_refresh_token"}, status=401)
		access, refresh = self.issue_tokens(account)
		answer = {"access_token": access, "refresh_token": refresh}
		if self.config["refresh_stun_urls"] is not None:
			answer["stun_urls"] = self.config["refresh_stun_urls"]
		while self.config["refresh_hold"]:
			await asyncio.sleep(0.01)
		self.record("refresh_answered", status=200, access_token=access)
		return web.Response(text=dumps(answer), content_type="application/json")

	async def logout(self, request):
		raw, body = await self.read_json(request)
		self.record_http(request, raw)
		auth = request.headers.get("Authorization", "")
		if auth.startswith("Bearer "):
			self.access_tokens.pop(auth[7:], None)
		if isinstance(body, dict) and isinstance(body.get("refresh_token"), str):
			self.refresh_tokens.pop(body["refresh_token"], None)
		return web.json_response({"ok": True})

	# Signaling ---------------------------------------------------------------------------
	async def signal(self, request):
		q = request.rel_url.query
		role = q.get("role", "")
		auth = request.headers.get("Authorization")
		self.record("ws_upgrade", role=role, query=request.query_string, authorization=auth,
			    protocol=request.headers.get("X-VivorovOdu-Protocol"))
		if self.config["upgrade_delay_ms"]:
			await asyncio.sleep(self.config["upgrade_delay_ms"] / 1000.0)
		if role == "receiver":
			status = self.config["upgrade_status"]
			if not status:
				token = auth[7:] if auth and auth.startswith("Bearer ") else ""
				status = 0 if token in self.access_tokens else 401
			if status:
				self.record("ws_rejected", role=role, status=status)
				return web.Response(status=status, text="rejected")
			if not q.get("receiver_instance_id"):
				return web.Response(status=400, text="receiver_instance_id missing")
			return await self.run_receiver(request, q["receiver_instance_id"], token)
		if role == "phone":
			return await self.run_phone(request, q.get("device_id", ""))
		return web.Response(status=400, text="unknown role")

	async def run_receiver(self, request, instance_id, token):
		ws = web.WebSocketResponse(autoping=True)
		await ws.prepare(request)
		ws.norvane_token = token
		self.receivers.add(ws)
		self.record("ws_open", role="receiver", instance_id=instance_id, token=token)
		try:
			async for msg in ws:
				if msg.type != WSMsgType.TEXT:
					continue
				self.record("ws_message", role="receiver", text=msg.data)
				await self.from_receiver(ws, msg.data)
			# A close from another task ends the loop above, and aiohttp would then finish the
			# handler with its own close (1000) before that task sends its status: send it here.
			code, message = getattr(ws, "norvane_close", (1000, b""))
			await ws.close(code=code, message=message)
		finally:
			self.receivers.discard(ws)
			for code in [c for c, (r, _) in self.sources.items() if r is ws]:
				del self.sources[code]
			for sid in [s for s, v in self.sessions.items() if v["receiver"] is ws]:
				del self.sessions[sid]
			self.record("ws_closed", role="receiver", instance_id=instance_id, close_code=ws.close_code)
		return ws

	async def send(self, ws, msg_type, payload):
		if ws is None or ws.closed:
			return
		text = dumps({"payload": payload, "req_id": str(uuid.uuid4()), "type": msg_type})
		try:
			await ws.send_str(text)
		except ConnectionError:
			pass

	async def from_receiver(self, ws, text):
		try:
			msg = json.loads(text)
		except ValueError:
			return
		if not isinstance(msg, dict):
			return
		msg_type = msg.get("type")
		payload = msg.get("payload") if isinstance(msg.get("payload"), dict) else {}
		if msg_type == "register_source":
			uuid_ = payload.get("source_uuid")
			for code in [c for c, (r, u) in self.sources.items() if r is ws and u == uuid_]:
				del self.sources[code]
			self.sources[payload.get("channel_code")] = (ws, uuid_)
		elif msg_type == "unregister_source":
			uuid_ = payload.get("source_uuid")
			for code in [c for c, (r, u) in self.sources.items() if r is ws and u == uuid_]:
				del self.sources[code]
		elif msg_type == "channel_regenerated":
			uuid_ = payload.get("source_uuid")
			for code in [c for c, (r, u) in self.sources.items() if r is ws and u == uuid_]:
				del self.sources[code]
			self.sources[payload.get("channel_code")] = (ws, uuid_)
			for sid, s in list(self.sessions.items()):
				if s["receiver"] is ws and s["source_uuid"] == uuid_:
					await self.send(s["phone"], "channel_regenerated", {"session_id": sid})
		elif msg_type in ("pair_accept", "pair_reject", "sdp_answer", "ice_candidate", "unpair"):
			session = self.sessions.get(payload.get("session_id"))
			if session is None or session["receiver"] is not ws:
				return
			await self.send(session["phone"], msg_type, payload)
			if msg_type in ("pair_reject", "unpair"):
				self.sessions.pop(payload.get("session_id"), None)

	async def run_phone(self, request, device_id):
		ws = web.WebSocketResponse(autoping=True)
		await ws.prepare(request)
		self.record("ws_open", role="phone", device_id=device_id)
		try:
			async for msg in ws:
				if msg.type != WSMsgType.TEXT:
					continue
				self.record("ws_message", role="phone", text=msg.data)
				await self.from_phone(ws, msg.data)
		finally:
			for sid in [s for s, v in self.sessions.items() if v["phone"] is ws]:
				session = self.sessions.pop(sid)
				await self.send(session["receiver"], "peer_signaling_offline",
						{"session_id": sid, "source_uuid": session["source_uuid"]})
			self.record("ws_closed", role="phone", device_id=device_id)
		return ws

	async def from_phone(self, ws, text):
		try:
			msg = json.loads(text)
		except ValueError:
			return
		if not isinstance(msg, dict) or not isinstance(msg.get("payload"), dict):
			return
		msg_type, payload = msg.get("type"), dict(msg["payload"])
		sid = payload.get("session_id")
		if msg_type == "pair_request":
			target = self.sources.get(payload.pop("channel_code", None))
			if target is None:
				await self.send(ws, "pair_reject", {"session_id": sid, "status_code": 404,
								   "error_code": "CHANNEL_NOT_FOUND", "message": "Unknown channel code"})
				return
			receiver, source_uuid = target
			self.sessions[sid] = {"phone": ws, "receiver": receiver, "source_uuid": source_uuid}
			payload["source_uuid"] = source_uuid
			await self.send(receiver, "pair_request", payload)
		elif msg_type in ("sdp_offer", "ice_candidate", "bond_candidates", "unpair"):
			session = self.sessions.get(sid)
			if session is None or session["phone"] is not ws:
				return
			payload["source_uuid"] = session["source_uuid"]
			await self.send(session["receiver"], msg_type, payload)
			if msg_type == "unpair":
				self.sessions.pop(sid, None)

	# Test steering -----------------------------------------------------------------------
	async def t_config(self, request):
		body = await request.json()
		for key, value in body.items():
			if key not in self.config:
				return web.json_response({"error": "unknown key " + key}, status=400)
			self.config[key] = value
		return web.json_response(self.config)

	async def t_events(self, request):
		since = int(request.rel_url.query.get("since", "0"))
		return web.Response(text=json.dumps({"now": now(), "events": self.events[since:]}),
				    content_type="application/json")

	async def t_close_receivers(self, request):
		body = await request.json()
		code = int(body.get("code", 1000))
		expire = bool(body.get("expire_tokens", False))
		closing = list(self.receivers)
		for ws in closing:
			if expire:
				self.access_tokens.pop(getattr(ws, "norvane_token", ""), None)
			ws.norvane_close = (code, b"closed by test")
			await ws.close(code=code, message=b"closed by test")
		return web.json_response({"closed": len(closing)})

	async def t_expire_access(self, request):
		n = len(self.access_tokens)
		self.access_tokens.clear()
		return web.json_response({"expired": n})

	async def t_send_receivers(self, request):
		body = await request.json()
		for ws in list(self.receivers):
			await ws.send_str(body["text"])
		return web.json_response({"sent": len(self.receivers)})

	async def t_issue(self, request):
		access, refresh = self.issue_tokens(dict(self.config["user"]))
		return web.json_response({"access_token": access, "refresh_token": refresh})

	async def t_state(self, request):
		return web.json_response({
			"receivers": len(self.receivers),
			"sources": {code: u for code, (_, u) in self.sources.items()},
			"sessions": sorted(self.sessions),
		})


def build_app(cp):
	app = web.Application()
	app.router.add_get("/o/oauth2/v2/auth", cp.authorize)
	app.router.add_post("/api/v1/auth/google/desktop", cp.desktop)
	app.router.add_post("/api/v1/auth/refresh", cp.refresh)
	app.router.add_post("/api/v1/auth/logout", cp.logout)
	app.router.add_get("/ws/signal", cp.signal)
	app.router.add_post("/_test/config", cp.t_config)
	app.router.add_get("/_test/events", cp.t_events)
	app.router.add_post("/_test/close_receivers", cp.t_close_receivers)
	app.router.add_post("/_test/expire_access", cp.t_expire_access)
	app.router.add_post("/_test/send_receivers", cp.t_send_receivers)
	app.router.add_post("/_test/issue_tokens", cp.t_issue)
	app.router.add_get("/_test/state", cp.t_state)
	return app


async def serve(port):
	cp = ControlPlane()
	runner = web.AppRunner(build_app(cp), handle_signals=False)
	await runner.setup()
	site = web.TCPSite(runner, "127.0.0.1", port, shutdown_timeout=1.0)
	await site.start()
	bound = runner.addresses[0][1]
	print(f"PORT {bound}", flush=True)

	loop = asyncio.get_running_loop()
	stop = asyncio.Event()
	for sig in (signal.SIGTERM, signal.SIGINT):
		loop.add_signal_handler(sig, stop.set)
	# The test holds our standard input; when it goes away (crash included), so do we.
	loop.add_reader(sys.stdin.fileno(), lambda: stop.set() if not sys.stdin.buffer.read1(4096) else None)
	await stop.wait()
	for ws in list(cp.receivers):
		ws.norvane_close = (1001, b"")
		await ws.close(code=1001)
	await runner.cleanup()


def main():
	parser = argparse.ArgumentParser()
	parser.add_argument("--port", type=int, default=0)
	args = parser.parse_args()
	asyncio.run(serve(args.port))


if __name__ == "__main__":
	main()
