// as_limit: a test MEX file that caps this process's address space, so the
// Octave tests can make the solver's allocations fail (Linux only).
//
//   as_limit(bytes)   soft RLIMIT_AS = the current address space + bytes
//   as_limit()        soft RLIMIT_AS = the hard limit again
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

#include "mex.h"

namespace {

// Address space in use now, from /proc/self/statm (first field, in pages).
rlim_t currentSize() {
    unsigned long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

void mexFunction(int, mxArray*[], int nrhs, const mxArray* prhs[]) {
    rlimit lim;
    if (getrlimit(RLIMIT_AS, &lim) != 0) mexErrMsgIdAndTxt("as_limit:failed", "getrlimit failed");
    lim.rlim_cur = nrhs > 0 ? currentSize() + static_cast<rlim_t>(mxGetScalar(prhs[0]))
                            : lim.rlim_max;
    if (setrlimit(RLIMIT_AS, &lim) != 0) mexErrMsgIdAndTxt("as_limit:failed", "setrlimit failed");
}
