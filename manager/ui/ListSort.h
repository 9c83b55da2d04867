// Sorting of the main window's port lists: which column sorts and in which order, the mark each
// column header shows, and the order of the rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vsp::manager::ui {

// Sort state of a column header.
inline constexpr int kSortDescending = 0;
inline constexpr int kSortAscending = 1;
inline constexpr int kSortNone = 2;

// Column indices of the lists.
inline constexpr int kColumnNo = 0;
inline constexpr int kColumnComPort = 1;

class ListSortState {
 public:
  int sortColumn() const { return sortColumn_; }
  int sortOrder() const { return sortOrder_; }
  // The mark of `column`: the sort order on the sort column, none on every other.
  int MarkOf(int column) const { return column == sortColumn_ ? sortOrder_ : kSortNone; }

  // A click on a column header: that column sorts, ascending unless it sorted ascending
  // already. The "No" column only numbers the rows: a click on it changes nothing (false).
  bool HeaderClicked(int column);
  // Before a view with `columnCount` columns is filled: a sort column it lacks gives way to
  // COM Port, ascending.
  void FitColumns(int columnCount);

 private:
  int sortColumn_ = kColumnComPort;
  int sortOrder_ = kSortAscending;
};

// What a row is sorted by.
struct RowSortKey {
  size_t row = 0;    // index of the row in the model's rows
  int comIndex = 0;  // its port's COM index
  std::string text;  // its text in the sort column (other columns than "No" and COM Port)
};

// Three-way comparison of two texts (the window compares locale-aware and case-sensitive).
using TextCompare = std::function<int(const std::string& a, const std::string& b)>;

// The positions of `keys` in display order, sorted by `column`: "No" by row index, COM Port by
// COM number, any other column by text; reversed unless `ascending`. Equal keys keep their order.
std::vector<size_t> SortedOrder(const std::vector<RowSortKey>& keys, int column, bool ascending,
                                const TextCompare& compareText);

}  // namespace vsp::manager::ui
