"""Stopping long operations: Ctrl-C (a real SIGINT) or an exception raised by
a progress handler stops an index build or an optimize at its next step;
the call raises that exception and leaves the schema, the documents and the
files as they were before it."""

import contextlib
import logging
import os
import signal
import threading

import numpy as np
import pytest

import tesk_native as tn

LOGGER = "tesk_native"
N, DIM = 12000, 48


def schema_of():
    return tn.CollectionSchema("c", fields=[tn.FieldSchema("n", tn.DataType.INT64)],
                               vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, DIM)])


def fill(c):
    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((N, DIM), dtype=np.float32)
    ids = [f"d{i % (N - 100)}" for i in range(N)]  # 100 ids twice, for compaction
    assert c.insert_columns(ids, vectors={"v": vectors}, fields={"n": list(range(N))}).ok()
    c.flush()


@pytest.fixture
def coll(tmp_path):
    """A collection whose HNSW build with long_build() takes seconds."""
    c = tn.create_and_open(str(tmp_path / "c"), schema_of())
    fill(c)
    return c


def long_build():
    return tn.HnswIndexParam(m=32, ef_construction=400)


def tree(path):
    out = {}
    for root, _dirs, files in os.walk(path):
        for name in files:
            full = os.path.join(root, name)
            with open(full, "rb") as f:
                out[os.path.relpath(full, path)] = f.read()
    return out


@contextlib.contextmanager
def listening(handler):
    logger = logging.getLogger(LOGGER)
    old = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    try:
        yield
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old)


@contextlib.contextmanager
def sigint_after(seconds):
    """A real SIGINT to this process `seconds` into the block."""
    timer = threading.Timer(seconds, signal.raise_signal, [signal.SIGINT])
    timer.start()
    try:
        yield
    finally:
        timer.cancel()
        timer.join()


def assert_unchanged(c, files_before):
    assert c.schema.vector("v").index_param is None
    assert c.count() == N
    assert tree(c.path) == files_before
    reopened = tn.open(c.path, reload=True)
    assert reopened.schema.vector("v").index_param is None and reopened.count() == N
    return reopened


class Stop(Exception):
    pass


def test_a_handler_exception_stops_the_build_and_is_raised(coll):
    seen = []

    class Deadline(logging.Handler):
        def emit(self, record):
            seen.append(record.tesk_fraction)
            if record.tesk_fraction < 1.0:
                raise Stop("too slow")

    before = tree(coll.path)
    with listening(Deadline()), pytest.raises(Stop, match="too slow"):
        coll.create_index("v", long_build())
    assert seen and seen[-1] < 1.0  # stopped on an intermediate record, no final one
    reopened = assert_unchanged(coll, before)
    # The collection goes on working.
    reopened.create_index("v", tn.HnswIndexParam(m=4, ef_construction=16))
    assert reopened.schema.vector("v").index_param["built"] is True


def test_the_status_form_reports_a_handler_exception(coll):
    class Failing(logging.Handler):
        def emit(self, record):
            raise RuntimeError("handler failed")

    before = tree(coll.path)
    with listening(Failing()):
        st = coll.create_index_status("v", long_build())
    assert (st.code, st.message) == (8, "RuntimeError: handler failed")
    assert_unchanged(coll, before)


def test_a_handler_exception_after_the_work_is_raised_and_the_work_stays(coll):
    class OnlyAtTheEnd(logging.Handler):
        def emit(self, record):
            if record.tesk_fraction == 1.0:
                raise Stop("late")

    with listening(OnlyAtTheEnd()), pytest.raises(Stop) as e:
        coll.create_index("n", tn.InvertIndexParam())
    assert e.value.__notes__ == ["create_index had already completed"]
    assert coll.schema.field("n").index_param["built"] is True


@pytest.mark.parametrize("form", ["create_index", "create_index_status"])
def test_ctrl_c_stops_an_index_build(coll, form):
    before = tree(coll.path)
    with sigint_after(0.3), pytest.raises(KeyboardInterrupt):
        getattr(coll, form)("v", long_build())
    assert_unchanged(coll, before)


def test_ctrl_c_stops_a_build_with_a_listener_too(coll):
    records = []

    class Quiet(logging.Handler):
        def emit(self, record):
            records.append(record)

    before = tree(coll.path)
    with listening(Quiet()), sigint_after(0.3), pytest.raises(KeyboardInterrupt):
        coll.create_index("v", long_build())
    assert all(r.tesk_fraction < 1.0 for r in records)
    assert_unchanged(coll, before)


def test_ctrl_c_stops_optimize_after_compaction(tmp_path):
    # The long index is declared while the collection is small; the documents
    # written afterwards make optimize's rebuild long. Compaction (dropping
    # the 100 older copies of an id) runs first, and is undone too.
    c = tn.create_and_open(str(tmp_path / "c"), schema_of())
    assert c.insert([tn.Doc("seed", vectors={"v": [0.5] * DIM}, fields={"n": -1})]).ok()
    c.create_index("v", long_build())
    meta = c.schema.vector("v").index_param
    fill(c)
    before = tree(c.path)
    with sigint_after(0.3), pytest.raises(KeyboardInterrupt):
        c.optimize(tn.OptimizeOption(compact_docs=True))
    assert c.count() == N + 1
    assert c.schema.vector("v").index_param == meta
    assert tree(c.path) == before
    assert tn.open(c.path, reload=True).count() == N + 1
