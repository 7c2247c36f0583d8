#!/usr/bin/env python3
"""Writes the seed corpora of the storage fuzz targets from real collections.

    PYTHONPATH=build/python .venv/bin/python scripts/fuzz_seeds.py

Builds a few small collections (every index kind, both document layouts, a
log with every record kind, Chinese text) and copies their files into
core/fuzz/corpus/<target>/; the whole-directory target gets them packed in
its archive format (see core/fuzz/load_dir_fuzz.cpp).
"""

import os
import shutil
import struct
import sys
import tempfile

import tesk_native as tn

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core", "fuzz", "corpus")
ARCHIVE_NAMES = ["schema.json", "docs.json", "docs-0.json", "docs-1.json", "manifest.json",
                 "inverted_indexes.json", "fts_indexes.json", "wal-00000000000000000001.jsonl",
                 "wal-00000000000000000002.jsonl"]


def schema():
    return tn.CollectionSchema(
        "seed",
        fields=[tn.FieldSchema("n", tn.DataType.INT64, nullable=True),
                tn.FieldSchema("title", tn.DataType.STRING, nullable=True),
                tn.FieldSchema("tags", tn.DataType.ARRAY_STRING, nullable=True)],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 4),
                 tn.VectorSchema("s", tn.DataType.SPARSE_VECTOR_FP32, 0)],
    )


def doc(i):
    return tn.Doc(f"d{i}", vectors={"v": [i * 0.5, 1.0, -2.0, i % 3], "s": {str(i % 5): 0.5, "7": 1.5}},
                  fields={"n": i, "title": ["alpha beta", "\u4e2d\u6587 \u6570\u636e", "gamma delta"][i % 3],
                          "tags": ["a", "b"][: i % 3]})


def build(path, segments, index):
    c = tn.create_and_open(path, schema(), option=tn.CollectionOption(segment_num=segments),
                           durability_mode="manual")
    assert c.insert([doc(i) for i in range(8)]).ok()
    if index == "hnsw":
        c.create_index("v", tn.HnswIndexParam(metric_type=tn.MetricType.L2, m=4))
    elif index == "ivf":
        c.create_index("v", tn.IVFIndexParam(metric_type=tn.MetricType.IP, n_list=2))
    c.create_index("n", tn.InvertIndexParam(enable_range_optimization=True))
    c.create_index("title", tn.FtsIndexParam(tokenizer_name="standard"))
    # The log after the checkpoint: one record of each kind.
    assert c.upsert([doc(3), doc(20)]).ok()
    assert c.update([tn.Doc("d4", fields={"n": 40})]).ok()
    assert c.delete(["d5"]).ok()
    assert c.insert([doc(21)]).ok()
    return c


def files_of(path):
    out = {}
    for name in sorted(os.listdir(path)):
        full = os.path.join(path, name)
        if os.path.isfile(full) and name != "tesk.lock":
            with open(full, "rb") as f:
                out[name] = f.read()
    return out


def save(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    work = tempfile.mkdtemp()
    try:
        for tag, segments, index in [("hnsw", 0, "hnsw"), ("ivf", 2, "ivf"), ("plain", 0, None)]:
            path = os.path.join(work, tag)
            build(path, segments, index)
            files = files_of(path)
            archive = b""
            for name, data in files.items():
                if name in ARCHIVE_NAMES:
                    data = data[:65535]
                    archive += struct.pack("<BH", ARCHIVE_NAMES.index(name), len(data)) + data
                if name == "schema.json":
                    save("schema", tag, data)
                elif name.startswith("docs"):
                    save("docs", f"{tag}-{name}", data)
                elif name == "manifest.json":
                    save("manifest", tag, data)
                elif name == "inverted_indexes.json":
                    save("inverted", tag, data)
                elif name == "fts_indexes.json":
                    save("fts", tag, data)
                elif name.startswith("wal-"):
                    for k, line in enumerate(data.splitlines()):
                        save("wal_line", f"{tag}-{k}", line)
            save("load_dir", tag, archive)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
