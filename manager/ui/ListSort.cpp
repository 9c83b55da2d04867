/*
 * Keeps the sort column and direction, and computes the row order as a list of positions, leaving
 * the keys themselves unmoved.
 */
#include "manager/ui/ListSort.h"

#include <algorithm>
#include <numeric>

namespace vsp::manager::ui {

bool ListSortState::HeaderClicked(int column) {
  if (column <= kColumnNo) return false;
  // Read before sortColumn_ changes: a column that was not sorting gives kSortNone and so starts
  // ascending, and a second click turns it descending.
  const int previous = MarkOf(column);
  sortColumn_ = column;
  sortOrder_ = previous == kSortAscending ? kSortDescending : kSortAscending;
  return true;
}

void ListSortState::FitColumns(int columnCount) {
  if (sortColumn_ >= columnCount) {
    sortColumn_ = kColumnComPort;
    sortOrder_ = kSortAscending;
  }
}

std::vector<size_t> SortedOrder(const std::vector<RowSortKey>& keys, int column, bool ascending,
                                const TextCompare& compareText) {
  const auto compare = [&](const RowSortKey& a, const RowSortKey& b) {
    if (column == kColumnNo) return a.row < b.row ? -1 : (a.row > b.row ? 1 : 0);
    if (column == kColumnComPort) {
      return a.comIndex < b.comIndex ? -1 : (a.comIndex > b.comIndex ? 1 : 0);
    }
    return compareText(a.text, b.text);
  };
  std::vector<size_t> order(keys.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Descending flips the test instead of reversing the result, so equal keys keep their order in
  // both directions.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const int c = compare(keys[a], keys[b]);
    return ascending ? c < 0 : c > 0;
  });
  return order;
}

}  // namespace vsp::manager::ui
