// Hugging Face tokenizer.json files of byte-level BPE models. Only what those
// files use is implemented; anything else is refused by name rather than
// guessed at, since a near miss would count tokens wrongly without a sign.
#include <algorithm>    // std::all_of
#include <array>        // std::array
#include <cstdint>      // std::uint32_t
#include <fstream>      // std::ifstream
#include <iterator>     // std::istreambuf_iterator
#include <stdexcept>    // std::runtime_error
#include <string>       // std::string
#include <unordered_map>  // std::unordered_map
#include <vector>       // std::vector

#include <nlohmann/json.hpp>

#include "bpe_impl.h"
#include "context_governor/bpe_tokenizer.h"
#include "unicode.h"

namespace Quillon::Core::Orchestration {
namespace {

using nlohmann::json;
using bpe_detail::kNone;

// Every refusal in this file passes through here, so each message carries the same prefix and is a
// std::runtime_error that from_tokenizer_json_file can extend with the path.
[[noreturn]] void refuse(const std::string& what) {
  throw std::runtime_error("tokenizer.json: " + what);
}

// GPT-2's byte-level alphabet: each byte is written as a printable
// character, bytes that are printable Latin-1 as themselves.
struct ByteLevelAlphabet {
  // Holds 256 entries, one per byte value, keyed by the code point that stands for that byte.
  std::unordered_map<std::uint32_t, unsigned char> byte_of;
  ByteLevelAlphabet() {
    // Printable bytes keep their own value as code point. Every other byte takes the next free
    // code point from 256 upward, in byte order. So byte 0 becomes 256, byte 1 becomes 257, and
    // byte 32, the 33rd non-printable byte, becomes 288.
    std::uint32_t next = 256;
    for (std::uint32_t b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
      byte_of.emplace(printable ? b : next++, static_cast<unsigned char>(b));
    }
  }
  // The bytes a vocabulary entry stands for; false when a character is not
  // in the alphabet.
  bool to_bytes(std::string_view token, std::string& out) const {
    // On a false return, out holds only the bytes decoded before the first unmapped character.
    out.clear();
    const auto* s = reinterpret_cast<const unsigned char*>(token.data());
    std::size_t i = 0;
    while (i < token.size()) {
      // Each whole UTF-8 character must map to exactly one byte. For example, a key made of code
      // point 288 alone yields the single byte 32.
      const bpe_detail::Decoded d = bpe_detail::decode_utf8(s + i, token.size() - i);
      const auto it = byte_of.find(d.cp);
      if (d.cp == bpe_detail::kInvalid || it == byte_of.end()) return false;
      out.push_back(static_cast<char>(it->second));
      i += d.length;
    }
    return true;
  }
};

// Absent or null counts as false, a boolean as given, a string when non-empty, a number when
// non-zero, and an array or object as true. So "dropout": 0.0 passes while 0.1 is refused.
bool is_set(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return !it->get<std::string>().empty();
  if (it->is_number()) return it->get<double>() != 0.0;
  return true;
}

// Checks the shape before reading, so a malformed component gets a refusal that quotes up to 200
// characters of it instead of a bare json error.
std::string type_of(const json& component) {
  if (!component.is_object() || !component.contains("type") || !component["type"].is_string()) {
    refuse("a component without a type: " + component.dump().substr(0, 200));
  }
  return component["type"].get<std::string>();
}

// A missing normalizer means none. A Sequence is walked recursively, so nested sequences of NFC
// pass, while any other type at any depth refuses the whole file.
void read_normalizer(const json& normalizer, BpeTokenizer::Impl& impl) {
  if (normalizer.is_null()) return;
  const std::string type = type_of(normalizer);
  if (type == "NFC") {
    impl.nfc = true;
  } else if (type == "Sequence") {
    for (const json& part : normalizer.at("normalizers")) read_normalizer(part, impl);
  } else {
    refuse("normalizer " + type + " is not supported (supported: NFC)");
  }
}

void read_byte_level(const json& byte_level, bool& use_regex, BpeTokenizer::Impl& impl) {
  impl.add_prefix_space = is_set(byte_level, "add_prefix_space");
  // A missing use_regex counts as true. A non-boolean value throws a json exception, which
  // from_tokenizer_json reports as unexpected structure.
  use_regex = !byte_level.contains("use_regex") || byte_level["use_regex"].get<bool>();
}

// Both accepted layouts end in ByteLevel, and they are told apart by use_regex. Alone, ByteLevel
// must split by itself with the GPT-2 pattern; after Splits it must not, so text is not split
// twice.
void read_pre_tokenizer(const json& pre, BpeTokenizer::Impl& impl) {
  if (pre.is_null()) refuse("no pre_tokenizer: only byte-level BPE is supported");
  const std::string type = type_of(pre);
  bool use_regex = true;
  if (type == "ByteLevel") {
    read_byte_level(pre, use_regex, impl);
    if (!use_regex) refuse("ByteLevel without use_regex and no Split before it is not supported");
    impl.pattern = bpe_detail::Pattern::kGpt2;
    return;
  }
  if (type != "Sequence") refuse("pre_tokenizer " + type + " is not supported");
  const json& parts = pre.at("pretokenizers");
  // Accepts exactly one or three Split entries followed by ByteLevel. The size is tested first, so
  // back() and end() - 1 are never reached on an empty array.
  const bool splits_then_byte_level =
      (parts.size() == 2 || parts.size() == 4) && type_of(parts.back()) == "ByteLevel" &&
      std::all_of(parts.begin(), parts.end() - 1,
                  [](const json& part) { return type_of(part) == "Split"; });
  if (!splits_then_byte_level) {
    std::string names;
    // Names every part in order, e.g. "Split, Digits, ByteLevel", so the refusal shows the whole
    // layout.
    for (const json& p : parts) names += (names.empty() ? "" : ", ") + type_of(p);
    refuse("pre_tokenizer Sequence [" + names +
           "] is not supported (supported: Split then ByteLevel, or DeepSeek V3's three Splits "
           "then ByteLevel)");
  }
  std::vector<std::string> regexes;
  for (auto split = parts.begin(); split != parts.end() - 1; ++split) {
    const std::string behavior = split->value("behavior", "");
    // Only Isolated, non-inverted splits pass; the message names the behavior found and marks
    // inversion.
    if (behavior != "Isolated" || is_set(*split, "invert")) {
      refuse("Split with behavior " + behavior + (is_set(*split, "invert") ? " inverted" : "") +
             " is not supported (supported: Isolated)");
    }
    const json& pattern = split->at("pattern");
    if (!pattern.contains("Regex")) refuse("Split on a String pattern is not supported");
    regexes.push_back(pattern["Regex"].get<std::string>());
  }
  // A single regex must be one that pattern_from_regex recognizes. Three must equal
  // kDeepSeekV3Splits entry by entry, so the same regexes in another order are refused.
  if (regexes.size() == 1) {
    if (!bpe_detail::pattern_from_regex(regexes[0], impl.pattern)) {
      refuse("Split pattern " + regexes[0] + " is not supported");
    }
  } else {
    for (std::size_t k = 0; k < regexes.size(); ++k) {
      if (regexes[k] != bpe_detail::kDeepSeekV3Splits[k]) {
        refuse("Split pattern " + regexes[k] + " is not supported in a Sequence of three Splits");
      }
    }
    impl.pattern = bpe_detail::Pattern::kDeepSeekV3;
  }
  // add_prefix_space is read from the trailing ByteLevel after the pattern is settled.
  read_byte_level(parts.back(), use_regex, impl);
  if (use_regex) refuse("ByteLevel with use_regex after a Split is not supported");
}

}  // namespace

std::unique_ptr<BpeTokenizer> BpeTokenizer::from_tokenizer_json_file(
    const std::filesystem::path& path) {
  // Binary mode keeps the bytes exactly as stored.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("tokenizer.json: cannot read " + path.string());
  const std::string contents{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  try {
    return from_tokenizer_json(contents);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string(e.what()) + " (" + path.string() + ")");
  }
}

std::unique_ptr<BpeTokenizer> BpeTokenizer::from_tokenizer_json(std::string_view text) {
  json root;
  try {
    root = json::parse(text);
  } catch (const json::exception& e) {
    refuse(std::string("not JSON: ") + e.what());
  }
  auto impl = std::make_unique<Impl>();
  impl->name = "tokenizer.json";
  try {
    const json& model = root.at("model");
    // A model without a type field is taken as BPE.
    const std::string model_type = model.value("type", std::string("BPE"));
    if (model_type != "BPE") refuse("model " + model_type + " is not supported (supported: BPE)");
    // Each option is tested with is_set, so an explicit null, false, 0 or empty string passes
    // while any real setting is refused.
    for (const char* option : {"dropout", "continuing_subword_prefix", "end_of_word_suffix",
                               "byte_fallback"}) {
      if (is_set(model, option)) refuse(std::string("BPE option ") + option + " is not supported");
    }
    impl->merge_list = true;
    impl->whole_piece_first = is_set(model, "ignore_merges");
    read_normalizer(root.value("normalizer", json()), *impl);
    read_pre_tokenizer(root.value("pre_tokenizer", json()), *impl);

    // Built once on the first call and shared by every later call.
    static const ByteLevelAlphabet alphabet;
    const json& vocab = model.at("vocab");
    impl->vocabulary.reserve(vocab.size());
    // Keyed by the token as written in the file, because merges name tokens in that written form
    // rather than as bytes.
    std::unordered_map<std::string, TokenId> id_of;
    id_of.reserve(vocab.size());
    std::string bytes;
    for (auto it = vocab.begin(); it != vocab.end(); ++it) {
      const auto id = it.value().get<TokenId>();
      id_of.emplace(it.key(), id);
      // Keys that decode to bytes go into the byte-keyed vocabulary; others get only their id and
      // written text.
      if (alphabet.to_bytes(it.key(), bytes)) {
        impl->vocabulary.insert(bytes, id);
        impl->set_token(id, bytes);
      } else {
        // Not byte-level text: reachable by no merge, decoded as written.
        impl->set_token(id, it.key());
      }
    }
    const json& merges = model.at("merges");
    impl->pairs.reserve(merges.size());
    // Ranks follow file order, so an earlier merge gets a lower rank. Each merge needs its left,
    // right and concatenation in the vocabulary: "h e" needs h, e and he.
    std::uint32_t rank = 0;
    for (const json& merge : merges) {
      std::string left, right;
      if (merge.is_string()) {
        const std::string m = merge.get<std::string>();
        // Splits at the first space only: "a b c" gives left "a" and right "b c".
        const std::size_t space = m.find(' ');
        if (space == std::string::npos) refuse("merge \"" + m + "\" is not two tokens");
        left = m.substr(0, space);
        right = m.substr(space + 1);
      } else {
        // The array form takes its first two elements as left and right; any further elements are
        // not read.
        left = merge.at(0).get<std::string>();
        right = merge.at(1).get<std::string>();
      }
      const auto l = id_of.find(left);
      const auto r = id_of.find(right);
      const auto joined = id_of.find(left + right);
      if (l == id_of.end() || r == id_of.end() || joined == id_of.end()) {
        refuse("merge \"" + left + " " + right + "\" names a token not in the vocabulary");
      }
      impl->pairs.insert(l->second, r->second, rank++, joined->second);
    }
    // Added tokens are read after the vocabulary, so for an id present in both, set_token is
    // called last with the added content.
    for (const json& added : root.value("added_tokens", json::array())) {
      for (const char* option : {"lstrip", "rstrip", "single_word"}) {
        if (is_set(added, option)) {
          refuse(std::string("added token option ") + option + " is not supported");
        }
      }
      const auto id = added.at("id").get<TokenId>();
      std::string content = added.at("content").get<std::string>();
      impl->set_token(id, content);
      impl->added.push_back(Impl::Added{std::move(content), id, added.value("special", false)});
    }
  } catch (const json::exception& e) {
    refuse(std::string("unexpected structure: ") + e.what());
  }
  // Runs only after the vocabulary, merges and added tokens are all in place.
  impl->finish();
  return std::unique_ptr<BpeTokenizer>(new BpeTokenizer(std::move(impl)));
}

}  // namespace Quillon::Core::Orchestration
