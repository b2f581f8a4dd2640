"""Exact search at n × 128 (k = 10, cosine, one query a call) from 1 and then
4 reader threads while a writer thread loops on the same collection: add of a
new record, upsert of a stored one, delete of a stored one, add_batch of 16
rows that replace stored records. Each loop adds one record and deletes one,
so the collection keeps its size.

The anchor is the same readers beside a control thread that runs the same
loop (the same identifiers and metadata built, the same numpy slicing, the
same clock reads) but, in place of each collection call, sleeps as long as
that call took the writer on average, the interpreter lock released as the
call releases it. A control that did not wait would hold the interpreter lock
nearly without a break, and each reader coming back from a search would wait
out the interpreter's switch interval (5 ms): the control would then measure
the interpreter, not the collection. Paced, it takes the lock about as often
and as long as the writer's Python side does, so the ratio shows what the
collection's writes cost the readers beyond that share.

For each reader count the readers and the writer first run half a phase (at
most 1 s) untimed, to warm both up; then the phases run writer, control,
control, writer, twice over, each for the same time: a drift of the machine
that grows evenly over four phases falls on both sides alike, and the writer
goes first so that the control has call times to keep pace with (the mean of
the writer's phases before it). The latencies of a side's phases are pooled.
After every phase the collection is synced, untimed, so that no record a
phase left in the write buffer is flushed in the next one."""

import collections
import threading
import time

from . import data
from .context import label
from .runner import search_until
from .stats import Figure, latency, quantile
from .table import Row, Target, fmt_ms, fmt_rate

D = 128
K = 10
READERS = (1, 4)
BATCH = 16
CALLS = ("add", "upsert", "delete", "add_batch")
ORDER = ("writer", "control", "control", "writer") * 2


class _Loop:
    """The writer's loop over a collection of n records stored as "0" ..
    "n-1": add of "w<i>"; upsert of a record of [n/10, n/2); delete of the
    oldest of "0" .. "<n/10 - 1>" and the added records not yet deleted (an
    added record is deleted n/10 loops after its add, long after its flush);
    add_batch of 16 records of [n/2, n), in turn. A loop of the control keeps
    its own identifiers, so it never spends the writer's. One thread runs a
    loop at a time."""

    def __init__(self, n, pool):
        self.pool = pool
        self.i = 0
        self.deletable = collections.deque(data.given_ids(0, n // 10))
        self.upserted = data.given_ids(n // 10, n // 2 - n // 10)
        self.batched = data.given_ids(n // 2, n - n // 2)
        self.spent_ns = dict.fromkeys(CALLS, 0)
        self.loops = 0
        self.missed_deletes = 0

    def run(self, target, stop):
        """Loops until stop is set, calling target's add, upsert, delete and
        add_batch. Returns the number of loops run."""
        pool, rows = self.pool, len(self.pool) - BATCH
        upserted, batched, deletable = self.upserted, self.batched, self.deletable
        spent = self.spent_ns
        clock = time.perf_counter_ns
        done = 0
        while not stop.is_set():
            i = self.i
            self.i += 1
            added = f"w{i}"
            t0 = clock()
            target.add(pool[i % rows], {"topic": f"t{i % data.TOPICS}"}, id=added)
            t1 = clock()
            target.upsert(upserted[i % len(upserted)], pool[(i + 1) % rows], {"topic": "upserted"})
            t2 = clock()
            removed = target.delete(deletable.popleft())
            t3 = clock()
            start = i * BATCH % len(batched)
            ids = [batched[(start + j) % len(batched)] for j in range(BATCH)]
            first = (i * BATCH) % rows
            target.add_batch(pool[first:first + BATCH], data.small_metadata(first, BATCH), ids=ids)
            t4 = clock()
            deletable.append(added)
            if not removed:
                self.missed_deletes += 1
            spent["add"] += t1 - t0
            spent["upsert"] += t2 - t1
            spent["delete"] += t3 - t2
            spent["add_batch"] += t4 - t3
            done += 1
        self.loops += done
        return done


class _Control:
    """Stands in for the collection: each call sleeps for its pace, the
    mean time the writer's calls of that kind took. A sleep overruns by
    the time the thread takes to wake and get the interpreter lock back,
    more so on a loaded machine; the overrun is taken off the next sleeps,
    so that the control's loops take as long as the writer's."""

    def __init__(self, pace_s):
        self.pace_s = pace_s
        self.owed_s = 0.0

    def _wait(self, call):
        self.owed_s += self.pace_s[call]
        t0 = time.perf_counter()
        time.sleep(max(0.0, self.owed_s))  # also a sleep of 0 lets the lock go, as the call would
        self.owed_s -= time.perf_counter() - t0

    def add(self, vector, metadata, id=None):
        self._wait("add")

    def upsert(self, id, vector, metadata):
        self._wait("upsert")

    def delete(self, id):
        self._wait("delete")
        return True

    def add_batch(self, vectors, metadatas, ids=None):
        self._wait("add_batch")


def _phase(coll, queries, readers, loop, target, seconds):
    """Runs `readers` searching threads and one loop for `seconds`. Returns
    the per-search nanoseconds of all readers and the loop's rate (loops/s)."""
    stop = threading.Event()
    start = threading.Barrier(readers + 2)
    samples = [[] for _ in range(readers)]
    failures = []
    ran = {}

    def reader(r):
        start.wait()
        try:
            search_until(coll, queries[r::readers], K, stop, samples[r])
        except Exception as e:  # reported after the phase; a failed phase is no figure
            failures.append(e)

    def writer():
        start.wait()
        t0 = time.perf_counter()
        try:
            ran["loops"] = loop.run(target, stop)
        except Exception as e:
            failures.append(e)
        ran["seconds"] = time.perf_counter() - t0

    threads = [threading.Thread(target=reader, args=(r,)) for r in range(readers)]
    threads.append(threading.Thread(target=writer))
    for t in threads:
        t.start()
    start.wait()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]
    return [x for s in samples for x in s], ran["loops"] / ran["seconds"]


def _p99(phases):
    """The p99 of the pooled phases, with the phases' own p99s as its spread."""
    own = [quantile(p, 0.99) / 1e6 for p in phases]
    pooled = quantile([x for p in phases for x in p], 0.99) / 1e6
    return Figure(pooled, min(own), max(own), len(own))


def measure(ctx, tessello):
    s = ctx.sizes
    n = s.n
    x = data.gaussian(n, D, stream=31)
    db = tessello.Tessello(ctx.db_dir("concurrent"))
    coll = db.collection("concurrent", dim=D, metric="cosine")
    coll.add_batch(x, data.small_metadata(0, n), ids=data.given_ids(0, n))
    coll.sync()
    queries = data.gaussian(2048, D, stream=32)
    writer = _Loop(n, data.gaussian(4096, D, stream=33))
    control = _Loop(n, writer.pool)
    work = f"exact {label(n, D)} with a concurrent writer"
    seconds = s.writer_seconds

    for readers in READERS:
        ctx.log(f"{work}: {readers} reader(s), phases {', '.join(ORDER)} of {seconds:g} s")
        _phase(coll, queries, readers, writer, coll, min(1.0, seconds / 2))  # warm-up, untimed
        coll.sync()
        spent_before = dict(writer.spent_ns)
        loops_before = writer.loops
        times = {"writer": [], "control": []}
        rates = {"writer": [], "control": []}
        for side in ORDER:
            if side == "writer":
                target, loop = coll, writer
            else:
                made = max(1, writer.loops - loops_before)
                target = _Control({c: (writer.spent_ns[c] - spent_before[c]) / made / 1e9 for c in CALLS})
                loop = control
            lat, rate = _phase(coll, queries, readers, loop, target, seconds)
            coll.sync()
            times[side].append(lat)
            rates[side].append(rate)

        who = f"{readers} reader{'s' if readers > 1 else ''}"
        anchor = "control loop, calls slept"
        pooled = {side: [x for p in phases for x in p] for side, phases in times.items()}
        paced = Figure.of(rates["control"]).value
        t = ctx.table
        t.add(Row(f"{work}, {who} p50", latency(pooled["writer"]), fmt_ms, anchor, latency(pooled["control"])))
        t.add(Row(f"{work}, {who} p99", _p99(times["writer"]), fmt_ms, anchor, _p99(times["control"]),
                  Target("<=", 1.5)))
        t.add(Row(f"{work}, {who}: writer rate", Figure.of(rates["writer"]), fmt_rate("loops/s"),
                  note=f"a loop is add + upsert + delete + add_batch of {BATCH} (4 calls: {BATCH + 2} records "
                       f"written, 1 deleted); the control kept pace at {paced:.0f} loops/s"))
    ctx.table.notes.append(f"{work}: a p99 is that of the phases of its side pooled, with the phases' own "
                           f"lowest and highest p99 in brackets; the control sleeps in place of each call for the writer's mean "
                           f"time of that call")
    if writer.missed_deletes:
        ctx.table.notes.append(f"{work}: {writer.missed_deletes} of the writer's deletes found nothing")
    del coll, db
