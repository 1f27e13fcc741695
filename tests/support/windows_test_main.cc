// The Windows tests' entry point: the process ends as soon as its results
// are written. Under Wine on a loaded machine, a test program that had
// written every result was once seen not to end before its ten-minute
// limit; what a finished run leaves to tear down (threads parked by
// finished tests, the libraries' detaching) is no part of any result, and
// each program the tests start is checked by the tests themselves.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
  return result;
}
