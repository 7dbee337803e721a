#!/usr/bin/python3
"""An independent implementation of the authenticated signaling envelope,
written only with Python's standard library (json, hmac, hashlib).

Wire form (compact JSON, keys in this order):
  {"MessageWithTime":"{\"Timestamp\":\"<microseconds>\",\"Message\":\"<text>\"}",
   "MAC":"<HMAC-SHA256 of MessageWithTime keyed with the PSK, lower-case hex>"}

Importable (seal, open_envelope) by test endpoints, and usable from a shell:
  envelope_reference.py seal PSK_HEX MESSAGE_HEX [TIMESTAMP]   -> envelope on stdout
  envelope_reference.py open PSK_HEX ENVELOPE_HEX [NOW [TOLERANCE]]
                                      -> Timestamp and Message, hex, one a line
Arguments are hex-encoded UTF-8 so that any text passes a command line.
"""
import hashlib
import hmac
import json
import sys
import time


def _dumps(pairs):
    # ensure_ascii=False keeps non-ASCII as UTF-8 and escapes exactly \" \\
    # \b \f \n \r \t and \u00xx for the other control characters.
    return json.dumps(dict(pairs), ensure_ascii=False, separators=(",", ":"))


def _strict_pairs(pairs):
    seen = {}
    for key, value in pairs:
        if key in ("Timestamp", "Message", "MessageWithTime", "MAC") and key in seen:
            raise ValueError("duplicate field " + key)
        seen[key] = value
    return seen


def _two_strings(text, first, second):
    value = json.loads(text, object_pairs_hook=_strict_pairs)
    if isinstance(value, list):
        if len(value) != 2:
            raise ValueError("array of %d elements" % len(value))
        a, b = value
    elif isinstance(value, dict):
        a, b = value[first], value[second]
    else:
        raise ValueError("not an object or array")
    if not isinstance(a, str) or not isinstance(b, str):
        raise ValueError("values must be strings")
    return a, b


def now_micros():
    return time.time_ns() // 1000


def mac_hex(psk, text):
    return hmac.new(psk.encode("utf-8"), text.encode("utf-8"), hashlib.sha256).hexdigest()


def seal(psk, message, timestamp=None):
    """The envelope text for message, keyed with psk, stamped now unless given."""
    stamp = str(now_micros() if timestamp is None else timestamp)
    message_with_time = _dumps([("Timestamp", stamp), ("Message", message)])
    return _dumps([("MessageWithTime", message_with_time), ("MAC", mac_hex(psk, message_with_time))])


def open_envelope(text, psk, now=None, tolerance_s=30):
    """(Timestamp, Message) of a valid envelope; raises ValueError otherwise."""
    message_with_time, mac = _two_strings(text, "MessageWithTime", "MAC")
    received = bytes.fromhex(mac)  # refuses odd lengths and non-hex characters
    expected = hmac.new(psk.encode("utf-8"), message_with_time.encode("utf-8"), hashlib.sha256).digest()
    if not hmac.compare_digest(received, expected):
        raise ValueError("MAC mismatch")
    timestamp, message = _two_strings(message_with_time, "Timestamp", "Message")
    clock = now_micros() if now is None else now
    if abs(int(timestamp) - clock) >= tolerance_s * 1_000_000:
        raise ValueError("MessageTooOldOrTooNewError")
    return timestamp, message


def _text(hex_arg):
    return bytes.fromhex(hex_arg).decode("utf-8")


def main(argv):
    if len(argv) >= 4 and argv[1] == "seal":
        stamp = int(argv[4]) if len(argv) > 4 else None
        sys.stdout.buffer.write(seal(_text(argv[2]), _text(argv[3]), stamp).encode("utf-8"))
        return 0
    if len(argv) >= 4 and argv[1] == "open":
        now = int(argv[4]) if len(argv) > 4 else None
        tolerance = int(argv[5]) if len(argv) > 5 else 30
        try:
            timestamp, message = open_envelope(_text(argv[3]), _text(argv[2]), now, tolerance)
        except (ValueError, KeyError) as error:
            print("refused: %s" % error, file=sys.stderr)
            return 1
        print(timestamp.encode("utf-8").hex())
        print(message.encode("utf-8").hex())
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
