"""Plays the Core's role once for the library tests.

usage: spake2_peer.py CODE DEVICE_MESSAGE_HEX FINGERPRINT DEVICE_ID NAME KIND PUBLIC_KEY_HEX
Prints one JSON object: the Core's message, its tag, the key and the device tag it expects (hex).
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from testcore.pairing import CoreSide  # noqa: E402


def main(code, device_message, fingerprint, device_id, name, kind, public_key):
    core = CoreSide(code)
    tag = core.answer(bytes.fromhex(device_message), fingerprint)
    device_tag = core.expected_device_tag(device_id, name, kind, bytes.fromhex(public_key))
    print(json.dumps({"message": core.message.hex(), "tag": tag.hex(), "key": core.key.hex(),
                      "device_tag": device_tag.hex()}))


if __name__ == "__main__":
    main(*sys.argv[1:])
