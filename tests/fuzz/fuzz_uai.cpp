// Fuzz target: the UAI reader on arbitrary bytes, as a plain file and
// gzip-compressed (the first byte chooses). Anything read must be a model
// the library accepts (the reader's values are logarithms: finite, in range)
// and small ones are iterated once.
#include <cstdint>

#include "CMRF.h"
#include "FuzzFile.h"
#include "UaiModel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::CScratchFile file("uai");
    if (size == 0) return 0;
    const std::string& path =
        data[0] & 1 ? file.writeGz(data + 1, size - 1) : file.write(data + 1, size - 1);
    quorbel::UaiModel m;
    try {
        m = quorbel::readUai(path);
    } catch (const quorbel::CUaiError&) {
        return 0;
    }
    fuzz::check(m.nodeDim.size() == std::size_t(m.N), "one label count per variable");
    if (m.nodePot.size() + m.edgePot.size() > 100000) return 0;
    pelmor::CMRF<unsigned char, int, double> s(m.N, m.nodeDim, m.edges, m.nodePot.data(),
                                               m.edgePot.data(), 0, nullptr, nullptr);
    s.Iterate();
    return 0;
}
