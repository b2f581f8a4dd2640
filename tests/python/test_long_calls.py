"""No long call stops the other Python threads.

Every method that reads or writes files, or waits for a lock of a collection
(which a batch add holds while it writes and syncs its vectors), lets the
interpreter lock go while it works; what it returns stays the same.

Export and import are shown through a pipe whose other end a Python thread
serves: a call that kept the interpreter lock would wait for that thread
forever, so those cases run in a child interpreter with a time limit. The
other calls are timed beside a thread that sleeps 0.5 ms in a loop: it must
keep ticking while the call runs, not only before and after it.
"""

import json
import os
import subprocess
import textwrap
import threading
import time

import numpy as np
import pytest

import tessello
from support import Ticker, run_python

RECORDS = 20_000
# Long enough for a judgement on a loaded machine, where even a thread that
# only sleeps may now and then wait some tens of milliseconds for a processor.
MIN_CALL = 0.15
PIPE_LIMIT = 60


def timed(call):
    """(result, seconds, longest stall of a ticking thread during the call)."""
    with Ticker(pause=0.0005) as ticker:
        start = time.perf_counter()
        result = call()
        end = time.perf_counter()
    return result, end - start, ticker.longest_stall(start, end)


def assert_kept_running(what, seconds, stall):
    # Holding the lock, the call leaves the ticker no tick at all: the stall
    # is the call's whole length (less what the call's own bytecode gave
    # away before it started).
    assert stall <= 0.7 * seconds, (
        f"another Python thread stood still for {stall * 1000:.1f} ms of a {seconds * 1000:.1f} ms {what}"
    )


def judge(what, seconds, stall):
    if seconds < MIN_CALL:
        pytest.skip(f"{what} took only {seconds * 1000:.1f} ms, too short to judge")
    assert_kept_running(what, seconds, stall)


def litter(directory, count, name):
    """count empty files in directory, named name.format(i)."""
    os.makedirs(directory, exist_ok=True)
    for i in range(count):
        open(os.path.join(directory, name.format(i)), "w").close()


# --- export and import through a pipe a Python thread serves -----------------

FILL = """
import json, os, threading
import numpy as np
import tessello
HERE = {here!r}
N = {records}
db = tessello.Tessello(os.path.join(HERE, "db"))
source = db.collection("source", 8, "dot")
rows = np.arange(N * 8, dtype=np.float32).reshape(N, 8) / 7
source.add_batch(rows, [{{"i": i}} for i in range(N)], ids=[f"r{{i:05d}}" for i in range(N)])
plain = os.path.join(HERE, "plain.ndjson")
pipe = os.path.join(HERE, "pipe")
os.mkfifo(pipe)
"""

EXPORT = """
piped = []
def read():
    with open(pipe, "rb") as f:
        while chunk := f.read(1 << 16):
            piped.append(chunk)
reader = threading.Thread(target=read)
reader.start()
count = source.export_to_file(pipe)
reader.join()
with open(os.path.join(HERE, "piped.ndjson"), "wb") as f:
    f.write(b"".join(piped))
source.export_to_file(plain)
print(json.dumps({"count": count}))
"""

IMPORT = """
source.export_to_file(plain)
with open(plain, "rb") as f:
    data = f.read()
def write():
    with open(pipe, "wb") as f:
        f.write(data)
writer = threading.Thread(target=write)
writer.start()
target = db.collection("target", 8, "dot")
stats = target.import_from_file(pipe)
writer.join()
print(json.dumps({
    "stats": [stats.imported, stats.skipped, stats.failed],
    "len": len(target),
    "samples": [target.get(f"r{i:05d}").metadata for i in (0, 7, N - 1)],
    "hits": [h.id for h in target.search([0.0] * 7 + [1.0], 2)],
}))
"""


def run_child(tmp_path, body):
    code = textwrap.dedent(FILL).format(here=str(tmp_path), records=RECORDS) + textwrap.dedent(body)
    try:
        proc = run_python(code, timeout=PIPE_LIMIT)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the call still waited after {PIPE_LIMIT} s for the Python thread at the pipe's other end")
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def test_export_writes_into_a_pipe_that_a_python_thread_reads(tmp_path):
    out = run_child(tmp_path, EXPORT)
    assert out["count"] == RECORDS
    piped = (tmp_path / "piped.ndjson").read_text().splitlines()
    plain = (tmp_path / "plain.ndjson").read_text().splitlines()
    assert len(piped) == RECORDS + 1
    header, plain_header = json.loads(piped[0]), json.loads(plain[0])
    assert abs(header.pop("exported_at") - plain_header.pop("exported_at")) <= 5
    assert header == plain_header
    assert piped[1:] == plain[1:]


def test_import_reads_from_a_pipe_that_a_python_thread_writes(tmp_path):
    out = run_child(tmp_path, IMPORT)
    assert out["stats"] == [RECORDS, 0, 0]
    assert out["len"] == RECORDS
    assert out["samples"] == [{"i": 0}, {"i": 7}, {"i": RECORDS - 1}]
    assert out["hits"] == [f"r{RECORDS - 1:05d}", f"r{RECORDS - 2:05d}"]


# --- calls that take long on their own ------------------------------------------


def test_compact_of_many_expired_records(db):
    coll = db.collection("expired", 4, "l2")
    count = 250
    while True:
        coll.add_batch(np.ones((count, 4), dtype=np.float32), [{}] * count, ttls=[0] * count)
        stats, seconds, stall = timed(coll.compact)
        assert (stats.expired_removed, stats.tombstones_removed, stats.bytes_freed) == (count, 0, count * 16)
        if seconds >= 2.5 * MIN_CALL or count >= 16_000:
            break
        count *= 4
    assert len(coll) == 0
    judge("compact", seconds, stall)


# Files the call has to remove: what interrupted creations of a collection's
# vector file leave beside it, what an interrupted drop leaves in
# "collections.dropped", and whatever a dropped collection's directory holds.
LEFTOVERS = 40_000


def test_collection_that_clears_leftovers_of_interrupted_creations(db, db_path):
    litter(db_path / "collections" / "notes", LEFTOVERS, ".vectors.bin.{:016x}.tmp")
    coll, seconds, stall = timed(lambda: db.collection("notes", 4, "dot"))
    assert repr(coll) == "Collection(name='notes', dimensions=4, metric='dot')"
    assert sorted(os.listdir(db_path / "collections" / "notes")) == ["meta.redb", "meta.redb-lock", "vectors.bin"]
    judge("collection()", seconds, stall)


def test_drop_collection_of_a_directory_with_many_files(db, db_path):
    coll = db.collection("notes", 4, "dot")
    coll.add([1, 0, 0, 0], {}, id="kept")
    litter(db_path / "collections" / "notes" / "attachments", LEFTOVERS, "{}.txt")
    result, seconds, stall = timed(lambda: db.drop_collection("notes"))
    assert result is None
    assert db.collections() == []
    assert not (db_path / "collections" / "notes").exists()
    # The held object still answers.
    assert coll.get("kept").id == "kept"
    judge("drop_collection()", seconds, stall)


def test_opening_that_clears_an_interrupted_drop(db_path):
    tessello.Tessello(str(db_path)).collection("notes", 4, "dot")
    litter(db_path / "collections.dropped" / "0f7c", LEFTOVERS, "{}.bin")
    db, seconds, stall = timed(lambda: tessello.Tessello(str(db_path)))
    assert db.collections() == ["notes"]
    assert not (db_path / "collections.dropped").exists()
    judge("Tessello()", seconds, stall)


def buffered_wide_collections(path, count):
    """A database object holding `count` collections, each with ninety-nine
    buffered records of the widest kind and large metadata: writing one
    buffer means 26 MB of vectors and 25 MB of records, and syncing them.
    None when an add found a buffer old enough to be written already."""
    db = tessello.Tessello(str(path))
    colls = [db.collection(f"wide{n}", 65536, "dot") for n in range(count)]
    ones = np.ones(65536, dtype=np.float32)
    for coll in colls:
        for i in range(99):
            coll.add(ones, {"i": i, "text": WIDE_TEXT}, id=f"r{i:02d}")
    # A written buffer leaves its records in the collection's store.
    if any(os.path.getsize(path / "collections" / c.name / "meta.redb") > 1 << 20 for c in colls):
        return None
    return db, colls


WIDE_TEXT = "x" * 250_000


@pytest.mark.parametrize("last", ["Collection", "Tessello"])
def test_release_of_the_last_holders_that_write_the_buffers(tmp_path, last):
    # Three collections: the Tessello object, or the Collection objects, let
    # go of the last shares.
    count = 3
    for attempt in range(5):
        path = tmp_path / f"db{attempt}"
        made = buffered_wide_collections(path, count)
        if made is not None:
            break
    else:
        pytest.skip("every attempt's adds took longer than the buffer waits")
    holders = dict(zip(["Tessello", "Collection"], made))
    del made
    # The other holders let go first; their shares are not the last.
    del holders["Tessello" if last == "Collection" else "Collection"]
    _, seconds, stall = timed(holders.clear)
    db = tessello.Tessello(str(path))
    for n in range(count):
        coll = db.get_collection(f"wide{n}")
        assert len(coll) == 99
        assert coll.get("r98").metadata == {"i": 98, "text": WIDE_TEXT}
        # Its files are large.
        del coll
        db.drop_collection(f"wide{n}")
    judge("release of the " + ("Collection objects" if last == "Collection" else "Tessello object"), seconds, stall)


# --- calls that wait for a batch add's locks --------------------------------------

BATCH_DIM = 2048
BATCH_ROWS = 16_000


@pytest.fixture(scope="module")
def batching(tmp_path_factory):
    """A database with a collection and a batch large enough that writing and
    syncing its vectors takes a while."""
    db = tessello.Tessello(str(tmp_path_factory.mktemp("long_calls") / "db"))
    coll = db.collection("big", BATCH_DIM, "dot")
    rows = np.random.default_rng(3).random((BATCH_ROWS, BATCH_DIM), dtype=np.float32)
    yield db, coll, rows
    # Its files are large.
    del coll
    db.drop_collection("big")


ONE = [1.0] + [0.0] * (BATCH_DIM - 1)

# Each call meets the batch's locks: a delete and a flush wait for the write
# transaction that the batch keeps open until its vectors are synced, and a
# flush and a get wait for the vector file while the batch writes it.
WAITERS = {
    "delete": (lambda db, coll, n: coll.delete(f"stored{n}"), lambda r, db, coll, n: r is True),
    "Collection.sync": (lambda db, coll, n: coll.sync(),
                        lambda r, db, coll, n: r is None and coll.get(f"buffered{n}") is not None),
    "Tessello.sync": (lambda db, coll, n: db.sync(), lambda r, db, coll, n: r is None),
    "get": (lambda db, coll, n: coll.get(f"stored{n}"), lambda r, db, coll, n: r.id == f"stored{n}"),
}


@pytest.mark.parametrize("name", list(WAITERS))
def test_call_waiting_for_a_batch_add(batching, name):
    db, coll, rows = batching
    call, check = WAITERS[name]
    metadatas = [{}] * BATCH_ROWS
    for attempt in range(8):
        n = f"{name}-{attempt}"
        coll.add(ONE, {}, id=f"stored{n}")
        coll.sync()
        coll.add(ONE, {}, id=f"buffered{n}")
        entered = threading.Event()

        def batch():
            entered.set()
            coll.add_batch(rows, metadatas)

        adder = threading.Thread(target=batch)
        adder.start()
        entered.wait()
        # The batch converts its rows with the interpreter lock held; once
        # it lets go, this thread's call starts while the batch writes.
        time.sleep(0.01)
        result, seconds, stall = timed(lambda: call(db, coll, n))
        adder.join()
        assert check(result, db, coll, n)
        if seconds >= MIN_CALL:
            assert_kept_running(name, seconds, stall)
            return
    pytest.skip(f"{name} never waited {MIN_CALL * 1000:.0f} ms for the batch")
