#!/usr/bin/env python3
"""Generates the Python modules of the API's .proto files.

Runs Debian's ``protoc`` (messages, with ``.pyi`` type stubs) and
``grpc_python_plugin`` (service stubs) on every ``.proto`` file under the
repository's ``tovak/`` folder. The modules land in ``OUT/tovak/api``,
``OUT/tovak/msgs``, ... — subpackages of the ``tovak`` package, because the
generated code imports its neighbours by their proto path
(``from tovak.api import common_pb2``).

Used by the CMake build (``build/python``) and by ``setup.py`` (pip), so both
lay the package out the same way::

    gen_stubs.py --repo REPO --out OUT [--package SRC]

``--package SRC`` also copies the library's own sources (``python/tovak``)
into ``OUT/tovak`` first, after emptying ``OUT/tovak``.
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import sys
from pathlib import Path


def find_tool(name: str) -> str:
    """Path of a code generator, or an error that names the Debian package."""
    path = shutil.which(name)
    if path is None:
        raise SystemExit(
            f"gen_stubs: {name} not found; install the Debian packages protobuf-compiler and "
            "protobuf-compiler-grpc (scripts/install-deps)")
    return path


def generate(repo: Path, out: Path) -> list[Path]:
    """Generates the modules of every proto under repo/tovak into out; returns the protos."""
    protos = sorted((repo / "tovak").rglob("*.proto"))
    if not protos:
        raise SystemExit(f"gen_stubs: no .proto files under {repo / 'tovak'}")
    out.mkdir(parents=True, exist_ok=True)
    cmd = [
        find_tool("protoc"), f"-I{repo}",
        f"--python_out={out}", f"--pyi_out={out}",
        f"--plugin=protoc-gen-grpc_python={find_tool('grpc_python_plugin')}",
        f"--grpc_python_out={out}",
    ] + [str(p.relative_to(repo)) for p in protos]
    subprocess.run(cmd, check=True)
    # Every folder of generated modules becomes a regular package, so that
    # setuptools and mypy see them like the rest of the library.
    for proto in protos:
        folder = out / proto.relative_to(repo).parent
        while folder != out / "tovak":
            init = folder / "__init__.py"
            if not init.exists():
                init.write_text('"""Generated from the .proto files of the same folder."""\n')
            folder = folder.parent
    return protos


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repo", type=Path, required=True, help="repository root (holds tovak/**/*.proto)")
    parser.add_argument("--out", type=Path, required=True, help="folder that receives the tovak package")
    parser.add_argument("--package", type=Path, help="library sources to copy into OUT/tovak first")
    parser.add_argument("--stamp", type=Path, help="file to touch when done (for the build system)")
    args = parser.parse_args(argv)
    if args.package is not None:
        target = args.out / "tovak"
        if target.exists():
            shutil.rmtree(target)
        shutil.copytree(args.package, target, ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
    generate(args.repo.resolve(), args.out.resolve())
    if args.stamp is not None:
        args.stamp.touch()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
