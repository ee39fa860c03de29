// The start-up banner: a double-line frame 76 display columns wide.
#pragma once

#include <string>
#include <vector>

namespace nimbrel::app {

inline constexpr std::size_t BANNER_WIDTH = 76;

// The banner's lines, frame included (no empty lines around it).
std::vector<std::string> banner_lines();

}  // namespace nimbrel::app
