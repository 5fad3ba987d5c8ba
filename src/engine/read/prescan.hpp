// prescan_sheet: one quick pass over a worksheet part that builds no cells.
//
// Outside <sheetData> the strict reader captures every element whole (the
// head before the cells, the tail after them).  Inside <sheetData>, which
// holds nearly all of a sheet's bytes, no XML events are produced: the bytes
// are searched for '<' and only <row> tags (when formatted rows are wanted)
// and <c> tags (when corner cells are asked for) have their attributes read.
#pragma once

#include "glue/boundary.hpp"
#include "base/xml.hpp"

#include <cstdint>
#include <unordered_set>
#include <utility>

namespace corvel::prescan {

struct PairHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const noexcept {
        auto a = static_cast<std::uint64_t>(p.first), b = static_cast<std::uint64_t>(p.second);
        return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ull) ^ (b + 0x632BE59BD9B4E019ull + (a << 6)));
    }
};
using CornerSet = std::unordered_set<std::pair<std::int64_t, std::int64_t>, PairHash>;

struct Request {
    bool want_rows = false;
    CornerSet corners;
    std::unordered_set<std::int64_t> corner_rows;
    PyObject* row_index = nullptr;  // borrowed; null when the helpers lack it
};

// Scans the worksheet read by `r`; on success `out` is the result dict
// ("head", "tail", "rows", "corners").
Status scan(xml::Reader& r, const Request& req, Ref& out);

// The module function prescan_sheet(source, want_rows, corners, helpers).
extern PyMethodDef kDef;

}  // namespace corvel::prescan
