// Counting a message as it is sent, written as a segment's runs, and the
// content id folded from its texts beside them.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint64_t
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "context_governor/chat.h"
#include "context_governor/identity.h"
#include "encoder.h"
#include "message_fields.h"
#include "segment_writer.h"

namespace Quillon::Core::Orchestration::detail {

// Mixes a text's fingerprint and a kind byte into a unit's content id.
inline void mix(std::uint64_t& h, unsigned char kind, std::uint64_t fingerprint) {
  h ^= kind;
  h *= kFnvPrime;
  for (int shift = 0; shift < 64; shift += 8) {
    h ^= (fingerprint >> shift) & 0xffu;
    h *= kFnvPrime;
  }
}

// A unit's content id is folded from (kind, fingerprint) pairs in order; a
// held conversation keeps each message's pairs and folds them on each call.
// `Mix` is called as mix(kind, fingerprint).
template <class Mix>
void append_entry(Runs& tokens, const Mix& h, unsigned char kind,
                  const ChatEncodingCache::Entry& entry) {
  tokens.tokens(entry.tokens);
  h(kind, entry.fingerprint);
}

template <class Mix>
void append_text(Runs& tokens, const Mix& h, unsigned char kind, std::string_view text,
                 Encoder& encoder) {
  append_entry(tokens, h, kind, encoder.get(text));
}

// Appends one message's tokens as counted; returns the number of tokens before
// its content.
template <class Mix>
std::uint64_t append_message(const Fields& message, const ChatOptions& options, Encoder& encoder,
                             Runs& tokens, const Mix& h) {
  const std::size_t start = tokens.size();
  tokens.framing(options.per_message);
  append_entry(tokens, h, 'r', encoder.role(message.role));
  if (const json* name = message.name) {
    tokens.framing(options.per_name);
    append_text(tokens, h, 'n', name->get_ref<const std::string&>(), encoder);
  }
  if (const json* id = message.tool_call_id; id != nullptr && id->is_string()) {
    h('i', fnv1a64(id->get_ref<const std::string&>()));
  }
  const std::uint64_t head = tokens.size() - start;
  if (const json* content = message.content) {
    if (content->is_string()) {
      append_text(tokens, h, 'c', content->get_ref<const std::string&>(), encoder);
    } else if (content->is_array()) {
      for (const json& part : *content) {
        const std::string& type = part.find("type")->get_ref<const std::string&>();
        if (type == "text") {
          append_text(tokens, h, 't', part.find("text")->get_ref<const std::string&>(), encoder);
        } else {
          tokens.framing(*part_estimate(options, type));
          h('p', fnv1a64(part.dump()));
        }
      }
    }
  }
  const auto append_call = [&](const json& function) {
    append_text(tokens, h, 'f', function.find("name")->get_ref<const std::string&>(), encoder);
    append_text(tokens, h, 'a', function.find("arguments")->get_ref<const std::string&>(),
                encoder);
  };
  if (const json* calls = message.calls()) {
    for (const json& call : *calls) {
      h('i', fnv1a64(call.find("id")->get_ref<const std::string&>()));
      append_call(*call.find("function"));
    }
  } else if (const json* call = message.call()) {
    append_call(*call);
  }
  return head;
}

// The cost of a message made in this call (a summary or a cut message).
inline std::uint64_t message_cost(std::string_view role, std::string_view content,
                                  const ChatOptions& options, Encoder& encoder,
                                  std::uint64_t name_cost) {
  return options.per_message + encoder.get(role).tokens.size() + name_cost +
         encoder.encode(content).size();
}

// The source of a call's messages' tokens: add(m, runs, h) appends message
// m's tokens as counted to `runs`, mixes its content id into `h` and returns
// the number of tokens before its content. A list counts its messages as it
// goes; a held conversation has them recorded.
class MessageTokens {
 public:
  virtual std::uint64_t add(std::size_t m, Runs& runs, std::uint64_t& h) = 0;

 protected:
  MessageTokens() = default;
  MessageTokens(const MessageTokens&) = default;
  MessageTokens& operator=(const MessageTokens&) = default;
  ~MessageTokens() = default;
};

}  // namespace Quillon::Core::Orchestration::detail
