"""The examples run end to end on their real data and leave collections
that `tesk verify` passes."""

import glob
import os
import re
import tempfile
import subprocess
import sys

import pytest

from tesk import cli

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


def run_example(name, path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, os.path.join(EXAMPLES, name), "--path", str(path)],
                          capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def assert_verifies(path):
    code = cli.main(["verify", str(path)], out=open(os.devnull, "w"))
    assert code == 0


def test_hybrid_search_over_docstrings_finds_the_obvious_answers(tmp_path):
    out = run_example("hybrid_docstrings.py", tmp_path / "docs")
    sections = dict(re.findall(r"== (.+?)\n(.*?)(?=\n==|\ncollection kept)", out, re.S))
    fused = lambda q: sections[q].split("fused:")[1]  # noqa: E731
    assert re.search(r"(bz2|lzma|gzip|zlib)\.compress", fused("compress data into a smaller file"))
    assert "random.choice" in fused("pick a random element from a sequence")
    assert "argparse" in fused("parse command line options and arguments")
    assert "[zipfile]" in out and "BM25 + filter" in out
    assert_verifies(tmp_path / "docs")


def test_digit_images_are_found_by_their_look(tmp_path):
    pytest.importorskip("sklearn")
    out = run_example("image_similarity.py", tmp_path / "digits")
    accuracy = int(re.search(r"nearest image is right:\s+(\d+)%", out).group(1))
    recall = float(re.search(r"recall@5 of the graph search against exact search: ([\d.]+)",
                             out).group(1))
    assert accuracy >= 90 and recall >= 0.9
    assert_verifies(tmp_path / "digits")


def test_quickstart_keeps_its_collection_where_asked(tmp_path):
    before = set(glob.glob(os.path.join(tempfile.gettempdir(), "tesk-demo-*")))
    out = run_example("quickstart.py", tmp_path / "qs")
    # The tour's own collection is destroyed; the searched one stays, and
    # nothing is left anywhere else.
    assert os.listdir(tmp_path / "qs") == ["articles"]
    assert f"collection kept in {tmp_path / 'qs' / 'articles'}" in out
    assert set(glob.glob(os.path.join(tempfile.gettempdir(), "tesk-demo-*"))) == before
    assert_verifies(tmp_path / "qs" / "articles")


def test_the_examples_extra_declares_what_they_import():
    import tomllib
    root = os.path.join(EXAMPLES, "..")
    with open(os.path.join(root, "pyproject.toml"), "rb") as f:
        extras = tomllib.load(f)["project"]["optional-dependencies"]
    assert {"numpy", "scikit-learn"} <= set(extras["examples"])
