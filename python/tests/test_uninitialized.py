"""Objects whose __init__ never ran (`Cls.__new__(Cls)`): every use raises
TypeError naming the class instead of reading memory nothing constructed.
The classes are taken from the module itself, so a class added later is
covered without touching this file."""

import inspect

import pytest

import tesk_native as tn

from helpers import doc, schema


def registered_classes():
    """Every class the module registers, nested ones included."""
    out, todo = [], [v for v in vars(tn).values() if isinstance(v, type)]
    while todo:
        cls = todo.pop()
        if cls.__module__ != "tesk_native" or cls in out:
            continue
        out.append(cls)
        todo += [v for v in vars(cls).values() if isinstance(v, type)]
    return sorted(out, key=lambda c: c.__name__)


CLASSES = registered_classes()

# Attributes that make or unpickle an instance rather than use one, and
# pybind11's own plumbing.
NOT_A_USE = {"__new__", "__init__", "__setstate__", "__doc__", "__module__", "__dict__",
             "__weakref__", "__hash__"}


def own_members(cls):
    """(name, member) of what the binding defines on the class and its bound bases."""
    seen = {}
    for base in cls.__mro__:
        if base.__module__ != "tesk_native":
            continue
        for name, member in vars(base).items():
            if name in NOT_A_USE or name.startswith("_pybind11"):
                continue
            seen.setdefault(name, member)
    return list(seen.items())


def blank(cls):
    return cls.__new__(cls)


def refused(e, cls):
    """The refusal, naming the class or the bound class it derives from (a
    VectorQuery used as a Query is named as one)."""
    names = [f"tesk_native.{c.__name__} object is not initialized" for c in cls.__mro__
             if c.__module__ == "tesk_native"]
    return isinstance(e, TypeError) and any(str(e).startswith(n) for n in names)


def call_variants(fn):
    """(args, kwargs) that reach the function body: the required parameters
    of its text signature given as None, then 0 to 4 positional Nones."""
    variants = []
    try:
        sig = inspect.signature(fn)
    except (TypeError, ValueError):
        sig = None
    if sig is not None:
        args, kwargs = [], {}
        for p in sig.parameters.values():
            if p.default is not p.empty or p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
                continue
            if p.kind == p.KEYWORD_ONLY:
                kwargs[p.name] = None
            else:
                args.append(None)
        variants.append((args, kwargs))
    return variants + [([None] * k, {}) for k in range(5)]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_every_use_of_an_uninitialized_object_is_refused(cls):
    obj = blank(cls)
    used = 0
    for name, member in own_members(cls):
        if isinstance(member, (int, str, type)) or member is None:
            continue  # constants and nested classes live on the class, not the instance
        used += 1
        if isinstance(member, property):
            with pytest.raises(TypeError) as e:
                getattr(obj, name)
            assert refused(e.value, cls), (name, e.value)
            continue
        fn = getattr(obj, name)
        outcomes = []
        for args, kwargs in call_variants(fn):
            try:
                fn(*args, **kwargs)
            except TypeError as e:
                outcomes.append(e)
                if refused(e, cls):
                    break
            else:
                pytest.fail(f"{cls.__name__}.{name} answered on an uninitialized object")
        assert outcomes and refused(outcomes[-1], cls), (name, outcomes)
    if cls.__name__ in {"Doc", "Query", "Collection", "CollectionStats", "Status"}:
        assert used > 0  # the sweep really reached the members


@pytest.fixture
def coll(tmp_path):
    c = tn.create_and_open(str(tmp_path / "c"), schema())
    assert c.insert([doc(i) for i in range(5)]).ok()
    return c


def test_uninitialized_objects_passed_as_arguments_are_refused(coll, tmp_path):
    q = tn.Query("v", vector=[1.0, 0.0, 0.0, 0.0])
    cases = [
        (tn.Doc, lambda d: coll.insert([d])),
        (tn.Doc, lambda d: coll.upsert([d])),
        (tn.Query, lambda x: coll.query(x)),
        (tn.Query, lambda x: coll.query([q, x])),
        (tn.Query, lambda x: coll.GroupByQuery(x, group_field="n")),
        (tn.VectorQuery, lambda x: coll.query(x)),
        (tn.HnswQueryParam, lambda p: tn.Query("v", vector=[1.0] * 4, param=p)),
        (tn.Fts, lambda f: tn.Query("title", fts=f)),
        (tn.HnswIndexParam, lambda p: coll.create_index("v", p)),
        (tn.HnswIndexParam, lambda p: tn.VectorSchema("w", 23, 4, index_param=p)),
        (tn.IndexOption, lambda o: coll.create_index("v", tn.HnswIndexParam(), o)),
        (tn.OptimizeOption, lambda o: coll.optimize(o)),
        (tn.FieldSchema, lambda f: tn.CollectionSchema("s", fields=[f])),
        (tn.VectorSchema, lambda v: tn.CollectionSchema("s", vectors=v)),
        (tn.FieldSchema, lambda f: coll.add_column(f)),
        (tn.CollectionSchema, lambda s: tn.create_and_open(str(tmp_path / "n"), s)),
        (tn.CollectionOption, lambda o: tn.open(coll.path, o)),
        (tn.RrfReRanker, lambda r: coll.query([q, q], reranker=r)),
        (tn.WeightedReRanker, lambda r: coll.query([q, q], reranker=r)),
    ]
    for cls, use in cases:
        with pytest.raises(TypeError) as e:
            use(blank(cls))
        assert refused(e.value, cls), (cls, e.value)
    # Nothing reached the collection.
    assert coll.count() == 5
    assert coll.schema.vector("v").index_param is None


def test_python_subclass_created_without_init_is_refused():
    class Mine(tn.RrfReRanker):
        pass

    r = Mine.__new__(Mine)
    with pytest.raises(TypeError) as e:
        r.rank_constant
    assert refused(e.value, tn.RrfReRanker)


def test_initialized_objects_and_pickled_copies_still_work():
    import pickle

    d = tn.Doc("a", fields={"k": 1})
    assert pickle.loads(pickle.dumps(d)).field("k") == 1
    assert tn.CollectionStats().doc_count == 0
    assert tn.Status().ok()
