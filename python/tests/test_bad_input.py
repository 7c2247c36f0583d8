"""Every public function and method fed wrong values, one argument at a time.

For each callable a baseline call is given; each of its arguments in turn is
replaced by every value of BAD (wrong types, huge and negative integers,
NaN, deep nesting, very long strings, text that is not UTF-8, ...). Each call
must return (a Status with a message when it is not ok) or raise an ordinary
Python exception with a message; none may crash the interpreter or raise
SystemError. The sweep runs in a child process, so a crash names the case
that caused it instead of ending the test run.
"""

import inspect
import json
import math
import os
import subprocess
import sys

import tesk_native as tn


def nested_list(depth):
    v = 1
    for _ in range(depth):
        v = [v]
    return v


def nested_dict(depth):
    v = 1
    for _ in range(depth):
        v = {"k": v}
    return v


class Weird:
    """An object whose conversions fail."""

    def __index__(self):
        raise ValueError("no index")

    def __float__(self):
        raise ValueError("no float")

    def __len__(self):
        raise ValueError("no len")

    def __iter__(self):
        raise ValueError("no iter")


def bad_values():
    return [
        ("None", None),
        ("True", True),
        ("-1", -1),
        ("2**31", 2**31),
        ("2**64", 2**64),
        ("-2**63-1", -(2**63) - 1),
        ("10**100", 10**100),
        ("nan", math.nan),
        ("-inf", -math.inf),
        ("1e39", 1e39),
        ("empty str", ""),
        ("long str", "x" * 1_000_000),
        ("lone surrogate", "a\udcffb"),
        ("NUL in str", "a\x00b"),
        ("bytes not UTF-8", b"\xff\xfe\x00"),
        ("bytearray", bytearray(b"abc")),
        ("nested list", nested_list(100_000)),
        ("nested dict", nested_dict(100_000)),
        ("list of None", [None, None]),
        ("list of nan", [math.nan] * 4),
        ("list of str", ["a", "b"]),
        ("huge list", [0.5] * 1_000_000),
        ("dict int keys", {1: 2.0}),
        ("dict of lists", {"v": [[1.0]]}),
        ("object", object()),
        ("weird", Weird()),
        ("function", len),
        ("set", {1, 2}),
        ("tuple", (1.0, "a")),
        ("type", int),
    ]


def schema():
    return tn.CollectionSchema(
        "bad",
        fields=[tn.FieldSchema("n", tn.DataType.INT64, nullable=True),
                tn.FieldSchema("title", tn.DataType.STRING, nullable=True)],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 4)],
    )


def doc(i=0):
    return tn.Doc(f"d{i}", vectors={"v": [1.0, 2.0, 3.0, float(i)]}, fields={"n": i, "title": "a b"})


def cases(coll, path):
    """(name, callable, baseline keyword arguments)."""
    q = tn.Query("v", vector=[1.0, 2.0, 3.0, 4.0])
    out = [
        ("Doc", tn.Doc, {"id": "a", "vectors": {"v": [1.0, 2.0, 3.0, 4.0]}, "fields": {"n": 1}}),
        ("Query", tn.Query, {"field_name": "v", "vector": [1.0, 2.0, 3.0, 4.0], "filter_expr": "n > 1"}),
        ("VectorQuery", tn.VectorQuery, {"field_name": "v", "vector": [1.0, 2.0]}),
        ("FieldSchema", tn.FieldSchema, {"name": "n", "data_type": tn.DataType.INT64}),
        ("VectorSchema", tn.VectorSchema, {"name": "v", "data_type": tn.DataType.VECTOR_FP32,
                                           "dimension": 4}),
        ("CollectionSchema", tn.CollectionSchema, {"name": "c", "fields": [], "vectors": []}),
        ("Fts", tn.Fts, {"query_string": "a b"}),
        ("WeightedReRanker", tn.WeightedReRanker, {"weights": {"v": 1.0}}),
        ("RrfReRanker", tn.RrfReRanker, {"rank_constant": 60}),
        ("CallbackReRanker", tn.CallbackReRanker, {"callback": lambda docs: docs}),
        ("create_and_open", tn.create_and_open,
         {"path": os.path.join(path, "other"), "schema": schema()}),
        ("create_and_open_status", tn.create_and_open_status,
         {"path": os.path.join(path, "other2"), "schema": schema()}),
        ("open", tn.open, {"path": coll.path}),
        ("open_status", tn.open_status, {"path": coll.path}),
        ("destroy", tn.destroy, {"path": os.path.join(path, "missing")}),
        ("init", tn.init, {"log_level": tn.LogLevel.WARN} if hasattr(tn.LogLevel, "WARN") else {}),
        ("set_default_jieba_dict_dir", tn.set_default_jieba_dict_dir,
         {"path": tn.get_default_jieba_dict_dir()}),
        ("require_module", tn.require_module, {"module_name": "json"}),
        ("insert", coll.insert, {"docs": [doc(1)]}),
        ("upsert", coll.upsert, {"docs": [doc(2)]}),
        ("update", coll.update, {"docs": [doc(2)]}),
        ("delete", coll.delete, {"ids": ["d9"]}),
        ("delete_by_filter", coll.delete_by_filter, {"filter": "n > 100"}),
        ("get", coll.get, {"id": "d1"}),
        ("fetch", coll.fetch, {"ids": ["d1"], "output_fields": ["n"], "include_vector": True}),
        ("query", coll.query, {"queries": q, "topk": 3, "filter": "n >= 0",
                               "output_fields": ["n"], "include_vector": True}),
        ("query_status", coll.query_status, {"queries": [q, q], "topk": 3,
                                             "reranker": tn.RrfReRanker()}),
        ("GroupByQuery", coll.GroupByQuery, {"queries": q, "group_field": "n", "group_topk": 2,
                                             "max_groups": 3}),
        ("create_index", coll.create_index, {"field_name": "n", "index_param": tn.InvertIndexParam(),
                                             "option": tn.IndexOption()}),
        ("drop_index", coll.drop_index, {"field_name": "n"}),
        ("add_column", coll.add_column, {"field_schema": tn.FieldSchema("z", tn.DataType.INT64,
                                                                        nullable=True),
                                         "expression": "3"}),
        ("drop_column", coll.drop_column, {"field_name": "zz"}),
        ("alter_column", coll.alter_column, {"old_name": "title", "new_name": "title2"}),
        ("optimize", coll.optimize, {"option": tn.OptimizeOption()}),
        ("set_index_option", coll.set_index_option, {"option": tn.IndexOption()}),
    ]
    for cls in [tn.HnswIndexParam, tn.IVFIndexParam, tn.FtsIndexParam, tn.InvertIndexParam,
                tn.HnswQueryParam, tn.IVFQueryParam, tn.CollectionOption, tn.OptimizeOption,
                tn.IndexOption, tn.AddColumnOption, tn.AlterColumnOption, tn.FlatIndexParam,
                tn.VamanaIndexParam, tn.DiskAnnIndexParam, tn.FtsQueryParam, tn.DiskAnnQueryParam,
                tn.VamanaQueryParam, tn.HnswRabitqIndexParam, tn.HnswRabitqQueryParam]:
        out.append((cls.__name__, cls, {}))
    return out


def parameters(fn, baseline):
    names = list(baseline)
    try:
        for p in inspect.signature(fn).parameters.values():
            if p.kind not in (p.VAR_KEYWORD, p.VAR_POSITIONAL) and p.name not in names:
                names.append(p.name)
    except (TypeError, ValueError):
        pass
    return names


def sweep(path):
    """Runs every case; prints each before calling it, so a crash names it."""
    import warnings

    warnings.simplefilter("ignore")
    coll = tn.create_and_open(os.path.join(path, "c"), schema())
    assert coll.insert([doc(i) for i in range(5)]).ok()
    calls = 0
    problems = []
    for name, fn, baseline in cases(coll, path):
        for param in parameters(fn, baseline):
            for label, value in bad_values():
                kwargs = dict(baseline)
                kwargs[param] = value
                print(f"{name}({param}={label})", flush=True)
                calls += 1
                try:
                    result = fn(**kwargs)
                except SystemError as e:
                    problems.append(f"{name}({param}={label}): SystemError {e}")
                    continue
                except (KeyboardInterrupt, SystemExit):
                    raise
                except BaseException as e:  # noqa: BLE001 - every ordinary error is fine
                    if not isinstance(e, Exception):
                        problems.append(f"{name}({param}={label}): {type(e).__name__}")
                    elif not str(e) and not isinstance(e, (KeyError, StopIteration)):
                        problems.append(f"{name}({param}={label}): {type(e).__name__} without text")
                    continue
                if isinstance(result, tn.Status) and not result.ok() and not result.message:
                    problems.append(f"{name}({param}={label}): failed Status without a message")
    coll = tn.open(os.path.join(path, "c"), reload=True)
    assert coll.count() >= 1
    print(json.dumps({"calls": calls, "problems": problems}), flush=True)


def test_path_with_nul_byte_is_refused_and_touches_nothing(tmp_path):
    # The system calls would read "c\0x" as "c": create, lock or remove the
    # directory "c" (or a new "n") instead of refusing the name.
    path = str(tmp_path / "c")
    coll = tn.create_and_open(path, schema())
    assert coll.insert([doc(1)]).ok()
    del coll
    for call in [lambda p: tn.create_and_open(p, schema()), tn.open, tn.destroy]:
        for name in [path + "\0x", str(tmp_path / "n") + "\0x"]:
            try:
                call(name)
            except ValueError as e:
                assert "contains a NUL byte" in str(e)
            else:
                raise AssertionError(f"{name!r} was accepted")
    assert sorted(os.listdir(tmp_path)) == ["c"]
    assert tn.open(path, reload=True).count() == 1


def test_public_api_survives_bad_arguments(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(tn.__file__)))
    proc = subprocess.run(
        [sys.executable, __file__, str(tmp_path)],
        capture_output=True, text=True, timeout=600, cwd=tmp_path, env=env,
    )
    lines = proc.stdout.strip().splitlines()
    assert proc.returncode == 0, (
        f"crashed (exit {proc.returncode}) in {lines[-1] if lines else '?'}: {proc.stderr[-3000:]}"
    )
    summary = json.loads(lines[-1])
    assert summary["calls"] > 1000
    assert summary["problems"] == []


if __name__ == "__main__":
    sweep(sys.argv[1])
