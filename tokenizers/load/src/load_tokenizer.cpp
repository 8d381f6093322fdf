/*
 * Turns a user-given tokenizer name into an adapter by testing its form in a fixed order: an
 * http(s) URL, a "sentencepiece:" prefix, a .model or .json file, ENCODING:FILE, a .tiktoken file,
 * then a model or encoding name whose rank file is looked for in the search path. Each adapter is
 * compiled in only when its CONTEXT_GOVERNOR_LOAD_HAS_* macro is defined. Otherwise, a name that
 * needs that adapter throws std::invalid_argument through missing, which names the package the
 * build lacks. default_tokenizer_search_path supplies the directories when the caller passes none.
 */
#include "context_governor/load_tokenizer.h"

#include <cstdlib>     // std::getenv
#include <filesystem>  // std::filesystem
#include <stdexcept>   // std::invalid_argument

#ifdef CONTEXT_GOVERNOR_LOAD_HAS_BPE
#include "context_governor/bpe_tokenizer.h"
#endif
#ifdef CONTEXT_GOVERNOR_LOAD_HAS_SENTENCEPIECE
#include "context_governor/sentencepiece_tokenizer.h"
#endif
#ifdef CONTEXT_GOVERNOR_LOAD_HAS_HTTP
#include "context_governor/server_tokenizer.h"
#endif

namespace Quillon::Core::Orchestration {
namespace {

namespace fs = std::filesystem;

// An empty suffix always matches. A suffix longer than `s` never does, and the size check keeps
// substr from being called with an out-of-range position.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// noreturn lets the #else branches below end without a return statement. maybe_unused keeps a
// build that has every adapter from warning that it is never called.
[[noreturn, maybe_unused]] void missing(std::string_view name, const char* adapter, const char* package) {
  throw std::invalid_argument("tokenizer " + std::string(name) + ": this build has no " +
                              adapter + " (it needs " + package + ")");
}

// `name` is only used in the error message. `file` is what the SentencePiece adapter opens, which
// may be `name` itself or the part after the prefix.
std::unique_ptr<ITokenizer> sentencepiece([[maybe_unused]] std::string_view name,
                                          std::string_view file) {
#ifdef CONTEXT_GOVERNOR_LOAD_HAS_SENTENCEPIECE
  return std::make_unique<SentencePieceTokenizer>(std::string(file));
#else
  (void)file;
  missing(name, "SentencePiece tokenizer", "libsentencepiece-dev");
#endif
}

// `encoding` is empty for a bare FILE.tiktoken name, and from_tiktoken_file receives it that way.
std::unique_ptr<ITokenizer> tiktoken([[maybe_unused]] std::string_view name, const fs::path& file,
                                     std::string_view encoding) {
#ifdef CONTEXT_GOVERNOR_LOAD_HAS_BPE
  return BpeTokenizer::from_tiktoken_file(file, encoding);
#else
  (void)file;
  (void)encoding;
  missing(name, "BPE tokenizer", "a C++20 compiler");
#endif
}

}  // namespace

// Splits on ':' and drops empty entries, so "a::b:" gives "a", "b". "." is appended last in every
// case, so the current directory is searched after the listed ones.
std::vector<std::string> default_tokenizer_search_path() {
  std::vector<std::string> path;
  if (const char* env = std::getenv("CONTEXT_GOVERNOR_TOKENIZER_PATH")) {
    std::string_view rest(env);
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) path.emplace_back(dir);
      // No colon left means `dir` was the final entry.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  path.emplace_back(".");
  return path;
}

std::unique_ptr<ITokenizer> load_tokenizer(std::string_view name,
                                           const std::vector<std::string>& search_path) {
  if (name.empty()) throw std::invalid_argument("tokenizer: no name given");
  if (name.starts_with("http://") || name.starts_with("https://")) {
#ifdef CONTEXT_GOVERNOR_LOAD_HAS_HTTP
    return std::make_unique<ServerTokenizer>(std::string(name));
#else
    missing(name, "HTTP client", "libcurl4-openssl-dev");
#endif
  }
  if (name.starts_with("sentencepiece:")) {
    return sentencepiece(name, name.substr(std::string_view("sentencepiece:").size()));
  }
  // The .model and .json checks come before the colon rule, so "enc:x.json" is opened as a JSON
  // file rather than treated as an encoding.
  if (ends_with(name, ".model")) return sentencepiece(name, name);
  if (ends_with(name, ".json")) {
#ifdef CONTEXT_GOVERNOR_LOAD_HAS_BPE
    return BpeTokenizer::from_tokenizer_json_file(fs::path(name));
#else
    missing(name, "BPE tokenizer", "a C++20 compiler");
#endif
  }
  // ENCODING:FILE, where ENCODING is a name without path separators.
  if (const std::size_t colon = name.find(':');
      colon != std::string_view::npos && colon > 0 &&
      name.substr(0, colon).find('/') == std::string_view::npos) {
    // The name splits at its first colon, e.g. "cl100k_base:/data/r.tiktoken" gives encoding
    // cl100k_base and file /data/r.tiktoken. In "./a:b" the part before the colon holds a '/', so
    // it falls through.
    return tiktoken(name, fs::path(name.substr(colon + 1)), name.substr(0, colon));
  }
  if (ends_with(name, ".tiktoken")) return tiktoken(name, fs::path(name), {});
#ifdef CONTEXT_GOVERNOR_LOAD_HAS_BPE
  // A model or encoding name.
  std::string encoding = BpeTokenizer::encoding_for_model(name);
  // A name that is not a model is still accepted when it equals a known encoding exactly, e.g.
  // "cl100k_base".
  if (encoding.empty()) {
    for (const std::string& known : BpeTokenizer::encodings()) {
      if (known == name) encoding = known;
    }
  }
  if (!encoding.empty()) {
    // An empty `search_path` means the defaults, so a caller cannot ask for no directories at all.
    const std::vector<std::string> dirs =
        search_path.empty() ? default_tokenizer_search_path() : search_path;
    for (const std::string& dir : dirs) {
      const fs::path file = fs::path(dir) / (encoding + ".tiktoken");
      // The first directory holding the file wins.
      if (fs::exists(file)) return tiktoken(name, file, encoding);
    }
    std::string looked;
    for (const std::string& dir : dirs) looked += (looked.empty() ? "" : ", ") + dir;
    throw std::invalid_argument("tokenizer " + std::string(name) + ": its encoding is " +
                                encoding + ", but no " + encoding +
                                ".tiktoken is in the search path (" + looked +
                                "; CONTEXT_GOVERNOR_TOKENIZER_PATH adds directories)");
  }
#endif
  // Also reached for every model name in a build without the BPE adapter.
  throw std::invalid_argument(
      "tokenizer " + std::string(name) +
      ": not a known model or encoding, nor a file ending .tiktoken, .json or .model, nor "
      "sentencepiece:FILE, ENCODING:FILE or an http(s):// URL");
}

}  // namespace Quillon::Core::Orchestration
