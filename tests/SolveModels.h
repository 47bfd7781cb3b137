// SolveModels.h: the solve loop's view of a test model.
#pragma once

#include "CMRFSolve.h"
#include "TestModels.h"

namespace testmodels {

using SolveModel = pelmor::MRFModel<unsigned char, int, double>;

// Borrows the model's arrays: the model must outlive the view.
inline SolveModel view(const Model& md) {
    SolveModel m;
    m.nodeCnt = md.n;
    m.nodeDim = md.dim;
    m.edges = md.edges;
    m.nodePot = md.node.data();
    m.edgePot = md.edge.data();
    m.wCnt = md.m;
    m.W = md.m ? md.W.data() : nullptr;
    m.b = md.m ? md.b.data() : nullptr;
    return m;
}

}  // namespace testmodels
