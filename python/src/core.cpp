// core.cpp: the extension module quorbel._core. The package checks and
// converts every argument (quorbel/_convert.py, which asks check_pairwise
// for the rules the compact forms share with the other front ends); this
// file hands the converted arrays to the library's solve loop with the GIL
// released and returns its result, and reads UAI files.
//
// While the loop runs, Python runs only for the user's callback and the
// progress lines (after every iteration), and otherwise at most every
// kPollSeconds to see whether Ctrl-C was pressed.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CMRFPairForms.h"
#include "CMRFSolve.h"
#include "UaiModel.h"

namespace py = pybind11;

namespace {

using Label = unsigned char;
using Index = int;
using Value = double;
using Model = pelmor::MRFModel<Label, Index, Value>;
// The compact forms take up to 65535 labels.
using WideLabel = std::uint16_t;
using Compact = pelmor::CompactModel<WideLabel, Index, Value>;
using Options = pelmor::SolveOptions<Label, Index, Value>;
using CompactOptions = pelmor::SolveOptions<WideLabel, Index, Value>;
using Result = pelmor::SolveResult<Label, Index, Value>;
using CompactResult = pelmor::SolveResult<WideLabel, Index, Value>;
using pelmor::PairForm;
using Progress = pelmor::SolveProgress;

// Arrays exactly as the package converted them: C order, no conversion here.
template <typename T>
using Exact = py::array_t<T, py::array::c_style>;

constexpr double kPollSeconds = 0.05;

// ---------------------------------------------------------------------------
// Options: the package's option name -> the loop's field. Values arrive
// checked and converted (_convert.OPTIONS); a new option is one line here.

// The options of either label width.
template <class TOptions>
struct OptionTable {
    using Setter = void (*)(TOptions&, py::handle);

    template <auto Field>
    static void assign(TOptions& opt, py::handle v) {
        using T = std::decay_t<decltype(opt.*Field)>;
        opt.*Field = v.cast<T>();
    }
    static void sense(TOptions& opt, py::handle v) {
        opt.sense = v.cast<std::string>() == "min" ? pelmor::SolveSense::Min : pelmor::SolveSense::Max;
    }
    static void method(TOptions& opt, py::handle v) {
        opt.method = v.cast<std::string>() == "subgradient" ? pelmor::SolveMethod::Subgradient
                                                             : pelmor::SolveMethod::Iterate;
    }
    static void ignore(TOptions&, py::handle) {}  // handled by the hooks below

    static constexpr std::pair<const char*, Setter> kOptions[] = {
        {"sense", sense},
        {"max_iter", assign<&TOptions::maxIter>},
        {"tol", assign<&TOptions::tol>},
        {"gap_stop", assign<&TOptions::stopOnGap>},
        {"gap_tol", assign<&TOptions::gapTol>},
        {"rel_gap_tol", assign<&TOptions::relGapTol>},
        {"time_limit", assign<&TOptions::timeLimit>},
        {"method", method},
        {"step_bias", assign<&TOptions::stepBias>},
        {"decode", assign<&TOptions::decode>},
        {"tighten", assign<&TOptions::tighten>},
        {"tighten_time", assign<&TOptions::tightenTime>},
        {"search_steps", assign<&TOptions::searchSteps>},
        {"search_time", assign<&TOptions::searchTime>},
        {"seed", assign<&TOptions::seed>},
        {"threads", assign<&TOptions::threads>},
        {"verbose", ignore},
    };
};

template <class TOptions>
TOptions toOptions(const py::dict& given) {
    TOptions opt;
    for (const auto& [key, value] : given) {
        const std::string name = py::cast<std::string>(key);
        bool known = false;
        for (const auto& [optName, set] : OptionTable<TOptions>::kOptions)
            if (name == optName) {
                set(opt, value);
                known = true;
            }
        if (!known) throw py::value_error("quorbel._core.solve: unknown option '" + name + "'");
    }
    return opt;
}

// ---------------------------------------------------------------------------
// Python during the run

// The loop's onIteration and interrupted: the callback, the progress lines
// and Ctrl-C. An exception raised in Python (KeyboardInterrupt, or the
// callback's own) stops the loop and is raised again once it has returned.
// interrupted is also asked between the rounds of the tightening stage,
// where no iteration ends, so it looks for Ctrl-C itself.
class Hooks {
public:
    Hooks(py::object callback, bool verbose) : m_Callback(std::move(callback)), m_Verbose(verbose) {}

    void onIteration(const Progress& p) {
        if (m_Callback.is_none() && !m_Verbose) return;
        py::gil_scoped_acquire gil;
        try {
            if (m_Verbose) {
                std::ostringstream line;
                pelmor::WriteProgressLine(line, p);
                py::module_::import("sys").attr("stdout").attr("write")(line.str());
            }
            checkSignals();
            if (m_Callback.is_none()) return;
            const py::object r = m_Callback(p.iteration, p.primal, p.dual);
            if (!r.is_none() && !py::bool_(r)) m_Stop = true;
        } catch (py::error_already_set& e) {
            fail(std::move(e));
        }
    }

    bool interrupted() {
        if (m_Stop) return true;
        const auto now = std::chrono::steady_clock::now();
        if (std::chrono::duration<double>(now - m_LastPoll).count() < kPollSeconds) return false;
        py::gil_scoped_acquire gil;
        try {
            checkSignals();
        } catch (py::error_already_set& e) {
            fail(std::move(e));
        }
        return m_Stop;
    }

    // With the GIL held, after the loop.
    void raisePending() {
        if (!m_Error) return;
        py::error_already_set e = std::move(*m_Error);
        m_Error.reset();
        throw e;
    }

private:
    void checkSignals() {
        m_LastPoll = std::chrono::steady_clock::now();
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }

    void fail(py::error_already_set e) {
        m_Error = std::move(e);
        m_Stop = true;
    }

    py::object m_Callback;
    bool m_Verbose;
    bool m_Stop = false;
    std::chrono::steady_clock::time_point m_LastPoll = std::chrono::steady_clock::now();
    std::optional<py::error_already_set> m_Error;
};

// ---------------------------------------------------------------------------
// Conversions

template <typename T>
py::array_t<T> toArray(const std::vector<T>& v) {
    py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(T));
    return a;
}

template <typename TLabel>
py::array_t<py::ssize_t> labelArray(const std::vector<TLabel>& labels) {
    py::array_t<py::ssize_t> a(static_cast<py::ssize_t>(labels.size()));
    auto out = a.mutable_unchecked<1>();
    for (std::size_t i = 0; i < labels.size(); ++i) out(i) = labels[i];
    return a;
}

// The sizes the arrays must have for the model; the package's checks make
// them so, this only keeps a direct call from reading past a buffer.
void requireSize(py::ssize_t have, std::int64_t need, const char* name) {
    if (have != need)
        throw py::value_error(std::string("quorbel._core.solve: ") + name + " has " +
                              std::to_string(have) + " values; the model needs " +
                              std::to_string(need));
}

// What both model forms share: label counts, edges, node table, rows.
template <class TModel, typename TDim>
void fillCommon(TModel& m, const Exact<TDim>& dims, const Exact<std::int32_t>& edges,
                const Exact<double>& nodePot, const Exact<double>& W, const Exact<double>& b,
                const Exact<double>& lambdaMax) {
    const py::ssize_t n = dims.size();
    m.nodeDim.assign(dims.data(), dims.data() + n);
    std::int64_t nodeSum = 0;
    for (const auto d : m.nodeDim) nodeSum += d;
    requireSize(edges.size() % 2, 0, "edges (pairs)");
    const std::int32_t* e = edges.data();
    for (py::ssize_t k = 0; k < edges.size() / 2; ++k) {
        if (e[2 * k] < 0 || e[2 * k] >= n || e[2 * k + 1] < 0 || e[2 * k + 1] >= n)
            throw py::value_error("quorbel._core.solve: edge " + std::to_string(k) +
                                  " is out of range");
        m.edges.emplace_back(e[2 * k], e[2 * k + 1]);
    }
    requireSize(nodePot.size(), nodeSum, "the node table");
    const py::ssize_t rows = b.size();
    requireSize(W.size(), std::int64_t(rows) * n, "W");
    if (lambdaMax.size() != 0) requireSize(lambdaMax.size(), rows, "lambda_max");
    m.nodeCnt = static_cast<Index>(n);
    m.nodePot = nodePot.data();
    m.wCnt = static_cast<Index>(rows);
    m.W = W.data();
    m.b = b.data();
}

Model toModel(const Exact<std::uint8_t>& dims, const Exact<std::int32_t>& edges,
              const Exact<double>& nodePot, const Exact<double>& edgePot,
              const Exact<double>& W, const Exact<double>& b, const Exact<double>& lambdaMax) {
    Model m;
    fillCommon(m, dims, edges, nodePot, W, b, lambdaMax);
    std::int64_t edgeSum = 0;
    for (const auto& [u, v] : m.edges) edgeSum += std::int64_t(m.nodeDim[u]) * m.nodeDim[v];
    requireSize(edgePot.size(), edgeSum, "the edge table");
    m.edgePot = edgePot.data();
    return m;
}

// ---------------------------------------------------------------------------
// Compact forms: one table for every edge ("shared"), or a parametric term
// ("potts", "linear", "quadratic"), scaled per edge by weights (none: 1).

PairForm pairForm(const std::string& name) {
    for (int f = 0; f < pelmor::kPairForms; ++f)
        if (name == pelmor::kPairFormNames[f]) return static_cast<PairForm>(f);
    throw py::value_error("quorbel._core: unknown pairwise form '" + name + "'");
}

std::string pyRepr(double v) { return py::repr(py::float_(v)).cast<std::string>(); }

// truncation: None (no cap) or a number, already a float.
void refuseTruncation(PairForm form, const py::object& truncation) {
    if (truncation.is_none()) return;
    const double cap = truncation.cast<double>();
    switch (pelmor::CheckTruncation(form, cap)) {
        case pelmor::TruncationFault::None: return;
        case pelmor::TruncationFault::OutOfRange:
            throw py::value_error("truncation = " + pyRepr(cap) +
                                  " must be 0 or more (None or inf: no truncation)");
        case pelmor::TruncationFault::NotDistance:
            throw py::value_error(
                std::string("truncation caps the distance of pairwise='linear' or "
                            "'quadratic'; ") +
                (form == PairForm::Potts ? "pairwise='potts' has none"
                                         : "pairwise holds tables, which have none"));
    }
}

// The term of a compact form; `table` (2-D) for "shared" only.
pelmor::CPairTerm<double> formTerm(PairForm form, const py::object& truncation,
                                   const Exact<double>& table, std::int64_t maxLabels) {
    if (form != PairForm::Shared) {
        const double cap = truncation.is_none() ? HUGE_VAL : truncation.cast<double>();
        return pelmor::FormTerm<double>(form, cap, maxLabels);
    }
    if (table.ndim() != 2) throw py::value_error("quorbel._core: the shared table must be 2-D");
    return pelmor::CPairTerm<double>::Table(
        static_cast<int>(table.shape(0)), static_cast<int>(table.shape(1)),
        std::vector<double>(table.data(), table.data() + table.size()));
}

// Weights whose products with the term's largest value pass the solver's
// infinity: the sweep would compute with infinities.
void refuseWeightsBeyond(const pelmor::CPairTerm<double>& term, const std::vector<double>& w) {
    const pelmor::TermExtent extent = pelmor::LargestValue(term);
    const std::int64_t e = pelmor::FirstWeightBeyond(w, extent);
    if (e < 0) return;
    std::string value = "the term's value " + pyRepr(extent.value);
    if (term.kind == pelmor::PairKind::Table)
        value = "pairwise[" + std::to_string(extent.entry / term.cols) + ", " +
                std::to_string(extent.entry % term.cols) + "]";
    throw py::value_error("weights[" + std::to_string(e) + "] * " + value + " = " +
                          pyRepr(w[std::size_t(e)] * extent.value) +
                          " lies beyond +-1e20, the solver's infinity");
}

std::vector<double> weightVector(const Exact<double>& weights) {
    return std::vector<double>(weights.data(), weights.data() + weights.size());
}

// The rules a compact form's truncation and weights share with the other
// front ends, refused in the package's names before anything is built.
// form "table" (a table per edge) takes no truncation.
void checkPairwise(const std::string& name, const py::object& truncation,
                   const Exact<double>& table, const Exact<double>& weights,
                   std::int64_t maxLabels) {
    const PairForm form = pairForm(name);
    refuseTruncation(form, truncation);
    if (form != PairForm::Table)
        refuseWeightsBeyond(formTerm(form, truncation, table, maxLabels), weightVector(weights));
}

Compact toCompact(const Exact<std::uint16_t>& dims, const Exact<std::int32_t>& edges,
                  const Exact<double>& nodePot, PairForm form, const py::object& truncation,
                  const Exact<double>& table, const Exact<double>& weights,
                  const Exact<double>& W, const Exact<double>& b, const Exact<double>& lambdaMax) {
    Compact m;
    fillCommon(m, dims, edges, nodePot, W, b, lambdaMax);
    if (weights.size() != 0) requireSize(weights.size(), std::int64_t(m.edges.size()), "weights");
    std::int64_t most = 1;
    for (const WideLabel d : m.nodeDim) most = std::max<std::int64_t>(most, d);
    m.terms.push_back(formTerm(form, truncation, table, most));
    const auto& t = m.terms[0];
    for (std::size_t e = 0; e < m.edges.size() && form == PairForm::Shared; ++e)
        if (m.nodeDim[m.edges[e].first] != t.rows || m.nodeDim[m.edges[e].second] != t.cols)
            throw py::value_error("quorbel._core.solve_compact: edge " + std::to_string(e) +
                                  " does not have the table's shape");
    m.weight = weightVector(weights);
    return m;
}

// A Potts table (0 on the diagonal, one value elsewhere) as a Potts term
// with the same values: O(d) per edge instead of O(d^2).
void pottsTable(Compact& m, bool costs) {
    pelmor::CSharedTables<Index, double> t;
    t.terms = std::move(m.terms);
    t.edgeTerm.assign(m.edges.size(), 0);
    t.weight = m.weight.empty() ? std::vector<double>(m.edges.size(), 1.0) : std::move(m.weight);
    pelmor::PottsTerms(t, costs);
    m.terms = std::move(t.terms);
    m.weight = std::move(t.weight);
}

template <class TResult>
py::dict toDict(const TResult& r) {
    py::dict d;
    d["labels"] = labelArray(r.labels);
    d["primal"] = r.primal;
    d["dual"] = r.dual;
    d["gap"] = r.gap;
    d["iterations"] = r.iterations;
    d["time"] = r.seconds;
    d["stop_reason"] = pelmor::StopReasonName(r.stop);
    d["feasible"] = r.feasible;
    d["tightened"] = r.tightened;
    d["lambda"] = toArray(r.lambda);
    d["history_primal"] = toArray(r.history.primal);
    d["history_dual"] = toArray(r.history.dual);
    d["history_time"] = toArray(r.history.time);
    return d;
}

// The loop on either model form, with the GIL released while it runs.
template <class TOptions, class TModel>
py::dict run(const TModel& model, const Exact<double>& lambdaMax, const py::dict& options,
             py::object callback) {
    TOptions opt = toOptions<TOptions>(options);
    opt.lambdaMax.assign(lambdaMax.data(), lambdaMax.data() + lambdaMax.size());
    const bool verbose = options.contains("verbose") && options["verbose"].cast<bool>();
    // Only subgradient steps with constraints print ("Constraints i Lambda
    // v"); silencing swaps std::cout's buffer, which runs in other threads
    // must not race on when there is nothing to silence.
    opt.quiet = !verbose && opt.method == pelmor::SolveMethod::Subgradient && model.wCnt > 0;
    Hooks hooks(std::move(callback), verbose);
    opt.onIteration = [&hooks](const Progress& p) { hooks.onIteration(p); };
    opt.interrupted = [&hooks] { return hooks.interrupted(); };
    std::optional<decltype(pelmor::Solve(model, opt))> result;
    {
        // The arrays stay alive and unchanged: the caller holds them, and
        // the solver copies them before the first iteration.
        py::gil_scoped_release release;
        result.emplace(pelmor::Solve(model, opt));
    }
    hooks.raisePending();
    return toDict(*result);
}

py::dict solve(const Exact<std::uint8_t>& dims, const Exact<std::int32_t>& edges,
               const Exact<double>& nodePot, const Exact<double>& edgePot,
               const Exact<double>& W, const Exact<double>& b, const Exact<double>& lambdaMax,
               const py::dict& options, py::object callback) {
    return run<Options>(toModel(dims, edges, nodePot, edgePot, W, b, lambdaMax), lambdaMax,
                        options, std::move(callback));
}

py::dict solveCompact(const Exact<std::uint16_t>& dims, const Exact<std::int32_t>& edges,
                      const Exact<double>& nodePot, const std::string& name,
                      const py::object& truncation, const Exact<double>& table,
                      const Exact<double>& weights, const Exact<double>& W,
                      const Exact<double>& b, const Exact<double>& lambdaMax,
                      const py::dict& options, py::object callback) {
    const PairForm form = pairForm(name);
    if (form == PairForm::Table)
        throw py::value_error("quorbel._core.solve_compact: 'table' is no compact form");
    Compact m = toCompact(dims, edges, nodePot, form, truncation, table, weights, W, b, lambdaMax);
    const bool costs = options.contains("sense") && options["sense"].cast<std::string>() == "min";
    if (form == PairForm::Shared) pottsTable(m, costs);
    return run<CompactOptions>(m, lambdaMax, options, std::move(callback));
}

// The file's tables, flat, as the solver takes them; quorbel.read_uai shapes them.
py::tuple readUai(const std::string& path, const std::string& evidence) {
    quorbel::UaiModel m;
    {
        py::gil_scoped_release release;
        m = quorbel::readUai(path, evidence);
    }
    std::vector<std::int32_t> edges;
    edges.reserve(2 * m.edges.size());
    for (const auto& [u, v] : m.edges) {
        edges.push_back(u);
        edges.push_back(v);
    }
    return py::make_tuple(toArray(m.nodeDim), toArray(edges), toArray(m.nodePot),
                          toArray(m.edgePot), m.offset);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "The compiled part of quorbel; use the functions of the quorbel package.";
    // The defaults solve's help states.
    m.attr("GAP_TOL") = Options::kGapTol;
    m.attr("REL_GAP_TOL") = Options::kRelGapTol;
    m.attr("SEARCH_SECONDS") = Options::kSearchSeconds;
    m.attr("SEARCH_STEPS_PER_NODE") = Options::kSearchStepsPerNode;
    py::register_exception<quorbel::CUaiError>(m, "UaiError", PyExc_ValueError);
    m.def("solve", &solve, py::arg("dims"), py::arg("edges"), py::arg("node_pot"),
          py::arg("edge_pot"), py::arg("W"), py::arg("b"), py::arg("lambda_max"),
          py::arg("options"), py::arg("callback"));
    m.def("solve_compact", &solveCompact, py::arg("dims"), py::arg("edges"),
          py::arg("node_pot"), py::arg("form"), py::arg("truncation"), py::arg("table"),
          py::arg("weights"), py::arg("W"), py::arg("b"), py::arg("lambda_max"),
          py::arg("options"), py::arg("callback"));
    m.def("check_pairwise", &checkPairwise, py::arg("form"), py::arg("truncation"),
          py::arg("table"), py::arg("weights"), py::arg("max_labels"));
    m.def("read_uai", &readUai, py::arg("path"), py::arg("evidence"));
}
