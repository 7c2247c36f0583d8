"""A progress bar on stderr for long operations.

Long engine operations (index builds, optimisation) report progress through
the logger "tesk_native": INFO records, at most one a second per operation,
carrying the attributes `tesk_operation` (str) and `tesk_fraction` (0..1).
`ProgressBar` draws them, and progress of the tool's own loops, on one line
of a terminal; on anything that is not a terminal it draws nothing.
"""

from __future__ import annotations

import contextlib
import logging
import sys

ENGINE_LOGGER = "tesk_native"
_WIDTH = 30


class ProgressBar(logging.Handler):
    def __init__(self, stream=None) -> None:
        super().__init__(logging.INFO)
        self.stream = stream if stream is not None else sys.stderr
        self.enabled = bool(getattr(self.stream, "isatty", lambda: False)())
        self._drawn = False

    def update(self, operation: str, fraction: float) -> None:
        if not self.enabled:
            return
        fraction = min(max(fraction, 0.0), 1.0)
        filled = int(round(fraction * _WIDTH))
        bar = "#" * filled + "." * (_WIDTH - filled)
        self.stream.write(f"\r{operation[:40]:<40} [{bar}] {fraction * 100:5.1f}%")
        self.stream.flush()
        self._drawn = True

    def emit(self, record: logging.LogRecord) -> None:
        fraction = getattr(record, "tesk_fraction", None)
        if not isinstance(fraction, (int, float)):
            return
        operation = getattr(record, "tesk_operation", None) or record.getMessage()
        self.update(str(operation), float(fraction))

    def finish(self) -> None:
        if self._drawn:
            self.stream.write("\n")
            self.stream.flush()
            self._drawn = False


@contextlib.contextmanager
def engine_progress(bar: ProgressBar):
    """Attaches `bar` to the engine's logger for the duration of the block
    (with the logger let through INFO records), then detaches it."""
    logger = logging.getLogger(ENGINE_LOGGER)
    level = logger.level
    if logger.getEffectiveLevel() > logging.INFO:
        logger.setLevel(logging.INFO)
    logger.addHandler(bar)
    try:
        yield bar
    finally:
        logger.removeHandler(bar)
        logger.setLevel(level)
        bar.finish()
