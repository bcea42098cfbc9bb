"""Progress display on standard error for the long stages of the command line tools.

On a terminal a counter is redrawn in place; elsewhere (logs, pipes, tests) only one line per
finished stage is written, so captured output stays short.
"""
from __future__ import annotations

import sys
import time
from typing import TextIO


class Progress:
    def __init__(self, prefix: str, stream: TextIO | None = None, quiet: bool = False) -> None:
        self.prefix = prefix
        self.stream = stream if stream is not None else sys.stderr
        self.quiet = quiet
        self.live = not quiet and hasattr(self.stream, "isatty") and self.stream.isatty()
        self._stage: str | None = None
        self._started = 0.0

    def start(self, stage: str) -> None:
        self._stage = stage
        self._started = time.monotonic()
        if self.live:
            self._write(f"\r{self.prefix}: {stage} ...")

    def update(self, done: int, total: int | None = None) -> None:
        if self.live:
            count = f"{done}/{total}" if total else f"{done}"
            self._write(f"\r{self.prefix}: {self._stage} {count}\x1b[K")

    def finish(self, note: str = "") -> None:
        seconds = time.monotonic() - self._started
        line = f"{self.prefix}: {self._stage} done in {seconds:.1f} s"
        if note:
            line += f" ({note})"
        if not self.quiet:
            self._write(("\r" if self.live else "") + line + ("\x1b[K" if self.live else "") + "\n")

    def message(self, text: str) -> None:
        if not self.quiet:
            self._write(f"{self.prefix}: {text}\n")

    def _write(self, text: str) -> None:
        self.stream.write(text)
        self.stream.flush()
