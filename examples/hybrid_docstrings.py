"""Hybrid search over real text: the documentation strings of the standard
library.

Every public function, class and method of ~130 standard modules becomes a
document with its name, module and docstring, and three ways to find it:
  - BM25 over the docstring (the collection's full-text index),
  - a sparse TF-IDF vector of its words (inner product),
  - a dense 256-dimensional vector of hashed words and character trigrams
    (no model needed; close spellings like "compress"/"compression" meet).
Each question is answered by BM25 alone, by the dense vector alone, and by
the three fused with reciprocal-rank fusion; then grouped by module.

    PYTHONPATH=build/python .venv/bin/python examples/hybrid_docstrings.py [--path DIR] [--limit N]

The collection stays in DIR (default: <tmp>/tesk-examples/stdlib-docs) for
`tesk info DIR`, `tesk verify DIR`, `tesk query DIR --text "..."`.
"""

import argparse
import importlib
import inspect
import math
import os
import re
import tempfile
import time
import zlib
from collections import Counter

import numpy as np

import tesk_native as tn

MODULES = """abc argparse array ast asyncio base64 bisect bz2 calendar cmath codecs collections
colorsys concurrent.futures configparser contextlib copy csv ctypes dataclasses datetime decimal
difflib dis doctest email enum filecmp fnmatch fractions ftplib functools gc getopt getpass gettext
glob graphlib gzip hashlib heapq hmac html html.parser http.client http.server imaplib importlib
inspect io ipaddress itertools json keyword linecache locale logging lzma mailbox math mimetypes
multiprocessing numbers operator optparse os os.path pathlib pickle pkgutil platform plistlib pprint
queue quopri random re reprlib runpy sched secrets selectors shelve shlex shutil signal smtplib
socket socketserver sqlite3 ssl stat statistics string struct subprocess symtable sys sysconfig
tabnanny tarfile tempfile textwrap threading time timeit token tokenize tomllib trace traceback
types typing unicodedata unittest urllib.parse urllib.request uuid warnings wave weakref
xml.dom.minidom xml.etree.ElementTree zipfile zlib zoneinfo""".split()

QUESTIONS = [
    "compress data into a smaller file",
    "parse command line options and arguments",
    "pick a random element from a sequence",
    "split a string like a unix shell would",
    "find the differences between two lists of lines",
    "sleep until the thread can acquire a lock",
]

STOP = set("""a an and are as at be by can for from has if in is it its of on or that the this to
was were will with not this which when default return returns object objects given none true false
value values also may used use using see should must than then there these they into""".split())
WORD_RE = re.compile(r"[a-z][a-z0-9]+")
DIM = 256


def collect(limit):
    """(name, module, kind, docstring) of public functions, classes and
    methods with a docstring of some length."""
    seen, out = set(), []
    for modname in MODULES:
        try:
            mod = importlib.import_module(modname)
        except ImportError:
            continue
        for name, obj in sorted(vars(mod).items()):
            if name.startswith("_") or getattr(obj, "__module__", None) != mod.__name__:
                continue
            members = [(name, obj)]
            if inspect.isclass(obj):
                members += [(f"{name}.{m}", f) for m, f in sorted(vars(obj).items())
                            if not m.startswith("_") and callable(f)]
            for qual, item in members:
                doc = inspect.getdoc(item)
                key = f"{modname}.{qual}"
                if not doc or len(doc) < 30 or key in seen:
                    continue
                seen.add(key)
                kind = "class" if inspect.isclass(item) else ("method" if "." in qual else
                                                                "function")
                out.append((key, modname, kind, doc[:3000]))
    return out[:limit] if limit else out


def words(text):
    return [w for w in WORD_RE.findall(text.lower()) if w not in STOP]


def dense_vector(text):
    """Hashed words and character trigrams, log-scaled, unit length."""
    v = np.zeros(DIM, dtype=np.float32)
    for w, n in Counter(words(text)).items():
        weight = 1.0 + math.log(n)
        for feature in [w] + [w[i : i + 3] for i in range(len(w) - 2)]:
            h = zlib.crc32(feature.encode())
            v[h % DIM] += weight if h & 0x100000 else -weight
    norm = float(np.linalg.norm(v))
    return (v / norm).tolist() if norm else v.tolist()


class Tfidf:
    def __init__(self, texts):
        df = Counter(w for t in texts for w in set(words(t)))
        n = len(texts)
        self.idf = {w: math.log((n + 1) / (c + 0.5)) for w, c in df.items()}

    def vector(self, text):
        tf = Counter(w for w in words(text) if w in self.idf)
        v = {w: (1.0 + math.log(c)) * self.idf[w] for w, c in tf.items()}
        norm = math.sqrt(sum(x * x for x in v.values())) or 1.0
        return {w: x / norm for w, x in v.items()}


def first_line(doc, width=70):
    line = doc.field("doc").strip().splitlines()[0]
    return line if len(line) <= width else line[: width - 1] + "…"


def show(title, hits, ms):
    print(f"  {title} ({ms:.1f} ms)")
    for d in hits:
        print(f"    {d.score:8.4f}  {d.field('name'):<42} {first_line(d)}")


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, (time.perf_counter() - t0) * 1e3


def main():
    ap = argparse.ArgumentParser(description=(__doc__ or "").strip().split("\n")[0])
    ap.add_argument("--path", default=os.path.join(tempfile.gettempdir(), "tesk-examples",
                                                   "stdlib-docs"))
    ap.add_argument("--limit", type=int, default=0, help="use only the first N docstrings")
    args = ap.parse_args()

    t0 = time.perf_counter()
    corpus = collect(args.limit)
    tfidf = Tfidf([d for _, _, _, d in corpus])
    docs = [
        tn.Doc(name, fields={"name": name, "module": module, "kind": kind, "doc": doc},
               vectors={"dense": dense_vector(name.replace(".", " ") + " " + doc),
                        "terms": tfidf.vector(name.replace(".", " ") + " " + doc)})
        for name, module, kind, doc in corpus
    ]
    print(f"{len(docs)} docstrings from {len({m for _, m, _, _ in corpus})} modules, "
          f"vectors made in {time.perf_counter() - t0:.2f} s")

    if os.path.exists(os.path.join(args.path, "schema.json")):
        tn.destroy(args.path)
    schema = tn.CollectionSchema(
        "stdlib_docs",
        fields=[tn.FieldSchema("name", tn.DataType.STRING),
                tn.FieldSchema("module", tn.DataType.STRING),
                tn.FieldSchema("kind", tn.DataType.STRING),
                tn.FieldSchema("doc", tn.DataType.STRING)],
        vectors=[tn.VectorSchema("dense", tn.DataType.VECTOR_FP32, DIM),
                 tn.VectorSchema("terms", tn.DataType.SPARSE_VECTOR_FP32)],
    )
    coll = tn.create_and_open(args.path, schema, durability_mode="interval")
    _, ms = timed(lambda: [coll.insert(docs[i : i + 1000]) for i in range(0, len(docs), 1000)])
    print(f"inserted in {ms:.0f} ms")
    _, ms = timed(lambda: coll.create_index("doc", tn.FtsIndexParam()))
    print(f"full-text (BM25) index on doc built in {ms:.0f} ms")
    _, ms = timed(lambda: coll.create_index("module", tn.InvertIndexParam()))
    print(f"inverted index on module built in {ms:.0f} ms")

    for question in QUESTIONS:
        print(f"\n== {question}")
        bm25 = tn.Query("doc", fts=tn.Fts(query_string=question))
        dense = tn.Query("dense", vector=dense_vector(question))
        sparse = tn.Query("terms", sparse_vector=tfidf.vector(question))
        show("BM25", *timed(lambda: coll.query(bm25, topk=3)))
        show("dense", *timed(lambda: coll.query(dense, topk=3)))
        show("fused: BM25 + sparse + dense, reciprocal rank",
             *timed(lambda: coll.query([bm25, sparse, dense], topk=5,
                                       reranker=tn.RrfReRanker())))

    question = "read and write compressed files"
    print(f"\n== grouped by module: {question} (best 2 per module, 4 modules)")
    groups, ms = timed(lambda: coll.GroupByQuery(
        tn.Query("doc", fts=tn.Fts(query_string=question)),
        group_field="module", group_topk=2, max_groups=4))
    for module, hits in groups.items():
        print(f"  [{module}]")
        for d in hits:
            print(f"    {d.score:8.4f}  {d.field('name'):<42} {first_line(d)}")
    print(f"  ({ms:.1f} ms)")

    print(f"\n== filtered: '{question}' only in the zipfile and tarfile modules")
    show("BM25 + filter", *timed(lambda: coll.query(
        tn.Query("doc", fts=tn.Fts(query_string=question)), topk=3,
        filter="module in ['zipfile', 'tarfile']")))

    coll.flush()
    print(f"\ncollection kept in {args.path}; look inside with:\n"
          f"  tesk info {args.path}\n  tesk query {args.path} --text 'temporary directory'")


if __name__ == "__main__":
    main()
