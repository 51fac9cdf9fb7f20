// Code objects of the four module functions and their location tables.
#pragma once

#include "state.hpp"

namespace autoset {

// Fills the missing location tables (bytes); -1 with an exception set on failure.
[[nodiscard]] int create_location_tables(Ref (&tables)[kFunctionCount]) noexcept;

// Creates the four code objects into the module state, in function order.
[[nodiscard]] int create_code_objects() noexcept;

// The line of the function's `def`, reported by binding failures.
[[nodiscard]] int first_line(Fn fn) noexcept;

}  // namespace autoset
