"""Shared pieces of the ANN benchmarks (hnsw.py, ivf.py, diskann.py): clustered
data, exact ground truth, recall, the alternating query sweep, and queries per
second at a target recall."""

import os
import statistics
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


def alternating_sweep(sides, truth, name, values, rounds, names=None, label_width=8):
    """Sweeps a search parameter over values for every side at once.

    sides maps label -> (search, queries) in print order; search(q, value)
    returns the found row numbers of one query. At each value every side runs
    its full query pass `rounds` times, the sides taking turns within each
    round so that all of them see the same machine load, and the median time
    counts. names maps a label to its own name for the parameter where it is
    not `name`. Stops after the first value at which every side reaches
    recall 0.995. Returns label -> [(recall, qps)].
    """
    names = names or {}
    kind = "cpu-qps" if CPU_CLOCK else "qps"
    points = {label: [] for label in sides}
    for v in values:
        times = {label: [] for label in sides}
        found = {}
        for _ in range(rounds):
            for label, (search, Q) in sides.items():
                t0 = clock()
                found[label] = [search(q, v) for q in Q]
                times[label].append(clock() - t0)
        done = True
        for label, (_, Q) in sides.items():
            r = recall(found[label], truth)
            qps = len(Q) / statistics.median(times[label])
            points[label].append((r, qps))
            print(f"  {label:{label_width}s} {names.get(label, name)}={v:4d} recall@10={r:.4f} {kind}={qps:9.0f}",
                  flush=True)
            done = done and r >= 0.995
        if done:
            break
    return points
