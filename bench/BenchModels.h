// BenchModels.h: the model families of the benchmarks, built from a seeded
// generator that gives the same tables on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace benchmodels {

// The caller's side of a solve: plain arrays handed to the constructor.
struct Model {
    int n = 0;
    std::vector<unsigned char> dim;
    std::vector<std::pair<int, int>> edges;
    std::vector<double> node, edge;
    int m = 0;
    std::vector<double> W, b;

    double entries() const { return double(edge.size()); }
    double tableBytes() const {
        return double((node.size() + edge.size() + W.size() + b.size()) * sizeof(double));
    }
    template <class Solver>
    std::unique_ptr<Solver> solver(bool withConstraints = true) const {
        const int mm = withConstraints ? m : 0;
        return std::make_unique<Solver>(n, dim, edges, node.data(), edge.data(), mm,
                                        mm ? W.data() : nullptr, mm ? b.data() : nullptr);
    }
};

// splitmix64: fast, seeded, the same stream on every machine.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    double unit() { return double(next() >> 11) * 0x1.0p-53; }  // [0, 1)
    double symmetric() { return 2.0 * unit() - 1.0; }           // [-1, 1)
};

void fillTables(Model& md, Rng& rng) {
    std::size_t nodeSum = 0, edgeSum = 0;
    for (int i = 0; i < md.n; ++i) nodeSum += md.dim[i];
    for (auto [u, v] : md.edges) edgeSum += std::size_t(md.dim[u]) * md.dim[v];
    md.node.resize(nodeSum);
    md.edge.resize(edgeSum);
    for (double& x : md.node) x = rng.symmetric();
    for (double& x : md.edge) x = rng.symmetric();
}

// 4-connected grid, nodes row by row, each node's right then lower edge.
Model grid(int width, int height, int labels, std::uint64_t seed) {
    Model md;
    md.n = width * height;
    md.dim.assign(md.n, static_cast<unsigned char>(labels));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int i = y * width + x;
            if (x + 1 < width) md.edges.emplace_back(i, i + 1);
            if (y + 1 < height) md.edges.emplace_back(i, i + width);
        }
    Rng rng{seed};
    fillTables(md, rng);
    return md;
}

Model chain(int nodes, int labels, std::uint64_t seed) {
    Model md;
    md.n = nodes;
    md.dim.assign(md.n, static_cast<unsigned char>(labels));
    for (int i = 0; i + 1 < nodes; ++i) md.edges.emplace_back(i, i + 1);
    Rng rng{seed};
    fillTables(md, rng);
    return md;
}

Model sparse(int nodes, int edges, int labels, std::uint64_t seed) {
    Model md;
    md.n = nodes;
    md.dim.assign(md.n, static_cast<unsigned char>(labels));
    Rng rng{seed};
    md.edges.reserve(edges);
    while (int(md.edges.size()) < edges) {
        const int u = int(rng.next() % nodes), v = int(rng.next() % nodes);
        if (u != v) md.edges.emplace_back(u, v);
    }
    fillTables(md, rng);
    return md;
}

// A grid with dense resource constraints: positive coefficients and limits
// that the unconstrained best labelling breaks, so every multiplier works.
Model constrained(int width, int height, int labels, int constraints, std::uint64_t seed) {
    Model md = grid(width, height, labels, seed);
    Rng rng{seed ^ 0xc0ffee};
    md.m = constraints;
    md.W.resize(std::size_t(constraints) * md.n);
    md.b.resize(constraints);
    for (int r = 0; r < constraints; ++r) {
        double total = 0;
        for (int j = 0; j < md.n; ++j) {
            const double w = 0.5 + rng.unit();
            md.W[std::size_t(r) * md.n + j] = w;
            total += w * (labels - 1);
        }
        md.b[r] = (0.3 + 0.1 * rng.unit()) * total;
    }
    return md;
}

}  // namespace benchmodels
