// A replay store's records, as the store commands read and write them.
#include "json_fields.h"

namespace Quillon::Core::Orchestration::Cli {

using namespace codec;

// Unlike the graph records, every field is required. A record missing any of the ten fields, or
// carrying an eleventh, fails with that field's path.
TransformProvenance read_record(const Json& document) {
  TransformProvenance record;
  Fields(document, "")
      .required("operation_identity", record.operation_identity)
      .required("parent", record.parent)
      .required("content_id", record.content_id)
      .required("transform_id", record.transform_id)
      .required("model_id", record.model_id)
      .required("prompt_id", record.prompt_id)
      .required("policy_hash", record.policy_hash)
      .required("loss", record.loss)
      .required("output_tokens", record.output_tokens)
      .required("replayed", record.replayed)
      .done();
  return record;
}

// Writes exactly the ten field names that read_record requires. The 64-bit numbers go through u64
// and the tokens through write_tokens, both shared with the other writers.
OrderedJson write_record(const TransformProvenance& record) {
  OrderedJson out;
  out["operation_identity"] = record.operation_identity;
  out["parent"] = record.parent;
  out["content_id"] = u64(record.content_id);
  out["transform_id"] = record.transform_id;
  out["model_id"] = record.model_id;
  out["prompt_id"] = record.prompt_id;
  out["policy_hash"] = u64(record.policy_hash);
  out["loss"] = u64(record.loss);
  out["output_tokens"] = write_tokens(record.output_tokens);
  out["replayed"] = record.replayed;
  return out;
}

}  // namespace Quillon::Core::Orchestration::Cli
