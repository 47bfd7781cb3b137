// CMRFTighten.h: a tighter bound than the edge relaxation, from short cycles
// added as clusters.
//
// On frustrated models the solver's bound settles well above the optimum
// even when it has converged: the relaxation itself is loose. This stage
// copies the solver's reparametrised tables and adds clusters on cycles of
// three or four nodes, each with its own table over the cycle's labels, then
// runs block-coordinate updates that never raise the bound:
//   - the edge update of the solver (the edge absorbs both node tables and
//     hands half of each max-marginal back to each end);
//   - the cluster update: the cluster absorbs the tables of its m edges, and
//     each edge gets back 1/m of the cluster's max-marginal on its pair;
//     its edges are updated right after it.
// Which cycles: when the graph has no triangles and no more 4-cycles than
// edges (grids: the faces), all of them; otherwise triangles and 4-cycles
// ranked by how much the bound would fall on adding each (computed from the
// current tables), a batch at a time, while the bound keeps falling.
//
// The bound, valid at every step:
//   K + sum_j max N_j + sum_e max T_e + sum_c max C_c  >=  best objective,
// with K = sum_i lambda_i * b_i and the multiplier terms k * c_j folded into
// the node tables (c_j = -sum_i W[i][j] * lambda_i): for any multipliers
// >= 0 this bounds the optimum over the labellings meeting the constraints.
// The tables stay a reparametrisation: for every labelling x,
//   Objective(x) = sum_j N_j(x_j) + sum_e T_e(x_u, x_v) + sum_c C_c(x_c)
//                = objective(x) + sum_j c_j * x_j   (up to rounding).
//
// Use (after the solver's iterations have stalled):
//   pelmor::CTightener<unsigned char, int, double> t(solver);
//   pelmor::TightenOptions o;  o.timeLimit = 2;  o.primal = bestKnown;
//   pelmor::TightenResult r = t.Run(o);     // r.dual: the tightened bound
//   std::vector<unsigned char> x;  t.Decode(x);   // a labelling from its tables
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "CMRF.h"

namespace pelmor {

struct TightenOptions {
    double timeLimit = 1e20;  // processor seconds for the stage
    // A cluster whose table would have more entries than this is skipped
    // (counted in TightenResult::skippedLarge).
    std::size_t maxClusterEntries = 1u << 16;
    // All cluster tables together stay below this many entries (128 MiB of
    // doubles); clusters beyond it are counted in skippedMemory.
    std::size_t maxTotalEntries = std::size_t(1) << 24;
    // Cycles looked at on graphs that are not grid-like.
    std::size_t maxCandidates = 200000;
    std::size_t batch = 300;  // cycles added at a time there
    int maxRounds = 1000000;
    // A batch has converged when the bound fell by less than this (relative)
    // over the last few rounds.
    double stallTol = 1e-9;
    // Best objective known (of a labelling meeting the constraints): the
    // stage stops once the bound is within gapTol of it.
    double primal = -kSolverInf;
    double gapTol = 0;
    // Called every callbackEvery rounds with the bound; may raise primal
    // (e.g. after decoding the tables); returning false stops the stage.
    std::function<bool(double bound, double& primal)> onRound;
    int callbackEvery = 10;
};

struct TightenResult {
    double startDual = kSolverInf;  // bound of the copied tables
    double dual = kSolverInf;       // bound at the end (never above startDual)
    std::size_t clusters = 0;       // cycles added
    std::size_t candidates = 0;     // cycles found
    bool candidatesCapped = false;  // enumeration stopped at maxCandidates
    bool allCycles = false;         // grid-like: every short cycle added
    std::size_t skippedLarge = 0;   // over maxClusterEntries
    std::size_t skippedMemory = 0;  // would have passed maxTotalEntries
    std::size_t maxClusterEntries = 0, maxTotalEntries = 0;  // the caps of the run
    int rounds = 0;
    double seconds = 0;   // processor seconds
    bool closed = false;  // bound within gapTol of primal
    bool stopped = false; // onRound returned false
};

template <typename TLabel, typename TIndex, typename TValue>
class CTightener {
public:
    using Solver = CMRF<TLabel, TIndex, TValue>;
    using Labelling = std::vector<TLabel>;

    // Copies the solver's tables (the multiplier terms folded in); the
    // solver is not needed afterwards.
    explicit CTightener(const Solver& s);

    TightenResult Run(const TightenOptions& o);
    TValue Bound() const;
    // objective(x) + sum_j c_j * x_j, from the tightened tables.
    TValue Objective(const Labelling& x) const;
    // Sequential decoding: nodes in index order, each its first best label
    // given the labels already chosen (edges to lower nodes, clusters whose
    // highest node it is). x is resized to the node count.
    void Decode(Labelling& x) const;
    std::size_t ClusterCount() const { return m_Clusters.size(); }

    // The tables, in the solver's layouts (exposed for tests and reports).
    const std::vector<TValue>& NodeTables() const { return m_Node; }
    const std::vector<TValue>& EdgeTables() const { return m_Edge; }

private:
    static constexpr TValue kInf = TValue(kSolverInf);
    static constexpr int kStallRounds = 5;

    // A cycle of 3 or 4 nodes in cycle order; edge p joins positions p and
    // p + 1 (mod size). Its table is row-major over the positions.
    struct Cluster {
        int size;
        TIndex node[4];
        int dim[4];
        std::size_t edge[4];
        int stride[4][2];  // edge p's table: entry x_p * stride[p][0] + x_(p+1) * stride[p][1]
        std::size_t table;
        std::size_t entries;
    };
    struct Candidate {
        TValue score;
        int size;
        TIndex node[4];
    };

    TIndex m_N;
    std::vector<int> m_Dim;
    std::vector<std::pair<TIndex, TIndex>> m_Ends;
    std::vector<std::size_t> m_NodeOff, m_EdgeOff;
    std::vector<TValue> m_Node, m_Edge, m_Table;
    TValue m_K = 0;
    std::vector<Cluster> m_Clusters;
    // Distinct neighbours of every node, sorted, with the first edge joining them.
    std::vector<std::vector<std::pair<TIndex, std::size_t>>> m_Nbr;
    std::vector<std::vector<std::size_t>> m_Inc;  // every edge at each node, in edge order
    std::vector<char> m_Active;  // 0: a parallel edge merged into an earlier one
    std::size_t m_Merged = 0;    // such edges
    std::vector<int> m_Place;  // scratch of the cluster update
    std::vector<TValue> m_Belief[4], m_Chain[2];  // scratch of the frustration score

    std::size_t edgeBetween(TIndex a, TIndex b) const;  // SIZE_MAX: none
    void mergeParallelEdges();
    void updateEdge(std::size_t e);
    void updateCluster(const Cluster& c);
    void round(bool backwards);

    void findCycles(std::vector<Candidate>& out, const TightenOptions& o, TightenResult& r) const;
    TValue frustration(const Candidate& c);
    void pairBelief(TIndex a, TIndex b, TValue* out) const;
    std::size_t addClusters(std::vector<Candidate>& cand, std::size_t from, std::size_t count,
                            const TightenOptions& o, TightenResult& r);
    bool addCluster(const Candidate& c, const TightenOptions& o, TightenResult& r);
    bool converge(const TightenOptions& o, TightenResult& r, std::clock_t t0, TValue& primal);
};

// ---------------------------------------------------------------------------

template <typename TLabel, typename TIndex, typename TValue>
CTightener<TLabel, TIndex, TValue>::CTightener(const Solver& s)
    : m_N(s.m_NodeCnt),
      m_Dim(s.m_NodeDim.begin(), s.m_NodeDim.begin() + s.m_NodeCnt),
      m_Ends(s.m_Edges.begin(), s.m_Edges.end()),
      m_Node(s.m_NodePot),
      m_Edge(s.m_EdgePot),
      m_Nbr(s.m_NodeCnt),
      m_Inc(s.m_NodeCnt) {
    const std::size_t N = m_N, E = m_Ends.size(), M = s.m_Wcnt;
    m_NodeOff.resize(N + 1, 0);
    for (std::size_t j = 0; j < N; ++j) m_NodeOff[j + 1] = m_NodeOff[j] + m_Dim[j];
    m_EdgeOff.resize(E + 1, 0);
    for (std::size_t e = 0; e < E; ++e)
        m_EdgeOff[e + 1] = m_EdgeOff[e] + std::size_t(m_Dim[m_Ends[e].first]) * m_Dim[m_Ends[e].second];
    // Multiplier terms into the node tables, each c_j summed in row order as
    // the solver does.
    for (std::size_t i = 0; i < M; ++i) m_K += s.m_Lambda[i] * s.m_Wb[i];
    for (std::size_t j = 0; j < N && M > 0; ++j) {
        TValue c = 0.0;
        for (std::size_t i = 0; i < M; ++i) c = c - s.m_W[i * N + j] * s.m_Lambda[i];
        for (int k = 0; k < m_Dim[j]; ++k) m_Node[m_NodeOff[j] + k] += TValue(k) * c;
    }
    for (std::size_t e = 0; e < E; ++e) {
        const TIndex u = m_Ends[e].first, v = m_Ends[e].second;
        m_Nbr[u].emplace_back(v, e);
        m_Nbr[v].emplace_back(u, e);
        m_Inc[u].push_back(e);
        m_Inc[v].push_back(e);
    }
    for (auto& nb : m_Nbr) {
        // Sorted by neighbour, then edge: the first of parallel edges is kept.
        std::sort(nb.begin(), nb.end());
        nb.erase(std::unique(nb.begin(), nb.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first; }),
                 nb.end());
    }
    mergeParallelEdges();
}

// A parallel edge's table joins the first edge between the same nodes and
// stays 0: the objective is the same, and the bound can only fall (the
// maximum of a sum is at most the sum of the maxima).
template <typename TLabel, typename TIndex, typename TValue>
void CTightener<TLabel, TIndex, TValue>::mergeParallelEdges() {
    m_Active.assign(m_Ends.size(), 1);
    for (std::size_t e = 0; e < m_Ends.size(); ++e) {
        const TIndex u = m_Ends[e].first, v = m_Ends[e].second;
        const std::size_t f = edgeBetween(u, v);
        if (f == e) continue;
        m_Active[e] = 0;
        ++m_Merged;
        const int du = m_Dim[u], dv = m_Dim[v];
        const bool same = m_Ends[f].first == u;
        TValue* T = m_Edge.data() + m_EdgeOff[e];
        TValue* F = m_Edge.data() + m_EdgeOff[f];
        for (int j = 0; j < du; ++j)
            for (int k = 0; k < dv; ++k) {
                F[same ? j * dv + k : k * du + j] += T[j * dv + k];
                T[j * dv + k] = 0;
            }
    }
}

template <typename TLabel, typename TIndex, typename TValue>
std::size_t CTightener<TLabel, TIndex, TValue>::edgeBetween(TIndex a, TIndex b) const {
    const auto& nb = m_Nbr[a];
    auto it = std::lower_bound(nb.begin(), nb.end(), std::make_pair(b, std::size_t(0)));
    return it != nb.end() && it->first == b ? it->second : SIZE_MAX;
}

template <typename TLabel, typename TIndex, typename TValue>
TValue CTightener<TLabel, TIndex, TValue>::Bound() const {
    TValue B = m_K;
    for (TIndex j = 0; j < m_N; ++j)
        B += *std::max_element(m_Node.begin() + m_NodeOff[j], m_Node.begin() + m_NodeOff[j + 1]);
    for (std::size_t e = 0; e + 1 < m_EdgeOff.size(); ++e)
        B += *std::max_element(m_Edge.begin() + m_EdgeOff[e], m_Edge.begin() + m_EdgeOff[e + 1]);
    for (const Cluster& c : m_Clusters)
        B += *std::max_element(m_Table.begin() + c.table, m_Table.begin() + c.table + c.entries);
    return B;
}

template <typename TLabel, typename TIndex, typename TValue>
TValue CTightener<TLabel, TIndex, TValue>::Objective(const Labelling& x) const {
    TValue v = 0;
    for (TIndex j = 0; j < m_N; ++j) v += m_Node[m_NodeOff[j] + x[j]];
    for (std::size_t e = 0; e < m_Ends.size(); ++e) {
        const TIndex a = m_Ends[e].first, b = m_Ends[e].second;
        v += m_Edge[m_EdgeOff[e] + std::size_t(x[a]) * m_Dim[b] + x[b]];
    }
    for (const Cluster& c : m_Clusters) {
        std::size_t f = 0;
        for (int p = 0; p < c.size; ++p) f = f * c.dim[p] + x[c.node[p]];
        v += m_Table[c.table + f];
    }
    return v;
}

// ---------------------------------------------------------------------------
// Updates.

// The solver's edge update, without the multiplier terms (they are in the
// node tables): the bound cannot rise, since the two halves add up to the
// combined table's maximum and every entry left in the edge is <= 0.
template <typename TLabel, typename TIndex, typename TValue>
void CTightener<TLabel, TIndex, TValue>::updateEdge(std::size_t e) {
    const TIndex u = m_Ends[e].first, v = m_Ends[e].second;
    const int du = m_Dim[u], dv = m_Dim[v];
    TValue* Nu = m_Node.data() + m_NodeOff[u];
    TValue* Nv = m_Node.data() + m_NodeOff[v];
    TValue* T = m_Edge.data() + m_EdgeOff[e];
    TValue row[256], col[256];
    for (int k = 0; k < dv; ++k) col[k] = -kInf;
    for (int j = 0; j < du; ++j) {
        row[j] = -kInf;
        for (int k = 0; k < dv; ++k) {
            const TValue t = (Nu[j] + Nv[k]) + T[j * dv + k];
            T[j * dv + k] = t;
            row[j] = t > row[j] ? t : row[j];
            col[k] = t > col[k] ? t : col[k];
        }
    }
    for (int j = 0; j < du; ++j) Nu[j] = row[j] * 0.5;
    for (int k = 0; k < dv; ++k) Nv[k] = col[k] * 0.5;
    for (int j = 0; j < du; ++j)
        for (int k = 0; k < dv; ++k) T[j * dv + k] -= Nu[j] + Nv[k];
}

// The cluster absorbs its m edges; each edge gets back 1/m of the max-
// marginal on its pair. Afterwards every entry of the cluster is <= 0 and
// the edges' maxima add up to the combined table's maximum, so the bound
// cannot rise.
template <typename TLabel, typename TIndex, typename TValue>
void CTightener<TLabel, TIndex, TValue>::updateCluster(const Cluster& c) {
    TValue* C = m_Table.data() + c.table;
    const int m = c.size;
    const std::size_t n = c.entries;
    TValue* T[4];
    std::size_t len[4];
    for (int p = 0; p < m; ++p) {
        T[p] = m_Edge.data() + m_EdgeOff[c.edge[p]];
        len[p] = m_EdgeOff[c.edge[p] + 1] - m_EdgeOff[c.edge[p]];
    }
    // Each entry's place in each edge table, once for the three passes.
    m_Place.resize(n * m);
    int x[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        for (int p = 0; p < m; ++p)
            m_Place[i * m + p] = x[p] * c.stride[p][0] + x[p + 1 < m ? p + 1 : 0] * c.stride[p][1];
        for (int p = m - 1; p >= 0 && ++x[p] == c.dim[p]; --p) x[p] = 0;
    }
    const int* at = m_Place.data();
    for (std::size_t i = 0; i < n; ++i) {
        TValue a = C[i];
        for (int p = 0; p < m; ++p) a += T[p][at[i * m + p]];
        C[i] = a;
    }
    for (int p = 0; p < m; ++p) std::fill(T[p], T[p] + len[p], -kInf);
    for (std::size_t i = 0; i < n; ++i)
        for (int p = 0; p < m; ++p) {
            TValue& mm = T[p][at[i * m + p]];
            mm = C[i] > mm ? C[i] : mm;
        }
    const TValue share = TValue(1) / m;
    for (int p = 0; p < m; ++p)
        for (std::size_t k = 0; k < len[p]; ++k) T[p][k] *= share;
    for (std::size_t i = 0; i < n; ++i) {
        TValue s = 0;
        for (int p = 0; p < m; ++p) s += T[p][at[i * m + p]];
        C[i] -= s;
    }
}

// Each cluster, then its edges (which pass what it gave them on to the
// nodes), in alternating directions from round to round; then every edge.
// Measured on frustrated grids: the same bound in fewer rounds than all
// edges then all clusters.
template <typename TLabel, typename TIndex, typename TValue>
void CTightener<TLabel, TIndex, TValue>::round(bool backwards) {
    const std::size_t n = m_Clusters.size();
    for (std::size_t q = 0; q < n; ++q) {
        const Cluster& c = m_Clusters[backwards ? n - 1 - q : q];
        updateCluster(c);
        for (int p = 0; p < c.size; ++p) updateEdge(c.edge[p]);
    }
    for (std::size_t e = 0; e < m_Ends.size(); ++e)
        if (m_Active[e]) updateEdge(e);
}

// ---------------------------------------------------------------------------
// Choice of cycles.

template <typename TLabel, typename TIndex, typename TValue>
void CTightener<TLabel, TIndex, TValue>::findCycles(std::vector<Candidate>& out,
                                                   const TightenOptions& o,
                                                   TightenResult& r) const {
    const auto full = [&] {
        if (out.size() < o.maxCandidates) return false;
        r.candidatesCapped = true;
        return true;
    };
    // Each cycle once: its lowest node first, then the lower of that node's
    // two cycle neighbours.
    for (TIndex a = 0; a < m_N && !full(); ++a)
        for (const auto& [b, eab] : m_Nbr[a]) {
            if (b <= a) continue;
            for (const auto& [c, ebc] : m_Nbr[b]) {
                if (c <= a || c == b || full()) continue;
                if (c > b && edgeBetween(a, c) != SIZE_MAX) out.push_back({0, 3, {a, b, c, 0}});
                for (const auto& [d, ecd] : m_Nbr[c]) {
                    if (d <= b || d == c || full()) continue;
                    if (edgeBetween(d, a) != SIZE_MAX) out.push_back({0, 4, {a, b, c, d}});
                }
            }
        }
    r.candidates = out.size();
}

// Edge a-b's table with a share of its two node tables, as a d_a x d_b
// matrix: what the frustrated-cycle score reads (the node shares let a cycle
// see the node preferences).
template <typename TLabel, typename TIndex, typename TValue>
void CTightener<TLabel, TIndex, TValue>::pairBelief(TIndex a, TIndex b, TValue* out) const {
    const std::size_t e = edgeBetween(a, b);
    const bool fwd = m_Ends[e].first == a;
    const int da = m_Dim[a], db = m_Dim[b];
    const TValue* T = m_Edge.data() + m_EdgeOff[e];
    const TValue* Na = m_Node.data() + m_NodeOff[a];
    const TValue* Nb = m_Node.data() + m_NodeOff[b];
    const TValue sa = TValue(1) / TValue(m_Nbr[a].size()), sb = TValue(1) / TValue(m_Nbr[b].size());
    for (int i = 0; i < da; ++i)
        for (int k = 0; k < db; ++k)
            out[i * db + k] = (fwd ? T[i * db + k] : T[k * da + i]) + Na[i] * sa + Nb[k] * sb;
}

// How much the bound falls on adding the cycle: the sum of its edges' own
// maxima less the maximum of their sum over consistent labels.
template <typename TLabel, typename TIndex, typename TValue>
TValue CTightener<TLabel, TIndex, TValue>::frustration(const Candidate& c) {
    const int m = c.size;
    std::vector<TValue>* B = m_Belief;
    TValue sepMax = 0;
    for (int p = 0; p < m; ++p) {
        const TIndex a = c.node[p], b = c.node[(p + 1) % m];
        B[p].resize(std::size_t(m_Dim[a]) * m_Dim[b]);
        pairBelief(a, b, B[p].data());
        sepMax += *std::max_element(B[p].begin(), B[p].end());
    }
    // Joint maximum around the cycle: fix the first node's label, chain the rest.
    TValue joint = -kInf;
    const int d0 = m_Dim[c.node[0]];
    std::vector<TValue>& cur = m_Chain[0];
    std::vector<TValue>& next = m_Chain[1];
    for (int x0 = 0; x0 < d0; ++x0) {
        const int d1 = m_Dim[c.node[1]];
        cur.assign(B[0].begin() + std::size_t(x0) * d1, B[0].begin() + std::size_t(x0 + 1) * d1);
        for (int p = 1; p + 1 < m; ++p) {
            const int da = m_Dim[c.node[p]], db = m_Dim[c.node[p + 1]];
            next.assign(db, -kInf);
            for (int i = 0; i < da; ++i)
                for (int k = 0; k < db; ++k) next[k] = std::max(next[k], cur[i] + B[p][i * db + k]);
            cur.swap(next);
        }
        const int dl = m_Dim[c.node[m - 1]];
        for (int i = 0; i < dl; ++i) joint = std::max(joint, cur[i] + B[m - 1][i * d0 + x0]);
    }
    return sepMax - joint;
}

template <typename TLabel, typename TIndex, typename TValue>
bool CTightener<TLabel, TIndex, TValue>::addCluster(const Candidate& cd, const TightenOptions& o,
                                                   TightenResult& r) {
    Cluster c{};
    c.size = cd.size;
    c.entries = 1;
    for (int p = 0; p < c.size; ++p) {
        c.node[p] = cd.node[p];
        c.dim[p] = m_Dim[cd.node[p]];
        c.entries *= std::size_t(c.dim[p]);
    }
    if (c.entries > o.maxClusterEntries) {
        ++r.skippedLarge;
        return false;
    }
    if (m_Table.size() + c.entries > o.maxTotalEntries) {
        ++r.skippedMemory;
        return false;
    }
    for (int p = 0; p < c.size; ++p) {
        const TIndex a = c.node[p], b = c.node[(p + 1) % c.size];
        c.edge[p] = edgeBetween(a, b);
        const bool fwd = m_Ends[c.edge[p]].first == a;
        c.stride[p][0] = fwd ? m_Dim[b] : 1;
        c.stride[p][1] = fwd ? 1 : m_Dim[a];
    }
    c.table = m_Table.size();
    m_Table.resize(m_Table.size() + c.entries, 0.0);
    m_Clusters.push_back(c);
    ++r.clusters;
    return true;
}

// Adds up to `count` candidates from position `from` on; returns where it stopped.
template <typename TLabel, typename TIndex, typename TValue>
std::size_t CTightener<TLabel, TIndex, TValue>::addClusters(std::vector<Candidate>& cand,
                                                           std::size_t from, std::size_t count,
                                                           const TightenOptions& o,
                                                           TightenResult& r) {
    std::size_t added = 0, i = from;
    for (; i < cand.size() && added < count; ++i)
        if (addCluster(cand[i], o, r)) ++added;
    return i;
}

// ---------------------------------------------------------------------------
// The stage.

// Rounds until the bound stalls; false when the stage must end (time,
// rounds, gap closed, caller's stop).
template <typename TLabel, typename TIndex, typename TValue>
bool CTightener<TLabel, TIndex, TValue>::converge(const TightenOptions& o, TightenResult& r,
                                                 std::clock_t t0, TValue& primal) {
    std::vector<TValue> hist{Bound()};
    for (;;) {
        if (hist.back() - primal <= o.gapTol) {
            r.closed = true;
            return false;
        }
        r.seconds = double(std::clock() - t0) / CLOCKS_PER_SEC;
        if (r.rounds >= o.maxRounds || r.seconds >= o.timeLimit) return false;
        round(r.rounds % 2 == 1);
        ++r.rounds;
        hist.push_back(Bound());
        if (o.onRound && r.rounds % std::max(1, o.callbackEvery) == 0 &&
            !o.onRound(hist.back(), primal)) {
            r.stopped = true;
            return false;
        }
        const std::size_t n = hist.size();
        if (n > kStallRounds &&
            hist[n - 1 - kStallRounds] - hist[n - 1] <=
                o.stallTol * std::max(TValue(1), std::fabs(hist[n - 1])))
            return true;
    }
}

template <typename TLabel, typename TIndex, typename TValue>
TightenResult CTightener<TLabel, TIndex, TValue>::Run(const TightenOptions& o) {
    const std::clock_t t0 = std::clock();
    TightenResult r;
    r.maxClusterEntries = o.maxClusterEntries;
    r.maxTotalEntries = o.maxTotalEntries;
    TValue primal = o.primal;
    r.startDual = r.dual = Bound();
    if (r.startDual - primal <= o.gapTol) {
        r.closed = true;
        return r;
    }
    std::vector<Candidate> cand;
    findCycles(cand, o, r);
    std::size_t triangles = 0;
    for (const Candidate& c : cand) triangles += c.size == 3;
    r.allCycles = triangles == 0 && cand.size() <= m_Ends.size();
    // Rounds only where the relaxation differs from the solver's: without a
    // cluster they would only go on with the iterations (on grids with too
    // many labels for the size cap, for the whole budget).
    if (r.allCycles) {
        addClusters(cand, 0, cand.size(), o, r);
        if (r.clusters > 0) converge(o, r, t0, primal);
    } else {
        // Batches of the most frustrated cycles, scored afresh each time.
        std::vector<char> used(cand.size(), 0);
        for (;;) {
            std::vector<std::pair<TValue, std::size_t>> order;
            for (std::size_t i = 0; i < cand.size(); ++i)
                if (!used[i]) {
                    const TValue f = frustration(cand[i]);
                    if (f > 1e-9 * std::max(TValue(1), std::fabs(r.startDual)))
                        order.emplace_back(-f, i);
                }
            if (order.empty()) break;
            std::sort(order.begin(), order.end());
            std::size_t added = 0;
            for (std::size_t q = 0; q < order.size() && added < o.batch; ++q) {
                used[order[q].second] = 1;
                added += addCluster(cand[order[q].second], o, r);
            }
            if (added == 0) break;
            const TValue before = Bound();
            if (!converge(o, r, t0, primal)) break;
            if (before - Bound() <= o.stallTol * std::max(TValue(1), std::fabs(before))) break;
        }
    }
    // Merged parallel edges alone already make it differ.
    if (r.rounds == 0 && m_Merged > 0) converge(o, r, t0, primal);
    r.dual = Bound();
    r.closed = r.dual - primal <= o.gapTol;
    r.seconds = double(std::clock() - t0) / CLOCKS_PER_SEC;
    return r;
}

template <typename TLabel, typename TIndex, typename TValue>
void CTightener<TLabel, TIndex, TValue>::Decode(Labelling& x) const {
    x.assign(m_N, 0);
    // Clusters by their highest node: decided when that node is.
    std::vector<std::vector<std::size_t>> last(m_N);
    for (std::size_t q = 0; q < m_Clusters.size(); ++q) {
        const Cluster& c = m_Clusters[q];
        last[*std::max_element(c.node, c.node + c.size)].push_back(q);
    }
    std::vector<TValue> score;
    for (TIndex v = 0; v < m_N; ++v) {
        const int dv = m_Dim[v];
        score.assign(m_Node.begin() + m_NodeOff[v], m_Node.begin() + m_NodeOff[v + 1]);
        for (std::size_t e : m_Inc[v]) {
            const TIndex a = m_Ends[e].first, b = m_Ends[e].second;
            const TValue* T = m_Edge.data() + m_EdgeOff[e];
            if (a == v && b < v)
                for (int k = 0; k < dv; ++k) score[k] += T[std::size_t(k) * m_Dim[b] + x[b]];
            else if (b == v && a < v)
                for (int k = 0; k < dv; ++k) score[k] += T[std::size_t(x[a]) * dv + k];
        }
        for (std::size_t q : last[v]) {
            const Cluster& c = m_Clusters[q];
            for (int k = 0; k < dv; ++k) {
                std::size_t f = 0;
                for (int p = 0; p < c.size; ++p)
                    f = f * c.dim[p] + (c.node[p] == v ? std::size_t(k) : x[c.node[p]]);
                score[k] += m_Table[c.table + f];
            }
        }
        TValue best = -kInf;
        for (int k = 0; k < dv; ++k)
            if (score[k] > best) {
                best = score[k];
                x[v] = static_cast<TLabel>(k);
            }
    }
}

}  // namespace pelmor
