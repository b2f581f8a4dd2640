"""A vector holding a NaN or an infinity, as float32, is refused with
ValueError by every call that takes one, and nothing is queued or stored; an
import counts such a line as failed and goes on."""

import json
import math

import numpy as np
import pytest

import tessello
from support import write_slot

DIM = 4
MESSAGE = "Invalid input: Vector component {} is not a finite 32-bit float ({})"
BATCH_MESSAGE = "Invalid input: Vector component {} of row {} is not a finite 32-bit float ({})"


def with_value(position, value, kind=list):
    vector = [0.5] * DIM
    vector[position] = value
    return kind(vector) if kind is list else np.array(vector, dtype=kind)


# (metric, vector, refused component, how it reads)
CASES = {
    "nan-first": ("cosine", with_value(0, math.nan), 0, "NaN"),
    "nan-later-f32": ("l2", with_value(2, math.nan, np.float32), 2, "NaN"),
    "inf-first": ("l2", with_value(0, math.inf), 0, "inf"),
    "neg-inf-later": ("cosine", with_value(3, -math.inf), 3, "-inf"),
    "1e300": ("cosine", with_value(1, 1e300), 1, "inf"),
    "1e39": ("l2", with_value(0, 1e39), 0, "inf"),
    "neg-1e39-f64": ("dot", with_value(3, -1e39, np.float64), 3, "-inf"),
}

GOOD = [1.0, 2.0, 3.0, 4.0]


def refused(call):
    with pytest.raises(ValueError) as info:
        call()
    assert len(info.value.args) == 1
    return info.value.args[0]


@pytest.fixture(params=list(CASES), ids=list(CASES))
def case(request, db):
    metric, vector, position, text = CASES[request.param]
    coll = db.collection("c", DIM, metric)
    coll.add(GOOD, {"v": "stored"}, id="stored")
    coll.sync()
    coll.add(GOOD, {"v": "buffered"}, id="buffered")
    return coll, vector, position, text


def assert_unchanged(coll):
    assert len(coll) == 2
    assert coll.get("stored").metadata == {"v": "stored"}
    assert coll.get("buffered").metadata == {"v": "buffered"}
    assert coll.get("new") is None
    assert sorted(h.id for h in coll.search(GOOD, 10)) == ["buffered", "stored"]


class TestRefused:
    def test_add(self, case):
        coll, vector, position, text = case
        assert refused(lambda: coll.add(vector, {}, id="new")) == MESSAGE.format(position, text)
        assert_unchanged(coll)

    @pytest.mark.parametrize("target", ["new", "stored", "buffered"])
    def test_upsert_keeps_what_the_identifier_holds(self, case, target):
        coll, vector, position, text = case
        assert refused(lambda: coll.upsert(target, vector, {})) == MESSAGE.format(position, text)
        assert_unchanged(coll)

    def test_add_batch(self, case):
        coll, vector, position, text = case
        rows = [GOOD, GOOD, vector]
        message = refused(lambda: coll.add_batch(rows, [{}, {}, {}], ids=["new", "stored", "other"]))
        assert message == BATCH_MESSAGE.format(position, 2, text)
        assert coll.get("other") is None
        assert_unchanged(coll)

    def test_search(self, case):
        coll, vector, position, text = case
        for k in (0, 5):
            assert refused(lambda: coll.search(vector, k)) == MESSAGE.format(position, text)
            assert refused(lambda: coll.search(vector, k, {"v": "stored"})) == MESSAGE.format(position, text)


def test_a_wrong_length_keeps_its_error(make_coll):
    coll = make_coll(DIM)
    short = [math.nan, 1.0]
    expected = f"Dimension mismatch: expected {DIM}, got 2"
    assert refused(lambda: coll.add(short, {})) == expected
    assert refused(lambda: coll.upsert("a", short, {})) == expected
    assert refused(lambda: coll.search(short, 1)) == expected
    # The first row of the wrong length, even behind a row that is not finite.
    assert refused(lambda: coll.add_batch([with_value(0, math.inf), short], [{}, {}])) == expected


def test_a_refused_batch_leaves_the_files_as_they_were(db, db_path):
    coll = db.collection("c", DIM, "cosine")
    coll.add_batch(np.ones((50, DIM), np.float32), [{"i": i} for i in range(50)], ids=[f"r{i}" for i in range(50)])
    coll.sync()
    folder = db_path / "collections" / "c"
    before = {name: (folder / name).read_bytes() for name in ("vectors.bin", "meta.redb")}

    rows = np.ones((3000, DIM), np.float64)  # enough rows for the file to grow, were they taken
    rows[1234, 3] = 1e300
    message = refused(lambda: coll.add_batch(rows, [{}] * 3000, ids=[f"r{i}" for i in range(3000)]))
    assert message == BATCH_MESSAGE.format(3, 1234, "inf")
    assert len(coll) == 50
    assert coll.get("r1").metadata == {"i": 1}
    assert coll.get("r1234") is None
    coll.sync()
    assert {name: (folder / name).read_bytes() for name in before} == before


HEADER = {"version": 1, "collection": "x", "dimensions": 2, "metric": "l2", "record_count": 5, "exported_at": 1}


def write_export(path, lines):
    path.write_text("\n".join([json.dumps(HEADER)] + lines) + "\n")


class TestImport:
    def test_lines_with_null_or_an_overflow_count_as_failed(self, make_coll, tmp_path):
        path = tmp_path / "older.ndjson"
        write_export(path, [
            '{"id":"a","vector":[1.0,2.0],"metadata":{}}',
            '{"id":"null","vector":[1.0,null],"metadata":{}}',
            '{"id":"b","vector":[3.0,4.0],"metadata":{"n":2}}',
            '["big",[1e39,0.0],{},null,null]',
            '{"id":"neg","vector":[0.0,-1e39],"metadata":{}}',
            '{"id":"c","vector":[5.0,6.0],"metadata":{}}',
        ])
        coll = make_coll(2, "l2")
        stats = coll.import_from_file(str(path))
        assert (stats.imported, stats.skipped, stats.failed) == (3, 0, 3)
        assert sorted(h.id for h in coll.search([0.0, 0.0], 10)) == ["a", "b", "c"]
        assert len(coll) == 3
        assert coll.get("b").metadata == {"n": 2}

    def test_a_stored_record_keeps_its_version(self, make_coll, tmp_path):
        path = tmp_path / "older.ndjson"
        write_export(path, ['{"id":"a","vector":[null,1.0],"metadata":{"v":"new"}}'])
        coll = make_coll(2, "l2")
        coll.add([1.0, 1.0], {"v": "old"}, id="a")
        coll.sync()
        stats = coll.import_from_file(str(path))
        assert (stats.imported, stats.failed) == (0, 1)
        assert coll.get("a").metadata == {"v": "old"}
        assert [h.id for h in coll.search([1.0, 1.0], 5)] == ["a"]

    def test_an_export_of_an_older_file_restores_every_other_record(self, tmp_path):
        # An l2 collection whose vector file, written before NaN was refused,
        # holds one past the first component: export writes it as null.
        older = tmp_path / "older"
        coll = tessello.Tessello(str(older)).collection("c", 3, "l2")
        for i in range(5):
            coll.add([float(i), 1.0, 2.0], {"i": i}, id=f"r{i}")
        coll.sync()
        del coll
        write_slot(older, "c", 2, [2.0, math.nan, 2.0])
        coll = tessello.Tessello(str(older)).get_collection("c")
        path = str(tmp_path / "out.ndjson")
        assert coll.export_to_file(path) == 5
        assert '"vector":[2.0,null,2.0]' in open(path, encoding="utf-8").read()

        restored = tessello.Tessello(str(tmp_path / "new")).collection("c", 3, "l2")
        stats = restored.import_from_file(path)
        assert (stats.imported, stats.failed) == (4, 1)
        assert sorted(h.id for h in restored.search([0.0, 1.0, 2.0], 10)) == ["r0", "r1", "r3", "r4"]
        assert restored.get("r2") is None
