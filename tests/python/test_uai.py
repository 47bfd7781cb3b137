"""read_uai and write_mpe: the worked example, gzip and evidence, refusals,
the shared real models."""

import gzip
import math
import os

import numpy as np
import pytest

import quorbel
from conftest import UAI_DIR, objective

EXAMPLE = "MARKOV 2  2 3  3  1 0  2 0 1  0  2 0.5 1  6 1 1 1 1 1 0  1 2.0\n"


def test_worked_example_plain_gzip_and_evidence(tmp_path):
    plain = tmp_path / "m.uai"
    plain.write_text(EXAMPLE)
    packed = tmp_path / "m.uai.gz"
    packed.write_bytes(gzip.compress(EXAMPLE.encode()))
    for path in (plain, str(packed)):
        unary, edges, pairwise = m = quorbel.read_uai(path)
        np.testing.assert_array_equal(unary[0], [math.log(0.5), 0.0])
        np.testing.assert_array_equal(unary[1], [0.0, 0.0, 0.0])
        assert edges.tolist() == [[0, 1]] and m.offset == math.log(2.0)
        np.testing.assert_array_equal(pairwise[0], [[0, 0, 0], [0, 0, -1e10]])
    evidence = tmp_path / "m.evid"
    evidence.write_text("1 1 2\n")
    m = quorbel.read_uai(plain, evidence)
    np.testing.assert_array_equal(m.unary[1], [-1e10, -1e10, 0.0])
    r = quorbel.solve(*m)  # label 1 of node 0 would meet the zero entry
    assert r.labels.tolist() == [0, 2] and r.primal == math.log(0.5)


def test_uniform_label_counts_give_arrays(tmp_path):
    path = tmp_path / "u.uai"
    path.write_text("MARKOV 3  2 2 2  2  2 0 1  2 2 1  4 1 2 3 4  4 1 1 1 1\n")
    unary, edges, pairwise = quorbel.read_uai(path)
    assert unary.shape == (3, 2) and pairwise.shape == (2, 2, 2)
    np.testing.assert_array_equal(pairwise[0], [[0, math.log(2)], [math.log(3), math.log(4)]])
    assert edges.tolist() == [[0, 1], [2, 1]]


@pytest.mark.parametrize("text, pattern", [
    ("MARKOV 2  2 3  1  2 0 0  4 1 1 1 1", r"m\.uai:1: factor 0: the scope names variable 0 twice"),
    ("MARKOV 1\n2\n1\n1 0\n2 1 -1\n", r"m\.uai:5: factor 0: entry 1 is -1, negative"),
    ("MARKUV 1 2 0", r"m\.uai:1: expected MARKOV or BAYES"),
])
def test_malformed_files_name_the_file_line_and_factor(tmp_path, text, pattern):
    path = tmp_path / "m.uai"
    path.write_text(text)
    with pytest.raises(ValueError, match=pattern):
        quorbel.read_uai(path)


def test_missing_files_raise_os_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        quorbel.read_uai(tmp_path / "none.uai")
    (tmp_path / "m.uai").write_text(EXAMPLE)
    with pytest.raises(FileNotFoundError):
        quorbel.read_uai(tmp_path / "m.uai", tmp_path / "none.evid")


def test_write_mpe_replaces_the_file_whole(tmp_path):
    path = tmp_path / "out.MPE"
    path.write_text("old")
    quorbel.write_mpe(path, np.array([1, 0, 2], dtype=np.uint8))
    assert path.read_text() == "MPE\n3 1 0 2\n"
    quorbel.write_mpe(str(path), [])
    assert path.read_text() == "MPE\n0\n" and os.listdir(tmp_path) == ["out.MPE"]
    for labels, pattern in [([1, -1], r"labels\[1\] = -1 is not a label"),
                            ([0, 65535], r"labels\[1\] = 65535 is not a label \(0\.\.65534\)"),
                            ([[1]], "labels must be 1-D"), ([0.5], "labels must hold integers")]:
        with pytest.raises((ValueError, TypeError), match=pattern):
            quorbel.write_mpe(path, labels)
    assert path.read_text() == "MPE\n0\n"
    quorbel.write_mpe(path, [300, 65534])  # the labels of a compact form
    assert path.read_text() == "MPE\n2 300 65534\n"


SHARED = ["Grids_26", "Segmentation_11", "Segmentation_12", "wcsp_15"]


@pytest.mark.parametrize("name", SHARED)
def test_shared_models_solve_to_their_own_objective(name, run_reference):
    path = os.path.join(UAI_DIR, name + ".uai")
    if not os.path.exists(path):
        pytest.skip(f"{path} not found")
    m = quorbel.read_uai(path)
    r = quorbel.solve(*m, max_iter=100)
    model = dict(unary=list(m.unary), edges=m.edges, pairwise=list(m.pairwise))
    assert r.feasible and r.primal == objective(model, r.labels) and r.dual >= r.primal
    if name in ("Grids_26", "Segmentation_12"):
        ref = run_reference(model, max_iter=100)
        assert (r.labels.tolist(), r.primal, r.dual) == (ref["labels"], ref["primal"], ref["dual"])
