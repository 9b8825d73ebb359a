// The portable file's stand-in for _dl_find_object (platform/portable/find_object.cpp):
// for addresses in the program, in a shared library and outside every object, it
// must give the unwinder what glibc's own gives (this machine's glibc has it).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>

extern "C" int __wrap__dl_find_object(void* address, dl_find_object* result);

namespace {

int inTheProgram() { return 1; }

TEST(FindObject, AnswersAsGlibcDoes) {
  int onTheStack = 0;
  auto onTheHeap = std::make_unique<int>(0);
  struct Case {
    const char* where;
    void* address;
  };
  const Case cases[] = {
      {"the program's code", reinterpret_cast<void*>(&inTheProgram)},
      {"libc's code", dlsym(RTLD_DEFAULT, "snprintf")},
      {"the C++ library's code", dlsym(RTLD_DEFAULT, "_ZSt9terminatev")},
      {"the stack", &onTheStack},
      {"the heap", onTheHeap.get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    ASSERT_NE(c.address, nullptr);
    dl_find_object want{};
    dl_find_object got{};
    int wantStatus = _dl_find_object(c.address, &want);
    ASSERT_EQ(__wrap__dl_find_object(c.address, &got), wantStatus);
    if (wantStatus != 0) continue;
    EXPECT_NE(got.dlfo_eh_frame, nullptr);
    EXPECT_EQ(got.dlfo_eh_frame, want.dlfo_eh_frame);
#if DLFO_STRUCT_HAS_EH_DBASE
    EXPECT_EQ(got.dlfo_eh_dbase, want.dlfo_eh_dbase);
#endif
    EXPECT_LE(got.dlfo_map_start, c.address);
    EXPECT_GT(got.dlfo_map_end, c.address);
  }
}

}  // namespace
