// Bounds on what a workbook may ask of the readers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvel::utils {

// The extent of a worksheet: the largest row and column numbers a sheet
// has (XFD1048576).  References past them name no cell.
constexpr std::int64_t kMaxRow = 1048576;
constexpr std::int64_t kMaxColumn = 16384;

// The longest run of a part without markup (a text, a tag, a comment) a
// reader holds whole.  A cell holds at most 32,767 characters, so only a
// crafted part comes near; past it the part would cost its inflated size in
// memory, which a zip can make a thousand times its stored size.
constexpr std::size_t kMaxTokenBytes = std::size_t{1} << 25;

// The elements other than cells an editable worksheet keeps to write back.
// Each costs a few hundred bytes however small it is, so an unbounded count
// lets a few kilobytes of zip take gigabytes.
constexpr std::size_t kMaxKeptElements = std::size_t{1} << 18;

}  // namespace corvel::utils
