// CMRFDecode.h: good labellings read off the solver's tables.
//
// The solver's own labelling is each node's best label after the last sweep;
// on frustrated models it is far from the best labelling the reparametrised
// tables point to. This header adds, without touching the solver:
//   - sequential decoding: nodes in index order, each taking its best label
//     given the neighbours already decided;
//   - the objective and the feasibility of a labelling, from the current
//     tables (a reparametrisation of the model, so the objective is the
//     original one up to rounding);
//   - a local search that polishes a labelling with single-node moves,
//     exact block moves over induced forests and exact band moves (dynamic
//     programming along bands of grid rows and columns, or of consecutive
//     breadth-first nodes on other graphs), never lowering the objective
//     and never leaving the constraints' feasible set.
//
// Use (the decoder reads the solver at every call, so it follows the tables
// as Iterate changes them; build it once, after the solver):
//
//   pelmor::CMRF<unsigned char, int, double> s(...);
//   pelmor::CDecoder<unsigned char, int, double> dec(s);
//   for (int it = 1; it <= 1000; ++it) {
//       s.Iterate();
//       if (it % 10 == 0) dec.Polish();       // decode + improve, keep the best
//   }
//   dec.Polish(dec.kFinalRounds);
//   // dec.m_BestValue, dec.m_BestLabel: best feasible labelling found
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "CMRF.h"
#include "CMRFCompact.h"

namespace pelmor {

template <typename TLabel, typename TIndex, typename TValue>
class CSearch;

// Decoding and local search over one solver. Holds the graph's adjacency,
// the induced forests of the block moves and all scratch storage, built once
// at construction; the calls reuse it (only the first sizes a few labelling
// copies, and BlockMove builds the forest it is given).
//
// Objective of a labelling x, from the solver's current tables:
//   sum_j N_j(x_j) (node order) + sum_e T_e(x_u, x_v) (edge order),
// the same sums in the same order as the solver's primal evaluation.
// Feasible: every slack b_i - sum_j W[i][j] * x_j of the rows as the caller
// gave them (CMRFBase::GivenSlack), subtracted in node order from b_i, is
// >= 0 (a NaN slack passes). The solver's own test uses the scaled rows,
// whose rounding can put a labelling on a row's boundary just outside it.
//
// The solver must outlive the decoder and keep its structure (it does: the
// solver never resizes anything); only the table values may change between
// calls. Labellings passed in must have m_NodeCnt labels, each below its
// node's label count (std::invalid_argument otherwise).
// What the decoder reads of a solver of either form: the graph, the node
// tables, the labelling, the multipliers and constraints, and the current
// value of edge e at labels (a, b): a dense solver's table entry, or a
// compact edge's term plus its two vectors. The solver must outlive it.
template <typename TLabel, typename TIndex, typename TValue>
struct CSolverTables {
    using Edge = std::pair<TIndex, TIndex>;
    using Compact = CMRFCompact<TLabel, TIndex, TValue>;

    const TIndex& m_NodeCnt;
    const TIndex& m_Wcnt;
    const std::vector<Edge>& m_Edges;
    const std::vector<TLabel>& m_NodeDim;
    const std::vector<TValue*>& m_NodePotPtr;
    const std::vector<TLabel>& m_Label;
    const std::vector<TValue>& m_Lambda;
    const std::vector<TValue>& m_W;
    const std::vector<TValue>& m_Wb;
    const std::vector<TValue>& m_WGiven;
    const std::vector<TValue>& m_WbGiven;

    // A dense solver (CMRF). A template, so that naming CMRF with labels
    // it does not admit never instantiates it.
    template <class Dense, std::enable_if_t<!std::is_same<Dense, Compact>::value, int> = 0>
    CSolverTables(const Dense& s)
        : m_NodeCnt(s.m_NodeCnt), m_Wcnt(s.m_Wcnt), m_Edges(s.m_Edges), m_NodeDim(s.m_NodeDim),
          m_NodePotPtr(s.m_NodePotPtr), m_Label(s.m_Label), m_Lambda(s.m_Lambda), m_W(s.m_W),
          m_Wb(s.m_Wb), m_WGiven(s.m_WGiven), m_WbGiven(s.m_WbGiven), m_Dense(&s),
          m_EdgePotPtr(&s.m_EdgePotPtr) {}
    CSolverTables(const Compact& s)
        : m_NodeCnt(s.m_NodeCnt), m_Wcnt(s.m_Wcnt), m_Edges(s.m_Edges), m_NodeDim(s.m_NodeDim),
          m_NodePotPtr(s.m_NodePotPtr), m_Label(s.m_Label), m_Lambda(s.m_Lambda), m_W(s.m_W),
          m_Wb(s.m_Wb), m_WGiven(s.m_WGiven), m_WbGiven(s.m_WbGiven), m_Compact(&s) {}

    TValue EdgeValue(std::size_t e, int a, int b) const {
        if (m_Compact) return m_Compact->EdgeValue(e, a, b);
        return (*m_EdgePotPtr)[e][std::size_t(a) * m_NodeDim[m_Edges[e].second] + b];
    }
    // score[k] += T_e(k, b) for the labels k of e's first node when atFirst,
    // else += T_e(b, k) for those of its second: EdgeValue's values. buf:
    // scratch of the largest label count.
    void AddEdgeTerms(std::size_t e, bool atFirst, int b, int d, TValue* score, TValue* buf) const {
        if (m_Compact) return m_Compact->AddEdgeTerms(e, atFirst, b, score, buf);
        const TValue* T = (*m_EdgePotPtr)[e];
        const std::size_t cols = m_NodeDim[m_Edges[e].second];
        if (atFirst) {
            for (int k = 0; k < d; ++k) score[k] += T[std::size_t(k) * cols + b];
        } else {
            const TValue* row = T + std::size_t(b) * cols;
            for (int k = 0; k < d; ++k) score[k] += row[k];
        }
    }
    // Row a of a dense edge's table (one value per label of its second
    // node); a compact edge has no table, and EdgeMessage stands for it.
    const TValue* DenseRow(std::size_t e, int a) const {
        return (*m_EdgePotPtr)[e] + std::size_t(a) * m_NodeDim[m_Edges[e].second];
    }
    // The max-plus product through edge e, where its term gives it in O(d)
    // (compact terms): msg[b] = max over i of acc[i] + T_e(i, b) with i a
    // label of the first node when fromFirst (else T_e(b, i)), NaN never
    // winning; scratch as CMRFCompact::EdgeMessage's. False for a dense
    // table, whose rows the caller folds.
    bool EdgeMessage(std::size_t e, bool fromFirst, const TValue* acc, TValue* msg, TValue* scratch,
                     int* vertex) const {
        if (!m_Compact) return false;
        m_Compact->EdgeMessage(e, fromFirst, acc, msg, scratch, vertex);
        return true;
    }
    TValue Slack(TIndex r, const std::vector<TLabel>& x) const {
        return m_Compact ? m_Compact->Slack(r, x) : m_Dense->Slack(r, x);
    }
    bool Feasible(const std::vector<TLabel>& x) const {
        return m_Compact ? m_Compact->Feasible(x) : m_Dense->Feasible(x);
    }
    TValue GivenSlack(TIndex r, const std::vector<TLabel>& x) const {
        return m_Compact ? m_Compact->GivenSlack(r, x) : m_Dense->GivenSlack(r, x);
    }
    bool MeetsGivenRows(const std::vector<TLabel>& x) const {
        return m_Compact ? m_Compact->MeetsGivenRows(x) : m_Dense->MeetsGivenRows(x);
    }

private:
    // The model of the dense form (its solver type admits 8-bit labels only).
    const CMRFBase<TLabel, TIndex, TValue>* m_Dense = nullptr;
    const std::vector<TValue*>* m_EdgePotPtr = nullptr;
    const Compact* m_Compact = nullptr;
};

template <typename TLabel, typename TIndex, typename TValue>
class CDecoder {
public:
    using Solver = CMRF<TLabel, TIndex, TValue>;
    using Tables = CSolverTables<TLabel, TIndex, TValue>;
    using Labelling = std::vector<TLabel>;

    // Rounds of the local search (single-node passes, then every forest,
    // then every band when more than kDefaultRounds rounds are asked):
    // few for the calls between iterations, where a round costs one to a
    // few Iterates on large models; more, with the bands, for the last call.
    static constexpr int kDefaultRounds = 2;
    static constexpr int kFinalRounds = 20;
    // Most joint labellings a band move holds at once (its frontier's
    // states); lowered on large models so a round of band moves stays a
    // bounded multiple of an Iterate.
    static constexpr std::size_t kMaxBandStates = 4096;
    // Value reported for "no feasible labelling".
    static constexpr TValue kNoValue = -1e20;

    // Best feasible labelling kept by Consider and Polish, and its value
    // (from the tables at the time it was found); kNoValue and empty until
    // a feasible one is found.
    TValue m_BestValue;
    Labelling m_BestLabel;

    // On a CMRF, or on a CMRFCompact (CMRFCompact.h).
    template <class AnySolver>
    explicit CDecoder(const AnySolver& s) : CDecoder(Tables(s)) {}

    // Sequential decoding into x (resized to m_NodeCnt): for j = 0, 1, ...,
    // x_j = the first label maximising N_j(k) + k * c_j + the sum of T_e over
    // the incident edges whose other end is below j, at that end's label;
    // c_j = -sum_i W[i][j] * lambda_i prices the constraints (0 without).
    // A node with no candidate above -1e20 takes the solver's m_Label[j].
    void Decode(Labelling& x);

    TValue Objective(const Labelling& x) const;
    bool Feasible(const Labelling& x) const;

    // Local search from x. Rounds of: single-node passes (each node to its
    // best label given its neighbours, strict improvements only, until none
    // moves), then one exact block move per tree of every forest and, when
    // maxRounds > kDefaultRounds, one band move per band; stops after a
    // round in which no block or band move improved, or after maxRounds.
    // With constraints a move is taken only if every slack stays >= 0; a
    // tree whose optimum would break a constraint gets single-node moves.
    // An infeasible x is first repaired by moves that reduce the total
    // violation; if that fails x is left as it was and kNoValue returned.
    // Otherwise returns Objective(x) of the result, which is feasible and
    // never below the start's objective.
    TValue Improve(Labelling& x, int maxRounds = kDefaultRounds);

    // One exact block move: the labels of `nodes` are replaced by their best
    // joint labelling given all other labels (kept only if strictly better
    // and, with constraints, feasible). The nodes must induce a forest
    // (std::invalid_argument otherwise). Returns the gain (0 if no move).
    TValue BlockMove(Labelling& x, const std::vector<TIndex>& nodes);

    // Improve a copy of x and keep the result in m_BestValue / m_BestLabel
    // if it is feasible and better than what is kept. Returns the value of
    // the improved copy (kNoValue if nothing feasible was found).
    TValue Consider(const Labelling& x, int maxRounds = kDefaultRounds);

    // Decode, then Consider the decoded labelling. A decoded labelling equal
    // to the previous call's (with no more rounds asked) is not searched
    // again: the last search's end is kept and its value returned.
    TValue Polish(int maxRounds = kDefaultRounds);

    // Number of induced forests used by the block moves (for reports).
    std::size_t ForestCount() const { return m_Forests.size(); }

    // One exact move per band (see BandCount): each band's labels replaced
    // by their best joint labelling given all other labels, kept only if
    // strictly better and, with constraints, feasible. Returns the total
    // gain. On a model small enough for one band (at most kMaxBandStates
    // joint labels of a grid's rows or of the breadth-first frontier), one
    // call reaches the optimum.
    TValue BandMoves(Labelling& x);

    // Bands of the band moves: on a grid-shaped model (node r*C + c at row
    // r and column c, edges between row or column neighbours, wrap-around
    // included) windows of BandRows() rows and of as many columns, half
    // overlapping; on other graphs windows of consecutive nodes in
    // breadth-first order. None on a forest (the block moves are exact there).
    std::size_t BandCount() const { return m_Bands.size(); }
    TIndex GridRows() const { return m_Grid.rows; }  // 0: not grid-shaped
    TIndex GridCols() const { return m_Grid.cols; }
    bool GridWrapsRows() const { return m_Grid.wrapRows; }  // row R-1 next to row 0
    bool GridWrapsCols() const { return m_Grid.wrapCols; }
    int BandRows() const { return m_Grid.bandRows; }
    std::size_t BandStateCap() const { return m_BandCap; }

private:
    // The neighbourhood search works on the adjacency, scores, bands and
    // slack checks kept here.
    friend class CSearch<TLabel, TIndex, TValue>;
    static constexpr TValue kInf = TValue(kSolverInf);
    // Moves must gain more than this (relative): rounding must not make
    // the search cycle.
    static constexpr TValue kRelTol = 1e-12;
    // Enough forests for sparse graphs; on dense ones (an induced forest of
    // K_n has two nodes) the remaining edges are left to single-node moves.
    static constexpr std::size_t kMaxForests = 64;
    static constexpr int kMaxNodePasses = 100;
    // Trees of the built forests stop growing at this size: a tree none of
    // whose nodes or neighbours changed is skipped, so later rounds cost
    // only where the labelling still moves. On large grids this reaches
    // labellings as good as unbounded trees in less time.
    static constexpr std::size_t kMaxTreeNodes = 256;

    // Trees of one induced forest, one after another; in every tree a
    // parent comes before its children, so the reversed order is leaves
    // first.
    struct Forest {
        std::vector<TIndex> node;
        std::vector<TIndex> parent;  // parallel to node; -1 for a root
        std::vector<std::size_t> treeStart;  // begin of each tree, then the end
        // Per tree, the move count when it was last found optimal given its
        // neighbours (0: not yet in this search).
        std::vector<std::uint64_t> done;
    };

    const Tables m_Tables;  // the solver's current tables, dense or compact
    TIndex m_N;
    TIndex m_M;
    int m_MaxDim = 1;
    bool m_Parallel = false;  // some pair of nodes shares more than one edge

    // Incident edges of node v at m_AdjStart[v] .. m_AdjStart[v + 1] - 1, in
    // edge order: the edge, the other end, and whether v is its first end.
    std::vector<std::size_t> m_AdjStart;
    std::vector<std::size_t> m_AdjEdge;
    std::vector<TIndex> m_AdjOther;
    std::vector<char> m_AdjFirst;

    // Non-zero constraint coefficients of node v (column-wise, rows rising).
    std::vector<std::size_t> m_ColStart;
    std::vector<TIndex> m_ColRow;
    std::vector<TValue> m_ColW;      // scaled, as the multipliers price them
    std::vector<TValue> m_ColGiven;  // as given, for the slacks
    // A tracked slack this far above 0 is >= 0 when recomputed exactly.
    std::vector<TValue> m_Margin;

    std::vector<Forest> m_Forests;

    // A band, in the order its dynamic programme takes the nodes in; after
    // step j the nodes forget[forgetStart[j] .. forgetStart[j + 1]) are
    // maximised out (their last neighbour in the band is in).
    struct Band {
        std::vector<TIndex> node;
        std::vector<std::size_t> forgetStart;
        std::vector<TIndex> forget;
        std::uint64_t done = 0;  // as Forest::done
    };
    struct GridShape {
        TIndex rows = 0, cols = 0;
        bool wrapRows = false, wrapCols = false;
        int bandRows = 0;
    };
    // Back-pointers of one band move, in labels: bounds a band's length.
    static constexpr std::size_t kMaxBandMemory = std::size_t(1) << 24;
    static constexpr std::size_t kMinBandStates = 16;
    // Cost bound of a round of band moves, in table entries written per
    // entry of the model's tables, with a floor for small models.
    static constexpr std::size_t kBandWork = 64;
    static constexpr std::size_t kBandWorkFloor = std::size_t(1) << 18;
    std::vector<Band> m_Bands;
    GridShape m_Grid;
    std::size_t m_BandCap = kMaxBandStates;
    // Band scratch: the two value tables, back-pointers and, per forget,
    // its node, the frontier left after it and its back-pointers' offset.
    std::vector<TValue> m_BandCur, m_BandNext;
    std::vector<TLabel> m_BandBack;
    std::vector<TIndex> m_Front;         // the frontier, first node most significant
    std::vector<TIndex> m_FrontPos;      // node's place in m_Front, -1 outside it
    std::vector<std::size_t> m_Stride;
    std::vector<TIndex> m_Snap;
    std::vector<std::size_t> m_SnapStart;
    std::vector<std::size_t> m_BackOff;
    std::vector<TIndex> m_BandPos;       // scheduling: node's step in the band, -1 outside
    std::vector<std::size_t> m_BandLast;
    std::vector<std::size_t> m_BandSlot;  // adjacency slots to frontier nodes

    // Scratch.
    std::vector<std::size_t> m_NodeOff;  // node v's block in the node table
    // Per-node label scores of one tree move, in blocks at m_AccOff[v] for
    // the tree's nodes only: sized by the largest tree, not the node table.
    std::vector<std::size_t> m_AccOff;
    std::vector<TValue> m_Acc;
    std::vector<TValue> m_Score;         // one node's label scores
    std::vector<TValue> m_Pair;          // combined table of parallel edges
    std::vector<TValue> m_Slack;         // tracked slacks of the labelling searched
    std::vector<TValue> m_RowDelta;
    std::vector<TIndex> m_Rows;          // rows touched by a block move
    std::vector<char> m_RowTouched;
    std::vector<char> m_Dirty;           // node may have an improving move
    std::vector<std::uint64_t> m_Changed;  // move count at the node's last change
    std::uint64_t m_Moves = 0;
    // Marks that are never cleared: a node is in the forest being built or
    // moved when m_Mark[v] == m_Stamp; m_SeenNode and m_SeenRoot mark what
    // one test or one traversal has seen, by m_Token.
    std::vector<std::uint64_t> m_Mark;
    std::vector<std::uint64_t> m_SeenNode;
    std::vector<std::uint64_t> m_SeenRoot;
    std::uint64_t m_Stamp = 0;
    std::uint64_t m_Token = 0;
    std::vector<TIndex> m_Uf;            // union-find over a forest being built
    std::vector<std::size_t> m_UfSize;   // nodes in the tree of a root
    std::size_t m_TreeCap = std::numeric_limits<std::size_t>::max();
    std::vector<TIndex> m_Roots;
    std::vector<TLabel> m_NewLabel;
    Labelling m_Start;
    Labelling m_Work;
    Labelling m_Decoded;
    // The last search of Polish: its start, its end, its round limit (-1:
    // none yet) and whether the end was feasible.
    Labelling m_PrevDecoded;
    Labelling m_PrevImproved;
    int m_PrevRounds = -1;
    bool m_PrevFeasible = false;

    // A row of a compact edge's term, and a block move's message and the
    // scratch of its O(d) form.
    mutable std::vector<TValue> m_Row;
    std::vector<TValue> m_Msg;
    std::vector<TValue> m_MsgScratch;
    std::vector<int> m_MsgVertex;

    explicit CDecoder(const Tables& s);
    // The construction's steps; the constraint columns, forests and bands
    // need the adjacency.
    void buildAdjacency();
    void buildColumns();
    void allocateScratch();
    void findParallelEdges();

    // Child label i with score ai against every parent label b (the
    // table's row i): running maxima in a local array, so the loop
    // vectorises.
    static void foldRow(const TValue* row, TValue ai, TValue* msg, int dp) {
        for (int b = 0; b < dp; ++b) {
            const TValue t = ai + row[b];
            msg[b] = t > msg[b] ? t : msg[b];
        }
    }

    // The max-plus product of acc and row: max over i of acc[i] + row[i] (NaN
    // never wins; -inf if nothing is above). Four running maxima over every
    // fourth i, so that the compares do not wait on each other; a maximum is
    // exact in any order.
    static TValue maxPlus(const TValue* acc, const TValue* row, int dv) {
        constexpr TValue kLow = -std::numeric_limits<TValue>::infinity();
        TValue m0 = kLow, m1 = kLow, m2 = kLow, m3 = kLow;
        int i = 0;
        for (; i + 4 <= dv; i += 4) {
            const TValue t0 = acc[i] + row[i], t1 = acc[i + 1] + row[i + 1];
            const TValue t2 = acc[i + 2] + row[i + 2], t3 = acc[i + 3] + row[i + 3];
            m0 = t0 > m0 ? t0 : m0;
            m1 = t1 > m1 ? t1 : m1;
            m2 = t2 > m2 ? t2 : m2;
            m3 = t3 > m3 ? t3 : m3;
        }
        for (; i < dv; ++i) {
            const TValue t = acc[i] + row[i];
            m0 = t > m0 ? t : m0;
        }
        m0 = m1 > m0 ? m1 : m0;
        m2 = m3 > m2 ? m3 : m2;
        return m2 > m0 ? m2 : m0;
    }

    static bool gains(TValue now, TValue before) {
        return now - before > kRelTol * (TValue(1) + std::fabs(before));
    }
    int dim(TIndex v) const { return m_Tables.m_NodeDim[v]; }
    void checkLabelling(const Labelling& x, const char* who) const;

    // Edge table entry of adjacency slot a for label la of its node and lb
    // of the other end.
    TValue pairValue(std::size_t a, int la, int lb) const {
        const std::size_t e = m_AdjEdge[a];
        return m_AdjFirst[a] ? m_Tables.EdgeValue(e, la, lb) : m_Tables.EdgeValue(e, lb, la);
    }
    // score[k] += T(k, lb) over all k for adjacency slot a.
    void addColumn(std::size_t a, int lb, int dv, TValue* score) const {
        m_Tables.AddEdgeTerms(m_AdjEdge[a], m_AdjFirst[a] != 0, lb, dv, score, m_Row.data());
    }
    // Node v's scores given every neighbour's label in x.
    void nodeScores(TIndex v, const Labelling& x, TValue* score) const {
        const int dv = dim(v);
        const TValue* Nv = m_Tables.m_NodePotPtr[v];
        for (int k = 0; k < dv; ++k) score[k] = Nv[k];
        for (std::size_t a = m_AdjStart[v]; a < m_AdjStart[v + 1]; ++a)
            addColumn(a, x[m_AdjOther[a]], dv, score);
    }

    TValue exactSlack(TIndex i, const Labelling& x) const { return m_Tables.GivenSlack(i, x); }
    void resyncSlacks(const Labelling& x) {
        for (TIndex i = 0; i < m_M; ++i) m_Slack[i] = exactSlack(i, x);
    }
    // Would row i stay >= 0 at tracked slack ns, x being the new labelling?
    bool rowHolds(TIndex i, TValue ns, const Labelling& x) const {
        if (ns >= m_Margin[i]) return true;
        if (ns < -m_Margin[i]) return false;
        return !(exactSlack(i, x) < 0.0);
    }
    bool moveFeasible(TIndex v, int to, Labelling& x);
    void commitMove(TIndex v, int to, Labelling& x);

    TValue keep(const Labelling& x, TValue value);
    bool nodePasses(Labelling& x);
    bool nodeMove(TIndex v, Labelling& x);
    bool repair(Labelling& x);
    bool forestMoves(Forest& f, Labelling& x, TValue* gain);
    bool treeMove(Forest& f, std::size_t t, Labelling& x, TValue* gain);
    TValue collectTreeTerms(const Forest& f, std::size_t begin, std::size_t end,
                            const Labelling& x);
    void foldIntoParent(TIndex v, TIndex par);
    void backtrackTree(const Forest& f, std::size_t begin, std::size_t end);
    bool treeUnchanged(const Forest& f, std::size_t t) const;
    bool blockUnchanged(const TIndex* begin, const TIndex* end, std::uint64_t done) const;
    bool newLabelsFeasible(const TIndex* begin, const TIndex* end, Labelling& x);

    bool bandMoves(Labelling& x, TValue* gain);
    bool bandMove(Band& b, Labelling& x, TValue* gain);
    TValue bandValue(const Band& b, const Labelling& x) const;
    TValue bandForward(const Band& b, const Labelling& x);
    void bandIntroduce(TIndex v, const Labelling& x, std::size_t* states);
    void bandForget(TIndex w, std::size_t* states);
    void bandBacktrack();
    void frontStrides();
    bool scheduleBand(const TIndex* order, std::size_t len, Band* band, std::size_t* work);
    bool detectGrid();
    bool gridBands(std::size_t* work);
    void orderBands(const std::vector<TIndex>& order, std::size_t* work);
    std::vector<TIndex> breadthFirstOrder();
    void buildBands();
    void setLabel(TIndex v, TLabel l, Labelling& x) {
        x[v] = l;
        m_Changed[v] = ++m_Moves;
        for (std::size_t a = m_AdjStart[v]; a < m_AdjStart[v + 1]; ++a) m_Dirty[m_AdjOther[a]] = 1;
    }

    TIndex findRoot(TIndex v) {
        while (m_Uf[v] != v) {
            m_Uf[v] = m_Uf[m_Uf[v]];
            v = m_Uf[v];
        }
        return v;
    }
    bool tryAdd(TIndex v);
    void collectForest(const std::vector<TIndex>& members, Forest& f);
    void dropSingleNodes(Forest& f) const;
    void buildForests();
};

// ---------------------------------------------------------------------------
// Free functions: thin wrappers that build a decoder for one call. Hold a
// CDecoder instead when calling repeatedly (it builds the adjacency once).

template <typename TLabel, typename TIndex, typename TValue>
std::vector<TLabel> DecodeLabelling(const CMRF<TLabel, TIndex, TValue>& s) {
    CDecoder<TLabel, TIndex, TValue> dec(s);
    std::vector<TLabel> x;
    dec.Decode(x);
    return x;
}

template <typename TLabel, typename TIndex, typename TValue>
TValue LabellingObjective(const CMRF<TLabel, TIndex, TValue>& s, const std::vector<TLabel>& x) {
    return CDecoder<TLabel, TIndex, TValue>(s).Objective(x);
}

template <typename TLabel, typename TIndex, typename TValue>
bool LabellingFeasible(const CMRF<TLabel, TIndex, TValue>& s, const std::vector<TLabel>& x) {
    return CDecoder<TLabel, TIndex, TValue>(s).Feasible(x);
}

template <typename TLabel, typename TIndex, typename TValue>
TValue ImproveLabelling(const CMRF<TLabel, TIndex, TValue>& s, std::vector<TLabel>& x,
                        int maxRounds = CDecoder<TLabel, TIndex, TValue>::kDefaultRounds) {
    return CDecoder<TLabel, TIndex, TValue>(s).Improve(x, maxRounds);
}

// ---------------------------------------------------------------------------

template <typename TLabel, typename TIndex, typename TValue>
CDecoder<TLabel, TIndex, TValue>::CDecoder(const Tables& s)
    : m_BestValue(kNoValue),
      m_Tables(s),
      m_N(s.m_NodeCnt),
      m_M(s.m_Wcnt) {
    buildAdjacency();
    buildColumns();
    allocateScratch();
    findParallelEdges();
    buildForests();
    buildBands();
}

// Every node's incident edges, by a counting sort of the edge ends: each
// node's slots come out in edge order.
template <typename TLabel, typename TIndex, typename TValue>
void CDecoder<TLabel, TIndex, TValue>::buildAdjacency() {
    const std::size_t N = static_cast<std::size_t>(m_N), E = m_Tables.m_Edges.size();
    m_AdjStart.assign(N + 1, 0);
    for (const auto& e : m_Tables.m_Edges) {
        ++m_AdjStart[e.first + 1];
        ++m_AdjStart[e.second + 1];
    }
    for (std::size_t v = 0; v < N; ++v) m_AdjStart[v + 1] += m_AdjStart[v];
    m_AdjEdge.resize(2 * E);
    m_AdjOther.resize(2 * E);
    m_AdjFirst.resize(2 * E);
    std::vector<std::size_t> fill(m_AdjStart.begin(), m_AdjStart.end() - 1);
    for (std::size_t e = 0; e < E; ++e) {
        const TIndex u = m_Tables.m_Edges[e].first, v = m_Tables.m_Edges[e].second;
        std::size_t a = fill[u]++;
        m_AdjEdge[a] = e;
        m_AdjOther[a] = v;
        m_AdjFirst[a] = 1;
        a = fill[v]++;
        m_AdjEdge[a] = e;
        m_AdjOther[a] = u;
        m_AdjFirst[a] = 0;
    }
}

// Every node's non-zero constraint coefficients, column-wise, and every
// row's margin for the tracked slacks.
template <typename TLabel, typename TIndex, typename TValue>
void CDecoder<TLabel, TIndex, TValue>::buildColumns() {
    const std::size_t N = static_cast<std::size_t>(m_N);
    const std::size_t M = static_cast<std::size_t>(m_M);

    m_ColStart.assign(N + 1, 0);
    m_Margin.assign(M, 0);
    for (std::size_t i = 0; i < M; ++i) {
        // Tracked slacks drift by about one rounding of the row's range per
        // update, and a pass makes at most N updates between resyncs; the
        // exact sum has N roundings of its own. Eight times the total is
        // a safe bound; rows inside it are recomputed exactly.
        TValue range = std::fabs(m_Tables.m_WbGiven[i]);
        for (std::size_t j = 0; j < N; ++j) {
            const TValue w = m_Tables.m_WGiven[i * N + j];
            if (w != 0.0) ++m_ColStart[j + 1];
            range += std::fabs(w) * TValue(m_Tables.m_NodeDim[j] - 1);
        }
        m_Margin[i] = 8.0 * TValue(N + 2) * std::numeric_limits<TValue>::epsilon() * range;
    }
    for (std::size_t j = 0; j < N; ++j) m_ColStart[j + 1] += m_ColStart[j];
    m_ColRow.resize(m_ColStart[N]);
    m_ColW.resize(m_ColStart[N]);
    m_ColGiven.resize(m_ColStart[N]);
    {
        std::vector<std::size_t> fill(m_ColStart.begin(), m_ColStart.end() - 1);
        for (std::size_t i = 0; i < M; ++i)
            for (std::size_t j = 0; j < N; ++j) {
                const TValue w = m_Tables.m_WGiven[i * N + j];
                if (w == 0.0) continue;
                m_ColRow[fill[j]] = static_cast<TIndex>(i);
                m_ColGiven[fill[j]] = w;
                m_ColW[fill[j]++] = m_Tables.m_W[i * N + j];
            }
    }
}

// The scratch of every call, sized once: per node, per label, per row.
template <typename TLabel, typename TIndex, typename TValue>
void CDecoder<TLabel, TIndex, TValue>::allocateScratch() {
    const std::size_t N = static_cast<std::size_t>(m_N);
    const std::size_t M = static_cast<std::size_t>(m_M);
    m_NodeOff.assign(N + 1, 0);
    for (std::size_t v = 0; v < N; ++v) {
        m_MaxDim = std::max(m_MaxDim, int(m_Tables.m_NodeDim[v]));
        m_NodeOff[v + 1] = m_NodeOff[v] + m_Tables.m_NodeDim[v];
    }
    m_AccOff.assign(N, 0);
    m_Score.resize(m_MaxDim);
    m_Row.resize(m_MaxDim);
    m_Msg.resize(m_MaxDim);
    m_MsgScratch.resize(3 * static_cast<std::size_t>(m_MaxDim) + 2);
    m_MsgVertex.resize(static_cast<std::size_t>(m_MaxDim) + 1);
    m_Slack.assign(M, 0);
    m_RowDelta.assign(M, 0);
    m_RowTouched.assign(M, 0);
    m_Rows.reserve(M);
    m_Dirty.assign(N, 1);
    m_Changed.assign(N, 0);
    m_Mark.assign(N, 0);
    m_SeenNode.assign(N, 0);
    m_SeenRoot.assign(N, 0);
    m_Uf.resize(N);
    m_UfSize.resize(N);
    m_NewLabel.assign(N, 0);
}

// Parallel edges need their tables summed before a block move.
template <typename TLabel, typename TIndex, typename TValue>
void CDecoder<TLabel, TIndex, TValue>::findParallelEdges() {
    for (TIndex v = 0; v < m_N && !m_Parallel; ++v) {
        const std::uint64_t token = ++m_Token;
        for (std::size_t a = m_AdjStart[v]; a < m_AdjStart[v + 1]; ++a) {
            const TIndex w = m_AdjOther[a];
            if (m_SeenNode[w] == token) m_Parallel = true;
            m_SeenNode[w] = token;
        }
    }
    if (m_Parallel) m_Pair.resize(static_cast<std::size_t>(m_MaxDim) * m_MaxDim);
}

template <typename TLabel, typename TIndex, typename TValue>
void CDecoder<TLabel, TIndex, TValue>::checkLabelling(const Labelling& x, const char* who) const {
    if (x.size() != static_cast<std::size_t>(m_N))
        throw std::invalid_argument(std::string("CDecoder::") + who + ": the labelling has " +
                                    std::to_string(x.size()) + " labels, not one per node (" +
                                    std::to_string(m_N) + ")");
    for (TIndex v = 0; v < m_N; ++v)
        if (int(x[v]) >= dim(v))
            throw std::invalid_argument(std::string("CDecoder::") + who + ": label " +
                                        std::to_string(int(x[v])) + " of node " +
                                        std::to_string(v) + " is not below its label count " +
                                        std::to_string(dim(v)));
}

template <typename TLabel, typename TIndex, typename TValue>
void CDecoder<TLabel, TIndex, TValue>::Decode(Labelling& x) {
    x.resize(m_N);
    TValue* score = m_Score.data();
    for (TIndex v = 0; v < m_N; ++v) {
        TValue c = 0.0;
        for (std::size_t a = m_ColStart[v]; a < m_ColStart[v + 1]; ++a)
            c = c - m_ColW[a] * m_Tables.m_Lambda[m_ColRow[a]];
        const int dv = dim(v);
        const TValue* Nv = m_Tables.m_NodePotPtr[v];
        for (int k = 0; k < dv; ++k) score[k] = Nv[k] + TValue(k) * c;
        for (std::size_t a = m_AdjStart[v]; a < m_AdjStart[v + 1]; ++a) {
            const TIndex w = m_AdjOther[a];
            if (w < v) addColumn(a, x[w], dv, score);
        }
        TValue best = -kInf;
        x[v] = m_Tables.m_Label[v];
        for (int k = 0; k < dv; ++k)
            if (score[k] > best) {
                best = score[k];
                x[v] = static_cast<TLabel>(k);
            }
    }
}

template <typename TLabel, typename TIndex, typename TValue>
TValue CDecoder<TLabel, TIndex, TValue>::Objective(const Labelling& x) const {
    checkLabelling(x, "Objective");
    TValue P = 0.0;
    for (TIndex j = 0; j < m_N; ++j) P = P + m_Tables.m_NodePotPtr[j][x[j]];
    for (std::size_t e = 0; e < m_Tables.m_Edges.size(); ++e) {
        const TIndex u = m_Tables.m_Edges[e].first, v = m_Tables.m_Edges[e].second;
        P = P + m_Tables.EdgeValue(e, x[u], x[v]);
    }
    return P;
}

template <typename TLabel, typename TIndex, typename TValue>
bool CDecoder<TLabel, TIndex, TValue>::Feasible(const Labelling& x) const {
    checkLabelling(x, "Feasible");
    return m_Tables.MeetsGivenRows(x);
}

// ---------------------------------------------------------------------------
// Local search.

template <typename TLabel, typename TIndex, typename TValue>
bool CDecoder<TLabel, TIndex, TValue>::moveFeasible(TIndex v, int to, Labelling& x) {
    const int from = x[v];
    bool ok = true;
    x[v] = static_cast<TLabel>(to);  // the exact fallback sees the moved labelling
    for (std::size_t a = m_ColStart[v]; a < m_ColStart[v + 1] && ok; ++a) {
        const TIndex i = m_ColRow[a];
        ok = rowHolds(i, m_Slack[i] + m_ColGiven[a] * TValue(from - to), x);
    }
    x[v] = static_cast<TLabel>(from);
    return ok;
}

template <typename TLabel, typename TIndex, typename TValue>
void CDecoder<TLabel, TIndex, TValue>::commitMove(TIndex v, int to, Labelling& x) {
    const int from = x[v];
    for (std::size_t a = m_ColStart[v]; a < m_ColStart[v + 1]; ++a)
        m_Slack[m_ColRow[a]] += m_ColGiven[a] * TValue(from - to);
    setLabel(v, static_cast<TLabel>(to), x);
}

// Best label of v given its neighbours; taken if it gains (and, with
// constraints, among the labels that keep every slack >= 0).
template <typename TLabel, typename TIndex, typename TValue>
bool CDecoder<TLabel, TIndex, TValue>::nodeMove(TIndex v, Labelling& x) {
    TValue* score = m_Score.data();
    nodeScores(v, x, score);
    const int dv = dim(v), cur = x[v];
    int best = cur;
    TValue bestScore = score[cur];
    if (m_M == 0) {
        int arg = cur;
        TValue top = -kInf;
        for (int k = 0; k < dv; ++k)
            if (score[k] > top) {
                top = score[k];
                arg = k;
            }
        if (arg != cur && gains(top, bestScore)) best = arg;
    } else {
        for (int k = 0; k < dv; ++k)
            if (k != cur && gains(score[k], bestScore) && moveFeasible(v, k, x)) {
                best = k;
                bestScore = score[k];
            }
    }
    if (best == cur) return false;
    commitMove(v, best, x);
    return true;
}

template <typename TLabel, typename TIndex, typename TValue>
bool CDecoder<TLabel, TIndex, TValue>::nodePasses(Labelling& x) {
    bool any = false;
    for (int pass = 0; pass < kMaxNodePasses; ++pass) {
        bool moved = false;
        // Without constraints only a node whose neighbourhood changed can
        // have a new move; with them a slack freed elsewhere can open one.
        if (m_M > 0) {
            resyncSlacks(x);
            std::fill(m_Dirty.begin(), m_Dirty.end(), 1);
        }
        for (TIndex v = 0; v < m_N; ++v) {
            if (!m_Dirty[v]) continue;
            m_Dirty[v] = 0;
            moved = nodeMove(v, x) || moved;
        }
        if (!moved) break;
        any = true;
    }
    return any;
}

// Greedy repair of an infeasible labelling: passes that move each node to
// the label that lowers the total violation most (higher score on ties).
template <typename TLabel, typename TIndex, typename TValue>
bool CDecoder<TLabel, TIndex, TValue>::repair(Labelling& x) {
    auto violation = [this] {
        TValue s = 0.0;
        for (TIndex i = 0; i < m_M; ++i) s += m_Slack[i] < 0.0 ? -m_Slack[i] : 0.0;
        return s;
    };
    for (int pass = 0; pass < kMaxNodePasses; ++pass) {
        resyncSlacks(x);
        if (Feasible(x)) return true;
        const TValue before = violation();
        TValue* score = m_Score.data();
        for (TIndex v = 0; v < m_N; ++v) {
            if (m_ColStart[v] == m_ColStart[v + 1]) continue;
            nodeScores(v, x, score);
            const int cur = x[v];
            int best = cur;
            TValue bestViol = 0.0, bestScore = score[cur];
            for (std::size_t a = m_ColStart[v]; a < m_ColStart[v + 1]; ++a) {
                const TValue s = m_Slack[m_ColRow[a]];
                bestViol += s < 0.0 ? -s : 0.0;
            }
            const TValue curViol = bestViol;
            for (int k = 0; k < dim(v); ++k) {
                if (k == cur) continue;
                TValue viol = 0.0;
                for (std::size_t a = m_ColStart[v]; a < m_ColStart[v + 1]; ++a) {
                    const TValue s = m_Slack[m_ColRow[a]] + m_ColGiven[a] * TValue(cur - k);
                    viol += s < 0.0 ? -s : 0.0;
                }
                if (viol < bestViol || (viol == bestViol && viol < curViol && score[k] > bestScore)) {
                    best = k;
                    bestViol = viol;
                    bestScore = score[k];
                }
            }
            if (best != cur) commitMove(v, best, x);
        }
        resyncSlacks(x);
        if (!(violation() < before)) return Feasible(x);
    }
    return Feasible(x);
}

template <typename TLabel, typename TIndex, typename TValue>
bool CDecoder<TLabel, TIndex, TValue>::treeUnchanged(const Forest& f, std::size_t t) const {
    const TIndex* nodes = f.node.data();
    return blockUnchanged(nodes + f.treeStart[t], nodes + f.treeStart[t + 1], f.done[t]);
}

// Did no node of the block nor any neighbour change since move count `done`?
template <typename TLabel, typename TIndex, typename TValue>
bool CDecoder<TLabel, TIndex, TValue>::blockUnchanged(const TIndex* begin, const TIndex* end,
                                                      std::uint64_t done) const {
    if (done == 0) return false;
    for (const TIndex* p = begin; p != end; ++p) {
        const TIndex v = *p;
        if (m_Changed[v] > done) return false;
        for (std::size_t a = m_AdjStart[v]; a < m_AdjStart[v + 1]; ++a)
            if (m_Changed[m_AdjOther[a]] > done) return false;
    }
    return true;
}

// Would every slack stay >= 0 if the block's nodes took m_NewLabel? If so
// the tracked slacks are updated (the caller commits the labels).
template <typename TLabel, typename TIndex, typename TValue>
bool CDecoder<TLabel, TIndex, TValue>::newLabelsFeasible(const TIndex* begin, const TIndex* end,
                                                         Labelling& x) {
    // The block's slack changes, row by row; exact where close to 0.
    m_Rows.clear();
    for (const TIndex* p = begin; p != end; ++p) {
        const TIndex v = *p;
        const int d = int(x[v]) - int(m_NewLabel[v]);
        if (d == 0) continue;
        for (std::size_t a = m_ColStart[v]; a < m_ColStart[v + 1]; ++a) {
            const TIndex i = m_ColRow[a];
            if (!m_RowTouched[i]) {
                m_RowTouched[i] = 1;
                m_RowDelta[i] = 0.0;
                m_Rows.push_back(i);
            }
            m_RowDelta[i] += m_ColGiven[a] * TValue(d);
        }
    }
    for (const TIndex* p = begin; p != end; ++p) std::swap(x[*p], m_NewLabel[*p]);
    bool ok = true;
    for (const TIndex i : m_Rows) {
        ok = ok && rowHolds(i, m_Slack[i] + m_RowDelta[i], x);
        m_RowTouched[i] = 0;
    }
    for (const TIndex* p = begin; p != end; ++p) std::swap(x[*p], m_NewLabel[*p]);
    if (ok)
        for (const TIndex i : m_Rows) m_Slack[i] += m_RowDelta[i];
    return ok;
}

// Exact maximisation of one tree of forest f given all other labels, by
// max-product from the leaves to the root and back.
template <typename TLabel, typename TIndex, typename TValue>
bool CDecoder<TLabel, TIndex, TValue>::treeMove(Forest& f, std::size_t t, Labelling& x,
                                                TValue* gain) {
    const std::size_t begin = f.treeStart[t], end = f.treeStart[t + 1];
    // Without constraints a tree whose labels and neighbours kept their
    // labels since it was last optimal is optimal still: skip its tables.
    if (m_M == 0 && treeUnchanged(f, t)) return false;
    std::size_t size = 0;
    for (std::size_t p = begin; p < end; ++p) {
        m_AccOff[f.node[p]] = size;
        size += static_cast<std::size_t>(dim(f.node[p]));
    }
    if (m_Acc.size() < size) m_Acc.resize(size);
    const TValue oldValue = collectTreeTerms(f, begin, end, x);

    // Leaves first: fold each node's best score per parent label into the parent.
    for (std::size_t p = end; p-- > begin + 1;) foldIntoParent(f.node[p], f.parent[p]);

    // The root's best label.
    const TIndex root = f.node[begin];
    const TValue* accR = m_Acc.data() + m_AccOff[root];
    int arg = 0;
    for (int k = 1; k < dim(root); ++k)
        if (accR[k] > accR[arg]) arg = k;
    const TValue newValue = accR[arg];
    if (!gains(newValue, oldValue)) {
        f.done[t] = m_Moves;
        return false;
    }
    m_NewLabel[root] = static_cast<TLabel>(arg);
    backtrackTree(f, begin, end);

    if (m_M > 0 && !newLabelsFeasible(f.node.data() + begin, f.node.data() + end, x)) {
        // Fall back to the tree's own single-node moves.
        bool moved = false;
        for (std::size_t p = begin; p < end; ++p) moved = nodeMove(f.node[p], x) || moved;
        return moved;
    }
    for (std::size_t p = begin; p < end; ++p) {
        const TIndex v = f.node[p];
        if (x[v] != m_NewLabel[v]) setLabel(v, m_NewLabel[v], x);
    }
    f.done[t] = m_Moves;
    *gain += newValue - oldValue;
    return true;
}

// treeMove's first pass: every tree node's own terms and those of its edges
// to fixed neighbours into m_Acc. Returns the tree's value under x: each
// node's terms and the edges to its parent.
template <typename TLabel, typename TIndex, typename TValue>
TValue CDecoder<TLabel, TIndex, TValue>::collectTreeTerms(const Forest& f, std::size_t begin,
                                                          std::size_t end, const Labelling& x) {
    TValue oldValue = 0.0;
    for (std::size_t p = begin; p < end; ++p) {
        const TIndex v = f.node[p], par = f.parent[p];
        const int dv = dim(v);
        TValue* acc = m_Acc.data() + m_AccOff[v];
        const TValue* Nv = m_Tables.m_NodePotPtr[v];
        for (int k = 0; k < dv; ++k) acc[k] = Nv[k];
        TValue toParent = 0.0;
        for (std::size_t a = m_AdjStart[v]; a < m_AdjStart[v + 1]; ++a) {
            const TIndex w = m_AdjOther[a];
            if (m_Mark[w] != m_Stamp)
                addColumn(a, x[w], dv, acc);
            else if (w == par)
                toParent += pairValue(a, x[v], x[w]);
        }
        oldValue += acc[x[v]] + toParent;
    }
    return oldValue;
}

// Tree node v's best score for each label of its parent par, added to the
// parent's m_Acc (parallel edges between the two summed first).
template <typename TLabel, typename TIndex, typename TValue>
void CDecoder<TLabel, TIndex, TValue>::foldIntoParent(TIndex v, TIndex par) {
    const int dv = dim(v), dp = dim(par);
    const TValue* acc = m_Acc.data() + m_AccOff[v];
    TValue* accP = m_Acc.data() + m_AccOff[par];
    std::size_t only = 0, cnt = 0;
    for (std::size_t a = m_AdjStart[v]; a < m_AdjStart[v + 1]; ++a)
        if (m_AdjOther[a] == par) {
            only = a;
            ++cnt;
        }
    const TValue* T = nullptr;  // the summed table of parallel edges
    bool vFirst = true;
    if (cnt == 1) {
        vFirst = m_AdjFirst[only] != 0;
        TValue* msg = m_Msg.data();
        if (m_Tables.EdgeMessage(m_AdjEdge[only], vFirst, acc, msg, m_MsgScratch.data(), m_MsgVertex.data())) {
            for (int b = 0; b < dp; ++b) accP[b] += msg[b];
            return;
        }
    } else {
        TValue* P = m_Pair.data();
        std::fill(P, P + static_cast<std::size_t>(dv) * dp, TValue(0));
        for (std::size_t a = m_AdjStart[v]; a < m_AdjStart[v + 1]; ++a)
            if (m_AdjOther[a] == par)
                for (int i = 0; i < dv; ++i)
                    for (int k = 0; k < dp; ++k) P[i * dp + k] += pairValue(a, i, k);
        T = P;
    }
    // Either way the table is read along its rows.
    const auto row = [&](int i, int len) {
        return T ? T + static_cast<std::size_t>(i) * len : m_Tables.DenseRow(m_AdjEdge[only], i);
    };
    if (vFirst) {
        TValue* msg = m_Msg.data();
        for (int b = 0; b < dp; ++b) msg[b] = -std::numeric_limits<TValue>::infinity();
        for (int i = 0; i < dv; ++i) foldRow(row(i, dp), acc[i], msg, dp);
        for (int b = 0; b < dp; ++b) accP[b] += msg[b];
    } else {
        for (int b = 0; b < dp; ++b) accP[b] += maxPlus(acc, row(b, dv), dv);
    }
}

// Every tree node's best label given its parent's (the root's is in
// m_NewLabel): the same sums as the fold, so the labelling attains the
// folded maximum.
template <typename TLabel, typename TIndex, typename TValue>
void CDecoder<TLabel, TIndex, TValue>::backtrackTree(const Forest& f, std::size_t begin,
                                                     std::size_t end) {
    for (std::size_t p = begin + 1; p < end; ++p) {
        const TIndex v = f.node[p], par = f.parent[p];
        const int dv = dim(v);
        TValue* score = m_Score.data();
        const TValue* acc = m_Acc.data() + m_AccOff[v];
        for (int k = 0; k < dv; ++k) score[k] = 0.0;
        for (std::size_t a = m_AdjStart[v]; a < m_AdjStart[v + 1]; ++a)
            if (m_AdjOther[a] == par) addColumn(a, m_NewLabel[par], dv, score);
        int best = 0;
        TValue top = -std::numeric_limits<TValue>::infinity();
        for (int k = 0; k < dv; ++k)
            if (acc[k] + score[k] > top) {
                top = acc[k] + score[k];
                best = k;
            }
        m_NewLabel[v] = static_cast<TLabel>(best);
    }
}

template <typename TLabel, typename TIndex, typename TValue>
bool CDecoder<TLabel, TIndex, TValue>::forestMoves(Forest& f, Labelling& x, TValue* gain) {
    ++m_Stamp;
    for (const TIndex v : f.node) m_Mark[v] = m_Stamp;
    if (m_M > 0) resyncSlacks(x);
    bool moved = false;
    for (std::size_t t = 0; t + 1 < f.treeStart.size(); ++t)
        moved = treeMove(f, t, x, gain) || moved;
    return moved;
}

template <typename TLabel, typename TIndex, typename TValue>
TValue CDecoder<TLabel, TIndex, TValue>::Improve(Labelling& x, int maxRounds) {
    checkLabelling(x, "Improve");
    m_Start = x;
    if (m_M > 0 && !Feasible(x) && !repair(x)) {
        x = m_Start;
        return kNoValue;
    }
    const TValue start = Objective(x);
    m_Start = x;
    std::fill(m_Dirty.begin(), m_Dirty.end(), 1);
    for (Forest& f : m_Forests) std::fill(f.done.begin(), f.done.end(), 0);
    for (Band& b : m_Bands) b.done = 0;
    const bool bands = maxRounds > kDefaultRounds;
    for (int round = 0; round < maxRounds; ++round) {
        nodePasses(x);
        bool moved = false;
        TValue gain = 0.0;
        for (Forest& f : m_Forests) moved = forestMoves(f, x, &gain) || moved;
        if (bands) moved = bandMoves(x, &gain) || moved;
        if (!moved) break;
    }
    // The moves' gains are sums in another order than the objective's;
    // never hand back a labelling that the objective ranks lower.
    const TValue value = Objective(x);
    if (value < start || (m_M > 0 && !Feasible(x))) {
        x = m_Start;
        return start;
    }
    return value;
}

template <typename TLabel, typename TIndex, typename TValue>
TValue CDecoder<TLabel, TIndex, TValue>::BlockMove(Labelling& x, const std::vector<TIndex>& nodes) {
    checkLabelling(x, "BlockMove");
    ++m_Stamp;
    for (const TIndex v : nodes) {
        if (v < 0 || v >= m_N)
            throw std::invalid_argument("CDecoder::BlockMove: node " + std::to_string(v) +
                                        " is outside 0.." + std::to_string(m_N - 1));
        if (!tryAdd(v))
            throw std::invalid_argument("CDecoder::BlockMove: node " + std::to_string(v) +
                                        " closes a cycle among the nodes given");
    }
    Forest f;
    collectForest(nodes, f);
    TValue gain = 0.0;
    forestMoves(f, x, &gain);
    return gain;
}

template <typename TLabel, typename TIndex, typename TValue>
TValue CDecoder<TLabel, TIndex, TValue>::keep(const Labelling& x, TValue value) {
    // A NaN value is no value: kept, it would block every later comparison.
    if (value != kNoValue && !std::isnan(value) && (m_BestValue == kNoValue || value > m_BestValue)) {
        m_BestValue = value;
        m_BestLabel = x;
    }
    return value;
}

template <typename TLabel, typename TIndex, typename TValue>
TValue CDecoder<TLabel, TIndex, TValue>::Consider(const Labelling& x, int maxRounds) {
    m_Work = x;
    return keep(m_Work, Improve(m_Work, maxRounds));
}

template <typename TLabel, typename TIndex, typename TValue>
TValue CDecoder<TLabel, TIndex, TValue>::Polish(int maxRounds) {
    Decode(m_Decoded);
    // Every move compares differences of the objective, which the solver's
    // reparametrisations keep, so the search from the same start would end
    // where it ended last time (up to rounding): reuse that end.
    if (m_PrevRounds >= maxRounds && m_Decoded == m_PrevDecoded)
        return m_PrevFeasible ? keep(m_PrevImproved, Objective(m_PrevImproved)) : kNoValue;
    const TValue value = Consider(m_Decoded, maxRounds);
    m_PrevDecoded = m_Decoded;
    m_PrevImproved = m_Work;
    m_PrevRounds = maxRounds;
    m_PrevFeasible = value != kNoValue;
    return value;
}

// ---------------------------------------------------------------------------
// Induced forests.

// Adds v to the forest marked with the current stamp unless two of its
// neighbours there already lie in one tree (a cycle). Parallel edges to one
// neighbour are a single link.
template <typename TLabel, typename TIndex, typename TValue>
bool CDecoder<TLabel, TIndex, TValue>::tryAdd(TIndex v) {
    if (m_Mark[v] == m_Stamp) return true;
    const std::uint64_t token = ++m_Token;
    m_Roots.clear();
    for (std::size_t a = m_AdjStart[v]; a < m_AdjStart[v + 1]; ++a) {
        const TIndex w = m_AdjOther[a];
        if (m_Mark[w] != m_Stamp || m_SeenNode[w] == token) continue;
        m_SeenNode[w] = token;
        const TIndex r = findRoot(w);
        if (m_SeenRoot[r] == token) return false;
        m_SeenRoot[r] = token;
        m_Roots.push_back(r);
    }
    std::size_t size = 1;
    for (const TIndex r : m_Roots) size += m_UfSize[r];
    if (size > m_TreeCap) return false;
    m_Mark[v] = m_Stamp;
    m_Uf[v] = v;
    m_UfSize[v] = size;
    for (const TIndex r : m_Roots) m_Uf[r] = v;
    return true;
}

// BFS over the members (marked with the current stamp) into trees.
template <typename TLabel, typename TIndex, typename TValue>
void CDecoder<TLabel, TIndex, TValue>::collectForest(const std::vector<TIndex>& members, Forest& f) {
    f.node.clear();
    f.parent.clear();
    f.treeStart.clear();
    const std::uint64_t visited = ++m_Token;
    for (const TIndex s : members) {
        if (m_Mark[s] != m_Stamp || m_SeenNode[s] == visited) continue;
        f.treeStart.push_back(f.node.size());
        m_SeenNode[s] = visited;
        f.node.push_back(s);
        f.parent.push_back(-1);
        for (std::size_t q = f.node.size() - 1; q < f.node.size(); ++q) {
            const TIndex v = f.node[q];
            for (std::size_t a = m_AdjStart[v]; a < m_AdjStart[v + 1]; ++a) {
                const TIndex w = m_AdjOther[a];
                if (m_Mark[w] != m_Stamp || m_SeenNode[w] == visited) continue;
                m_SeenNode[w] = visited;
                f.node.push_back(w);
                f.parent.push_back(v);
            }
        }
    }
    f.treeStart.push_back(f.node.size());
    f.done.assign(f.treeStart.size() - 1, 0);
}

// Trees of one node repeat what the single-node passes do.
template <typename TLabel, typename TIndex, typename TValue>
void CDecoder<TLabel, TIndex, TValue>::dropSingleNodes(Forest& f) const {
    std::size_t out = 0, trees = 0;
    for (std::size_t t = 0; t + 1 < f.treeStart.size(); ++t) {
        const std::size_t b = f.treeStart[t], e = f.treeStart[t + 1];
        if (e - b < 2) continue;
        f.treeStart[trees++] = out;
        for (std::size_t p = b; p < e; ++p, ++out) {
            f.node[out] = f.node[p];
            f.parent[out] = f.parent[p];
        }
    }
    f.treeStart[trees] = out;
    f.treeStart.resize(trees + 1);
    f.node.resize(out);
    f.parent.resize(out);
    f.done.assign(trees, 0);
}

template <typename TLabel, typename TIndex, typename TValue>
void CDecoder<TLabel, TIndex, TValue>::buildForests() {
    const std::size_t E = m_Tables.m_Edges.size();
    std::vector<std::size_t> open(E);
    for (std::size_t e = 0; e < E; ++e) open[e] = e;
    std::vector<TIndex> members;
    members.reserve(m_N);
    m_TreeCap = kMaxTreeNodes;
    while (!open.empty() && m_Forests.size() < kMaxForests) {
        ++m_Stamp;
        members.clear();
        auto add = [&](TIndex v) {
            if (m_Mark[v] != m_Stamp && tryAdd(v)) members.push_back(v);
        };
        // The uncovered edges first, so every forest covers at least one.
        for (const std::size_t e : open) {
            add(m_Tables.m_Edges[e].first);
            add(m_Tables.m_Edges[e].second);
        }
        for (TIndex v = 0; v < m_N; ++v) add(v);
        Forest f;
        collectForest(members, f);
        dropSingleNodes(f);
        std::size_t kept = 0;
        for (const std::size_t e : open)
            if (m_Mark[m_Tables.m_Edges[e].first] != m_Stamp || m_Mark[m_Tables.m_Edges[e].second] != m_Stamp)
                open[kept++] = e;
        open.resize(kept);
        m_Forests.push_back(std::move(f));
    }
    m_TreeCap = std::numeric_limits<std::size_t>::max();
}

// ---------------------------------------------------------------------------
// Band moves: exact maximisation over a band by dynamic programming over a
// moving frontier. The nodes enter one by one; the frontier holds the nodes
// in whose joint labels the table is indexed, and a node leaves it
// (maximised out, its best label kept per remaining state) once its last
// neighbour in the band has entered. Entering costs states x labels, not
// states squared as a bag-to-bag transition would.

template <typename TLabel, typename TIndex, typename TValue>
TValue CDecoder<TLabel, TIndex, TValue>::BandMoves(Labelling& x) {
    checkLabelling(x, "BandMoves");
    if (m_M > 0) resyncSlacks(x);
    TValue gain = 0.0;
    bandMoves(x, &gain);
    return gain;
}

template <typename TLabel, typename TIndex, typename TValue>
bool CDecoder<TLabel, TIndex, TValue>::bandMoves(Labelling& x, TValue* gain) {
    bool moved = false;
    for (Band& b : m_Bands) moved = bandMove(b, x, gain) || moved;
    return moved;
}

template <typename TLabel, typename TIndex, typename TValue>
bool CDecoder<TLabel, TIndex, TValue>::bandMove(Band& b, Labelling& x, TValue* gain) {
    const TIndex* begin = b.node.data();
    const TIndex* end = begin + b.node.size();
    // As with trees: unchanged labels around an optimal band keep it optimal.
    if (m_M == 0 && blockUnchanged(begin, end, b.done)) return false;
    ++m_Stamp;
    for (const TIndex v : b.node) m_Mark[v] = m_Stamp;
    const TValue oldValue = bandValue(b, x);
    const TValue newValue = bandForward(b, x);
    if (!gains(newValue, oldValue)) {
        b.done = m_Moves;
        return false;
    }
    bandBacktrack();
    if (m_M > 0 && !newLabelsFeasible(begin, end, x)) return false;
    for (const TIndex v : b.node)
        if (x[v] != m_NewLabel[v]) setLabel(v, m_NewLabel[v], x);
    b.done = m_Moves;
    *gain += newValue - oldValue;
    return true;
}

// The band's share of the objective at x: its nodes' terms, their edges to
// fixed neighbours and, once each, the edges inside the band.
template <typename TLabel, typename TIndex, typename TValue>
TValue CDecoder<TLabel, TIndex, TValue>::bandValue(const Band& b, const Labelling& x) const {
    TValue value = 0.0;
    for (const TIndex v : b.node) {
        value += m_Tables.m_NodePotPtr[v][x[v]];
        for (std::size_t a = m_AdjStart[v]; a < m_AdjStart[v + 1]; ++a) {
            const TIndex w = m_AdjOther[a];
            if (m_Mark[w] != m_Stamp || m_AdjFirst[a]) value += pairValue(a, x[v], x[w]);
        }
    }
    return value;
}

// Strides of the frontier's mixed-radix state index (last node fastest).
template <typename TLabel, typename TIndex, typename TValue>
void CDecoder<TLabel, TIndex, TValue>::frontStrides() {
    m_Stride.resize(m_Front.size());
    std::size_t stride = 1;
    for (std::size_t p = m_Front.size(); p-- > 0;) {
        m_Stride[p] = stride;
        stride *= static_cast<std::size_t>(dim(m_Front[p]));
    }
}

// Forward pass: the best value of the band given everything outside it.
template <typename TLabel, typename TIndex, typename TValue>
TValue CDecoder<TLabel, TIndex, TValue>::bandForward(const Band& b, const Labelling& x) {
    m_Front.clear();
    m_BandBack.clear();
    m_Snap.clear();
    m_SnapStart.clear();
    m_BackOff.clear();
    m_BandCur[0] = 0.0;
    std::size_t states = 1;
    for (std::size_t j = 0; j < b.node.size(); ++j) {
        bandIntroduce(b.node[j], x, &states);
        for (std::size_t f = b.forgetStart[j]; f < b.forgetStart[j + 1]; ++f)
            bandForget(b.forget[f], &states);
    }
    return m_BandCur[0];
}

// v enters: every state s of the frontier becomes s * dim(v) + k.
template <typename TLabel, typename TIndex, typename TValue>
void CDecoder<TLabel, TIndex, TValue>::bandIntroduce(TIndex v, const Labelling& x,
                                                     std::size_t* states) {
    const int dv = dim(v);
    TValue* own = m_Score.data();
    const TValue* Nv = m_Tables.m_NodePotPtr[v];
    for (int k = 0; k < dv; ++k) own[k] = Nv[k];
    m_BandSlot.clear();
    for (std::size_t a = m_AdjStart[v]; a < m_AdjStart[v + 1]; ++a) {
        const TIndex w = m_AdjOther[a];
        if (m_Mark[w] != m_Stamp)
            addColumn(a, x[w], dv, own);
        else if (m_FrontPos[w] >= 0)
            m_BandSlot.push_back(a);
    }
    frontStrides();
    const TValue* cur = m_BandCur.data();
    TValue* next = m_BandNext.data();
    for (std::size_t s = 0; s < *states; ++s) {
        TValue* out = next + s * dv;
        for (int k = 0; k < dv; ++k) out[k] = cur[s] + own[k];
        for (const std::size_t a : m_BandSlot) {
            const TIndex w = m_AdjOther[a];
            const std::size_t p = static_cast<std::size_t>(m_FrontPos[w]);
            addColumn(a, int(s / m_Stride[p] % std::size_t(dim(w))), dv, out);
        }
    }
    *states *= static_cast<std::size_t>(dv);
    m_FrontPos[v] = static_cast<TIndex>(m_Front.size());
    m_Front.push_back(v);
    m_BandCur.swap(m_BandNext);
}

// w leaves: each remaining state keeps w's best label (first on ties).
template <typename TLabel, typename TIndex, typename TValue>
void CDecoder<TLabel, TIndex, TValue>::bandForget(TIndex w, std::size_t* states) {
    frontStrides();
    const std::size_t p = static_cast<std::size_t>(m_FrontPos[w]);
    const std::size_t lo = m_Stride[p], dw = static_cast<std::size_t>(dim(w));
    const std::size_t left = *states / dw, hi = left / lo;
    const std::size_t off = m_BandBack.size();
    m_BandBack.resize(off + left);
    const TValue* cur = m_BandCur.data();
    TValue* next = m_BandNext.data();
    TLabel* back = m_BandBack.data() + off;
    for (std::size_t h = 0; h < hi; ++h)
        for (std::size_t l = 0; l < lo; ++l) {
            const TValue* in = cur + h * dw * lo + l;
            TValue best = in[0];
            std::size_t arg = 0;
            for (std::size_t k = 1; k < dw; ++k)
                if (in[k * lo] > best) {
                    best = in[k * lo];
                    arg = k;
                }
            next[h * lo + l] = best;
            back[h * lo + l] = static_cast<TLabel>(arg);
        }
    m_Front.erase(m_Front.begin() + static_cast<std::ptrdiff_t>(p));
    for (std::size_t q = p; q < m_Front.size(); ++q) m_FrontPos[m_Front[q]] = static_cast<TIndex>(q);
    m_FrontPos[w] = -1;
    m_BackOff.push_back(off);
    m_SnapStart.push_back(m_Snap.size());
    m_Snap.insert(m_Snap.end(), m_Front.begin(), m_Front.end());
    m_Snap.push_back(w);  // the forgotten node last
    *states = left;
    m_BandCur.swap(m_BandNext);
}

// Labels from the last forget back to the first: the frontier each one left
// was forgotten later, so its labels are known when the back-pointer is read.
template <typename TLabel, typename TIndex, typename TValue>
void CDecoder<TLabel, TIndex, TValue>::bandBacktrack() {
    for (std::size_t q = m_BackOff.size(); q-- > 0;) {
        const std::size_t begin = m_SnapStart[q];
        const std::size_t end = q + 1 < m_SnapStart.size() ? m_SnapStart[q + 1] : m_Snap.size();
        std::size_t idx = 0;
        for (std::size_t i = begin; i + 1 < end; ++i)
            idx = idx * static_cast<std::size_t>(dim(m_Snap[i])) + m_NewLabel[m_Snap[i]];
        m_NewLabel[m_Snap[end - 1]] = m_BandBack[m_BackOff[q] + idx];
    }
}

// Forgets of the band `order`, and whether its frontier stays within
// m_BandCap states and its back-pointers within kMaxBandMemory. *work: the
// move's table entries written, for the cost bound.
template <typename TLabel, typename TIndex, typename TValue>
bool CDecoder<TLabel, TIndex, TValue>::scheduleBand(const TIndex* order, std::size_t len,
                                                    Band* band, std::size_t* work) {
    for (std::size_t j = 0; j < len; ++j) m_BandPos[order[j]] = static_cast<TIndex>(j);
    m_BandLast.assign(len + 1, 0);
    band->node.assign(order, order + len);
    band->forgetStart.assign(len + 1, 0);
    for (std::size_t j = 0; j < len; ++j) {
        std::size_t last = j;
        for (std::size_t a = m_AdjStart[order[j]]; a < m_AdjStart[order[j] + 1]; ++a) {
            const TIndex p = m_BandPos[m_AdjOther[a]];
            if (p >= 0 && std::size_t(p) > last) last = std::size_t(p);
        }
        m_BandLast[j] = last;
        ++band->forgetStart[last + 1];
    }
    for (std::size_t j = 0; j < len; ++j) band->forgetStart[j + 1] += band->forgetStart[j];
    band->forget.resize(len);
    {
        std::vector<std::size_t> fill(band->forgetStart.begin(), band->forgetStart.end() - 1);
        for (std::size_t j = 0; j < len; ++j) band->forget[fill[m_BandLast[j]]++] = order[j];
    }
    bool ok = true;
    std::size_t states = 1, memory = 0, w = 0;
    for (std::size_t j = 0; j < len && ok; ++j) {
        const std::size_t d = static_cast<std::size_t>(dim(order[j]));
        std::size_t links = 1;
        for (std::size_t a = m_AdjStart[order[j]]; a < m_AdjStart[order[j] + 1]; ++a) {
            const TIndex p = m_BandPos[m_AdjOther[a]];
            links += p >= 0 && std::size_t(p) < j;
        }
        ok = states <= m_BandCap / d;
        states *= d;
        w += states * links;
        for (std::size_t f = band->forgetStart[j]; f < band->forgetStart[j + 1]; ++f) {
            w += states;
            states /= static_cast<std::size_t>(dim(band->forget[f]));
            memory += states;
        }
    }
    for (std::size_t j = 0; j < len; ++j) m_BandPos[order[j]] = -1;
    *work += w;
    return ok && memory <= kMaxBandMemory;
}

// Grid shape from the edge pattern: with C columns, node r*C + c has its
// edges to (r, c +- 1) and (r +- 1, c), the last column to the first and
// the last row to the first where the grid wraps. C is the smallest index
// distance above 1, or one more (a row's wrap edge spans C - 1).
template <typename TLabel, typename TIndex, typename TValue>
bool CDecoder<TLabel, TIndex, TValue>::detectGrid() {
    std::int64_t gap = 0;
    for (const auto& e : m_Tables.m_Edges) {
        const std::int64_t d = std::llabs(std::int64_t(e.first) - std::int64_t(e.second));
        if (d > 1 && (gap == 0 || d < gap)) gap = d;
    }
    if (gap == 0) return false;
    for (const std::int64_t C : {gap, gap + 1}) {
        if (m_N % C != 0 || m_N / C < 2) continue;
        const std::int64_t R = m_N / C;
        GridShape g;
        bool fits = true;
        for (const auto& e : m_Tables.m_Edges) {
            const std::int64_t u = std::min(e.first, e.second), v = std::max(e.first, e.second);
            const std::int64_t ru = u / C, cu = u % C, rv = v / C, cv = v % C;
            if (ru == rv && cv - cu == 1) continue;
            if (cu == cv && rv - ru == 1) continue;
            if (ru == rv && cu == 0 && cv == C - 1 && C > 2) {
                g.wrapCols = true;
                continue;
            }
            if (cu == cv && ru == 0 && rv == R - 1 && R > 2) {
                g.wrapRows = true;
                continue;
            }
            fits = false;
            break;
        }
        if (!fits) continue;
        g.rows = static_cast<TIndex>(R);
        g.cols = static_cast<TIndex>(C);
        m_Grid = g;
        return true;
    }
    return false;
}

// Windows of K rows (nodes column by column) and of K columns (row by row),
// K the most the state cap allows, starting every K/2 rows or columns.
template <typename TLabel, typename TIndex, typename TValue>
bool CDecoder<TLabel, TIndex, TValue>::gridBands(std::size_t* work) {
    if (m_Grid.rows == 0) return false;
    const std::size_t R = m_Grid.rows, C = m_Grid.cols;
    std::vector<TIndex> order;
    Band band;
    // Nodes of the window of `k` lines from `first` across `len` lines.
    auto window = [&](bool rowsWindow, std::size_t first, std::size_t k) {
        order.clear();
        const std::size_t lines = rowsWindow ? R : C, across = rowsWindow ? C : R;
        for (std::size_t c = 0; c < across; ++c)
            for (std::size_t i = 0; i < k; ++i) {
                const std::size_t r = (first + i) % lines;
                order.push_back(static_cast<TIndex>(rowsWindow ? r * C + c : c * C + r));
            }
    };
    auto fits = [&](bool rowsWindow, std::size_t k) {
        std::size_t w = 0;
        window(rowsWindow, 0, k);
        return scheduleBand(order.data(), order.size(), &band, &w);
    };
    std::size_t k = 1;
    while (k < std::max(R, C) && (k + 1 > R || fits(true, k + 1)) && (k + 1 > C || fits(false, k + 1)))
        ++k;
    if (k < 2) return false;
    m_Grid.bandRows = static_cast<int>(k);
    for (const bool rowsWindow : {true, false}) {
        const std::size_t lines = rowsWindow ? R : C;
        const bool wraps = rowsWindow ? m_Grid.wrapRows : m_Grid.wrapCols;
        const std::size_t kk = std::min(k, lines), step = std::max<std::size_t>(1, kk / 2);
        for (std::size_t first = 0; first < lines; first += step) {
            const std::size_t start = wraps ? first : std::min(first, lines - kk);
            window(rowsWindow, start, kk);
            if (scheduleBand(order.data(), order.size(), &band, work)) m_Bands.push_back(band);
            if (kk == lines || (!wraps && start == lines - kk)) break;
        }
    }
    return true;
}

// Breadth-first order, each component from a node far from its start (the
// last one a first search reaches), so that the layers are narrow.
template <typename TLabel, typename TIndex, typename TValue>
std::vector<TIndex> CDecoder<TLabel, TIndex, TValue>::breadthFirstOrder() {
    std::vector<TIndex> order;
    order.reserve(m_N);
    std::vector<char> seen(m_N, 0);
    auto search = [&](TIndex s, std::uint64_t token) {
        const std::size_t first = order.size();
        m_SeenNode[s] = token;
        order.push_back(s);
        for (std::size_t q = first; q < order.size(); ++q)
            for (std::size_t a = m_AdjStart[order[q]]; a < m_AdjStart[order[q] + 1]; ++a) {
                const TIndex w = m_AdjOther[a];
                if (m_SeenNode[w] == token) continue;
                m_SeenNode[w] = token;
                order.push_back(w);
            }
        return first;
    };
    for (TIndex v = 0; v < m_N; ++v) {
        if (seen[v]) continue;
        const std::size_t first = search(v, ++m_Token);
        const TIndex far = order.back();
        order.resize(first);
        search(far, ++m_Token);
        for (std::size_t q = first; q < order.size(); ++q) seen[order[q]] = 1;
    }
    return order;
}

// Windows of consecutive nodes of `order`, each as long as the caps allow,
// the next starting halfway along the last.
template <typename TLabel, typename TIndex, typename TValue>
void CDecoder<TLabel, TIndex, TValue>::orderBands(const std::vector<TIndex>& order,
                                                  std::size_t* work) {
    Band band;
    const std::size_t n = order.size();
    for (std::size_t s = 0; s + 1 < n;) {
        // The caps only tighten as a window grows: bisect its end.
        std::size_t lo = s + 1, hi = n;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo + 1) / 2;
            std::size_t w = 0;
            if (scheduleBand(order.data() + s, mid - s, &band, &w)) lo = mid;
            else hi = mid - 1;
        }
        if (lo - s < 2) {
            ++s;
            continue;
        }
        scheduleBand(order.data() + s, lo - s, &band, work);
        m_Bands.push_back(band);
        if (lo == n) break;
        s += std::max<std::size_t>(1, (lo - s) / 2);
    }
}

// Bands once per decoder, under a state cap halved until a round of band
// moves writes at most kBandWork table entries per model table entry (or a
// floor on small models).
template <typename TLabel, typename TIndex, typename TValue>
void CDecoder<TLabel, TIndex, TValue>::buildBands() {
    // The forests are built until every edge is in one: a single forest
    // means the graph is one, and its tree moves are exact already.
    if (m_Forests.size() <= 1) return;
    m_BandPos.assign(m_N, -1);
    m_FrontPos.assign(m_N, -1);
    std::size_t table = m_NodeOff[m_N];
    for (const auto& e : m_Tables.m_Edges)
        table += std::size_t(dim(e.first)) * std::size_t(dim(e.second));
    const std::size_t budget = std::max(kBandWorkFloor, kBandWork * table);
    const bool grid = detectGrid();
    const std::vector<TIndex> order = grid ? std::vector<TIndex>() : breadthFirstOrder();
    for (m_BandCap = kMaxBandStates;; m_BandCap /= 2) {
        m_Bands.clear();
        std::size_t work = 0;
        if (grid) gridBands(&work);
        else orderBands(order, &work);
        if (work <= budget || m_BandCap <= kMinBandStates) break;
    }
    m_BandCur.resize(m_BandCap);
    m_BandNext.resize(m_BandCap);
}

}  // namespace pelmor
