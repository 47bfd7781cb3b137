// make_uai: writes a large pairwise UAI model for measuring the reader.
//
//   quorbel_make_uai FILE [SIDE [LABELS]]
//
// A SIDE-by-SIDE 4-connected grid, LABELS labels per variable (default
// 512 and 16: 523264 edge tables of 256 entries, about 1.07 GB of tables
// as doubles), entries positive decimals from a fixed seed.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [SIDE [LABELS]]\n", argv[0]);
        return 2;
    }
    const long side = argc > 2 ? std::atol(argv[2]) : 512;
    const int labels = argc > 3 ? std::atoi(argv[3]) : 16;
    std::FILE* f = std::fopen(argv[1], "w");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    std::mt19937_64 rng(20261221);
    std::uniform_int_distribution<int> digits(1, 999999);
    const long n = side * side;
    std::vector<std::pair<long, long>> edges;
    for (long r = 0; r < side; ++r)
        for (long c = 0; c < side; ++c) {
            if (c + 1 < side) edges.emplace_back(r * side + c, r * side + c + 1);
            if (r + 1 < side) edges.emplace_back(r * side + c, (r + 1) * side + c);
        }
    std::fprintf(f, "MARKOV\n%ld\n", n);
    for (long i = 0; i < n; ++i) std::fprintf(f, "%d%c", labels, i + 1 < n ? ' ' : '\n');
    std::fprintf(f, "%ld\n", n + long(edges.size()));
    for (long i = 0; i < n; ++i) std::fprintf(f, "1 %ld\n", i);
    for (const auto& e : edges) std::fprintf(f, "2 %ld %ld\n", e.first, e.second);
    auto table = [&](long size) {
        std::fprintf(f, "\n%ld\n", size);
        for (long k = 0; k < size; ++k)
            std::fprintf(f, "0.%06d%c", digits(rng), (k + 1) % labels == 0 ? '\n' : ' ');
    };
    for (long i = 0; i < n; ++i) table(labels);
    for (std::size_t e = 0; e < edges.size(); ++e) table(long(labels) * labels);
    return std::fclose(f) == 0 ? 0 : 1;
}
