// Test main: no MPI start-up (the code acts as one process when MPI is not running), and death
// tests that re-run the test program, which is safe with OpenMP threads alive.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
