"""The sharded collection on a local Ray cluster: same answers as one
collection, routing, crash recovery of a shard, shards that are down."""

import json
import logging
import math
import os
import pickle
import random
import subprocess
import sys
import threading
import time

import pytest

import tesk_native as tn

# Not skipped when Ray is missing: `make test` installs it and CI must run these.
import ray

from tesk import cluster

DIM = 8
GROUPS = ["red", "green", "blue", 5, None]


@pytest.fixture(scope="module")
def local_ray():
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, configure_logging=False)
    yield
    ray.shutdown()


def make_schema():
    return tn.CollectionSchema(
        "c",
        fields=[
            tn.FieldSchema("title", tn.DataType.STRING, nullable=True),
            tn.FieldSchema("n", tn.DataType.INT64, nullable=True),
            tn.FieldSchema("g", tn.DataType.STRING, nullable=True),
        ],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, DIM)],
    )


def rand_doc(rng, doc_id):
    fields = {"title": f"t{rng.randrange(1000)}", "n": rng.randrange(100)}
    g = rng.choice(GROUPS + ["absent"])
    if g != "absent":
        fields["g"] = g
    vec = [rng.uniform(-1, 1) for _ in range(DIM)]
    return tn.Doc(doc_id, vectors={"v": vec}, fields=fields)


def ranked(docs):
    return [(d.id, d.score) for d in docs]


def grouped(groups):
    return {k: ranked(v) for k, v in groups.items()}


# --- routing and carrying -------------------------------------------------------


def test_routing_hash_is_the_engines_fnv1a():
    # The engine's own known values of its segment hash.
    assert cluster.fnv1a64(b"") == 0xCBF29CE484222325
    assert cluster.fnv1a64(b"a") == 0xAF63DC4C8601EC8C
    assert cluster.fnv1a64(b"foobar") == 0x85944171F73967E8
    assert cluster.shard_of("foobar", 3) == 0x85944171F73967E8 % 3
    with pytest.raises(TypeError):
        cluster.shard_of(5, 3)


def test_importing_tesk_and_the_module_loads_no_ray():
    code = "import sys, tesk, tesk.cluster; sys.exit('ray' in sys.modules)"
    assert subprocess.run([sys.executable, "-c", code], env=os.environ).returncode == 0


def test_query_pickles_with_its_hidden_parts():
    q = tn.Query(
        "v",
        vector=[0.1, 1e-300, -2.5],
        param=tn.IVFQueryParam(nprobe=7, is_linear=True, radius=0.5),
        filter={"g": "red", "n": 3},
        filter_expr="n > 1",
    )
    back = pickle.loads(pickle.dumps(q))
    assert type(back) is tn.Query
    assert back.__reduce__()[1] == q.__reduce__()[1]
    assert back.vector == [0.1, 1e-300, -2.5]
    assert cluster._query_param(back) == {
        "type": "ivf",
        "nprobe": 7,
        "is_using_refiner": False,
        "radius": 0.5,
        "is_linear": True,
    }
    f = pickle.loads(pickle.dumps(tn.Query("title", fts=tn.Fts(query_string="a +b"))))
    assert f.has_fts() and f.__reduce__()[1][1][6] == ("a +b", None)
    with pytest.raises(ValueError, match="invalid pickled state for Query"):
        tn._restore(tn.Query, (99,))


def test_merge_ranks_nan_last_and_ties_by_shard():
    def d(i, s):
        return tn.Doc(i, score=s)

    lists = [[d("a", 3.0), d("b", 1.0), d("n1", math.nan)], [d("c", 3.0), d("e", 2.0), d("n2", math.nan)]]
    assert [x.id for x in cluster.merge_ranked(lists, 10)] == ["a", "c", "e", "b", "n1", "n2"]
    assert [x.id for x in cluster.merge_ranked(lists, 2)] == ["a", "c"]


# --- the same answers as one collection -------------------------------------------


def apply_random_ops(rng, targets, n_ops):
    """The same random writes, deletes and index operations on every target."""
    live = []
    next_id = 0
    for step in range(n_ops):
        op = rng.choices(
            ["insert", "dup", "upsert", "update", "delete", "delete_filter", "columns", "index", "flush"],
            weights=[6, 1, 2, 2, 2, 1, 1, 1, 1],
        )[0]
        if op == "index" and len(live) < 30:
            op = "insert"  # IVF training needs vectors on every shard
        if op == "insert" or not live:
            docs = []
            for _ in range(rng.randrange(1, 12)):
                docs.append(rand_doc(rng, f"d{next_id}"))
                live.append(f"d{next_id}")
                next_id += 1
            for t in targets:
                assert t.insert(docs).ok()
        elif op == "dup":
            # insert appends: a second document with a stored id
            docs = [rand_doc(rng, rng.choice(live))]
            for t in targets:
                assert t.insert(docs).ok()
        elif op in ("upsert", "update"):
            ids = rng.sample(live, min(len(live), rng.randrange(1, 6)))
            if op == "upsert":
                ids.append(f"d{next_id}")
                live.append(f"d{next_id}")
                next_id += 1
            docs = [rand_doc(rng, i) for i in ids]
            for t in targets:
                assert getattr(t, op)(docs).ok()
        elif op == "delete":
            ids = rng.sample(live, min(len(live), rng.randrange(1, 4))) + ["never-stored"]
            for t in targets:
                assert t.delete(ids).ok()
            live = [i for i in live if i not in ids]
        elif op == "delete_filter":
            n = rng.randrange(100)
            for t in targets:
                t.delete_by_filter(f"n = {n}")
            live = [i for i in live if targets[0].get(i) is not None]
        elif op == "columns":
            ids = [f"d{next_id + k}" for k in range(5)]
            next_id += 5
            live += ids
            vecs = [[rng.uniform(-1, 1) for _ in range(DIM)] for _ in ids]
            ns = [rng.randrange(100) for _ in ids]
            for t in targets:
                assert t.insert_columns(ids, vectors={"v": vecs}, fields={"n": ns}).ok()
        elif op == "index":
            choice = rng.randrange(3)
            for t in targets:
                if choice == 0:
                    t.create_index("v", tn.HnswIndexParam(m=8, ef_construction=32))
                elif choice == 1:
                    t.create_index("v", tn.IVFIndexParam(n_list=3))
                else:
                    t.drop_index("v")
        else:
            for t in targets:
                t.flush()
    return live


@pytest.mark.parametrize("seed", [1, 2])
def test_cluster_answers_as_one_collection(local_ray, tmp_path, seed):
    rng = random.Random(seed)
    one = tn.create_and_open(str(tmp_path / "one"), make_schema())
    c = cluster.create_and_open(tmp_path / "cl", make_schema(), shards=3)
    try:
        live = apply_random_ops(rng, [one, c], 40)
        assert c.count() == one.count()
        assert sorted(c.ids()) == sorted(one.ids())
        assert sorted(c.ids("n < 50")) == sorted(one.ids("n < 50"))
        probe = rng.sample(live, min(10, len(live))) + ["never-stored"]
        for i in probe:
            a, b = c.get(i), one.get(i)
            assert (a is None and b is None) or a.to_dict() == b.to_dict()
        assert {k: v.to_dict() for k, v in c.fetch(probe, output_fields=["n"]).items()} == {
            k: v.to_dict() for k, v in one.fetch(probe, output_fields=["n"]).items()
        }
        stats = c.stats
        assert stats.doc_count == one.stats.doc_count
        assert len(stats.shards) == 3

        exact = tn.HnswQueryParam(is_linear=True)
        for _ in range(4):
            vec = [rng.uniform(-1, 1) for _ in range(DIM)]
            q = tn.Query("v", vector=vec, param=exact)
            for kwargs in ({"topk": 7}, {"topk": 5, "filter": "n >= 30", "output_fields": ["g"]}):
                got = c.query(q, **kwargs)
                want = one.query(q, **kwargs)
                assert ranked(got) == ranked(want)
                assert [d.to_dict() for d in got] == [d.to_dict() for d in want]
            # by the id of a stored document
            qid = tn.Query("v", id=rng.choice(live), param=exact)
            assert ranked(c.query(qid, topk=6)) == ranked(one.query(qid, topk=6))
            # fused: plain sum, RRF, min-max weighting
            q2 = tn.Query("v", vector=[rng.uniform(-1, 1) for _ in range(DIM)], param=exact)
            for rr in (None, tn.RrfReRanker(), tn.WeightedReRanker([0.7, 0.2])):
                assert ranked(c.query([q, q2], topk=6, reranker=rr)) == ranked(
                    one.query([q, q2], topk=6, reranker=rr)
                )
            # group-by
            for gkw in ({"group_topk": 2}, {"group_topk": 1, "max_groups": 2}):
                assert grouped(c.GroupByQuery(q, group_field="g", **gkw)) == grouped(
                    one.GroupByQuery(q, group_field="g", **gkw)
                )
    finally:
        c.close()


def test_errors_are_the_collections_own(local_ray, tmp_path):
    one = tn.create_and_open(str(tmp_path / "one"), make_schema())
    c = cluster.create_and_open(tmp_path / "cl", make_schema(), shards=2)
    q = tn.Query("v", vector=[0.0] * DIM)
    calls = [
        lambda t: t.query(q, filter="n = = 1"),
        lambda t: t.query([]),
        lambda t: t.query([q, q], reranker=object()),
        lambda t: t.GroupByQuery(q, group_field=""),
        lambda t: t.delete_by_filter("n = = 3"),
        lambda t: t.create_index("v", tn.IVFIndexParam()),  # no vectors yet
        lambda t: t.drop_column("nope"),
    ]
    try:
        for call in calls:
            with pytest.raises(Exception) as want:
                call(one)
            with pytest.raises(type(want.value)) as got:
                call(c)
            assert str(got.value) == str(want.value)
        # a bad document fails on its shard; the message names shard and id
        bad = tn.Doc("bad", vectors={"v": [float("nan")] * DIM})
        st = c.insert([bad, tn.Doc("fine", vectors={"v": [1.0] * DIM})])
        assert st.code == 3
        s = cluster.shard_of("bad", 2)
        assert f"shard {s} of 2" in st.message and "'bad'" in st.message
        assert "non-finite vector value" in st.message
        # the other shard's part stands when it is another shard
        assert (c.get("fine") is not None) == (cluster.shard_of("fine", 2) != s)
        st = c.create_index_status("nope", tn.HnswIndexParam())
        assert not st.ok()
    finally:
        c.close()


# --- files, reopening, ingest ---------------------------------------------------------


def test_cluster_file_reopen_and_shard_directories(local_ray, tmp_path):
    root = tmp_path / "cl"
    c = cluster.create_and_open(root, make_schema(), shards=3)
    docs = [rand_doc(random.Random(i), f"id-{i}") for i in range(60)]
    assert c.insert(docs).ok()
    c.create_index("v", tn.HnswIndexParam(m=8, ef_construction=32))
    q = tn.Query("v", vector=[0.5] * DIM)
    before = ranked(c.query(q, topk=10))
    c.close()

    meta = json.loads((root / "cluster.json").read_text())
    assert meta["shards"] == 3 and meta["format"] == 1
    assert "fnv1a64" in meta["routing"]
    assert [v["name"] for v in meta["schema"]["vectors"]] == ["v"]
    # every document sits in the directory of the shard its id hashes to
    for i in range(3):
        shard = tn.open(str(root / f"shard-{i}"))
        assert all(cluster.shard_of(d, 3) == i for d in shard.ids())
        del shard

    again = cluster.open(root)
    try:
        assert again.count() == 60
        assert ranked(again.query(q, topk=10)) == before
        assert again.schema.vector("v").index_param["type"] == tn.IndexType.HNSW
    finally:
        again.close()
    with pytest.raises(ValueError, match="not 2"):
        cluster.create_and_open(root, make_schema(), shards=2)


def test_insert_dataset_routes_rows_by_id(local_ray, tmp_path, caplog):
    import numpy as np

    rows = [
        {"id": f"r{i}", "v": np.full(DIM, i / 10, dtype=np.float32), "n": i, "title": f"row {i}"}
        for i in range(250)
    ]
    ds = ray.data.from_items(rows)
    c = cluster.create_and_open(tmp_path / "cl", make_schema(), shards=2)
    try:
        with caplog.at_level(logging.INFO, logger="tesk.cluster"):
            assert c.insert_dataset(ds, batch_size=64) == 250
        assert any("250 rows" in r.getMessage() for r in caplog.records)
        assert c.count() == 250
        d = c.get("r17")
        assert d.field("n") == 17 and d.field("title") == "row 17"
        assert d.vector("v") == pytest.approx([1.7] * DIM)
        with pytest.raises(ValueError, match="no id column"):
            c.insert_dataset(ray.data.from_items([{"key": "x"}]))
    finally:
        c.close()


# --- shards that crash or are down -------------------------------------------------------


def test_killed_shard_restarts_and_keeps_every_acknowledged_write(local_ray, tmp_path):
    c = cluster.create_and_open(tmp_path / "cl", make_schema(), shards=2)
    rng = random.Random(7)
    acked, failed = [], []
    stop = threading.Event()

    def writer():
        k = 0
        while not stop.is_set():
            docs = [rand_doc(rng, f"w{k}-{j}") for j in range(6)]
            k += 1
            st = c.insert(docs)
            (acked if st.ok() else failed).append((docs, st))

    t = threading.Thread(target=writer)
    t.start()
    try:
        while len(acked) < 15:
            time.sleep(0.01)
        victim = c.shard_actors()[0]
        # Hold shard 0 busy so the writer's next call is in flight behind
        # this one, then kill the actor (it is restarted).
        victim.__ray_call__.remote(lambda self: time.sleep(2))
        time.sleep(0.5)
        ray.kill(victim, no_restart=False)
        n = len(acked)
        deadline = time.monotonic() + 60
        while len(acked) < n + 15 and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        stop.set()
        t.join()
    try:
        assert len(acked) >= n + 15, "writes did not resume after the restart"
        assert failed, "the call in flight at the kill reported success"
        for _, st in failed:
            assert st.code == 7 and "shard 0 of 2" in st.message
        ids = [d.id for docs, _ in acked for d in docs]
        got = c.fetch(ids)
        assert sorted(got) == sorted(ids)
        for docs, _ in acked[:5] + acked[-5:]:
            for d in docs:
                assert got[d.id].to_dict() == d.to_dict()
    finally:
        c.close()


def test_calls_while_a_shard_is_down_name_it(local_ray, tmp_path):
    c = cluster.create_and_open(tmp_path / "cl", make_schema(), shards=2)
    try:
        ray.kill(c.shard_actors()[1], no_restart=True)
        with pytest.raises(cluster.ShardError, match="shard 1 of 2") as e:
            c.count()
        assert list(e.value.failures) == [1]
        with pytest.raises(cluster.ShardError, match="shard 1 of 2"):
            c.query(tn.Query("v", vector=[0.0] * DIM))
        on0 = next(f"x{i}" for i in range(100) if cluster.shard_of(f"x{i}", 2) == 0)
        on1 = next(f"x{i}" for i in range(100) if cluster.shard_of(f"x{i}", 2) == 1)
        st = c.insert([rand_doc(random.Random(1), on0), rand_doc(random.Random(2), on1)])
        assert st.code == 7
        assert "shard 1 of 2" in st.message and repr(on1) in st.message
        assert repr(on0) not in st.message
        # the live shard acknowledged its part, and a call touching only it works
        assert c.get(on0) is not None
        other0 = next(f"y{i}" for i in range(100) if cluster.shard_of(f"y{i}", 2) == 0)
        assert c.insert([rand_doc(random.Random(3), other0)]).ok()
    finally:
        c.close()


def test_schema_operations_run_on_every_shard(local_ray, tmp_path):
    one = tn.create_and_open(str(tmp_path / "one"), make_schema())
    c = cluster.create_and_open(tmp_path / "cl", make_schema(), shards=3)
    rng = random.Random(3)
    docs = [rand_doc(rng, f"s{i}") for i in range(40)]
    ops = [
        lambda t: t.insert(docs),
        lambda t: t.add_column(tn.FieldSchema("extra", tn.DataType.INT64, nullable=True), "7"),
        lambda t: t.alter_column("title", "name"),
        lambda t: t.create_index("g", tn.InvertIndexParam()),
        lambda t: t.set_index_option(tn.IndexOption(concurrency=1)),
        lambda t: t.create_index("v", tn.FlatIndexParam(metric_type=tn.MetricType.L2), tn.IndexOption()),
        lambda t: t.upsert(docs[:10]),
        lambda t: t.optimize(tn.OptimizeOption(compact_docs=True)),
        lambda t: t.drop_column("n"),
        lambda t: t.flush(),
    ]
    try:
        for op in ops:
            op(one)
            op(c)
        assert cluster._schema_state(c.schema) == cluster._schema_state(one.schema)
        assert c.count() == one.count() == 40
        assert c.get("s3").to_dict() == one.get("s3").to_dict()
        q = tn.Query("v", vector=[0.3] * DIM, filter={"g": "red"})
        assert ranked(c.query(q, topk=5)) == ranked(one.query(q, topk=5))
        assert c.drop_column_status("nope").code == one.drop_column_status("nope").code
        assert c.stats.indexed_field_count == one.stats.indexed_field_count
    finally:
        c.close()
