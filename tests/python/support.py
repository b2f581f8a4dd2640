"""Small helpers shared by the tessello module tests."""

import os
import subprocess
import sys
import threading
import time

import numpy as np


def one_hot(dim, i):
    v = np.zeros(dim, dtype=np.float32)
    v[i] = 1.0
    return v


def stored_components(coll, dim):
    """The stored vector of the only record of a `dot` collection.

    A dot product with a one-hot query is the component itself, exactly, so
    the scores of `dim` searches read the stored floats back bit for bit.
    """
    values = []
    for i in range(dim):
        hits = coll.search(one_hot(dim, i), 1)
        assert len(hits) == 1
        values.append(hits[0].score)
    return np.array(values, dtype=np.float64)


def write_slot(db_dir, name, slot, vector):
    """Writes `vector` as float32 into a slot of collection `name`'s
    "vectors.bin" in the closed database at `db_dir`, as a file written
    before NaN and infinity were refused may hold it."""
    data = np.asarray(vector, dtype=np.float32).tobytes()
    path = os.path.join(db_dir, "collections", name, "vectors.bin")
    with open(path, "r+b") as f:
        f.seek(64 + slot * len(data))
        f.write(data)


def run_python(code, timeout=60, cwd=None):
    """Run `code` in a fresh interpreter that can import tessello, in the
    working directory `cwd` (this one when None)."""
    import tessello

    build_dir = os.path.dirname(os.path.abspath(tessello.__file__))
    env = dict(os.environ, TESSELLO_PYTHON_PATH=build_dir)
    prelude = f"import sys\nsys.path.insert(0, {build_dir!r})\n"
    return subprocess.run(
        [sys.executable, "-c", prelude + code],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
        cwd=cwd,
    )


class Ticker:
    """A Python thread that notes the time as it runs, and so only while it
    holds the interpreter lock: after each sleep of `pause` seconds, or with
    no pause every 100 turns of a busy loop."""

    def __init__(self, pause=None):
        self.pause = pause
        self.stamps = []
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        clock = time.perf_counter
        stamps = self.stamps
        if self.pause is not None:
            while not self.stop:
                stamps.append(clock())
                time.sleep(self.pause)
            return
        n = 0
        while not self.stop:
            n += 1
            if n % 100 == 0:
                stamps.append(clock())

    def __enter__(self):
        self.thread.start()
        while not self.stamps:
            time.sleep(0.001)
        return self

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()

    def progressed_within(self, start, end):
        """Whether the thread ran in the middle half of [start, end]."""
        quarter = (end - start) / 4
        lo, hi = start + quarter, end - quarter
        return any(lo <= s <= hi for s in self.stamps)

    def longest_stall(self, start, end):
        """The longest stretch of [start, end] without a stamp."""
        inside = [s for s in self.stamps if start < s < end]
        edges = [start] + inside + [end]
        return max(b - a for a, b in zip(edges, edges[1:]))
