/*
 * Loads the C library and calls strlen through the typed handle it gives back, then asks for a
 * function and a library that do not exist. Both failures must name what was missing.
 */
#include "platform/shared_library.hpp"

#include <cstring>

#include <gtest/gtest.h>

TEST(SharedLibrary, LoadsOnceAndAnswersFunctionsOrTheirAbsence) {
  auto libc = platform::SharedLibrary::load("libc.so.6");
  ASSERT_TRUE(libc) << libc.error();
  auto length = libc->function<decltype(std::strlen)>("strlen");
  ASSERT_TRUE(length) << length.error();
  EXPECT_EQ((*length)("four"), 4u);
  auto missing = libc->function<decltype(std::strlen)>("no_such_function_here");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("no_such_function_here"), std::string::npos) << missing.error();

  // A library that is not there fails with its name, and keeps failing the same way.
  auto absent = platform::SharedLibrary::load("liborvane-absent.so.0");
  ASSERT_FALSE(absent);
  // rfind from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(absent.error().rfind("cannot load liborvane-absent.so.0: ", 0), 0u) << absent.error();
  auto again = platform::SharedLibrary::load("liborvane-absent.so.0");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), absent.error());
}
