// Fuzz target: the constraints reader and the evidence reader on arbitrary
// bytes, for a fixed model of three variables (the first byte chooses the
// reader and the variable count it is read for). Accepted constraints must
// have M rows of N finite coefficients, each row with a non-zero one.
#include <cmath>
#include <cstdint>

#include "ConstraintsFile.h"
#include "FuzzFile.h"
#include "UaiModel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::CScratchFile model("model"), file("rows");
    static const std::string kModel = "MARKOV 3 2 3 2 2 2 0 1 2 1 2 6 1 2 3 4 5 6 6 1 1 1 1 1 0";
    static const std::string& modelPath =
        model.write(reinterpret_cast<const std::uint8_t*>(kModel.data()), kModel.size());
    if (size == 0) return 0;
    const std::string& path = file.write(data + 1, size - 1);
    try {
        if (data[0] & 1) {
            const quorbel::UaiModel m = quorbel::readUai(modelPath, path);
            int fixed = 0;
            for (double v : m.nodePot) fixed += v == quorbel::kLogZero;
            fuzz::check(fixed <= 4, "evidence fixes at most every variable once");
        } else {
            const int n = data[0] >> 1;
            const quorbel::LinearConstraints c = quorbel::readConstraints(path, n);
            fuzz::check(c.W.size() == std::size_t(c.M) * n && c.b.size() == std::size_t(c.M),
                        "M rows of N coefficients and M bounds");
            for (int r = 0; r < c.M; ++r) {
                bool nonZero = false;
                for (int j = 0; j < n; ++j) {
                    fuzz::check(std::isfinite(c.W[r * n + j]), "finite coefficients");
                    nonZero = nonZero || c.W[r * n + j] != 0;
                }
                fuzz::check(nonZero && std::isfinite(c.b[r]), "a non-zero coefficient, finite bound");
            }
        }
    } catch (const quorbel::CUaiError&) {
    }
    return 0;
}
