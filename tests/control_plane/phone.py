#!/usr/bin/python3
"""The phone camera app's signaling side, for the tests.

Connects to the control-plane stand-in as a phone and pairs with a camera source by its channel
code: pair_request (session id, device id, device name, takeover wish), then, after pair_accept,
the sdp_offer of that session, its ice_candidate messages, optionally bond_candidates, and unpair.
Every message of a session carries the same session id.

As a module: `Phone` (asyncio). As a program it speaks JSON lines, so tests in any language can
drive it:
  phone.py --server http://127.0.0.1:PORT [--device-id ID] [--device-name NAME]
prints {"event":"open"} once connected, then one line per message received from the control
plane; each line read from standard input is one command:
  {"cmd":"pair","channel_code":"CAM-XXXX-YY","force_takeover":false}   new session id
  {"cmd":"offer","sdp":"...","ice_restart":false,"use_pweave":false}
  {"cmd":"candidate","candidate":"candidate:...","sdp_mid":"0","sdp_mline_index":0}
  {"cmd":"bond_candidates","endpoints":[{"kind":"lan","ip":"10.0.0.2","port":50000}]}
  {"cmd":"unpair","reason":"user"}
  {"cmd":"raw","text":"..."}                                           sent unchanged
  {"cmd":"quit"}
"""

import argparse
import asyncio
import json
import sys
import uuid

import aiohttp


def dumps(obj):
	return json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


class Phone:
	def __init__(self, server, device_id="phone-device-1", device_name="Test Phone"):
		self.server = server.rstrip("/")
		self.device_id = device_id
		self.device_name = device_name
		self.session_id = ""
		self.http = None
		self.ws = None
		self.inbox = asyncio.Queue()
		self.reader = None

	async def connect(self):
		self.http = aiohttp.ClientSession()
		url = f"{self.server}/ws/signal?role=phone&device_id={self.device_id}"
		self.ws = await self.http.ws_connect(url, autoping=True)
		self.reader = asyncio.create_task(self._read())

	async def _read(self):
		async for msg in self.ws:
			if msg.type == aiohttp.WSMsgType.TEXT:
				try:
					await self.inbox.put(json.loads(msg.data))
				except ValueError:
					pass
		await self.inbox.put(None)

	async def close(self):
		if self.ws is not None:
			await self.ws.close()
		if self.reader is not None:
			await self.reader
		if self.http is not None:
			await self.http.close()

	async def send(self, msg_type, payload):
		await self.ws.send_str(dumps({"payload": payload, "req_id": str(uuid.uuid4()), "type": msg_type}))

	async def recv(self, msg_type=None, timeout=10.0):
		"""Next message (of the given type, skipping others) or None when the socket closed."""
		loop = asyncio.get_running_loop()
		deadline = loop.time() + timeout
		while True:
			msg = await asyncio.wait_for(self.inbox.get(), max(0.0, deadline - loop.time()))
			if msg is None or msg_type is None or msg.get("type") == msg_type:
				return msg

	async def pair(self, channel_code, force_takeover=False):
		self.session_id = str(uuid.uuid4())
		await self.send("pair_request", {"channel_code": channel_code, "session_id": self.session_id,
						 "device_id": self.device_id, "device_name": self.device_name,
						 "force_takeover": force_takeover})

	async def offer(self, sdp, ice_restart=False, use_pweave=False):
		await self.send("sdp_offer", {"session_id": self.session_id, "sdp": sdp, "ice_restart": ice_restart,
					      "use_pweave": use_pweave})

	async def candidate(self, candidate, sdp_mid="0", sdp_mline_index=0):
		await self.send("ice_candidate", {"session_id": self.session_id, "candidate": candidate,
						  "sdp_mid": sdp_mid, "sdp_mline_index": sdp_mline_index})

	async def bond_candidates(self, endpoints):
		await self.send("bond_candidates", {"session_id": self.session_id, "endpoints": endpoints})

	async def unpair(self, reason="user"):
		await self.send("unpair", {"session_id": self.session_id, "reason": reason})


async def run_lines(args):
	phone = Phone(args.server, args.device_id, args.device_name)
	await phone.connect()
	out = sys.stdout

	def emit(obj):
		out.write(dumps(obj) + "\n")
		out.flush()

	emit({"event": "open"})

	async def pump():
		while True:
			msg = await phone.inbox.get()
			if msg is None:
				emit({"event": "closed"})
				return
			emit(msg)

	pumping = asyncio.create_task(pump())
	loop = asyncio.get_running_loop()
	reader = asyncio.StreamReader()
	await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
	while True:
		line = await reader.readline()
		if not line:
			break
		try:
			cmd = json.loads(line)
		except ValueError:
			continue
		name = cmd.get("cmd")
		if name == "quit":
			break
		if name == "pair":
			await phone.pair(cmd["channel_code"], bool(cmd.get("force_takeover", False)))
			emit({"event": "session", "session_id": phone.session_id})
		elif name == "offer":
			await phone.offer(cmd["sdp"], bool(cmd.get("ice_restart", False)), bool(cmd.get("use_pweave", False)))
		elif name == "candidate":
			await phone.candidate(cmd["candidate"], cmd.get("sdp_mid", "0"), int(cmd.get("sdp_mline_index", 0)))
		elif name == "bond_candidates":
			await phone.bond_candidates(cmd.get("endpoints", []))
		elif name == "unpair":
			await phone.unpair(cmd.get("reason", "user"))
		elif name == "raw":
			await phone.ws.send_str(cmd["text"])
	await phone.close()
	await pumping


def main():
	parser = argparse.ArgumentParser()
	parser.add_argument("--server", required=True)
	parser.add_argument("--device-id", default="phone-device-1")
	parser.add_argument("--device-name", default="Test Phone")
	asyncio.run(run_lines(parser.parse_args()))


if __name__ == "__main__":
	main()
