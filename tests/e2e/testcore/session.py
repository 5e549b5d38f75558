"""The test Core's session endpoint: the WebSocket /api/ws.

Each connection: the challenge, the device's `auth` checked against the public key it registered
when it paired (DIR/paired.json), `ready` with the session token, a `result` for every `call`, and
whatever the test sends (`SessionEndpoints.send`, or `send_text` for a text as it is). Every message
in either direction is appended to DIR/session.jsonl as {"t": monotonic seconds, "session": n,
"in" | "out": message} ({"out_text": its length} for a text sent as it is), and so are the session's
events {"t", "session", "event": "open" (with the request's "host") | "auth" | "ready" | "closed" |
"violation" (with "what"), ...}. A client must mask every frame: an unmasked one is a violation,
answered with Close 1002 as a server must.

The WebSocket framing is written out here: it is small, and a library of our own choosing would
not show the device's client any less.
"""

import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import threading
import time

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

AUTH_LABEL = b"veltaro auth v1 /"
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

TEXT, BINARY, CLOSE, PING, PONG, CONTINUATION = 0x1, 0x2, 0x8, 0x9, 0xA, 0x0
KEEP_ALIVE = 30  # seconds of the Core's silence before it pings
NO_SESSION_WAIT = 10  # seconds a command waits for a session to send it to


class ConnectionEnded(Exception):
    pass


class ProtocolViolation(Exception):
    """The device broke a rule of the WebSocket protocol; the text says which."""


class WebSocket:
    """The server end of one WebSocket over an already upgraded TLS socket.

    One TLS connection must not be read and written at once from two threads, so both go through
    one lock, and reads wait at most a few milliseconds at a time to let a send through."""

    def __init__(self, sock):
        self.sock = sock
        self._lock = threading.Lock()
        self._buffer = bytearray()
        self.last_send = time.monotonic()
        sock.settimeout(0.005)

    def _read_exactly(self, n):
        while len(self._buffer) < n:
            with self._lock:
                try:
                    data = self.sock.recv(65536)
                except (socket.timeout, ssl.SSLWantReadError):
                    continue
            if not data:
                raise ConnectionEnded()
            self._buffer += data
        data = bytes(self._buffer[:n])
        del self._buffer[:n]
        return data

    def read_frame(self):
        """(opcode, payload) of the next whole message or control frame."""
        message_opcode, parts = None, []
        while True:
            first, second = self._read_exactly(2)
            fin, opcode = first & 0x80, first & 0x0F
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._read_exactly(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._read_exactly(8))[0]
            if not second & 0x80:
                raise ProtocolViolation("unmasked frame")
            mask = self._read_exactly(4)
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self._read_exactly(length)))
            if opcode >= 0x8:  # control frames stand alone, also between fragments
                return opcode, payload
            if opcode != CONTINUATION:
                message_opcode = opcode
            parts.append(payload)
            if fin:
                return message_opcode, b"".join(parts)

    def send_frame(self, opcode, payload=b""):
        header = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            header += bytes([n])
        elif n < 65536:
            header += bytes([126]) + struct.pack(">H", n)
        else:
            header += bytes([127]) + struct.pack(">Q", n)
        with self._lock:
            self.sock.settimeout(5)
            try:
                self.sock.sendall(header + payload)
            finally:
                self.sock.settimeout(0.005)
            self.last_send = time.monotonic()

    def drop(self):
        """Ends the connection without a Close frame."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def accept_value(key):
    return base64.b64encode(hashlib.sha1(key.encode("ascii") + WS_GUID).digest()).decode("ascii")


def auth_input(nonce, core_id, device_id):
    return AUTH_LABEL + nonce + core_id.encode("utf-8") + device_id.encode("utf-8")


class SessionEndpoints:
    def __init__(self, server, core_id, name, token):
        self._state_dir = server.state_dir
        self.core_id = core_id
        self.name = name
        self.token = token
        self._lock = threading.Lock()
        self._count = 0
        self._current = None  # (number, WebSocket) of the session that reached `ready`
        server.route("GET", "/api/ws", self._serve)
        threading.Thread(target=self._keep_alive, daemon=True).start()

    # What the tests do, from the control channel.

    def send(self, message):
        """Sends to the current session; False when there is none."""
        return self._send_current(json.dumps(message, ensure_ascii=False).encode("utf-8"), out=message)

    def send_text(self, text):
        """Sends `text` unchanged as one Text frame (a message no JSON library here would write)."""
        payload = text.encode("utf-8")
        return self._send_current(payload, out_text=len(payload))

    def _send_current(self, payload, **entry):
        # A command given while the device reconnects goes to the session it comes back with.
        deadline = time.monotonic() + NO_SESSION_WAIT
        while True:
            with self._lock:
                current = self._current
            if current is not None or time.monotonic() >= deadline:
                break
            time.sleep(0.01)
        if current is None:
            self._record(0, event="not-sent", **entry)
            return False
        number, ws = current
        self._record(number, **entry)
        try:
            ws.send_frame(TEXT, payload)
        except OSError:
            return False
        return True

    def forget_device(self):
        """From now on the registered device's key is another: its next `auth` fails."""
        path = os.path.join(self._state_dir, "paired.json")
        with open(path, encoding="utf-8") as f:
            device = json.load(f)
        other = Ed25519PrivateKey.generate().public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        device["publicKey"] = base64.b64encode(other).decode()
        with open(path, "w", encoding="utf-8") as f:
            json.dump(device, f)

    def drop(self):
        with self._lock:
            current = self._current
        if current is not None:
            current[1].drop()

    def close(self):
        with self._lock:
            current = self._current
        if current is not None:
            try:
                current[1].send_frame(CLOSE, struct.pack(">H", 1000))
            except OSError:
                pass

    def ping(self):
        with self._lock:
            current = self._current
        if current is not None:
            try:
                current[1].send_frame(PING, b"p")
            except OSError:
                pass

    # The connection.

    def _keep_alive(self):
        """Pings a session that has heard nothing for KEEP_ALIVE seconds, as a Core does: the device
        takes a minute without a frame for a Core that went away."""
        while True:
            time.sleep(1)
            with self._lock:
                current = self._current
            if current is not None and time.monotonic() - current[1].last_send >= KEEP_ALIVE:
                try:
                    current[1].send_frame(PING, b"k")
                except OSError:
                    pass

    def _record(self, number, **entry):
        line = json.dumps({"t": time.monotonic(), "session": number, **entry}, ensure_ascii=False)
        with self._lock, open(os.path.join(self._state_dir, "session.jsonl"), "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def _device_key(self, device_id):
        try:
            with open(os.path.join(self._state_dir, "paired.json"), encoding="utf-8") as f:
                device = json.load(f)
        except (OSError, ValueError):
            return None
        if device.get("deviceId") != device_id:
            return None
        return Ed25519PublicKey.from_public_bytes(base64.b64decode(device["publicKey"]))

    def _serve(self, request):
        handler = request.handler
        key = request.headers.get("Sec-WebSocket-Key")
        if request.headers.get("Upgrade", "").lower() != "websocket" or not key:
            handler.send_response(400)
            handler.send_header("Content-Length", "0")
            handler.end_headers()
            return None
        handler.send_response(101)
        handler.send_header("Upgrade", "websocket")
        handler.send_header("Connection", "Upgrade")
        handler.send_header("Sec-WebSocket-Accept", accept_value(key))
        handler.end_headers()
        handler.wfile.flush()
        # The device sends nothing before it has the answer above, so nothing waits in rfile.
        ws = WebSocket(handler.request)
        with self._lock:
            self._count += 1
            number = self._count
        self._record(number, event="open", host=request.headers.get("Host"))
        try:
            self._run(number, ws)
        except ProtocolViolation as violation:
            self._record(number, event="violation", what=str(violation))
            try:
                ws.send_frame(CLOSE, struct.pack(">H", 1002))
            except OSError:
                pass
        except (ConnectionEnded, OSError, ValueError):
            pass
        finally:
            with self._lock:
                if self._current is not None and self._current[0] == number:
                    self._current = None
            self._record(number, event="closed")
            ws.drop()
        return None

    def _send(self, number, ws, message):
        self._record(number, out=message)
        ws.send_frame(TEXT, json.dumps(message, ensure_ascii=False).encode("utf-8"))

    def _next_text(self, number, ws):
        while True:
            opcode, payload = ws.read_frame()
            if opcode == CLOSE:
                self._record(number, event="close-frame")
                ws.send_frame(CLOSE, payload[:2])
                raise ConnectionEnded()
            if opcode == PING:
                ws.send_frame(PONG, payload)
                continue
            if opcode == PONG:
                self._record(number, event="pong", payload=payload.decode("latin-1"))
                continue
            if opcode == TEXT:
                message = json.loads(payload.decode("utf-8"))
                self._record(number, **{"in": message})
                return message

    def _run(self, number, ws):
        nonce = os.urandom(32)
        self._send(number, ws, {"type": "challenge", "nonce": base64.b64encode(nonce).decode(), "coreId": self.core_id})
        auth = self._next_text(number, ws)
        device_id = auth.get("deviceId") if isinstance(auth, dict) else None
        public_key = self._device_key(device_id) if isinstance(device_id, str) else None
        ok = False
        if public_key is not None and auth.get("type") == "auth" and isinstance(auth.get("sig"), str):
            try:
                public_key.verify(base64.b64decode(auth["sig"], validate=True), auth_input(nonce, self.core_id, device_id))
                ok = True
            except (InvalidSignature, ValueError):
                ok = False
        self._record(number, event="auth", ok=ok)
        if not ok:
            self._send(number, ws, {"type": "error", "code": "auth", "message": "이 기기를 모르는 Core예요"})
            ws.send_frame(CLOSE, struct.pack(">H", 1008))
            return
        self._send(number, ws, {"type": "ready", "token": self.token, "coreName": self.name, "addresses": []})
        with self._lock:
            self._current = (number, ws)
        self._record(number, event="ready")
        while True:
            message = self._next_text(number, ws)
            if isinstance(message, dict) and message.get("type") == "call":
                reply = {"type": "result", "id": message.get("id")}
                if message.get("method") == "renderer_attach":
                    reply["ok"] = {"zoneId": "zone-%d" % number}
                else:
                    reply["error"] = "모르는 호출이에요"
                self._send(number, ws, reply)
