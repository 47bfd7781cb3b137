// core.cpp: the extension module quorbel._core. The package checks and
// converts every argument (quorbel/_convert.py); this file hands the
// converted arrays to the library's solve loop with the GIL released and
// returns its result, and reads UAI files.
//
// While the loop runs, Python runs only for the user's callback and the
// progress lines (after every iteration), and otherwise at most every
// kPollSeconds to see whether Ctrl-C was pressed.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CMRFSolve.h"
#include "UaiModel.h"

namespace py = pybind11;

namespace {

using Label = unsigned char;
using Index = int;
using Value = double;
using Model = pelmor::MRFModel<Label, Index, Value>;
using Compact = pelmor::CompactModel<Label, Index, Value>;
using Options = pelmor::SolveOptions<Label, Index, Value>;
using Result = pelmor::SolveResult<Label, Index, Value>;
using Progress = pelmor::SolveProgress;

// Arrays exactly as the package converted them: C order, no conversion here.
template <typename T>
using Exact = py::array_t<T, py::array::c_style>;

constexpr double kPollSeconds = 0.05;

// ---------------------------------------------------------------------------
// Options: the package's option name -> the loop's field. Values arrive
// checked and converted (_convert.OPTIONS); a new option is one line here.

using Setter = void (*)(Options&, py::handle);

template <auto Field>
void assign(Options& opt, py::handle v) {
    using T = std::decay_t<decltype(opt.*Field)>;
    opt.*Field = v.cast<T>();
}
void sense(Options& opt, py::handle v) {
    opt.sense = v.cast<std::string>() == "min" ? pelmor::SolveSense::Min : pelmor::SolveSense::Max;
}
void method(Options& opt, py::handle v) {
    opt.method = v.cast<std::string>() == "subgradient" ? pelmor::SolveMethod::Subgradient
                                                         : pelmor::SolveMethod::Iterate;
}
void ignore(Options&, py::handle) {}  // handled by the hooks below

const std::pair<const char*, Setter> kOptions[] = {
    {"sense", sense},
    {"max_iter", assign<&Options::maxIter>},
    {"tol", assign<&Options::tol>},
    {"gap_stop", assign<&Options::stopOnGap>},
    {"gap_tol", assign<&Options::gapTol>},
    {"rel_gap_tol", assign<&Options::relGapTol>},
    {"time_limit", assign<&Options::timeLimit>},
    {"method", method},
    {"step_bias", assign<&Options::stepBias>},
    {"decode", assign<&Options::decode>},
    {"tighten", assign<&Options::tighten>},
    {"tighten_time", assign<&Options::tightenTime>},
    {"search_steps", assign<&Options::searchSteps>},
    {"search_time", assign<&Options::searchTime>},
    {"seed", assign<&Options::seed>},
    {"threads", assign<&Options::threads>},
    {"verbose", ignore},
};

Options toOptions(const py::dict& given) {
    Options opt;
    for (const auto& [key, value] : given) {
        const std::string name = key.cast<std::string>();
        bool known = false;
        for (const auto& [optName, set] : kOptions)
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

py::array_t<py::ssize_t> labelArray(const std::vector<Label>& labels) {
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
template <class TModel>
void fillCommon(TModel& m, const Exact<std::uint8_t>& dims, const Exact<std::int32_t>& edges,
                const Exact<double>& nodePot, const Exact<double>& W, const Exact<double>& b,
                const Exact<double>& lambdaMax) {
    const py::ssize_t n = dims.size();
    m.nodeDim.assign(dims.data(), dims.data() + n);
    std::int64_t nodeSum = 0;
    for (const Label d : m.nodeDim) nodeSum += d;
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

// One table for every edge, scaled per edge by weights (none: all 1).
Compact toCompact(const Exact<std::uint8_t>& dims, const Exact<std::int32_t>& edges,
                  const Exact<double>& nodePot, const Exact<double>& table,
                  const Exact<double>& weights, const Exact<double>& W, const Exact<double>& b,
                  const Exact<double>& lambdaMax) {
    Compact m;
    fillCommon(m, dims, edges, nodePot, W, b, lambdaMax);
    if (table.ndim() != 2) throw py::value_error("quorbel._core.solve_shared: table must be 2-D");
    const auto rows = table.shape(0), cols = table.shape(1);
    for (std::size_t e = 0; e < m.edges.size(); ++e)
        if (m.nodeDim[m.edges[e].first] != rows || m.nodeDim[m.edges[e].second] != cols)
            throw py::value_error("quorbel._core.solve_shared: edge " + std::to_string(e) +
                                  " does not have the table's shape");
    if (weights.size() != 0) requireSize(weights.size(), std::int64_t(m.edges.size()), "weights");
    m.terms.push_back(pelmor::CPairTerm<double>::Table(
        static_cast<int>(rows), static_cast<int>(cols),
        std::vector<double>(table.data(), table.data() + table.size())));
    m.weight.assign(weights.data(), weights.data() + weights.size());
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

py::dict toDict(const Result& r) {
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
template <class TModel>
py::dict run(const TModel& model, const Exact<double>& lambdaMax, const py::dict& options,
             py::object callback) {
    Options opt = toOptions(options);
    opt.lambdaMax.assign(lambdaMax.data(), lambdaMax.data() + lambdaMax.size());
    const bool verbose = options.contains("verbose") && options["verbose"].cast<bool>();
    // Only subgradient steps with constraints print ("Constraints i Lambda
    // v"); silencing swaps std::cout's buffer, which runs in other threads
    // must not race on when there is nothing to silence.
    opt.quiet = !verbose && opt.method == pelmor::SolveMethod::Subgradient && model.wCnt > 0;
    Hooks hooks(std::move(callback), verbose);
    opt.onIteration = [&hooks](const Progress& p) { hooks.onIteration(p); };
    opt.interrupted = [&hooks] { return hooks.interrupted(); };
    std::optional<Result> result;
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
    return run(toModel(dims, edges, nodePot, edgePot, W, b, lambdaMax), lambdaMax, options,
               std::move(callback));
}

py::dict solveShared(const Exact<std::uint8_t>& dims, const Exact<std::int32_t>& edges,
                     const Exact<double>& nodePot, const Exact<double>& table,
                     const Exact<double>& weights, const Exact<double>& W, const Exact<double>& b,
                     const Exact<double>& lambdaMax, const py::dict& options,
                     py::object callback) {
    Compact m = toCompact(dims, edges, nodePot, table, weights, W, b, lambdaMax);
    const bool costs = options.contains("sense") && options["sense"].cast<std::string>() == "min";
    pottsTable(m, costs);
    return run(m, lambdaMax, options, std::move(callback));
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
    m.def("solve_shared", &solveShared, py::arg("dims"), py::arg("edges"), py::arg("node_pot"),
          py::arg("table"), py::arg("weights"), py::arg("W"), py::arg("b"),
          py::arg("lambda_max"), py::arg("options"), py::arg("callback"));
    m.def("read_uai", &readUai, py::arg("path"), py::arg("evidence"));
}
