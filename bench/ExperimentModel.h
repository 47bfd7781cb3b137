// ExperimentModel.h: what the solve-loop experiments run on: a UAI model, as
// read or generated, and the loop's view of its arrays.
#pragma once

#include <utility>

#include "CMRFSolve.h"
#include "UaiModel.h"

namespace experiment {

using Model = quorbel::UaiModel;

// Borrows the model's arrays: the model must outlive the view.
inline pelmor::MRFModel<unsigned char, int, double> view(const Model& md) {
    pelmor::MRFModel<unsigned char, int, double> m;
    m.nodeCnt = md.N;
    m.nodeDim = md.nodeDim;
    m.edges = md.edges;
    m.nodePot = md.nodePot.data();
    m.edgePot = md.edgePot.data();
    return m;
}

// A WxW 4-connected grid of two-label nodes: node tables {0, field()}, edge
// tables {J, -J, -J, J} with J = coupling(), drawn nodes first, then the
// edges row by row (right, then down), so a seeded draw gives the same grid.
template <class Field, class Coupling>
Model spinGrid(int w, Field field, Coupling coupling) {
    Model p;
    p.N = w * w;
    p.nodeDim.assign(p.N, 2);
    for (int i = 0; i < p.N; ++i) p.nodePot.insert(p.nodePot.end(), {0.0, field()});
    for (int y = 0; y < w; ++y)
        for (int x = 0; x < w; ++x)
            for (int j : {x + 1 < w ? y * w + x + 1 : -1, y + 1 < w ? (y + 1) * w + x : -1}) {
                if (j < 0) continue;
                p.edges.emplace_back(y * w + x, j);
                const double J = coupling();
                p.edgePot.insert(p.edgePot.end(), {J, -J, -J, J});
            }
    return p;
}

}  // namespace experiment
