"""How the shards' answers become one collection's answer."""

from __future__ import annotations

import json
import math
import warnings
from collections.abc import Sequence

import tesk_native as tn

from ._carry import _with_score


# --- ranking -------------------------------------------------------------------


def _rank_key(score):
    # Best first; a NaN (or missing) score after every number.
    if score is None or math.isnan(score):
        return (1, 0.0)
    return (0, -score)


def merge_ranked(lists: Sequence[Sequence[tn.Doc]], topk: int) -> list[tn.Doc]:
    """The first `topk` of several best-first lists, by score; equal scores
    keep each list's order and come from the lower-numbered list first."""
    entries = []
    for s, docs in enumerate(lists):
        for pos, d in enumerate(docs):
            entries.append((_rank_key(d.score), s, pos, d))
    entries.sort(key=lambda e: (e[0], e[1], e[2]))
    return [e[3] for e in entries[:topk]]


def _fuse(lists, weights, rrf: bool, rank_constant: float, normalization: str, topk: int):
    """Fusion of ranked lists, each the whole cluster's list for one sub-query."""
    fused: dict[str, list] = {}
    for w, docs in zip(weights, lists):
        scores = [0.0 if d.score is None else d.score for d in docs]
        if normalization == "minmax" and scores:
            lo = min(scores)
            hi = max(scores)
            rng = max(hi - lo, 1e-12)
            scores = [(s - lo) / rng for s in scores]
        for r, (d, s) in enumerate(zip(docs, scores)):
            c = w * (1.0 / (rank_constant + r + 1)) if rrf else w * s
            entry = fused.get(d.id)
            if entry is None:
                fused[d.id] = [c, d]
            else:
                entry[0] += c
    ranked = sorted(fused.items(), key=lambda kv: (_rank_key(kv[1][0]), kv[0]))
    return [_with_score(doc, total) for _, (total, doc) in ranked[:topk]]


def _group_key(value) -> str:
    if isinstance(value, str):
        return value
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


def _check_topk(topk):
    if isinstance(topk, bool) or not isinstance(topk, int):
        raise TypeError(f"topk must be int, not {type(topk).__name__}")
    if topk < 0:
        raise OverflowError("topk must not be negative")


def _normalize_queries(queries, vectors):
    if queries is not None and vectors is not None:
        raise ValueError("Cannot specify both 'queries' and 'vectors'.")
    if vectors is not None:
        warnings.warn(
            "The 'vectors' parameter is deprecated; use 'queries' instead.",
            DeprecationWarning,
            stacklevel=3,
        )
        queries = vectors
    if queries is None:
        return []
    if isinstance(queries, tn.Query):
        return [queries]
    if isinstance(queries, str):
        raise TypeError("queries must be a Query or a list of Query objects, not str")
    try:
        items = list(queries)
    except TypeError:
        raise ValueError("queries must be a Query or a list of Query objects") from None
    if not all(isinstance(q, tn.Query) for q in items):
        raise ValueError("queries must be a Query or a list of Query objects")
    return items


def _fusion_recipe(reranker, n):
    """(weights, rrf, rank_constant, normalization) of the built-in fusions,
    None for a reranker of any other kind."""
    if reranker is None:
        return [1.0] * n, False, 60.0, "none"
    if type(reranker) is tn.RrfReRanker:
        return [1.0] * n, True, float(reranker.rank_constant), "none"
    if type(reranker) is tn.WeightedReRanker:
        w = list(reranker.weights)
        return [w[i] if i < len(w) else 1.0 for i in range(n)], False, 60.0, "minmax"
    return None
