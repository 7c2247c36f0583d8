"""Image similarity on a real data set: scikit-learn's handwritten digits
(1,797 scans of 8x8 pixels, labelled 0-9), shipped inside the scikit-learn
package (no download).

1,697 images go into a collection with an HNSW index under L2 distance; the
other 100 are queries. For each query the nearest stored images are found,
and their labels say whether the search makes sense: the example prints a
few queries drawn beside their nearest neighbours, the label accuracy of the
nearest neighbour and of a 5-nearest-neighbour vote, the recall of the graph
search against exact numpy brute force, a filtered search and results
grouped by label, each with its time.

    PYTHONPATH=build/python .venv/bin/python examples/image_similarity.py [--path DIR]

The collection stays in DIR (default: <tmp>/tesk-examples/digits):
`tesk info DIR`, `tesk verify DIR`, `tesk query DIR --id img0 --field pixels`.
"""

import argparse
import os
import tempfile
import time
from collections import Counter

import numpy as np

import tesk_native as tn

try:
    from sklearn.datasets import load_digits  # type: ignore[import-untyped]
except ImportError:
    raise SystemExit("this example needs scikit-learn for its data set: "
                     'pip install ".[examples]" (or pip install scikit-learn)')

SHADES = " .:-=+*#%@"


def draw(rows_of_images, labels):
    """8x8 images side by side as characters, darker = more ink."""
    print("    " + "".join(f"{label:<11}" for label in labels))
    for r in range(8):
        line = []
        for img in rows_of_images:
            px = img.reshape(8, 8)[r]
            line.append("".join(SHADES[min(int(v) * len(SHADES) // 17, 9)] for v in px))
        print("    " + "   ".join(line))


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=(__doc__ or "").strip().split("\n")[0])
    ap.add_argument("--path", default=os.path.join(tempfile.gettempdir(), "tesk-examples",
                                                   "digits"))
    args = ap.parse_args()

    pixels, digit_labels = load_digits(return_X_y=True)
    labels: list[int] = [int(x) for x in digit_labels]
    images = np.asarray(pixels, dtype=np.float32)
    rng = np.random.default_rng(7)
    order = rng.permutation(len(images))
    query_idx, stored_idx = order[:100], order[100:]
    print(f"{len(images)} digit images of {images.shape[1]} pixels; "
          f"{len(stored_idx)} stored, {len(query_idx)} used as queries")

    if os.path.exists(os.path.join(args.path, "schema.json")):
        tn.destroy(args.path)
    schema = tn.CollectionSchema(
        "digits",
        fields=[tn.FieldSchema("label", tn.DataType.INT64),
                tn.FieldSchema("image", tn.DataType.INT64)],
        vectors=[tn.VectorSchema("pixels", tn.DataType.VECTOR_FP32, images.shape[1])],
    )
    coll = tn.create_and_open(args.path, schema, durability_mode="interval")
    docs = [tn.Doc(f"img{i}", vectors={"pixels": images[i].tolist()},
                   fields={"label": labels[i], "image": i}) for i in stored_idx.tolist()]
    _, s = timed(lambda: coll.insert(docs))
    print(f"inserted in {s * 1e3:.0f} ms")
    _, s = timed(lambda: coll.create_index(
        "pixels", tn.HnswIndexParam(metric_type=tn.MetricType.L2, m=16, ef_construction=200)))
    print(f"HNSW index (L2, m=16) built in {s * 1e3:.0f} ms")
    coll.create_index("label", tn.InvertIndexParam())

    param = tn.HnswQueryParam(ef=64)
    results, s = timed(lambda: [
        coll.query(tn.Query("pixels", vector=images[q].tolist(), param=param), topk=5)
        for q in query_idx])
    per_query_ms = s * 1e3 / len(query_idx)

    # Exact neighbours by brute force over the same stored matrix.
    stored = images[stored_idx]
    exact, s_np = timed(lambda: [
        set(np.argsort(((stored - images[q]) ** 2).sum(axis=1), kind="stable")[:5])
        for q in query_idx])
    position = {f"img{i}": k for k, i in enumerate(stored_idx)}
    recall = np.mean([len({position[d.id] for d in hits} & ex) / 5
                      for hits, ex in zip(results, exact)])
    top1 = np.mean([hits[0].field("label") == labels[q] for hits, q in zip(results, query_idx)])
    vote = np.mean([Counter(d.field("label") for d in hits).most_common(1)[0][0] == labels[q]
                    for hits, q in zip(results, query_idx)])
    print(f"\n100 queries, top 5 each: {per_query_ms:.2f} ms per query "
          f"(numpy brute force: {s_np * 1e3 / len(query_idx):.2f} ms)")
    print(f"  recall@5 of the graph search against exact search: {recall:.3f}")
    print(f"  label of the nearest image is right:   {top1:.0%}")
    print(f"  5-nearest vote gives the right label:  {vote:.0%}")

    print("\nthree queries (left) and their five nearest stored images, with labels:")
    for q, hits in list(zip(query_idx, results))[:3]:
        draw([images[q]] + [images[d.field("image")] for d in hits],
             [f"query={labels[q]}"] + [f"{d.field('label')} d={-(d.score or 0.0):.0f}" for d in hits])
        print()

    q = query_idx[3]
    probe = tn.Query("pixels", vector=images[q].tolist(), param=tn.HnswQueryParam(ef=400))
    hits, s = timed(lambda: coll.query(probe, topk=5, filter="label == 3"))
    print(f"nearest images labelled 3 to a {labels[q]} ({s * 1e3:.2f} ms): "
          + ", ".join(f"{d.id} (label {d.field('label')}, d={-(d.score or 0.0):.0f})" for d in hits))
    groups, s = timed(lambda: coll.GroupByQuery(
        tn.Query("pixels", vector=images[q].tolist()), group_field="label", group_topk=2,
        max_groups=4))
    print(f"nearest 2 per label, 4 closest labels, to a {labels[q]} ({s * 1e3:.2f} ms):")
    for label, docs_ in groups.items():
        print(f"  label {label}: " + ", ".join(f"{d.id} d={-(d.score or 0.0):.0f}" for d in docs_))

    coll.flush()
    print(f"\ncollection kept in {args.path}; look inside with:\n"
          f"  tesk info {args.path}\n  tesk verify {args.path}")


if __name__ == "__main__":
    main()
