"""Exact search at n_export × 128 (k = 10, cosine, one query a call) from one
thread while export_to_file of the same collection runs on another: in one
part a third thread writes meanwhile, an add of a new record and an add_batch
of 16 new records in turn until the export ends; in the other part nothing
writes (the anchor). The interpreter lock is released in all of these calls,
so the threads overlap.

The exports run alone, writer, writer, alone, twice over, so a drift of the
machine falls on both parts alike, and the searches of a part's exports are
pooled. A search counts when it starts while its export runs (one stalled
past the export's end counts whole), a writer call when it returns before the
export ends. After every export the collection is synced and the file
removed, untimed."""

import os
import threading
import time

from . import data
from .context import label
from .runner import search_until
from .stats import Figure, quantile
from .table import Row, Target, fmt_ms, fmt_rate

D = 128
K = 10
BATCH = 16
ORDER = ("alone", "writer", "writer", "alone") * 2
LONGEST_MS = 50


class _Writer:
    """Writes records not stored before ("e<i>") to the collection: add of
    one, then add_batch of 16, in turn, until stopped."""

    def __init__(self, coll, pool):
        self.coll = coll
        self.pool = pool
        self.next_id = 0
        self.longest_ns = 0

    def _ids(self, count):
        first = self.next_id
        self.next_id += count
        return [f"e{i}" for i in range(first, first + count)]

    def run(self, stop, returned):
        """Appends the clock reading at which each call returned to `returned`."""
        rows = len(self.pool) - BATCH
        clock = time.perf_counter_ns
        call = 0
        while not stop.is_set():
            first = call * BATCH % rows
            t0 = clock()
            if call % 2 == 0:
                self.coll.add(self.pool[first], {"topic": "export"}, id=self._ids(1)[0])
            else:
                self.coll.add_batch(self.pool[first:first + BATCH], [{"topic": "export"}] * BATCH,
                                    ids=self._ids(BATCH))
            t1 = clock()
            returned.append(t1)
            self.longest_ns = max(self.longest_ns, t1 - t0)
            call += 1


def _export(coll, path, queries, writer):
    """One export of coll to path beside a searching thread, and beside the
    writer when one is given; both start as the export is called. Returns the
    nanoseconds of the searches, the writer calls returned before the export
    ended, and the export's seconds."""
    exporting = threading.Event()
    stop = threading.Event()
    searches, returned, failures = [], [], []
    clock = time.perf_counter_ns

    def searcher():
        exporting.wait()
        try:
            search_until(coll, queries, K, stop, searches)
        except Exception as e:  # reported after the export; a failed export is no figure
            failures.append(e)

    def write():
        exporting.wait()
        try:
            writer.run(stop, returned)
        except Exception as e:
            failures.append(e)

    threads = [threading.Thread(target=searcher)] + ([threading.Thread(target=write)] if writer else [])
    for t in threads:
        t.start()
    began = clock()
    exporting.set()
    try:
        coll.export_to_file(path)
    finally:
        ended = clock()
        stop.set()
        for t in threads:
            t.join()
    if failures:
        raise failures[0]
    return searches, sum(1 for t in returned if t <= ended), (ended - began) / 1e9


def _pooled(per_export, pick):
    """pick of the pooled exports (in ms), with the exports' own lowest and
    highest in brackets."""
    own = [pick(e) / 1e6 for e in per_export]
    return Figure(pick([x for e in per_export for x in e]) / 1e6, min(own), max(own), len(own))


def measure(ctx, tessello):
    n = ctx.sizes.n_export
    x = data.gaussian(n, D, stream=41)
    db = tessello.Tessello(ctx.db_dir("during-export"))
    coll = db.collection("exported", dim=D, metric="cosine")
    coll.add_batch(x, data.small_metadata(0, n), ids=data.given_ids(0, n))
    coll.sync()
    del x
    queries = data.gaussian(1024, D, stream=42)
    writer = _Writer(coll, data.gaussian(4096, D, stream=43))
    path = os.path.join(ctx.work, "during-export.ndjson")
    for q in queries[:5]:
        coll.search(q, k=K)

    work = f"exact {label(n, D)} during an export"
    ctx.log(f"{work}: exports {', '.join(ORDER)}")
    searches = {"alone": [], "writer": []}
    seconds = {"alone": [], "writer": []}
    calls = []
    for part in ORDER:
        lat, done, took = _export(coll, path, queries, writer if part == "writer" else None)
        coll.sync()
        os.unlink(path)
        searches[part].append(lat)
        seconds[part].append(took)
        if part == "writer":
            calls.append(done)
    del coll, db

    def p99(e):
        return quantile(e, 0.99)

    anchor = "the same, export alone"
    beside = f"{work} beside a writer thread"
    t = ctx.table
    t.add(Row(f"{beside}: search p99", _pooled(searches["writer"], p99), fmt_ms, anchor,
              _pooled(searches["alone"], p99), Target("<=", 1.5),
              f"{sum(map(len, searches['writer'])):,} searches beside the writer, "
              f"{sum(map(len, searches['alone'])):,} alone; an export took "
              f"{Figure.of(seconds['writer']).value:.1f} s beside the writer, "
              f"{Figure.of(seconds['alone']).value:.1f} s alone"))
    t.add(Row(f"{beside}: longest search", _pooled(searches["writer"], max), fmt_ms, anchor,
              _pooled(searches["alone"], max), Target("<=", LONGEST_MS, ratio=False, text=f"≤ {LONGEST_MS} ms")))
    t.add(Row(f"{beside}: writer calls completed per export", Figure.of(calls), fmt_rate("calls"),
              target=Target(">=", 1, ratio=False, text="> 0"),
              note=f"the writer calls add of a new record and add_batch of {BATCH} new records in turn; its "
                   f"longest call took {writer.longest_ns / 1e6:.1f} ms",
              met_override=False if min(calls) == 0 else None))
    ctx.table.notes.append(f"{work}: a p99 or longest search is that of the part's {len(ORDER) // 2} exports "
                           f"pooled, with the exports' own lowest and highest in brackets")
