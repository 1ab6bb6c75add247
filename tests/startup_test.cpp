#include <gtest/gtest.h>
#include "viewer/scope.h"
TEST(FoldToAscii, Placeholder) { EXPECT_EQ(viewer::foldToAscii("a"), "a"); }
