// The smallest use of the library: a 3-node chain with 2 labels per node,
// solved by the solve loop (iterations, decoding, the stop rules).
#include <cstdio>

#include "CMRFSolve.h"

int main() {
    pelmor::MRFModel<unsigned char, int, double> model;
    model.nodeCnt = 3;
    model.nodeDim = {2, 2, 2};                                 // label count per node
    model.edges = {{0, 1}, {1, 2}};                            // node pairs, 0-based
    const double node[] = {0, 2, 0.5, 0, 0, 1};                // node i's labels, node after node
    const double edge[] = {1, 0, 0, 1, 1, 0, 0, 1};            // per edge: row = first node's label
    model.nodePot = node;
    model.edgePot = edge;
    const auto r = pelmor::Solve(model, pelmor::SolveOptions<unsigned char, int, double>());
    std::printf("labels %d %d %d  primal %g  dual %g  %s after %d iterations\n", r.labels[0],
                r.labels[1], r.labels[2], r.primal, r.dual, pelmor::StopReasonName(r.stop),
                r.iterations);
}
