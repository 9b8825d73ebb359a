#include "platform/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/errno_text.h"
#include "platform/limits.h"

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

TEST_F(ReadFile, StopsPastTheSizeLimitWhateverTheKindOfFile) {
  std::string atLimit = write("at-limit.pem", std::string(platform::kMaxFileBytes, 'a'));
  auto [data, err] = platform::readFile(atLimit);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(data.size(), platform::kMaxFileBytes);

  std::string over = write("over.pem", std::string(platform::kMaxFileBytes + 1, 'a'));
  EXPECT_EQ(platform::readFile(over).err.message(), "read " + over + ": file too large");
  // A device with no end and no size.
  EXPECT_EQ(platform::readFile("/dev/zero").err.message(), "read /dev/zero: file too large");
}

TEST(ReadFilePipe, ReadsAPipeToItsEndAndBoundsIt) {
  std::signal(SIGPIPE, SIG_IGN);  // the writer outlives a reader that gave up
  for (size_t size : {size_t{300000}, platform::kMaxFileBytes + 70000}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
      std::string chunk(size, 'p');
      size_t off = 0;
      while (off < chunk.size()) {
        ssize_t n = ::write(fds[1], chunk.data() + off, chunk.size() - off);
        if (n <= 0) break;  // the reader gave up and closed its end
        off += static_cast<size_t>(n);
      }
      ::close(fds[1]);
    });
    std::string path = "/dev/fd/" + std::to_string(fds[0]);
    auto [data, err] = platform::readFile(path);
    ::close(fds[0]);
    writer.join();
    if (size <= platform::kMaxFileBytes) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(data.size(), size);
    } else {
      EXPECT_EQ(err.message(), "read " + path + ": file too large");
    }
  }
}

TEST(ErrnoText, LowerCasesTheFirstLetterOnly) {
  EXPECT_EQ(platform::errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(platform::errnoText(EACCES), "permission denied");
  EXPECT_EQ(platform::errnoText(ECONNREFUSED), "connection refused");
}

}  // namespace
