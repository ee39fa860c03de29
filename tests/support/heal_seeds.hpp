// Seeds that make a heal engine's first heal come out as a test needs it.
#pragma once

#include <cstdint>
#include <string_view>

namespace nimbrel::testing {

// A seed whose first heal of a `fault_type` fault succeeds (or fails, with `success` false):
// with the action chosen by the engine (`auto_select`) or with the type's first action.
std::uint32_t heal_seed(bool success, bool auto_select, std::string_view fault_type = "散热故障");

}  // namespace nimbrel::testing
