"""Under an address-space limit (RLIMIT_AS, as shared compute nodes set it),
a process keeps many collections open and a large one keeps growing.

Each case runs in a child interpreter whose limit is set before numpy and
tessello are imported, so the test runner itself is never limited.
"""

import os

import pytest

from support import run_python

UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")
pytestmark = pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's own mappings take the address space")

LIMIT = 2 << 30


def run_limited(code, timeout):
    proc = run_python(
        f"import resource\nresource.setrlimit(resource.RLIMIT_AS, ({LIMIT}, {LIMIT}))\n" + code, timeout=timeout
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout.split()


def test_every_call_on_64_open_collections_succeeds(tmp_path):
    out = run_limited(
        f"""
import numpy as np, tessello
DIM = 64
db = tessello.Tessello({str(tmp_path / "db")!r})
colls = [db.collection(f"c{{i}}", DIM, "l2") for i in range(64)]
rng = np.random.default_rng(7)
for i, c in enumerate(colls):
    v = rng.standard_normal(DIM, dtype=np.float32)
    c.add(v, {{"i": i}}, id="x")
    c.add_batch(rng.standard_normal((10, DIM), dtype=np.float32), [{{}}] * 10)
    hits = c.search(v, 5)
    assert hits[0].id == "x" and len(hits) == 5, hits
    assert c.get("x") is not None
    assert c.delete("x")
    assert c.get("x") is None and len(c) == 10
    c.sync()
db.sync()
print(len(db.collections()))
""",
        timeout=120,
    )
    assert out == ["64"]


def test_a_collection_grows_to_a_million_records(tmp_path):
    # 1,000,000 x 128 in batches of 100,000: "meta.redb" ends larger than
    # four times the 16 MiB map a new store opens with, so its map has
    # doubled at least three times, while the vector file reaches 512 MB in
    # the same 2 GiB. Everything is read back after the database is reopened.
    out = run_limited(
        f"""
import os, numpy as np, tessello
PATH = {str(tmp_path / "db")!r}
N, STEP, DIM = 1_000_000, 100_000, 128

def chunk(start):
    return np.random.default_rng(start).standard_normal((STEP, DIM), dtype=np.float32)

db = tessello.Tessello(PATH)
c = db.collection("big", DIM, "l2")
for start in range(0, N, STEP):
    rows = range(start, start + STEP)
    c.add_batch(chunk(start), [{{"i": i}} for i in rows], ids=[f"r{{i:07d}}" for i in rows])
c.sync()
del c, db

db = tessello.Tessello(PATH)
c = db.get_collection("big")
assert len(c) == N, len(c)
for start, i in ((0, 0), (300_000, 123), (900_000, STEP - 1)):
    v = chunk(start)[i]
    rid = f"r{{start + i:07d}}"
    assert c.get(rid).metadata == {{"i": start + i}}, rid
    hits = c.search(v, 3)
    assert hits[0].id == rid and hits[0].score == 0.0, hits
print(os.path.getsize(os.path.join(PATH, "collections", "big", "meta.redb")) >> 20)
""",
        timeout=240,
    )
    assert int(out[0]) > 4 * 16
