// FuzzFile.h: the fuzz targets' shared parts: a scratch file that holds the
// input (the readers take paths), its gzip form, and a check that aborts
// with a message, which libFuzzer reports as a crash with the input.
#pragma once

#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

// A file of this process's own, rewritten for every input.
class CScratchFile {
public:
    explicit CScratchFile(const char* tag) {
        const char* dir = std::getenv("TMPDIR");
        m_Path = std::string(dir && *dir ? dir : "/tmp") + "/quorbel_fuzz_" + tag + "_" +
                 std::to_string(::getpid());
    }
    ~CScratchFile() { std::remove(m_Path.c_str()); }
    const std::string& write(const std::uint8_t* data, std::size_t size) {
        std::FILE* f = std::fopen(m_Path.c_str(), "wb");
        if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();
        return m_Path;
    }
    const std::string& writeGz(const std::uint8_t* data, std::size_t size) {
        gzFile f = gzopen(m_Path.c_str(), "wb");
        if (!f || (size > 0 && gzwrite(f, data, static_cast<unsigned>(size)) != int(size)) ||
            gzclose(f) != Z_OK)
            std::abort();
        return m_Path;
    }

private:
    std::string m_Path;
};

inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

}  // namespace fuzz
