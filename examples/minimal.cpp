// The smallest use of the library: a 3-node chain with 2 labels per node.
#include <cstdio>
#include <vector>

#include "CMRF.h"

int main() {
    std::vector<unsigned char> labels{2, 2, 2};                // label count per node
    std::vector<std::pair<int, int>> edges{{0, 1}, {1, 2}};    // node pairs, 0-based
    const double node[] = {0, 2, 0.5, 0, 0, 1};                // node i's labels, node after node
    const double edge[] = {1, 0, 0, 1, 1, 0, 0, 1};            // per edge: row = first node's label
    pelmor::CMRF<unsigned char, int, double> solver(3, labels, edges, node, edge, 0, nullptr, nullptr);
    for (int it = 0; it < 10; ++it) solver.Iterate();
    std::printf("labels %d %d %d  primal %g  dual %g\n", solver.m_Label[0], solver.m_Label[1],
                solver.m_Label[2], solver.m_BestPrimal, solver.m_BestDual);
}
