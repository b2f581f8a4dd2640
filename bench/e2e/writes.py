"""Write throughput at d = 128 with small metadata ({"topic": "t<i mod 17>"}):
add_batch then sync into a fresh collection, with given identifiers ("0",
"1", ...) and with generated ones; add_batch sustained up to n_big records
(the rate of the last batch of n, with the closing sync); and add in a loop,
then sync. The anchor is the disk: writing the same vectors to a file and
fsyncing it, once for a batch, every 100 records for the loop (the write-behind
buffer flushes every 100 adds). And import_from_file of an export of n records
into a collection that already stores every one of them, beside the import of
the same file into an empty collection. And compact() of n records that
expired together, beside the add_batch that stored them."""

import math
import os
import time

from . import data
from .stats import Figure
from .table import Row, Target, fmt_rate

D = 128


def _disk_rate(path, x, every):
    """Records per second of writing x's rows to a new file, fsyncing after
    every `every` rows (and at the end)."""
    raw = x.tobytes()
    row = x.shape[1] * 4
    t0 = time.perf_counter()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        for start in range(0, len(x), every):
            os.write(fd, raw[start * row:(start + every) * row])
            os.fsync(fd)
    finally:
        os.close(fd)
    elapsed = time.perf_counter() - t0
    os.unlink(path)
    return len(x) / elapsed


def _timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def batches(ctx, tessello):
    s = ctx.sizes
    x = data.gaussian(s.n, D, stream=21)
    md = data.small_metadata(0, s.n)
    ids = data.given_ids(0, s.n)
    db = tessello.Tessello(ctx.db_dir("writes"))
    scratch = os.path.join(ctx.work, "disk-anchor.bin")
    given, generated, looped, disk_batch, disk_loop = [], [], [], [], []
    m = s.looped_adds
    ctx.log(f"add_batch {s.n:,} × {D} and looped add ×{m:,}: {s.write_repeats} repetitions")
    for r in range(s.write_repeats):
        c = db.collection(f"given{r}", dim=D, metric="cosine")
        given.append(s.n / _timed(lambda: (c.add_batch(x, md, ids=ids), c.sync())))
        c = db.collection(f"generated{r}", dim=D, metric="cosine")
        generated.append(s.n / _timed(lambda: (c.add_batch(x, md), c.sync())))
        disk_batch.append(_disk_rate(scratch, x, len(x)))

        c = db.collection(f"looped{r}", dim=D, metric="cosine")

        def loop():
            for i in range(m):
                c.add(x[i], md[i], id=ids[i])
            c.sync()

        looped.append(m / _timed(loop))
        disk_loop.append(_disk_rate(scratch, x[:m], 100))
        del c
        for name in (f"given{r}", f"generated{r}", f"looped{r}"):
            db.drop_collection(name)
    del db

    work = f"{s.n:,} × {D} small metadata, then sync"
    disk = Figure.of(disk_batch)
    t = ctx.table
    t.add(Row(f"add_batch {work}, given ids", Figure.of(given), fmt_rate("rec/s"), "disk: write + fsync", disk,
              Target(">=", 500_000, ratio=False)))
    t.add(Row(f"add_batch {work}, generated ids", Figure.of(generated), fmt_rate("rec/s"), "disk: write + fsync",
              disk, Target(">=", 500_000, ratio=False)))
    t.add(Row(f"looped add ×{m:,} then sync, d = {D}", Figure.of(looped), fmt_rate("rec/s"),
              "disk: fsync per 100", Figure.of(disk_loop), Target(">=", 80_000, ratio=False)))


def sustained(ctx, db, name, x, given_ids):
    """add_batch in batches of n up to len(x) records, then sync. Adds the row
    and leaves the collection filled (the caller searches it)."""
    s = ctx.sizes
    c = db.collection(name, dim=D, metric="cosine")
    per_batch = []
    ctx.log(f"add_batch to {len(x):,} × {D}, {'given' if given_ids else 'generated'} ids")
    for start in range(0, len(x), s.n):
        chunk = x[start:start + s.n]
        md = data.small_metadata(start, len(chunk))
        ids = data.given_ids(start, len(chunk)) if given_ids else None
        per_batch.append((len(chunk), _timed(lambda: c.add_batch(chunk, md, ids=ids))))
    closing = _timed(c.sync)
    last_n, last_t = per_batch[-1]
    total = sum(n for n, _ in per_batch) / (sum(t for _, t in per_batch) + closing)
    scratch = os.path.join(ctx.work, "disk-anchor.bin")
    disk = Figure.single(_disk_rate(scratch, x[-last_n:], last_n))
    kind = "given ids" if given_ids else "generated ids"
    ctx.table.add(Row(f"add_batch to {len(x):,} × {D}, {kind}: last {last_n:,} + sync",
                      Figure.single(last_n / (last_t + closing)), fmt_rate("rec/s"), "disk: write + fsync", disk,
                      Target(">=", 300_000, ratio=False),
                      f"whole run {total / 1e3:.0f}k rec/s; first batch {per_batch[0][0] / per_batch[0][1] / 1e3:.0f}k"
                      f" rec/s, last {last_n / last_t / 1e3:.0f}k rec/s before the sync"))
    return c


def reimport(ctx, tessello):
    """Imports an export of n records into a fresh collection (the anchor),
    then the same file again into it, where every record is stored already
    and is replaced."""
    s = ctx.sizes
    x = data.gaussian(s.n, D, stream=23)
    db = tessello.Tessello(ctx.db_dir("imports"))
    source = db.collection("source", dim=D, metric="cosine")
    source.add_batch(x, data.small_metadata(0, s.n), ids=data.given_ids(0, s.n))
    path = os.path.join(ctx.work, "export.ndjson")
    source.export_to_file(path)
    del source
    db.drop_collection("source")
    fresh, again = [], []
    ctx.log(f"import of {s.n:,} records, fresh and over themselves: {s.write_repeats} repetitions")
    for r in range(s.write_repeats):
        c = db.collection(f"imported{r}", dim=D, metric="cosine")
        fresh.append(s.n / _timed(lambda: c.import_from_file(path)))
        again.append(s.n / _timed(lambda: c.import_from_file(path)))
        del c
        db.drop_collection(f"imported{r}")
    del db
    os.unlink(path)
    ctx.table.add(Row(f"re-import of {s.n:,} stored records", Figure.of(again), fmt_rate("rec/s"),
                      "import of the same file, fresh", Figure.of(fresh), Target(">=", 0.5, text="≥ 0.5 × anchor")))


TTL = 1  # seconds: the records of a compaction expire together, soon after their add_batch


def _expire_and_compact(db, name, x):
    """Stores x's rows with add_batch in a fresh collection, every one with a
    ttl of TTL, syncs, waits until they have all expired and compacts. Returns
    the add_batch's records/s, compact's seconds and its expired_removed."""
    m = len(x)
    c = db.collection(name, dim=D, metric="cosine")
    added = _timed(lambda: c.add_batch(x, data.small_metadata(0, m), ids=data.given_ids(0, m), ttls=[TTL] * m))
    # A record's expiry is its creation's whole second plus the ttl, and no
    # record was created after this second.
    last_second = math.floor(time.time())
    c.sync()
    time.sleep(max(0.0, last_second + TTL - time.time() + 0.05))
    stats = []
    seconds = _timed(lambda: stats.append(c.compact()))
    del c
    db.drop_collection(name)
    return m / added, seconds, stats[0].expired_removed


def _predicted_seconds(last, records, growth):
    """Seconds a compaction of `records` is predicted to take from the last
    one, (records, seconds), its time growing as the records to the power
    `growth`."""
    m, t = last
    return t * (records / m) ** growth


def _growth(first, last):
    """How the time grew from the compaction before (None for none) to the
    last, as a power of the records, taken between linear and quadratic."""
    if first is None:
        return 2.0
    return min(2.0, max(1.0, math.log(last[1] / first[1]) / math.log(last[0] / first[0])))


def compaction(ctx, tessello):
    """The sizes climb from n/100 towards n, each about √10 times the one
    before, and the next runs only when it is predicted to end within the
    budget, its time growing as it grew from the size before (quadratic at
    first): a compaction whose cost grows with the square of its records
    still lets the benchmark end, and the row says where it stopped. From a
    size that predicts n within the budget even at quadratic growth, it goes
    straight to n. At n the measurement repeats when all the repetitions fit
    in a quarter of the budget, else it is measured once."""
    s = ctx.sizes
    n, budget = s.n, s.compact_budget_s
    steps = [n // 100, 3 * n // 100, n // 10, 3 * n // 10, n]
    x = data.gaussian(n, D, stream=25)
    db = tessello.Tessello(ctx.db_dir("compaction"))
    runs = {}  # records -> [(add_batch rec/s, compact rec/s)]
    wrong = []
    stopped = ""
    m, before, i = steps[0], None, 0
    while True:
        ctx.log(f"add_batch of {m:,} records with ttl {TTL} s, then compact once they expired")
        add_rate, seconds, removed = _expire_and_compact(db, f"expiring{i}", x[:m])
        i += 1
        runs.setdefault(m, []).append((add_rate, m / seconds))
        if removed != m:
            wrong.append(f"compact of {m:,} records reported {removed:,} expired removed")
        if m == n:
            if len(runs[n]) >= s.write_repeats or seconds * s.write_repeats > budget / 4:
                break
            continue
        last = (m, seconds)
        following = steps[steps.index(m) + 1]
        predicted = _predicted_seconds(last, following, _growth(before, last))
        before = last
        if _predicted_seconds(last, n, 2.0) <= budget:
            m = n
        elif predicted <= budget:
            m = following
        else:
            stopped = f"stopped at {m:,}: {following:,} records were predicted to take {predicted:.0f} s " \
                      f"(budget {budget:.0f} s)"
            break
    del db

    m = max(runs)
    rate = fmt_rate("rec/s")
    ladder = "; ".join(f"{k:,}: {rate(Figure.single(r[-1][1]))}" for k, r in sorted(runs.items()))
    note = f"compact rec/s by records compacted: {ladder}; ttl {TTL} s, rates = records / seconds of the call"
    if stopped:
        note += f"; {stopped}"
    if wrong:
        note += "; " + "; ".join(wrong)
    work = f"compact of {m:,} expired records" + (f" (stopped short of {n:,})" if m < n else "")
    ctx.table.add(Row(work, Figure.of(r[1] for r in runs[m]), fmt_rate("rec/s"), "add_batch of the same records",
                      Figure.of(r[0] for r in runs[m]), Target(">=", 0.5), note,
                      met_override=False if (m < n or wrong) else None))
