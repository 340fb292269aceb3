"""Builds the tovak package with its gRPC modules generated from the repository's .proto files.

The project metadata is in pyproject.toml; this file only adds the generation step to
setuptools' build_py: gen_stubs.py runs Debian's protoc and grpc_python_plugin
(protobuf-compiler, protobuf-compiler-grpc) on ../tovak/**/*.proto, or on the folder that
TOVAK_PROTO_ROOT names (a folder holding tovak/**/*.proto), into the build folder, beside
the library's own modules.
"""

import os
import sys
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent


class build_py_with_stubs(build_py):
    def run(self) -> None:
        super().run()
        sys.path.insert(0, str(HERE))
        import gen_stubs

        repo = Path(os.environ.get("TOVAK_PROTO_ROOT", HERE.parent))
        gen_stubs.generate(repo.resolve(), Path(self.build_lib).resolve())


setup(cmdclass={"build_py": build_py_with_stubs})
