// One way to name a tokenizer, for programs that take the name from their
// user: a file, a model name or a server, whichever adapters were built.
#pragma once

#include <memory>       // std::unique_ptr
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "context_governor/tokenizer.h"

namespace Quillon::Core::Orchestration {

// The tokenizer `name` names:
//   http://HOST[:PORT][/PATH], https://...   a model server's /tokenize and
//                                            /detokenize (ServerTokenizer)
//   sentencepiece:FILE, FILE.model           a SentencePiece model
//   FILE.tiktoken                            a tiktoken rank file of the
//                                            encoding its stem names
//                                            ("o200k_base.tiktoken")
//   ENCODING:FILE                            a rank file of that encoding
//   FILE.json                                a Hugging Face tokenizer.json
//   a model or encoding name ("gpt-4o", "cl100k_base")
//                                            the rank file of its encoding,
//                                            "<encoding>.tiktoken", found in
//                                            `search_path` (in order)
// Throws std::invalid_argument for a name it cannot place, or one whose
// adapter this build lacks (saying which); std::runtime_error (from the
// adapter) for a file it cannot read or refuses.
[[nodiscard]] std::unique_ptr<ITokenizer> load_tokenizer(
    std::string_view name, const std::vector<std::string>& search_path = {});

// The directories the CONTEXT_GOVERNOR_TOKENIZER_PATH environment variable
// lists (':'-separated), then the current directory.
[[nodiscard]] std::vector<std::string> default_tokenizer_search_path();

}  // namespace Quillon::Core::Orchestration
