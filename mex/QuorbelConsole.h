// QuorbelConsole.h: std::cout sent to the MATLAB/Octave console while a
// gateway runs, and Ctrl-C noticed. Only mex.h is used, so the same code
// builds with MATLAB's mex and with Octave's mkoctfile --mex.
#pragma once

#include <cstddef>
#include <iostream>
#include <locale>
#include <streambuf>

#include "mex.h"

namespace quorbel {

// A stream buffer whose bytes go to mexPrintf: MATLAB's desktop does not show
// a MEX file's std::cout. Every flush also lets the command window draw, so
// each line appears while the solver runs.
//
// Octave's own console writes to std::cout, from inside mexPrintf: what
// reaches this buffer while it is in mexPrintf goes on to `next`, the buffer
// std::cout had before, or the two would call each other forever.
class MexPrintfBuf : public std::streambuf {
public:
    explicit MexPrintfBuf(std::streambuf* next) : next_(next) { reset(); }
    // The user asked to stop while a line was being shown.
    bool interrupted() const { return interrupted_; }

protected:
    int_type overflow(int_type c) override {
        if (inside_) return next_ ? next_->sputc(traits_type::to_char_type(c)) : c;
        emit();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (inside_) return next_ ? next_->sputn(s, n) : n;
        return std::streambuf::xsputn(s, n);
    }
    int sync() override {
        if (inside_) return next_ ? next_->pubsync() : 0;
        emit();
        if (drawPending_) {
            Inside inside(*this);
            // Octave throws out of drawnow when the user presses Ctrl-C; the
            // stream would swallow that and drop every later line.
            try {
                mexEvalString("drawnow;");
            } catch (...) {
                interrupted_ = true;
            }
        }
        drawPending_ = false;
        return 0;
    }

private:
    // While alive, the put area is empty, so that every write reaches the
    // virtual functions above.
    struct Inside {
        explicit Inside(MexPrintfBuf& b) : b_(b) {
            b_.setp(nullptr, nullptr);
            b_.inside_ = true;
        }
        ~Inside() {
            b_.inside_ = false;
            b_.reset();
        }
        MexPrintfBuf& b_;
    };

    void reset() { setp(buf_, buf_ + sizeof buf_ - 1); }  // one byte kept for the '\0'
    void emit() {
        const std::ptrdiff_t n = pptr() - pbase();
        if (n == 0) return;
        buf_[n] = '\0';
        Inside inside(*this);
        mexPrintf("%s", buf_);
        drawPending_ = true;
    }

    char buf_[512];
    std::streambuf* next_;
    bool inside_ = false;
    bool drawPending_ = false;
    bool interrupted_ = false;
};

// While alive, std::cout writes through mexPrintf with the stream's default
// formatting (whatever other code in the process set on it); the destructor
// puts the previous buffer and formatting back, on every exit path.
class CoutToMexPrintf {
public:
    CoutToMexPrintf()
        : buf_(std::cout.rdbuf()),
          prevBuf_(std::cout.rdbuf(&buf_)),
          prevFlags_(std::cout.flags(std::ios_base::skipws | std::ios_base::dec)),
          prevPrecision_(std::cout.precision(6)),
          prevWidth_(std::cout.width(0)),
          prevFill_(std::cout.fill(' ')),
          prevLocale_(std::cout.getloc()) {
        if (prevLocale_ != std::locale::classic()) std::cout.imbue(std::locale::classic());
    }
    ~CoutToMexPrintf() {
        std::cout.flush();
        std::cout.rdbuf(prevBuf_);
        if (prevLocale_ != std::locale::classic()) std::cout.imbue(prevLocale_);
        std::cout.fill(prevFill_);
        std::cout.width(prevWidth_);
        std::cout.precision(prevPrecision_);
        std::cout.flags(prevFlags_);
    }
    bool interrupted() const { return buf_.interrupted(); }
    CoutToMexPrintf(const CoutToMexPrintf&) = delete;
    CoutToMexPrintf& operator=(const CoutToMexPrintf&) = delete;

private:
    MexPrintfBuf buf_;
    std::streambuf* prevBuf_;
    std::ios_base::fmtflags prevFlags_;
    std::streamsize prevPrecision_;
    std::streamsize prevWidth_;
    char prevFill_;
    std::locale prevLocale_;
};

// Whether the user pressed Ctrl-C: Octave notices it when the command window
// draws, and throws out of drawnow. (MATLAB does not interrupt a MEX file.)
inline bool interruptRequested() {
    try {
        mexEvalString("drawnow;");
    } catch (...) {
        return true;
    }
    return false;
}

}  // namespace quorbel
