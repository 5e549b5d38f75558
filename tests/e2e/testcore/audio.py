"""The test Core's audio endpoint: GET /api/audio/{id}?t={token}.

What each track id gets is read from DIR/audio.json at every request (the tests rewrite it):
{"token": the session token the request must carry,
 "tracks": {id: {"file": path of the bytes to serve,
                 "framing": "length" (default) | "chunked" | "close",
                 "status": 200 (default; any other status is sent with a short JSON body),
                 "stall_head": true to send nothing at all, not even the head, and hold the
                               connection until the client goes away,
                 "head_trickle": seconds between the bytes of the reply head, sent one at a
                                 time (a slow Core whose every piece still comes in time),
                 "content_type": the Content-Type header (absent: none),
                 "length": the Content-Length to announce (default: the file's size),
                 "send": how many body bytes to send before closing (default: all),
                 "stall_after": after this many body bytes, send nothing more and hold the
                                connection until the client goes away,
                 "abort_after": after this many body bytes, reset the connection (no clean end),
                 "rate": body bytes per second at most (default: as fast as the network takes),
                 "loop": true for a live stream: the file again and again until the client leaves,
                 "chunk": bytes per chunk or write (default 16384)}}}
An unknown id gets 404, a wrong token 403; without "token" the session token is the one wanted.
Every request is appended to DIR/audio.jsonl when its body starts ({"t", "id", "event": "start"})
and when it ends ({"t", "id", "event": "end", "sent": body bytes, "how": "complete" | "truncated" |
"aborted" | "client-left"}).
"""

import json
import os
import socket
import struct
import threading
import time
from urllib.parse import parse_qs, unquote, urlsplit

PREFIX = "/api/audio/"


class AudioEndpoints:
    def __init__(self, server, token):
        self._state_dir = server.state_dir
        self._token = token
        self._lock = threading.Lock()
        server.route_prefix("GET", PREFIX, self._serve)

    def _record(self, track_id, **entry):
        line = json.dumps({"t": time.monotonic(), "id": track_id, **entry}, ensure_ascii=False)
        with self._lock, open(os.path.join(self._state_dir, "audio.jsonl"), "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def _config(self):
        try:
            with open(os.path.join(self._state_dir, "audio.json"), encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def _serve(self, request):
        config = self._config()
        url = urlsplit(request.path)
        track_id = unquote(url.path[len(PREFIX):])
        token = parse_qs(url.query).get("t", [""])[0]
        handler = request.handler
        track = config.get("tracks", {}).get(track_id)
        if token != config.get("token", self._token):
            return _short(handler, 403)
        if track is None:
            return _short(handler, 404)
        status = track.get("status", 200)
        if status != 200:
            return _short(handler, status)
        if track.get("stall_head"):
            _hold(handler)
            return None
        with open(track["file"], "rb") as f:
            body = f.read()
        loop = track.get("loop", False)
        send = float("inf") if loop else track.get("send", len(body))
        framing = track.get("framing", "length")
        chunk = track.get("chunk", 16384)
        rate = track.get("rate")
        if rate:
            chunk = max(1, min(chunk, int(rate) // 50))  # smooth at 50 writes a second
        stall_after = track.get("stall_after")
        abort_after = track.get("abort_after")

        handler.send_response(200)
        if "content_type" in track:
            handler.send_header("Content-Type", track["content_type"])
        if framing == "length":
            handler.send_header("Content-Length", str(track.get("length", len(body))))
        elif framing == "chunked":
            handler.send_header("Transfer-Encoding", "chunked")
        handler.send_header("Connection", "close")
        out = handler.wfile
        if "head_trickle" in track:
            if not _trickle_head(handler, track["head_trickle"]):
                self._record(track_id, event="end", sent=0, how="client-left")
                return None
        else:
            handler.end_headers()
        out.flush()
        self._record(track_id, event="start")
        begun = time.monotonic()
        sent = 0
        how = "complete"
        try:
            while sent < send:
                if stall_after is not None and sent >= stall_after:
                    how = _hold(handler)
                    break
                if abort_after is not None and sent >= abort_after:
                    _abort(handler)
                    how = "aborted"
                    break
                limit = min(send, sent + chunk)
                for edge in (stall_after, abort_after):
                    if edge is not None and edge > sent:
                        limit = min(limit, edge)
                start = sent % len(body)
                piece = body[start:start + int(limit - sent)]
                if framing == "chunked":
                    out.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                else:
                    out.write(piece)
                out.flush()
                sent += len(piece)
                if rate:
                    wait = begun + sent / rate - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
            if how == "complete":
                if sent < len(body):
                    how = "truncated"
                elif framing == "chunked":
                    out.write(b"0\r\n\r\n")
            out.flush()
        except OSError:
            how = "client-left"
        self._record(track_id, event="end", sent=sent, how=how)
        return None


def _short(handler, status):
    body = json.dumps({"error": "audio %d" % status}).encode("utf-8")
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(body)))
    handler.send_header("Connection", "close")
    handler.end_headers()
    handler.wfile.write(body)
    return None


def _trickle_head(handler, pause):
    """Sends the head gathered so far one byte at a time; False when the client left meanwhile."""
    handler._headers_buffer.append(b"\r\n")
    head = b"".join(handler._headers_buffer)
    handler._headers_buffer = []
    try:
        for i in range(len(head)):
            handler.wfile.write(head[i:i + 1])
            handler.wfile.flush()
            time.sleep(pause)
    except OSError:
        return False
    return True


def _hold(handler):
    """Keeps the connection open without sending until the client closes it (or a minute passes)."""
    handler.wfile.flush()
    handler.request.settimeout(60)
    end = time.monotonic() + 60
    try:
        while time.monotonic() < end and handler.request.recv(1):
            pass
    except OSError:
        pass
    return "client-left" if time.monotonic() < end else "stalled"


def _abort(handler):
    """Resets the TCP connection: the client sees it fail, not end."""
    handler.wfile.flush()
    sock = handler.request
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()
    handler.rfile = None  # nothing left to finish on this connection
