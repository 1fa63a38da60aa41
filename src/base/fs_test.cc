#include "base/fs.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/internal/test_support.h"
#include "testutil/testutil.h"

namespace tallo {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  static std::string Read(const std::string& path) { return testutil::ReadFile(path); }
  // Names in the directory other than the given ones: leftovers of a replacement.
  std::vector<std::string> Others(std::initializer_list<std::string> expected) const {
    std::vector<std::string> others;
    for (const auto& e : stdfs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (std::find(expected.begin(), expected.end(), name) == expected.end())
        others.push_back(name);
    }
    return others;
  }
  testutil::TempDir tmp_{"tallo-fs"};
  std::string dir_ = tmp_.Path();
};

TEST_F(FsTest, NewFileGetsTheModeLessTheMaskAndExistingModeCanBeKept) {
  const mode_t old_mask = ::umask(022);
  const std::string path = dir_ + "/settings.json";
  ASSERT_TRUE(ReplaceFile(path, "first", {.mode = 0666}));
  EXPECT_EQ(testutil::ModeOf(path), 0644u);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(ReplaceFile(path, "second", {.mode = 0644, .keep_existing_mode = true}));
  EXPECT_EQ(testutil::ModeOf(path), 0600u);  // a private file stays private
  EXPECT_EQ(Read(path), "second");
  ASSERT_TRUE(ReplaceFile(path, "third", {.mode = 0644}));
  EXPECT_EQ(testutil::ModeOf(path), 0644u);
  ::umask(old_mask);
  EXPECT_TRUE(Others({"settings.json"}).empty());
}

TEST_F(FsTest, SymbolicLinkIsUpdatedAtItsTargetWhenAsked) {
  stdfs::create_directory(dir_ + "/dotfiles");
  const std::string target = dir_ + "/dotfiles/settings.json";
  const std::string link = dir_ + "/settings.json";
  ASSERT_TRUE(ReplaceFile(target, "old"));
  stdfs::create_symlink("dotfiles/settings.json", link);  // relative, as dotfile managers write
  ASSERT_TRUE(ReplaceFile(link, "new", {.follow_symlink = true}));
  EXPECT_TRUE(stdfs::is_symlink(link));
  EXPECT_EQ(Read(target), "new");

  ASSERT_TRUE(ReplaceFile(link, "replaced", {.follow_symlink = false}));
  EXPECT_FALSE(stdfs::is_symlink(link));
  EXPECT_EQ(Read(target), "new");
}

TEST_F(FsTest, FailureLeavesTheOldFileAndNoTemporaryFile) {
  const std::string path = dir_ + "/occupied";
  stdfs::create_directory(path);  // a directory cannot be renamed over
  auto st = ReplaceFile(path, "x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("rename "), std::string::npos) << st.error().Message();
  EXPECT_TRUE(stdfs::is_directory(path));
  EXPECT_TRUE(Others({"occupied"}).empty());

  auto missing = ReplaceFile(dir_ + "/no/such/dir/file", "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("no such file or directory"), std::string::npos);
}

TEST_F(FsTest, ConcurrentReplacementsLeaveOneCompleteFile) {
  const std::string path = dir_ + "/shared.json";
  const std::string a(100000, 'a'), b(150000, 'b');
  std::vector<std::thread> writers;
  for (const std::string* content : {&a, &b, &a, &b}) {
    writers.emplace_back([&, content] {
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(ReplaceFile(path, *content));
    });
  }
  for (auto& w : writers) w.join();
  const std::string result = Read(path);
  EXPECT_TRUE(result == a || result == b) << "torn file of " << result.size() << " bytes";
  EXPECT_TRUE(Others({"shared.json"}).empty());
}

TEST_F(FsTest, ReadSmallFileReadsOnlyABoundedRegularFile) {
  const std::string big(10000, 'b');
  std::ofstream(dir_ + "/small") << "line one\nline two";
  std::ofstream(dir_ + "/big") << big;
  std::ofstream(dir_ + "/empty");
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("small", (dir_ + "/link").c_str()), 0);
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"small", "line one\nline two"},
      {"link", "line one\nline two"},
      {"empty", ""},
      {"big", std::nullopt},   // longer than the bound
      {"fifo", std::nullopt},  // never waits for a writer
      {"missing", std::nullopt},
      {".", std::nullopt},  // a directory
  };
  for (const Case& c : cases) EXPECT_EQ(ReadSmallFile(dir_ + "/" + c.name, 9999), c.want) << c.name;
  EXPECT_EQ(ReadSmallFile(dir_ + "/big", 10000), big);
}

// A reader that must keep no copy of its own reads straight into the sink's room.
TEST(ReadIntoTest, ReadsToTheEndOrJustPastTheLimit) {
  std::string text(10000, 'r');
  text[0] = 'A';
  text.back() = 'Z';
  struct Case {
    const char* name;
    size_t limit;
    bool whole;  // all of the text was read
  } const cases[] = {
      {"no limit", static_cast<size_t>(-1), true},
      {"at the length", text.size(), true},
      {"below the length", 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd r(fds[0]);
    // A pipe holds 64 KiB: the whole text is written before it is read.
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    base_testing::StringSink sink;
    const auto n = ReadInto(r.Get(), sink, "the pipe", c.limit);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(sink.misuses, 0);
    EXPECT_EQ(sink.text.size(), *n);
    EXPECT_EQ(sink.text, text.substr(0, *n));
    if (c.whole) {
      EXPECT_EQ(*n, text.size());
    } else {
      EXPECT_GT(*n, c.limit);
      EXPECT_LT(*n, text.size());
    }
  }

  base_testing::StringSink sink;
  const auto bad = ReadInto(-1, sink, "nothing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "read nothing: bad file descriptor");
  EXPECT_EQ(sink.text, "");
}

TEST_F(FsTest, MakeDirsCreatesParentsAndRefusesAFile) {
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(MakeDirs(dir_ + "/a/b/c", 0755));
  EXPECT_EQ(testutil::ModeOf(dir_ + "/a/b"), 0755u);
  EXPECT_TRUE(MakeDirs(dir_ + "/a/b/c", 0700));  // existing: left as is
  EXPECT_EQ(testutil::ModeOf(dir_ + "/a/b/c"), 0755u);
  ::umask(old_mask);
  std::ofstream(dir_ + "/file") << "x";
  auto st = MakeDirs(dir_ + "/file/sub", 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mkdir " + dir_ + "/file: not a directory");
}

TEST_F(FsTest, PrivateDirectoryIsCreatedNarrowedOrRefused) {
  const std::string fresh = dir_ + "/home/.tallo";
  ASSERT_TRUE(EnsurePrivateDir(fresh));
  EXPECT_EQ(testutil::ModeOf(fresh), 0700u);

  const std::string wide = dir_ + "/wide";
  stdfs::create_directory(wide);
  ASSERT_EQ(::chmod(wide.c_str(), 0755), 0);
  ASSERT_TRUE(EnsurePrivateDir(wide));
  EXPECT_EQ(testutil::ModeOf(wide), 0700u);

  const std::string shared = dir_ + "/shared";
  stdfs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  stdfs::create_directory_symlink(shared, dir_ + "/link");
  auto link = EnsurePrivateDir(dir_ + "/link");
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().Message().find("is a symbolic link"), std::string::npos);
  EXPECT_EQ(testutil::ModeOf(shared), 01777u);  // the link's target is never narrowed

  std::ofstream(dir_ + "/plain") << "x";
  EXPECT_FALSE(EnsurePrivateDir(dir_ + "/plain"));

  if (::geteuid() == 0) {  // only root can hand a directory to someone else
    const std::string foreign = dir_ + "/foreign";
    stdfs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 54321, 54321), 0);
    auto st = EnsurePrivateDir(foreign);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("belongs to another user"), std::string::npos);
  }
}

TEST(DirNameTest, Cases) {
  const struct {
    const char* path;
    const char* dir;
  } cases[] = {{"a/b/c", "a/b"}, {"/c", "/"},   {"c", "."},
               {"/a/b/", "/a"},  {"a//b", "a"}, {"/", "/"}};
  for (const auto& c : cases) EXPECT_EQ(DirName(c.path), c.dir) << c.path;
}

// The limit is the system's: a socket binds at a path of exactly that length, and one byte more
// is refused with the limit named.
TEST_F(FsTest, UnixSocketPathLimit) {
  const size_t max = MaxUnixSocketPathBytes();
  EXPECT_EQ(max, sizeof(sockaddr_un::sun_path) - 1);
  std::string longest = dir_ + "/";
  ASSERT_LT(longest.size(), max) << "the temporary directory's path is too long for this test";
  longest += std::string(max - longest.size(), 's');
  ASSERT_EQ(longest.size(), max);
  EXPECT_TRUE(CheckUnixSocketPath(longest));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy(longest.begin(), longest.end(), addr.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  ::close(fd);

  const auto over = CheckUnixSocketPath(longest + "s");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "path is " + std::to_string(max + 1) +
                                        " bytes long; a Unix socket path may be at most " +
                                        std::to_string(max) + " bytes");
  const auto empty = CheckUnixSocketPath("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "path is empty");
}

TEST(PollUntilTest, ReadyOrDeadline) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  EXPECT_EQ(PollUntil(r.Get(), POLLIN, soon), false);
  ASSERT_EQ(::write(w.Get(), "x", 1), 1);
  EXPECT_EQ(PollUntil(r.Get(), POLLIN, std::chrono::steady_clock::now() + std::chrono::seconds(5)),
            true);
  EXPECT_TRUE(w.Close());
  EXPECT_FALSE(w);
}

}  // namespace
}  // namespace tallo
