"""A stand-in Core for the end-to-end tests.

usage: test_core.py --state DIR [--mode MODE] [--code CODE] [--core-id ID] [--name NAME]

Makes its certificates in DIR, listens on 127.0.0.1 and prints one JSON line:
{"port": P, "fingerprints": [first connection's, later connections']}. It serves until its
standard input closes, so it never outlives the test that started it. Requests are appended to
DIR/requests.jsonl, a completed pairing to DIR/paired.json; DIR/audio.json says what
/api/audio serves (testcore/audio.py).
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
    AudioEndpoints(server)

    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.port, "fingerprints": [c.fingerprint for c in certificates]}), flush=True)
    sys.stdin.read()  # until the test closes our input or ends
    server.shutdown()


if __name__ == "__main__":
    main()
