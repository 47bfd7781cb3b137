// Writing -o's file: new names and regular files replaced atomically,
// symbolic links followed to their targets, devices and FIFOs written
// through and left what they are, directories and unwritable places
// refused without leftovers. The special files are made in a scratch folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "CliTestUtil.h"
#include "OutputFile.h"

namespace {

using namespace clitest;

// Reads to end of file, so on a FIFO it waits for a writer and returns once that writer closes. A
// path that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// lstat does not follow a final symbolic link, so a link reports S_IFLNK whatever it points to; 0
// means the lookup failed.
mode_t kind(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

ino_t inode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Turns the outcome into a string: the exception's message, or "(written)" when nothing was
// thrown, so a write that wrongly succeeds shows up as a mismatch.
std::string refusal(const std::string& path, const std::string& content) {
    try {
        quorbel::writeOutput(path, content);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(written)";
}

}  // namespace

TEST(OutputFile, NewNamesAndRegularFilesAreReplacedWhole) {
    CScratchDir dir;
    quorbel::writeOutput(dir / "new.MPE", "MPE\n1 0\n");
    EXPECT_EQ(slurp(dir / "new.MPE"), "MPE\n1 0\n");
    EXPECT_EQ(kind(dir / "new.MPE"), S_IFREG);
    // A replacement built beside the old file and renamed over it must have another inode number,
    // since both files exist at once; rewriting in place would keep this one.
    const ino_t before = inode(dir / "new.MPE");
    quorbel::writeOutput(dir / "new.MPE", "MPE\n2 1 1\n");
    EXPECT_EQ(slurp(dir / "new.MPE"), "MPE\n2 1 1\n");
    EXPECT_NE(inode(dir / "new.MPE"), before);  // renamed into place, not rewritten
    EXPECT_EQ(dir.list(), std::vector<std::string>{"new.MPE"});
}

TEST(OutputFile, SymbolicLinksAreFollowedAndKept) {
    CScratchDir dir;
    fs::create_directory(dir / "sub");
    writeFile(dir / "sub/target.MPE", "old");
    // The target text is resolved against the link's own folder, not the current directory of the
    // test.
    ASSERT_EQ(::symlink("sub/target.MPE", (dir / "link").c_str()), 0);   // relative
    ASSERT_EQ(::symlink((dir / "link").c_str(), (dir / "link2").c_str()), 0);  // a chain
    // symlink does not need its target to exist; the write through this link has to create
    // sub/absent.MPE.
    ASSERT_EQ(::symlink("sub/absent.MPE", (dir / "dangling").c_str()), 0);
    quorbel::writeOutput(dir / "link2", "MPE\n1 0\n");
    EXPECT_EQ(kind(dir / "link"), S_IFLNK);
    EXPECT_EQ(kind(dir / "link2"), S_IFLNK);
    EXPECT_EQ(slurp(dir / "sub/target.MPE"), "MPE\n1 0\n");
    quorbel::writeOutput(dir / "dangling", "MPE\n1 1\n");
    EXPECT_EQ(kind(dir / "dangling"), S_IFLNK);
    EXPECT_EQ(slurp(dir / "sub/absent.MPE"), "MPE\n1 1\n");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"dangling", "link", "link2", "sub"}));

    // The link names itself, so following it never reaches a file and fails with ELOOP.
    ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
    EXPECT_EQ(refusal(dir / "loop", "x"), (dir / "loop") + ": cannot write: " + std::strerror(ELOOP));
}

TEST(OutputFile, FifosAndDevicesAreWrittenThroughNotReplaced) {
    CScratchDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    // Opening a FIFO for writing normally blocks until a reader has it open, so the reader runs in
    // its own thread.
    std::thread reader([&] { got = slurp(fifo); });
    quorbel::writeOutput(fifo, "MPE\n3 0 1 2\n");
    // got belongs to the reader until this join; comparing it earlier would be a data race.
    reader.join();
    EXPECT_EQ(got, "MPE\n3 0 1 2\n");
    EXPECT_EQ(kind(fifo), S_IFIFO);

    // A null device of our own (as root); elsewhere the case is skipped.
    const std::string null = dir / "null";
    // The skip returns from the test, so the link to the device is not tried either; the FIFO
    // checks have already run.
    if (::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "mknod: " << std::strerror(errno);
    quorbel::writeOutput(null, "MPE\n1 0\n");
    EXPECT_EQ(kind(null), S_IFCHR);
    ASSERT_EQ(::symlink("null", (dir / "to-null").c_str()), 0);
    quorbel::writeOutput(dir / "to-null", "MPE\n1 0\n");
    EXPECT_EQ(kind(null), S_IFCHR);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"fifo", "null", "to-null"}));
}

TEST(OutputFile, RefusalsLeaveNothingBehind) {
    CScratchDir dir;
    fs::create_directory(dir / "d");
    EXPECT_EQ(refusal(dir / "d", "x"), (dir / "d") + ": cannot write: " + std::strerror(EISDIR));
    EXPECT_EQ(refusal(dir / "no/such/dir.MPE", "x"),
              (dir / "no/such/dir.MPE") + ": cannot create: " + std::strerror(ENOENT));
    EXPECT_EQ(dir.list(), std::vector<std::string>{"d"});
    // The listing above shows only the name d, so its contents need their own check.
    EXPECT_TRUE(fs::is_empty(dir / "d"));
}
