"""Progress of long operations through the logging module (logger
"tesk_native"). How often records come is the engine's business (tested
there with a zero interval); here: silence by default, the final records,
their attributes, and that logging can never break an operation."""

import contextlib
import logging
import os
import threading

import pytest

import tesk_native as tn

from helpers import doc, schema

LOGGER = "tesk_native"


@pytest.fixture
def coll(tmp_path):
    c = tn.create_and_open(str(tmp_path / "c"), schema())
    assert c.insert([doc(i) for i in range(40)]).ok()
    return c


@contextlib.contextmanager
def listening(handler):
    """`handler` on the tesk_native logger, enabled for INFO, for the block."""
    logger = logging.getLogger(LOGGER)
    old_level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    try:
        yield
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)


def records(caplog):
    return [r for r in caplog.records if r.name == LOGGER]


def test_silent_unless_info_is_enabled(coll, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    coll.create_index("v", tn.HnswIndexParam(m=4))
    coll.optimize(tn.OptimizeOption())
    tn.open(coll.path, reload=True)
    assert records(caplog) == []


def test_final_records_of_each_operation(coll, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    coll.create_index("v", tn.HnswIndexParam(m=4))
    coll.create_index("title", tn.FtsIndexParam())
    coll.optimize(tn.OptimizeOption())
    reopened = tn.open(coll.path, reload=True)
    assert reopened.count() == 40
    got = [(r.getMessage(), r.levelno, r.tesk_operation, r.tesk_subject, r.tesk_fraction,
            r.tesk_done, r.tesk_total, r.threadName) for r in records(caplog)]
    main = threading.current_thread().name
    assert got[:3] == [
        ("create_index v: 100% (40/40)", logging.INFO, "create_index", "v", 1.0, 40, 40, main),
        ("create_index title: 100% (40/40)", logging.INFO, "create_index", "title", 1.0, 40, 40,
         main),
        (f"optimize {coll.path}: 100% (40/40)", logging.INFO, "optimize", coll.path, 1.0, 40, 40,
         main),
    ]
    assert len(got) == 4
    message, _, operation, subject, fraction, done, total, thread = got[3]
    assert (operation, subject, fraction, thread) == ("open", coll.path, 1.0, main)
    assert message == f"open {coll.path}: 100% ({done}/{total})" and done == total > 0


def test_a_failed_operation_logs_no_final_record(coll, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    with pytest.raises(ValueError, match="column not found for build_index: nope"):
        coll.create_index("nope", tn.HnswIndexParam())
    st = tn.open_status(coll.path + "-missing")
    assert st.status.code == 1
    assert records(caplog) == []


def test_handler_failures_the_logging_module_handles_never_fail_the_operation(coll):
    # logging's own handlers report their failures through handleError; only
    # an exception that reaches the logger call stops the operation (see
    # test_interrupts.py).
    stream = open(os.devnull, "w")
    stream.close()
    handler = logging.StreamHandler(stream)
    old = logging.raiseExceptions
    logging.raiseExceptions = False  # handleError stays silent
    try:
        with listening(handler):
            coll.create_index("v", tn.HnswIndexParam(m=4))
    finally:
        logging.raiseExceptions = old
    assert coll.schema.vector("v").index_param["built"] is True


def test_handlers_may_use_the_collection(coll):
    # A handler runs on the calling thread, outside the collection's lock.
    seen = []

    class Reading(logging.Handler):
        def emit(self, record):
            seen.append((record.tesk_operation, coll.count()))

    with listening(Reading()):
        coll.create_index("v", tn.IVFIndexParam(n_list=4))
    assert seen == [("create_index", 40)]


def test_ctrl_c_caught_by_a_handler_is_raised_after_the_operation(tmp_path):
    class Interrupted(logging.Handler):
        def emit(self, record):
            raise KeyboardInterrupt

    path = tmp_path / "c"
    with listening(Interrupted()), pytest.raises(KeyboardInterrupt):
        tn.create_and_open(path, schema())
    # The operation itself ran to its end.
    assert tn.open(path).count() == 0
