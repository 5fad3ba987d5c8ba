// Formula templates: one stored formula for a whole column of shifted copies.
//
// A formula text is split into literal text and A1-style references; the
// references that are not absolute are kept relative to the holding cell, so
// that =B2*C2 in row 2 and =B3*C3 in row 3 share one template, from which
// each cell's own text is rebuilt on demand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::ftemplate {

struct Part {
    enum Kind : std::uint8_t { Lit, ColRef, RowRef };
    Kind kind = Lit;
    bool absolute = false;
    std::int64_t value = 0;  // column or row: itself when absolute, else the offset from the holding cell
    std::string lit;
};

using Template = std::vector<Part>;

// The 64-bit hash of the formula's shape as seen from (row, column): equal
// for texts that one template could render.
std::uint64_t shape_hash(std::string_view text, std::int64_t row, std::int64_t column);
// The template of `text` held at (row, column).
Template build(std::string_view text, std::int64_t row, std::int64_t column);
// Whether rendering `parts` for (row, column) gives exactly `text`.
bool matches(const Template& parts, std::string_view text, std::int64_t row, std::int64_t column);
// Appends the text for (row, column) to `out`; false when a reference would
// leave the sheet (what was appended is then meaningless).
bool render_into(const Template& parts, std::int64_t row, std::int64_t column, std::string& out);

}  // namespace corvel::ftemplate
