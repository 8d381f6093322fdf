// A cut that holds: where the oldest droppable history is cut when a
// provider's prompt cache is to survive from turn to turn. A prompt cache
// matches only a byte-identical prefix of the previous request, so a cut that
// moves every turn (dropping just enough) re-sends the whole history
// uncached each turn. Here the cut moves in steps of a grid: once the list is
// over the capacity it drops to about low_water of it, and then stays at the
// same unit while turns are appended, until the capacity is passed again.
//
// The rule is a pure function of the list's token counts and the settings:
// no state is kept between calls, so a runtime (or a list call on a list
// kept elsewhere) gets the same cut from the same list. It only needs the
// sums of the oldest droppable units, which appending turns leaves as they
// are, so the cut of a longer list is found from the same sums.
#pragma once

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint64_t
#include <span>     // std::span

#include "context_governor/context.h"

namespace Quillon::Core::Orchestration::detail {

struct HeldCutSettings {
  std::uint64_t capacity = 0;  // C: the tokens the prompt may take
  double low_water = 0.7;      // in (0, 1): the share of C a cut brings the list to
  bool cold = false;           // the cache is cold: cut to low water now
};

// The prompt capacity the cut aims under: window - output_reserve, or the KV
// budget when it is lower; 0 when the window leaves no room (govern reports
// that). Category caps are not folded in: govern enforces them on what the
// cut leaves, as it does without the cut.
[[nodiscard]] std::uint64_t held_cut_capacity(const ContextPolicy& policy) noexcept;

// The grid step g = floor((1 - low_water) * C), at least 1 token.
[[nodiscard]] std::uint64_t held_cut_step(const HeldCutSettings& settings) noexcept;

// The number k of oldest droppable units to cut from a list of `total`
// tokens whose droppable units cost `droppable`, oldest first (S_k is the
// sum of the first k of them):
//   - total <= C (not cold): k = 0, nothing is cut;
//   - total > C: n = ceil((total - C) / g), k the smallest with S_k >= n * g;
//   - cold and total > C - g (the low-water mark): n = ceil((total - (C - g))
//     / g), k as above: the next grid point that brings the list to low water;
//   - when no k reaches n * g, every droppable unit (what is left over is
//     govern's).
// While turns are appended, n and so k stay the same until the list minus
// S_k passes C again.
[[nodiscard]] std::size_t held_cut(std::uint64_t total, std::span<const std::uint64_t> droppable,
                                   const HeldCutSettings& settings) noexcept;

}  // namespace Quillon::Core::Orchestration::detail
