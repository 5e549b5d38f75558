"""A stand-in Core for the end-to-end tests.

usage: test_core.py --state DIR [--mode MODE] [--code CODE] [--core-id ID] [--name NAME] [--token T]

Makes its certificates in DIR, listens on 127.0.0.1 and prints one JSON line:
{"port": P, "fingerprints": [first connection's, later connections']}. It serves until its
standard input closes, so it never outlives the test that started it. Requests are appended to
DIR/requests.jsonl, a completed pairing to DIR/paired.json; DIR/audio.json says what
/api/audio serves (testcore/audio.py); the session /api/ws records to DIR/session.jsonl
(testcore/session.py).

Each line on standard input is one JSON command for the current session:
{"op": "send", "message": {...}}, {"op": "send_text", "text": "..."} (sent as it is), {"op": "ping"}, {"op": "close"} (a Close frame),
{"op": "drop"} (the connection ends without one) or {"op": "forget"} (the paired device's key is
replaced by another, so its signature no longer holds).
"""

import argparse
import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from testcore.audio import AudioEndpoints  # noqa: E402
from testcore.certs import make_certificate  # noqa: E402
from testcore.pairing import PAIRING_MODES, PairingEndpoints  # noqa: E402
from testcore.server import CoreServer  # noqa: E402
from testcore.session import SessionEndpoints  # noqa: E402

# Modes that are not about pairing.
OTHER_MODES = {
    "cert-change",  # every connection after the first presents another certificate
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", required=True)
    parser.add_argument("--mode", default="normal", choices=sorted(PAIRING_MODES | OTHER_MODES))
    parser.add_argument("--code", default="123456")
    parser.add_argument("--core-id", default="core-7f3a")
    parser.add_argument("--name", default="거실 Core")
    parser.add_argument("--token", default="session-token-5f0c1d")
    args = parser.parse_args()

    certificates = [make_certificate(args.state, "core")]
    if args.mode == "cert-change":
        certificates.append(make_certificate(args.state, "other"))
    server = CoreServer(certificates, args.state)

    def on_paired(device):
        with open(os.path.join(args.state, "paired.json"), "w", encoding="utf-8") as f:
            json.dump(device, f, ensure_ascii=False)

    pairing_mode = args.mode if args.mode in PAIRING_MODES else "normal"
    PairingEndpoints(server, pairing_mode, args.code, args.core_id, args.name, on_paired)
    AudioEndpoints(server, args.token)
    session = SessionEndpoints(server, args.core_id, args.name, args.token)

    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.port, "fingerprints": [c.fingerprint for c in certificates]}), flush=True)
    for line in sys.stdin:  # until the test closes our input or ends
        command = json.loads(line)
        op = command.get("op")
        if op == "send":
            session.send(command["message"])
        elif op == "send_text":
            session.send_text(command["text"])
        elif op == "ping":
            session.ping()
        elif op == "close":
            session.close()
        elif op == "drop":
            session.drop()
        elif op == "forget":
            session.forget_device()
    server.shutdown()


if __name__ == "__main__":
    main()
