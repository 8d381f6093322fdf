// The Node-API addon behind require('context-governor'): the module's
// exports, each converted by the file named after what it converts (core.h
// the core library's records, segment_list.h, govern.h, identities.h,
// stores.h, engines.h, callbacks.h the functions written in JavaScript,
// graph.h, chat.h). Every decision is the library's.
//
// Threads: governAsync and fitAsync convert their arguments on the
// JavaScript thread, run on a pool thread and convert the result back on
// the JavaScript thread. A function written in JavaScript is always called
// on the JavaScript thread, through a thread-safe function when the call
// runs elsewhere, and may then return a Promise. A store lent to a running
// call refuses every other use until the call returns.
//
// One translation unit: the files are headers included here.
#include <napi.h>

#include <cstdint>  // std::uint32_t

#include "chat.h"
#include "context_governor/replay_store.h"
#include "convert.h"
#include "core.h"
#include "engines.h"
#include "govern.h"
#include "graph.h"
#include "identities.h"
#include "segment_list.h"
#include "stores.h"

namespace Quillon::Core::Orchestration::Node {
namespace {

Napi::Value set_error_class(const Napi::CallbackInfo& info) {
  if (!info[0].IsFunction()) type_error(info.Env(), "the error class must be a function");
  state(info.Env()).replay_store_error = Napi::Persistent(info[0].As<Napi::Function>());
  return info.Env().Undefined();
}

Napi::Value set_inspect(const Napi::CallbackInfo& info) {
  if (!info[0].IsSymbol() || !info[1].IsFunction()) {
    type_error(info.Env(), "_setInspect takes a symbol and a function");
  }
  auto pair = Napi::Array::New(info.Env(), 2);
  pair.Set(0u, info[0]);
  pair.Set(1u, info[1]);
  state(info.Env()).inspect_context = Napi::Persistent(pair.As<Napi::Object>());
  return info.Env().Undefined();
}


Napi::Object init(Napi::Env env, Napi::Object exports) {
  auto* s = new State(env);
  env.SetInstanceData<State>(s);
  // Calls on the pool waiting on JavaScript give up once the environment
  // goes, here or at the process's 'exit' event (index.js).
  env.AddCleanupHook([life = s->life] { life->end(); });

  const Napi::Function replay_store = JsReplayStore::define(env);
  s->replay_store = Napi::Persistent(replay_store);
  exports.Set("ReplayStore", replay_store);
  exports.Set("SegmentList", JsSegmentList::define(env));
  // The enumerations' names in the order of their values, and the packing's
  // two markers, from which index.js packs segments and reads fit's report.
  const auto names_of = [&](const auto& names) {
    Napi::Array array = Napi::Array::New(env, names.size());
    for (std::uint32_t i = 0; i < names.size(); ++i) array.Set(i, text_to_js(env, names[i]));
    return array;
  };
  exports.Set("_categoryNames", names_of(kCategoryNames));
  exports.Set("_retentionNames", names_of(kRetentionNames));
  exports.Set("_fateNames", names_of(kChatFateNames));
  exports.Set("_packedAbsent", Napi::Number::New(env, kPackedAbsent));
  exports.Set("_packedOdd", Napi::Number::New(env, kPackedOdd));
  exports.Set("MemoryReplayBackend", JsBackendOf<MemoryKind>::define(env));
#ifdef CONTEXT_GOVERNOR_NODE_SQLITE
  exports.Set("SqliteReplayStore", JsBackendOf<SqliteKind>::define(env));
#endif
#ifdef CONTEXT_GOVERNOR_NODE_POSTGRES
  exports.Set("PostgresReplayStore", JsBackendOf<PostgresKind>::define(env));
#endif
#ifdef CONTEXT_GOVERNOR_NODE_HTTP
  exports.Set("HttpSummariser", JsEngineOf<HttpKind>::define(env));
  exports.Set("ChatCompletionsSummariser", JsEngineOf<ChatKind>::define(env));
#endif

  exports.Set("govern", Napi::Function::New<govern_js>(env, "govern"));
  exports.Set("governAsync", Napi::Function::New<govern_async_js>(env, "governAsync"));
  exports.Set("fnv1a64", Napi::Function::New<fnv1a64_js>(env, "fnv1a64"));
  exports.Set("policyIdentity", Napi::Function::New<policy_identity_js>(env, "policyIdentity"));
  exports.Set("hashPolicy", Napi::Function::New<hash_policy_js>(env, "hashPolicy"));
  exports.Set("transformIdentity",
              Napi::Function::New<transform_identity_js<&transform_identity>>(env, "transformIdentity"));
  exports.Set("operationIdentityOf",
              Napi::Function::New<transform_identity_js<&operation_identity_of>>(
                  env, "operationIdentityOf"));
  exports.Set("accountTokens", Napi::Function::New<account_tokens_js>(env, "accountTokens"));
  exports.Set("overflowAmount", Napi::Function::New<overflow_amount_js>(env, "overflowAmount"));
  exports.Set("appendContextPolicy",
              Napi::Function::New<append_context_policy_js>(env, "appendContextPolicy"));
  exports.Set("canonicalBytes", Napi::Function::New<canonical_bytes_js>(env, "canonicalBytes"));
  exports.Set("graphHash", Napi::Function::New<graph_hash_js>(env, "graphHash"));
  exports.Set("REPLAY_COLLISION_MESSAGE", text_to_js(env, kReplayCollisionMessage));
  exports.Set("version", Napi::String::New(env, CONTEXT_GOVERNOR_VERSION));
  exports.Set("_setReplayStoreError", Napi::Function::New<set_error_class>(env));
  exports.Set("_setInspect", Napi::Function::New<set_inspect>(env));
  exports.Set("_benchCppGovern", Napi::Function::New<bench_cpp_govern>(env));
  exports.Set("_makeHeapSteady", Napi::Function::New<make_heap_steady>(env));
  exports.Set("_endCalls", Napi::Function::New(env, [life = s->life](const Napi::CallbackInfo& info) {
                life->end();
                return info.Env().Undefined();
              }));
  exports.Set("_fit", Napi::Function::New<fit_js>(env, "fit"));
  exports.Set("_fitAsync", Napi::Function::New<fit_async_js>(env, "fitAsync"));
  exports.Set("_fitRequest", Napi::Function::New<fit_request_js>(env, "fitRequest"));
  exports.Set("_Conversation", JsConversation::define(env));
  exports.Set("_conversationFit", Napi::Function::New<conversation_fit_js>(env, "fit"));
  exports.Set("_conversationFitAsync",
              Napi::Function::New<conversation_fit_async_js>(env, "fitAsync"));
  exports.Set("_fitRequestAsync",
              Napi::Function::New<fit_request_async_js>(env, "fitRequestAsync"));
  exports.Set("_EncodingCache", JsEncodingCache::define(env));
  exports.Set("_overflowFromError",
              Napi::Function::New<overflow_from_error_js>(env, "overflowFromError"));
#ifdef CONTEXT_GOVERNOR_NODE_TOKENIZER_LOAD
  exports.Set("Tokenizer", JsNamedTokenizer::define(env));
#endif
  return exports;
}

}  // namespace
}  // namespace Quillon::Core::Orchestration::Node

namespace {
Napi::Object init_module(Napi::Env env, Napi::Object exports) {
  return Quillon::Core::Orchestration::Node::init(env, exports);
}
}  // namespace

NODE_API_MODULE(context_governor, init_module)
