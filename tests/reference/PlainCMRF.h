// PlainCMRF.h: a plain, deliberately unoptimised transcription of the model
// and the solver (construction, Iterate's four phases, SubgradientStep).
//
// It exists to be obviously right, not fast: every loop is written in the
// order the algorithm states, every pass is its own loop, every list is built
// and sorted afresh. The differential test and the benchmarks compare the
// optimised solver in include/ against it bit for bit, so nothing here may be
// fused, hoisted or reordered. Member names match pelmor::CMRF so that the
// two can be compared member by member.
//
// Only valid models are accepted (the differential test builds only those);
// the refusals of the real constructor are not repeated here.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <utility>
#include <vector>

namespace plain {

// Bounds the best total of a labelling x, over node and edge tables and under rows W x <= b, from
// above by a dual value and from below by feasible labellings. The constructor copies the model;
// Iterate and SubgradientStep then change tables and multipliers in place. Iterate works edge by
// edge, then multiplier by multiplier, passing the vector c between its phases, while
// SubgradientStep moves everything along one direction. Both only shift value between node and
// edge tables, so a labelling's total stays the same up to rounding and can be read from the
// changed tables.
class PlainCMRF {
public:
    using Label = unsigned char;
    using Index = int;
    using Value = double;
    using Edge = std::pair<Index, Index>;

    static constexpr Value kInf = 1e20;

    struct LabelScore {
        Value score;
        Label label;
    };
    // The multiplier value (ratio) at which a node's best label changes to label.
    struct BreakPoint {
        Value ratio;
        Index node;
        Label label;
    };

    // The model.
    Index m_NodeCnt;
    std::vector<Edge> m_Edges;
    std::vector<Label> m_NodeDim;
    std::vector<Value> m_NodePot;
    // Edge tables one after another, each row by row: the first node's label picks the row, the
    // second's the column.
    std::vector<Value> m_EdgePot;
    Index m_Wcnt;
    std::vector<Value> m_W;
    std::vector<Value> m_Wb;

    // The solver state.
    std::vector<Value> m_Lambda;
    // Upper limits for m_Lambda, in the scale of the normalised rows. SubgradientStep applies
    // them; Iterate does not read them.
    std::vector<Value> m_LambdaMax;
    std::vector<Value> m_Residual;
    // Direction of the last subgradient step: m_AgreeCnt entries for the edges' end labels, then
    // one per constraint. It must survive between calls, because the next step mixes it in.
    std::vector<Value> m_Direction;
    Value m_PrevDirNorm2;
    Value m_BestDual;
    Value m_BestPrimal;
    // Dual value at the start of the latest SubgradientStep; Iterate leaves it alone.
    Value m_CurDual;
    // Start of each node's table inside m_NodePot. Resizing that vector after construction would
    // leave these pointers dangling.
    std::vector<Value*> m_NodePotPtr;
    std::vector<Value*> m_EdgePotPtr;
    // Where an edge's two blocks start in m_Direction, first node then second.
    std::vector<std::pair<Index, Index>> m_EdgeDirOffset;
    Index m_AgreeCnt;
    // Current label of each node. The sweep, the multiplier steps and SubgradientStep all
    // overwrite it, so it is not necessarily the labelling behind m_BestPrimal.
    std::vector<Label> m_Label;
    std::vector<std::pair<Label, Label>> m_EdgeLabel;
    Index m_BreakCap;
    std::vector<BreakPoint> m_Breaks;

    PlainCMRF(Index nodeCnt, const std::vector<Label>& nodeDim, const std::vector<Edge>& edges,
              const Value* nodePot, const Value* edgePot, Index wCnt, const Value* W,
              const Value* Wb) {
        // Model: copy, then normalise every constraint row to norm 25.
        m_NodeCnt = nodeCnt;
        m_Edges = edges;
        m_NodeDim = nodeDim;
        m_Wcnt = wCnt;

        std::int32_t nodeSum = 0;
        for (Index i = 0; i < m_NodeCnt; i++) nodeSum = nodeSum + m_NodeDim[i];
        m_NodePot.resize(nodeSum);
        std::int32_t edgeSum = 0;
        for (std::size_t e = 0; e < m_Edges.size(); e++)
            edgeSum = edgeSum + std::int32_t(m_NodeDim[m_Edges[e].first]) *
                                    std::int32_t(m_NodeDim[m_Edges[e].second]);
        // An edge between nodes with 3 and 4 labels takes 12 entries.
        m_EdgePot.resize(edgeSum);
        for (std::int32_t k = 0; k < nodeSum; k++) m_NodePot[k] = nodePot[k];
        for (std::int32_t k = 0; k < edgeSum; k++) m_EdgePot[k] = edgePot[k];

        // With wCnt 0 this is 0 and neither W nor Wb is read, so both may be null.
        const std::int32_t wSize = m_Wcnt * m_NodeCnt;
        m_W.resize(wSize);
        m_Wb.resize(m_Wcnt);
        for (std::int32_t k = 0; k < wSize; k++) m_W[k] = W[k];
        for (Index r = 0; r < m_Wcnt; r++) m_Wb[r] = Wb[r];

        for (Index r = 0; r < m_Wcnt; r++) {
            Value s = 0.0;
            for (Index j = 0; j < m_NodeCnt; j++)
                s = s + m_W[r * m_NodeCnt + j] * m_W[r * m_NodeCnt + j];
            // Dividing the row and its bound by the same positive f keeps the same labellings
            // feasible. Row (3, 4) with bound 10 has norm 5, so f = 0.2 and it becomes (15, 20)
            // with bound 50. A row of zeros would make f zero, so each row needs a non-zero
            // coefficient.
            Value f = std::sqrt(s) / 25.0;
            for (Index j = 0; j < m_NodeCnt; j++) m_W[r * m_NodeCnt + j] = m_W[r * m_NodeCnt + j] / f;
            m_Wb[r] = m_Wb[r] / f;
        }

        // Solver state.
        m_PrevDirNorm2 = 0;
        m_BestDual = kInf;
        m_BestPrimal = -kInf;
        m_CurDual = kInf;

        const Index E = Index(m_Edges.size());
        m_NodePotPtr.assign(m_NodeCnt, nullptr);
        m_Label.assign(m_NodeCnt, 0);
        m_EdgePotPtr.assign(E, nullptr);
        m_EdgeLabel.assign(E, std::pair<Label, Label>(0, 0));
        m_EdgeDirOffset.assign(E, std::pair<Index, Index>(0, 0));

        Index s = 0;
        m_BreakCap = 0;
        for (Index j = 0; j < m_NodeCnt; j++) {
            m_NodePotPtr[j] = m_NodePot.data() + s;
            // Along one constraint a node's label moves in one direction only, so d labels give at
            // most d - 1 breakpoints.
            m_BreakCap = m_BreakCap + m_NodeDim[j] - 1;
            s = s + m_NodeDim[j];
            Value best = -kInf;
            for (int k = 0; k < m_NodeDim[j]; k++) {
                // The strict comparison keeps the lowest of equally good labels. A node without
                // edges relies on this start label in Iterate when there are no constraints.
                if (m_NodePotPtr[j][k] > best) {
                    m_Label[j] = Label(k);
                    best = m_NodePotPtr[j][k];
                }
            }
        }
        m_Breaks.resize(m_BreakCap);

        Index S = 0, r = 0;
        for (Index e = 0; e < E; e++) {
            Index u = m_Edges[e].first, v = m_Edges[e].second;
            m_EdgePotPtr[e] = m_EdgePot.data() + r;
            // For a first edge with 2 and 3 labels the blocks start at 0 and 2, and the next
            // edge's at 5.
            m_EdgeDirOffset[e] = std::pair<Index, Index>(S, S + m_NodeDim[u]);
            S = S + m_NodeDim[u] + m_NodeDim[v];
            r = r + m_NodeDim[u] * m_NodeDim[v];
        }
        m_AgreeCnt = S;

        m_Residual.assign(m_Wcnt, 0.0);
        m_Direction.assign(std::size_t(m_AgreeCnt) + std::size_t(m_Wcnt), 0.0);
        m_Lambda.assign(m_Wcnt, 0.0);
        m_LambdaMax.assign(m_Wcnt, kInf);  // no upper bound until a caller sets one
    }

    // A member-wise copy would keep pointers into the source object's tables, hence no copying.
    PlainCMRF(const PlainCMRF&) = delete;
    PlainCMRF& operator=(const PlainCMRF&) = delete;
    virtual ~PlainCMRF() = default;

    virtual void SubgradientStep(double stepbias) {
        const Index N = m_NodeCnt;
        const Index M = m_Wcnt;
        const Index E = Index(m_Edges.size());

        // 1. Dual start and residuals.
        m_CurDual = 0;
        for (Index i = 0; i < M; i++) {
            // The residual starts at the bound and loses W x node by node below; a negative result
            // means the row is violated.
            m_Residual[i] = m_Wb[i];
            m_CurDual += m_Lambda[i] * m_Wb[i];
        }

        // 2. Coefficient vector.
        std::vector<Value> c(N);
        for (Index j = 0; j < N; j++) {
            c[j] = 0;
            for (Index i = 0; i < M; i++) c[j] = c[j] - m_W[i * N + j] * m_Lambda[i];
        }

        // 3. Node labels.
        Value V = 0;
        for (Index j = 0; j < N; j++) {
            Value best = -kInf;
            for (int k = 0; k < m_NodeDim[j]; k++) {
                // The label is chosen with the multiplier term k * c[j], but V adds the bare table
                // entry, because V is the primal value and not the dual.
                Value score = Value(k) * c[j] + m_NodePotPtr[j][k];
                if (score > best) {
                    m_Label[j] = Label(k);
                    best = score;
                }
            }
            m_CurDual += best;
            V += m_NodePotPtr[j][m_Label[j]];
            for (Index i = 0; i < M; i++)
                m_Residual[i] = m_Residual[i] - Value(m_Label[j]) * m_W[i * N + j];
        }

        // 4. Constraint part of g . D_prev, and feasibility.
        Value G = 0.0;
        // m_Direction still holds the previous direction here. G must be complete before step 8
        // overwrites it.
        for (Index i = 0; i < M; i++) G = G + m_Direction[m_AgreeCnt + i] * m_Residual[i];
        bool infeasible = false;
        for (Index i = 0; i < M; i++)
            if (m_Residual[i] < 0) infeasible = true;

        // 5. Edge pairs.
        for (Index e = 0; e < E; e++) {
            Index u = m_Edges[e].first, v = m_Edges[e].second;
            int du = m_NodeDim[u], dv = m_NodeDim[v];
            Value* T = m_EdgePotPtr[e];
            // V reads the edge table at the node labels, while the dual takes the table's own
            // maximum. The two choices may differ, and that disagreement is the edge part of the
            // subgradient.
            V += T[m_Label[u] * dv + m_Label[v]];
            Value best = -kInf;
            for (int i = 0; i < du; i++) {
                for (int k = 0; k < dv; k++) {
                    if (T[i * dv + k] > best) {
                        m_EdgeLabel[e] = std::pair<Label, Label>(Label(i), Label(k));
                        best = T[i * dv + k];
                    }
                }
            }
            m_CurDual += best;
            const Value* A = m_Direction.data() + m_EdgeDirOffset[e].first;
            const Value* B = m_Direction.data() + m_EdgeDirOffset[e].second;
            G += (A[m_Label[u]] - A[m_EdgeLabel[e].first]) +
                 (B[m_Label[v]] - B[m_EdgeLabel[e].second]);
        }

        // 6. Bounds.
        if (infeasible) V = -kInf;
        // Updating m_BestDual before the step length is computed keeps m_CurDual - m_BestDual from
        // being negative in step 9.
        if (m_CurDual < m_BestDual) m_BestDual = m_CurDual;
        if (V > m_BestPrimal) m_BestPrimal = V;

        // 7. Deflection factor.
        Value beta;
        // The first call finds 0 here and so takes the plain subgradient.
        if (std::fabs(m_PrevDirNorm2) > 1e-6) {
            // Positive only when the new subgradient points against the old direction: G = -2 with
            // a squared norm of 6 gives 0.5. Otherwise the old direction is dropped; the negated
            // test also turns a NaN into 0.
            beta = -1.5 * G / m_PrevDirNorm2;
            if (!(beta > 0)) beta = 0;
        } else {
            beta = 0;
        }

        // 8. New direction.
        for (std::size_t k = 0; k < m_Direction.size(); k++) m_Direction[k] = m_Direction[k] * beta;
        for (Index e = 0; e < E; e++) {
            Index u = m_Edges[e].first, v = m_Edges[e].second;
            Value* A = m_Direction.data() + m_EdgeDirOffset[e].first;
            Value* B = m_Direction.data() + m_EdgeDirOffset[e].second;
            // When node and edge choose the same label, +1 and -1 cancel and that end contributes
            // nothing new.
            A[m_Label[u]] += 1;
            A[m_EdgeLabel[e].first] -= 1;
            B[m_Label[v]] += 1;
            B[m_EdgeLabel[e].second] -= 1;
        }
        for (Index i = 0; i < M; i++) m_Direction[m_AgreeCnt + i] += m_Residual[i];

        // 9. Step length; a zero direction does not move.
        Value Q = 0.0;
        for (std::size_t k = 0; k < m_Direction.size(); k++)
            Q = Q + m_Direction[k] * m_Direction[k];
        // Kept for the next call's deflection factor.
        m_PrevDirNorm2 = Q;
        Value t;
        // Avoids 0 / 0 when all labels agree and every residual is zero.
        if (Q == 0)
            t = 0;
        else
            t = (m_CurDual - m_BestDual + stepbias * Q * 0.5) / Q;

        // 10. Tables.
        for (Index e = 0; e < E; e++) {
            Index u = m_Edges[e].first, v = m_Edges[e].second;
            int du = m_NodeDim[u], dv = m_NodeDim[v];
            Value* Nu = m_NodePotPtr[u];
            Value* Nv = m_NodePotPtr[v];
            Value* T = m_EdgePotPtr[e];
            const Value* A = m_Direction.data() + m_EdgeDirOffset[e].first;
            const Value* B = m_Direction.data() + m_EdgeDirOffset[e].second;
            // What the node tables lose, the edge table gains at the same labels, so each
            // labelling's total is preserved. A node on several edges is changed once for each of
            // them.
            for (int i = 0; i < du; i++) Nu[i] = Nu[i] - A[i] * t;
            for (int k = 0; k < dv; k++) Nv[k] = Nv[k] - B[k] * t;
            for (int i = 0; i < du; i++)
                for (int k = 0; k < dv; k++) T[i * dv + k] = T[i * dv + k] + (A[i] + B[k]) * t;
        }

        // 11. Multipliers and report.
        for (Index i = 0; i < M; i++) {
            Value l = m_Lambda[i] - m_Direction[m_AgreeCnt + i] * t;
            // The lower clamp comes first, so the cap has the last word. With multiplier 0.5,
            // direction 2 and t = 0.55 the result is -0.6, which becomes 0.
            if (l < 0) l = 0;
            if (m_LambdaMax[i] < l) l = m_LambdaMax[i];
            m_Lambda[i] = l;
            std::cout << "Constraints " << i << " Lambda " << m_Lambda[i] << std::endl;
        }
    }

    virtual void Iterate() {
        std::vector<Value> c(m_NodeCnt);
        // The order matters: the sweep needs c for the current multipliers, the multiplier steps
        // need the swept tables and keep c up to date, and evaluate reads the labels they leave.
        coefficients(c);
        sweep(c);
        if (m_Wcnt > 0) multiplierSteps(c);
        evaluate();
    }

private:
    // Phase 1: c_j = -sum_i W[i][j] * lambda_i, node outer, constraint inner.
    void coefficients(std::vector<Value>& c) const {
        for (Index j = 0; j < m_NodeCnt; j++) {
            c[j] = 0.0;
            if (m_Wcnt > 0)
                for (Index i = 0; i < m_Wcnt; i++)
                    c[j] = c[j] - m_W[i * m_NodeCnt + j] * m_Lambda[i];
        }
    }

    // Phase 2: every edge once, starting at 2147483647 mod E.
    void sweep(const std::vector<Value>& c) {
        const std::uint64_t E = m_Edges.size();
        if (E == 0) return;
        for (std::uint32_t k = 0; k < E; k++) {
            // Unsigned, because the sum passes the int range from k = 1 on. With 5 edges the start
            // is 2, giving the order 2, 3, 4, 0, 1.
            std::uint32_t sum = k + 2147483647u;
            Index e = Index(std::uint64_t(sum) % E);
            updateEdge(e, c);
        }
    }

    void updateEdge(Index e, const std::vector<Value>& c) {
        Index u = m_Edges[e].first, v = m_Edges[e].second;
        int du = m_NodeDim[u], dv = m_NodeDim[v];
        Value* Nu = m_NodePotPtr[u];
        Value* Nv = m_NodePotPtr[v];
        Value* T = m_EdgePotPtr[e];
        Value cu = c[u], cv = c[v];

        // 1. Absorb and choose labels.
        Value best = -kInf;
        for (int j = 0; j < du; j++) {
            for (int k = 0; k < dv; k++) {
                // The table now holds the whole local score, so both node tables can be rebuilt
                // from it. The order of the additions decides the rounding and with it the
                // bit-for-bit comparison.
                Value t = (((Nu[j] + Value(j) * cu) + Nv[k]) + Value(k) * cv) + T[j * dv + k];
                T[j * dv + k] = t;
                if (t > best) {
                    best = t;
                    // A later edge at the same node overwrites this label, so the last edge in the
                    // sweep decides.
                    m_Label[u] = Label(j);
                    m_Label[v] = Label(k);
                    m_EdgeLabel[e] = std::pair<Label, Label>(Label(j), Label(k));
                }
            }
        }

        // 2. Max-marginals.
        for (int j = 0; j < du; j++) Nu[j] = -kInf;
        for (int k = 0; k < dv; k++) Nv[k] = -kInf;
        for (int j = 0; j < du; j++) {
            for (int k = 0; k < dv; k++) {
                if (T[j * dv + k] > Nu[j]) Nu[j] = T[j * dv + k];
                if (T[j * dv + k] > Nv[k]) Nv[k] = T[j * dv + k];
            }
        }

        // 3. Halve.
        for (int j = 0; j < du; j++) Nu[j] = Nu[j] * 0.5;
        // Each node takes half of its maximum. For the table (4, 2; 0, 6) both nodes get (2, 3),
        // and the next step leaves (0, -3; -5, 0). Up to rounding, the edge's maximum is then
        // always 0, so the later dual sums can leave the edges out.
        for (int k = 0; k < dv; k++) Nv[k] = Nv[k] * 0.5;

        // 4. Reparametrise the edge.
        for (int j = 0; j < du; j++)
            for (int k = 0; k < dv; k++) T[j * dv + k] = T[j * dv + k] - (Nu[j] + Nv[k]);

        // 5. Take the coefficient terms out.
        for (int j = 0; j < du; j++) Nu[j] = Nu[j] - Value(j) * cu;
        // Node tables are stored without multiplier terms; otherwise the next use of c would count
        // them twice.
        for (int k = 0; k < dv; k++) Nv[k] = Nv[k] - Value(k) * cv;
    }

    // Highest score first; a NaN after every number. Stable sorting keeps
    // equal scores in increasing label order.
    static bool scoreFirst(const LabelScore& a, const LabelScore& b) {
        // Without the NaN tests a NaN would look equal to every number, which breaks the ordering
        // the sort requires.
        if (std::isnan(a.score)) return false;
        if (std::isnan(b.score)) return true;
        return a.score > b.score;
    }
    // Lowest ratio first; a NaN after every number.
    static bool ratioFirst(const BreakPoint& a, const BreakPoint& b) {
        if (std::isnan(a.ratio)) return false;
        if (std::isnan(b.ratio)) return true;
        return a.ratio < b.ratio;
    }

    // Phase 3: one exact coordinate step per multiplier, starting at 997 mod M.
    void multiplierSteps(std::vector<Value>& c) {
        const Index N = m_NodeCnt;
        const Index M = m_Wcnt;
        Value K = 0.0;
        // K is the sum of multiplier times bound, kept current as the multipliers change.
        for (Index r = 0; r < M; r++) K = m_Lambda[r] * m_Wb[r] + K;

        for (Index m = 0; m < M; m++) {
            // With 3 constraints the order is 1, 2, 0.
            Index i = (m + 997) % M;
            const Value bi = m_Wb[i];

            // 1. Take the constraint out.
            K = K - bi * m_Lambda[i];
            // From here c describes the other constraints only, so the dual can be written as a
            // function of this one multiplier.
            for (Index j = 0; j < N; j++) c[j] = m_W[i * N + j] * m_Lambda[i] + c[j];

            // 2. Best labels and the breakpoints along each node's upper envelope.
            std::vector<Label> y(N);
            Value S = 0.0;
            Index nb = 0;
            for (Index j = 0; j < N; j++) {
                int d = m_NodeDim[j];
                std::vector<LabelScore> cand(d);
                for (int k = 0; k < d; k++) {
                    cand[k].score = Value(k) * c[j] + m_NodePotPtr[j][k];
                    cand[k].label = Label(k);
                }
                std::stable_sort(cand.begin(), cand.end(), scoreFirst);
                y[j] = cand[0].label;
                // S collects the nodes' best scores at multiplier 0.
                S = S + cand[0].score;

                const Value w = m_W[i * N + j];
                if (!(w > 0) && !(w < 0)) continue;  // its label cannot move the slack
                LabelScore cur = cand[0];
                for (;;) {
                    bool found = false;
                    LabelScore next{0.0, 0};
                    Value nextRatio = 0.0;
                    for (int q = 0; q < d; q++) {
                        const LabelScore& cq = cand[q];
                        // Raising the multiplier lowers label k's score by k * w per unit, so a
                        // positive w can only favour smaller labels and a negative w larger ones.
                        bool onSide = w > 0 ? cq.label < cur.label : cq.label > cur.label;
                        if (!onSide) continue;
                        // The multiplier at which the two labels score the same. With w = 2, label
                        // 2 at score 5 and label 0 at score 1, it is (1 - 5) / 2 / (0 - 2) = 1,
                        // where both score 1.
                        Value ratio = ((cq.score - cur.score) / w) /
                                      Value(int(cq.label) - int(cur.label));
                        if (!std::isfinite(ratio)) continue;  // no such breakpoint
                        int dist = std::abs(int(cq.label) - int(cur.label));
                        int nextDist = std::abs(int(next.label) - int(cur.label));
                        // The earliest crossing is the next one on the envelope. Among equal
                        // crossings the farthest label wins, so labels that only touch the
                        // envelope there are skipped.
                        if (!found || ratio < nextRatio || (ratio == nextRatio && dist > nextDist)) {
                            found = true;
                            next = cq;
                            nextRatio = ratio;
                        }
                    }
                    if (!found) break;
                    m_Breaks[nb].ratio = nextRatio;
                    m_Breaks[nb].node = j;
                    m_Breaks[nb].label = next.label;
                    nb = nb + 1;
                    cur = next;
                }
            }

            // 3. Slack.
            Value s = bi;
            for (Index j = 0; j < N; j++) s = s - Value(y[j]) * m_W[i * N + j];

            // 4. Multiplier 0.
            m_Lambda[i] = 0.0;
            // The slack s is the dual's slope in this multiplier. If it is not negative, 0 is
            // already the minimum, and c and K need no repair because a zero multiplier adds
            // nothing to them.
            Value D0 = (s * 0.0 + S) + K;
            if (D0 < m_BestDual) {
                m_Label = y;
                m_BestDual = D0;
            }

            // 5. Already satisfied: the multiplier stays 0.
            if (s >= 0.0) continue;

            // 6. Walk the breakpoints.
            std::stable_sort(m_Breaks.begin(), m_Breaks.begin() + nb, ratioFirst);
            Value best = D0;
            // The dual is convex and piecewise linear in the multiplier, so its minimum is looked
            // for at the breakpoints, with m_Lambda[i] holding the best so far.
            for (Index b = 0; b < nb; b++) {
                Index n = m_Breaks[b].node;
                Value t = m_Breaks[b].ratio;
                Label v = m_Breaks[b].label;
                // The label node n holds now. The stable sort keeps a node's equal breakpoints in
                // envelope order, so its switches follow one another.
                Label w = y[n];
                S = ((m_NodePotPtr[n][v] - m_NodePotPtr[n][w]) + Value(int(v) - int(w)) * c[n]) + S;
                // In the example above, moving from label 2 to 0 adds 4 to s and -4 to S, so D at
                // t = 1 is the same before and after the switch.
                s = Value(int(w) - int(v)) * m_W[i * N + n] + s;
                y[n] = v;
                Value D = (s * t + S) + K;
                if (D < best) {
                    m_Lambda[i] = t;
                    // best belongs to this multiplier's search, m_BestDual to the whole run, so a
                    // step can move the multiplier without replacing the stored labels.
                    if (D < m_BestDual) {
                        m_Label = y;
                        m_BestDual = D;
                    }
                    best = D;
                }
            }

            // 7. Put the constraint back.
            for (Index j = 0; j < N; j++) c[j] = c[j] - m_W[i * N + j] * m_Lambda[i];
            // Together with c above, this lets the next constraint see the new multiplier.
            K = m_Lambda[i] * bi + K;
        }
    }

    // Phase 4: the dual bound without constraints, then the primal value.
    void evaluate() {
        const Index N = m_NodeCnt;
        const Index M = m_Wcnt;
        if (M == 0) {
            Value sum = 0.0;
            for (Index j = 0; j < N; j++) sum = sum + m_NodePotPtr[j][m_Label[j]];
            // Without constraints the node entries alone give the bound, since the sweep left
            // every edge maximum at 0. The value is assigned, not compared with the earlier one.
            m_BestDual = sum;
        }
        // A violated row ends the method before m_BestPrimal is touched, so that value only comes
        // from labellings that meet the normalised rows.
        std::vector<Value> slack(M);
        for (Index i = 0; i < M; i++) slack[i] = m_Wb[i];
        Value P = 0.0;
        for (Index j = 0; j < N; j++) {
            P = P + m_NodePotPtr[j][m_Label[j]];
            for (Index i = 0; i < M; i++)
                slack[i] = slack[i] - m_W[i * N + j] * Value(m_Label[j]);
        }
        for (Index i = 0; i < M; i++)
            if (slack[i] < 0.0) return;
        for (std::size_t e = 0; e < m_Edges.size(); e++) {
            Index u = m_Edges[e].first, v = m_Edges[e].second;
            P = P + m_EdgePotPtr[e][m_Label[u] * m_NodeDim[v] + m_Label[v]];
        }
        if (P > m_BestPrimal) m_BestPrimal = P;
    }
};

}  // namespace plain
