/*
 * Stores a call's encodings as records that point into large byte blocks. Each insert copies the
 * tokens and then the text into the blocks, appends a record and indexes the stored text, so the
 * views an entry holds stay valid as the cache grows. find first compares the record after the
 * last one found or inserted, and only then uses the hash index, so texts looked up in insertion
 * order cost one comparison each. The segment slots are made on first request and are freed first
 * on clear, because their runs point into the blocks.
 */
#include "context_governor/chat.h"

#include <cstring>     // std::memcpy
#include <functional>  // std::hash
#include <limits>      // std::numeric_limits
#include <memory>      // std::make_unique_for_overwrite
#include <stdexcept>   // std::length_error
#include <utility>     // std::move

#include "segment_writer.h"

namespace Quillon::Core::Orchestration {

namespace detail {

// Made on first use, so a cache that never writes segments holds none.
ChatSegmentSlots& segment_slots(ChatEncodingCache& cache) {
  if (!cache.slots_) cache.slots_ = std::make_unique<ChatSegmentSlots>();
  return *cache.slots_;
}

}  // namespace detail

ChatEncodingCache::ChatEncodingCache() = default;
ChatEncodingCache::ChatEncodingCache(ChatEncodingCache&&) noexcept = default;
ChatEncodingCache& ChatEncodingCache::operator=(ChatEncodingCache&&) noexcept = default;
ChatEncodingCache::~ChatEncodingCache() = default;

const ChatEncodingCache::Entry* ChatEncodingCache::find(std::string_view text) const {
  // This is the sequential fast path. For example, after record 4 is returned, next_ is 5, and a
  // find for record 5's text matches without hashing.
  if (next_ < records_.size() && records_[next_].text == text) {
    return &records_[next_++].entry;
  }
  const auto it = index_.find(text);
  if (it == index_.end()) return nullptr;
  // Continues the fast path after the record the index found.
  next_ = it->second + 1;
  return &records_[it->second].entry;
}

std::byte* ChatEncodingCache::allocate(std::size_t bytes) {
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  // An entry of more than a quarter block gets a block of its own, behind the
  // newest one, which small entries go on filling: a long text between short
  // ones must not leave most of a block unused.
  if (bytes > kBlock / 4) {
    auto block = std::make_unique_for_overwrite<std::byte[]>(bytes);
    std::byte* at = block.get();
    // Inserting before the last block keeps the block being filled at the back, where block_used_
    // and block_size_ still describe it. For example, a 20000-byte entry is more than 16384, the
    // quarter block, so it gets a block of its own. When it is the only block, it is marked full,
    // so the next small entry starts a fresh block.
    blocks_.insert(blocks_.empty() ? blocks_.end() : blocks_.end() - 1, std::move(block));
    if (blocks_.size() == 1) block_used_ = block_size_ = bytes;
    return at;
  }
  constexpr std::size_t kAlign = alignof(TokenId);
  // Rounds up to TokenId's alignment, so a block filled to 10 bytes with 4-byte alignment resumes
  // at 12.
  block_used_ = (block_used_ + kAlign - 1) / kAlign * kAlign;
  // The block_size_ < block_used_ test keeps the subtraction from wrapping after the round-up.
  if (blocks_.empty() || block_size_ < block_used_ || block_size_ - block_used_ < bytes) {
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(kBlock));
    block_size_ = kBlock;
    block_used_ = 0;
  }
  std::byte* at = blocks_.back().get() + block_used_;
  block_used_ += bytes;
  return at;
}

const ChatEncodingCache::Entry& ChatEncodingCache::insert(std::string_view text,
                                                          std::span<const TokenId> tokens,
                                                          std::uint64_t fingerprint) {
  // Ensures that tokens.size() * sizeof(TokenId) + text.size() cannot overflow size_t before it is
  // passed to allocate.
  if (tokens.size() > (std::numeric_limits<std::size_t>::max() - text.size()) / sizeof(TokenId)) {
    throw std::length_error("chat encoding cache: entry too large");
  }
  const std::size_t token_bytes = tokens.size_bytes();
  std::byte* at = allocate(token_bytes + text.size());
  // Tokens first, where the block is aligned for them, then the text.
  auto* stored_tokens = reinterpret_cast<TokenId*>(at);
  if (!tokens.empty()) std::memcpy(stored_tokens, tokens.data(), token_bytes);
  char* stored_text = reinterpret_cast<char*>(at + token_bytes);
  if (!text.empty()) std::memcpy(stored_text, text.data(), text.size());
  Record& record = records_.emplace_back(
      Record{std::string_view(stored_text, text.size()),
             Entry{std::span<const TokenId>(stored_tokens, tokens.size()), fingerprint}});
  // If indexing throws, the record is removed so that records_ and index_ stay in step; the block
  // bytes stay used.
  try {
    index_.emplace(record.text, records_.size() - 1);
  } catch (...) {
    records_.pop_back();
    throw;
  }
  // Sets the fast path to the slot past the newest record, which a following insert fills.
  next_ = records_.size();
  return record.entry;
}

void ChatEncodingCache::clear() noexcept {
  slots_.reset();  // their runs point into the blocks
  index_.clear();
  records_.clear();
  blocks_.clear();
  block_used_ = 0;
  block_size_ = 0;
  next_ = 0;
}

std::size_t ChatEncodingCache::Hash::operator()(std::string_view text) const noexcept {
  return std::hash<std::string_view>{}(text);
}

}  // namespace Quillon::Core::Orchestration
