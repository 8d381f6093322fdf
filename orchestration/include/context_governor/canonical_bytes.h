// The canonical byte form of an orchestration graph and the graph hash.
//
// The form begins with the IR magic ("VELMOR-ORCHESTRATION-IR" and the byte
// 3) and writes every field except node annotations, collections in
// canonical order (graph.h). Integers are little-endian whatever the host;
// texts and lists carry a u32 length; an optional carries a presence byte.
// There is no padding, terminator or overall length. Lengths and counts of
// 2^32 or more do not fit the form: both functions refuse such graphs with
// std::length_error rather than write a form no reader could split.
//
// Both functions only read the graph and keep no state.
#pragma once

#include <cstdint>  // std::uint8_t, std::uint64_t
#include <vector>   // std::vector

#include "context_governor/graph.h"

namespace Quillon::Core::Orchestration {

// The 24 bytes every canonical form starts with.
inline constexpr std::uint8_t kIrMagic[24] = {'V', 'E', 'L', 'M', 'O', 'R', '-', 'O',
                                              'R', 'C', 'H', 'E', 'S', 'T', 'R', 'A',
                                              'T', 'I', 'O', 'N', '-', 'I', 'R', 3};

// The canonical form with source locations written as stored.
[[nodiscard]] std::vector<std::uint8_t> canonical_bytes(const OrchestrationGraph& graph);

// fnv1a64 of the canonical form with every source location reset (empty
// source, line 0, column 0): the hash ignores record order, tag order, source
// locations and annotations, and changes with everything else.
[[nodiscard]] std::uint64_t graph_hash(const OrchestrationGraph& graph);

}  // namespace Quillon::Core::Orchestration
