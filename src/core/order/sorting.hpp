#pragma once
// Sorting of short runs of node ids: the rows of typical graphs are a handful
// of entries, where insertion sort beats the general algorithms.

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace zelkor::core::order {

inline constexpr std::ptrdiff_t kShortRun = 20;

template <class It, class Less>
void insertion_sort(It first, It last, Less less) {
  if (first == last) return;
  for (It i = std::next(first); i != last; ++i) {
    auto value = std::move(*i);
    It j = i;
    while (j != first && less(value, *std::prev(j))) {
      *j = std::move(*std::prev(j));
      --j;
    }
    *j = std::move(value);
  }
}

// For runs whose equal elements are interchangeable.
template <class It, class Less>
void sort_run(It first, It last, Less less) {
  if (last - first <= kShortRun) {
    insertion_sort(first, last, less);
  } else {
    std::sort(first, last, less);
  }
}

// Equal elements keep their order.
template <class It, class Less>
void stable_sort_run(It first, It last, Less less) {
  if (last - first <= kShortRun) {
    insertion_sort(first, last, less);
  } else {
    std::stable_sort(first, last, less);
  }
}

}  // namespace zelkor::core::order
