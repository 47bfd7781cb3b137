// UaiModel.h: reads a model in the UAI file format (plain or gzip), with
// optional evidence, into the tables that pelmor::CMRF takes. Needs zlib and
// nothing else; link ZLIB::ZLIB (or the CMake target quorbel_uai).
//
// File format (tokens separated by any whitespace):
//   MARKOV | BAYES
//   N                  number of variables
//   d_0 ... d_(N-1)    label counts, 1 to 255
//   F                  number of factors
//   F scopes           k v_1 ... v_k, with k = 0, 1 or 2 distinct variables
//   F tables           S e_0 ... e_(S-1), S the product of the scope's label
//                      counts, last variable of the scope changing fastest
//
// The model maximised is the sum of the natural logarithms of the entries:
//   value(x) = offset + sum_i nodePot[i][x_i] + sum_e edgePot[e][x_u][x_v]
//   nodePot  node i's block starts at d_0 + ... + d_(i-1); entry l is label l
//   edgePot  edge e = (u, v)'s block follows the blocks of the edges before
//            it; entry (a, b) is at a * d_v + b
//   offset   the logarithms of the arity-0 factors
// Several factors on one scope add up. A factor on (b, a) after one on (a, b)
// goes to the same edge, transposed; an edge is oriented as its first factor.
// An entry 0 becomes kLogZero, once per zero entry.
//
// Example: "MARKOV 2  2 3  2  1 0  2 0 1  2 0.5 1  6 1 1 1 1 1 0" gives
// nodeDim (2, 3), edges {(0, 1)}, nodePot (log 0.5, 0, 0, 0, 0),
// edgePot (0, 0, 0, 0, 0, kLogZero) and offset 0.
//
// Every refusal throws CUaiError with "FILE:LINE: " and what is wrong,
// naming the factor (counted from 0) where there is one.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorbel {

// Log of a zero entry. Finite, and far enough from the solver's -1e20
// sentinel that sums of many such entries stay finite, ordered and above it;
// far below any real score (a log of a positive double is above -745).
constexpr double kLogZero = -1e10;

class CUaiError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct UaiModel {
    int N = 0;
    std::vector<unsigned char> nodeDim;
    std::vector<std::pair<int, int>> edges;
    std::vector<double> nodePot;
    std::vector<double> edgePot;
    double offset = 0.0;
    std::string type;  // "MARKOV" or "BAYES"
    int factorCnt = 0;

    // value(x) above, summed in node order, then edge order, then the offset.
    double value(const std::vector<unsigned char>& x) const {
        if (x.size() != static_cast<std::size_t>(N))
            throw std::invalid_argument("UaiModel::value: labelling has " +
                                        std::to_string(x.size()) + " labels for " +
                                        std::to_string(N) + " variables");
        std::vector<std::size_t> start(N);
        std::size_t off = 0;
        double v = 0.0;
        for (int i = 0; i < N; ++i) {
            if (x[i] >= nodeDim[i])
                throw std::invalid_argument("UaiModel::value: label " + std::to_string(x[i]) +
                                            " of variable " + std::to_string(i) +
                                            " is out of range");
            start[i] = off;
            v += nodePot[off + x[i]];
            off += nodeDim[i];
        }
        off = 0;
        for (const auto& e : edges) {
            v += edgePot[off + std::size_t(x[e.first]) * nodeDim[e.second] + x[e.second]];
            off += std::size_t(nodeDim[e.first]) * nodeDim[e.second];
        }
        return v + offset;
    }
};

namespace detail {

// Whitespace-separated tokens of a plain or gzip file (zlib reads plain
// files unchanged), with the line each token starts on. Tokens are views
// into a large read buffer, so that reading a table allocates nothing.
class CTokenFile {
public:
    explicit CTokenFile(const std::string& path) : m_Path(path), m_Buf(new char[kBufSize]) {
        errno = 0;
        m_File = gzopen(path.c_str(), "rb");
        if (m_File == nullptr)
            throw CUaiError(path + ": cannot open: " +
                            (errno != 0 ? std::strerror(errno) : "out of memory"));
        gzbuffer(m_File, 1 << 17);
    }
    ~CTokenFile() { gzclose(m_File); }
    CTokenFile(const CTokenFile&) = delete;
    CTokenFile& operator=(const CTokenFile&) = delete;

    // The next token, valid until the next call; false at the end of the
    // file (line() then stays at the last token). The scans work on locals:
    // stores through `this` would otherwise reload the buffer, which a char
    // pointer may alias.
    bool next(std::string_view& tok) {
        const char* buf = m_Buf.get();
        std::size_t pos = m_Pos, len = m_Len;
        long line = m_Line;
        for (;;) {
            while (pos < len && isSpace(buf[pos])) line += buf[pos++] == '\n';
            if (pos < len) break;
            m_Pos = pos;
            if (!refill()) {
                m_Line = line;
                return false;
            }
            pos = m_Pos, len = m_Len;
        }
        m_Line = m_TokenLine = line;
        std::size_t end = pos;
        while (end < len && !isSpace(buf[end])) ++end;
        if (end == len || end - pos > kMaxToken) return longToken(pos, tok);
        tok = std::string_view(buf + pos, end - pos);
        m_Pos = end;
        return true;
    }
    bool next(std::string& tok) {
        std::string_view v;
        const bool got = next(v);
        tok.assign(v.data(), got ? v.size() : 0);
        return got;
    }

    long line() const { return m_TokenLine; }
    const std::string& path() const { return m_Path; }

    [[noreturn]] void fail(long line, const std::string& what) const {
        throw CUaiError(m_Path + ":" + std::to_string(line) + ": " + what);
    }

    // A token quoted for a message: control bytes escaped, long ones cut.
    static std::string printable(std::string_view tok) {
        std::string s;
        for (std::size_t i = 0; i < tok.size() && i < 40; ++i) {
            const unsigned char c = static_cast<unsigned char>(tok[i]);
            if (c >= 32 && c < 127) {
                s.push_back(static_cast<char>(c));
            } else {
                static const char hex[] = "0123456789abcdef";
                s += "\\x";
                s.push_back(hex[c >> 4]);
                s.push_back(hex[c & 15]);
            }
        }
        if (tok.size() > 40) s += "...";
        return s;
    }

private:
    static constexpr std::size_t kMaxToken = 256;
    static constexpr std::size_t kBufSize = 1 << 18;

    // ' ', or '\t' '\n' '\v' '\f' '\r' (9 to 13).
    static bool isSpace(char c) {
        return c == ' ' || static_cast<unsigned char>(c - '\t') <= 4;
    }

    // A token that reaches the end of the buffer (read more, and scan on)
    // or is too long.
    bool longToken(std::size_t pos, std::string_view& tok) {
        m_Pos = pos;
        std::size_t end = pos;
        for (;;) {
            while (end < m_Len && !isSpace(m_Buf[end]) && end - m_Pos <= kMaxToken) ++end;
            if (end - m_Pos > kMaxToken)
                fail(m_TokenLine, "token '" + printable(std::string(&m_Buf[m_Pos], kMaxToken)) +
                                      "...' is longer than " + std::to_string(kMaxToken) +
                                      " characters");
            if (end < m_Len) break;
            const std::size_t have = end - m_Pos;
            const bool more = refill();  // which may move the token to the front
            end = m_Pos + have;
            if (!more) break;
        }
        tok = std::string_view(&m_Buf[m_Pos], end - m_Pos);
        m_Pos = end;
        return true;
    }

    // Keeps the unread bytes, moved to the front, and appends what the file
    // gives; false once it gives nothing more.
    bool refill() {
        if (m_Eof) return false;
        std::memmove(m_Buf.get(), m_Buf.get() + m_Pos, m_Len - m_Pos);
        m_Len -= m_Pos;
        m_Pos = 0;
        const int n = gzread(m_File, m_Buf.get() + m_Len, static_cast<unsigned>(kBufSize - m_Len));
        // A cut gzip stream ends the data with Z_BUF_ERROR set, not with n < 0.
        int err = Z_OK;
        const char* msg = n <= 0 ? gzerror(m_File, &err) : nullptr;
        if (n < 0 || err != Z_OK)
            fail(m_Line, std::string("read error: ") + (msg != nullptr ? msg : "unknown"));
        if (n == 0) {
            m_Eof = true;
            return false;
        }
        m_Len += static_cast<std::size_t>(n);
        return true;
    }

    std::string m_Path;
    gzFile m_File = nullptr;
    std::unique_ptr<char[]> m_Buf;
    std::size_t m_Len = 0, m_Pos = 0;
    bool m_Eof = false;
    long m_Line = 1, m_TokenLine = 1;
};

// A whole token of decimal digits, at most `max`; refusals say what was wanted.
inline long long parseCount(const CTokenFile& in, std::string_view tok, long long max,
                            const std::string& what) {
    bool digits = !tok.empty() && tok.size() <= 18;
    for (char c : tok) digits = digits && c >= '0' && c <= '9';
    if (!digits) {
        const bool number = !tok.empty() && (tok[0] == '-' || tok[0] == '+' ||
                                             (tok[0] >= '0' && tok[0] <= '9'));
        in.fail(in.line(), what + " is '" + CTokenFile::printable(tok) + "', " +
                               (number && tok.size() <= 18 ? "not a non-negative whole number"
                                : number                   ? "too large"
                                                           : "not a number"));
    }
    long long v = 0;
    std::from_chars(tok.data(), tok.data() + tok.size(), v);
    if (v > max)
        in.fail(in.line(), what + " is " + std::string(tok) + ", above the limit " +
                               std::to_string(max));
    return v;
}

// A whole token that is a finite number, read as strtod reads it.
// from_chars is the fast path (it is correctly rounded, as strtod is); what
// it leaves (a leading '+' before a digit aside: hexadecimal numbers,
// values that underflow) goes to strtod.
inline bool parseReal(std::string_view tok, double& v) {
    if (tok.empty()) return false;
    const char* b = tok.data();
    const char* e = b + tok.size();
    // Clinger's fast path for plain decimals: with at most 15 digits the
    // digits are an exact double m, 10^k is exact for k <= 22, and one
    // division rounds m / 10^k correctly, as strtod does.
    static const double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    std::uint64_t m = 0;
    int digits = 0, frac = -1;
    const char* p = b;
    for (; p < e && digits <= 15; ++p) {
        const unsigned d = static_cast<unsigned char>(*p) - unsigned('0');
        if (d <= 9) {
            m = m * 10 + d;
            ++digits;
            frac += frac >= 0;
        } else if (*p == '.' && frac < 0) {
            frac = 0;
        } else {
            break;
        }
    }
    if (p == e && digits > 0 && digits <= 15) {
        v = static_cast<double>(m) / kPow10[frac < 0 ? 0 : frac];
        return true;
    }
    if (*b == '+' && e - b > 1 && b[1] != '-' && b[1] != '+') ++b;
    const std::from_chars_result r = std::from_chars(b, e, v);
    if (r.ptr == e && r.ec == std::errc()) return std::isfinite(v);
    const std::string s(tok);
    char* end = nullptr;
    errno = 0;
    v = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() && std::isfinite(v);
}

inline std::string_view need(CTokenFile& in, std::string_view& tok, const std::string& what) {
    if (!in.next(tok)) in.fail(in.line(), "file ends early: expected " + what);
    return tok;
}
inline const std::string& need(CTokenFile& in, std::string& tok, const std::string& what) {
    if (!in.next(tok)) in.fail(in.line(), "file ends early: expected " + what);
    return tok;
}

struct Scope {
    int arity, a, b;
    int edge;       // arity 2: index into m.edges
    bool reversed;  // arity 2: the edge is (b, a)
};

[[noreturn]] inline void badEntry(CTokenFile& in, bool got, std::string_view tok,
                                  const std::string& fn, long long j, long long size) {
    const std::string what = fn + ": entry " + std::to_string(j);
    if (!got) in.fail(in.line(), "file ends early: expected " + what + " of " + std::to_string(size));
    double p;
    if (!parseReal(tok, p))
        in.fail(in.line(), what + " is '" + CTokenFile::printable(tok) + "', not a finite number");
    in.fail(in.line(), what + " is " + std::string(tok) + ", negative");
}

// One factor's table entry j: a finite, non-negative number; its logarithm.
inline double logEntry(CTokenFile& in, const std::string& fn, long long j, long long size) {
    std::string_view tok;
    double p;
    const bool got = in.next(tok);
    if (!got || !parseReal(tok, p) || p < 0.0) badEntry(in, got, tok, fn, j, size);
    return p == 0.0 ? kLogZero : std::log(p);
}

// The factor tables, added straight into the model's node and edge tables
// (edgeSum values, allocated here once): nothing is held twice.
inline void readTables(CTokenFile& in, UaiModel& m, const std::vector<Scope>& scopes,
                       const std::vector<std::size_t>& start, std::size_t edgeSum) {
    std::vector<std::size_t> edgeStart(m.edges.size());
    std::size_t off = 0;
    for (std::size_t e = 0; e < m.edges.size(); ++e) {
        edgeStart[e] = off;
        off += std::size_t(m.nodeDim[m.edges[e].first]) * m.nodeDim[m.edges[e].second];
    }
    // Reserved (address space only) and filled as the tables come, so that
    // a file claiming huge tables costs memory only as far as it goes.
    m.edgePot.reserve(edgeSum);
    std::string_view tok;
    for (int f = 0; f < m.factorCnt; ++f) {
        const Scope& s = scopes[f];
        const std::string fn = "factor " + std::to_string(f);
        const int da = s.arity >= 1 ? m.nodeDim[s.a] : 1;
        const int db = s.arity == 2 ? m.nodeDim[s.b] : 1;
        const long long size = static_cast<long long>(da) * db;
        const long long cnt = parseCount(in, need(in, tok, "the table size of " + fn),
                                         LLONG_MAX / 2, fn + ": the table size");
        if (cnt != size)
            in.fail(in.line(), fn + ": the table has " + std::to_string(cnt) +
                                   " entries; its scope needs " + std::to_string(size));
        if (s.arity == 0) {
            m.offset += logEntry(in, fn, 0, size);
        } else if (s.arity == 1) {
            double* t = m.nodePot.data() + start[s.a];
            for (long long j = 0; j < size; ++j) t[j] += logEntry(in, fn, j, size);
        } else {
            const std::size_t end = edgeStart[s.edge] + static_cast<std::size_t>(size);
            if (m.edgePot.size() < end) m.edgePot.resize(end, 0.0);
            double* t = m.edgePot.data() + edgeStart[s.edge];
            for (long long i = 0, j = 0; i < da; ++i)  // labels of a, then of b
                for (long long k = 0; k < db; ++k, ++j)
                    t[s.reversed ? k * da + i : j] += logEntry(in, fn, j, size);
        }
    }
}

// An evidence file's token and its line.
using EvidenceToken = std::pair<std::string, long>;

// Every token of an evidence file with its line; refuses more numbers
// than n variables can take.
inline std::vector<EvidenceToken> readEvidenceTokens(CTokenFile& in, int n) {
    std::vector<EvidenceToken> toks;
    std::string tok;
    while (in.next(tok)) {
        if (toks.size() > 2 * static_cast<std::size_t>(n) + 2)
            in.fail(in.line(), "evidence: more numbers than " + std::to_string(n) +
                                   " variables can take");
        toks.emplace_back(tok, in.line());
    }
    return toks;
}

// Token i as a count (0..INT_MAX); `what` names it in the refusal.
inline long long evidenceCount(const CTokenFile& in, const std::vector<EvidenceToken>& toks,
                               std::size_t i, const std::string& what) {
    bool digits = !toks[i].first.empty() && toks[i].first.size() <= 10;
    for (char c : toks[i].first) digits = digits && c >= '0' && c <= '9';
    const long long v = digits ? std::strtoll(toks[i].first.c_str(), nullptr, 10) : -1;
    if (v < 0 || v > INT_MAX)
        in.fail(toks[i].second, "evidence: " + what + " is '" + CTokenFile::printable(toks[i].first) +
                                    "', not a non-negative whole number");
    return v;
}

// Which of the two forms the (non-empty) tokens have: the first pair's
// token and the number of pairs.
inline void evidenceForm(const CTokenFile& in, const std::vector<EvidenceToken>& toks,
                         std::size_t& first, std::size_t& n) {
    const std::size_t T = toks.size();
    const long long t0 = evidenceCount(in, toks, 0, "the count");
    if (T == 1 + 2 * static_cast<std::size_t>(t0)) {
        first = 1;
        n = static_cast<std::size_t>(t0);
    } else if (t0 == 1 && T >= 2 &&
               T == 2 + 2 * static_cast<std::size_t>(evidenceCount(in, toks, 1, "the count"))) {
        first = 2;
        n = static_cast<std::size_t>(evidenceCount(in, toks, 1, "the count"));
    } else {
        in.fail(toks[T - 1].second,
                "evidence: " + std::to_string(T) + " numbers fit neither 'n v1 x1 ... vn xn' "
                "nor '1 n v1 x1 ... vn xn' (one sample)");
    }
}

// The n pairs from token first on: each variable (once) keeps only its
// label's entry.
inline void fixEvidencePairs(const CTokenFile& in, UaiModel& m,
                             const std::vector<EvidenceToken>& toks, std::size_t first,
                             std::size_t n) {
    std::vector<std::size_t> start(m.N);
    std::size_t off = 0;
    for (int i = 0; i < m.N; ++i) {
        start[i] = off;
        off += m.nodeDim[i];
    }
    std::vector<bool> seen(m.N, false);
    for (std::size_t p = 0; p < n; ++p) {
        const std::size_t iv = first + 2 * p, ix = iv + 1;
        const long long v = evidenceCount(in, toks, iv, "variable of pair " + std::to_string(p));
        if (v >= m.N)
            in.fail(toks[iv].second, "evidence: variable " + std::to_string(v) +
                                         " is out of range (the model has " +
                                         std::to_string(m.N) + " variables)");
        if (seen[v])
            in.fail(toks[iv].second, "evidence: variable " + std::to_string(v) + " is given twice");
        seen[v] = true;
        const long long x = evidenceCount(in, toks, ix, "label of variable " + std::to_string(v));
        if (x >= m.nodeDim[v])
            in.fail(toks[ix].second, "evidence: label " + std::to_string(x) + " of variable " +
                                         std::to_string(v) + " is out of range (0.." +
                                         std::to_string(m.nodeDim[v] - 1) + ")");
        for (int k = 0; k < m.nodeDim[v]; ++k)
            if (k != x) m.nodePot[start[v] + k] = kLogZero;
    }
}

}  // namespace detail

// Fixes each variable named in a UAI evidence file to its label: the node
// table keeps the entry of that label and holds kLogZero for every other
// one, so value() stays the log-value of the whole assignment. Accepts
// "n v_1 x_1 ... v_n x_n" and the one-sample form "1 n v_1 x_1 ...";
// an empty file fixes nothing.
inline void applyEvidence(UaiModel& m, const std::string& path) {
    detail::CTokenFile in(path);
    const std::vector<detail::EvidenceToken> toks = detail::readEvidenceTokens(in, m.N);
    if (toks.empty()) return;
    std::size_t first = 0, n = 0;
    detail::evidenceForm(in, toks, first, n);
    detail::fixEvidencePairs(in, m, toks, first, n);
}

namespace detail {

// The header: the type, the number of variables and their label counts;
// sizes the node table (zeros) and sets start, each variable's offset in it.
inline void readVariables(CTokenFile& in, UaiModel& m, std::vector<std::size_t>& start) {
    constexpr long long kMax32 = INT_MAX;
    std::string tok;
    need(in, tok, "MARKOV or BAYES");
    if (tok != "MARKOV" && tok != "BAYES")
        in.fail(in.line(), "expected MARKOV or BAYES, found '" + CTokenFile::printable(tok) + "'");
    m.type = tok;

    m.N = static_cast<int>(parseCount(in, need(in, tok, "the number of variables"), kMax32,
                                      "the number of variables"));
    long long nodeSum = 0;
    for (int i = 0; i < m.N; ++i) {
        const std::string what = "the label count of variable " + std::to_string(i);
        const long long d = parseCount(in, need(in, tok, what), LLONG_MAX / 2, what);
        if (d < 1 || d > 255)
            in.fail(in.line(), "variable " + std::to_string(i) + " has " + std::to_string(d) +
                                   " labels; 1 to 255 are supported");
        m.nodeDim.push_back(static_cast<unsigned char>(d));
        start.push_back(static_cast<std::size_t>(nodeSum));
        nodeSum += d;
    }
    if (nodeSum > kMax32)
        in.fail(in.line(), "the node tables would hold more than 2147483647 values");
    m.nodePot.assign(static_cast<std::size_t>(nodeSum), 0.0);
}

// The scope of factor f. A pair of variables not seen before becomes a new
// edge of m (edgeOf maps the pair to its edge; edgeSum counts the edge
// tables' values).
inline Scope readScope(CTokenFile& in, UaiModel& m, int f,
                       std::unordered_map<std::uint64_t, int>& edgeOf, long long& edgeSum) {
    constexpr long long kMax32 = INT_MAX;
    std::string tok;
    const std::string fn = "factor " + std::to_string(f);
    const long long k =
        parseCount(in, need(in, tok, "the scope of " + fn), kMax32, fn + ": the arity");
    if (k > 2)
        in.fail(in.line(), fn + " has " + std::to_string(k) +
                               " variables; only factors of 0, 1 or 2 variables are supported");
    Scope s{static_cast<int>(k), -1, -1, -1, false};
    for (int j = 0; j < s.arity; ++j) {
        const std::string what = fn + ": scope variable " + std::to_string(j);
        const long long v = parseCount(in, need(in, tok, what), LLONG_MAX / 2, what);
        if (v >= m.N)
            in.fail(in.line(), fn + ": variable " + std::to_string(v) +
                                   " is out of range (the model has " + std::to_string(m.N) +
                                   " variables)");
        if (j == 0) s.a = static_cast<int>(v);
        else if (v == s.a)
            in.fail(in.line(), fn + ": the scope names variable " + std::to_string(v) + " twice");
        else s.b = static_cast<int>(v);
    }
    if (s.arity == 2) {
        const std::uint64_t lo = std::min(s.a, s.b), hi = std::max(s.a, s.b);
        const auto found = edgeOf.emplace((lo << 32) | hi, static_cast<int>(m.edges.size()));
        s.edge = found.first->second;
        if (found.second) {
            m.edges.emplace_back(s.a, s.b);
            edgeSum += static_cast<long long>(m.nodeDim[s.a]) * m.nodeDim[s.b];
            if (edgeSum > kMax32)
                in.fail(in.line(), fn + ": the edge tables would hold more than 2147483647 values");
        }
        s.reversed = m.edges[s.edge].first != s.a;
    }
    return s;
}

}  // namespace detail

// Reads MODEL (plain or gzip); then the evidence file, if a path is given.
inline UaiModel readUai(const std::string& path, const std::string& evidencePath = std::string()) {
    detail::CTokenFile in(path);
    UaiModel m;
    std::string tok;
    std::vector<std::size_t> start;
    detail::readVariables(in, m, start);

    m.factorCnt = static_cast<int>(detail::parseCount(
        in, detail::need(in, tok, "the number of factors"), INT_MAX, "the number of factors"));
    std::vector<detail::Scope> scopes;
    std::unordered_map<std::uint64_t, int> edgeOf;
    long long edgeSum = 0;
    for (int f = 0; f < m.factorCnt; ++f)
        scopes.push_back(detail::readScope(in, m, f, edgeOf, edgeSum));

    detail::readTables(in, m, scopes, start, static_cast<std::size_t>(edgeSum));
    if (in.next(tok))
        in.fail(in.line(), "unexpected '" + detail::CTokenFile::printable(tok) +
                               "' after the last factor table");
    m.edgePot.resize(static_cast<std::size_t>(edgeSum), 0.0);  // edges without a table

    if (!evidencePath.empty()) applyEvidence(m, evidencePath);
    return m;
}

}  // namespace quorbel
