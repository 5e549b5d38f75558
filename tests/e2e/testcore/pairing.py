"""The Core's side of the pairing exchange: SPAKE2 in the second role and the confirmation tags.

An implementation independent of the program's own: SPAKE2 comes from python3-spake2 and the
tags from the standard library's hmac.
"""

import base64
import hashlib
import hmac
import json
import struct

from spake2 import SPAKE2_B

from .server import Reply

DEVICE_IDENTITY = b"veltaro pairing v1 / device"
CORE_IDENTITY = b"veltaro pairing v1 / core"
DEVICE_TAG_LABEL = b"veltaro pairing v1 / device tag"
CORE_TAG_LABEL = b"veltaro pairing v1 / core tag"


def hmac_parts(key, label, parts):
    message = b"".join(struct.pack(">I", len(item)) + item for item in [label, *parts])
    return hmac.new(key, message, hashlib.sha256).digest()


class CoreSide:
    """One exchange as the Core runs it: its message first, then the answer to the device's."""

    def __init__(self, code, entropy=None):
        options = {} if entropy is None else {"entropy_f": entropy}
        self._spake = SPAKE2_B(code.encode("ascii"), idA=DEVICE_IDENTITY, idB=CORE_IDENTITY, **options)
        self.message = self._spake.start()
        self.key = None
        self.device_message = None
        self.binding = None

    def answer(self, device_message, fingerprint):
        """The Core's tag over the fingerprint it presented. Raises for a message it cannot use."""
        self.key = self._spake.finish(device_message)
        self.device_message = device_message
        self.binding = fingerprint.encode("utf-8")
        return hmac_parts(self.key, CORE_TAG_LABEL, [self.binding, device_message, self.message])

    def expected_device_tag(self, device_id, name, kind, public_key):
        parts = [self.binding, self.device_message, self.message,
                 device_id.encode("utf-8"), name.encode("utf-8"), kind.encode("utf-8"), public_key]
        return hmac_parts(self.key, DEVICE_TAG_LABEL, parts)

    def device_tag_matches(self, tag, device_id, name, kind, public_key):
        return hmac.compare_digest(tag, self.expected_device_tag(device_id, name, kind, public_key))


# How the pairing endpoints misbehave, for the failure cases of the tests.
PAIRING_MODES = {
    "normal",            # a Core that pairs
    "no-session",        # start reply without `session`
    "start-409",         # start refused with an `error` text
    "start-500-empty",   # start refused with an empty body
    "start-no-b",        # start reply without `b`
    "start-short-b",     # `b` of 32 bytes
    "start-bad-base64",  # `b` that is no padded base64
    "start-deep-session",  # `session` nested 100,000 arrays deep (400 KB)
    "finish-500-empty",  # finish refused with an empty body
    "finish-no-core-id", # finish reply 200 with an empty object
}

START_CONFLICT_TEXT = "다른 기기가 연결하는 중이에요"
DEVICE_TAG_REFUSED_TEXT = "기기 확인 값이 맞지 않아요"


class PairingEndpoints:
    """/api/pair/code/start and /api/pair/code/finish of a Core showing `code`."""

    def __init__(self, server, mode, code, core_id, name, on_paired):
        self.server = server
        self.mode = mode
        self.code = code
        self.core_id = core_id
        self.name = name
        self.on_paired = on_paired
        self._exchanges = {}
        self._count = 0
        server.route("POST", "/api/pair/code/start", self.start)
        server.route("POST", "/api/pair/code/finish", self.finish)

    def _fingerprint(self, request):
        certificates = self.server.certificates
        return certificates[min(request.connection_number, len(certificates) - 1)].fingerprint

    def start(self, request):
        if self.mode == "start-409":
            return Reply(409, {"error": START_CONFLICT_TEXT})
        if self.mode == "start-500-empty":
            return Reply(500)
        core = CoreSide(self.code)
        tag = core.answer(base64.b64decode(request.json()["a"], validate=True), self._fingerprint(request))
        self._count += 1
        session = {"id": self._count, "nonce": "n%d" % self._count}
        self._exchanges[self._count] = core
        reply = {"b": base64.b64encode(core.message).decode(), "tag": base64.b64encode(tag).decode(),
                 "session": session, "expires": 300}
        if self.mode == "no-session":
            del reply["session"]
        elif self.mode == "start-no-b":
            del reply["b"]
        elif self.mode == "start-short-b":
            reply["b"] = base64.b64encode(core.message[:32]).decode()
        elif self.mode == "start-bad-base64":
            reply["b"] = reply["b"][:-1]
        elif self.mode == "start-deep-session":
            # Written by hand: json.dumps recurses per level too.
            reply["session"] = None
            text = json.dumps(reply).replace('"session": null', '"session": ' + "[" * 100000 + "]" * 100000)
            return Reply(200, text.encode("utf-8"))
        return Reply(200, reply)

    def finish(self, request):
        body = request.json()
        session = body.get("session")
        if self.mode == "no-session":
            core = self._exchanges.get(self._count)
        else:
            core = self._exchanges.get(session.get("id")) if isinstance(session, dict) else None
        public_key = base64.b64decode(body["publicKey"], validate=True)
        tag = base64.b64decode(body["tag"], validate=True)
        if core is None or not core.device_tag_matches(tag, body["deviceId"], body["name"], body["kind"], public_key):
            return Reply(403, {"error": DEVICE_TAG_REFUSED_TEXT})
        self.on_paired({"deviceId": body["deviceId"], "name": body["name"], "kind": body["kind"],
                        "publicKey": body["publicKey"]})
        if self.mode == "finish-500-empty":
            return Reply(500)
        if self.mode == "finish-no-core-id":
            return Reply(200, {})
        return Reply(200, {"coreId": self.core_id, "name": self.name, "pairedAt": 1700000000})
