// Shared helpers of the Matroska tests.
#ifndef TESTS_LIBMXFORMAT_MATROSKA_MATROSKA_FIXTURE_H
#define TESTS_LIBMXFORMAT_MATROSKA_MATROSKA_FIXTURE_H

#include <gtest/gtest.h>

#include "riff/riff_fixture.h"

// A test whose outside tool is missing fails, naming it.
#define REQUIRE_TOOL(tool) \
    ASSERT_TRUE(kvtest::have_tool(tool)) << tool << " is not installed (scripts/install-deps.sh)"

#endif
