// Reader tests: refusals with their messages, a worked conversion, evidence,
// constraints files, random round trips (plain and gzip) and the real files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "CMRF.h"
#include "CliTestUtil.h"
#include "ConstraintsFile.h"
#include "UaiModel.h"

namespace {

using namespace clitest;
using quorbel::kLogZero;
using Solver = pelmor::CMRF<unsigned char, int, double>;

// One item per line, so that every refusal has a known line number.
const std::vector<std::string> kBase = {
    "MARKOV",       // 1
    "3",            // 2
    "2 2 3",        // 3
    "3",            // 4
    "1 0",          // 5
    "2 0 1",        // 6
    "2 1 2",        // 7
    "2",            // 8
    "0.5 1",        // 9
    "4",            // 10
    "1 2 3 4",      // 11
    "6",            // 12
    "1 1 1 1 1 1",  // 13
};
// Compared by content, since withLine tests a std::string against it, so a row may use it alone or
// as the tail of a longer replacement text.
const char* const kCut = "<cut>";  // the file ends before this line

std::string withLine(int line, const std::string& text) {
    std::string s;
    for (int i = 1; i <= static_cast<int>(kBase.size()); ++i) {
        // Stops only when the whole replacement is the marker. A text that merely contains it,
        // such as five table entries followed by the marker, goes in like any other line, and the
        // caller has to cut there.
        if (i == line && text == kCut) break;
        s += (i == line ? text : kBase[i - 1]) + "\n";
    }
    return s;
}

// Turns a reader call into a string that can be compared. Only CUaiError is caught, so any other
// exception leaves f and fails the test. A call that returns gives "(accepted)", which no expected
// message equals, so a wrongly accepted file shows up as a plain mismatch.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const quorbel::CUaiError& e) {
        return e.what();
    }
    return "(accepted)";
}

struct BadModel {
    const char* name;
    int line;
    std::string text;
    std::string message;  // after the file name
};

// Each row breaks one thing and leaves the rest of kBase valid, so the expected message can only
// come from that change. Rows that alter kBase must keep this, because a second fault earlier in
// the text would be reported instead.
const BadModel kBadModels[] = {
    {"preamble", 1, "MARKOW", ":1: expected MARKOV or BAYES, found 'MARKOW'"},
    {"binary preamble", 1, "\x01\x7f", ":1: expected MARKOV or BAYES, found '\\x01\\x7f'"},
    {"negative variable count", 2, "-3",
     ":2: the number of variables is '-3', not a non-negative whole number"},
    {"cardinality above 255", 3, "2 2 256", ":3: variable 2 has 256 labels; 1 to 255 are supported"},
    {"cardinality 0", 3, "2 0 3", ":3: variable 1 has 0 labels; 1 to 255 are supported"},
    {"cardinality not a number", 3, "2 two 3",
     ":3: the label count of variable 1 is 'two', not a number"},
    {"fractional factor count", 4, "2.5",
     ":4: the number of factors is '2.5', not a non-negative whole number"},
    {"arity 3", 6, "3 0 1 2",
     ":6: factor 1 has 3 variables; only factors of 0, 1 or 2 variables are supported"},
    {"arity not a number", 6, "x 0 1", ":6: factor 1: the arity is 'x', not a number"},
    {"scope out of range", 7, "2 1 3",
     ":7: factor 2: variable 3 is out of range (the model has 3 variables)"},
    {"scope names a variable twice", 7, "2 1 1", ":7: factor 2: the scope names variable 1 twice"},
    {"wrong table size", 10, "5", ":10: factor 1: the table has 5 entries; its scope needs 4"},
    {"negative entry", 11, "1 2 -3 4", ":11: factor 1: entry 2 is -3, negative"},
    {"non-numeric entry", 11, "1 2 x 4", ":11: factor 1: entry 2 is 'x', not a finite number"},
    {"entry with trailing text", 11, "1 2 3x 4", ":11: factor 1: entry 2 is '3x', not a finite number"},
    {"NaN entry", 11, "1 2 nan 4", ":11: factor 1: entry 2 is 'nan', not a finite number"},
    {"overflowing entry", 11, "1 2 1e999 4",
     ":11: factor 1: entry 2 is '1e999', not a finite number"},
    {"ends in the preamble", 3, kCut,
     ":2: file ends early: expected the label count of variable 0"},
    {"ends in the scopes", 7, kCut, ":6: file ends early: expected the scope of factor 2"},
    {"ends in a table", 13, "1 1 1 1 1\n" + std::string(kCut),
     ":13: file ends early: expected factor 2: entry 5 of 6"},
    {"trailing token", 13, "1 1 1 1 1 1 7", ":13: unexpected '7' after the last factor table"},
};

// Writes each variant twice, plain and gzipped, and expects the same text after the file name. The
// comparison is exact, so rewording a message in the reader means changing the table too.
TEST(UaiReader, RefusesEachMalformedFileWithFileLineAndFactor) {
    CScratchDir dir;
    for (const BadModel& c : kBadModels) {
        SCOPED_TRACE(c.name);
        std::string text = withLine(c.line, c.text);
        const std::size_t cut = text.find(kCut);
        // Drops the marker and the newline withLine put after it. For the table row this leaves "1
        // 1 1 1 1" and its own newline as the end of the file, five entries where six are due.
        if (cut != std::string::npos) text.resize(cut);
        const std::string plain = dir / "bad.uai", gz = dir / "bad.uai.gz";
        writeFile(plain, text);
        writeGz(gz, text);
        EXPECT_EQ(refusal([&] { quorbel::readUai(plain); }), plain + c.message);
        EXPECT_EQ(refusal([&] { quorbel::readUai(gz); }), gz + c.message);
    }
    writeFile(dir / "empty.uai", "");
    EXPECT_EQ(refusal([&] { quorbel::readUai(dir / "empty.uai"); }),
              (dir / "empty.uai") + ":1: file ends early: expected MARKOV or BAYES");
}

TEST(UaiReader, RefusesMissingAndCorruptFiles) {
    CScratchDir dir;
    EXPECT_EQ(refusal([&] { quorbel::readUai(dir / "none.uai"); }),
              (dir / "none.uai") + ": cannot open: No such file or directory");

    // The text has to be long: with 200000 counts, half of the compressed bytes ends well inside
    // the data and not in the few header lines.
    std::string text = "MARKOV\n200000\n";  // cut inside the label counts
    for (int i = 0; i < 200000; ++i) text += i % 7 == 0 ? "3 " : "2 ";
    text += "\n0\n";
    writeGz(dir / "cut.uai.gz", text);
    std::string bytes = readFile(dir / "cut.uai.gz");
    // The bytes are read back in full before the same path is rewritten. Halving them breaks off
    // the gzip stream, so the failure arises in decompression and not in the model's grammar.
    bytes.resize(bytes.size() / 2);
    writeFile(dir / "cut.uai.gz", bytes);
    const std::string msg = refusal([&] { quorbel::readUai(dir / "cut.uai.gz"); });
    // rfind with position 0 can match only at the start, so this is a prefix test. The detail
    // after "read error: " is left open; only the path and that phrase are required.
    EXPECT_EQ(msg.rfind(dir / "cut.uai.gz", 0), 0u) << msg;
    EXPECT_NE(msg.find(": read error: "), std::string::npos) << msg;
}

// Cut at every byte and edited at random (fixed seed): every file is either
// read or refused with a CUaiError, never anything else.
TEST(UaiReader, DamagedFilesAreReadOrRefusedNeverAnythingElse) {
    CScratchDir dir;
    const std::string base = withLine(0, "");
    std::vector<std::string> texts;
    // The prefixes run from the empty text up to the one that lacks only the final newline.
    for (std::size_t n = 0; n < base.size(); ++n) texts.push_back(base.substr(0, n));
    std::mt19937 rng(99);
    // The NUL is appended on its own because a std::string built from a literal stops at the first
    // NUL, which would lose it from the alphabet.
    const std::string alphabet = std::string("0123456789 -+.e\nx\t") + '\0';
    for (int i = 0; i < 600; ++i) {
        std::string t = base;
        for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
            // The position is drawn from the current size, since an earlier erase or insert in the
            // same text may have changed it. At most three edits hit the 65-byte base, so the size
            // never reaches 0 and the remainder is defined.
            const std::size_t at = rng() % t.size();
            const char c = alphabet[rng() % alphabet.size()];
            switch (rng() % 3) {
                case 0: t[at] = c; break;
                case 1: t.erase(at, 1); break;
                default: t.insert(at, 1, c);
            }
        }
        texts.push_back(t);
    }
    int refused = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Even entries go through gzip and odd ones are plain, so both ways of reading see cuts as
        // well as edits without doubling the work.
        const std::string path = dir / (i % 2 ? "d.uai" : "d.uai.gz");
        if (i % 2) writeFile(path, texts[i]);
        else writeGz(path, texts[i]);
        try {
            const quorbel::UaiModel m = quorbel::readUai(path);
            // An accepted text may describe a different model, so only a general rule is checked:
            // nodePot has one entry per label of each variable. The start value 0u makes the sum
            // an unsigned int; the element type unsigned char would wrap at 256.
            EXPECT_EQ(m.nodePot.size(), std::accumulate(m.nodeDim.begin(), m.nodeDim.end(), 0u));
        } catch (const quorbel::CUaiError& e) {
            ++refused;
            EXPECT_EQ(std::string(e.what()).rfind(path + ":", 0), 0u) << e.what();
        }
    }
    // The cuts alone give at most base.size() refusals, so passing this strict bound also needs
    // refusals among the 600 edited texts.
    EXPECT_GT(refused, static_cast<int>(base.size()));  // every cut, and most edits
}

// The model has a constant, two factors on variable 0 and two on the pair, the second with its
// scope reversed. Factors on the same scope must end up in one table, their logarithms added.
TEST(UaiReader, ConvertsLogsZerosConstantsAndMergesScopes) {
    CScratchDir dir;
    writeFile(dir / "m.uai",
              "BAYES\n2\n2 3\n5\n0\n1 0\n1 0\n2 0 1\n2 1 0\n"
              "1 0.25\n2 0.5 2\n2 4 0\n6 1 2 3 4 5 6\n6 0 1 1 1 1 3\n");
    const quorbel::UaiModel m = quorbel::readUai(dir / "m.uai");
    EXPECT_EQ(m.type, "BAYES");
    EXPECT_EQ(m.N, 2);
    EXPECT_EQ(m.factorCnt, 5);
    EXPECT_EQ(m.nodeDim, (std::vector<unsigned char>{2, 3}));
    // (0, 1) and then (1, 0): one edge, oriented as the first factor.
    ASSERT_EQ(m.edges, (std::vector<std::pair<int, int>>{{0, 1}}));
    // The expected sums start from 0 and follow the order of the factors in the file, because the
    // comparisons below are exact and floating-point sums depend on order.
    const double z = 0.0;
    EXPECT_EQ(m.offset, z + std::log(0.25));
    // Entry 0 is log 0.5 + log 4 and entry 1 is log 2 plus the value for a zero. The last three
    // belong to variable 1, which has no factor of its own and so stays at 0.
    EXPECT_EQ(m.nodePot, (std::vector<double>{(z + std::log(0.5)) + std::log(4.0),
                                              (z + std::log(2.0)) + kLogZero, 0, 0, 0}));
    // The (1, 0) table, entry (label i of 1, label k of 0) at i * 2 + k, lands at k * 3 + i.
    EXPECT_EQ(m.edgePot, (std::vector<double>{
                             (z + std::log(1.0)) + kLogZero, (z + std::log(2.0)) + std::log(1.0),
                             (z + std::log(3.0)) + std::log(1.0), (z + std::log(4.0)) + std::log(1.0),
                             (z + std::log(5.0)) + std::log(1.0), (z + std::log(6.0)) + std::log(3.0)}));
    // A zero in a table must stay a finite number: minus infinity would fail this bound, while a
    // sum containing kLogZero passes it.
    for (double v : m.nodePot) EXPECT_GT(v, -1e20);
    for (double v : m.edgePot) EXPECT_GT(v, -1e20);
}

// One evidence text with either the pairs it fixes or the message it must cause; fixed is not
// looked at when message is set.
struct EvidenceCase {
    const char* name;
    std::string text;
    std::vector<std::pair<int, int>> fixed;  // variable, label
    std::string message;                     // empty: accepted
};

TEST(UaiReader, EvidenceKeepsTheObservedEntryAndRefusesBadFiles) {
    // The two layouts hold 1 + 2n and 2 + 2n numbers, one odd and one even, so no text fits both.
    // "1 2 1" is one pair in 3 numbers and "1 1 2 1" is the same pair in 4. "2 0 1" announces two
    // pairs, which need 5 numbers, and is refused.
    const EvidenceCase cases[] = {
        {"empty", "", {}, ""},
        {"one pair", "1 2 1", {{2, 1}}, ""},
        {"one sample", "1\n1 2 1\n", {{2, 1}}, ""},
        {"one sample, no pair", "1 0", {}, ""},
        {"two pairs", "2 0 1\n2 2", {{0, 1}, {2, 2}}, ""},
        {"variable out of range", "1 5 0", {},
         ":1: evidence: variable 5 is out of range (the model has 3 variables)"},
        {"label out of range", "1\n1 0 2", {}, ":2: evidence: label 2 of variable 0 is out of range (0..1)"},
        {"variable twice", "2 0 1\n0 0", {}, ":2: evidence: variable 0 is given twice"},
        {"short", "2 0 1", {},
         ":1: evidence: 3 numbers fit neither 'n v1 x1 ... vn xn' nor '1 n v1 x1 ... vn xn' (one sample)"},
        {"two samples", "2\n1 0 1\n1 0 0", {},
         ":3: evidence: 7 numbers fit neither 'n v1 x1 ... vn xn' nor '1 n v1 x1 ... vn xn' (one sample)"},
        {"not a number", "1 a 1", {},
         ":1: evidence: variable of pair 0 is 'a', not a non-negative whole number"},
    };
    CScratchDir dir;
    writeFile(dir / "m.uai", withLine(0, ""));
    const quorbel::UaiModel plain = quorbel::readUai(dir / "m.uai");
    for (const EvidenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "e.evid", c.text);
        if (!c.message.empty()) {
            EXPECT_EQ(refusal([&] { quorbel::readUai(dir / "m.uai", dir / "e.evid"); }),
                      (dir / "e.evid") + c.message);
            continue;
        }
        const quorbel::UaiModel m = quorbel::readUai(dir / "m.uai", dir / "e.evid");
        // Starts from the model read without evidence, so the observed labels must keep their
        // potentials to the bit and only the other labels of a fixed variable change.
        std::vector<double> want = plain.nodePot;
        // Offsets of the three variables in nodePot, derived from the label counts 2, 2 and 3 of
        // kBase; they must change with it. Fixing variable 2 to label 1 sets entries 4 and 6 to
        // kLogZero and leaves entry 5 alone.
        const int start[] = {0, 2, 4};
        for (auto [v, x] : c.fixed)
            for (int k = 0; k < m.nodeDim[v]; ++k)
                if (k != x) want[start[v] + k] = kLogZero;
        EXPECT_EQ(m.nodePot, want);
        // Evidence acts through the node potentials alone; the edge tables keep their size and
        // values.
        EXPECT_EQ(m.edgePot, plain.edgePot);
    }
}

struct ConstraintsCase {
    const char* name;
    std::string text;
    std::string message;  // empty: accepted
};

// The number of variables, 3 here, comes from the caller and not from the file, so a row is 3
// coefficients and a right-hand side. The refusals come first, then two accepted files.
TEST(ConstraintsReader, ReadsRowsAndRefusesBadFiles) {
    const ConstraintsCase cases[] = {
        {"empty", "", ":1: file ends early: expected the number of constraints"},
        {"negative count", "-1", ":1: the number of constraints is '-1', not a non-negative whole number"},
        {"non-numeric coefficient", "1\n1 0 x 1",
         ":2: constraint 0: the coefficient of variable 2 is 'x', not a finite number"},
        {"infinite bound", "1\n1 0 2 inf", ":2: constraint 0: the right-hand side is 'inf', not a finite number"},
        {"zero row", "2\n1 0 0 1\n0 0 0 1", ":3: constraint 1 has no non-zero coefficient"},
        {"ends early", "1\n1 0 2", ":2: file ends early: expected constraint 0: the right-hand side"},
        {"extra number", "1\n1 0 2 1 5",
         ":2: unexpected '5' after 1 constraints of 3 coefficients and a right-hand side each"},
    };
    CScratchDir dir;
    for (const ConstraintsCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "c.txt", c.text);
        // refusal catches only CUaiError, so this also pins that the constraints reader throws the
        // same type as the model reader.
        EXPECT_EQ(refusal([&] { quorbel::readConstraints(dir / "c.txt", 3); }),
                  (dir / "c.txt") + c.message);
    }
    // Spaces, a tab and newlines are mixed on purpose. W holds the coefficients row by row, 2 x 3
    // values, and the right-hand sides 1 and 2.5 go to b.
    writeFile(dir / "c.txt", "2\n1 0 2 1\n-0.5\t3 0 2.5\n");
    const quorbel::LinearConstraints lc = quorbel::readConstraints(dir / "c.txt", 3);
    EXPECT_EQ(lc.M, 2);
    EXPECT_EQ(lc.W, (std::vector<double>{1, 0, 2, -0.5, 3, 0}));
    EXPECT_EQ(lc.b, (std::vector<double>{1, 2.5}));
    // A count of 0 is a valid file with no rows, even without a final newline, unlike the empty
    // file refused above.
    writeFile(dir / "c.txt", "0");
    EXPECT_EQ(quorbel::readConstraints(dir / "c.txt", 3).M, 0);
}

// Random factor lists, with constants, repeated and reversed scopes, zeros and
// every kind of whitespace: the read model's value is the factors' value for
// every labelling, and the gzip copy reads to the same bits.
TEST(UaiReader, RoundTripOfRandomModelsPlainAndGzip) {
    CScratchDir dir;
    std::mt19937 rng(20240611);
    RandomShape shape;
    // Kept small because the check below visits every labelling, and their number is the product
    // of all label counts.
    shape.maxVars = 5;
    shape.zeroShare = 0.1;
    shape.extras = true;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const FactorModel fm = randomModel(rng, shape);
        // The text is made once and written to both files. Calling uai again with the generator
        // could give different text, and the bitwise comparison of the two models would lose its
        // meaning.
        const std::string text = fm.uai(&rng);
        writeFile(dir / "r.uai", text);
        writeGz(dir / "r.uai.gz", text);
        const quorbel::UaiModel m = quorbel::readUai(dir / "r.uai");
        const quorbel::UaiModel g = quorbel::readUai(dir / "r.uai.gz");
        ASSERT_EQ(m.N, static_cast<int>(fm.card.size()));
        EXPECT_EQ(m.factorCnt, static_cast<int>(fm.factors.size()));
        // Scopes are stored smaller variable first, so (1, 0) and (0, 1) count once. The size of
        // the set is then the number of edges the reader should have after merging.
        std::set<std::pair<int, int>> pairs;
        for (const Factor& f : fm.factors)
            if (f.scope.size() == 2)
                pairs.insert({std::min(f.scope[0], f.scope[1]), std::max(f.scope[0], f.scope[1])});
        EXPECT_EQ(m.edges.size(), pairs.size());
        EXPECT_EQ(g.nodeDim, m.nodeDim);
        EXPECT_EQ(g.edges, m.edges);
        EXPECT_EQ(g.nodePot, m.nodePot);
        EXPECT_EQ(g.edgePot, m.edgePot);
        EXPECT_EQ(g.offset, m.offset);
        forEachLabelling(fm.card, [&](const std::vector<unsigned char>& x) {
            const double want = fm.value(x);
            // The tolerance is absolute near 0 and relative for large values: for -1000 it is
            // about 1e-6. A fixed one would be too strict where zeros add huge negative terms.
            EXPECT_NEAR(m.value(x), want, 1e-9 * (1 + std::fabs(want)));
        });
        // The arrays must also suit the solver as they are: its constructor has to take them
        // without throwing.
        EXPECT_NO_THROW(Solver(m.N, m.nodeDim, m.edges, m.nodePot.data(), m.edgePot.data(), 0,
                               nullptr, nullptr));
    }
}

struct RealFile {
    const char* name;
    int vars, factors, maxCard;
};

TEST(UaiReader, ReadsTheSharedRealModels) {
    const std::string folder = QUORBEL_UAI_DIR;
    // The models may be absent on a machine. A missing folder marks the test as skipped, whereas a
    // single missing file is passed over silently in the loop.
    if (!fs::is_directory(folder)) GTEST_SKIP() << folder << " is absent";
    const RealFile files[] = {{"Grids_26.uai", 400, 1200, 2},
                              {"Segmentation_11.uai", 228, 852, 21},
                              {"Segmentation_12.uai", 231, 856, 2},
                              {"wcsp_15.uai", 125, 736, 4}};
    for (const RealFile& f : files) {
        SCOPED_TRACE(f.name);
        const std::string path = folder + "/" + f.name;
        if (!fs::exists(path)) continue;
        const quorbel::UaiModel m = quorbel::readUai(path);
        EXPECT_EQ(m.N, f.vars);
        EXPECT_EQ(m.factorCnt, f.factors);
        // The largest label count is compared as a number; max_element needs a non-empty nodeDim,
        // which the expected variable counts imply.
        EXPECT_EQ(*std::max_element(m.nodeDim.begin(), m.nodeDim.end()), f.maxCard);
        for (double v : m.nodePot) EXPECT_TRUE(std::isfinite(v) && v > -1e20);
        for (double v : m.edgePot) EXPECT_TRUE(std::isfinite(v) && v > -1e20);
        EXPECT_NO_THROW(Solver(m.N, m.nodeDim, m.edges, m.nodePot.data(), m.edgePot.data(), 0,
                               nullptr, nullptr));
    }
}

}  // namespace

// The fast number parser against strtod: the same verdict (a whole token,
// finite) and the same bits, on edge cases and on random tokens.
TEST(UaiReader, NumbersAreReadAsStrtodReadsThem) {
    // The reference verdict. Text left over after the number, as in "1e" or "12ab", makes end fall
    // short of the token's end. The empty token is excluded by hand, since there end equals the
    // start and would look like a full match.
    const auto viaStrtod = [](const std::string& t, double& v) {
        char* end = nullptr;
        v = std::strtod(t.c_str(), &end);
        return !t.empty() && end == t.c_str() + t.size() && std::isfinite(v);
    };
    // Picked for rounding and limits: 9007199254740993 is 2^53 + 1 and has no exact double, 1e22
    // is exact but 1e23 is not, 4.9e-324 is the smallest subnormal, 2e-324 rounds to 0 and is
    // still accepted, and 1e400 overflows and is refused.
    std::vector<std::string> tokens = {
        "0", "0.5", "+0.5", "-0", "-0.0", ".5", "5.", ".", "+", "-", "+-1", "1.2.3", "1e-320",
        "4.9e-324", "2e-324", "0x1p3", "1e400", "-1e400", "inf", "-inf", "nan", "infinity",
        "123456789012345", "1234567890123456", "9007199254740993", "0.1234567890123456789",
        "000000000000000000001.5", "1e22", "1e23", "0.000000000000000000001", "3.", "1,5", "1e",
        "1e+", "2E-3", "12ab", "0.1", "0.2", "0.3", "999999999999999.9"};
    std::mt19937 rng(11);
    // Digits are repeated so that 40 of the 45 characters are digits; with an even mix, few random
    // tokens would be valid numbers. The index below uses sizeof minus 1 to leave out the
    // terminating NUL.
    const char alphabet[] = "0123456789012345678901234567890123456789..e-+";
    for (int i = 0; i < 20000; ++i) {
        std::string t;
        for (int n = 1 + int(rng() % 24); n > 0; --n) t.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
        tokens.push_back(t);
    }
    for (const std::string& t : tokens) {
        double want = 0, got = 0;
        const bool ok = viaStrtod(t, want);
        ASSERT_EQ(quorbel::detail::parseReal(t, got), ok) << "'" << t << "'";
        if (ok) {
            // Compares bytes because == treats -0.0 and 0.0 as equal. For refused tokens the value
            // left in got is not checked.
            ASSERT_EQ(std::memcmp(&want, &got, sizeof want), 0) << "'" << t << "' " << want;
        }
    }
}

// Tokens that straddle the reader's buffer (a quarter megabyte), with every
// kind of white space, the last one at the very end of the file: the same
// tables from plain and gzip files, the entries' logarithms as strtod reads
// them, and a refusal far into the file on the right line.
TEST(UaiReader, TokensAcrossTheReadBufferAndLinesFarIn) {
    CScratchDir dir;
    std::mt19937 rng(5);
    const int d = 200;  // one edge of 200 x 200 labels: 40000 entries, about 0.6 MB
    std::string text = "MARKOV\n2\n" + std::to_string(d) + " " + std::to_string(d) +
                       "\n1\n2 0 1\n" + std::to_string(d * d) + "\n";
    const char* const seps[] = {" ", "\t", "\n", "\r\n", "  \f", "\v"};
    std::vector<double> want;
    // Six header lines come before the table, ending with the entry count 40000. From here on the
    // counter follows the text as it is built.
    int line = 7;  // the first entry's
    for (int k = 0; k < d * d; ++k) {
        std::string t = std::to_string(rng() % 1000000);
        t = (rng() % 2 ? "0." : "") + t + (rng() % 7 == 0 ? "e-3" : "");
        want.push_back(std::log(std::strtod(t.c_str(), nullptr)));
        // A token such as "0" or "0.0" gives log 0, minus infinity, which the reader is expected
        // to store as kLogZero.
        if (want.back() == -INFINITY) want.back() = kLogZero;
        text += t;
        // No separator follows the last entry, so its token is ended by the end of the file alone.
        if (k + 1 < d * d) {
            const std::string sep = seps[rng() % 6];
            // Adds 1 for "\n" and for "\r\n", which is a single line end; tab, form feed and
            // vertical tab add nothing.
            line += sep.find('\n') != std::string::npos;
            text += sep;
        }
    }
    writeFile(dir / "big.uai", text);
    writeGz(dir / "big.uai.gz", text);
    for (const char* name : {"big.uai", "big.uai.gz"}) {
        SCOPED_TRACE(name);
        const quorbel::UaiModel m = quorbel::readUai(dir / name);
        ASSERT_EQ(m.edgePot.size(), want.size());
        // With a single factor nothing is merged, so each entry must equal its own logarithm
        // exactly. ASSERT stops at the first mismatch instead of printing up to 40000.
        for (std::size_t k = 0; k < want.size(); ++k) ASSERT_EQ(m.edgePot[k], want[k]) << k;
    }
    // The extra token sits on the same line as the last entry, so the refusal must name the value
    // line has reached by now.
    text += " x";
    writeFile(dir / "bad.uai", text);
    EXPECT_EQ(refusal([&] { quorbel::readUai(dir / "bad.uai"); }),
              (dir / "bad.uai") + ":" + std::to_string(line) +
                  ": unexpected 'x' after the last factor table");
}
