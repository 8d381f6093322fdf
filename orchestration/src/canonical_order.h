// The canonical order of an orchestration graph's collections, shared by the
// ordered views of graph.h and the canonical writer: records by ascending
// id (equal ids in stored order), texts ascending, bytes compared unsigned
// with a proper prefix first. Nothing here changes the collections.
#pragma once

#include <algorithm>    // std::sort
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint64_t
#include <functional>   // std::less
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "context_governor/graph.h"

namespace Quillon::Core::Orchestration::detail {

// The first 16 bytes of a text as two big-endian numbers, zero-filled: when
// two keys differ they order the texts as id_less does (a zero fill byte
// meets either a real zero byte, which compares equal, or a larger byte of
// the longer text, of which the shorter is then a prefix).
struct SortKey {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  explicit SortKey(std::string_view s) {
    const std::size_t n = s.size() < 16 ? s.size() : 16;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t byte = static_cast<unsigned char>(s[i]);
      if (i < 8) {
        high |= byte << (8 * (7 - i));
      } else {
        low |= byte << (8 * (15 - i));
      }
    }
  }
};

// Sorted order visits records all over memory, and hashing a record is short
// next to a cache miss; fetching records a few places ahead of the visit, and
// the arrays and long texts they point to one place ahead, hides the misses.
inline void prefetch([[maybe_unused]] const void* address) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
#endif
}

inline void prefetch_lines(const void* address, std::size_t size) noexcept {
  constexpr std::size_t kLine = 64;
  constexpr std::size_t kMostLines = 32;
  const auto* bytes = static_cast<const unsigned char*>(address);
  for (std::size_t offset = 0; offset < size && offset < kLine * kMostLines; offset += kLine) {
    prefetch(bytes + offset);
  }
}

template <typename T>
void prefetch_array(const std::vector<T>& v) noexcept {
  if (!v.empty()) prefetch_lines(v.data(), v.size() * sizeof(T));
}

inline void prefetch_text(const std::string& s) noexcept { prefetch(s.data()); }

inline void prefetch_port(const GraphPort& p) noexcept {
  prefetch_text(p.text);
  prefetch_array(p.values);
}

inline void prefetch_contents(const GraphNode& n) noexcept {
  prefetch_text(n.text);
  prefetch_array(n.tags);
  prefetch_array(n.ports);
}

inline void prefetch_contents(const GraphEdge& e) noexcept {
  prefetch_port(e.source);
  prefetch_port(e.target);
  prefetch_text(e.text);
  prefetch_array(e.tags);
}

inline void prefetch_contents(const GraphResource& r) noexcept {
  prefetch_text(r.text_1);
  prefetch_text(r.text_2);
}

inline void prefetch_contents(const GraphPort& p) noexcept { prefetch_port(p); }

// Visits `records` in ascending id order, records with equal ids in their
// stored order, as ordered_view lists them; the collection is not changed.
// string_view's < and string::compare are char_traits<char>::compare, the
// order id_less defines.
template <typename Record, typename Visit>
void visit_by_id(const std::vector<Record>& records, Visit&& visit) {
  const std::size_t n = records.size();
  constexpr std::size_t kFew = 16;
  if (n <= kFew) {
    // Insertion sort moves a record only past strictly greater ids: stable,
    // and one pass when the records are in order already.
    const Record* few[kFew];
    for (std::size_t i = 0; i < n; ++i) {
      const Record* record = &records[i];
      std::size_t j = i;
      for (; j > 0 && std::string_view(record->id) < std::string_view(few[j - 1]->id); --j) {
        few[j] = few[j - 1];
      }
      few[j] = record;
    }
    for (std::size_t i = 0; i < n; ++i) prefetch_contents(*few[i]);
    for (std::size_t i = 0; i < n; ++i) visit(*few[i]);
    return;
  }
  struct Keyed {
    SortKey key;
    const Record* record;
  };
  const auto id_before = [](const Keyed& l, const Keyed& r) {
    if (l.key.high != r.key.high) return l.key.high < r.key.high;
    if (l.key.low != r.key.low) return l.key.low < r.key.low;
    return l.record->id.compare(r.record->id) < 0;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(n);
  // Graphs are often built in order already; that is seen in the same pass.
  bool ordered = true;
  for (const Record& record : records) {
    keyed.push_back(Keyed{SortKey(record.id), &record});
    if (ordered && keyed.size() > 1) ordered = !id_before(keyed.back(), keyed[keyed.size() - 2]);
  }
  if (!ordered) {
    // Records live in one array, so their addresses break ties in stored
    // order.
    std::sort(keyed.begin(), keyed.end(), [&id_before](const Keyed& l, const Keyed& r) {
      if (id_before(l, r)) return true;
      if (id_before(r, l)) return false;
      return std::less<const Record*>{}(l.record, r.record);
    });
  }
  constexpr std::size_t kRecordsAhead = 10;
  constexpr std::size_t kContentsAhead = 4;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kRecordsAhead < n) prefetch_lines(keyed[i + kRecordsAhead].record, sizeof(Record));
    if (i + kContentsAhead < n) prefetch_contents(*keyed[i + kContentsAhead].record);
    visit(*keyed[i].record);
  }
}

// Visits `texts` in ascending order, as sorted_tags lists them. Equal texts
// are equal bytes, so their relative order cannot show.
template <typename Visit>
void visit_sorted(const std::vector<std::string>& texts, Visit&& visit) {
  const std::size_t n = texts.size();
  constexpr std::size_t kFew = 16;
  if (n <= kFew) {
    std::string_view few[kFew];
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view text = texts[i];
      std::size_t j = i;
      for (; j > 0 && text < few[j - 1]; --j) few[j] = few[j - 1];
      few[j] = text;
    }
    for (std::size_t i = 0; i < n; ++i) visit(few[i]);
    return;
  }
  std::vector<std::string_view> views(texts.begin(), texts.end());
  std::sort(views.begin(), views.end());
  for (std::string_view text : views) visit(text);
}

}  // namespace Quillon::Core::Orchestration::detail
