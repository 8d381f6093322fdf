// The governor's records: policies, segments and govern's results, as
// govern requests and results carry them.
#include <string>   // std::string
#include <utility>  // std::move
#include <vector>   // std::vector

#include "json_fields.h"

namespace Quillon::Core::Orchestration::Cli::codec {

// Each enumeration reader hands read_enum the table of names for its type and the word used for it
// in a fault, so an enumeration is read by name, as the header requires.
void read_value(const Json& value, const std::string& path, SegmentCategory& out) {
  read_enum(value, path, out, "category", kCategoryNames);
}

void read_value(const Json& value, const std::string& path, RetentionClass& out) {
  read_enum(value, path, out, "retention class", kRetentionNames);
}

void read_value(const Json& value, const std::string& path, OverflowPolicy& out) {
  read_enum(value, path, out, "overflow policy", kOverflowPolicyNames);
}

void read_value(const Json& value, const std::string& path, ChatProfile& out) {
  read_enum(value, path, out, "profile", kChatProfileNames);
}

// Only window and overflow_policy must be present; the other members are optional. As the header
// states, a member not named in this chain is a fault.
void read_value(const Json& value, const std::string& path, ContextPolicy& out) {
  Fields(value, path)
      .required("window", out.window)
      .optional("output_reserve", out.output_reserve)
      .optional("kv_budget", out.kv_budget)
      .optional("category_caps", out.category_caps)
      .required("overflow_policy", out.overflow_policy)
      .optional("transform_id", out.transform_id)
      .optional("model_id", out.model_id)
      .optional("prompt_id", out.prompt_id)
      .optional("loss_budget", out.loss_budget)
      .optional("version", out.version)
      .done();
}

// All six segment members are required, so a saved segment must carry its tokens and content_id as
// well as its place in the order.
void read_value(const Json& value, const std::string& path, ContextSegment& out) {
  Fields(value, path)
      .required("identity", out.identity)
      .required("category", out.category)
      .required("retention", out.retention)
      .required("sequence", out.sequence)
      .required("tokens", out.tokens)
      .required("content_id", out.content_id)
      .done();
}

// ---- Results (the report of a saved run) ------------------------------------

void read_value(const Json& value, const std::string& path, TransformProvenance& out) {
  // Every member is required, replayed and output_tokens included, so a record reads back only if
  // it is complete.
  Fields(value, path)
      .required("operation_identity", out.operation_identity)
      .required("parent", out.parent)
      .required("content_id", out.content_id)
      .required("transform_id", out.transform_id)
      .required("model_id", out.model_id)
      .required("prompt_id", out.prompt_id)
      .required("policy_hash", out.policy_hash)
      .required("loss", out.loss)
      .required("output_tokens", out.output_tokens)
      .required("replayed", out.replayed)
      .done();
}

void read_value(const Json& value, const std::string& path, TokenAccounting& out) {
  Fields(value, path)
      .required("by_category", out.by_category)
      .required("prompt_total", out.prompt_total)
      .required("output_reserve", out.output_reserve)
      .required("kv_total", out.kv_total)
      .done();
}

void read_value(const Json& value, const std::string& path, GovernedContext& out) {
  Fields(value, path)
      .required("segments", out.segments)
      .required("evicted", out.evicted)
      .required("transforms", out.transforms)
      .required("accounting", out.accounting)
      .required("policy_hash", out.policy_hash)
      .done();
}

// Each 64-bit value goes out as a decimal string through u64. The tokens are packed as binary
// through write_tokens, which the writer prints as one line of numbers.
OrderedJson write_segment(const ContextSegment& segment) {
  OrderedJson out;
  out["identity"] = segment.identity;
  out["category"] = enum_name(segment.category, kCategoryNames);
  out["retention"] = enum_name(segment.retention, kRetentionNames);
  out["sequence"] = u64(segment.sequence);
  out["tokens"] = write_tokens(segment.tokens);
  out["content_id"] = u64(segment.content_id);
  return out;
}

// The per-category counts become decimal strings one by one and keep the library's category order.
OrderedJson write_accounting(const TokenAccounting& accounting) {
  OrderedJson by_category = OrderedJson::array();
  for (std::uint64_t count : accounting.by_category) by_category.push_back(u64(count));
  OrderedJson out;
  out["by_category"] = std::move(by_category);
  out["prompt_total"] = u64(accounting.prompt_total);
  out["output_reserve"] = u64(accounting.output_reserve);
  out["kv_total"] = u64(accounting.kv_total);
  return out;
}

}  // namespace Quillon::Core::Orchestration::Cli::codec

namespace Quillon::Core::Orchestration::Cli {

using namespace codec;

GovernRequest read_request(Json&& document) {
  GovernRequest request;
  // The segments are read one at a time, each freed from the document once
  // read, so that the tokens are held twice only one segment at a time.
  Json segments;
  // The segments array is moved out and an empty array is left in its place. Fields then still
  // finds a "segments" array and checks the rest of the document without touching the tokens. If
  // "segments" is missing or is not an array, it stays in the document and Fields reports the
  // fault.
  if (document.is_object()) {
    const auto it = document.find("segments");
    if (it != document.end() && it->is_array()) {
      segments = std::move(*it);
      *it = Json::array();
    }
  }
  Fields(document, "")
      .required("policy", request.policy)
      .required("segments", request.segments)
      .done();
  // If no array was moved out, segments is null and its size is zero, so this loop does nothing.
  request.segments.resize(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    read_value(segments[i], element_path("segments", i), request.segments[i]);
    // Nulling the element frees its tokens before the next segment is read.
    segments[i] = nullptr;
  }
  return request;
}

ContextPolicy read_policy(const Json& document) {
  ContextPolicy policy;
  read_value(document, "", policy);
  return policy;
}

GovernanceResult read_result(const Json& document) {
  GovernanceResult result;
  Fields(document, "").optional("context", result.context).optional("errors", result.errors).done();
  // This tests whether the "errors" key is present, not whether it is empty. With this and the
  // next check, {} and a document with both keys fail here, and {"errors": []} fails on the next
  // line.
  if (result.context.has_value() == document.contains("errors")) {
    fail("", "expected exactly one of \"context\" and \"errors\"");
  }
  if (!result.context && result.errors.empty()) fail("errors", "expected at least one message");
  return result;
}

OrderedJson write_result(GovernanceResult&& result) {
  OrderedJson out;
  // A failed result is written as its messages alone, with no "context" member.
  if (!result.context) {
    out["errors"] = result.errors;
    return out;
  }
  // Each token list is freed once written, so that the tokens are held twice
  // only one list at a time.
  GovernedContext& context = *result.context;
  OrderedJson segments = OrderedJson::array();
  for (ContextSegment& segment : context.segments) {
    segments.push_back(write_segment(segment));
    // Swapping with an empty vector gives the memory back, which clear() would not.
    std::vector<TokenId>().swap(segment.tokens);
  }
  OrderedJson transforms = OrderedJson::array();
  for (TransformProvenance& record : context.transforms) {
    transforms.push_back(write_record(record));
    std::vector<TokenId>().swap(record.output_tokens);
  }
  // Members are set in a fixed order, so the ordered output has the same shape on every run.
  OrderedJson& body = out["context"];
  body["segments"] = std::move(segments);
  body["evicted"] = context.evicted;
  body["transforms"] = std::move(transforms);
  body["accounting"] = write_accounting(context.accounting);
  body["policy_hash"] = u64(context.policy_hash);
  return out;
}

}  // namespace Quillon::Core::Orchestration::Cli
