"""A 512 x 512 stereo-like model with 64 labels and contrast-weighted
truncated linear terms, solved from Python with pairwise="linear" (the same
model as bench/compact_octave.m, with numpy's random numbers). Prints the
processor time per iteration and the process's peak memory (ru_maxrss,
MB = 2^20 bytes), without and with decoding.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/compact_python.py
"""

import resource
import time

import numpy as np

import quorbel

W, H, L, ITERS = 512, 512, 64, 10


def model():
    """unary (n, L), edges (E, 2), weights (E,); nodes column by column."""
    rng = np.random.default_rng(1)
    # A random-dot pair: the right view is the left one shifted by a
    # disparity that steps across the image.
    left = rng.random((H, W + L))
    disp_true = (np.arange(W) // 8) % L
    n = W * H
    unary = np.empty((n, L))
    for x in range(W):
        right = left[:, x + disp_true[x]]
        unary[x * H:(x + 1) * H] = -np.minimum(np.abs(left[:, x:x + L] - right[:, None]), 0.2) * 10
    idx = np.arange(n).reshape(W, H).T  # idx[y, x] = x * H + y
    vertical = np.c_[idx[:-1, :].ravel("F"), idx[1:, :].ravel("F")]
    horizontal = np.c_[idx[:, :-1].ravel("F"), idx[:, 1:].ravel("F")]
    edges = np.concatenate([vertical, horizontal])
    img = left[:, :W].ravel("F")
    weights = 2 + 2 * (np.abs(img[edges[:, 0]] - img[edges[:, 1]]) < 0.3)
    return unary, edges, weights.astype(float), np.repeat(disp_true, H)


def main():
    unary, edges, weights, truth = model()
    # First the iterations alone (no decoding), then the defaults; the peak
    # is the process's, so the second figure covers both.
    runs = [("iterations only", dict(decode=False)), ("default (decoding)", {})]
    for name, opts in runs:
        t0 = time.process_time()
        r = quorbel.solve(unary, edges, "linear", weights=weights, truncation=2,
                          max_iter=ITERS, gap_stop=False, **opts)
        t = time.process_time() - t0
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(f"512x512x64 truncated linear, {name}: {r.iterations} iterations, {t:.2f} s "
              f"processor time ({t / r.iterations:.3f} s per iteration; the loop's own "
              f"clock {r.time:.2f} s), peak {peak:.0f} MB, primal {r.primal:.6g} "
              f"dual {r.dual:.6g}, stop {r.stop_reason}")
    print(f"labels: dtype {r.labels.dtype}, {100 * np.mean(r.labels == truth):.1f}% at the "
          "true disparity")


if __name__ == "__main__":
    main()
