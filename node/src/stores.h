// The replay stores from JavaScript: ReplayStore (the records in memory)
// and the backends MemoryReplayBackend, SqliteReplayStore and
// PostgresReplayStore, and the `store` option of govern and fit.
#pragma once

#include <napi.h>

#include <chrono>   // std::chrono::milliseconds
#include <cstdint>  // std::uint32_t, std::int64_t, std::uint64_t
#include <limits>   // std::numeric_limits
#include <memory>   // std::unique_ptr
#include <string>   // std::string
#include <vector>   // std::vector

#include "context_governor/replay_backend.h"
#include "context_governor/replay_store.h"
#include "convert.h"
#include "core.h"
#include "lending.h"

#ifdef CONTEXT_GOVERNOR_NODE_SQLITE
#include "context_governor/sqlite_replay_store.h"
#endif
#ifdef CONTEXT_GOVERNOR_NODE_POSTGRES
#include "context_governor/postgres_replay_store.h"
#endif

namespace Quillon::Core::Orchestration::Node {
namespace {

// A ReplayStoreError as the JavaScript class of that name.
[[noreturn]] void throw_store_error(Napi::Env env, const ReplayStoreError& error) {
  // When no ReplayStoreError class is registered in the addon state, a plain Error with the same
  // message is thrown instead.
  const State& s = state(env);
  if (s.replay_store_error.IsEmpty()) throw Napi::Error::New(env, error.what());
  // The registered class is constructed with the message as its only argument.
  throw Napi::Error(env, s.replay_store_error.New({Napi::String::New(env, error.what())}));
}

// Runs a store operation, turning its ReplayStoreError into the JavaScript
// class.
template <class Call>
auto store_call(Napi::Env env, Call call) {
  // Only ReplayStoreError is translated; any other exception passes through unchanged. The return
  // type is deduced from call, so void operations like commit and value-returning ones like lookup
  // both fit.
  try {
    return call();
  } catch (const ReplayStoreError& error) {
    throw_store_error(env, error);
  }
}

// Must differ from every other type tag of the addon, because made_by trusts the tag alone before
// unwrapping.
constexpr napi_type_tag kReplayStoreTag = {0x6a1b6e3f0c0d4e11ULL, 0x9f3c2d1e5a7b8c01ULL};

// Wraps an in-memory ReplayStore. Every method except the constructor first calls ensure_free, so
// nothing reads or changes the store while store_option has lent it to a running call.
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

  // Takes no arguments; a new store starts with the ReplayStore default.
  explicit JsReplayStore(const Napi::CallbackInfo& info) : Napi::ObjectWrap<JsReplayStore>(info) {
    tag_made(info, kReplayStoreTag);
  }

  static JsReplayStore* from(const Napi::Value& value) {
    return made_by<JsReplayStore>(value, kReplayStoreTag);
  }

  // Public so that store_option, MemoryKind and clone can reach the records directly.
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
    // A missing record gives null, not undefined.
    if (!found) return info.Env().Null();
    return provenance_to_js(info.Env(), *found);
  }
  Napi::Value record_js(const Napi::CallbackInfo& info) {
    ensure_free(info.Env());
    const Path path{nullptr, "provenance"};
    record(store, provenance_from_js(info[0], path));
    return info.Env().Undefined();
  }
  // A value that this class did not make compares unequal rather than failing. One that it did
  // make must also be free. Equality is ReplayStore's operator==.
  Napi::Value equals(const Napi::CallbackInfo& info) {
    ensure_free(info.Env());
    const JsReplayStore* other = from(info[0]);
    if (other != nullptr) other->ensure_free(info.Env());
    return Napi::Boolean::New(info.Env(), other != nullptr && other->store == store);
  }
  Napi::Value clone(const Napi::CallbackInfo& info) {
    ensure_free(info.Env());
    // The copy is built through the ReplayStore constructor kept in the addon state, so it is
    // tagged and wrapped like any other instance before the records are assigned to it.
    Napi::Object copy = state(info.Env()).replay_store.New({});
    Unwrap(copy)->store = store;
    return copy;
  }
};

// The backends: MemoryReplayBackend, SqliteReplayStore, PostgresReplayStore.
// Each kind opens its backend from the constructor's arguments.
class JsBackend : public Lendable {
 public:
  // The virtual destructor makes deleting through a JsBackend pointer run the whole object's
  // destructor.
  virtual ~JsBackend() = default;

  // Every backend operation goes through here. A lent backend is refused first, then a closed one,
  // whose backend_ close has reset.
  IReplayBackend& backend(Napi::Env env) {
    ensure_free(env);
    if (!backend_) throw Napi::Error::New(env, "the store is closed");
    return *backend_;
  }

  // Tries each built kind's tag in turn; it is defined after the kinds.
  static JsBackend* from(const Napi::Value& value);

 protected:
  // Set once by the JsBackendOf constructor, and null after close.
  std::unique_ptr<IReplayBackend> backend_;
};

// Kind supplies kName, kTag and open(info), which builds the backend from the constructor's
// arguments.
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
    // The backend is opened before the object is tagged. If open throws, the ReplayStoreError is
    // turned into the JavaScript class and the object is never tagged, so from() cannot find it.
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
  // All records are converted before anything is committed, so a bad records[i] stops the call
  // before the backend is touched. The pointers refer into records, which is not resized after
  // they are taken.
  Napi::Value commit_js(const Napi::CallbackInfo& info) {
    IReplayBackend& b = backend(info.Env());
    const Path path{nullptr, "records"};
    const Napi::Array items = array_from_js(info[0], path);
    std::vector<TransformProvenance> records;
    reserve_for(records, items.Length());
    for (std::uint32_t i = 0; i < items.Length(); ++i) {
      records.push_back(provenance_from_js(items.Get(i), path.at(i)));
    }
    std::vector<const TransformProvenance*> pointers;
    for (const TransformProvenance& record : records) pointers.push_back(&record);
    // The backend stays lent while commit runs. The Loans destructor gives it back whether commit
    // returns or throws.
    Loans loans;
    loans.take(info.Env(), this);
    store_call(info.Env(), [&] { b.commit(pointers); });
    return info.Env().Undefined();
  }
  // The backend is lent for the whole walk. A visit callback that calls lookup, commit, forEach or
  // close on this object is refused instead of changing the backend mid-walk. The loan ends when
  // loans leaves scope.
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
        // Each record is converted and passed to visit on its own; visit's return value is
        // ignored.
        visit.Call({provenance_to_js(info.Env(), record)});
      });
    });
    return info.Env().Undefined();
  }
  // Refused while lent. Closing twice does nothing more, and afterwards every method except closed
  // reports "the store is closed".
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
  // With no argument the backend starts empty. Given a ReplayStore made by this addon, it is built
  // from that store's records, which must not be lent at the time. Anything else goes to
  // type_error.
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
    // The path is required. The options object may name only busyTimeoutMs, synchronous and
    // maxPageCount; any it leaves out keep the value already in options.
    const std::string path = c_text_from_js(info[0], root.field("path"));
    SqliteReplayStoreOptions options;
    if (!info[1].IsUndefined()) {
      const Path path_options = root.field("options");
      const Napi::Object o = object_from_js(info[1], path_options);
      ensure_known_fields(o, path_options, {"busyTimeoutMs", "synchronous", "maxPageCount"});
      // The bound is the largest int64, so the cast to the milliseconds count cannot overflow. The
      // current default is the fallback when the field is absent.
      options.busy_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(
          unsigned_or(o.Get("busyTimeoutMs"), path_options.field("busyTimeoutMs"),
                      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
                      static_cast<std::uint64_t>(options.busy_timeout.count()))));
      const Napi::Value synchronous = o.Get("synchronous");
      if (!synchronous.IsUndefined()) {
        // The position of each name in the array must equal the enum's value; the static_assert
        // below ties the two together.
        options.synchronous = enum_from_js<SqliteSynchronous>(
            synchronous, path_options.field("synchronous"),
            std::array<std::string_view, 2>{"FULL", "NORMAL"});
      }
      // The bound is the uint32 maximum, so the cast back to std::uint32_t is exact.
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
    // conninfo is required. Options may carry only schema and table, each read into the matching
    // field by graph::text.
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

// The first kind whose tag the value carries wins. A value none of the built kinds made gives
// null.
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
  // At most one is set: store for a ReplayStore, or backend for a backend. Both stay null when the
  // option is absent.
  ReplayStore* store = nullptr;
  IReplayBackend* backend = nullptr;
};

StoreOption store_option(Napi::Env env, const Napi::Value& value, Loans& loans) {
  StoreOption out;
  // Both undefined and null mean no store.
  if (value.IsUndefined() || value.IsNull()) return out;
  if (JsReplayStore* memory = JsReplayStore::from(value)) {
    out.store = &memory->store;
    // The JavaScript object goes with the loan, so the call keeps it alive until it gives the
    // store back.
    loans.take(env, memory, value);
  } else if (JsBackend* backend = JsBackend::from(value)) {
    // backend(env) refuses a lent or closed backend before the loan is taken, so a closed store
    // never enters loans.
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

}  // namespace
}  // namespace Quillon::Core::Orchestration::Node
