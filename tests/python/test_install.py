"""`pip install .` from the repository into a fresh virtual environment,
offline: the system's setuptools, pybind11 and numpy, no build isolation;
the installed module gives the build's results to the bit."""

import contextlib
import io
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_pip_install_into_a_venv_gives_the_package_with_its_stub(tmp_path):
    if "LD_PRELOAD" in os.environ:
        pytest.skip("the sanitizers' runtimes are preloaded: the compiler would run under them")
    venv = tmp_path / "v"
    made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"no venv with pip here: {made.stderr.strip()[-200:]}")
    # The files the package is built from, and nothing else of the repository.
    src = tmp_path / "src"
    src.mkdir()
    for name in ("setup.py", "pyproject.toml", "python", "include", "cli"):
        if (ROOT / name).is_dir():
            shutil.copytree(ROOT / name, src / name,
                            ignore=shutil.ignore_patterns("__pycache__", "*.egg-info"))
        else:
            shutil.copy(ROOT / name, src / name)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    pip = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation",
                          "--no-index", "-q", str(src)], capture_output=True, text=True, env=env)
    assert pip.returncode == 0, pip.stdout + pip.stderr
    check = ("import os, quorbel; d = os.path.dirname(quorbel.__file__); "
             "print(d.startswith(os.environ['VIRTUAL_ENV']), "
             "sorted(f for f in os.listdir(d) if not f.startswith('_core') and f != '__pycache__'), "
             "quorbel.solve([[0, 2], [0.5, 0]], [(0, 1)], [[1, 0], [0, 1]]).labels.tolist())\n"
             + SAME_BITS)
    out = subprocess.run([str(venv / "bin" / "python"), "-c", check], capture_output=True,
                         text=True, env=dict(env, VIRTUAL_ENV=str(venv)), cwd=tmp_path)
    lines = out.stdout.splitlines()
    assert lines[:1] == ["True ['__init__.py', '__init__.pyi', '_convert.py', 'py.typed'] [1, 1]"], \
        out.stderr
    # Built by pip with its own flags, the module computes what the build's does.
    mine = io.StringIO()
    with contextlib.redirect_stdout(mine):
        exec(SAME_BITS, {})
    assert lines[1:] == mine.getvalue().splitlines()


# A solve whose every number is printed exactly.
SAME_BITS = """
import numpy as np, quorbel
rng = np.random.default_rng(5)
edges = np.array([(i, j) for i in range(12) for j in range(i + 1, 12) if rng.random() < 0.4])
r = quorbel.solve(rng.normal(size=(12, 3)), edges, rng.normal(size=(len(edges), 3, 3)),
                  max_iter=40, tol=0)
print(r.labels.tolist(), r.primal.hex(), r.dual.hex(), r.stop_reason)
print([v.hex() for v in r.history.primal], [v.hex() for v in r.history.dual])
"""
