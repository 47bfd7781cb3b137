// ModelFile.h: the model files the Octave tests write for the reference
// drivers: whitespace-separated numbers (doubles as strtod reads them, NaN
// and Inf included), starting with the unconstrained model
//   N  d_0 .. d_(N-1)  E  u_0 v_0 .. u_(E-1) v_(E-1)  nbi  bi values  nbe  be values
// and followed by whatever the driver reads next.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace modelfile {

class Reader {
public:
    // Exits with status 2 (after a message naming `program`) if the file cannot be opened.
    Reader(const char* program, const char* path) : m_Program(program), m_In(path) {
        if (!m_In) fail(std::string("cannot open ") + path);
    }
    double next() {
        std::string tok;
        if (!(m_In >> tok)) fail("model file ends early");
        return std::strtod(tok.c_str(), nullptr);
    }
    int nextInt() { return static_cast<int>(next()); }
    std::vector<double> values(std::size_t n) {
        std::vector<double> v(n);
        for (double& x : v) x = next();
        return v;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        std::cerr << m_Program << ": " << what << "\n";
        std::exit(2);
    }
    const char* m_Program;
    std::ifstream m_In;
};

struct Model {
    int n = 0;
    std::vector<unsigned char> dims;
    std::vector<std::pair<int, int>> edges;
    std::vector<double> bi, be;
};

inline Model readModel(Reader& r) {
    Model md;
    md.n = r.nextInt();
    md.dims.resize(md.n);
    for (auto& d : md.dims) d = static_cast<unsigned char>(r.nextInt());
    md.edges.resize(r.nextInt());
    for (auto& e : md.edges) {
        e.first = r.nextInt();
        e.second = r.nextInt();
    }
    md.bi = r.values(r.nextInt());
    md.be = r.values(r.nextInt());
    return md;
}

}  // namespace modelfile
