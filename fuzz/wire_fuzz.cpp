// fit_request on random valid request bodies in each provider format, with
// random options and policies. Property: a valid body is accepted; a fitted
// body fits when counted as sent, keeps every field other than its message
// list as it was, keeps the format's required messages byte for byte, holds
// the opaque blocks (thinking, reasoning, images, signatures, ...) it keeps
// byte for byte in their order, obeys the provider's pairing rules, and
// comes back byte for byte when fitted again with room to spare; and every
// refusal is one the rules allow for a valid body. The checks here are
// written afresh, not taken from the library.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "byte_source.h"
#include "first_words.h"
#include "chat/tests/chat_test_support.h"
#include "context_governor/chat.h"
#include "context_governor/chat_request.h"
#include "context_governor/replay_store.h"
#include "context_governor/text_summariser.h"

namespace {

using nlohmann::json;
using namespace Quillon::Core::Orchestration;

// The draws and the tally cover format values 0 to 3: the format is drawn from range(0, kFormats -
// 1), and each Tally array is indexed by that value and cast back to ChatFormat to print its name.
constexpr std::size_t kFormats = 4;

// Runs per format, and how they ended; printed when the program ends.
struct Tally {
  // Per format: runs counts each input that reaches the fitting stage; fitted and refused split
  // how the windowed call ended; reduced counts fitted bodies that differ from the input;
  // pinned_refusals counts output-rule refusals excused because pins were set.
  std::array<std::uint64_t, kFormats> runs{}, fitted{}, reduced{}, refused{}, pinned_refusals{};
  // tally is a namespace-scope object, so this runs at program exit and prints one line per
  // format.
  ~Tally() {
    // A value-initialised array is all zeros, so when no input was run nothing is printed.
    if (runs == decltype(runs){}) return;
    for (std::size_t f = 0; f < kFormats; ++f) {
      std::fprintf(stderr,
                   "wire_fuzz: %-18s runs %llu fitted %llu (reduced %llu) refused %llu "
                   "(output rule with pins %llu)\n",
                   std::string(chat_format_name(static_cast<ChatFormat>(f))).c_str(),
                   static_cast<unsigned long long>(runs[f]), static_cast<unsigned long long>(fitted[f]),
                   static_cast<unsigned long long>(reduced[f]), static_cast<unsigned long long>(refused[f]),
                   static_cast<unsigned long long>(pinned_refusals[f]));
    }
  }
} tally;

// Prints the broken property with the input body and the output as JSON, then aborts. A fuzzer
// records the abort as a crash, and the replay driver stops at it, naming the property.
[[noreturn]] void broken(const std::string& what, const json& body, const json& output) {
  std::fprintf(stderr, "wire_fuzz: %s\ninput: %s\noutput: %s\n", what.c_str(), body.dump().c_str(),
               output.dump().c_str());
  std::abort();
}

// Besides plain words, the pool holds digits, brackets, braces and a non-ASCII character, so text
// is not only letters and spaces.
const char* const kWords[] = {"the", "cat", "sat", "on", "a", "mat", "42", "[x]", "tokens",
                              "cut]", "{}", "é"};

// At least `least` words.
std::string words(ByteSource& in, std::size_t least, std::size_t most) {
  // n lies in [least, most]. With least 0 the result can be empty, so callers that need text in a
  // block (anthropic_text uses 1 to 8) pass least 1.
  const std::size_t n = in.range<std::size_t>(least, most);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // When the draw in 0 to 7 is 0, a double space is written, so text is not always single
    // spaced.
    if (i > 0) out += in.range(0, 7) == 0 ? "  " : " ";
    out += kWords[in.range<std::size_t>(0, std::size(kWords) - 1)];
  }
  return out;
}

// The head followed by a number from 0 to 999, e.g. token(in, "sig") gives "sig417". Different
// calls can give equal tokens.
std::string token(ByteSource& in, const char* head) {
  return std::string(head).append(std::to_string(in.range(0, 999)));
}

// An unknown member, sometimes, on an object of the body.
void extra(ByteSource& in, json& object) {
  // When the draw in 0 to 5 is 0 an unknown member is added. The checks later require every member
  // outside the list to come back unchanged, and the list entries to come back byte for byte where
  // they are required.
  if (in.range(0, 5) == 0) object["x_extra"] = {{"keep", in.range(0, 9)}};
}

// The shape of a conversation: a plain user turn, then exchanges, each some
// rounds of parallel calls and their results, then an answer and the next
// user turn; it may end on results or on an answer.
enum class Step { USER, CALLS, RESULTS, ANSWER };
// For CALLS, calls is the number of parallel calls; for RESULTS it is the number of results
// answering them. shape writes both with the same k.
struct Turn {
  Step step;
  std::size_t calls = 0;
};

// Always starts with one USER. Each of 0 to 6 exchanges adds 0 to 2 rounds of CALLS(k) and
// RESULTS(k) with k from 1 to 3, then ANSWER and USER. E.g. one exchange, one round with k = 2,
// and a true break flag gives USER, CALLS(2), RESULTS(2).
std::vector<Turn> shape(ByteSource& in) {
  std::vector<Turn> turns{{Step::USER}};
  const int exchanges = in.range(0, 6);
  for (int e = 0; e < exchanges; ++e) {
    const bool last = e + 1 == exchanges;
    const int rounds = in.range(0, 2);
    for (int r = 0; r < rounds; ++r) {
      const std::size_t k = in.range<std::size_t>(1, 3);
      turns.push_back({Step::CALLS, k});
      turns.push_back({Step::RESULTS, k});
    }
    // Only on the last exchange, and only after at least one round, the conversation may end on
    // results: an open tool loop.
    if (last && rounds > 0 && in.flag()) break;
    turns.push_back({Step::ANSWER});
    // Ends on the answer, with no user turn after it.
    if (last && in.flag()) break;
    turns.push_back({Step::USER});
  }
  return turns;
}

// A Fisher–Yates shuffle driven by the input bytes, so the same input always gives the same order.
// Results are shuffled relative to their calls, and the pairing checks compare sets or counts, not
// order.
template <typename T>
void shuffle(ByteSource& in, std::vector<T>& v) {
  for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[in.range<std::size_t>(0, i - 1)]);
}

// ---- Generators, one per format.

// cache_control breakpoints the caller wrote: at most four, and once a
// 5-minute one is written no 1-hour one after it (in the order the
// provider reads them, which is the order they are written here).
struct Controls {
  ByteSource& in;
  // Breakpoints still allowed; maybe writes none once this reaches 0, keeping the total at four.
  int left = 4;
  // Set once a breakpoint without a ttl (5-minute) is written; from then on no 1-hour one is
  // written.
  bool short_seen = false;
  // When a slot is left, a block gets a breakpoint when the draw in 0 to 5 is 0. The Controls
  // object is shared through the whole body, so the order of maybe calls is the order the provider
  // reads them, the same order pairing_fault visits them.
  void maybe(json& block) {
    if (left == 0 || in.range(0, 5) != 0) return;
    --left;
    // A 1-hour breakpoint is possible only before any 5-minute one; the first 5-minute one sets
    // short_seen for good.
    const bool hour = !short_seen && in.flag();
    short_seen = short_seen || !hour;
    // Without a ttl the entry stands for the 5-minute kind, which is how pairing_fault reads a
    // missing ttl.
    block["cache_control"] = hour ? json{{"type", "ephemeral"}, {"ttl", "1h"}} : json{{"type", "ephemeral"}};
  }
};

// 1 to 8 words, so a generated text block is never empty.
json anthropic_text(ByteSource& in, Controls& controls) {
  json block = {{"type", "text"}, {"text", words(in, 1, 8)}};
  extra(in, block);
  controls.maybe(block);
  return block;
}

// Either an image with a base64 token or a plain-text document of 0 to 4 words. Both types are
// among those opaque() collects, so they must stay byte for byte if kept.
json anthropic_media(ByteSource& in, Controls& controls) {
  json block = in.flag()
                   ? json{{"type", "image"},
                          {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", token(in, "iVBOR")}}}}
                   : json{{"type", "document"},
                          {"source", {{"type", "text"}, {"media_type", "text/plain"}, {"data", words(in, 0, 4)}}}};
  controls.maybe(block);
  return block;
}

// A user turn's own blocks (or string content, which can carry no
// breakpoint and is left out when breakpoints are placed).
json anthropic_user_content(ByteSource& in, Controls& controls, bool strings) {
  // strings is true only when the call will not place breakpoints. A string content here is drawn
  // before any block, so it uses no breakpoint slot.
  if (strings && in.flag()) return words(in, 1, 12);
  json blocks = json::array();
  // 1 to 3 blocks, each a media block when the draw in 0 to 2 is 0, else text.
  for (std::size_t n = in.range<std::size_t>(1, 3); n > 0; --n) {
    blocks.push_back(in.range(0, 2) == 0 ? anthropic_media(in, controls) : anthropic_text(in, controls));
  }
  return blocks;
}

// Builds tools, then system, then messages, which is the reading order the breakpoint rules
// follow.
json anthropic_body(ByteSource& in, bool strings) {
  Controls controls{in};
  json body = {{"model", "claude-test"}};
  // When present, this limit becomes the output reserve if the policy's own reserve is 0.
  if (in.flag()) body["max_tokens"] = in.range(1, 60);
  // Enabled thinking, drawn when the draw in 0 to 3 is 0, triggers the fix-up after the messages
  // are built.
  if (in.range(0, 3) == 0) body["thinking"] = {{"type", "enabled"}, {"budget_tokens", 1024}};
  extra(in, body);
  if (in.range(0, 2) == 0) {
    json tools = json::array();
    for (std::size_t n = in.range<std::size_t>(1, 2); n > 0; --n) {
      json tool = {{"name", token(in, "tool")}, {"input_schema", {{"type", "object"}}}};
      controls.maybe(tool);
      tools.push_back(std::move(tool));
    }
    body["tools"] = std::move(tools);
  }
  if (in.flag()) {
    if (strings && in.flag()) {
      body["system"] = words(in, 1, 8);
    } else {
      json system = json::array();
      for (std::size_t n = in.range<std::size_t>(1, 2); n > 0; --n) system.push_back(anthropic_text(in, controls));
      body["system"] = std::move(system);
    }
  }
  json messages = json::array();
  // Filled by each CALLS turn and emptied by the RESULTS turn after it, so each result answers a
  // call of the message just before it.
  std::vector<std::string> open;  // the ids the next results answer
  int next_id = 0;
  for (const Turn& turn : shape(in)) {
    json message;
    switch (turn.step) {
      case Step::USER:
        message = {{"role", "user"}, {"content", anthropic_user_content(in, controls, strings)}};
        break;
      case Step::CALLS:
      case Step::ANSWER: {
        json blocks = json::array();
        // Compaction blocks appear only on answers, first in their message. required_from takes
        // the last such message, from the user turn before it, as required.
        if (turn.step == Step::ANSWER && in.range(0, 4) == 0) {
          json compaction = {{"type", "compaction"}, {"content", token(in, "state-")}};
          if (in.flag()) compaction["encrypted_content"] = token(in, "Zm9v");
          blocks.push_back(std::move(compaction));
        }
        // 0 to 2 thinking blocks before any text or calls; two in three are signed thinking, else
        // redacted.
        for (int n = in.range(0, 2); n > 0; --n) {
          blocks.push_back(in.range(0, 2) != 0
                               ? json{{"type", "thinking"}, {"thinking", words(in, 0, 6)}, {"signature", token(in, "sig")}}
                               : json{{"type", "redacted_thinking"}, {"data", token(in, "redacted")}});
        }
        // An answer always has text; a calls message has text only on a flag.
        if (turn.step == Step::ANSWER || in.flag()) blocks.push_back(anthropic_text(in, controls));
        for (std::size_t k = 0; k < turn.calls; ++k) {
          // next_id only grows, so tool_use ids are unique within the body, e.g. toolu_0, toolu_1.
          open.push_back("toolu_" + std::to_string(next_id++));
          json use = {{"type", "tool_use"}, {"id", open.back()}, {"name", token(in, "tool")},
                      {"input", {{"q", words(in, 0, 4)}}}};
          extra(in, use);
          controls.maybe(use);
          blocks.push_back(std::move(use));
        }
        // With one block, and an answer always adding text, the lone block is that text block.
        // Requiring no cache_control keeps every written breakpoint in the body, and the string
        // replaces the block with fresh words.
        if (turn.step == Step::ANSWER && strings && blocks.size() == 1 && !blocks[0].contains("cache_control") &&
            in.flag()) {
          message = {{"role", "assistant"}, {"content", words(in, 1, 10)}};
        } else {
          message = {{"role", "assistant"}, {"content", std::move(blocks)}};
        }
        break;
      }
      case Step::RESULTS: {
        // Results come in a shuffled order of the open calls; pairing_fault compares multisets, so
        // any order is valid.
        shuffle(in, open);
        json blocks = json::array();
        for (const std::string& id : open) {
          json result = {{"type", "tool_result"}, {"tool_use_id", id}};
          controls.maybe(result);  // read before the blocks inside it
          // Draws 0 to 3: no content, a block list (text and maybe media), or, for 2 and 3, a
          // string.
          switch (in.range(0, 3)) {
            case 0: break;  // no content
            case 1: {
              json inner = json::array({anthropic_text(in, controls)});
              if (in.flag()) inner.push_back(anthropic_media(in, controls));
              result["content"] = std::move(inner);
              break;
            }
            default: result["content"] = words(in, 0, 10); break;
          }
          // When the draw in 0 to 4 is 0 the result is marked as an error.
          if (in.range(0, 4) == 0) result["is_error"] = true;
          blocks.push_back(std::move(result));
        }
        open.clear();
        // Trailing text or media after the results is allowed; pairing_fault only requires
        // tool_result blocks to lead the message.
        if (in.range(0, 3) == 0) blocks.push_back(anthropic_text(in, controls));
        if (in.range(0, 5) == 0) blocks.push_back(anthropic_media(in, controls));
        message = {{"role", "user"}, {"content", std::move(blocks)}};
        break;
      }
    }
    extra(in, message);
    messages.push_back(std::move(message));
  }
  // Walks back from the last message over user messages whose content starts with tool_result, to
  // the first assistant message met. Unless it already starts with thinking after its compaction
  // blocks, a signed thinking block is inserted there. E.g. USER, CALLS, RESULTS gives the CALLS
  // message a leading thinking block.
  if (body.contains("thinking")) {
    // With thinking enabled, the open tool loop's assistant message starts
    // with its thinking (after a compaction block): give it one.
    for (std::size_t i = messages.size(); i-- > 0;) {
      json& content = messages[i]["content"];
      if (messages[i]["role"] == "assistant") {
        // String content becomes one text block holding the same text, so a thinking block can go
        // in front of it.
        if (!content.is_array()) content = json::array({json{{"type", "text"}, {"text", content}}});
        auto first = content.begin();
        while (first != content.end() && (*first)["type"] == "compaction") ++first;
        if (first == content.end() ||
            ((*first)["type"] != "thinking" && (*first)["type"] != "redacted_thinking")) {
          content.insert(first, json{{"type", "thinking"}, {"thinking", "so"}, {"signature", "sig-loop"}});
        }
        break;
      }
      // A plain user turn, or one that does not start with results, closes the search: there is no
      // open loop to fix.
      if (!content.is_array() || content.empty() || content[0]["type"] != "tool_result") break;
    }
  }
  body["messages"] = std::move(messages);
  return body;
}

// Half the time a string. Otherwise 1 to 3 parts: user parts are an input_image when the draw in 0
// to 2 is 0, else input_text; assistant parts are output_text, sometimes with empty annotations.
json responses_parts(ByteSource& in, bool assistant) {
  if (in.flag()) return words(in, 0, 12);
  json parts = json::array();
  for (std::size_t n = in.range<std::size_t>(1, 3); n > 0; --n) {
    if (!assistant && in.range(0, 2) == 0) {
      parts.push_back({{"type", "input_image"}, {"image_url", "data:image/png;base64," + token(in, "iVBOR")}});
    } else {
      json part = {{"type", assistant ? "output_text" : "input_text"}, {"text", words(in, 0, 8)}};
      if (assistant && in.flag()) part["annotations"] = json::array();
      parts.push_back(std::move(part));
    }
  }
  return parts;
}

json responses_message(ByteSource& in, const char* role) {
  // The assistant role selects output parts; other roles get input parts.
  json item = {{"role", role}, {"content", responses_parts(in, std::string_view(role) == "assistant")}};
  // Items are written both with and without "type": "message", so both forms are exercised.
  if (in.flag()) item["type"] = "message";
  extra(in, item);
  return item;
}

// The summary is always an empty array. encrypted_content is present unless the draw in 0 to 3 is
// 0.
json responses_reasoning(ByteSource& in) {
  json item = {{"type", "reasoning"}, {"id", token(in, "rs_")}, {"summary", json::array()}};
  if (in.range(0, 3) != 0) item["encrypted_content"] = token(in, "gAAAA");
  return item;
}

json responses_body(ByteSource& in) {
  json body = {{"model", "o-test"}};
  // Like max_tokens, this serves as the reserve when the policy sets none.
  if (in.flag()) body["max_output_tokens"] = in.range(1, 60);
  if (in.flag()) body["store"] = false;
  extra(in, body);
  if (in.flag()) body["instructions"] = words(in, 0, 8);
  if (in.range(0, 2) == 0) {
    body["tools"] = json::array({{{"type", "function"}, {"name", "tool"}, {"parameters", {{"type", "object"}}}}});
  }
  json input = json::array();
  std::vector<std::string> open;
  int next_id = 0;
  for (const Turn& turn : shape(in)) {
    switch (turn.step) {
      case Step::USER:
        // When the draw in 0 to 5 is 0, a system or developer message comes before the user
        // message.
        if (in.range(0, 5) == 0) input.push_back(responses_message(in, in.flag() ? "system" : "developer"));
        input.push_back(responses_message(in, "user"));
        break;
      case Step::CALLS:
        for (std::size_t k = 0; k < turn.calls; ++k) {
          // A reasoning item is always followed by its call here, so the generated input never
          // ends on reasoning, which pairing_fault refuses.
          if (in.range(0, 2) == 0) input.push_back(responses_reasoning(in));
          open.push_back("call_" + std::to_string(next_id++));
          json call = {{"type", "function_call"}, {"call_id", open.back()}, {"name", "tool"},
                       {"arguments", "{\"q\":\"" + words(in, 0, 4) + "\"}"}};
          // next_id has already been incremented, so call_0 carries fc_1; the item id and the
          // call_id differ.
          if (in.flag()) call["id"] = "fc_" + std::to_string(next_id);
          extra(in, call);
          input.push_back(std::move(call));
        }
        break;
      case Step::RESULTS:
        shuffle(in, open);
        for (const std::string& id : open) {
          // Outputs may hold input_image parts, which opaque() collects from an item's "output".
          json output = {{"type", "function_call_output"}, {"call_id", id}, {"output", responses_parts(in, false)}};
          extra(in, output);
          input.push_back(std::move(output));
        }
        open.clear();
        break;
      case Step::ANSWER:
        // When the draw in 0 to 4 is 0, a compaction item comes before the answer. required_from
        // makes the last compaction and all after it required.
        if (in.range(0, 4) == 0) {
          json compaction = {{"type", "compaction"}, {"encrypted_content", token(in, "cmp")}};
          if (in.flag()) compaction["id"] = token(in, "cmp_");
          input.push_back(std::move(compaction));
        }
        // A reasoning item before the assistant message when the draw in 0 to 2 is 0; it is never
        // last, since the message follows it.
        if (in.range(0, 2) == 0) input.push_back(responses_reasoning(in));
        input.push_back(responses_message(in, "assistant"));
        break;
    }
  }
  body["input"] = std::move(input);
  return body;
}

// Inline image data when the draw in 0 to 3 is 0, else text that may be empty.
json gemini_user_part(ByteSource& in) {
  if (in.range(0, 3) == 0) return {{"inlineData", {{"mimeType", "image/png"}, {"data", token(in, "iVBOR")}}}};
  return {{"text", words(in, 0, 10)}};
}

json gemini_body(ByteSource& in) {
  json body = json::object();
  // When present, maxOutputTokens is read as the reserve if the policy sets none.
  if (in.flag()) body["generationConfig"] = {{"maxOutputTokens", in.range(1, 60)}};
  extra(in, body);
  if (in.flag()) {
    json parts = json::array();
    for (std::size_t n = in.range<std::size_t>(1, 2); n > 0; --n) parts.push_back({{"text", words(in, 0, 6)}});
    body["systemInstruction"] = {{"parts", std::move(parts)}};
  }
  if (in.range(0, 2) == 0) body["tools"] = json::array({{{"functionDeclarations", json::array({{{"name", "f0"}}})}}});
  json contents = json::array();
  // A call awaiting its response. name is f0 to f2 and may repeat, so an id, when present, tells
  // equal names apart.
  struct Open {
    std::string name;
    std::string id;  // empty: none
  };
  std::vector<Open> open;
  int next_id = 0;
  for (const Turn& turn : shape(in)) {
    json content;
    switch (turn.step) {
      case Step::USER: {
        json parts = json::array();
        for (std::size_t n = in.range<std::size_t>(1, 3); n > 0; --n) parts.push_back(gemini_user_part(in));
        content = {{"role", "user"}, {"parts", std::move(parts)}};
        // When the draw in 0 to 3 is 0 the role is removed; is_user counts a content without a
        // role as a user turn.
        if (in.range(0, 3) == 0) content.erase("role");
        break;
      }
      case Step::CALLS:
      case Step::ANSWER: {
        json parts = json::array();
        // A thought part when the draw in 0 to 2 is 0, signed when a further draw in 0 to 3 is 0.
        // Either makes the part opaque.
        if (in.range(0, 2) == 0) {
          json thought = {{"text", words(in, 0, 6)}, {"thought", true}};
          if (in.range(0, 3) == 0) thought["thoughtSignature"] = token(in, "CiQB");
          parts.push_back(std::move(thought));
        }
        if (turn.step == Step::ANSWER || in.flag()) {
          json text = {{"text", words(in, 0, 8)}};
          if (in.range(0, 3) == 0) text["thoughtSignature"] = token(in, "CiQB");
          parts.push_back(std::move(text));
        }
        // One draw per turn, so a turn's calls all carry ids or none do.
        const bool ids = in.flag();
        // Only the first call part of a turn gets a signature, and only when this flag is set.
        const bool signed_calls = in.flag();
        for (std::size_t k = 0; k < turn.calls; ++k) {
          open.push_back({"f" + std::to_string(in.range(0, 2)), ids ? "id" + std::to_string(next_id++) : ""});
          json call = {{"name", open.back().name}, {"args", {{"q", words(in, 0, 4)}}}};
          if (ids) call["id"] = open.back().id;
          json part = {{"functionCall", std::move(call)}};
          if (k == 0 && signed_calls) part["thoughtSignature"] = token(in, "CiQB");
          parts.push_back(std::move(part));
        }
        content = {{"role", "model"}, {"parts", std::move(parts)}};
        break;
      }
      case Step::RESULTS: {
        shuffle(in, open);
        json parts = json::array();
        for (const Open& call : open) {
          json response = {{"name", call.name}, {"response", {{"result", words(in, 0, 8)}}}};
          if (!call.id.empty()) response["id"] = call.id;
          parts.push_back({{"functionResponse", std::move(response)}});
        }
        open.clear();
        // A trailing user part after the responses; pairing_fault's responses() counts only the
        // leading functionResponse parts, so it does not add to the count.
        if (in.range(0, 3) == 0) parts.push_back(gemini_user_part(in));
        content = {{"role", "user"}, {"parts", std::move(parts)}};
        break;
      }
    }
    extra(in, content);
    contents.push_back(std::move(content));
  }
  body["contents"] = std::move(contents);
  return body;
}

// Starts with an optional system or developer message, then follows shape; the call and result
// messages come from the test-support helpers.
json chat_body(ByteSource& in) {
  json body = {{"model", "gpt-test"}};
  if (in.flag()) body["max_completion_tokens"] = in.range(1, 60);
  extra(in, body);
  json messages = json::array();
  if (in.flag()) messages.push_back({{"role", in.flag() ? "system" : "developer"}, {"content", words(in, 0, 8)}});
  std::vector<std::string> open;
  int next_id = 0;
  for (const Turn& turn : shape(in)) {
    switch (turn.step) {
      case Step::USER: {
        json m = {{"role", "user"}};
        if (in.range(0, 2) == 0) {
          json parts = json::array({{{"type", "text"}, {"text", words(in, 0, 6)}}});
          if (in.flag()) parts.push_back({{"type", "image_url"}, {"image_url", {{"url", token(in, "data:,")}}}});
          m["content"] = std::move(parts);
        } else {
          m["content"] = words(in, 0, 12);
        }
        extra(in, m);
        messages.push_back(std::move(m));
        break;
      }
      case Step::CALLS: {
        json calls = json::array();
        for (std::size_t k = 0; k < turn.calls; ++k) {
          open.push_back("call" + std::to_string(next_id++));
          calls.push_back(Testing::call(open.back(), "tool", words(in, 0, 4)));
        }
        json m = Testing::calls(std::move(calls));
        // A calls message may also carry 1 to 4 words of content.
        if (in.flag()) m["content"] = words(in, 1, 4);
        messages.push_back(std::move(m));
        break;
      }
      case Step::RESULTS:
        shuffle(in, open);
        // One tool message per open call, in shuffled order; pairing_fault compares ids as
        // multisets.
        for (const std::string& id : open) messages.push_back(Testing::result(id, words(in, 0, 10)));
        open.clear();
        break;
      case Step::ANSWER: {
        json m = {{"role", "assistant"}, {"content", words(in, 0, 10)}};
        extra(in, m);
        messages.push_back(std::move(m));
        break;
      }
    }
  }
  body["messages"] = std::move(messages);
  return body;
}

// ---- Checks, per format.

const char* list_key(ChatFormat format) {
  // The member of the body holding the conversation list for each format.
  switch (format) {
    case ChatFormat::OPENAI_RESPONSES: return "input";
    case ChatFormat::GEMINI_CONTENTS: return "contents";
    default: return "messages";
  }
}

// Returns an empty string for non-objects and for a missing or non-string type, so callers can
// compare it freely.
std::string type_of(const json& block) {
  return block.is_object() && block.contains("type") && block["type"].is_string() ? block["type"].get<std::string>()
                                                                                  : std::string();
}

// A missing role counts as user.
bool is_user(const json& content) { return content.value("role", "user") == "user"; }

// Every block or item the format treats as opaque, in document order.
void opaque(const json& body, ChatFormat format, std::vector<std::string>& out) {
  // Each collected element is dumped, so later comparisons are byte for byte on the serialised
  // JSON and keep document order.
  static const std::set<std::string> anthropic = {"thinking", "redacted_thinking", "image", "document",
                                                  "compaction"};
  const json& list = body[list_key(format)];
  for (const json& m : list) {
    switch (format) {
      case ChatFormat::ANTHROPIC_MESSAGES:
        // String content holds no blocks, so nothing opaque.
        if (!m["content"].is_array()) break;
        for (const json& b : m["content"]) {
          if (anthropic.contains(type_of(b))) out.push_back(b.dump());
          // Blocks nested in a tool_result's content are collected after the result itself, in
          // their order.
          if (type_of(b) == "tool_result" && b.contains("content") && b["content"].is_array()) {
            for (const json& inner : b["content"]) {
              if (anthropic.contains(type_of(inner))) out.push_back(inner.dump());
            }
          }
        }
        break;
      case ChatFormat::OPENAI_RESPONSES: {
        const std::string type = type_of(m);
        // A reasoning or compaction item is opaque as a whole; image parts inside content or
        // output are collected too.
        if (type == "reasoning" || type == "compaction") out.push_back(m.dump());
        for (const char* key : {"content", "output"}) {
          if (!m.contains(key) || !m[key].is_array()) continue;
          for (const json& p : m[key]) {
            if (type_of(p) == "input_image") out.push_back(p.dump());
          }
        }
        break;
      }
      case ChatFormat::GEMINI_CONTENTS:
        for (const json& p : m["parts"]) {
          // A part is opaque if it carries a signature, inline data, or a true thought flag.
          if (p.contains("thoughtSignature") || p.contains("inlineData") || p.value("thought", false)) {
            out.push_back(p.dump());
          }
        }
        break;
      case ChatFormat::OPENAI_CHAT:
        if (!m.contains("content") || !m["content"].is_array()) break;
        for (const json& p : m["content"]) {
          if (type_of(p) == "image_url") out.push_back(p.dump());
        }
        break;
    }
  }
}

// The first input message that, with all after it, the format requires
// back byte for byte; and, for anthropic-messages, an assistant message that
// must come back wherever it stands (the last one, when it carries
// thinking).
std::size_t required_from(const json& body, ChatFormat format, const json** thinking_last) {
  // Returns list.size() when the format requires nothing; thinking_last is written only when a
  // last assistant message with thinking is found.
  const json& list = body[list_key(format)];
  const std::size_t n = list.size();
  // A user turn's share that is not results; whether the turn is plain.
  const auto user_share = [&](const json& m, bool& plain) {
    plain = true;
    bool other = false;
    if (format == ChatFormat::ANTHROPIC_MESSAGES) {
      if (!m["content"].is_array()) return true;
      for (const json& b : m["content"]) {
        if (type_of(b) == "tool_result") plain = false; else other = true;
      }
    } else {
      for (const json& p : m["parts"]) {
        if (p.contains("functionResponse")) plain = false; else other = true;
      }
    }
    return other;
  };
  switch (format) {
    case ChatFormat::ANTHROPIC_MESSAGES:
    case ChatFormat::GEMINI_CONTENTS: {
      // The last plain user turn: everything after it; and it too when it
      // is the last user turn fit sees (no later results carry text).
      std::size_t last_plain = n, last_user = n;
      const json* last_assistant = nullptr;
      for (std::size_t i = 0; i < n; ++i) {
        const bool user = format == ChatFormat::ANTHROPIC_MESSAGES ? list[i]["role"] == "user" : is_user(list[i]);
        if (!user) {
          last_assistant = &list[i];
          continue;
        }
        bool plain = false;
        if (user_share(list[i], plain)) last_user = i;
        if (plain) last_plain = i;
      }
      // E.g. [user 0, assistant 1, results-only user 2]: last_plain = last_user = 0, so from = 0.
      // If message 2 also carried text, last_user = 2 and from = 1. With no plain user turn, from
      // = n and nothing is required.
      std::size_t from = last_plain == n ? n : (last_user == last_plain ? last_plain : last_plain + 1);
      if (format == ChatFormat::ANTHROPIC_MESSAGES) {
        // A compaction block and all after it, from the user turn before it.
        for (std::size_t i = n; i-- > 0;) {
          bool compaction = false;
          if (list[i]["content"].is_array()) {
            for (const json& b : list[i]["content"]) compaction = compaction || type_of(b) == "compaction";
          }
          if (!compaction) continue;
          std::size_t start = i;
          // Searches from that message back to the start for a user turn not starting with
          // tool_result. If none is found, start stays at the compaction message itself.
          for (std::size_t j = i + 1; j-- > 0;) {
            const json& c = list[j]["content"];
            if (list[j]["role"] == "user" && !(c.is_array() && !c.empty() && type_of(c[0]) == "tool_result")) {
              start = j;
              break;
            }
          }
          from = std::min(from, start);
          break;
        }
        // Only the last assistant message is tested. Its blocks, if any is thinking, make it a
        // message that must reappear unchanged anywhere in the output.
        if (last_assistant != nullptr && (*last_assistant)["content"].is_array()) {
          for (const json& b : (*last_assistant)["content"]) {
            if (type_of(b) == "thinking" || type_of(b) == "redacted_thinking") *thinking_last = last_assistant;
          }
        }
      }
      return from;
    }
    case ChatFormat::OPENAI_RESPONSES: {
      // The last user message and all after it; the last compaction item
      // (which stands for everything before it) and all after it.
      std::size_t from = n, compaction = n;
      for (std::size_t i = 0; i < n; ++i) {
        // Items without a role, such as calls, outputs and reasoning, do not move the start.
        if (list[i].value("role", "") == "user") from = i;
        if (type_of(list[i]) == "compaction") compaction = i;
      }
      // Whichever comes first, e.g. the last user at 7 and a compaction at 4 give 4. It is n when
      // there is neither.
      return std::min(from, compaction);
    }
    case ChatFormat::OPENAI_CHAT: {
      std::size_t from = n;
      for (std::size_t i = 0; i < n; ++i) {
        // The last user message and all after it.
        if (list[i]["role"] == "user") from = i;
      }
      return from;
    }
  }
  return n;
}

// The provider's pairing rules on a fitted body: "" or what is wrong.
std::string pairing_fault(const json& body, ChatFormat format) {
  const json& list = body[list_key(format)];
  switch (format) {
    case ChatFormat::ANTHROPIC_MESSAGES: {
      if (list.empty()) return "no messages";
      const json& first = list[0];
      // The first message must be a user turn that does not open with results.
      if (first["role"] != "user" || (first["content"].is_array() && type_of(first["content"][0]) == "tool_result")) {
        return "the first message is not a user turn without results";
      }
      // Breakpoints in reading order: tools, system, then the messages.
      int breakpoints = 0;
      bool short_seen = false;
      std::string fault;
      // Counts every breakpoint; a missing ttl counts as 5-minute. A fault is stored rather than
      // returned, so counting continues, and it is reported after the four-breakpoint check.
      const auto visit = [&](const json& block) {
        if (!block.is_object() || !block.contains("cache_control")) return;
        ++breakpoints;
        const bool hour = block["cache_control"].value("ttl", "") == "1h";
        if (hour && short_seen) fault = "a 1-hour breakpoint after a 5-minute one";
        short_seen = short_seen || !hour;
      };
      // Checks that text blocks are not empty; the generators write none, so any empty one comes
      // from the fit.
      const auto text_ok = [&](const json& block) {
        if (type_of(block) == "text" && block["text"].get<std::string>().empty()) fault = "an empty text block";
      };
      if (body.contains("tools")) {
        for (const json& t : body["tools"]) visit(t);
      }
      if (body.contains("system") && body["system"].is_array()) {
        for (const json& b : body["system"]) {
          visit(b);
          text_ok(b);
        }
      }
      for (std::size_t i = 0; i < list.size(); ++i) {
        const json& m = list[i];
        if (m["role"] != "user" && m["role"] != "assistant") return "a role that is neither user nor assistant";
        if (!m["content"].is_array()) continue;
        // Multisets so repeated ids must match in number too.
        std::multiset<std::string> calls, answers;
        if (m["role"] == "assistant") {
          for (const json& b : m["content"]) {
            if (type_of(b) == "tool_use") calls.insert(b["id"].get<std::string>());
          }
          if (!calls.empty()) {
            // Calls need the very next message to be a user message with block content.
            if (i + 1 == list.size() || list[i + 1]["role"] != "user" || !list[i + 1]["content"].is_array()) {
              return "tool_use at messages[" + std::to_string(i) + "] unanswered";
            }
            // Only the leading tool_result blocks answer; the first other block ends the scan.
            for (const json& b : list[i + 1]["content"]) {
              if (type_of(b) != "tool_result") break;
              answers.insert(b["tool_use_id"].get<std::string>());
            }
            if (answers != calls) return "messages[" + std::to_string(i) + "]'s calls and the results after them differ";
          }
        } else {
          // In a user turn results must come first, and their count must equal the tool_use count
          // of the assistant message just before.
          bool leading = true;
          std::size_t results = 0;
          for (const json& b : m["content"]) {
            if (type_of(b) != "tool_result") {
              leading = false;
            } else if (!leading) {
              return "a tool_result after another block";
            } else {
              ++results;
            }
          }
          std::size_t asked = 0;
          if (i > 0 && list[i - 1]["content"].is_array()) {
            for (const json& b : list[i - 1]["content"]) asked += type_of(b) == "tool_use" ? 1u : 0u;
          }
          if (results != 0 && (i == 0 || list[i - 1]["role"] != "assistant" || results != asked)) {
            return "tool_results at messages[" + std::to_string(i) + "] that answer no call";
          }
        }
        for (const json& b : m["content"]) {
          visit(b);
          text_ok(b);
          if (type_of(b) == "tool_result" && b.contains("content") && b["content"].is_array()) {
            for (const json& inner : b["content"]) {
              visit(inner);
              text_ok(inner);
            }
          }
        }
      }
      // Checked after all blocks, so an order fault with too many breakpoints reports the count.
      if (breakpoints > 4) return "more than four breakpoints";
      return fault;
    }
    case ChatFormat::OPENAI_RESPONSES: {
      // A map lookup starts a missing id at 0, so an output before its call sees 0 and is refused.
      std::map<std::string, int> calls, outputs;
      for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string type = type_of(list[i]);
        // A reasoning item must not be the last item.
        if (type == "reasoning" && i + 1 == list.size()) return "a reasoning item at the end";
        if (type == "function_call") ++calls[list[i]["call_id"].get<std::string>()];
        if (type == "function_call_output") {
          const std::string id = list[i]["call_id"];
          if (calls[id] != 1) return "an output before or without its call: " + id;
          ++outputs[id];
        }
      }
      // Each call_id must have exactly one call and one output.
      for (const auto& [id, n] : calls) {
        if (n != 1 || outputs[id] != 1) return "call " + id + " without exactly one output";
      }
      return "";
    }
    case ChatFormat::GEMINI_CONTENTS: {
      if (list.empty()) return "no contents";
      // Only leading functionResponse parts count, matching where the generator writes them.
      const auto responses = [](const json& c) {
        std::size_t n = 0;
        while (n < c["parts"].size() && c["parts"][n].contains("functionResponse")) ++n;
        return n;
      };
      const auto calls = [](const json& c) {
        std::size_t n = 0;
        for (const json& p : c["parts"]) n += p.contains("functionCall") ? 1u : 0u;
        return n;
      };
      // list[0] is a user turn here, so the loop below can read list[i - 1] for any model turn.
      if (!is_user(list[0]) || responses(list[0]) != 0) return "the first content is not a user turn";
      for (std::size_t i = 0; i < list.size(); ++i) {
        const json& c = list[i];
        if (!is_user(c)) {
          const std::size_t k = calls(c);
          if (k == 0) continue;
          if (is_user(list[i - 1]) == false) return "a call turn after a model turn";
          // A turn with k calls needs the next content to be a user turn with exactly k leading
          // responses.
          if (i + 1 == list.size() || !is_user(list[i + 1]) || responses(list[i + 1]) != k) {
            return "contents[" + std::to_string(i) + "]'s calls without as many responses after them";
          }
        } else if (const std::size_t r = responses(c); r != 0) {
          // Responses must directly follow a model turn with the same number of calls.
          if (i == 0 || is_user(list[i - 1]) || calls(list[i - 1]) != r) {
            return "responses at contents[" + std::to_string(i) + "] that answer no call turn";
          }
        }
      }
      return "";
    }
    case ChatFormat::OPENAI_CHAT: {
      for (std::size_t i = 0; i < list.size(); ++i) {
        const json& m = list[i];
        // Tool messages inside a unit are skipped below, so reaching one here means it follows no
        // call.
        if (m["role"] == "tool") return "a tool result without its call";
        if (!m.contains("tool_calls")) continue;
        std::multiset<std::string> ids, answered;
        for (const json& c : m["tool_calls"]) ids.insert(c["id"].get<std::string>());
        std::size_t j = i + 1;
        for (; j < list.size() && list[j]["role"] == "tool"; ++j) answered.insert(list[j]["tool_call_id"].get<std::string>());
        // The ids of the calls and of the tool messages right after them must match as multisets.
        if (ids != answered) return "a tool unit cut in two";
        // Resumes after the unit's tool messages.
        i = j - 1;
      }
      return "";
    }
  }
  return "";
}

// The body as the caller wrote it again: the breakpoints the call placed
// taken off (the generator writes no string content for them to have turned
// into a block).
json without_placed(json body, const std::vector<std::string>& placed) {
  // Each path is a chain of key[index] steps joined by dots, e.g. "messages[2].content[1]" reaches
  // body["messages"][2]["content"][1], whose cache_control is erased.
  for (const std::string& path : placed) {
    json* at = &body;
    std::size_t i = 0;
    while (i < path.size()) {
      const std::size_t open = path.find('[', i);
      const std::size_t close = path.find(']', open);
      at = &(*at)[path.substr(i, open - i)][std::stoul(path.substr(open + 1, close - open - 1))];
      i = close + 1;
      if (i < path.size() && path[i] == '.') ++i;
    }
    at->erase("cache_control");
  }
  return body;
}

// A refusal passes if it starts with one of these prefixes or contains one of the two phrases;
// anything else fails the run.
bool allowed_refusal(const std::string& e) {
  for (const char* head : {"required and pinned ", "context ", "the output exceeds"}) {
    if (e.starts_with(head)) return true;
  }
  return e.find(": cannot open the conversation") != std::string::npos ||
         e.find(": cannot keep user and assistant") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteSource in(data, size);
  // The format comes first, so the rest of the input is read by that format's generator.
  const auto format = static_cast<ChatFormat>(in.range<std::size_t>(0, kFormats - 1));
  const std::size_t f = static_cast<std::size_t>(format);
  ChatOptions options;
  options.per_message = in.range<std::uint64_t>(0, 4);
  options.per_name = in.range<std::uint64_t>(0, 2);
  options.reply_priming = in.range<std::uint64_t>(0, 4);
  options.partial = in.flag();
  const char* const roles[] = {"user", "assistant", ""};
  options.summary_role = roles[in.range(0, 2)];
  options.summary_prefix = in.flag() ? "Summary: " : "Earlier:";
  // Each opaque kind gets its own token cost from 0 to 30, shared by all formats.
  for (const char* kind : {"image", "document", "thinking", "redacted_thinking", "compaction", "reasoning",
                           "input_image", "inlineData", "thought", "thoughtSignature", "image_url"}) {
    options.part_tokens_by_kind[kind] = in.range<std::uint64_t>(0, 30);
  }
  // The profile is set only for the chat format.
  if (format == ChatFormat::OPENAI_CHAT) options.profile = in.flag() ? ChatProfile::ANTHROPIC : ChatProfile::OPENAI;
  // Breakpoints are placed only for the anthropic format, when the draw in 0 to 2 is 0; the
  // generator then writes no string content.
  if (format == ChatFormat::ANTHROPIC_MESSAGES && in.range(0, 2) == 0) {
    options.cache_breakpoints = true;
    options.cache_min_tokens = in.range<std::uint64_t>(0, 80);
    options.cache_ttl = in.flag() ? "1h" : "5m";
  }
  // The policy and pins are drawn before the body, which takes the rest of
  // the bytes; the window is sized once the body's cost is known.
  ContextPolicy policy;
  // Half the time the reserve is 0, and the body's own output limit is used instead.
  policy.output_reserve = in.flag() ? 0 : in.range<std::uint64_t>(0, 40);
  // Up to 110 percent, so some windows leave room for everything.
  const std::uint64_t share = in.range<std::uint64_t>(0, 110);  // percent of what may go
  const std::uint64_t spare = in.range<std::uint64_t>(0, 3);
  // Only when the draw in 0 to 15 is 15.
  const bool small = in.range(0, 15) == 15;                       // a window far too small
  const std::uint64_t small_share = in.range<std::uint64_t>(0, 100);
  const OverflowPolicy overflows[] = {OverflowPolicy::TRUNCATE, OverflowPolicy::REJECT, OverflowPolicy::SUMMARISE};
  policy.overflow_policy = overflows[in.range(0, 2)];
  policy.transform_id = "t";
  const std::uint64_t summary_words = in.range<std::uint64_t>(0, 6);
  // 1 to 2 pins when the draw in 0 to 2 is 2, else none; each byte is reduced modulo the list
  // length below.
  std::vector<std::uint8_t> pins(in.range<std::size_t>(0, 2) == 2 ? in.range<std::size_t>(1, 2) : 0);
  for (std::uint8_t& pin : pins) pin = in.integral<std::uint8_t>();
  json body;
  switch (format) {
    case ChatFormat::ANTHROPIC_MESSAGES: body = anthropic_body(in, !options.cache_breakpoints); break;
    case ChatFormat::OPENAI_RESPONSES: body = responses_body(in); break;
    case ChatFormat::GEMINI_CONTENTS: body = gemini_body(in); break;
    case ChatFormat::OPENAI_CHAT: body = chat_body(in); break;
  }
  const json& list = body[list_key(format)];
  for (const std::uint8_t pin : pins) options.pinned.push_back(pin % list.size());
  ++tally.runs[f];
  Testing::WordTokenizer tokenizer;
  // Generated bodies are valid, so any read error fails the run.
  const ChatRequestMessages read = chat_request_messages(body, format, options);
  if (!read.errors.empty()) broken("a valid body refused: " + read.errors.front(), body, json());

  // With room to spare a valid body is accepted and comes back as it is;
  // what it costs there sizes the window, so that most calls have to reduce
  // something and some cannot.
  ContextPolicy roomy_policy;
  roomy_policy.window = 1000000;
  roomy_policy.output_reserve = 1;
  roomy_policy.overflow_policy = OverflowPolicy::TRUNCATE;
  // A copy without breakpoint placement, so nothing is added and the body should return unchanged.
  ChatOptions roomy = options;
  roomy.cache_breakpoints = false;
  const ChatRequestResult whole = fit_request(body, format, roomy_policy, roomy, tokenizer, nullptr, nullptr, false);
  if (!whole.body) broken("a valid body refused: " + whole.errors.front(), body, json());
  if (whole.body->dump() != body.dump()) broken("a body fitted with room came back changed", body, *whole.body);

  // The three limit names belong to different formats; the last one present wins, and gemini's
  // generationConfig is checked last.
  std::uint64_t reserve = policy.output_reserve;  // the policy's, or else the body's own limit
  if (reserve == 0) {
    for (const char* name : {"max_tokens", "max_output_tokens", "max_completion_tokens"}) {
      if (body.contains(name)) reserve = body[name].get<std::uint64_t>();
    }
    if (body.contains("generationConfig")) reserve = body["generationConfig"]["maxOutputTokens"].get<std::uint64_t>();
  }
  // What the body must keep, from the refusal of a window with room for
  // nothing: the window leaves room for that and a share of the rest.
  ContextPolicy bare = roomy_policy;
  // A window of 2 holds nothing. The refusal message states what required and pinned messages
  // need, and that number is parsed from it.
  bare.window = 2;
  const ChatRequestResult none = fit_request(body, format, bare, roomy, tokenizer, nullptr, nullptr, false);
  std::uint64_t need = 0;
  constexpr std::string_view kNeed = "required and pinned messages need ";
  if (!none.errors.empty() && none.errors.front().starts_with(kNeed)) {
    need = std::stoull(none.errors.front().substr(kNeed.size()));
  }
  // Clamped so the subtraction below cannot underflow.
  need = std::min(need, whole.before.total);
  // E.g. reserve 10, need 30, total 100, share 50, spare 2: 10 + 30 + 70 * 50 / 100 + 2 = 77.
  policy.window = std::max<std::uint64_t>(1, reserve + need + (whole.before.total - need) * share / 100 + spare);
  // Scaled down to a percentage, at least 1, e.g. 77 * 20 / 100 = 15.
  if (small) policy.window = std::max<std::uint64_t>(1, policy.window * small_share / 100);
  // The summariser gets the messages read from the body and a first-words transform of 0 to 6
  // words.
  TextSummariser summariser(read.messages, first_words(summary_words), tokenizer);
  ReplayStore store;
  const ChatRequestResult result = fit_request(body, format, policy, options, tokenizer, &summariser, &store, false);

  if (!result.body) {
    if (result.errors.empty()) broken("no body and no errors", body, json());
    ++tally.refused[f];
    for (const std::string& e : result.errors) {
      // A reserve as large as the window leaves no prompt room, so this refusal is expected.
      if (e == "output reserve must leave prompt capacity" && reserve >= policy.window) continue;
      // The input rules already held; a body refused by them on the way out
      // was made so by the caller's pins, which hold messages the rules
      // would otherwise have let go with their neighbours.
      if (e.starts_with("output.") && !options.pinned.empty()) {
        ++tally.pinned_refusals[f];
        continue;
      }
      if (!allowed_refusal(e)) broken("refused with \"" + e + "\"", body, json());
    }
    return 0;
  }
  ++tally.fitted[f];
  const json& out = *result.body;
  if (!result.errors.empty()) broken("a body with errors", body, out);
  // Counts bodies that were fitted but changed.
  if (out != body) ++tally.reduced[f];

  // Fits as sent.
  if (reserve >= policy.window || result.after.total > policy.window - reserve) {
    broken("an output over the budget: " + std::to_string(result.after.total), body, out);
  }
  if (const std::string fault = pairing_fault(out, format); !fault.empty()) {
    broken("the provider would refuse the output: " + fault, body, out);
  }

  // What the caller wrote, compared without the breakpoints the call placed.
  const json written = without_placed(out, result.breakpoints);
  const char* key = list_key(format);
  // Every member other than the list must come back equal, and the output must have no member the
  // input lacks.
  for (const auto& [name, value] : body.items()) {
    if (name == key) continue;
    if (!written.contains(name) || written[name] != value) broken("the body's " + name + " changed", body, out);
  }
  for (const auto& [name, value] : written.items()) {
    if (!body.contains(name)) broken("the output has a new member " + name, body, out);
  }

  std::vector<std::string> before, after;
  opaque(body, format, before);
  opaque(written, format, after);
  // Each kept opaque element must match a later element of the input, in order. E.g. before [A, B,
  // C] and after [A, C] pass, but after [C, A] reaches the end of before and fails.
  for (std::size_t i = 0, j = 0; j < after.size(); ++i) {
    if (i == before.size()) broken("an opaque block changed, or moved: " + after[j], body, out);
    if (before[i] == after[j]) ++j;
  }

  const json* thinking_last = nullptr;
  const std::size_t from = required_from(body, format, &thinking_last);
  const json& in_list = body[key];
  const json& out_list = written[key];
  // The required entries must be the last entries of the output, byte for byte and in the same
  // order.
  const std::size_t required = in_list.size() - from;
  if (out_list.size() < required) broken("required messages dropped", body, out);
  for (std::size_t k = 0; k < required; ++k) {
    if (in_list[from + k].dump() != out_list[out_list.size() - required + k].dump()) {
      broken("required " + std::string(key) + "[" + std::to_string(from + k) + "] did not come back as it was",
             body, out);
    }
  }
  // The last assistant message with thinking may stand anywhere in the output, but it must be
  // present unchanged.
  if (thinking_last != nullptr &&
      std::none_of(out_list.begin(), out_list.end(), [&](const json& m) { return m.dump() == thinking_last->dump(); })) {
    broken("the last assistant message, with thinking, did not come back as it was", body, out);
  }

  // The library accepts its own output, and with room to spare gives it back
  // as it is.
  roomy.pinned.clear();  // indices of the input's list
  Testing::WordTokenizer fresh;
  // Runs with a new tokenizer object, with no summariser or store.
  const ChatRequestResult again = fit_request(out, format, roomy_policy, roomy, fresh, nullptr, nullptr, false);
  if (!again.body) broken("the output refused as input: " + again.errors.front(), body, out);
  if (again.body->dump() != out.dump()) broken("the output fitted again with room came back changed", body, out);
  return 0;
}
