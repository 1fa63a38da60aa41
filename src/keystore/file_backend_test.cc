/*
 * Tests the file-backed secret store from NewFileBackend against a real directory under a
 * temporary root. Each test uses raw POSIX calls to plant files, links, FIFOs, devices or
 * directories at dir_ or path_. It then checks what Read, Write and Erase return, down to the
 * exact error text. It also checks the resulting modes and inodes, and that no stray entries
 * appear. Refusal builds the expected message for a non-regular file, and Entries lists a
 * directory.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "keystore/internal/backend.h"
#include "pairing/pairing.h"
#include "testutil/testutil.h"

namespace tallo::keystore {
namespace {

using testutil::ModeOf;
using testutil::ReadFile;

// An unopenable or missing directory gives an empty list. Order follows readdir, so exact
// comparisons are only made against a single entry.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

class FileBackendTest : public ::testing::Test {
 protected:
  // How every operation refuses what is at the path when it is not a regular file.
  std::string Refusal(std::string_view kind) const {
    // For example, Refusal("a FIFO") gives "keystore: <path_> is a FIFO, not a regular file; the
    // keystore leaves it alone: ...".
    return "keystore: " + path_ + " is " + std::string(kind) +
           ", not a regular file; the keystore leaves it alone: move it away and run this again";
  }

  // tmp_ is declared first because dir_, path_ and backend_ are initialised from it in declaration
  // order. The .tallo directory is not created here, so each test starts with nothing at dir_.
  testutil::TempDir tmp_;
  const std::string dir_ = tmp_.Path() + "/.tallo";
  const std::string path_ = dir_ + "/pairing-secret";
  std::unique_ptr<Backend> backend_ = NewFileBackend(path_);
  const std::string hex_a_ = std::string(64, 'a');
  const std::string hex_b_ = std::string(64, 'b');
};

TEST_F(FileBackendTest, WritesOwnerOnlyFileInOwnerOnlyDirectory) {
  const mode_t old_umask = ::umask(0);  // a permissive umask must not widen anything
  const auto st = backend_->Write(hex_a_);
  ::umask(old_umask);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(ModeOf(path_), 0600u);
  EXPECT_EQ(ReadFile(path_), hex_a_);
  // Only the secret remains, so no temporary file from the write is left in the directory.
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"pairing-secret"});
}

TEST_F(FileBackendTest, NarrowsAnExistingDirectory) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  // chmod follows mkdir because mkdir's mode is reduced by the umask.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(::close(::creat((dir_ + "/agent.sock.other").c_str(), 0644)) == 0);
  ASSERT_TRUE(backend_->Write(hex_a_));
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_EQ(ModeOf(dir_ + "/agent.sock.other"), 0644u);  // other files are left alone
}

TEST_F(FileBackendTest, ReplacesByRenameNotInPlace) {
  ASSERT_TRUE(backend_->Write(hex_a_));
  // A hard link keeps the old inode: an in-place rewrite would change what it shows.
  const std::string old_link = tmp_.Path() + "/old";
  ASSERT_EQ(::link(path_.c_str(), old_link.c_str()), 0);
  ASSERT_TRUE(backend_->Write(hex_b_));
  // The link still showing hex_a_ proves the second write put a new inode at path_ rather than
  // rewriting the old one.
  EXPECT_EQ(ReadFile(old_link), hex_a_);
  EXPECT_EQ(ReadFile(path_), hex_b_);
  EXPECT_EQ(ModeOf(path_), 0600u);
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"pairing-secret"});
  auto text = backend_->Read();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->View(), hex_b_);
}

TEST_F(FileBackendTest, MissingFileMeansNothingStored) {
  const auto read = backend_->Read();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(pairing::ErrNoPairingSecret()));
  EXPECT_TRUE(backend_->Erase());
  EXPECT_FALSE(::access(dir_.c_str(), F_OK) == 0);  // neither reading nor erasing creates anything

  // With the directory present but no file, Read still reports nothing stored rather than an
  // error.
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  const auto in_dir = backend_->Read();
  ASSERT_FALSE(in_dir);
  EXPECT_TRUE(in_dir.error().Is(pairing::ErrNoPairingSecret()));
}

// Whatever sits at the secret's path that is not a small regular file is an error, never
// "nothing stored", and reading it neither follows a link, nor blocks, nor grows without end.
TEST_F(FileBackendTest, OnlyASmallRegularFileIsRead) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  // Each case plants one object at path_, expects the exact error, and removes the object before
  // the next case.
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string error;
  } const cases[] = {
      {"dangling link", [&] { ASSERT_EQ(::symlink((dir_ + "/gone").c_str(), path_.c_str()), 0); },
       Refusal("a symbolic link")},
      {"link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", path_.c_str()), 0); },
       Refusal("a symbolic link")},
      {"link to a good secret elsewhere",
       [&] {
         testutil::WriteFile(tmp_.Path() + "/elsewhere", hex_a_);
         ASSERT_EQ(::symlink((tmp_.Path() + "/elsewhere").c_str(), path_.c_str()), 0);
       },
       Refusal("a symbolic link")},
      {"FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); },
       Refusal("a FIFO")},
      {"directory", [&] { ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0); }, Refusal("a directory")},
      {"oversized file", [&] { testutil::WriteFile(path_, std::string(kMaxFileBytes + 1, '0')); },
       "keystore: " + path_ + " is longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    const auto started = std::chrono::steady_clock::now();
    const auto read = backend_->Read();
    // Opening a FIFO that has no writer would block an ordinary open; the five-second bound
    // catches a hang without stalling the suite for long.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message(), c.error);
    // The error is compared by identity, as Backend::Read documents, so a planted object is never
    // reported as an empty store.
    EXPECT_FALSE(read.error().Is(pairing::ErrNoPairingSecret()));
    // remove deletes both files and the empty directory planted by the "directory" case.
    ASSERT_EQ(::remove(path_.c_str()), 0);
  }
  // A file of exactly the bound is still read.
  testutil::WriteFile(path_, std::string(kMaxFileBytes, '0'));
  EXPECT_TRUE(backend_->Read());
}

TEST_F(FileBackendTest, AFileOthersCanReadIsNarrowedAndLogged) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  // A secret readable by group and others, inside a private directory.
  testutil::WriteFile(path_, hex_a_, 0644);
  ::testing::internal::CaptureStderr();
  auto text = backend_->Read();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(text->View(), hex_a_);
  // Read narrows the mode on disk as well as returning the text.
  EXPECT_EQ(ModeOf(path_), 0600u);
  EXPECT_NE(
      log.find("keystore: " + path_ + " could be read by others (mode 0644); narrowed to 0600\n"),
      std::string::npos)
      << log;

  ::testing::internal::CaptureStderr();
  // The second read finds mode 0600 already, so nothing is logged.
  EXPECT_TRUE(backend_->Read());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "")
      << "a private file is read without a word";
}

// ~/.tallo must be a directory of this user's own: a link (say, to a shared sticky directory)
// or someone else's directory is refused by every operation and left as it is.
TEST_F(FileBackendTest, ADirectoryThatIsNotPrivateIsRefused) {
  const std::string shared = tmp_.Path() + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  // mkdir's mode is masked by the umask, so chmod sets the sticky, world-writable 01777
  // explicitly.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::symlink(shared.c_str(), dir_.c_str()), 0);
  const std::string refused =
      "keystore: " + dir_ + " is a symbolic link; make it a directory of your own (mode 0700)";
  // Write is tried first, so it must refuse before it creates anything in the link's target.
  const auto write = backend_->Write(hex_a_);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().Message(), refused);
  // A secret is planted through the target, so Read has a file it could reach by following the
  // link.
  testutil::WriteFile(shared + "/pairing-secret", hex_a_);
  const auto read = backend_->Read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), refused);
  const auto erase = backend_->Erase();
  ASSERT_FALSE(erase);
  EXPECT_EQ(erase.error().Message(), refused);
  // All three calls leave the target's mode and its single entry as they were.
  EXPECT_EQ(ModeOf(shared), 01777u);
  EXPECT_EQ(Entries(shared), std::vector<std::string>{"pairing-secret"});

  if (::geteuid() == 0) {  // only root can hand a directory to someone else
    ASSERT_EQ(::unlink(dir_.c_str()), 0);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    testutil::WriteFile(path_, hex_a_);
    ASSERT_EQ(::chown(dir_.c_str(), 54321, 54321), 0);
    const auto foreign_read = backend_->Read();
    // A successful read becomes an empty Status so that ASSERT_FALSE fails on it; one loop then
    // checks all three results.
    const Status statuses[] = {foreign_read ? Status() : Fail(foreign_read.error()),
                               backend_->Write(hex_b_), backend_->Erase()};
    for (const Status& st : statuses) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(),
                "keystore: " + dir_ +
                    " belongs to another user (uid 54321); remove it or make it your own");
    }
    // The refused operations leave the foreign directory's 0755 mode and the file's contents
    // unchanged.
    EXPECT_EQ(ModeOf(dir_), 0755u);
    EXPECT_EQ(ReadFile(path_), hex_a_);
  }
}

TEST_F(FileBackendTest, FailuresNameThePath) {
  // Something that is not a directory where the directory belongs.
  std::ofstream(dir_) << "x";
  const auto st = backend_->Write(hex_a_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "keystore: mkdir " + dir_ + ": not a directory");
  const auto read = backend_->Read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "keystore: mkdir " + dir_ + ": not a directory");
  // Failing to reach the directory is an error, not nothing stored.
  EXPECT_FALSE(read.error().Is(pairing::ErrNoPairingSecret()));
  const auto erase = backend_->Erase();
  ASSERT_FALSE(erase);
  EXPECT_EQ(erase.error().Message(), "keystore: mkdir " + dir_ + ": not a directory");
  // The blocking file is left untouched by all three calls.
  EXPECT_EQ(ReadFile(dir_), "x");
}

// Rotation (a write) and removal refuse what a read refuses, with the same words, and leave it
// as it was: a link is neither replaced nor followed, a FIFO or device neither replaced nor
// unlinked.
TEST_F(FileBackendTest, WritesAndRemovalsRefuseWhatReadsRefuse) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  const std::string target = tmp_.Path() + "/elsewhere";
  testutil::WriteFile(target, hex_a_);
  struct Case {
    const char* name;
    std::function<bool()> plant;  // false: cannot be planted here (a device needs privileges)
    std::string kind;
  } const cases[] = {
      {"link to a secret elsewhere", [&] { return ::symlink(target.c_str(), path_.c_str()) == 0; },
       "a symbolic link"},
      {"dangling link", [&] { return ::symlink((dir_ + "/gone").c_str(), path_.c_str()) == 0; },
       "a symbolic link"},
      {"FIFO", [&] { return ::mkfifo(path_.c_str(), 0600) == 0; }, "a FIFO"},
      {"directory", [&] { return ::mkdir(path_.c_str(), 0700) == 0; }, "a directory"},
      {"character device",
       [&] { return ::mknod(path_.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
       "a character device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.plant()) {
      // Only the character device may fail to plant, for lack of privileges; any other planting
      // failure fails the test.
      EXPECT_STREQ(c.name, "character device") << "could not plant: " << std::strerror(errno);
      continue;
    }
    struct stat before{};
    // lstat records the link itself, not its target, for the comparison afterwards.
    ASSERT_EQ(::lstat(path_.c_str(), &before), 0);
    const auto read = backend_->Read();
    // A successful read becomes an empty Status so the loop below rejects it.
    const Status statuses[] = {read ? Status() : Fail(read.error()), backend_->Write(hex_b_),
                               backend_->Erase()};
    for (const Status& st : statuses) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), Refusal(c.kind));
    }
    struct stat after{};
    ASSERT_EQ(::lstat(path_.c_str(), &after), 0) << "still there";
    // The same inode and mode show the object was neither replaced, renamed over nor re-created.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"pairing-secret"});
    // The object is cleared so the next case can plant its own at path_.
    ASSERT_EQ(::remove(path_.c_str()), 0);
  }
  EXPECT_EQ(ReadFile(target), hex_a_) << "the link's target is never written";
}

}  // namespace
}  // namespace tallo::keystore
