"""The README's Python example runs as printed; help and the type stub
cover every argument."""

import ast
import contextlib
import inspect
import io
import pathlib
import re

import quorbel

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_readme_example_is_the_example_file_and_prints_its_output():
    section = (ROOT / "README.md").read_text().split("## Python", 1)[1].split("\n## ", 1)[0]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    shown = re.search(r"```python\n.*?```\s*```\n(.*?)```", section, re.S).group(1)
    assert code == (ROOT / "examples" / "segment.py").read_text()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, "segment.py", "exec"), {})
    assert out.getvalue() == shown


def test_help_and_stub_name_every_argument():
    params = list(inspect.signature(quorbel.solve).parameters)
    doc = quorbel.solve.__doc__
    for name in params:
        assert re.search(rf"^    {name}\b|, {name}\b", doc, re.M), name
    stub = ast.parse((pathlib.Path(quorbel.__file__).parent / "__init__.pyi").read_text())
    solve = next(n for n in stub.body if isinstance(n, ast.FunctionDef) and n.name == "solve")
    names = [a.arg for a in solve.args.args + solve.args.kwonlyargs]
    assert names == params
    fields = {n.target.id for c in stub.body if isinstance(c, ast.ClassDef)
              and c.name == "SolveResult" for n in c.body if isinstance(n, ast.AnnAssign)}
    assert fields == set(quorbel.SolveResult.__dataclass_fields__)


def test_help_states_the_solve_loops_defaults():
    from quorbel import _core
    doc = " ".join(quorbel.solve.__doc__.split())
    stated = re.search(r"solve loop's defaults, (\S+) and (\S+)\.", doc)
    assert (float(stated[1]), float(stated[2])) == (_core.GAP_TOL, _core.REL_GAP_TOL)
    stated = re.search(r"(\d+) steps per node within max\(([\d.]+), the seconds", doc)
    assert (int(stated[1]), float(stated[2])) == (_core.SEARCH_STEPS_PER_NODE,
                                                  _core.SEARCH_SECONDS)


def test_package_readme_compact_example_prints_its_output():
    text = (ROOT / "python" / "README.md").read_text()
    code, shown = re.search(r"```python\n(.*?)```\s*```\n(.*?)```", text, re.S).groups()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, "README.md", "exec"), {})
    assert out.getvalue() == shown
