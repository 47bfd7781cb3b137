// TestModels.h: small models for the library tests: a plain model record,
// seeded random generators, the objective under the original potentials,
// brute force over all labellings, and a capture of what the solver prints.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CMRF.h"

namespace testmodels {

using Solver = pelmor::CMRF<unsigned char, int, double>;
using EdgeList = std::vector<std::pair<int, int>>;

struct Model {
    int n = 0;
    std::vector<unsigned char> dim;
    EdgeList edges;
    std::vector<double> node, edge;
    int m = 0;
    std::vector<double> W, b;  // as handed in (before the solver normalises them)

    Solver solver(pelmor::ValueCheck check = pelmor::ValueCheck::Refuse) const {
        return Solver(n, dim, edges, node.data(), edge.data(), m, m ? W.data() : nullptr,
                      m ? b.data() : nullptr, check);
    }
    std::size_t edgeOffset(std::size_t e) const {
        std::size_t off = 0;
        for (std::size_t f = 0; f < e; ++f) off += dim[edges[f].first] * dim[edges[f].second];
        return off;
    }
    double objective(const std::vector<unsigned char>& x) const {
        double v = 0;
        std::size_t off = 0;
        for (int i = 0; i < n; ++i) {
            v += node[off + x[i]];
            off += dim[i];
        }
        off = 0;
        for (auto [u, w] : edges) {
            v += edge[off + x[u] * dim[w] + x[w]];
            off += dim[u] * dim[w];
        }
        return v;
    }
    // Feasibility against the rows as given; `tol` absorbs the rescaling.
    bool feasible(const std::vector<unsigned char>& x, double tol = 1e-9) const {
        for (int r = 0; r < m; ++r) {
            double s = 0;
            for (int j = 0; j < n; ++j) s += W[r * n + j] * x[j];
            if (s > b[r] + tol) return false;
        }
        return true;
    }
};

// Best feasible objective by enumeration; -inf when nothing is feasible.
inline double bruteForce(const Model& md, std::vector<unsigned char>* arg = nullptr) {
    std::vector<unsigned char> x(md.n, 0);
    double best = -1e300;
    for (;;) {
        if (md.feasible(x, 0.0)) {
            const double v = md.objective(x);
            if (v > best) {
                best = v;
                if (arg) *arg = x;
            }
        }
        int i = 0;
        while (i < md.n && ++x[i] == md.dim[i]) x[i++] = 0;
        if (i == md.n) return best;
    }
}

struct RandomShape {
    int nodes = 5;
    int edges = 6;
    int maxLabels = 3;
    int minLabels = 1;
    int constraints = 0;
    bool integerValues = false;  // many exact ties
    int coefSign = 1;            // +1 positive, -1 negative, 0 mixed coefficients
};

inline Model randomModel(std::mt19937& rng, const RandomShape& shape) {
    Model md;
    md.n = shape.nodes;
    std::uniform_int_distribution<int> lab(shape.minLabels, shape.maxLabels);
    std::uniform_int_distribution<int> node(0, shape.nodes - 1);
    std::uniform_real_distribution<double> val(-5.0, 5.0);
    std::uniform_int_distribution<int> ival(-3, 3);
    auto value = [&] { return shape.integerValues ? double(ival(rng)) : val(rng); };
    for (int i = 0; i < md.n; ++i) md.dim.push_back(static_cast<unsigned char>(lab(rng)));
    for (int e = 0; e < shape.edges && md.n > 1; ++e) {
        int u = node(rng), v = node(rng);
        while (v == u) v = node(rng);
        md.edges.emplace_back(u, v);
    }
    for (int i = 0; i < md.n; ++i)
        for (int k = 0; k < md.dim[i]; ++k) md.node.push_back(value());
    for (auto [u, v] : md.edges)
        for (int k = 0; k < md.dim[u] * md.dim[v]; ++k) md.edge.push_back(value());
    md.m = shape.constraints;
    std::uniform_real_distribution<double> coef(0.1, 2.0);
    for (int r = 0; r < md.m; ++r) {
        double total = 0;
        for (int j = 0; j < md.n; ++j) {
            double w = coef(rng);
            if (shape.coefSign < 0 || (shape.coefSign == 0 && rng() % 2)) w = -w;
            if (rng() % 5 == 0) w = 0;  // some nodes outside the constraint
            md.W.push_back(w);
            total += w * (md.dim[j] - 1);
        }
        if (total == 0) md.W[r * md.n] = 1.0;
        // Somewhere inside the range of the row's values, so it binds sometimes.
        md.b.push_back(total * std::uniform_real_distribution<double>(0.1, 0.6)(rng));
    }
    return md;
}

// R x C grid, node r*C + c; wrap edges where asked; `flip` points every
// other edge backwards.
inline EdgeList gridEdges(int R, int C, bool wrapRows, bool wrapCols, bool flip) {
    EdgeList edges;
    auto add = [&](int u, int v) {
        if (flip && edges.size() % 2) std::swap(u, v);
        edges.emplace_back(u, v);
    };
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) {
            if (c + 1 < C) add(r * C + c, r * C + c + 1);
            if (r + 1 < R) add(r * C + c, (r + 1) * C + c);
        }
    if (wrapCols)
        for (int r = 0; r < R; ++r) add(r * C, r * C + C - 1);
    if (wrapRows)
        for (int c = 0; c < C; ++c) add(c, (R - 1) * C + c);
    return edges;
}

// Two labels, coupling +-1 on every edge (agree or disagree), weak fields.
inline Model frustratedGrid(std::mt19937& rng, int R, int C, bool wrap) {
    Model md;
    md.n = R * C;
    md.dim.assign(md.n, 2);
    md.edges = gridEdges(R, C, wrap, wrap, false);
    std::uniform_real_distribution<double> field(-0.1, 0.1);
    for (int i = 0; i < md.n; ++i) md.node.insert(md.node.end(), {0.0, field(rng)});
    for (std::size_t e = 0; e < md.edges.size(); ++e) {
        const double J = rng() % 2 ? 1.0 : -1.0;
        md.edge.insert(md.edge.end(), {J, -J, -J, J});
    }
    return md;
}

// Captures std::cout while alive (what SubgradientStep prints); the previous
// buffer comes back on every exit path.
class CoutCapture {
public:
    CoutCapture() : m_Old(std::cout.rdbuf(m_Out.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(m_Old); }
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;
    std::string text() const { return m_Out.str(); }

private:
    std::ostringstream m_Out;
    std::streambuf* m_Old;
};

// Bit-exact comparison of doubles (distinguishes -0 from 0, compares NaNs).
inline std::uint64_t bits(double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

}  // namespace testmodels
