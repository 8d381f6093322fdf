#include "context_governor/report.h"

#include <gtest/gtest.h>

int main_placeholder();
