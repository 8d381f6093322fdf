// The lines a transform command is sent and answers with: a segment to
// reduce and its tokens back, or a transcript to summarise and its text back.
#include <cstdint>      // std::uint64_t
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "json_fields.h"

namespace Quillon::Core::Orchestration::Cli {

using namespace codec;

// An object with an "error" member is read as an error reply: only id and error are then allowed,
// so done() refuses a reply that also carries tokens or loss. A document that is not an object
// skips that test and is refused by the Fields constructor at the root path.
TransformReply read_transform_reply(const Json& document) {
  TransformReply reply;
  if (document.is_object() && document.contains("error")) {
    Fields(document, "").required("id", reply.id).required("error", reply.error).done();
    reply.failed = true;
    return reply;
  }
  // A success reply needs all three fields. Tokens go through the vector reader, which takes an
  // ordinary array or a packed binary one.
  Fields(document, "")
      .required("id", reply.id)
      .required("tokens", reply.result.tokens)
      .required("loss", reply.result.loss)
      .done();
  return reply;
}

// OrderedJson keeps insertion order, so the line goes out with its keys in the order written here.
// An overflow policy outside kOverflowPolicyNames is sent as "?".
OrderedJson write_transform_request(std::uint64_t id, const TransformRequest& request) {
  OrderedJson out;
  out["id"] = id;
  out["overflow_policy"] = enum_name(request.overflow_policy, kOverflowPolicyNames);
  out["segment"] = write_segment(request.segment);
  out["target_tokens"] = u64(request.target_tokens);
  out["policy_hash"] = u64(request.policy_hash);
  return out;
}

// Same two forms as read_transform_reply, with text in place of tokens and loss.
TextReply read_text_reply(const Json& document) {
  TextReply reply;
  if (document.is_object() && document.contains("error")) {
    Fields(document, "").required("id", reply.id).required("error", reply.error).done();
    reply.failed = true;
    return reply;
  }
  Fields(document, "").required("id", reply.id).required("text", reply.text).done();
  return reply;
}

OrderedJson write_text_request(std::uint64_t id, std::string_view transcript,
                               std::uint64_t target_tokens) {
  OrderedJson out;
  out["id"] = id;
  // The transcript is copied into a std::string before it becomes a JSON value.
  out["transcript"] = std::string(transcript);
  out["target_tokens"] = u64(target_tokens);
  return out;
}

}  // namespace Quillon::Core::Orchestration::Cli
