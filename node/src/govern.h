// govern and governAsync: one call's arguments converted on the JavaScript
// thread, govern run on that thread or on the libuv pool, and the result
// converted back; and the benchmark's hooks, which time the C++ call alone.
#pragma once

#include <napi.h>

#include <algorithm>  // std::min
#include <chrono>     // std::chrono
#include <ctime>      // clock_gettime
#include <exception>  // std::exception
#include <memory>     // std::shared_ptr
#include <optional>   // std::optional
#include <span>       // std::span
#include <string>     // std::string
#include <utility>    // std::move
#include <vector>     // std::vector

#ifdef __GLIBC__
#include <malloc.h>  // mallopt
#endif

#include "callbacks.h"
#include "context_governor/govern.h"
#include "convert.h"
#include "core.h"
#include "engines.h"
#include "lending.h"
#include "segment_list.h"
#include "stores.h"

namespace Quillon::Core::Orchestration::Node {
namespace {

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
  std::shared_ptr<Deadline> deadline;   // for governAsync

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
  const Path root{nullptr, "options"};
  Napi::Object options;
  if (info.Length() > 2 && !info[2].IsUndefined()) {
    options = object_from_js(info[2], root);
    ensure_known_fields(options, root, {"transform", "store", "replay", "deadlineMs"});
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
  call.deadline = deadline_from_js(options.IsEmpty() ? env.Undefined() : options.Get("deadlineMs"),
                                   root.field("deadlineMs"));
  return call;
}

Napi::Value govern_js(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const Call call = call_from_js(info);
  Read read;
  read.take(call.list);
  std::optional<JsCallerTransform> transform;
  if (call.transform) transform.emplace(env, *call.transform, state(env).life, nullptr);
  GovernanceResult result = call.run(transform ? &*transform : nullptr);
  return result_to_js(env, std::move(result));
}

class GovernWorker final : public PoolCall {
 public:
  GovernWorker(Napi::Env env, Call call)
      : PoolCall(env, "context-governor govern"), call_(std::move(call)) {
    read_.take(call_.list);
    if (call_.list_object.IsObject()) {
      list_object_ = Napi::Persistent(call_.list_object.As<Napi::Object>());
    }
    call_.list_object = Napi::Value();
    if (call_.transform) {
      transform_.emplace(env, *call_.transform, state(env).life, call_.deadline);
    }
    call_.transform.reset();
  }

 protected:
  void Execute() override {
    call_.deadline->start();
    try {
      result_ = call_.run(transform_ ? &*transform_ : nullptr);
    } catch (const ReplayStoreError& error) {
      store_error_ = true;
      error_ = error.what();
    } catch (const std::exception& error) {
      error_ = error.what();
    }
  }
  void settle(Napi::Env env, const Napi::Promise::Deferred& deferred) override {
    if (!error_) {
      deferred.Resolve(result_to_js(env, std::move(result_)));
    } else if (store_error_) {
      try {
        throw_store_error(env, ReplayStoreError(*error_));
      } catch (const Napi::Error& converted) {
        deferred.Reject(converted.Value());
      }
    } else {
      deferred.Reject(Napi::Error::New(env, *error_).Value());
    }
  }
  void finish() override {
    if (transform_) transform_->release();
    call_.loans.give_back();
    list_object_.Reset();
  }

 private:
  Call call_;
  Read read_;
  Napi::ObjectReference list_object_;
  std::optional<JsCallerTransform> transform_;
  GovernanceResult result_;
  std::optional<std::string> error_;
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

}  // namespace
}  // namespace Quillon::Core::Orchestration::Node
