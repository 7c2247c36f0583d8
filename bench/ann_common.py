"""Shared pieces of the ANN benchmarks (hnsw.py, ivf.py): clustered data,
exact ground truth, recall, and queries per second at a target recall."""

import os
import time

import numpy as np

# On a shared machine wall-clock QPS swings with the other load; with
# BENCH_CLOCK=cpu the sweeps time the process's CPU instead (every side runs
# one thread, so on an idle machine both clocks agree).
CPU_CLOCK = os.environ.get("BENCH_CLOCK") == "cpu"
clock = time.process_time if CPU_CLOCK else time.perf_counter


def clustered(n, dim, rng, centers):
    """n vectors around the given centers (unit Gaussian noise), float32."""
    labels = rng.integers(0, len(centers), n)
    x = centers[labels] + rng.normal(0.0, 1.0, (n, dim)).astype(np.float32)
    return x.astype(np.float32)


def ground_truth(X, Q, metric="l2", k=10):
    """Exact top-k row numbers of X for every query, by numpy."""
    if metric == "cosine":
        Xn = X / np.linalg.norm(X, axis=1, keepdims=True)
        Qn = Q / np.linalg.norm(Q, axis=1, keepdims=True)
        out = []
        for s in range(0, len(Q), 100):
            sims = Qn[s : s + 100] @ Xn.T
            out.append(np.argsort(-sims, axis=1, kind="stable")[:, :k])
        return np.vstack(out)
    x2 = (X * X).sum(1)
    out = []
    for s in range(0, len(Q), 100):
        q = Q[s : s + 100]
        d = x2[None, :] - 2 * q @ X.T
        out.append(np.argsort(d, axis=1, kind="stable")[:, :k])
    return np.vstack(out)


def recall(found, truth):
    hit = sum(len(set(f) & set(t)) for f, t in zip(found, truth))
    return hit / (len(truth) * len(truth[0]))


def qps_at(points, target):
    """points: [(recall, qps)]; qps interpolated at the target recall, None
    when no sweep point reaches it."""
    pts = sorted(points)
    for (r0, q0), (r1, q1) in zip(pts, pts[1:]):
        if r0 <= target <= r1:
            if r1 == r0:
                return max(q0, q1)
            return q0 + (q1 - q0) * (target - r0) / (r1 - r0)
    if pts and pts[0][0] >= target:
        return pts[0][1]
    return None


def sweep(search, Q, truth, label, name, values):
    """Runs search(q, value) for every query at each value until recall
    0.995; returns [(recall, qps)]."""
    points = []
    for v in values:
        t0 = clock()
        found = [search(q, v) for q in Q]
        dt = clock() - t0
        r = recall(found, truth)
        points.append((r, len(Q) / dt))
        kind = "cpu-qps" if CPU_CLOCK else "qps"
        print(f"  {label:8s} {name}={v:4d} recall@10={r:.4f} {kind}={len(Q) / dt:9.0f}", flush=True)
        if r >= 0.995:
            break
    return points
