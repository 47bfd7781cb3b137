"""Builds the Python package quorbel for `pip install .`: the extension
quorbel._core (python/src/core.cpp, against the headers in include/ and the
UAI reader in cli/, linked with zlib) beside the Python files of
python/quorbel. The metadata is in pyproject.toml."""

import sys

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup

# Results are bit-reproducible only if no multiply-add is fused.
flags = [] if sys.platform == "win32" else ["-O3", "-ffp-contract=off"]

setup(
    ext_modules=[Pybind11Extension("quorbel._core", ["python/src/core.cpp"],
                                   include_dirs=["include", "cli"], libraries=["z"],
                                   cxx_std=17, extra_compile_args=flags)],
    cmdclass={"build_ext": build_ext},
    # Away from the CMake build folders (build/, build-asan/).
    options={"build": {"build_base": "build-pip"}, "egg_info": {"egg_base": "build-pip"}},
)
