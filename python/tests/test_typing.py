"""The shipped type stubs match the module, and type checkers accept the
examples with them.

The stubs are compared with the module itself: every public name on both
sides, class bases, properties, constant values, and each signature the
module advertises (parameter names, kinds, defaults). The module's text
signatures name the instance as `$self`, which stubtest reads as already
bound, so the comparison is done here from the advertised texts directly."""

import ast
import re
import inspect
import json
import shutil
import subprocess
import sysconfig
import sys
from pathlib import Path

import pytest

import tesk_native as tn

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "python" / "stubs" / "tesk_native-stubs" / "__init__.pyi"
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))
VENV_BIN = Path(sys.executable).parent

# Dunder methods the stubs describe; the rest come from pybind11 or object.
DUNDERS = {"__init__", "__copy__", "__deepcopy__", "__reduce__", "__getstate__", "__setstate__",
           "__enter__", "__exit__"}


def stub_tree():
    return ast.parse(STUB.read_text())


def params_of(args: ast.arguments, drop_self: bool):
    """[(name, kind, default)] with kind as inspect names it and default as
    source text (None when there is none)."""
    out = []
    positional = [(a, "POSITIONAL_ONLY") for a in args.posonlyargs] + [
        (a, "POSITIONAL_OR_KEYWORD") for a in args.args]
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    for (a, kind), d in zip(positional, defaults):
        out.append((a.arg, kind, None if d is None else ast.unparse(d)))
    if args.vararg:
        out.append((args.vararg.arg, "VAR_POSITIONAL", None))
    for a, d in zip(args.kwonlyargs, args.kw_defaults):
        out.append((a.arg, "KEYWORD_ONLY", None if d is None else ast.unparse(d)))
    if args.kwarg:
        out.append((args.kwarg.arg, "VAR_KEYWORD", None))
    if drop_self and out and out[0][0] == "self":
        out = out[1:]
    return out


def runtime_params(obj, drop_self: bool):
    """The parameters of the advertised text signature, or None when the
    object advertises none."""
    text = getattr(obj, "__text_signature__", None)
    if not text:
        return None
    fn = ast.parse(f"def f{text.replace('$', '')}: pass").body[0]
    return params_of(fn.args, drop_self)


def same_default(stub, runtime):
    if stub is None or runtime is None:
        return stub == runtime
    if stub == "...":  # the stub leaves a non-literal default unspelled
        return True
    return ast.literal_eval(stub) == ast.literal_eval(runtime)


# Constructors that take more than their advertised signature names: the
# stubs list every parameter a caller may pass, after the advertised ones.
WIDER_THAN_ADVERTISED = {"IVFQueryParam.__init__"}


def compare_signature(where, stub, runtime, problems):
    if runtime is None:
        return
    if where in WIDER_THAN_ADVERTISED:
        stub = stub[: len(runtime)]
    # Positional-only markers in stubs describe the same calls.
    norm = [(n, "POSITIONAL_OR_KEYWORD" if k == "POSITIONAL_ONLY" else k) for n, k, _ in stub]
    rnorm = [(n, "POSITIONAL_OR_KEYWORD" if k == "POSITIONAL_ONLY" else k) for n, k, _ in runtime]
    if norm != rnorm:
        problems.append(f"{where}: stub {norm} != runtime {rnorm}")
        return
    for (n, _, sd), (_, _, rd) in zip(stub, runtime):
        if not same_default(sd, rd):
            problems.append(f"{where}({n}): default {sd} != runtime {rd}")


def public(name):
    return not name.startswith("_")


def test_stubs_match_the_module():
    tree = stub_tree()
    problems = []
    stub_names = {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            stub_names[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            stub_names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            for t in node.targets:
                stub_names[t.id] = node

    runtime_names = {n for n in dir(tn) if public(n)}
    declared = {n for n in stub_names if public(n)}
    for n in sorted(runtime_names - declared):
        problems.append(f"{n}: in the module, missing from the stubs")
    for n in sorted(declared - runtime_names):
        problems.append(f"{n}: in the stubs, not in the module")

    for name in sorted(runtime_names & declared):
        obj, node = getattr(tn, name), stub_names[name]
        if isinstance(node, ast.FunctionDef):
            compare_signature(name, params_of(node.args, False), runtime_params(obj, False),
                              problems)
        elif isinstance(node, ast.ClassDef):
            compare_class(obj, node, problems)
        elif isinstance(node, ast.AnnAssign) and node.value is not None:
            if isinstance(node.value, ast.Constant) and node.value.value != obj:
                problems.append(f"{name}: stub value {node.value.value} != {obj}")
    assert not problems, "\n".join(problems)


def compare_class(cls, node, problems):
    name = cls.__name__
    stub_bases = [ast.unparse(b) for b in node.bases]
    runtime_bases = [b.__name__ for b in cls.__bases__ if b.__name__ != "pybind11_object"]
    if stub_bases != runtime_bases:
        problems.append(f"{name}: bases {stub_bases} != runtime {runtime_bases}")

    members = {}
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            is_prop = any(ast.unparse(d) == "property" for d in item.decorator_list)
            members[item.name] = ("property" if is_prop else "method", item)
        elif isinstance(item, ast.AnnAssign):
            members[item.target.id] = ("constant", item)

    runtime = {}
    for k, v in cls.__dict__.items():
        if k.startswith("__") and k not in DUNDERS:
            continue
        if k.startswith("_pybind11"):
            continue
        if isinstance(v, property):
            runtime[k] = "property"
        elif isinstance(v, int):
            runtime[k] = "constant"
        else:
            runtime[k] = "method"
    # Classes without a constructor of their own get pybind11's, which takes
    # *args/**kwargs and refuses every call; the stubs leave __init__ out.
    if "__init__" in runtime and inspect.signature(cls.__init__).parameters.get("args"):
        del runtime["__init__"]
    for k in sorted(set(runtime) - set(members)):
        problems.append(f"{name}.{k}: in the module, missing from the stubs")
    for k in sorted(set(members) - set(runtime)):
        problems.append(f"{name}.{k}: in the stubs, not in the module")
    for k in sorted(set(runtime) & set(members)):
        kind, item = members[k]
        if kind != runtime[k]:
            problems.append(f"{name}.{k}: stub {kind}, runtime {runtime[k]}")
        elif kind == "constant":
            value = ast.literal_eval(item.value) if item.value is not None else None
            if value != getattr(cls, k):
                problems.append(f"{name}.{k}: stub value {value} != {getattr(cls, k)}")
        elif kind == "method":
            target = cls if k == "__init__" else cls.__dict__[k]
            compare_signature(f"{name}.{k}", params_of(item.args, True),
                              runtime_params(target, True), problems)


def checker_env(tmp_path):
    """A virtual environment laid out as `pip install .` leaves it: the
    extension module and the PEP 561 stub package in site-packages."""
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    site = venv / "lib" / f"python{sys.version_info[0]}.{sys.version_info[1]}" / "site-packages"
    (site / "tesk_native-stubs").mkdir()
    shutil.copy(STUB, site / "tesk_native-stubs" / "__init__.pyi")
    module = Path(tn.__file__)
    (site / module.name).symlink_to(module)
    # The examples' other imports (numpy, scikit-learn) come from the test's
    # own environment.
    (site / "deps.pth").write_text(sysconfig.get_paths()["purelib"] + "\n")
    return venv


BAD_USE = """
import tesk_native as tn
c = tn.create_and_open(3, tn.CollectionSchema("c"))
d: str = tn.Doc("a").score
"""


def run_mypy(venv, files):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--python-version", "3.13",
         "--python-executable", str(venv / "bin" / "python"), *map(str, files)],
        capture_output=True, text=True, cwd=venv,
    )


def test_mypy_accepts_the_examples_and_catches_misuse(tmp_path):
    pytest.importorskip("mypy")
    venv = checker_env(tmp_path)
    ok = run_mypy(venv, EXAMPLES)
    assert ok.returncode == 0, ok.stdout + ok.stderr
    bad = tmp_path / "bad.py"
    bad.write_text(BAD_USE)
    out = run_mypy(venv, [bad])
    assert out.returncode == 1
    assert 'Argument 1 to "create_and_open" has incompatible type "int"' in out.stdout
    assert 'Incompatible types in assignment (expression has type "float | None"' in out.stdout


def test_pyright_accepts_the_examples_and_catches_misuse(tmp_path):
    pyright = VENV_BIN / "pyright"
    if not pyright.exists() or shutil.which("node") is None:
        pytest.skip("pyright (and node) not installed")
    venv = checker_env(tmp_path)
    bad = tmp_path / "bad.py"
    bad.write_text(BAD_USE)
    config = tmp_path / "pyrightconfig.json"
    config.write_text(json.dumps({"venvPath": str(tmp_path), "venv": venv.name,
                                  "pythonVersion": "3.13"}))

    def run(files):
        out = subprocess.run([str(pyright), "--outputjson", "-p", str(config), *map(str, files)],
                             capture_output=True, text=True, timeout=300)
        return json.loads(out.stdout)

    ok = run(EXAMPLES)
    assert ok["summary"]["errorCount"] == 0, ok["generalDiagnostics"]
    bad_report = run([bad])
    rules = sorted(d.get("rule", "") for d in bad_report["generalDiagnostics"])
    assert rules == ["reportArgumentType", "reportAssignmentType"], bad_report


def callables_of_the_module():
    """(name, object) of every public function, every constructible class,
    and every method, dunder methods included, that the module defines."""
    for name in dir(tn):
        obj = getattr(tn, name)
        if name.startswith("__"):
            continue
        if not isinstance(obj, type):
            if callable(obj):
                yield name, obj
            continue
        if "__init__" in vars(obj) or obj.__init__ is not object.__init__:
            yield name, obj
        for member, value in vars(obj).items():
            if callable(value) and not member.startswith("_pybind11"):
                yield f"{name}.{member}", value


def constructible(cls):
    # Classes without a constructor of their own (namespaces, status
    # payloads, Collection) get pybind11's, which takes *args and refuses
    # every call.
    return "args" not in inspect.signature(cls.__init__).parameters


def test_every_function_and_method_has_a_signature():
    missing = []
    for name, obj in callables_of_the_module():
        if isinstance(obj, type) and not constructible(obj):
            continue
        try:
            inspect.signature(obj)
        except (ValueError, TypeError) as e:
            missing.append(f"{name}: {e}")
    assert not missing, "\n".join(missing)
    assert str(inspect.signature(tn.open)).startswith("(path, option=None, reload=False, ")
    assert re.search(r"open\(\s*path,\s*option=None,", pydoc_text(tn.open))
    assert str(inspect.signature(tn.Collection.create_index)) == (
        "(field_name, index_param, option=None)")
    assert str(inspect.signature(tn.Doc)) == "(id, score=None, vectors=None, fields=None)"


def pydoc_text(obj):
    import pydoc
    return pydoc.render_doc(obj, renderer=pydoc.plaintext)


def test_the_package_is_marked_typed():
    # PEP 561: type checkers read the inline types of the pure-Python package.
    assert (ROOT / "python" / "tesk" / "py.typed").is_file()
