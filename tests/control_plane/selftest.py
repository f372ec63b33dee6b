#!/usr/bin/python3
"""Checks the control-plane stand-in and the phone fixture against each other: bearer check and
401 on the signaling upgrade, token rotation, and a whole pairing relayed by channel code between
a receiver (played here by a bare WebSocket) and the phone fixture."""

import asyncio
import json
import os
import subprocess
import sys
import unittest

import aiohttp

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from phone import Phone  # noqa: E402


class Fixture:
	def __init__(self):
		self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "control_plane.py")],
					     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
		line = self.proc.stdout.readline().decode()
		assert line.startswith("PORT "), line
		self.url = f"http://127.0.0.1:{int(line.split()[1])}"

	def stop(self):
		self.proc.terminate()
		self.proc.wait(timeout=10)
		self.proc.stdin.close()
		self.proc.stdout.close()

	async def wait_source(self, http, code, timeout=10.0):
		loop = asyncio.get_running_loop()
		deadline = loop.time() + timeout
		while loop.time() < deadline:
			async with http.get(self.url + "/_test/state") as r:
				if code in (await r.json())["sources"]:
					return
			await asyncio.sleep(0.02)
		raise AssertionError("source " + code + " never registered")


def dumps(obj):
	return json.dumps(obj, separators=(",", ":"), sort_keys=True)


async def recv_json(ws, timeout=10.0):
	msg = await asyncio.wait_for(ws.receive(), timeout)
	assert msg.type == aiohttp.WSMsgType.TEXT, msg
	return json.loads(msg.data)


class ControlPlaneTest(unittest.TestCase):
	def setUp(self):
		self.fx = Fixture()

	def tearDown(self):
		self.fx.stop()

	def test_receiver_upgrade_needs_valid_bearer(self):
		async def run():
			async with aiohttp.ClientSession() as http:
				path = "/ws/signal?role=receiver&receiver_instance_id=norvane-inst-x"
				with self.assertRaises(aiohttp.WSServerHandshakeError) as err:
					await http.ws_connect(self.fx.url + path)
				self.assertEqual(err.exception.status, 401)
				async with http.post(self.fx.url + "/_test/issue_tokens") as r:
					tokens = await r.json()
				ws = await http.ws_connect(self.fx.url + path,
							   headers={"Authorization": "Bearer " + tokens["access_token"]})
				await ws.close()
				# Rotation: the old refresh token works once, then 401.
				body = dumps({"refresh_token": tokens["refresh_token"]})
				async with http.post(self.fx.url + "/api/v1/auth/refresh", data=body) as r:
					self.assertEqual(r.status, 200)
					fresh = await r.json()
				self.assertNotEqual(fresh["access_token"], tokens["access_token"])
				async with http.post(self.fx.url + "/api/v1/auth/refresh", data=body) as r:
					self.assertEqual(r.status, 401)
		asyncio.run(run())

	def test_pairing_is_relayed_by_channel_code(self):
		async def run():
			async with aiohttp.ClientSession() as http:
				async with http.post(self.fx.url + "/_test/issue_tokens") as r:
					tokens = await r.json()
				rx = await http.ws_connect(self.fx.url + "/ws/signal?role=receiver&receiver_instance_id=i1",
							   headers={"Authorization": "Bearer " + tokens["access_token"]})
				await rx.send_str(dumps({"type": "register_source", "req_id": "r1", "payload": {
					"source_uuid": "src-1", "channel_code": "CAM-ABCD-EF", "receiver_instance_id": "i1"}}))
				await self.fx.wait_source(http, "CAM-ABCD-EF")
				phone = Phone(self.fx.url, "dev-9", "Pixel Test")
				await phone.connect()
				# Unknown code: refused by the control plane itself.
				await phone.pair("CAM-ZZZZ-ZZ")
				reject = await phone.recv("pair_reject")
				self.assertEqual(reject["payload"]["status_code"], 404)

				await phone.pair("CAM-ABCD-EF", force_takeover=True)
				req = await recv_json(rx)
				self.assertEqual(req["type"], "pair_request")
				self.assertEqual(req["payload"], {"source_uuid": "src-1", "session_id": phone.session_id,
								  "device_id": "dev-9", "device_name": "Pixel Test",
								  "force_takeover": True})
				sid = phone.session_id
				await rx.send_str(dumps({"type": "pair_accept", "req_id": "r2", "payload": {
					"session_id": sid, "source_uuid": "src-1", "device_id": "dev-9"}}))
				accept = await phone.recv()
				self.assertEqual(accept["type"], "pair_accept")

				await phone.offer("v=0 offer", use_pweave=True)
				offer = await recv_json(rx)
				self.assertEqual((offer["type"], offer["payload"]["sdp"], offer["payload"]["use_pweave"],
						  offer["payload"]["source_uuid"]), ("sdp_offer", "v=0 offer", True, "src-1"))
				await rx.send_str(dumps({"type": "sdp_answer", "req_id": "r3", "payload": {
					"session_id": sid, "source_uuid": "src-1", "sdp": "v=0 answer"}}))
				answer = await phone.recv()
				self.assertEqual((answer["type"], answer["payload"]["sdp"]), ("sdp_answer", "v=0 answer"))

				await phone.candidate("candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0)
				cand = await recv_json(rx)
				self.assertEqual((cand["type"], cand["payload"]["sdp_mline_index"]), ("ice_candidate", 0))
				await rx.send_str(dumps({"type": "ice_candidate", "req_id": "r4", "payload": {
					"session_id": sid, "source_uuid": "src-1", "candidate": "candidate:2",
					"sdp_mid": "0", "sdp_mline_index": 0}}))
				self.assertEqual((await phone.recv())["payload"]["candidate"], "candidate:2")

				await phone.bond_candidates([{"kind": "lan", "ip": "10.0.0.2", "port": 50000}])
				bond = await recv_json(rx)
				self.assertEqual(bond["payload"]["endpoints"][0]["port"], 50000)

				await phone.unpair("done")
				unpair = await recv_json(rx)
				self.assertEqual((unpair["type"], unpair["payload"]["reason"]), ("unpair", "done"))

				# A new session, then the phone vanishes: the receiver hears peer_signaling_offline.
				await phone.pair("CAM-ABCD-EF")
				self.assertEqual((await recv_json(rx))["type"], "pair_request")
				await phone.close()
				offline = await recv_json(rx)
				self.assertEqual(offline["type"], "peer_signaling_offline")
				self.assertEqual(offline["payload"]["source_uuid"], "src-1")
				await rx.close()
		asyncio.run(run())

	def test_phone_line_protocol(self):
		async def run():
			async with aiohttp.ClientSession() as http:
				async with http.post(self.fx.url + "/_test/issue_tokens") as r:
					tokens = await r.json()
				rx = await http.ws_connect(self.fx.url + "/ws/signal?role=receiver&receiver_instance_id=i2",
							   headers={"Authorization": "Bearer " + tokens["access_token"]})
				await rx.send_str(dumps({"type": "register_source", "req_id": "r1", "payload": {
					"source_uuid": "src-2", "channel_code": "CAM-QQQQ-22", "receiver_instance_id": "i2"}}))
				proc = await asyncio.create_subprocess_exec(
					"/usr/bin/python3", os.path.join(HERE, "phone.py"), "--server", self.fx.url,
					stdin=subprocess.PIPE, stdout=subprocess.PIPE)
				line = json.loads(await asyncio.wait_for(proc.stdout.readline(), 10))
				self.assertEqual(line, {"event": "open"})
				await self.fx.wait_source(http, "CAM-QQQQ-22")
				proc.stdin.write(b'{"cmd":"pair","channel_code":"CAM-QQQQ-22"}\n')
				await proc.stdin.drain()
				session = json.loads(await asyncio.wait_for(proc.stdout.readline(), 10))
				req = await recv_json(rx)
				self.assertEqual(req["payload"]["session_id"], session["session_id"])
				await rx.send_str(dumps({"type": "pair_reject", "req_id": "r2", "payload": {
					"session_id": session["session_id"], "source_uuid": "src-2", "status_code": 409}}))
				reject = json.loads(await asyncio.wait_for(proc.stdout.readline(), 10))
				self.assertEqual(reject["type"], "pair_reject")
				proc.stdin.write(b'{"cmd":"quit"}\n')
				await proc.stdin.drain()
				await asyncio.wait_for(proc.wait(), 10)
				await rx.close()
		asyncio.run(run())


if __name__ == "__main__":
	unittest.main()
