"""The input flood a hostile viewer sends on the channel "input", shared by
the aiortc viewer (which sends it) and the judge (which knows what a helper
that logs every message raw would have written for it).

Five kinds of message, in turn: an event whose type ends in a forged log
line, one with two 16 KiB fields, one whose type forges a line after a
carriage return and whose event is 16 KiB, a 16 KiB number where an integer
belongs (its decoding error quotes the number), and text that is not JSON
because a raw line feed sits inside a string.
"""

import json

FORGED = "\n1999/01/01 00:00:00.000000 Helper exiting with code 0"
BIG = 16 * 1024
KINDS = 5
UNDECODABLE_KINDS = (3, 4)
LOG_PREFIX = len("2026/01/01 00:00:00.000000 ")
NUMBER_ERROR = "json: cannot unmarshal number %s into field InputEvent.button of type int64"
# The JSON decoder's words for a raw line feed inside a string, near enough:
# next to the 16 KiB fields they hardly count.
LINE_FEED_ERROR = ("syntax error while parsing value - invalid string: control character U+000A (LF) must be "
                   "escaped to \\u000A or \\n; last read: '\"mouse<U+000A>'")


def message(i):
    kind = i % KINDS
    if kind == 0:
        return json.dumps({"type": "mouse" + FORGED, "event": "move"})
    if kind == 1:
        return json.dumps({"type": "k" * BIG, "event": "e" * BIG})
    if kind == 2:
        return json.dumps({"type": "key\r" + FORGED, "event": "x" * BIG})
    if kind == 3:
        return '{"type":"mouse","button":' + "9" * BIG + "}"
    return '{"type":"mouse' + FORGED + '"}'


def undecodable(i):
    return i % KINDS in UNDECODABLE_KINDS


def raw_log_bytes(i):
    """What a helper that writes every message as it came (one line each,
    fields raw) logs for message i."""
    kind = i % KINDS
    if kind in UNDECODABLE_KINDS:
        error = NUMBER_ERROR % ("9" * BIG) if kind == 3 else LINE_FEED_ERROR
        text = "Failed to unmarshal input event: " + error
    else:
        event = json.loads(message(i))
        text = "[WebRTCHandler] Input: type=%s, event=%s" % (event["type"], event["event"])
    return LOG_PREFIX + len(text.encode()) + 1
