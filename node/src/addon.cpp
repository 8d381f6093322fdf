// The Node-API addon behind require('context-governor'): govern (on the
// calling thread, or on the libuv pool with governAsync), the identity
// hashes, the graph hash and the replay stores. This file only converts;
// every decision is the library's.
//
// Threads: governAsync converts its arguments on the JavaScript thread, runs
// govern on a pool thread and converts the result back on the JavaScript
// thread. A JavaScript transform is always called on the JavaScript thread,
// through a thread-safe function when govern runs elsewhere, and may then
// return a Promise. A store lent to a running call refuses every other use
// until the call returns.
#include <napi.h>

#include <chrono>              // std::chrono::steady_clock
#include <cmath>               // std::trunc
#include <iterator>            // std::make_move_iterator
#include <condition_variable>  // std::condition_variable
#include <cstdint>             // std::uint64_t
#include <ctime>               // clock_gettime

#ifdef __GLIBC__
#include <malloc.h>  // mallopt
#endif
#include <memory>              // std::unique_ptr, std::shared_ptr
#include <mutex>               // std::mutex
#include <optional>            // std::optional
#include <span>                // std::span
#include <stdexcept>           // std::runtime_error, std::invalid_argument
#include <string>              // std::string
#include <utility>             // std::move
#include <vector>              // std::vector

#include "context_governor/canonical_bytes.h"
#include "context_governor/govern.h"
#include "context_governor/graph.h"
#include "context_governor/identity.h"
#include "context_governor/replay_backend.h"
#include "context_governor/replay_store.h"
#include "convert.h"
#include "records.h"

#ifdef CONTEXT_GOVERNOR_NODE_SQLITE
#include "context_governor/sqlite_replay_store.h"
#endif
#ifdef CONTEXT_GOVERNOR_NODE_POSTGRES
#include "context_governor/postgres_replay_store.h"
#endif
#ifdef CONTEXT_GOVERNOR_NODE_HTTP
#include <climits>  // INT_MAX
#include <cmath>    // std::isfinite

#include "context_governor/chat_completions_summariser.h"
#include "context_governor/http_summariser.h"
#endif
#ifdef CONTEXT_GOVERNOR_NODE_SENTENCEPIECE
#include "context_governor/sentencepiece_tokenizer.h"
#endif

namespace Quillon::Core::Orchestration::Node {
namespace {

// ---- errors -----------------------------------------------------------------

// A ReplayStoreError as the JavaScript class of that name.
[[noreturn]] void throw_store_error(Napi::Env env, const ReplayStoreError& error) {
  const State& s = state(env);
  if (s.replay_store_error.IsEmpty()) throw Napi::Error::New(env, error.what());
  throw Napi::Error(env, s.replay_store_error.New({Napi::String::New(env, error.what())}));
}

// Runs a store operation, turning its ReplayStoreError into the JavaScript
// class.
template <class Call>
auto store_call(Napi::Env env, Call call) {
  try {
    return call();
  } catch (const ReplayStoreError& error) {
    throw_store_error(env, error);
  }
}

// The text of a thrown JavaScript value: an Error's message, any other
// value as String() gives it.
std::string thrown_text(const Napi::Value& value) {
  try {
    if (value.IsObject()) {
      const Napi::Value message = value.As<Napi::Object>().Get("message");
      if (message.IsString()) return message.As<Napi::String>().Utf8Value();
    }
    return value.ToString().Utf8Value();
  } catch (const Napi::Error&) {
    return "a value that cannot be shown as a string";
  }
}

// ---- objects lent to a call -------------------------------------------------

// A store or engine that can be lent to a running call; while it is, every
// other use is refused.
struct Lendable {
  explicit Lendable(const char* name = "the store") : what(name) {}
  const char* what;
  bool lent = false;

  void ensure_free(Napi::Env env) const {
    if (lent) throw Napi::Error::New(env, std::string(what) + " is in use by a running govern call");
  }
};

// What one call borrows: each object is marked lent, so that any other use
// is refused, and kept alive until the call gives it back. Taken and given
// back on the JavaScript thread.
class Loans {
 public:
  Loans() = default;
  Loans(Loans&&) noexcept = default;
  Loans& operator=(Loans&&) = delete;
  Loans(const Loans&) = delete;
  Loans& operator=(const Loans&) = delete;
  ~Loans() { give_back(); }

  // `object` is the JavaScript object behind `lendable` (undefined: one the
  // caller keeps alive itself).
  void take(Napi::Env env, Lendable* lendable, const Napi::Value& object = Napi::Value()) {
    if (lendable == nullptr) return;
    lendable->ensure_free(env);
    held_.push_back({lendable, object.IsObject() ? Napi::Persistent(object.As<Napi::Object>())
                                                 : Napi::ObjectReference()});
    lendable->lent = true;
  }
  void give_back() {
    for (Held& held : held_) held.lendable->lent = false;
    held_.clear();
  }

 private:
  struct Held {
    Lendable* lendable;
    Napi::ObjectReference object;
  };
  std::vector<Held> held_;
};

// ---- the addon's own objects -------------------------------------------------

// Each class of the addon tags the objects it makes with its own tag, and an
// object is unwrapped only behind that tag: a plain object, another class's
// object or a Proxy is told apart before any C++ is read through it.
void tag_made(const Napi::CallbackInfo& info, const napi_type_tag& tag) {
  info.This().As<Napi::Object>().TypeTag(&tag);
}

template <class Made>
Made* made_by(const Napi::Value& value, const napi_type_tag& tag) {
  if (!value.IsObject() || !value.As<Napi::Object>().CheckTypeTag(&tag)) return nullptr;
  return Napi::ObjectWrap<Made>::Unwrap(value.As<Napi::Object>());
}

// ---- stores -----------------------------------------------------------------

constexpr napi_type_tag kReplayStoreTag = {0x6a1b6e3f0c0d4e11ULL, 0x9f3c2d1e5a7b8c01ULL};

class JsReplayStore : public Napi::ObjectWrap<JsReplayStore>, public Lendable {
 public:
  static Napi::Function define(Napi::Env env) {
    return DefineClass(env, "ReplayStore",
                       {
                           InstanceAccessor<&JsReplayStore::size>("size"),
                           InstanceMethod<&JsReplayStore::lookup_js>("lookup"),
                           InstanceMethod<&JsReplayStore::record_js>("record"),
                           InstanceMethod<&JsReplayStore::equals>("equals"),
                           InstanceMethod<&JsReplayStore::clone>("clone"),
                       });
  }

  explicit JsReplayStore(const Napi::CallbackInfo& info) : Napi::ObjectWrap<JsReplayStore>(info) {
    tag_made(info, kReplayStoreTag);
  }

  static JsReplayStore* from(const Napi::Value& value) {
    return made_by<JsReplayStore>(value, kReplayStoreTag);
  }

  ReplayStore store;

 private:
  Napi::Value size(const Napi::CallbackInfo& info) {
    ensure_free(info.Env());
    return Napi::Number::New(info.Env(), static_cast<double>(store.size()));
  }
  Napi::Value lookup_js(const Napi::CallbackInfo& info) {
    ensure_free(info.Env());
    const Path path{nullptr, "operationIdentity"};
    auto found = lookup(store, text_from_js(info[0], path));
    if (!found) return info.Env().Null();
    return provenance_to_js(info.Env(), *found);
  }
  Napi::Value record_js(const Napi::CallbackInfo& info) {
    ensure_free(info.Env());
    const Path path{nullptr, "provenance"};
    record(store, provenance_from_js(info[0], path));
    return info.Env().Undefined();
  }
  Napi::Value equals(const Napi::CallbackInfo& info) {
    ensure_free(info.Env());
    const JsReplayStore* other = from(info[0]);
    if (other != nullptr) other->ensure_free(info.Env());
    return Napi::Boolean::New(info.Env(), other != nullptr && other->store == store);
  }
  Napi::Value clone(const Napi::CallbackInfo& info) {
    ensure_free(info.Env());
    Napi::Object copy = state(info.Env()).replay_store.New({});
    Unwrap(copy)->store = store;
    return copy;
  }
};

// The backends: MemoryReplayBackend, SqliteReplayStore, PostgresReplayStore.
// Each kind opens its backend from the constructor's arguments.
class JsBackend : public Lendable {
 public:
  virtual ~JsBackend() = default;

  IReplayBackend& backend(Napi::Env env) {
    ensure_free(env);
    if (!backend_) throw Napi::Error::New(env, "the store is closed");
    return *backend_;
  }

  static JsBackend* from(const Napi::Value& value);

 protected:
  std::unique_ptr<IReplayBackend> backend_;
};

template <class Kind>
class JsBackendOf : public Napi::ObjectWrap<JsBackendOf<Kind>>, public JsBackend {
  using Base = Napi::ObjectWrap<JsBackendOf<Kind>>;

 public:
  static Napi::Function define(Napi::Env env) {
    return Base::DefineClass(
        env, Kind::kName,
        {
            Base::template InstanceMethod<&JsBackendOf::lookup_js>("lookup"),
            Base::template InstanceMethod<&JsBackendOf::commit_js>("commit"),
            Base::template InstanceMethod<&JsBackendOf::for_each_js>("forEach"),
            Base::template InstanceMethod<&JsBackendOf::close>("close"),
            Base::template InstanceAccessor<&JsBackendOf::closed>("closed"),
        });
  }

  explicit JsBackendOf(const Napi::CallbackInfo& info) : Base(info) {
    backend_ = store_call(info.Env(), [&] { return Kind::open(info); });
    tag_made(info, Kind::kTag);
  }

  // The backend of an object this class made, or null.
  static JsBackend* from(const Napi::Value& value) {
    return made_by<JsBackendOf>(value, Kind::kTag);
  }

 private:
  Napi::Value lookup_js(const Napi::CallbackInfo& info) {
    IReplayBackend& b = backend(info.Env());
    const std::string key = text_from_js(info[0], Path{nullptr, "operationIdentity"});
    auto found = store_call(info.Env(), [&] { return b.lookup(key); });
    if (!found) return info.Env().Null();
    return provenance_to_js(info.Env(), *found);
  }
  Napi::Value commit_js(const Napi::CallbackInfo& info) {
    IReplayBackend& b = backend(info.Env());
    const Path path{nullptr, "records"};
    const Napi::Array items = array_from_js(info[0], path);
    std::vector<TransformProvenance> records;
    records.reserve(items.Length());
    for (std::uint32_t i = 0; i < items.Length(); ++i) {
      records.push_back(provenance_from_js(items.Get(i), path.at(i)));
    }
    std::vector<const TransformProvenance*> pointers;
    for (const TransformProvenance& record : records) pointers.push_back(&record);
    Loans loans;
    loans.take(info.Env(), this);
    store_call(info.Env(), [&] { b.commit(pointers); });
    return info.Env().Undefined();
  }
  Napi::Value for_each_js(const Napi::CallbackInfo& info) {
    IReplayBackend& b = backend(info.Env());
    if (!info[0].IsFunction()) {
      type_error(info.Env(), "visit must be a function, not " + kind_of(info[0]));
    }
    const Napi::Function visit = info[0].As<Napi::Function>();
    Loans loans;
    loans.take(info.Env(), this);
    store_call(info.Env(), [&] {
      b.for_each([&](const TransformProvenance& record) {
        visit.Call({provenance_to_js(info.Env(), record)});
      });
    });
    return info.Env().Undefined();
  }
  Napi::Value close(const Napi::CallbackInfo& info) {
    ensure_free(info.Env());
    backend_.reset();
    return info.Env().Undefined();
  }
  Napi::Value closed(const Napi::CallbackInfo& info) {
    return Napi::Boolean::New(info.Env(), !backend_);
  }
};

struct MemoryKind {
  static constexpr const char* kName = "MemoryReplayBackend";
  static constexpr napi_type_tag kTag = {0x6a1b6e3f0c0d4e11ULL, 0x9f3c2d1e5a7b8c02ULL};
  static std::unique_ptr<IReplayBackend> open(const Napi::CallbackInfo& info) {
    if (info[0].IsUndefined()) return std::make_unique<MemoryReplayBackend>();
    const JsReplayStore* store = JsReplayStore::from(info[0]);
    if (store == nullptr) {
      type_error(info.Env(),
                 "MemoryReplayBackend store must be a ReplayStore, not " + kind_of(info[0]));
    }
    store->ensure_free(info.Env());
    return std::make_unique<MemoryReplayBackend>(store->store);
  }
};

#ifdef CONTEXT_GOVERNOR_NODE_SQLITE
struct SqliteKind {
  static constexpr const char* kName = "SqliteReplayStore";
  static constexpr napi_type_tag kTag = {0x6a1b6e3f0c0d4e11ULL, 0x9f3c2d1e5a7b8c03ULL};
  static std::unique_ptr<IReplayBackend> open(const Napi::CallbackInfo& info) {
    const Path root{nullptr, "SqliteReplayStore"};
    const std::string path = c_text_from_js(info[0], root.field("path"));
    SqliteReplayStoreOptions options;
    if (!info[1].IsUndefined()) {
      const Path path_options = root.field("options");
      const Napi::Object o = object_from_js(info[1], path_options);
      ensure_known_fields(o, path_options, {"busyTimeoutMs", "synchronous", "maxPageCount"});
      options.busy_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(
          unsigned_or(o.Get("busyTimeoutMs"), path_options.field("busyTimeoutMs"),
                      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
                      static_cast<std::uint64_t>(options.busy_timeout.count()))));
      const Napi::Value synchronous = o.Get("synchronous");
      if (!synchronous.IsUndefined()) {
        options.synchronous = enum_from_js<SqliteSynchronous>(
            synchronous, path_options.field("synchronous"),
            std::array<const char*, 2>{"FULL", "NORMAL"});
      }
      options.max_page_count = static_cast<std::uint32_t>(
          unsigned_or(o.Get("maxPageCount"), path_options.field("maxPageCount"),
                      std::numeric_limits<std::uint32_t>::max(), options.max_page_count));
    }
    return std::make_unique<SqliteReplayStore>(path, options);
  }
};
static_assert(static_cast<int>(SqliteSynchronous::FULL) == 0 &&
              static_cast<int>(SqliteSynchronous::NORMAL) == 1);
#endif

#ifdef CONTEXT_GOVERNOR_NODE_POSTGRES
struct PostgresKind {
  static constexpr const char* kName = "PostgresReplayStore";
  static constexpr napi_type_tag kTag = {0x6a1b6e3f0c0d4e11ULL, 0x9f3c2d1e5a7b8c04ULL};
  static std::unique_ptr<IReplayBackend> open(const Napi::CallbackInfo& info) {
    const Path root{nullptr, "PostgresReplayStore"};
    const std::string conninfo = c_text_from_js(info[0], root.field("conninfo"));
    PostgresReplayStoreOptions options;
    if (!info[1].IsUndefined()) {
      const Path path_options = root.field("options");
      const Napi::Object o = object_from_js(info[1], path_options);
      ensure_known_fields(o, path_options, {"schema", "table"});
      graph::text(o, path_options, "schema", options.schema);
      graph::text(o, path_options, "table", options.table);
    }
    return std::make_unique<PostgresReplayStore>(conninfo, options);
  }
};
#endif

JsBackend* JsBackend::from(const Napi::Value& value) {
  if (JsBackend* found = JsBackendOf<MemoryKind>::from(value)) return found;
#ifdef CONTEXT_GOVERNOR_NODE_SQLITE
  if (JsBackend* found = JsBackendOf<SqliteKind>::from(value)) return found;
#endif
#ifdef CONTEXT_GOVERNOR_NODE_POSTGRES
  if (JsBackend* found = JsBackendOf<PostgresKind>::from(value)) return found;
#endif
  return nullptr;
}

// The `store` option of govern and fit: none, or one of the addon's stores,
// lent to the call through `loans`.
struct StoreOption {
  ReplayStore* store = nullptr;
  IReplayBackend* backend = nullptr;
};

StoreOption store_option(Napi::Env env, const Napi::Value& value, Loans& loans) {
  StoreOption out;
  if (value.IsUndefined() || value.IsNull()) return out;
  if (JsReplayStore* memory = JsReplayStore::from(value)) {
    out.store = &memory->store;
    loans.take(env, memory, value);
  } else if (JsBackend* backend = JsBackend::from(value)) {
    out.backend = &backend->backend(env);
    loans.take(env, backend, value);
  } else {
    type_error(env,
               "options.store must be a ReplayStore, MemoryReplayBackend, SqliteReplayStore or "
               "PostgresReplayStore, not " +
                   kind_of(value));
  }
  return out;
}

// ---- segments held in C++ ------------------------------------------------------

// Segments converted once and kept in C++, which govern reads in place: a
// long conversation is not converted again at every call. Calls that read it
// count as readers; it refuses changes while any runs.
class JsSegmentList : public Napi::ObjectWrap<JsSegmentList> {
 public:
  static Napi::Function define(Napi::Env env) {
    return DefineClass(env, "SegmentList",
                       {
                           InstanceAccessor<&JsSegmentList::length>("length"),
                           InstanceMethod<&JsSegmentList::push>("push"),
                           InstanceMethod<&JsSegmentList::clear>("clear"),
                           InstanceMethod<&JsSegmentList::at>("at"),
                           InstanceMethod<&JsSegmentList::to_array>("toArray"),
                       });
  }

  explicit JsSegmentList(const Napi::CallbackInfo& info) : Napi::ObjectWrap<JsSegmentList>(info) {
    tag_made(info, kTag);
    if (!info[0].IsUndefined()) segments = segments_from_js(info[0], Path{nullptr, "segments"});
  }

  static JsSegmentList* from(const Napi::Value& value) { return made_by<JsSegmentList>(value, kTag); }

  std::vector<ContextSegment> segments;
  int readers = 0;  // running calls that read `segments`

 private:
  static constexpr napi_type_tag kTag = {0x6a1b6e3f0c0d4e11ULL, 0x9f3c2d1e5a7b8c05ULL};

  void ensure_unread(Napi::Env env) const {
    if (readers != 0) {
      throw Napi::Error::New(env, "the segment list is in use by a running govern call");
    }
  }
  Napi::Value length(const Napi::CallbackInfo& info) {
    return Napi::Number::New(info.Env(), static_cast<double>(segments.size()));
  }
  Napi::Value push(const Napi::CallbackInfo& info) {
    ensure_unread(info.Env());
    const Path root{nullptr, "segments"};
    std::vector<ContextSegment> added;
    added.reserve(info.Length());
    for (std::size_t i = 0; i < info.Length(); ++i) {
      added.push_back(segment_from_js(info[i], root.at(segments.size() + i)));
    }
    segments.insert(segments.end(), std::make_move_iterator(added.begin()),
                    std::make_move_iterator(added.end()));
    return Napi::Number::New(info.Env(), static_cast<double>(segments.size()));
  }
  Napi::Value clear(const Napi::CallbackInfo& info) {
    ensure_unread(info.Env());
    segments.clear();
    return info.Env().Undefined();
  }
  Napi::Value at(const Napi::CallbackInfo& info) {
    const Napi::Value index_value = info[0];
    if (!index_value.IsNumber()) {
      type_error(info.Env(), "index must be a number, not " + kind_of(index_value));
    }
    double index = std::trunc(index_value.As<Napi::Number>().DoubleValue());
    const auto size = static_cast<double>(segments.size());
    if (index < 0) index += size;
    if (!(index >= 0 && index < size)) return info.Env().Undefined();
    return segment_to_js(info.Env(), segments[static_cast<std::size_t>(index)]);
  }
  Napi::Value to_array(const Napi::CallbackInfo& info) {
    return segments_to_js(info.Env(), segments);
  }
};

// Counts a call as a reader of a SegmentList (null: none) for its lifetime.
class Read {
 public:
  Read() = default;
  Read(const Read&) = delete;
  Read& operator=(const Read&) = delete;
  void take(JsSegmentList* list) {
    list_ = list;
    if (list_ != nullptr) ++list_->readers;
  }
  ~Read() {
    if (list_ != nullptr) --list_->readers;
  }

 private:
  JsSegmentList* list_ = nullptr;
};

#ifdef CONTEXT_GOVERNOR_NODE_HTTP
// ---- summary engines in C++ ------------------------------------------------------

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

// ---- transforms written in JavaScript -----------------------------------------

const char kPromiseInSyncCall[] =
    "the transform returned a Promise; call governAsync to await it";

bool is_thenable(const Napi::Value& value) {
  if (value.IsPromise()) return true;
  if (!value.IsObject()) return false;
  return value.As<Napi::Object>().Get("then").IsFunction();
}

// The function to call and the `this` to call it with: a function, or an
// object's apply method.
struct Callable {
  Napi::Function function;
  Napi::Value self;
};

std::optional<Callable> callable_from_js(const Napi::Value& value, const Path& path) {
  if (value.IsUndefined() || value.IsNull()) return std::nullopt;
  if (value.IsFunction()) return Callable{value.As<Napi::Function>(), value.Env().Undefined()};
  if (value.IsObject()) {
    const Napi::Value apply = value.As<Napi::Object>().Get("apply");
    if (apply.IsFunction()) return Callable{apply.As<Napi::Function>(), value};
  }
  type_error(value.Env(), path.text() +
                              " must be a function, an object with an apply(request) method, or "
                              "undefined, not " +
                              kind_of(value));
}

// The transform's answer converted, or the text of what went wrong.
TransformResult converted_result(const Napi::Value& value) {
  try {
    return transform_result_from_js(value, Path{nullptr, "the transform's result"});
  } catch (const Napi::Error& error) {
    throw std::runtime_error(error.Message());
  }
}

// Calls the transform on the JavaScript thread, within a synchronous govern.
class SyncTransform final : public IContextTransform {
 public:
  SyncTransform(Napi::Env env, Callable callable) : env_(env), callable_(std::move(callable)) {}

  TransformResult apply(const TransformRequest& request) override {
    Napi::HandleScope scope(env_);
    Napi::Value out;
    try {
      out = callable_.function.Call(callable_.self, {request_to_js(env_, request)});
    } catch (const Napi::Error& error) {
      throw std::runtime_error(thrown_text(error.Value()));
    }
    if (is_thenable(out)) throw std::runtime_error(kPromiseInSyncCall);
    return converted_result(out);
  }

 private:
  Napi::Env env_;
  Callable callable_;
};

// One answer from JavaScript, settled on the JavaScript thread and awaited
// on the thread that asked.
template <class R>
struct Answer {
  std::mutex mutex;
  std::condition_variable settled_signal;
  bool settled = false;
  std::optional<R> value;
  std::string error;

  void settle(std::optional<R> v, std::string message) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      if (settled) return;
      settled = true;
      value = std::move(v);
      error = std::move(message);
    }
    settled_signal.notify_one();
  }
  R wait() {
    std::unique_lock<std::mutex> lock(mutex);
    settled_signal.wait(lock, [this] { return settled; });
    if (!value) throw std::runtime_error(error);
    return std::move(*value);
  }
};

// One call of the transform from a pool thread.
using Pending = Answer<TransformResult>;

// Settles `pending` with the transform's answer, or with why it was refused.
void resolve_from(Pending& pending, const Napi::Value& value) {
  try {
    pending.settle(converted_result(value), "");
  } catch (const std::exception& e) {
    pending.settle(std::nullopt, e.what());
  }
}

// Calls the transform from govern running on a pool thread: the request is
// handed to the JavaScript thread, which calls the function and, when it
// returns a Promise, waits for it there; the pool thread waits for the
// answer.
class AsyncTransform final : public IContextTransform {
 public:
  AsyncTransform(Napi::Env env, const Callable& callable)
      : self_(callable.self.IsObject() ? Napi::Persistent(callable.self.As<Napi::Object>())
                                       : Napi::ObjectReference()),
        function_(Napi::ThreadSafeFunction::New(env, callable.function,
                                                "context-governor transform", 0, 1)) {}

  // Called on the JavaScript thread once govern has returned.
  void release() {
    function_.Release();
    self_.Reset();
  }

  TransformResult apply(const TransformRequest& request) override {
    auto pending = std::make_shared<Pending>();
    const napi_status status =
        function_.BlockingCall([this, pending, &request](Napi::Env env, Napi::Function function) {
          call(env, function, request, pending);
        });
    if (status != napi_ok) throw std::runtime_error("the JavaScript environment is shutting down");
    return pending->wait();
  }

 private:
  // On the JavaScript thread. `request` is alive until `pending` settles.
  void call(Napi::Env env, const Napi::Function& function, const TransformRequest& request,
            const std::shared_ptr<Pending>& pending) {
    if (env == nullptr) {
      pending->settle(std::nullopt, "the JavaScript environment is shutting down");
      return;
    }
    Napi::Value out;
    try {
      const Napi::Value self = self_.IsEmpty() ? env.Undefined() : self_.Value();
      out = function.Call(self, {request_to_js(env, request)});
    } catch (const Napi::Error& error) {
      pending->settle(std::nullopt, thrown_text(error.Value()));
      return;
    } catch (const std::exception& e) {
      pending->settle(std::nullopt, e.what());
      return;
    }
    if (!is_thenable(out)) {
      resolve_from(*pending, out);
      return;
    }
    try {
      const auto fulfilled = Napi::Function::New(env, [pending](const Napi::CallbackInfo& info) {
        resolve_from(*pending, info[0]);
      });
      const auto rejected = Napi::Function::New(env, [pending](const Napi::CallbackInfo& info) {
        pending->settle(std::nullopt, thrown_text(info[0]));
      });
      out.As<Napi::Object>().Get("then").As<Napi::Function>().Call(out, {fulfilled, rejected});
    } catch (const Napi::Error& error) {
      pending->settle(std::nullopt, thrown_text(error.Value()));
    }
  }

  Napi::ObjectReference self_;
  Napi::ThreadSafeFunction function_;
};

// ---- govern -------------------------------------------------------------------

// One call's arguments in C++.
struct Call {
  ContextPolicy policy;
  std::vector<ContextSegment> segments;  // copied from an array
  JsSegmentList* list = nullptr;         // or read in place
  Napi::Value list_object;
  ReplayStore* store = nullptr;
  IReplayBackend* backend = nullptr;
  bool replay = false;
  std::optional<Callable> transform;    // written in JavaScript
  IContextTransform* engine = nullptr;  // or in C++
  Loans loans;                          // the store and the engine

  GovernanceResult run(IContextTransform* t) const {
    if (engine != nullptr) t = engine;
    const std::span<const ContextSegment> read =
        list != nullptr ? std::span<const ContextSegment>(list->segments)
                        : std::span<const ContextSegment>(segments);
    if (backend != nullptr) return govern(policy, read, t, backend, replay);
    return govern(policy, read, t, store, replay);
  }
};

Call call_from_js(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  Call call;
  call.policy = policy_from_js(info[0], Path{nullptr, "policy"});
  call.list = JsSegmentList::from(info[1]);
  if (call.list != nullptr) {
    call.list_object = info[1];
  } else if (info.Length() > 3 && info[3].IsArray()) {
    call.segments = segments_from_packing(info[3], Path{nullptr, "segments"});
  } else {
    call.segments = segments_from_js(info[1], Path{nullptr, "segments"});
  }
  if (info.Length() > 2 && !info[2].IsUndefined()) {
    const Path root{nullptr, "options"};
    const Napi::Object options = object_from_js(info[2], root);
    ensure_known_fields(options, root, {"transform", "store", "replay"});
    const Napi::Value transform = options.Get("transform");
    call.engine = engine_option(env, transform, call.loans);
    if (call.engine == nullptr) {
      call.transform = callable_from_js(transform, root.field("transform"));
    }
    const StoreOption chosen = store_option(env, options.Get("store"), call.loans);
    call.store = chosen.store;
    call.backend = chosen.backend;
    call.replay = bool_from_js(options.Get("replay"), root.field("replay"), false);
  }
  return call;
}

Napi::Value govern_js(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const Call call = call_from_js(info);
  Read read;
  read.take(call.list);
  std::optional<SyncTransform> transform;
  if (call.transform) transform.emplace(env, *call.transform);
  GovernanceResult result = call.run(transform ? &*transform : nullptr);
  return result_to_js(env, std::move(result));
}

class GovernWorker final : public Napi::AsyncWorker {
 public:
  GovernWorker(Napi::Env env, Call call)
      : Napi::AsyncWorker(env, "context-governor govern"),
        call_(std::move(call)),
        deferred_(Napi::Promise::Deferred::New(env)) {
    read_.take(call_.list);
    if (call_.list_object.IsObject()) {
      list_object_ = Napi::Persistent(call_.list_object.As<Napi::Object>());
    }
    call_.list_object = Napi::Value();
    if (call_.transform) transform_.emplace(env, *call_.transform);
    call_.transform.reset();
  }

  Napi::Promise promise() const { return deferred_.Promise(); }

 protected:
  void Execute() override {
    try {
      result_ = call_.run(transform_ ? &*transform_ : nullptr);
    } catch (const ReplayStoreError& error) {
      store_error_ = true;
      SetError(error.what());
    } catch (const std::exception& error) {
      SetError(error.what());
    }
  }
  void OnOK() override {
    finish();
    deferred_.Resolve(result_to_js(Env(), std::move(result_)));
  }
  void OnError(const Napi::Error& error) override {
    finish();
    if (store_error_) {
      try {
        throw_store_error(Env(), ReplayStoreError(error.Message()));
      } catch (const Napi::Error& converted) {
        deferred_.Reject(converted.Value());
        return;
      }
    }
    deferred_.Reject(error.Value());
  }

 private:
  void finish() {
    if (transform_) transform_->release();
    call_.loans.give_back();
    list_object_.Reset();
  }

  Call call_;
  Napi::Promise::Deferred deferred_;
  Read read_;
  Napi::ObjectReference list_object_;
  std::optional<AsyncTransform> transform_;
  GovernanceResult result_;
  bool store_error_ = false;
};

Napi::Value govern_async_js(const Napi::CallbackInfo& info) {
  auto* worker = new GovernWorker(info.Env(), call_from_js(info));
  const Napi::Promise promise = worker->promise();
  worker->Queue();
  return promise;
}

// The process's CPU time, every thread, as the benchmark's JavaScript side
// measures it (process.cpuUsage).
struct ProcessCpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ProcessCpuClock>;
  static time_point now() noexcept {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return time_point(duration(static_cast<rep>(t.tv_sec) * 1000000000 + t.tv_nsec));
  }
};

// Times the C++ call alone on segments converted once, its result freed
// within the time, and the conversion alone: the benchmark's reference.
// Best of `repeats`, in seconds of CPU time.
Napi::Value bench_cpp_govern(const Napi::CallbackInfo& info) {
  using Clock = ProcessCpuClock;
  const Napi::Env env = info.Env();
  const auto repeats = static_cast<int>(
      unsigned_from_js(info[3], Path{nullptr, "repeats"}, 1000000));
  Call call;
  call.policy = policy_from_js(info[0], Path{nullptr, "policy"});
  double convert = 1e300;
  for (int i = 0; i < repeats; ++i) {
    call.segments.clear();
    call.segments.shrink_to_fit();
    const auto start = Clock::now();
    call.segments = JsSegmentList::from(info[1]) != nullptr
                        ? JsSegmentList::from(info[1])->segments
                        : segments_from_js(info[1], Path{nullptr, "segments"});
    convert = std::min(convert, std::chrono::duration<double>(Clock::now() - start).count());
  }
  if (!info[2].IsUndefined() && !info[2].IsNull()) {
    JsBackend* backend = JsBackend::from(info[2]);
    if (backend == nullptr) type_error(env, "store must be a MemoryReplayBackend");
    call.backend = &backend->backend(env);
  }
  call.replay = call.backend != nullptr;
  // The call with its result's end: the result's memory is given back in
  // the time measured, as it is, later, for a result in JavaScript.
  double govern_time = 1e300;
  double govern_total = 0;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    bool failed = false;
    {
      const GovernanceResult result = call.run(nullptr);
      failed = !result.context;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    govern_time = std::min(govern_time, elapsed);
    govern_total += elapsed;
    if (failed) throw Napi::Error::New(env, "the benchmark's call failed");
  }
  auto out = Napi::Object::New(env);
  out.Set("convert", convert);
  out.Set("govern", govern_time);
  out.Set("governMean", govern_total / repeats);
  return out;
}

// Keeps freed memory in the heap, as a long-running process ends up doing:
// never trims the heap's top and serves every size from it (glibc only; the
// C++ benchmarks' --heap=steady). True when glibc took every setting.
Napi::Value make_heap_steady(const Napi::CallbackInfo& info) {
#ifdef __GLIBC__
  const bool steady = mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1 &&
                      mallopt(M_MMAP_THRESHOLD, 1 << 30) == 1 &&
                      mallopt(M_TOP_PAD, 64 << 20) == 1;
  return Napi::Boolean::New(info.Env(), steady);
#else
  return Napi::Boolean::New(info.Env(), false);
#endif
}

// ---- identity, accounting and the graph ------------------------------------------

Napi::Value fnv1a64_js(const Napi::CallbackInfo& info) {
  const Path path{nullptr, "data"};
  if (info[0].IsTypedArray() &&
      info[0].As<Napi::TypedArray>().TypedArrayType() == napi_uint8_array) {
    const auto bytes = info[0].As<Napi::Uint8Array>();
    return big_to_js(info.Env(), fnv1a64(std::span<const unsigned char>(bytes.Data(),
                                                                        bytes.ElementLength())));
  }
  if (!info[0].IsString()) {
    type_error(info.Env(), "data must be a string or a Uint8Array, not " + kind_of(info[0]));
  }
  return big_to_js(info.Env(), fnv1a64(std::string_view(text_from_js(info[0], path))));
}

Napi::Value policy_identity_js(const Napi::CallbackInfo& info) {
  return text_to_js(info.Env(), policy_identity(policy_from_js(info[0], Path{nullptr, "policy"})));
}

Napi::Value hash_policy_js(const Napi::CallbackInfo& info) {
  return big_to_js(info.Env(), hash_policy(policy_from_js(info[0], Path{nullptr, "policy"})));
}

template <std::string (*identity)(const ContextPolicy&, const ContextSegment&, std::uint64_t,
                                  std::uint64_t)>
Napi::Value transform_identity_js(const Napi::CallbackInfo& info) {
  constexpr std::uint64_t u64 = std::numeric_limits<std::uint64_t>::max();
  const ContextPolicy policy = policy_from_js(info[0], Path{nullptr, "policy"});
  const ContextSegment segment = segment_from_js(info[1], Path{nullptr, "segment"});
  const std::uint64_t target = unsigned_from_js(info[2], Path{nullptr, "targetTokens"}, u64);
  const std::uint64_t policy_hash = unsigned_from_js(info[3], Path{nullptr, "policyHash"}, u64);
  return text_to_js(info.Env(), identity(policy, segment, target, policy_hash));
}

Napi::Value account_tokens_js(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const std::vector<ContextSegment> segments = segments_from_js(info[0], Path{nullptr, "segments"});
  const ContextPolicy policy = policy_from_js(info[1], Path{nullptr, "policy"});
  std::vector<std::string> errors;
  const TokenAccounting accounting = account_tokens(segments, policy, errors);
  auto out = Napi::Object::New(env);
  out.Set("accounting", accounting_to_js(Names(env), env, accounting));
  out.Set("errors", strings_to_js(env, errors));
  return out;
}

Napi::Value overflow_amount_js(const Napi::CallbackInfo& info) {
  const TokenAccounting accounting = accounting_from_js(info[0], Path{nullptr, "accounting"});
  const ContextPolicy policy = policy_from_js(info[1], Path{nullptr, "policy"});
  const std::uint64_t amount = overflow_amount(accounting, policy);
  if (static_cast<double>(amount) <= kMaxSafeInteger) return count_to_js(info.Env(), amount);
  return big_to_js(info.Env(), amount);
}

Napi::Value append_context_policy_js(const Napi::CallbackInfo& info) {
  const Path path{nullptr, "node"};
  GraphNode node = graph::node(info[0], path);
  append_context_policy(node, policy_from_js(info[1], Path{nullptr, "policy"}));
  const Napi::String text = text_to_js(info.Env(), node.text);
  info[0].As<Napi::Object>().Set("text", text);
  return text;
}

Napi::Value canonical_bytes_js(const Napi::CallbackInfo& info) {
  const std::vector<std::uint8_t> bytes =
      canonical_bytes(graph::orchestration(info[0], Path{nullptr, "graph"}));
  return Napi::Buffer<std::uint8_t>::Copy(info.Env(), bytes.data(), bytes.size());
}

Napi::Value graph_hash_js(const Napi::CallbackInfo& info) {
  return big_to_js(info.Env(), graph_hash(graph::orchestration(info[0], Path{nullptr, "graph"})));
}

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

// ---- the module ------------------------------------------------------------------

}  // namespace
}  // namespace Quillon::Core::Orchestration::Node

#ifdef CONTEXT_GOVERNOR_NODE_CHAT
#include "chat_binding.h"
#endif

namespace Quillon::Core::Orchestration::Node {
namespace {

Napi::Object init(Napi::Env env, Napi::Object exports) {
  auto* s = new State(env);
  env.SetInstanceData<State>(s);

  const Napi::Function replay_store = JsReplayStore::define(env);
  s->replay_store = Napi::Persistent(replay_store);
  exports.Set("ReplayStore", replay_store);
  exports.Set("SegmentList", JsSegmentList::define(env));
  // The enumerations' names in the order of their values, and the packing's
  // two markers, from which index.js packs segments.
  const auto names_of = [&](const auto& names) {
    Napi::Array array = Napi::Array::New(env, names.size());
    for (std::uint32_t i = 0; i < names.size(); ++i) array.Set(i, names[i]);
    return array;
  };
  exports.Set("_categoryNames", names_of(kCategoryNames));
  exports.Set("_retentionNames", names_of(kRetentionNames));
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
#ifdef CONTEXT_GOVERNOR_NODE_CHAT
  exports.Set("_fit", Napi::Function::New<fit_js>(env, "fit"));
  exports.Set("_fitAsync", Napi::Function::New<fit_async_js>(env, "fitAsync"));
  exports.Set("_EncodingCache", JsEncodingCache::define(env));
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
