// Where new contents for a path are written, by what the path names: beside
// it and renamed over it for nothing or a plain file of this user (which
// keeps its group and mode), in place for everything else, which stays what
// it was (a link a link, a device a device, a file its owner's). Nothing is
// ever left beside the path, committed or not.
#include "base/file_replacement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tessello {
namespace {

namespace fs = std::filesystem;
using testing::entries_of;
using testing::TempDir;

std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

struct stat lstat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

Status write_and_commit(FileReplacement& file, const std::string& text) {
    if (::write(file.fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return fail_errno(errno);
    return file.commit();
}

// Nothing beside the path: no temporary file in its directory.
void expect_nothing_beside(const fs::path& dir) {
    for (const auto& name : entries_of(dir)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

class FileReplacementTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path out() const { return dir / "out"; }
};

TEST_F(FileReplacementTest, WhatThePathNamesDecidesWhereTheContentsGo) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        std::function<void(const fs::path& out, const fs::path& dir)> make;
        bool beside;
        bool needs_root = false;
        // What must hold afterwards, beyond the path reading the new text.
        std::function<void(const fs::path& out, const fs::path& dir)> after = nullptr;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}, true,
         false,
         [](const fs::path& out, const fs::path&) {
             const mode_t mask = ::umask(0);
             ::umask(mask);
             EXPECT_EQ(lstat_of(out).st_mode & 07777, 0666 & ~mask);
         }},
        {"a file of this user", [](const fs::path& out, const fs::path&) {
             put_text(out, "old");
             ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
         },
         true, false,
         [](const fs::path& out, const fs::path&) { EXPECT_EQ(lstat_of(out).st_mode & 07777, 0640u); }},
        {"a file of this user in another group", [](const fs::path& out, const fs::path&) {
             put_text(out, "old");
             ASSERT_EQ(::chown(out.c_str(), static_cast<uid_t>(-1), 4242), 0);
             ASSERT_EQ(::chmod(out.c_str(), 0604), 0);
         },
         true, true,
         [](const fs::path& out, const fs::path&) {
             EXPECT_EQ(lstat_of(out).st_gid, 4242u);
             EXPECT_EQ(lstat_of(out).st_mode & 07777, 0604u);
         }},
        {"a symbolic link to a file", [](const fs::path& out, const fs::path& d) {
             put_text(d / "target", "old");
             fs::create_symlink("target", out);
         },
         false, false,
         [](const fs::path& out, const fs::path& d) {
             EXPECT_TRUE(fs::is_symlink(out));
             EXPECT_EQ(text_of(d / "target"), "new");
         }},
        {"a dangling symbolic link", [](const fs::path& out, const fs::path&) { fs::create_symlink("made", out); },
         false, false,
         [](const fs::path& out, const fs::path& d) {
             EXPECT_TRUE(fs::is_symlink(out));
             EXPECT_EQ(text_of(d / "made"), "new");
         }},
        {"a file with a second link", [](const fs::path& out, const fs::path& d) {
             put_text(out, "old");
             fs::create_hard_link(out, d / "other name");
         },
         false, false,
         [](const fs::path&, const fs::path& d) { EXPECT_EQ(text_of(d / "other name"), "new"); }},
        {"a file of another user", [](const fs::path& out, const fs::path&) {
             put_text(out, "old");
             ASSERT_EQ(::chown(out.c_str(), 4243, static_cast<gid_t>(-1)), 0);
         },
         false, true, [](const fs::path& out, const fs::path&) { EXPECT_EQ(lstat_of(out).st_uid, 4243u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !root) continue;
        TempDir d;
        const fs::path path = d / "out";
        c.make(path, d.path());
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        struct stat before {};
        const bool existed = ::stat(path.c_str(), &before) == 0;

        auto file = FileReplacement::open(path.string());
        ASSERT_TRUE(file) << file.error().message();
        EXPECT_EQ(file->in_place(), !c.beside);
        // Until the commit, a file written beside leaves the path as it was.
        ASSERT_EQ(::write(file->fd(), "new", 3), 3);
        if (c.beside) {
            if (existed) {
                EXPECT_EQ(text_of(path), "old");
            } else {
                EXPECT_FALSE(fs::exists(path));
            }
        }
        ASSERT_TRUE(file->commit());

        EXPECT_EQ(text_of(path), "new");
        if (existed) {
            struct stat now {};
            ASSERT_EQ(::stat(path.c_str(), &now), 0);
            EXPECT_EQ(now.st_ino == before.st_ino, !c.beside) << "the same file afterwards";
        }
        if (c.after) c.after(path, d.path());
        expect_nothing_beside(d.path());
    }
}

TEST_F(FileReplacementTest, ADeviceAndAFifoAreWrittenInPlace) {
    auto null = FileReplacement::open("/dev/null");
    ASSERT_TRUE(null) << null.error().message();
    EXPECT_TRUE(null->in_place());
    ASSERT_TRUE(write_and_commit(*null, "new"));
    EXPECT_TRUE(S_ISCHR(lstat_of("/dev/null").st_mode));

    ASSERT_EQ(::mkfifo(out().c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = text_of(out()); });
    {
        auto fifo = FileReplacement::open(out().string());
        EXPECT_TRUE(fifo && fifo->in_place());
        if (fifo) {
            EXPECT_TRUE(write_and_commit(*fifo, "through the pipe"));
        }
    }  // the writer's end closes: the reader sees the end
    reader.join();
    EXPECT_EQ(received, "through the pipe");
    EXPECT_TRUE(S_ISFIFO(lstat_of(out()).st_mode));
    expect_nothing_beside(dir.path());
}

TEST_F(FileReplacementTest, WithoutACommitTheFileBesideGoesAndTheEarlierOneStays) {
    put_text(out(), "old");
    {
        auto file = FileReplacement::open(out().string());
        ASSERT_TRUE(file) << file.error().message();
        ASSERT_FALSE(file->in_place());
        ASSERT_EQ(::write(file->fd(), "half", 4), 4);
    }
    EXPECT_EQ(text_of(out()), "old");
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"out"});
}

// Links planted under the names a temporary file might have had (an
// attacker sharing the directory) are neither followed nor replaced.
TEST_F(FileReplacementTest, PlantedLinksAtGuessableNamesChangeNothing) {
    put_text(dir / "victim", "victim");
    const std::vector<std::string> planted = {
        ".out.tmp", ".out.0.tmp", ".out." + std::to_string(::getpid()) + "-0.tmp", "out.tmp", ".out.tmp.0"};
    for (const auto& name : planted) fs::create_symlink(dir / "victim", dir / name);
    put_text(out(), "old");
    for (int i = 0; i < 3; ++i) {
        auto file = FileReplacement::open(out().string());
        ASSERT_TRUE(file) << file.error().message();
        ASSERT_TRUE(write_and_commit(*file, "new " + std::to_string(i)));
    }
    EXPECT_EQ(text_of(out()), "new 2");
    EXPECT_EQ(text_of(dir / "victim"), "victim");
    for (const auto& name : planted) EXPECT_TRUE(fs::is_symlink(dir / name)) << name;
    EXPECT_EQ(entries_of(dir.path()).size(), planted.size() + 2);
}

// As an unprivileged user (a root test run drops to another user in a child
// process): a writable file in a directory that takes no new name, or that
// cannot be read to sync its entries, is written in place; a file this user
// may not write stays refused with the error a create gives.
TEST_F(FileReplacementTest, WhereNoNameCanBeMadeTheFileIsWrittenInPlace) {
    const uid_t user = ::geteuid() == 0 ? 4244 : ::geteuid();
    const gid_t group = ::geteuid() == 0 ? 4244 : ::getegid();
    struct Case {
        const char* what;
        mode_t dir_mode;
        mode_t file_mode;
        const char* error;  // nullptr: written in place
    } cases[] = {
        {"a directory without write permission", 0555, 0644, nullptr},
        {"a directory without read permission", 0333, 0644, nullptr},
        {"a read-only file", 0755, 0444, "I/O error: Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);  // the user reaches sub through it
        const fs::path sub = d / "sub", path = sub / "out";
        fs::create_directory(sub);
        put_text(path, "old");
        ASSERT_EQ(::chown(sub.c_str(), user, group), 0);
        ASSERT_EQ(::chown(path.c_str(), user, group), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.file_mode), 0);
        ASSERT_EQ(::chmod(sub.c_str(), c.dir_mode), 0);
        const auto end = testing::in_forked_child([&]() -> int {
            if (::geteuid() == 0 && (::setgid(group) != 0 || ::setuid(user) != 0)) return 10;
            auto file = FileReplacement::open(path.string());
            if (c.error) return !file && file.error().message() == c.error ? 0 : 11;
            if (!file || !file->in_place()) return 12;
            return write_and_commit(*file, "new") ? 0 : 13;
        });
        EXPECT_TRUE(end.exited && end.code == 0) << end.describe();
        ::chmod(sub.c_str(), 0755);
        EXPECT_EQ(text_of(path), c.error ? "old" : "new");
        EXPECT_EQ(entries_of(sub), std::vector<std::string>{"out"});
    }
}

}  // namespace
}  // namespace tessello
