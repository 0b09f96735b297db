// The main of every test program: GoogleTest's own, except that a run where every case passed but
// some skipped themselves ends with the code ctest takes for "skipped" (77), so that a skip shows in
// ctest's summary instead of counting as passed. A failure still ends with 1, skips or not.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  if (failed != 0) return failed;
  return testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? 77 : 0;
}
