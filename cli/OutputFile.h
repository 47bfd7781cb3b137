// OutputFile.h: writes a result file the way a user expects -o to behave.
//
//   writeOutput(path, content)
//
// A new name or a regular file is replaced atomically: the content goes to
// a temporary file beside it, which is renamed into place, so a failed run
// never leaves a partial file and readers see the old or the new one. A
// symbolic link is followed (through every link) and its target written
// the same way, so the link stays. Anything else that exists under the name
// (a character device such as /dev/null, a FIFO, a socket's peer) is opened
// and written through, never replaced: renaming onto /dev/null would put a
// regular file in its place. A directory is refused.
//
// Failures throw std::runtime_error "PATH: cannot write: REASON" ("cannot
// create" when no file can be made beside PATH) and leave no temporary file
// behind.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quorbel {

namespace detail {

[[noreturn]] inline void cannotWrite(const std::string& path, int err) {
    throw std::runtime_error(path + ": cannot write: " + std::strerror(err));
}

// Writes all of content to fd; false (errno set) on failure.
inline bool writeAll(int fd, const std::string& content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// What `path` names once every symbolic link is followed (a dangling link
// gives the name it points to). Relative targets are taken from the link's
// folder.
inline std::string followLinks(std::string path) {
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        if (hops == 40) cannotWrite(path, ELOOP);
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), &target[0], target.size());
        if (n < 0) cannotWrite(path, errno);
        target.resize(static_cast<std::size_t>(n));
        const std::size_t slash = path.rfind('/');
        if (target[0] != '/' && slash != std::string::npos) target = path.substr(0, slash + 1) + target;
        path = target;
    }
}

inline void writeThrough(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) cannotWrite(path, errno);
    const bool ok = writeAll(fd, content);
    const int err = errno;
    if (::close(fd) != 0 && ok) cannotWrite(path, errno);
    if (!ok) cannotWrite(path, err);
}

inline void replaceAtomically(const std::string& path, const std::string& content) {
    std::string tmp = path + ".tmpXXXXXX";
    const int fd = ::mkstemp(&tmp[0]);
    if (fd < 0) throw std::runtime_error(path + ": cannot create: " + std::strerror(errno));
    const mode_t mask = ::umask(0);
    ::umask(mask);
    bool ok = ::fchmod(fd, 0666 & ~mask) == 0 && writeAll(fd, content);
    int err = errno;
    if (::close(fd) != 0 && ok) ok = false, err = errno;
    if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) ok = false, err = errno;
    if (!ok) {
        std::remove(tmp.c_str());
        cannotWrite(path, err);
    }
}

}  // namespace detail

// Whether writeOutput(path, ...) replaces a whole file (a new name or a
// regular file, through any links) rather than writing through.
inline bool replacedWhole(const std::string& path) {
    struct stat st;
    const std::string target = detail::followLinks(path);
    return ::stat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

inline void writeOutput(const std::string& path, const std::string& content) {
    const std::string target = detail::followLinks(path);
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) {
        if (errno != ENOENT) detail::cannotWrite(path, errno);
        detail::replaceAtomically(target, content);
    } else if (S_ISREG(st.st_mode)) {
        detail::replaceAtomically(target, content);
    } else if (S_ISDIR(st.st_mode)) {
        detail::cannotWrite(path, EISDIR);
    } else {
        detail::writeThrough(target, content);
    }
}

}  // namespace quorbel
