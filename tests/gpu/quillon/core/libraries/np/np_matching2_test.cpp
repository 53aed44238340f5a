#include <gtest/gtest.h>

#include "core/libraries/np/np_matching2/np_matching2.h"

TEST(Matching2Placeholder, Builds) {}
