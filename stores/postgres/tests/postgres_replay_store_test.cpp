#include <gtest/gtest.h>
TEST(Postgres, Placeholder) {}
