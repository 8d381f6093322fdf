// Built without nlohmann-json: tokenizer.json files cannot be read.
#include <stdexcept>  // std::runtime_error

#include "context_governor/bpe_tokenizer.h"

namespace Quillon::Core::Orchestration {

// Throws before touching the file, so a missing path and an existing one get the same error.
std::unique_ptr<BpeTokenizer> BpeTokenizer::from_tokenizer_json_file(
    const std::filesystem::path& path) {
  throw std::runtime_error("tokenizer.json: this build cannot read " + path.string() +
                           " (it was built without nlohmann-json3-dev)");
}

// Ignores its text, so any input, even valid JSON, gets this same error.
std::unique_ptr<BpeTokenizer> BpeTokenizer::from_tokenizer_json(std::string_view) {
  throw std::runtime_error("tokenizer.json: this build was built without nlohmann-json3-dev");
}

}  // namespace Quillon::Core::Orchestration
