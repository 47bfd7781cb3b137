import os
from typing import Callable, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

_Array = npt.ArrayLike
_Path = Union[str, "os.PathLike[str]"]

class History:
    primal: np.ndarray
    dual: np.ndarray
    time: np.ndarray
    def __init__(self, primal: np.ndarray, dual: np.ndarray, time: np.ndarray) -> None: ...

class SolveResult:
    labels: np.ndarray
    primal: float
    dual: float
    gap: float
    iterations: int
    time: float
    stop_reason: str
    feasible: bool
    tightened: bool
    lambda_: np.ndarray
    history: History

def solve(
    unary: Union[_Array, Sequence[_Array]],
    edges: _Array,
    pairwise: Union[_Array, Sequence[_Array], str],
    *,
    weights: Optional[Union[_Array, float]] = ...,
    truncation: Optional[float] = ...,
    W: Optional[_Array] = ...,
    b: Optional[_Array] = ...,
    sense: str = ...,
    max_iter: Union[int, float] = ...,
    tol: float = ...,
    gap_stop: bool = ...,
    gap_tol: Optional[float] = ...,
    rel_gap_tol: Optional[float] = ...,
    time_limit: Optional[float] = ...,
    method: str = ...,
    step_bias: Optional[float] = ...,
    lambda_max: Optional[_Array] = ...,
    decode: bool = ...,
    tighten: bool = ...,
    tighten_time: float = ...,
    search_steps: Optional[int] = ...,
    search_time: Optional[float] = ...,
    seed: int = ...,
    threads: int = ...,
    verbose: bool = ...,
    callback: Optional[Callable[[int, float, float], Optional[bool]]] = ...,
) -> SolveResult: ...

class UaiModel(Tuple[Union[np.ndarray, list], np.ndarray, Union[np.ndarray, list]]):
    offset: float
    @property
    def unary(self) -> Union[np.ndarray, list]: ...
    @property
    def edges(self) -> np.ndarray: ...
    @property
    def pairwise(self) -> Union[np.ndarray, list]: ...

def read_uai(path: _Path, evidence: Optional[_Path] = ...) -> UaiModel: ...
def write_mpe(path: _Path, labels: _Array) -> None: ...
