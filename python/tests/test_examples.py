"""The examples run end to end on their real data and leave collections
that `tesk verify` passes."""

import os
import re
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
