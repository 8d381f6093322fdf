// fit on random valid conversations, options and policies. Property: every
// list fit returns is one a provider accepts and that fits when counted as
// sent, made only of the input's messages (unchanged or with the start of
// their text cut behind the marker) and rendered transforms, in the input's
// order, with every required and pinned message present unchanged; and
// every refusal is one the rules allow for a valid input; and a held
// conversation, fitted part way and then given the rest, gives the list
// call's result. The checks here are written afresh, not taken from the
// library.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "byte_source.h"
#include "first_words.h"
#include "chat/tests/chat_test_support.h"
#include "context_governor/chat.h"
#include "context_governor/replay_store.h"
#include "context_governor/text_summariser.h"

namespace {

using nlohmann::json;
using namespace Quillon::Core::Orchestration;

// Every failed property ends here. The text and both the input list and the output list go to
// stderr as JSON before the abort, so the fuzzer keeps the input and the log shows what went in
// and what came back. An empty json() stands for no output.
[[noreturn]] void broken(const std::string& what, const json& messages, const json& output) {
  std::fprintf(stderr, "chat_fuzz: %s\ninput: %s\noutput: %s\n", what.c_str(),
               messages.dump().c_str(), output.dump().c_str());
  std::abort();
}

// The pool holds words with brackets and braces, such as "tokens" and "cut]", which look like
// pieces of the "[N tokens cut] " marker and of JSON. It also holds one non-ASCII word, so message
// texts can imitate a cut marker or take more than one byte per character.
const char* const kWords[] = {"the", "cat", "sat", "on", "a", "mat", "42", "[x]", "tokens",
                              "cut]", "{}", "é"};

// Draws a count in [0, most], then that many pool words. Words are joined by one space, or by two
// when range(0, 7) draws 0, one time in eight. A count of 0 gives the empty string, so empty
// contents and arguments occur.
std::string words(ByteSource& in, std::size_t most) {
  const std::size_t n = in.range<std::size_t>(0, most);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += in.range(0, 7) == 0 ? "  " : " ";
    out += kWords[in.range<std::size_t>(0, std::size(kWords) - 1)];
  }
  return out;
}

// The content is a plain string of up to 12 words three draws in four, and always when parts are
// not allowed. Otherwise it is an array of one to three parts. Each part is a text part of up to 6
// words or an image part, whose cost the checks take from part_tokens.
json content(ByteSource& in, bool parts_allowed) {
  if (!parts_allowed || in.range(0, 3) != 0) return words(in, 12);
  json parts = json::array();
  const std::size_t n = in.range<std::size_t>(1, 3);
  for (std::size_t i = 0; i < n; ++i) {
    if (in.flag()) {
      parts.push_back({{"type", "text"}, {"text", words(in, 6)}});
    } else {
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", "data:,"}}}});
    }
  }
  return parts;
}

// Besides role and content, one message in six gets a name from "n0" to "n3", which cost charges
// per_name for. One in six gets an unknown "x-extra" field; the kept-message check compares whole
// objects, so that field must come through fit unchanged.
json plain(ByteSource& in, const char* role, bool parts) {
  json m = {{"role", role}, {"content", content(in, parts)}};
  if (in.range(0, 5) == 0) m["name"] = "n" + std::to_string(in.range(0, 3));
  if (in.range(0, 5) == 0) m["x-extra"] = {{"keep", in.range(0, 9)}};
  return m;
}

// Appends one call with its results as a unit. One time in five it is the single-call form: an
// assistant message with function_call, then one function message. Otherwise it is an assistant
// message with one to three tool_calls, followed by one tool result per call.
void tool_unit(ByteSource& in, json& list, int& next_id) {
  if (in.range(0, 4) == 0) {
    list.push_back({{"role", "assistant"},
                    {"content", nullptr},
                    {"function_call", {{"name", "f"}, {"arguments", words(in, 4)}}}});
    list.push_back({{"role", "function"}, {"name", "f"}, {"content", words(in, 8)}});
    return;
  }
  const std::size_t calls = in.range<std::size_t>(1, 3);
  json tool_calls = json::array();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < calls; ++i) {
    // Ids run "call0", "call1" and on through every unit, because next_id is shared by reference.
    // No input id repeats, so a repeated id in the output can only come from fit, and
    // profile_fault reports it.
    ids.push_back("call" + std::to_string(next_id++));
    tool_calls.push_back(Testing::call(ids.back(), "tool" + std::to_string(i), words(in, 5)));
  }
  json call = {{"role", "assistant"}, {"tool_calls", tool_calls}};
  // Half the calling messages have null content and the rest a short text, so both forms get
  // fitted and counted.
  call["content"] = in.flag() ? json(nullptr) : json(words(in, 4));
  list.push_back(call);
  // Results in any order, all of them.
  for (std::size_t i = ids.size(); i > 1; --i) std::swap(ids[i - 1], ids[in.range<std::size_t>(0, i - 1)]);
  // Every call id gets exactly one result, in the shuffled order, each with up to 10 words.
  for (const std::string& id : ids) list.push_back(Testing::result(id, words(in, 10)));
}

// Builds a list the profile accepts: up to two leading system or developer messages, then up to 14
// units. A tool unit adds several messages, so the list can be longer than 14 plus the leading
// ones.
json conversation(ByteSource& in, ChatProfile profile, bool parts) {
  json list = json::array();
  const int systems = in.range(0, 2);
  for (int i = 0; i < systems; ++i) list.push_back(plain(in, in.flag() ? "system" : "developer", parts));
  const int units = in.range(0, 14);
  int next_id = 0;
  bool user_turn = true;  // ALTERNATING: whose turn is next
  for (int u = 0; u < units; ++u) {
    // For every profile except OPENAI the first unit is a user message, since those profiles
    // refuse a conversation not opened by one. The turn then passes to the assistant side.
    if (profile != ChatProfile::OPENAI && u == 0) {
      list.push_back(plain(in, "user", parts));
      user_turn = false;
      continue;
    }
    // ALTERNATING swaps sides after each unit. User messages therefore alternate with either an
    // assistant message or a whole tool unit, which counts as one assistant turn.
    if (profile == ChatProfile::ALTERNATING) {
      if (user_turn) {
        list.push_back(plain(in, "user", parts));
      } else if (in.flag()) {
        tool_unit(in, list, next_id);
      } else {
        list.push_back(plain(in, "assistant", parts));
      }
      user_turn = !user_turn;
      continue;
    }
    // User messages take two cases. OPENAI draws from 0 to 4, which adds a system message anywhere
    // in the list. The remaining profile draws from 0 to 3, so its system messages stay at the
    // start.
    switch (in.range(0, profile == ChatProfile::OPENAI ? 4 : 3)) {
      case 0:
      case 1: list.push_back(plain(in, "user", parts)); break;
      case 2: list.push_back(plain(in, "assistant", parts)); break;
      case 3: tool_unit(in, list, next_id); break;
      default: list.push_back(plain(in, "system", parts)); break;
    }
  }
  return list;
}

// Counting as sent, written afresh.
std::uint64_t cost(const json& m, const ChatOptions& o, Testing::WordTokenizer& t) {
  // Counts a message as sent: per_message plus the role's tokens; per_name plus the name's tokens
  // when there is a name; then the content. String content counts its tokens; for parts, a text
  // part counts its tokens and any other part counts part_tokens. Each function call adds its name
  // and arguments. With per_message 3, a role of 1 token and content of 4 tokens cost 8.
  std::uint64_t n = o.per_message + t.encode(m["role"].get<std::string>()).size();
  if (m.contains("name")) n += o.per_name + t.encode(m["name"].get<std::string>()).size();
  if (m.contains("content") && m["content"].is_string()) {
    n += t.encode(m["content"].get<std::string>()).size();
  } else if (m.contains("content") && m["content"].is_array()) {
    for (const json& p : m["content"]) {
      // part_tokens is dereferenced without a check. Non-text parts exist only when parts were
      // drawn, and that is also the only case that sets part_tokens.
      n += p["type"] == "text" ? t.encode(p["text"].get<std::string>()).size() : *o.part_tokens;
    }
  }
  const auto function = [&](const json& f) {
    n += t.encode(f["name"].get<std::string>()).size() +
         t.encode(f["arguments"].get<std::string>()).size();
  };
  if (m.contains("tool_calls")) {
    for (const json& c : m["tool_calls"]) function(c["function"]);
  }
  if (m.contains("function_call")) function(m["function_call"]);
  return n;
}

// The profile's rules, written afresh: returns what is wrong, or "".
std::string profile_fault(const json& out, ChatProfile profile) {
  // Walks the output once. A call message consumes the results that follow it, so a result met at
  // the loop's head has no call before it. ids gathers every tool call id in the whole output.
  // side holds the last side seen, 'u' or 'a'. other turns true at the first message that is not
  // system or developer.
  std::set<std::string> ids;
  bool other = false;
  char side = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::string role = out[i]["role"];
    if (role == "tool" || role == "function") return "a result without its call at " + std::to_string(i);
    if (role == "assistant" && out[i].contains("tool_calls")) {
      std::set<std::string> wanted;
      for (const json& c : out[i]["tool_calls"]) {
        // Tool call ids must be unique across the whole output, not only within one message.
        if (!ids.insert(c["id"].get<std::string>()).second) return "a repeated id";
        wanted.insert(c["id"].get<std::string>());
      }
      std::size_t j = i + 1;
      for (; j < out.size() && out[j]["role"] == "tool"; ++j) {
        // erase returns 0 for an id this call did not make or whose result was already seen, so a
        // doubled result also counts as stray.
        if (wanted.erase(out[j]["tool_call_id"].get<std::string>()) != 1) return "a stray result";
      }
      // Ids left in wanted mean that some of this unit's results are missing from the output.
      if (!wanted.empty()) return "a tool unit cut in two at " + std::to_string(i);
      // j is the first message after the results. Setting i to j - 1 lets the loop's increment
      // land on j, while the profile checks below still run for the call message as an assistant
      // turn.
      i = j - 1;
    } else if (role == "assistant" && out[i].contains("function_call")) {
      if (i + 1 >= out.size() || out[i + 1]["role"] != "function") return "a function call cut off";
      // Skips the function message, which would otherwise trip the result check at the loop's
      // head.
      ++i;
    }
    // OPENAI accepts any order of roles once the call units are whole.
    if (profile == ChatProfile::OPENAI) continue;
    if (role == "system" || role == "developer") {
      if (other) return "a system message after the start";
      continue;
    }
    // The first message that is not system or developer must be a user message. From then on other
    // is true, so a later system message fails.
    if (!other && role != "user") return "not opened by a user message";
    other = true;
    const char s = role == "user" ? 'u' : 'a';
    // A tool unit counts as one assistant turn, because its results were skipped above.
    if (profile == ChatProfile::ALTERNATING && s == side) return "two turns of one side";
    side = s;
  }
  return "";
}

// Lists the refusals a valid input may still get: the listed message prefixes, and the profile's
// complaints about one message opening the conversation or keeping user and assistant apart. Any
// other message counts as a failure.
bool allowed_refusal(const std::string& e) {
  for (const char* head : {"required and pinned ", "context ", "replay is missing",
                           "stored context transform", "the output exceeds"}) {
    if (e.starts_with(head)) return true;
  }
  return e.starts_with("messages[") && (e.find("]: cannot open the conversation") != std::string::npos ||
                                        e.find("]: cannot keep user and assistant") != std::string::npos);
}

// A conversation grown turn by turn with the cut held for a prompt cache:
// each step appends one turn (from a user message up to the next), and the
// list call, a held conversation given the same messages and a replay give
// the same output. A step whose cut did not move sends the previous step's
// output unchanged as its start, which is what a provider's prompt cache
// needs to match it.
void grow(const json& messages, const json& tools, const ContextPolicy& policy,
          const ChatOptions& options, Testing::WordTokenizer& tokenizer) {
  // lead counts the leading system and developer messages.
  std::size_t lead = 0;
  while (lead < messages.size() &&
         (messages[lead]["role"] == "system" || messages[lead]["role"] == "developer")) {
    ++lead;
  }
  std::vector<std::size_t> ends;
  // Each later user message starts a new step, whose list is the prefix up to but not including
  // that message. The first message after the leading ones is never a cut point. For [system,
  // user, assistant, user, assistant], lead is 1 and ends are 3 and 5.
  for (std::size_t i = lead + 1; i < messages.size(); ++i) {
    if (messages[i]["role"] == "user") ends.push_back(i);
  }
  // The whole list is always the last step, so a list with no later user message is fitted only
  // once.
  ends.push_back(messages.size());
  ChatConversation held(tokenizer);
  std::optional<json> previous;
  std::size_t appended = 0;
  for (const std::size_t end : ends) {
    const json list(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(end));
    // The held conversation gets only the messages that are new since the last step, so at each
    // fit it holds exactly list.
    for (; appended < end; ++appended) {
      if (!held.append(messages[appended]).empty()) broken("a held conversation refused a message", list, json());
    }
    // The plain list call, made without a summariser or a store.
    const ChatFitResult result = fit(list, tools, policy, options, tokenizer, nullptr, nullptr, false);
    ReplayStore store;
    // Each step uses a fresh store. The held result must equal the list call in its errors, its
    // list, whether the cut moved, and the stable prefix's token count.
    const ChatConversationResult from_held = held.fit(tools, policy, options, nullptr, &store, true);
    if (from_held.errors != result.errors || from_held.list() != (result.messages ? *result.messages : json()) ||
        from_held.cut_moved != result.cut_moved ||
        from_held.stable_prefix_tokens != result.stable_prefix_tokens) {
      broken("a held conversation grown turn by turn gave another result", list,
             result.messages ? *result.messages : json());
    }
    if (!result.messages) {
      for (const std::string& e : result.errors) {
        if (!allowed_refusal(e)) broken("refused with \"" + e + "\"", list, json());
      }
      // After a refusal there is no earlier output to compare with, so the next step checks no
      // prefix.
      previous.reset();
      continue;
    }
    const json& out = *result.messages;
    // When the cut stayed put, the earlier output must be a prefix of the new one: the same
    // messages in the same places, with anything added after them.
    if (previous && !result.cut_moved) {
      if (previous->size() > out.size() ||
          !std::equal(previous->begin(), previous->end(), out.begin())) {
        broken("a cut that did not move changed the start of what is sent", list, out);
      }
    }
    previous = out;
  }
}

}  // namespace

// Every option and policy is drawn from the bytes before the conversation is built. ByteSource
// reads in order, so the order of these draws decides what a seed means.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteSource in(data, size);
  ChatOptions options;
  // The profile is drawn by value, from 0 to 2.
  options.profile = static_cast<ChatProfile>(in.range(0, 2));
  const bool parts = in.flag();
  // part_tokens stays unset without parts, and cost dereferences it only when parts exist.
  if (parts) options.part_tokens = in.range<std::uint64_t>(0, 20);
  options.per_message = in.range<std::uint64_t>(0, 4);
  options.per_name = in.range<std::uint64_t>(0, 2);
  options.reply_priming = in.range<std::uint64_t>(0, 4);
  options.partial = in.flag();
  const char* const roles[] = {"user", "assistant", ""};
  // The summary role is user, assistant or empty.
  options.summary_role = roles[in.range(0, 2)];
  options.summary_prefix = in.flag() ? "Earlier: " : "";
  const json messages = conversation(in, options.profile, parts);
  // Draws zero to two pinned indices into the whole list, possibly the same index twice, and none
  // for an empty list.
  for (int i = in.range(0, 2); i > 0 && !messages.empty(); --i) {
    options.pinned.push_back(in.range<std::size_t>(0, messages.size() - 1));
  }
  // One list in four declares a tool. The tokens of its JSON dump are added to the expected total
  // below.
  const json tools = in.range(0, 3) == 0 ? json::parse(R"([{"type": "function", "function": {"name": "f"}}])")
                                         : json(nullptr);

  ContextPolicy policy;
  policy.window = in.range<std::uint64_t>(1, 160);
  // The reserve is below the window, so the prompt capacity window - reserve is at least 1.
  policy.output_reserve = in.range<std::uint64_t>(0, policy.window - 1);
  // One policy in four has a KV budget; in the next line, one in four caps one of the five
  // categories.
  if (in.range(0, 3) == 0) policy.kv_budget = in.range<std::uint64_t>(1, 160);
  if (in.range(0, 3) == 0) policy.category_caps[in.range<std::size_t>(0, 4)] = in.range<std::uint64_t>(1, 60);
  // The overflow policy is drawn by value, from 0 to 3.
  policy.overflow_policy = static_cast<OverflowPolicy>(in.range(0, 3));
  policy.transform_id = "t";
  // A summary has at most 6 words, so it may be empty or fall short of its target.
  const std::uint64_t summary_words = in.range<std::uint64_t>(0, 6);
  // A held conversation is fitted once part way, counted otherwise or not.
  const bool recounted = in.flag();
  // The cache keeps a call's segments for the next: the checked call follows
  // one on the list without its first messages, which leaves each slot
  // holding another unit (or a refused call's half-written slots).
  const std::size_t skipped = messages.empty() ? 0 : in.range<std::size_t>(0, messages.size());
  // Drawn last, so that the seeds kept from before still mean what they meant.
  if (in.flag()) {
    ChatOptions held = options;
    held.prompt_cache = true;
    held.pinned.clear();  // indices of the whole list
    // low_water is one of 0.1 to 0.9.
    held.low_water = static_cast<double>(in.range(1, 9)) / 10.0;
    ContextPolicy growing = policy;
    growing.overflow_policy = OverflowPolicy::TRUNCATE;
    growing.category_caps = {};  // a cap may drop more than the cut, which the rule allows
    Testing::WordTokenizer tokenizer;
    // These inputs end after grow, so the checks below run only for the other branch.
    grow(messages, tools, growing, held, tokenizer);
    return 0;
  }

  Testing::WordTokenizer tokenizer;
  // The summariser builds its text from the conversation's first words, at most summary_words of
  // them.
  TextSummariser summariser(messages, first_words(summary_words), tokenizer);
  ReplayStore store;
  ChatEncodingCache cache;
  ChatOptions cached = options;
  // The cache is shared through the options: the priming call fills it and the checked call reads
  // it.
  cached.cache = &cache;
  {
    // The priming call fits the list without its first skipped messages, so the cache holds other
    // units' segments. skipped can equal the list's size, which gives an empty list. The result
    // and the scratch store are thrown away.
    ChatOptions priming = cached;
    priming.pinned.clear();  // indices of the whole list
    ReplayStore scratch;
    const json rest(messages.begin() + static_cast<std::ptrdiff_t>(skipped), messages.end());
    (void)fit(rest, tools, policy, priming, tokenizer, nullptr, &scratch, false);
  }
  // The call under test, with the summariser, the store it writes, and the primed cache.
  const ChatFitResult result =
      fit(messages, tools, policy, cached, tokenizer, &summariser, &store, false);

  const json none;
  if (!result.messages) {
    // A refusal must say why.
    if (result.errors.empty()) broken("no list and no errors", messages, none);
    for (const std::string& e : result.errors) {
      if (!allowed_refusal(e)) broken("refused with \"" + e + "\"", messages, none);
    }
    return 0;
  }
  const json& out = *result.messages;
  // A list that comes with errors counts as a failure.
  if (!result.errors.empty()) broken("a list with errors", messages, out);
  if (const std::string fault = profile_fault(out, options.profile); !fault.empty()) {
    broken("the profile refuses the output: " + fault, messages, out);
  }

  // Which input messages each output message stands for, and their classes.
  const std::size_t n = messages.size();
  std::size_t lead = 0;
  while (lead < n && (messages[lead]["role"] == "system" || messages[lead]["role"] == "developer")) ++lead;
  // current ends at the last user message after the leading ones. That message and everything
  // after it are required, like the leading messages. With no such user message, current stays n
  // and only the leading messages are required.
  std::size_t current = n;
  for (std::size_t i = n; i-- > lead;) {
    if (messages[i]["role"] == "user") {
      current = i;
      break;
    }
  }
  if (result.report.size() != n) broken("a report that is not one entry per message", messages, out);
  // Several input messages may stand for one output message, as with a transformed unit. covered
  // counts them, so each output message's cost is added only the first time.
  std::vector<int> covered(out.size(), 0);
  std::size_t last = 0;
  // The expected total starts with reply_priming and the tools' tokens, then adds each output
  // message's cost as sent.
  std::uint64_t total = options.reply_priming + (tools.is_null() ? 0 : tokenizer.encode(tools.dump()).size());
  for (std::size_t i = 0; i < n; ++i) {
    const ChatMessageReport& r = result.report[i];
    const bool required = i < lead || i >= current;
    bool pinned = false;
    for (std::size_t p : options.pinned) pinned = pinned || p == i;
    if ((required || pinned) && r.fate != ChatFate::KEPT) {
      broken("required or pinned messages[" + std::to_string(i) + "] did not stay", messages, out);
    }
    if (r.fate == ChatFate::DROPPED) {
      if (r.output_index) broken("a dropped message with an output index", messages, out);
      continue;
    }
    if (!r.output_index || *r.output_index >= out.size()) broken("a kept message without its place", messages, out);
    const std::size_t o = *r.output_index;
    // Output indices must not decrease along the input, which keeps the order. Equal indices are
    // messages of one unit.
    if (o < last) broken("the order changed at messages[" + std::to_string(i) + "]", messages, out);
    const bool first_of_output = covered[o]++ == 0;
    last = o;
    const json& m = out[o];
    switch (r.fate) {
      case ChatFate::KEPT:
        if (m != messages[i]) broken("a kept message changed", messages, out);
        break;
      // A shortened message differs only in its content. The content is a string: "[k tokens cut]
      // " followed by the decoding of the original's last tokens, with 0 < k < the original's
      // token count. For 5 tokens and k = 2, the text is the marker then the decoding of tokens 2
      // to 4.
      case ChatFate::SHORTENED: {
        json rest = m;
        json original = messages[i];
        rest.erase("content");
        original.erase("content");
        if (rest != original || !m["content"].is_string()) broken("a cut changed more than the text", messages, out);
        const std::string marker = "[" + std::to_string(r.tokens_cut) + " tokens cut] ";
        const std::string text = m["content"];
        if (!text.starts_with(marker)) broken("a partial cut without its marker", messages, out);
        const auto tokens = tokenizer.encode(messages[i]["content"].get<std::string>());
        if (r.tokens_cut == 0 || r.tokens_cut >= tokens.size()) broken("a cut of nothing or everything", messages, out);
        const std::vector<TokenId> tail(tokens.end() - static_cast<std::ptrdiff_t>(tokens.size() - r.tokens_cut), tokens.end());
        if (text.substr(marker.size()) != tokenizer.decode(tail)) broken("a cut that is not the text's end", messages, out);
        break;
      }
      // Any other fate is a transform. Its output message has exactly two fields, string content
      // opening with the summary prefix, and a non-empty operation identity in the report.
      default: {
        if (m.size() != 2 || !m["content"].is_string() ||
            !m["content"].get<std::string>().starts_with(options.summary_prefix)) {
          broken("a transformed unit not rendered as its message", messages, out);
        }
        if (r.operation_identity.empty()) broken("a transform without its identity", messages, out);
        break;
      }
    }
    if (first_of_output) total += cost(m, options, tokenizer);
  }
  for (int c : covered) {
    if (c == 0) broken("an output message that stands for no input message", messages, out);
  }
  // The fit's own total must equal the total counted here.
  if (total != result.after.total) broken("totals that are not what is sent", messages, out);
  // The total must fit the prompt capacity and, when one is set, the KV budget.
  const std::uint64_t capacity = policy.window - policy.output_reserve;
  if (total > capacity || (policy.kv_budget != 0 && total > policy.kv_budget)) {
    broken("an output over the budget as sent: " + std::to_string(total), messages, out);
  }
  // Each set category cap must hold in the fit's own by-category counts.
  for (std::size_t c = 0; c < kCategoryCount; ++c) {
    if (policy.category_caps[c] != 0 && result.after.by_category[c] > policy.category_caps[c]) {
      broken("a category over its cap", messages, out);
    }
  }

  // Fitting the same list again from the store alone, without the cache,
  // gives the same list from the same segments.
  const ChatFitResult again = fit(messages, tools, policy, options, tokenizer, nullptr, &store, true);
  if (again.messages != result.messages) broken("replay gave another list", messages, out);
  if (!again.governance.context || again.governance.context->segments != result.governance.context->segments) {
    broken("a call with a used cache governed other segments", messages, out);
  }

  // A conversation that held the first messages for a call, and was then
  // given the rest one by one, gives the same call's result.
  ChatConversation held(tokenizer);
  // i runs to n inclusive, so a fit point of skipped == n falls after every message was appended.
  // At i == skipped the held conversation is fitted once with a scratch store. When recounted is
  // set, that fit uses per_message one higher, so the final fit is checked against counts made
  // under other options.
  for (std::size_t i = 0; i <= n; ++i) {
    if (i == skipped) {
      ChatOptions earlier = options;
      earlier.pinned.clear();  // indices of the whole list
      if (recounted) ++earlier.per_message;
      ReplayStore scratch;
      (void)held.fit(tools, policy, earlier, nullptr, &scratch, false);
    }
    if (i < n && !held.append(messages[i]).empty()) {
      broken("a held conversation refused a message", messages, out);
    }
  }
  // The held conversation's last fit must match the replayed list call in its list, errors,
  // governance, report, and before and after accounting.
  const ChatConversationResult from_held = held.fit(tools, policy, options, nullptr, &store, true);
  if (from_held.list() != *again.messages || from_held.errors != again.errors ||
      from_held.governance != again.governance || from_held.report != again.report ||
      from_held.before != again.before || from_held.after != again.after) {
    broken("a held conversation gave another result", messages, out);
  }
  return 0;
}
