import numpy as np
import quorbel

# A 32x32 image of three regions (labels 0, 1, 2), with noise.
rng = np.random.default_rng(0)
truth = np.zeros((32, 32), dtype=int)
truth[:, 11:] = 1
truth[12:24, 6:26] = 2
noisy = truth + rng.normal(scale=0.8, size=truth.shape)

# Unary: how well a pixel's value fits each label; one Potts table shared by
# all 4-neighbour edges rewards neighbours that agree.
unary = -(noisy.reshape(-1, 1) - np.arange(3)) ** 2
idx = np.arange(truth.size).reshape(truth.shape)
edges = np.concatenate([np.c_[idx[:, :-1].ravel(), idx[:, 1:].ravel()],
                        np.c_[idx[:-1].ravel(), idx[1:].ravel()]])
r = quorbel.solve(unary, edges, 0.8 * np.eye(3))

print(f"{len(edges)} edges: {r.stop_reason} after {r.iterations} iterations")
print(f"primal {r.primal:.4f}  dual {r.dual:.4f}  gap {r.gap:.2g}")
print(f"pixels right: {np.mean(unary.argmax(1) == truth.ravel()):.1%} alone, "
      f"{np.mean(r.labels == truth.ravel()):.1%} solved")
