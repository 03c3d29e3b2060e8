"""The reply script of the loopback HTTP fakes: a JSON file mapping targets to
replies, which the test replaces whole (by a rename) at any moment."""
import json
import os
import threading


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
