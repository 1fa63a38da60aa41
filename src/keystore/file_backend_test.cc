#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "keystore/internal/backend.h"
#include "testutil/testutil.h"
#include "pairing/pairing.h"

namespace tallo::keystore {
namespace {

using testutil::ReadFile;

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

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class FileBackendTest : public ::testing::Test {
 protected:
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
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"pairing-secret"});
}

TEST_F(FileBackendTest, NarrowsAnExistingDirectory) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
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
  EXPECT_EQ(ReadFile(old_link), hex_a_);
  EXPECT_EQ(ReadFile(path_), hex_b_);
  EXPECT_EQ(ModeOf(path_), 0600u);
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"pairing-secret"});
  auto text = backend_->Read();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->View(), hex_b_);
}

TEST_F(FileBackendTest, FailuresNameThePath) {
  // Something that is not a directory where the directory belongs.
  std::ofstream(dir_) << "x";
  const auto st = backend_->Write(hex_a_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "keystore: mkdir " + dir_ + ": not a directory");
  const auto read = backend_->Read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "keystore: open " + path_ + ": not a directory");
  EXPECT_FALSE(read.error().Is(pairing::ErrNoPairingSecret()));
  const auto erase = backend_->Erase();
  ASSERT_FALSE(erase);
  EXPECT_EQ(erase.error().Message(), "keystore: remove " + path_ + ": not a directory");
  EXPECT_EQ(ReadFile(dir_), "x");

  // A directory where the file belongs: reading fails, and a write cannot replace it.
  ::unlink(dir_.c_str());
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  const auto read_dir = backend_->Read();
  ASSERT_FALSE(read_dir);
  EXPECT_EQ(read_dir.error().Message(), "keystore: read " + path_ + ": is a directory");
  const auto write_dir = backend_->Write(hex_a_);
  ASSERT_FALSE(write_dir);
  EXPECT_EQ(write_dir.error().Message().rfind("keystore: rename " + path_ + ".tmp-", 0), 0u)
      << write_dir.error().Message();
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"pairing-secret"});  // the temporary file is gone
}

TEST_F(FileBackendTest, MissingFileMeansNothingStored) {
  const auto read = backend_->Read();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(pairing::ErrNoPairingSecret()));
  EXPECT_TRUE(backend_->Erase());
  EXPECT_FALSE(::access(dir_.c_str(), F_OK) == 0);  // neither reading nor erasing creates anything
}

}  // namespace
}  // namespace tallo::keystore
