#include "platform/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/errno_text.h"

namespace {

class ReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mtls-readfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    return path;
  }
  std::string dir_;
};

TEST_F(ReadFile, ReturnsTheBytesUnchanged) {
  std::string content("line\r\n\0\xff", 8);
  content += std::string(200000, 'x');  // more than one read
  auto [data, err] = platform::readFile(write("a.pem", content));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(std::string(data.begin(), data.end()), content);

  auto [empty, emptyErr] = platform::readFile(write("empty.pem", ""));
  EXPECT_FALSE(emptyErr);
  EXPECT_TRUE(empty.empty());
}

TEST_F(ReadFile, ErrorsNameOperationPathAndCause) {
  EXPECT_EQ(platform::readFile(dir_ + "/none.pem").err.message(),
            "open " + dir_ + "/none.pem: no such file or directory");
  EXPECT_EQ(platform::readFile(dir_).err.message(), "read " + dir_ + ": is a directory");
  if (::geteuid() != 0) {
    std::string locked = write("locked.key", "k");
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(platform::readFile(locked).err.message(), "open " + locked + ": permission denied");
  }
}

TEST(ErrnoText, LowerCasesTheFirstLetterOnly) {
  EXPECT_EQ(platform::errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(platform::errnoText(EACCES), "permission denied");
  EXPECT_EQ(platform::errnoText(ECONNREFUSED), "connection refused");
}

}  // namespace
