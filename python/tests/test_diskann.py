"""Vamana graphs and DiskANN index files through the API."""

import json
import os
import re

import numpy as np
import pytest

import tesk_native as tn


def clustered(n, dim, seed=3, clusters=8):
    rng = np.random.default_rng(seed)
    centers = rng.normal(0.0, 5.0, (clusters, dim)).astype(np.float32)
    return (centers[rng.integers(0, clusters, n)] + rng.normal(0.0, 1.0, (n, dim))).astype(np.float32)


def make(path, X, index_param=None):
    schema = tn.CollectionSchema(
        "d",
        fields=[tn.FieldSchema("cat", tn.DataType.STRING)],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, X.shape[1], index_param=index_param)],
    )
    c = tn.create_and_open(str(path), schema, durability_mode="manual")
    docs = [tn.Doc(f"d{i}", vectors={"v": X[i]}, fields={"cat": f"c{i % 4}"}) for i in range(len(X))]
    assert c.insert(docs).ok()
    return c


def ids(c, q, k=10, param=None, **kw):
    return [d.id for d in c.query(tn.Query("v", vector=q, param=param, **kw), topk=k)]


def exact(X, q, k=10):
    d = ((X - q) ** 2).sum(1)
    return [f"d{i}" for i in np.argsort(d, kind="stable")[:k]]


def index_param(c):
    return json.loads((open(os.path.join(c.path, "schema.json")).read()))["vectors"][0]["index_param"]


@pytest.mark.parametrize("param, qparam", [
    (tn.VamanaIndexParam(metric_type=tn.MetricType.L2, max_degree=16, search_list_size=32),
     tn.VamanaQueryParam(ef_search=64)),
    (tn.DiskAnnIndexParam(metric_type=tn.MetricType.L2, max_degree=16, list_size=32),
     tn.DiskAnnQueryParam(list_size=64)),
])
def test_recall_against_brute_force(tmp_path, param, qparam):
    X = clustered(1500, 16)
    c = make(tmp_path / "c", X)
    c.create_index("v", param)
    Q = clustered(40, 16, seed=9)
    hit = sum(len(set(ids(c, q, param=qparam)) & set(exact(X, q))) for q in Q)
    assert hit / (10 * len(Q)) >= 0.9
    assert c.stats.diskann_index_count == 1


def test_diskann_file_and_metadata(tmp_path):
    X = clustered(300, 8)
    c = make(tmp_path / "c", X)
    assert tn.is_diskann_plugin_loaded() in (True, False)
    c.create_index("v", tn.DiskAnnIndexParam(metric_type=tn.MetricType.L2, pq_chunk_num=50))
    assert tn.is_diskann_plugin_loaded()
    meta = index_param(c)
    assert meta["file"] == "index/v.diskann"
    assert meta["doc_count"] == 300 and meta["pq_chunk_num"] == 50  # the count asked for
    assert isinstance(meta["entry_point"], int) and "graph" not in meta
    data = (tmp_path / "c" / "index" / "v.diskann").read_bytes()
    assert data[:8] == b"TESKDANN"
    assert int.from_bytes(data[0x30:0x34], "little") == 8  # chunks clamped to the dimension
    assert not (tmp_path / "c" / "index" / "v.diskann.tmp").exists()
    # Each result is scored with the squared distance, best first.
    hits = c.query(tn.Query("v", vector=X[5]), topk=3)
    assert hits[0].id == "d5" and hits[0].score == pytest.approx(0.0, abs=1e-3)
    assert hits[0].score >= hits[1].score >= hits[2].score
    assert c.stats.ann_diskann_query_count == 1


def test_documents_written_after_the_build_are_scored_exactly(tmp_path):
    X = clustered(400, 8)
    c = make(tmp_path / "c", X)
    c.create_index("v", tn.DiskAnnIndexParam(metric_type=tn.MetricType.L2, max_degree=12))
    far = np.full(8, 100.0, dtype=np.float32)
    assert c.insert([tn.Doc("new", vectors={"v": far}, fields={"cat": "x"})]).ok()
    assert ids(c, far, k=1) == ["new"]
    # An updated vector is scored with its new value, not the file's.
    assert c.upsert([tn.Doc("d7", vectors={"v": -far}, fields={"cat": "c3"})]).ok()
    hits = c.query(tn.Query("v", vector=-far), topk=2)
    assert hits[0].id == "d7" and hits[0].score == pytest.approx(0.0)
    assert "d7" not in ids(c, X[7], k=3)
    # Deleted documents are gone; the equality map and the expression filter.
    assert c.delete(["new"]).ok()
    assert "new" not in ids(c, far, k=5)
    assert all(d.field("cat") == "c1" for d in
               c.query(tn.Query("v", vector=X[0], filter={"cat": "c1"}), topk=5))
    assert all(d.field("cat") == "c2" for d in
               c.query(tn.Query("v", vector=X[0]), topk=5, filter="cat == 'c2'"))


def test_reopened_collection_answers_identically(tmp_path):
    X = clustered(500, 12)
    c = make(tmp_path / "c", X)
    c.create_index("v", tn.DiskAnnIndexParam(metric_type=tn.MetricType.IP, max_degree=16))
    c.insert([tn.Doc("late", vectors={"v": X[3] * 2}, fields={"cat": "c0"})])
    c.flush()
    Q = clustered(10, 12, seed=5)
    before = [[(d.id, d.score) for d in c.query(tn.Query("v", vector=q), topk=10)] for q in Q]
    path = c.path
    del c
    r = tn.open(path, reload=True)
    after = [[(d.id, d.score) for d in r.query(tn.Query("v", vector=q), topk=10)] for q in Q]
    assert after == before


def test_build_is_deterministic(tmp_path):
    X = clustered(600, 8)
    files = []
    for name in ("a", "b"):
        c = make(tmp_path / name, X)
        c.create_index("v", tn.DiskAnnIndexParam(max_degree=10))
        files.append((tmp_path / name / "index" / "v.diskann").read_bytes())
        c.create_index("v", tn.VamanaIndexParam(max_degree=10))
        files.append((tmp_path / name / "schema.json").read_text())
    assert files[0] == files[2] and files[1] == files[3]


def test_damaged_or_replaced_files(tmp_path):
    X = clustered(200, 8)
    c = make(tmp_path / "c", X)
    c.create_index("v", tn.DiskAnnIndexParam(metric_type=tn.MetricType.L2))
    assert ids(c, X[1], k=1) == ["d1"]
    f = tmp_path / "c" / "index" / "v.diskann"
    data = bytearray(f.read_bytes())
    data[100] ^= 1
    tmp = tmp_path / "c" / "index" / "x"
    tmp.write_bytes(bytes(data))
    os.replace(tmp, f)  # a new file: the cached index is not used for it
    with pytest.raises(RuntimeError, match=r'^diskann bad header in ".*v\.diskann"$'):
        c.query(tn.Query("v", vector=X[1]))
    assert not c.query_status(tn.Query("v", vector=X[1])).status.ok()
    # A rebuild replaces the file; the next query opens the new one.
    c.create_index("v", tn.DiskAnnIndexParam(metric_type=tn.MetricType.L2))
    assert ids(c, X[1], k=1) == ["d1"]
    os.remove(f)
    with pytest.raises(RuntimeError, match="^diskann open .*No such file"):
        c.query(tn.Query("v", vector=X[1]))


def test_empty_column_builds_nothing(tmp_path):
    c = make(tmp_path / "c", np.zeros((0, 4), dtype=np.float32))
    c.create_index("v", tn.DiskAnnIndexParam(metric_type=tn.MetricType.L2))
    assert not (tmp_path / "c" / "index").exists()
    assert "file" not in index_param(c)
    assert c.query(tn.Query("v", vector=[0.0] * 4)) == []


def test_quantized_column_keeps_answering_from_the_file(tmp_path):
    X = clustered(300, 8)
    c = make(tmp_path / "c", X)
    c.create_index("v", tn.DiskAnnIndexParam(metric_type=tn.MetricType.L2,
                                             quantize_type=tn.QuantizeType.INT8))
    # The stored vectors are now INT8; they still are the file's vectors, so
    # the hit is scored with the file's full-precision distance.
    hits = c.query(tn.Query("v", vector=X[5]), topk=1)
    assert hits[0].id == "d5" and hits[0].score == 0.0
    # A document written afterwards is scored by its decoded value.
    c.insert([tn.Doc("late", vectors={"v": X[5] + 0.5}, fields={"cat": "x"})])
    assert "late" in ids(c, X[5] + 0.5, k=2)


@pytest.mark.parametrize("name", ["..", "a/b"])
def test_column_names_that_cannot_name_a_file_are_refused(tmp_path, name):
    schema = tn.CollectionSchema("d", vectors=[tn.VectorSchema(name, tn.DataType.VECTOR_FP32, 2)])
    c = tn.create_and_open(str(tmp_path / "c"), schema)
    c.insert([tn.Doc("a", vectors={name: [1.0, 2.0]})])
    with pytest.raises(ValueError, match=f"^invalid column name for an index file: {re.escape(name)}$"):
        c.create_index(name, tn.DiskAnnIndexParam())
    assert not (tmp_path / "index").exists()


def test_filtered_queries_find_the_matching_documents(tmp_path):
    X = clustered(2000, 16)
    schema = tn.CollectionSchema(
        "d",
        fields=[tn.FieldSchema("tag", tn.DataType.STRING)],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 16)],
    )
    c = tn.create_and_open(str(tmp_path / "f"), schema, durability_mode="manual")
    # Tags independent of the clusters: one document, 1 %, 10 %, half.
    tag = ["rare" if i == 1234 else "p1" if i % 100 == 7 else "p10" if i % 10 == 3 else
           "half" if i % 2 == 0 else "rest" for i in range(len(X))]
    assert c.insert([tn.Doc(f"d{i}", vectors={"v": X[i]}, fields={"tag": tag[i]})
                     for i in range(len(X))]).ok()
    c.create_index("v", tn.DiskAnnIndexParam(metric_type=tn.MetricType.L2, max_degree=16))
    Q = clustered(10, 16, seed=9)
    unfiltered = sum(len(set(ids(c, q)) & set(exact(X, q))) for q in Q) / (10 * len(Q))
    for value in ("rare", "p1", "p10", "half"):
        rows = [i for i in range(len(X)) if tag[i] == value]
        hit = total = 0
        for q in Q:
            want = [f"d{rows[j]}" for j in np.argsort(((X[rows] - q) ** 2).sum(1), kind="stable")[:10]]
            for kw in ({"filter": {"tag": value}}, {"filter_expr": f"tag == '{value}'"}):
                got = ids(c, q, **kw)
                assert all(tag[int(g[1:])] == value for g in got), (value, kw)
                assert len(got) == len(want), (value, kw)
                hit += len(set(got) & set(want))
                total += len(want)
        # Few matches are scored exactly; many are found by a wider walk, as
        # well as the walk finds the nearest documents without a filter.
        assert hit / total >= (1.0 if value in ("rare", "p1") else unfiltered - 0.05), value
