// cout_probe: a test MEX file that reads and sets std::cout's state, so the
// Octave tests can see that Quorbel gives it back unchanged.
//
//   s = cout_probe()       [buffer address, flags, precision, fill]
//   cout_probe('scramble') sets precision 3, scientific|showpos, fill '*'
//   cout_probe('reset')    puts the defaults back
#include <cstdint>
#include <cstring>
#include <iostream>

#include "mex.h"

void mexFunction(int, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs > 0) {
        char* mode = mxArrayToString(prhs[0]);
        const bool scramble = mode && std::strcmp(mode, "scramble") == 0;
        mxFree(mode);
        std::cout.precision(scramble ? 3 : 6);
        std::cout.flags(scramble ? std::ios_base::scientific | std::ios_base::showpos
                                 : std::ios_base::skipws | std::ios_base::dec);
        std::cout.fill(scramble ? '*' : ' ');
        return;
    }
    plhs[0] = mxCreateDoubleMatrix(1, 4, mxREAL);
    double* s = mxGetPr(plhs[0]);
    s[0] = static_cast<double>(reinterpret_cast<std::uintptr_t>(std::cout.rdbuf()));
    s[1] = static_cast<double>(std::cout.flags());
    s[2] = static_cast<double>(std::cout.precision());
    s[3] = static_cast<double>(std::cout.fill());
}
