"""Every ```python block of README.md runs as written.

The blocks run in README order in one namespace, as a reader following
along would run them: a block may use what an earlier one defined. A line
`print(...)  # -> text` shows its output: it must print exactly that text.
Paths under /tmp/ are moved into the test's own directory. A block fenced
```py instead is an illustration that needs what a test does not have (a
Ray cluster, a bucket) and is not run."""

import io
import logging
import re
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"
FENCE = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
SHOWN = re.compile(r"^(\s*)print\((.*)\)\s*#\s*->\s?(.*)$")


def readme_blocks():
    """(first line number, code) of every python block."""
    text = README.read_text()
    for m in FENCE.finditer(text):
        yield text.count("\n", 0, m.start(1)) + 1, m.group(1)


def with_output_checks(code):
    """The block with each `print(args)  # -> text` turned into a call that
    prints the same and compares the text."""
    lines = []
    for line in code.split("\n"):
        m = SHOWN.match(line)
        if m:
            indent, args, shown = m.groups()
            line = f"{indent}__shown__({shown!r}, {args})"
        lines.append(line)
    return "\n".join(lines)


def test_blocks_are_found():
    blocks = list(readme_blocks())
    assert len(blocks) >= 10
    shown = [line for _, code in blocks for line in code.split("\n") if SHOWN.match(line)]
    assert len(shown) >= 5
    # The quickstart comes first.
    assert "Quickstart" in README.read_text().split("```python")[0]


def test_readme_python_blocks_run(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    logger = logging.getLogger("tesk_native")
    saved = (logger.handlers[:], logger.level)
    failures = []

    def shown(expected, *args, **kwargs):
        buf = io.StringIO()
        print(*args, file=buf, **kwargs)
        got = buf.getvalue().rstrip("\n")
        print(got)
        if got != expected:
            failures.append(f"printed {got!r}\n   README shows {expected!r}")

    namespace = {"__name__": "__readme__", "__shown__": shown}
    try:
        for start, code in readme_blocks():
            code = with_output_checks(code).replace("/tmp/", f"{tmp_path}/")
            # Padded so that tracebacks point at README.md's own lines.
            compiled = compile("\n" * (start - 1) + code, str(README), "exec")
            before = len(failures)
            try:
                exec(compiled, namespace)
            except Exception as e:
                pytest.fail(f"the block at README.md:{start} fails: {type(e).__name__}: {e}")
            for i in range(before, len(failures)):
                failures[i] = f"README.md block at line {start}: {failures[i]}"
    finally:
        logger.handlers[:] = saved[0]
        logger.setLevel(saved[1])
        for value in list(namespace.values()):
            close = getattr(value, "close", None)
            if type(value).__name__ == "Collection" and close:
                close()
    assert not failures, "\n".join(failures)
