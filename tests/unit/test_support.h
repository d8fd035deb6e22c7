/*
 * Makes failures readable in test output: googletest finds PrintTo by argument-dependent lookup,
 * and ASSERT_OK adds the rendered failure to its message.
 */
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "common/failure.h"
#include "main/render.h"

namespace collect {

inline void PrintTo(const IoFailure& failure, std::ostream* out) {
  *out << render_failure(failure);
}

}  // namespace collect

// Binding expr to a const reference evaluates it once and keeps a temporary alive for the message.
// ASSERT_TRUE returns on failure, so the macro fits only functions that return void.
#define ASSERT_OK(expr)                                                                   \
  do {                                                                                    \
    const auto& assert_ok_result = (expr);                                                \
    ASSERT_TRUE(assert_ok_result.ok())                                                    \
        << #expr << " failed: " << ::collect::render_failure(assert_ok_result.failure()); \
  } while (false)
