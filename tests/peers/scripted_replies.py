"""The reply script of the loopback HTTP fakes: a JSON file mapping targets to
replies, which the test replaces whole (by a rename) at any moment."""
import json
import os
import threading
import time


class ReplyScript:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.cache = (None, {})

    def load(self):
        # Parsed again only when the file was replaced: a large script would
        # otherwise cost every request its parse.
        try:
            st = os.stat(self.path)
            stamp = (st.st_ino, st.st_mtime_ns, st.st_size)
            with self.lock:
                if self.cache[0] == stamp:
                    return self.cache[1]
            with open(self.path) as f:
                parsed = json.load(f)
            with self.lock:
                self.cache = (stamp, parsed)
            return parsed
        except (OSError, ValueError):
            return {}


def wait_and_read_body(reply):
    """Waits as the reply asks (stall: for ever) and answers its body bytes:
    body_file (a path), body_hex, size with fill (copies of one character), or body."""
    if reply.get("stall"):
        time.sleep(3600)
    if reply.get("delay"):
        time.sleep(float(reply["delay"]))
    if "body_file" in reply:
        with open(reply["body_file"], "rb") as f:
            return f.read()
    if "body_hex" in reply:
        return bytes.fromhex(reply["body_hex"])
    if "size" in reply:
        return reply.get("fill", "x").encode() * int(reply["size"])
    return reply.get("body", "").encode()
