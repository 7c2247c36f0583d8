"""Full-text search: build time and query throughput of the engine's
full-text index next to bm25s and tantivy, on the same short English
documents (docstring paragraphs of the standard library and the installed
packages, read with ast, nothing imported).

  PYTHONPATH=build/python .venv/bin/python bench/fts.py [n_docs]

Prints absolute figures and ratios (ours / peer; for times < 1 is better, for
QPS > 1 is better). Queries: one-term and three-term OR queries, top-10, one
query per call. Absolute times on a shared machine are noise; quote ratios.
"""
import ast
import os
import random
import re
import shutil
import sys
import sysconfig
import tempfile
import time
from collections import Counter

import tesk_native as tn

N = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
N_QUERIES = 300


def docstring_paragraphs(limit):
    roots = [sysconfig.get_paths()["stdlib"], sysconfig.get_paths()["purelib"]]
    seen, out = set(), []
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(".py"):
                    continue
                try:
                    with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                        tree = ast.parse(f.read())
                except (SyntaxError, UnicodeDecodeError, ValueError, OSError):
                    continue
                for node in ast.walk(tree):
                    if not isinstance(
                        node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)
                    ):
                        continue
                    doc = ast.get_docstring(node)
                    if not doc:
                        continue
                    for para in doc.split("\n\n"):
                        para = " ".join(para.split())[:300]
                        if len(para) < 30 or para in seen:
                            continue
                        seen.add(para)
                        out.append(para)
                        if len(out) >= limit:
                            return out
    return out


docs = docstring_paragraphs(N)
print(f"documents: {len(docs)} (mean {sum(map(len, docs)) / len(docs):.0f} characters)")
if len(docs) < N:
    print(f"note: only {len(docs)} paragraphs found")

words = Counter(w for d in docs for w in re.findall(r"[a-z]{3,}", d.lower()))
mid = [w for w, c in words.most_common() if 20 <= c <= 5000]
rng = random.Random(1)
one_term = [rng.choice(mid) for _ in range(N_QUERIES)]
three_terms = [" ".join(rng.sample(mid, 3)) for _ in range(N_QUERIES)]


def qps(run, queries):
    t0 = time.perf_counter()
    for q in queries:
        run(q)
    return len(queries) / (time.perf_counter() - t0)


results = {}

# --- ours
work = tempfile.mkdtemp(prefix="tesk-bench-fts-")
try:
    schema = tn.CollectionSchema(
        "bench", fields=[tn.FieldSchema("text", tn.DataType.STRING, nullable=True)]
    )
    c = tn.create_and_open(os.path.join(work, "c"), schema, durability_mode="manual")
    for i in range(0, len(docs), 10_000):
        c.insert([tn.Doc(f"d{j}", fields={"text": docs[j]}) for j in range(i, min(i + 10_000, len(docs)))])
    t0 = time.perf_counter()
    c.create_index("text", tn.FtsIndexParam())
    build = time.perf_counter() - t0

    def ours(q):
        return c.query(tn.Query("text", fts=tn.Fts(query_string=q)), topk=10)

    assert ours(one_term[0]), "the full-text query returned nothing"
    results["tesk"] = (build, qps(ours, one_term), qps(ours, three_terms))
finally:
    shutil.rmtree(work, ignore_errors=True)

# --- bm25s
try:
    import bm25s

    t0 = time.perf_counter()
    retriever = bm25s.BM25()
    retriever.index(bm25s.tokenize(docs, stopwords=None, show_progress=False), show_progress=False)
    build = time.perf_counter() - t0

    def peer(q):
        return retriever.retrieve(
            bm25s.tokenize([q], stopwords=None, show_progress=False), k=10, show_progress=False
        )

    results["bm25s"] = (build, qps(peer, one_term), qps(peer, three_terms))
except ImportError:
    print("bm25s not installed")

# --- tantivy
try:
    import tantivy

    sb = tantivy.SchemaBuilder()
    sb.add_text_field("text", stored=False)
    sb.add_text_field("id", stored=True)
    tschema = sb.build()
    t0 = time.perf_counter()
    index = tantivy.Index(tschema)
    writer = index.writer()
    for i, d in enumerate(docs):
        writer.add_document(tantivy.Document(id=f"d{i}", text=d))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    build = time.perf_counter() - t0
    searcher = index.searcher()

    def peer(q):
        return searcher.search(index.parse_query(q, ["text"]), 10).hits

    results["tantivy"] = (build, qps(peer, one_term), qps(peer, three_terms))
except ImportError:
    print("tantivy not installed")

print(f"{'':10} {'build s':>10} {'1-term QPS':>12} {'3-term QPS':>12}")
for name, (b, q1, q3) in results.items():
    print(f"{name:10} {b:10.2f} {q1:12.0f} {q3:12.0f}")
ours_b, ours_1, ours_3 = results["tesk"]
for name, (b, q1, q3) in results.items():
    if name == "tesk":
        continue
    print(
        f"ours/{name}: build time {ours_b / b:.2f}x, 1-term QPS {ours_1 / q1:.2f}x, "
        f"3-term QPS {ours_3 / q3:.2f}x"
    )
