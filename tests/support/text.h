#pragma once
// Text helpers the tests share over logs and program output.

#include <cstddef>
#include <string>

namespace fw_test {

// How many times `needle` stands in `text` (overlapping ones counted).
inline size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for(size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

} // namespace fw_test
