// The summary engines written in C++ (HttpSummariser,
// ChatCompletionsSummariser) from JavaScript, and the `transform` or
// `summariser` option that names one.
#pragma once

#include <napi.h>

#include "context_governor/context.h"
#include "convert.h"
#include "lending.h"

#ifdef CONTEXT_GOVERNOR_NODE_HTTP
#include <chrono>     // std::chrono::milliseconds
#include <climits>    // INT_MAX
#include <cmath>      // std::isfinite, std::trunc, std::fabs
#include <cstdint>    // std::int64_t, std::uint64_t
#include <limits>     // std::numeric_limits
#include <memory>     // std::unique_ptr
#include <stdexcept>  // std::invalid_argument, std::runtime_error
#include <string>     // std::string

#include "context_governor/chat_completions_summariser.h"
#include "context_governor/http_summariser.h"
#include "core.h"
#include "graph.h"
#endif
#ifdef CONTEXT_GOVERNOR_NODE_SENTENCEPIECE
#include "context_governor/sentencepiece_tokenizer.h"
#endif

namespace Quillon::Core::Orchestration::Node {
namespace {

#ifdef CONTEXT_GOVERNOR_NODE_HTTP
// A summary engine written in C++. govern calls it on the thread the call
// runs on (the libuv pool's for governAsync), never through JavaScript, so a
// synchronous govern waits for the server on the JavaScript thread. One call
// uses an engine at a time.
class JsEngine : public Lendable {
 public:
  JsEngine() : Lendable("the summariser") {}
  virtual ~JsEngine() = default;

  IContextTransform& engine(Napi::Env env) {
    ensure_free(env);
    return *engine_;
  }

  static JsEngine* from(const Napi::Value& value);

 protected:
  std::unique_ptr<IContextTransform> engine_;
};

template <class Kind>
class JsEngineOf : public Napi::ObjectWrap<JsEngineOf<Kind>>, public JsEngine {
  using Base = Napi::ObjectWrap<JsEngineOf<Kind>>;

 public:
  static Napi::Function define(Napi::Env env) { return Base::DefineClass(env, Kind::kName, {}); }

  explicit JsEngineOf(const Napi::CallbackInfo& info) : Base(info) {
    try {
      engine_ = Kind::open(info);
    } catch (const std::invalid_argument& error) {
      type_error(info.Env(), error.what());
    } catch (const std::runtime_error& error) {
      throw Napi::Error::New(info.Env(), error.what());
    }
    tag_made(info, Kind::kTag);
  }

  static JsEngine* from(const Napi::Value& value) { return made_by<JsEngineOf>(value, Kind::kTag); }
};

// The server and model every engine names, then the options both engines
// take, from `o` under `path` (undefined: the defaults).
template <class Options>
void engine_options(const Napi::CallbackInfo& info, const Path& root, const Napi::Object& o,
                    const Path& path, Options& options) {
  options.base_url = c_text_from_js(info[0], root.field("baseUrl"));
  options.model = text_from_js(info[1], root.field("model"));
  if (o.IsEmpty()) return;
  graph::text(o, path, "instruction", options.instruction);
  options.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(
      unsigned_or(o.Get("timeoutMs"), path.field("timeoutMs"),
                  static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
                  static_cast<std::uint64_t>(options.timeout.count()))));
  options.retries = static_cast<int>(unsigned_or(o.Get("retries"), path.field("retries"), INT_MAX,
                                                 static_cast<std::uint64_t>(options.retries)));
  const Napi::Value key = o.Get("apiKeyEnv");
  if (!key.IsUndefined()) options.api_key_env = c_text_from_js(key, path.field("apiKeyEnv"));
  options.input_limit = unsigned_or(o.Get("inputLimit"), path.field("inputLimit"),
                                    std::numeric_limits<std::uint64_t>::max(),
                                    options.input_limit);
  options.max_depth = static_cast<int>(unsigned_or(o.Get("maxDepth"), path.field("maxDepth"),
                                                   INT_MAX,
                                                   static_cast<std::uint64_t>(options.max_depth)));
}

// The options object of an engine's constructor, or an empty one.
Napi::Object engine_options_object(const Napi::CallbackInfo& info, const Path& path,
                                   std::initializer_list<const char*> known) {
  if (info[2].IsUndefined()) return Napi::Object();
  const Napi::Object o = object_from_js(info[2], path);
  ensure_known_fields(o, path, known);
  return o;
}

struct HttpKind {
  static constexpr const char* kName = "HttpSummariser";
  static constexpr napi_type_tag kTag = {0x6a1b6e3f0c0d4e11ULL, 0x9f3c2d1e5a7b8c06ULL};
  static std::unique_ptr<IContextTransform> open(const Napi::CallbackInfo& info) {
    const Path root{nullptr, kName};
    const Path path = root.field("options");
    const Napi::Object o = engine_options_object(
        info, path,
        {"instruction", "timeoutMs", "retries", "apiKeyEnv", "inputLimit", "maxDepth"});
    HttpSummariserOptions options;
    engine_options(info, root, o, path, options);
    return std::make_unique<HttpSummariser>(std::move(options));
  }
};

struct ChatKind {
  static constexpr const char* kName = "ChatCompletionsSummariser";
  static constexpr napi_type_tag kTag = {0x6a1b6e3f0c0d4e11ULL, 0x9f3c2d1e5a7b8c07ULL};
  static std::unique_ptr<IContextTransform> open(const Napi::CallbackInfo& info) {
    const Path root{nullptr, kName};
    const Path path = root.field("options");
    const Napi::Object o = engine_options_object(
        info, path,
        {"instruction", "timeoutMs", "retries", "apiKeyEnv", "inputLimit", "maxDepth", "seed",
         "tokenizerModel"});
    ChatCompletionsSummariserOptions options;
    engine_options(info, root, o, path, options);
    std::string tokenizer_model;
    if (!o.IsEmpty()) {
      const Napi::Value seed = o.Get("seed");
      if (seed.IsNull()) {
        options.seed.reset();  // none sent
      } else if (!seed.IsUndefined()) {
        options.seed = seed_from_js(seed, path.field("seed"));
      }
      const Napi::Value model = o.Get("tokenizerModel");
      if (!model.IsUndefined()) tokenizer_model = c_text_from_js(model, path.field("tokenizerModel"));
    }
    // The context's tokenizer: a SentencePiece model file, else the same
    // server's /tokenize and /detokenize.
    if (tokenizer_model.empty()) {
      return std::make_unique<ChatCompletionsSummariser>(std::move(options));
    }
#ifdef CONTEXT_GOVERNOR_NODE_SENTENCEPIECE
    return std::make_unique<ChatCompletionsSummariser>(
        std::move(options), std::make_unique<SentencePieceTokenizer>(tokenizer_model));
#else
    throw std::invalid_argument(
        "ChatCompletionsSummariser options.tokenizerModel: this addon was built without "
        "SentencePiece");
#endif
  }

  // A whole number that fits 64 signed bits, as a Number or a BigInt.
  static std::int64_t seed_from_js(const Napi::Value& value, const Path& path) {
    if (value.IsBigInt()) {
      bool lossless = false;
      const std::int64_t seed = value.As<Napi::BigInt>().Int64Value(&lossless);
      if (!lossless) {
        range_error(value.Env(), path.text() + " must fit in 64 signed bits");
      }
      return seed;
    }
    if (!value.IsNumber()) {
      type_error(value.Env(),
                 path.text() + " must be a number, a BigInt or null, not " + kind_of(value));
    }
    const double seed = value.As<Napi::Number>().DoubleValue();
    if (!std::isfinite(seed) || std::trunc(seed) != seed || std::fabs(seed) > kMaxSafeInteger) {
      range_error(value.Env(), path.text() + " must be a safe integer, got " + number_text(value));
    }
    return static_cast<std::int64_t>(seed);
  }
};

JsEngine* JsEngine::from(const Napi::Value& value) {
  if (JsEngine* engine = JsEngineOf<HttpKind>::from(value)) return engine;
  return JsEngineOf<ChatKind>::from(value);
}
#endif

// The engine `value` is, lent to the call through `loans`, or null when it
// is something else (or the addon has no engines).
IContextTransform* engine_option(Napi::Env env, const Napi::Value& value, Loans& loans) {
#ifdef CONTEXT_GOVERNOR_NODE_HTTP
  if (JsEngine* engine = JsEngine::from(value)) {
    IContextTransform& lent = engine->engine(env);
    loans.take(env, engine, value);
    return &lent;
  }
#else
  (void)env, (void)value, (void)loans;
#endif
  return nullptr;
}

}  // namespace
}  // namespace Quillon::Core::Orchestration::Node
