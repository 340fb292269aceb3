"""Fixtures of the Python client's tests: one real tovak_es per test module."""

from __future__ import annotations

import sys
from collections.abc import Iterator
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import tovak  # noqa: E402
from tovak_server import Server  # noqa: E402


@pytest.fixture(scope="module")
def server() -> Iterator[Server]:
    with Server() as s:
        yield s


@pytest.fixture(scope="module")
def robot(server: Server) -> Iterator[tovak.Robot]:
    with tovak.connect(server.address, timeout=10.0) as r:
        yield r
