// The solve loop with default options, without and with the tightening
// stage, on UAI models and on generated frustrated grids (binary spin glasses
// with the coupling and field ranges of the UAI Grids family): bounds, gaps,
// processor seconds and what the stage did.
//   quorbel_tighten_experiment [--time S] [--grids K] [--size W] [--field F] file.uai ...
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ExperimentModel.h"

namespace {


using experiment::Model;

// Binary spin glass on a WxW grid: couplings +-U(0,1) and weak fields.
Model frustratedGrid(int w, unsigned seed, double field) {
    std::srand(seed);
    auto u = [] { return 2.0 * std::rand() / RAND_MAX - 1.0; };
    return experiment::spinGrid(w, [&] { return field * u(); }, u);
}

using Options = pelmor::SolveOptions<unsigned char, int, double>;

void run(const std::string& name, const Model& md, double timeLimit) {
    const auto m = experiment::view(md);
    Options off, on;
    off.tighten = false;
    on.tightenTime = timeLimit;
    const auto a = pelmor::Solve(m, off);
    const auto b = pelmor::Solve(m, on);
    const auto pct = [](double d, double p) { return 100 * (d - p) / std::fabs(p); };
    std::printf("%-18s it %4d  without: primal %11.4f dual %11.4f gap %6.2f%% %5.2fs   "
                "with: primal %11.4f dual %11.4f gap %7.4f%% (%.1e) %6.2fs %-9s clusters %zu rounds %d "
                "stage %.2fs\n",
                name.c_str(), a.iterations, a.primal + md.offset, a.dual + md.offset,
                pct(a.dual, a.primal), a.seconds, b.primal + md.offset, b.dual + md.offset,
                pct(b.dual, b.primal), b.dual - b.primal, b.seconds, pelmor::StopReasonName(b.stop),
                b.tightening.clusters, b.tightening.rounds, b.tightening.seconds);
}

}  // namespace

int main(int argc, char** argv) {
    int grids = 0, size = 40;
    double timeLimit = Options().tightenTime, field = 0.2;
    std::vector<std::string> files;
    for (int a = 1; a < argc; ++a) {
        if (!std::strcmp(argv[a], "--time") && a + 1 < argc) timeLimit = std::atof(argv[++a]);
        else if (!std::strcmp(argv[a], "--grids") && a + 1 < argc) grids = std::atoi(argv[++a]);
        else if (!std::strcmp(argv[a], "--size") && a + 1 < argc) size = std::atoi(argv[++a]);
        else if (!std::strcmp(argv[a], "--field") && a + 1 < argc) field = std::atof(argv[++a]);
        else files.push_back(argv[a]);
    }
    for (const std::string& f : files) {
        run(f.substr(f.find_last_of('/') + 1), quorbel::readUai(f), timeLimit);
    }
    for (int g = 0; g < grids; ++g)
        run("grid" + std::to_string(size) + "#" + std::to_string(g), frustratedGrid(size, 1000 + g, field),
            timeLimit);
}
