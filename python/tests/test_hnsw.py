"""HNSW indexes through the API: build, search, writes after the build, persistence."""

import json

import numpy as np
import pytest

import tesk_native as tn


def clustered(n, dim, seed=3, clusters=8):
    rng = np.random.default_rng(seed)
    centers = rng.normal(0.0, 5.0, (clusters, dim)).astype(np.float32)
    return (centers[rng.integers(0, clusters, n)] + rng.normal(0.0, 1.0, (n, dim))).astype(np.float32)


def make(path, X, metric=tn.MetricType.L2, index_param=None):
    schema = tn.CollectionSchema(
        "h",
        fields=[tn.FieldSchema("cat", tn.DataType.STRING)],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, X.shape[1], index_param=index_param)],
    )
    c = tn.create_and_open(str(path), schema, durability_mode="manual")
    docs = [tn.Doc(f"d{i}", vectors={"v": X[i]}, fields={"cat": f"c{i % 4}"}) for i in range(len(X))]
    assert c.insert(docs).ok()
    return c


def search(c, q, k=10, ef=64, **kw):
    hits = c.query(tn.Query("v", vector=q, param=tn.HnswQueryParam(ef=ef)), topk=k,
                   include_vector=False, **kw)
    return [d.id for d in hits]


def exact(X, q, k=10):
    d = ((X - q) ** 2).sum(1)
    return [f"d{i}" for i in np.argsort(d, kind="stable")[:k]]


def test_recall_against_brute_force(tmp_path):
    X = clustered(2000, 16)
    c = make(tmp_path / "c", X)
    c.create_index("v", tn.HnswIndexParam(metric_type=tn.MetricType.L2, m=16))
    Q = clustered(50, 16, seed=9)
    hit = sum(len(set(search(c, q)) & set(exact(X, q))) for q in Q)
    assert hit / (10 * len(Q)) >= 0.9
    assert c.stats.ann_hnsw_query_count == len(Q)
    assert c.stats.hnsw_graph_node_count == len(X)


def test_graph_is_deterministic_and_survives_reopen(tmp_path):
    X = clustered(300, 8)
    texts = []
    for name in ("a", "b"):
        c = make(tmp_path / name, X)
        c.create_index("v", tn.HnswIndexParam(metric_type=tn.MetricType.COSINE, m=8))
        texts.append((tmp_path / name / "schema.json").read_text())
    assert texts[0] == texts[1]
    graph = json.loads(texts[0])["vectors"][0]["index_param"]["graph"]
    assert len(graph["adj"]) == 300 and graph["entry_id"] == graph["entry_ids"][0]
    # The graph in the column's metadata, as Python sees it.
    meta = c.schema.vectors[0].index_param
    assert meta["built"] is True and meta["graph"]["entry_ids"] == graph["entry_ids"]

    before = search(c, X[5])
    del c
    r = tn.open(str(tmp_path / "b"), option=tn.CollectionOption(read_only=True), reload=True)
    assert search(r, X[5]) == before
    assert r.stats.ann_hnsw_query_count == 1


def test_writes_after_the_build_are_found_and_deletes_vanish(tmp_path):
    X = clustered(500, 8)
    c = make(tmp_path / "c", X)
    c.create_index("v", tn.HnswIndexParam(metric_type=tn.MetricType.L2, m=8))
    far = np.full(8, 100.0, dtype=np.float32)
    assert c.insert([tn.Doc("late", vectors={"v": far})]).ok()
    assert search(c, far, k=1) == ["late"]
    assert c.delete(["late", "d7"]).ok()
    assert "late" not in search(c, far, k=5)
    assert "d7" not in search(c, X[7], k=5)
    # optimize folds the new document into the graph.
    assert c.insert([tn.Doc("late2", vectors={"v": far})]).ok()
    c.optimize(tn.OptimizeOption(rebuild_ann_metadata=True))
    graph = c.schema.vectors[0].index_param["graph"]
    assert "late2" in graph["adj"] and "d7" not in graph["adj"]
    assert search(c, far, k=1) == ["late2"]


def test_declared_but_unbuilt_index_scans_everything(tmp_path):
    X = clustered(400, 8)
    c = make(tmp_path / "c", X, index_param=tn.HnswIndexParam(metric_type=tn.MetricType.L2))
    q = X[399] + 0.01
    # No graph: the whole collection is examined, not the first ef documents.
    assert search(c, q, k=3, ef=5) == exact(X, q, 3)
    assert c.stats.ann_linear_query_count == 1


def test_filters_apply_to_graph_candidates(tmp_path):
    X = clustered(600, 8)
    c = make(tmp_path / "c", X)
    c.create_index("v", tn.HnswIndexParam(metric_type=tn.MetricType.L2, m=8))
    got = search(c, X[10], k=5, ef=200, filter="cat == 'c2'")
    assert got and all(int(i[1:]) % 4 == 2 for i in got)


def test_failures_change_nothing(tmp_path):
    X = clustered(50, 4)
    c = make(tmp_path / "c", X)
    c.flush()
    before = (tmp_path / "c" / "schema.json").read_bytes()
    with pytest.raises(ValueError, match="^hnsw m must be > 0$"):
        c.create_index("v", tn.HnswIndexParam(m=0))
    with pytest.raises(ValueError, match="^column not found for build_index: nope$"):
        c.create_index("nope", tn.HnswIndexParam())
    assert (tmp_path / "c" / "schema.json").read_bytes() == before
    assert c.schema.vectors[0].index_param is None
    # drop_index removes the graph with the rest of the metadata.
    c.create_index("v", tn.HnswIndexParam(m=4))
    c.drop_index("v")
    assert "graph" not in (tmp_path / "c" / "schema.json").read_text()


def _filtered_collection(path, n=1500, dim=8, seed=21):
    """A graph column `v` and an IVF column `w` over the same clustered
    vectors; `cat` (inverted index) takes values from common to a single
    document, `n` is an unindexed integer."""
    X = clustered(n, dim, seed=seed)
    rng = np.random.default_rng(seed)
    schema = tn.CollectionSchema(
        "f",
        fields=[tn.FieldSchema("cat", tn.DataType.STRING), tn.FieldSchema("n", tn.DataType.INT64)],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, dim),
                 tn.VectorSchema("w", tn.DataType.VECTOR_FP32, dim)],
    )
    c = tn.create_and_open(str(path), schema, durability_mode="manual")
    # cat: "half" 50 %, "tenth" 10 %, "few" 1 %, the rest "other"; one "only".
    u = rng.random(n)
    cats = np.where(u < 0.5, "half", np.where(u < 0.6, "tenth", np.where(u < 0.61, "few", "other")))
    cats[int(rng.integers(0, n))] = "only"
    docs = [tn.Doc(f"d{i}", vectors={"v": X[i], "w": X[i]}, fields={"cat": str(cats[i]), "n": int(i % 97)})
            for i in range(n)]
    assert c.insert(docs).ok()
    c.create_index("cat", tn.InvertIndexParam())
    c.create_index("v", tn.HnswIndexParam(metric_type=tn.MetricType.L2, m=8, ef_construction=64))
    c.create_index("w", tn.IVFIndexParam(metric_type=tn.MetricType.L2, n_list=16))
    return c, X, cats


def _ids(c, column, q, param, k=10, **kw):
    query = tn.Query(column, vector=q, param=param, filter=kw.pop("equal", None))
    return [d.id for d in c.query(query, topk=k, include_vector=False, **kw)]


def test_filtered_index_queries_find_what_matches(tmp_path):
    # Equality maps (through the inverted index, or with an unindexed
    # condition) and expressions at selectivities from 50 % to one document,
    # through the graph and through IVF, against the linear scan.
    c, X, cats = _filtered_collection(tmp_path / "c")
    rng = np.random.default_rng(2)
    filters = [
        {"equal": {"cat": "half"}}, {"equal": {"cat": "tenth"}}, {"equal": {"cat": "few"}},
        {"equal": {"cat": "only"}}, {"equal": {"cat": "none"}},
        {"equal": {"cat": "tenth", "n": 5}}, {"equal": {"n": 40}},
        {"filter": "cat == 'half'"}, {"filter": "cat == 'few'"}, {"filter": "cat == 'only'"},
        {"filter": "n < 3"}, {"filter": "n >= 20 and cat != 'half'"},
        {"filter": "cat == 'tenth' or n == 1"}, {"equal": {"cat": "half"}, "filter": "n < 10"},
    ]
    hit = total = 0
    for f in filters:
        for _ in range(6):
            q = X[int(rng.integers(0, len(X)))] + rng.normal(0.0, 0.5, X.shape[1]).astype(np.float32)
            for column, param, linear in (
                ("v", None, tn.HnswQueryParam(is_linear=True)),
                ("v", tn.HnswQueryParam(ef=32), tn.HnswQueryParam(is_linear=True)),
                ("w", None, tn.IVFQueryParam(is_linear=True)),
                ("w", tn.IVFQueryParam(nprobe=2), tn.IVFQueryParam(is_linear=True)),
            ):
                want = _ids(c, column, q, linear, **dict(f))
                got = _ids(c, column, q, param, **dict(f))
                assert len(got) == len(want), (f, column, param)
                hit += len(set(got) & set(want))
                total += len(want)
    assert total > 0 and hit / total >= 0.99


def test_a_rare_value_is_found_through_the_graph(tmp_path):
    c, X, cats = _filtered_collection(tmp_path / "c")
    only = f"d{int(np.flatnonzero(cats == 'only')[0])}"
    far = X[0] + 50.0
    for kw in ({"equal": {"cat": "only"}}, {"filter": "cat == 'only'"}):
        for column in ("v", "w"):
            assert _ids(c, column, far, None, k=5, **dict(kw)) == [only]


def test_filtered_graph_queries_equal_the_linear_scan(tmp_path):
    # Expressions answered by the inverted index alone (string equalities,
    # alone or in a conjunction), mixed ones that still need evaluating,
    # and documents without the indexed field: through the graph the ids,
    # order and scores equal the linear scan's. Unfiltered, every score the
    # walk returns is the one the scan computes for that document.
    c, X, cats = _filtered_collection(tmp_path / "c")
    assert c.insert([tn.Doc(f"x{i}", vectors={"v": X[i] + 0.01, "w": X[i]}, fields={"n": 3})
                     for i in range(40)]).ok()
    rng = np.random.default_rng(4)
    queries = [X[int(rng.integers(0, len(X)))] + rng.normal(0.0, 0.5, X.shape[1]).astype(np.float32)
               for _ in range(5)]
    linear = tn.HnswQueryParam(is_linear=True)
    filters = ["cat == 'tenth'", "cat == 'half' and cat == 'half'", "cat == 'tenth' and cat == 'few'",
               "cat == 'few' and n < 50", "cat == 'half' and n == 3", "cat != 'half'", "cat == 'only'"]
    for f in filters:
        for q in queries:
            want = c.query(tn.Query("v", vector=q, param=linear), topk=10, filter=f)
            for param in (None, tn.HnswQueryParam(ef=32)):
                got = c.query(tn.Query("v", vector=q, param=param), topk=10, filter=f)
                assert [(d.id, d.score) for d in got] == [(d.id, d.score) for d in want], (f, param)
    everything = {d.id: d.score for d in c.query(tn.Query("v", vector=queries[0], param=linear),
                                                 topk=len(X) + 40)}
    got = c.query(tn.Query("v", vector=queries[0], param=tn.HnswQueryParam(ef=16)), topk=10)
    assert len(got) == 10 and all(d.score == everything[d.id] for d in got)


def test_a_rewritten_graph_node_is_scored_with_its_new_vector(tmp_path):
    # The walk reads node vectors from a copy taken at the first query; a
    # write to a node (upsert, update, delete and re-insert) must be seen by
    # the next query, for seeds and for nodes reached by the walk alike.
    X = clustered(400, 8)
    c = make(tmp_path / "c", X)
    c.create_index("v", tn.HnswIndexParam(metric_type=tn.MetricType.L2, m=8))
    seeds = c.schema.vectors[0].index_param["graph"]["entry_ids"]
    walked = next(f"d{i}" for i in range(len(X)) if f"d{i}" not in seeds)
    linear = tn.HnswQueryParam(is_linear=True)
    for target in (seeds[0], walked):
        i = int(target[1:])
        assert search(c, X[i], k=1) == [target]  # the copy is taken here
        moved = X[i] + 40.0
        assert c.upsert([tn.Doc(target, vectors={"v": moved})]).ok()
        for q in (X[i], moved):
            want = c.query(tn.Query("v", vector=q, param=linear), topk=5)
            got = c.query(tn.Query("v", vector=q, param=tn.HnswQueryParam(ef=64)), topk=5)
            assert [(d.id, d.score) for d in got] == [(d.id, d.score) for d in want]
        assert search(c, moved, k=1) == [target] and target not in search(c, X[i], k=5)
