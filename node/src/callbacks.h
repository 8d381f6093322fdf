// JavaScript functions the library calls (a transform, a summariser, a
// tokenizer's methods): on the JavaScript thread within a synchronous call,
// or, from a call on the libuv pool, through a thread-safe function, where a
// returned Promise is awaited.
//
// A pool thread waiting on JavaScript must not outlive it: the environment
// can go away under a call (a worker terminated, process.exit), and a
// Promise can never settle. A wait therefore ends with a failure when the
// environment is going away (EnvLife) or the call's deadline passes
// (Deadline); the call then fails as data, commits nothing, and its worker
// settles nothing once nobody is left to tell (PoolCall).
#pragma once

#include <napi.h>

#include <algorithm>           // std::min
#include <atomic>              // std::atomic
#include <chrono>              // std::chrono::steady_clock
#include <condition_variable>  // std::condition_variable
#include <cstdint>             // std::uint64_t
#include <exception>           // std::exception
#include <memory>              // std::shared_ptr
#include <mutex>               // std::mutex
#include <optional>            // std::optional
#include <stdexcept>           // std::runtime_error
#include <string>              // std::string
#include <utility>             // std::move
#include <vector>              // std::vector

#include "context_governor/context.h"
#include "convert.h"
#include "core.h"

namespace Quillon::Core::Orchestration::Node {
namespace {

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

// ---- the environment's life ---------------------------------------------------

const char kEnvironmentGone[] = "the JavaScript environment is shutting down";

// On the JavaScript thread: whether JavaScript can still run there. Calling
// a native function that does nothing runs no JavaScript of the caller's but
// fails once the environment has stopped letting any run.
inline bool can_run_javascript(napi_env env) {
  napi_value noop = nullptr;
  napi_value self = nullptr;
  napi_value out = nullptr;
  return napi_create_function(
             env, "", 0, [](napi_env, napi_callback_info) -> napi_value { return nullptr; },
             nullptr, &noop) == napi_ok &&
         napi_get_undefined(env, &self) == napi_ok &&
         napi_call_function(env, self, noop, 0, nullptr, &out) == napi_ok;
}

// Clears the exception a failed call left pending and gives its text, or
// says that the environment is going away when JavaScript can no longer run.
inline std::string take_pending_error(napi_env env) {
  bool pending = false;
  napi_value thrown = nullptr;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_get_and_clear_last_exception(env, &thrown);
  }
  return thrown != nullptr && can_run_javascript(env) ? thrown_text(Napi::Value(env, thrown))
                                                      : std::string(kEnvironmentGone);
}

// Calls `function` from a thread-safe function's callback, where the
// environment may be going away under the call (a worker terminated while
// its JavaScript runs). Napi's own Call would wrap a terminated call's
// exception, which is no object, in a new Error, and that is fatal once
// JavaScript cannot run; here a failure leaves no exception pending and
// comes back as its text.
inline bool call_guarded(napi_env env, napi_value function, napi_value self,
                         const std::vector<napi_value>& args, napi_value& out, std::string& error) {
  if (napi_call_function(env, self, function, args.size(), args.data(), &out) == napi_ok) {
    return true;
  }
  error = take_pending_error(env);
  return false;
}

// The `then` method of `value` when it is a thenable, else null; read as
// call_guarded calls (a getter may run, and be terminated).
inline bool then_guarded(napi_env env, napi_value value, napi_value& then, std::string& error) {
  then = nullptr;
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) {
    error = kEnvironmentGone;
    return false;
  }
  if (type != napi_object && type != napi_function) return true;
  napi_value found = nullptr;
  if (napi_get_named_property(env, value, "then", &found) != napi_ok) {
    error = take_pending_error(env);
    return false;
  }
  if (napi_typeof(env, found, &type) == napi_ok && type == napi_function) then = found;
  return true;
}

// How long a call on the pool waits for JavaScript: `limit` from when it
// starts running there. A wait for an answer that has not come by then fails.
struct Deadline {
  std::chrono::milliseconds limit;
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();

  void start() {
    const auto now = std::chrono::steady_clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::time_point::max() - now);
    at = limit >= room ? std::chrono::steady_clock::time_point::max()
                       : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  }
};

// The deadline a call takes when options.deadlineMs is absent: ten minutes,
// longer than the C++ summary engines take at their defaults in the worst
// case (3 rounds of 3 tries of 60 seconds), so that a slow model is waited
// for and only a summariser that will never answer is given up on.
inline constexpr std::uint64_t kDefaultDeadlineMs = 600000;

// options.deadlineMs of an asynchronous call.
inline std::shared_ptr<Deadline> deadline_from_js(const Napi::Value& value, const Path& path) {
  const std::uint64_t ms = unsigned_or(value, path, static_cast<std::uint64_t>(kMaxSafeInteger),
                                       kDefaultDeadlineMs);
  return std::make_shared<Deadline>(Deadline{std::chrono::milliseconds(ms)});
}

// ---- answers from JavaScript ---------------------------------------------------

// One answer from JavaScript, settled on the JavaScript thread and awaited
// on the pool thread that asked.
//
// The JavaScript thread's call reads what the asking thread lends it (the
// arguments, the conversion), so the asking thread gives up waiting only
// when that call has not begun, or has returned (a Promise still pending):
// a call that has not begun is then abandoned, and skipped when its turn
// comes; a pending Promise's handlers hold only the answer and copies.
template <class R>
class Answer {
 public:
  // On the JavaScript thread, before the call: false when the asking thread
  // has given up, and the call must not run.
  bool begin() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (abandoned_) return false;
    phase_ = Phase::calling;
    return true;
  }
  // On the JavaScript thread, once the call has returned.
  void returned() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      phase_ = Phase::returned;
    }
    signal_.notify_all();
  }
  void settle(std::optional<R> v, std::string message) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (settled_) return;
      settled_ = true;
      value_ = std::move(v);
      error_ = std::move(message);
    }
    signal_.notify_all();
  }

  // On the pool thread. `probe` asks the JavaScript thread whether it can
  // still run JavaScript, while a Promise is pending; `late` is the failure
  // at the deadline.
  template <class Probe>
  R wait(const EnvLife& life, const Deadline& deadline, Probe probe, const std::string& late) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kLook = std::chrono::milliseconds(50);
    std::unique_lock<std::mutex> lock(mutex_);
    auto next_probe = Clock::now() + kLook;
    while (!settled_) {
      const auto now = Clock::now();
      if (phase_ != Phase::calling) {
        if (life.gone() || now >= deadline.at) {
          abandoned_ = true;
          throw std::runtime_error(life.gone() ? kEnvironmentGone : late);
        }
        if (phase_ == Phase::returned && now >= next_probe) {
          lock.unlock();
          probe();
          lock.lock();
          next_probe = now + kLook;
          continue;
        }
      }
      signal_.wait_until(lock, std::min(deadline.at, now + kLook));
    }
    if (!value_) throw std::runtime_error(error_);
    return std::move(*value_);
  }

 private:
  enum class Phase { queued, calling, returned };

  std::mutex mutex_;
  std::condition_variable signal_;
  Phase phase_ = Phase::queued;
  bool abandoned_ = false;
  bool settled_ = false;
  std::optional<R> value_;
  std::string error_;
};

// Calls one JavaScript function from the library's work: directly when the
// work runs on the JavaScript thread, through a thread-safe function when it
// runs on the pool, where a returned Promise may also be awaited. Owns the
// thread-safe function, which keeps the event loop alive: released once the
// work is over, or when a call refused before it started drops it.
class JsCaller {
 public:
  // `what` names the function in a failure ("the summariser"). A caller on
  // the pool waits at most until `deadline`.
  JsCaller(Napi::Env env, const Callable& callable, std::shared_ptr<EnvLife> life,
           std::shared_ptr<const Deadline> deadline, const char* what)
      : env_(env),
        what_(what),
        life_(std::move(life)),
        deadline_(std::move(deadline)),
        function_(Napi::Persistent(callable.function)) {
    if (callable.self.IsObject()) self_ = Napi::Persistent(callable.self.As<Napi::Object>());
    if (deadline_) {
      pool_function_ = Napi::ThreadSafeFunction::New(
          env, callable.function, std::string("context-governor: ") + what, 0, 1);
    }
  }
  JsCaller(const JsCaller&) = delete;
  JsCaller& operator=(const JsCaller&) = delete;
  ~JsCaller() { release(); }

  // Whether the function was called: JavaScript may then have changed what
  // the work was given.
  bool called() const noexcept { return called_; }

  // On the JavaScript thread, once the work is over.
  void release() {
    if (deadline_ && !released_) pool_function_.Release();
    released_ = true;
  }

  // Calls the function with the arguments `make` builds and converts the
  // answer with `convert`; both run on the JavaScript thread and report a
  // refused value by throwing. A thrown JavaScript error, or a rejected
  // Promise, comes back as a std::runtime_error with its text.
  template <class R, class Make, class Convert>
  R call(Make make, Convert convert, const char* promise_refusal) {
    called_ = true;
    if (!deadline_) {
      Napi::HandleScope scope(env_);
      Napi::Value out;
      try {
        out = function_.Value().Call(self_value(env_), make(env_));
      } catch (const Napi::Error& error) {
        throw std::runtime_error(thrown_text(error.Value()));
      }
      if (is_thenable(out)) throw std::runtime_error(promise_refusal);
      try {
        return convert(out);
      } catch (const Napi::Error& error) {
        throw std::runtime_error(error.Message());
      }
    }
    if (life_->gone()) throw std::runtime_error(kEnvironmentGone);
    auto answer = std::make_shared<Answer<R>>();
    const napi_status status = pool_function_.BlockingCall(
        [this, answer, &make, &convert](Napi::Env env, Napi::Function function) {
          if (!answer->begin()) return;  // the asking thread has gone: `this` may have too
          struct Returned {
            Answer<R>& answer;
            ~Returned() { answer.returned(); }
          } returned{*answer};
          if (env == nullptr) {
            answer->settle(std::nullopt, kEnvironmentGone);
            return;
          }
          // `make` and `convert` live until the call returns; a Promise's
          // handlers run later, so they take copies of `convert`.
          const auto settle_from = [answer](const Convert& conv, const Napi::Value& value) {
            try {
              answer->settle(conv(value), "");
            } catch (const Napi::Error& error) {
              answer->settle(std::nullopt, error.Message());
            } catch (const std::exception& error) {
              answer->settle(std::nullopt, error.what());
            }
          };
          try {
            napi_value out = nullptr;
            napi_value then = nullptr;
            std::string error;
            if (!call_guarded(env, function, self_value(env), make(env), out, error) ||
                !then_guarded(env, out, then, error)) {
              answer->settle(std::nullopt, std::move(error));
              return;
            }
            if (then == nullptr) {
              if (!can_run_javascript(env)) {
                answer->settle(std::nullopt, kEnvironmentGone);
                return;
              }
              settle_from(convert, Napi::Value(env, out));
              return;
            }
            const Convert conv = convert;
            const auto fulfilled = Napi::Function::New(
                env, [settle_from, conv](const Napi::CallbackInfo& info) { settle_from(conv, info[0]); });
            const auto rejected = Napi::Function::New(env, [answer](const Napi::CallbackInfo& info) {
              answer->settle(std::nullopt, thrown_text(info[0]));
            });
            napi_value ignored = nullptr;
            if (!call_guarded(env, then, out, {fulfilled, rejected}, ignored, error)) {
              answer->settle(std::nullopt, std::move(error));
            }
          } catch (const Napi::Error& error) {
            answer->settle(std::nullopt, error.Message());
          } catch (const std::exception& error) {
            answer->settle(std::nullopt, error.what());
          }
        });
    if (status != napi_ok) throw std::runtime_error(kEnvironmentGone);
    return answer->wait(
        *life_, *deadline_,
        [this] {
          const std::shared_ptr<EnvLife> life = life_;
          const napi_status probed = pool_function_.NonBlockingCall(
              [life](Napi::Env env, Napi::Function) {
                if (env == nullptr || !can_run_javascript(env)) life->end();
              });
          if (probed != napi_ok) life_->end();
        },
        std::string(what_) + " gave no answer within options.deadlineMs (" +
            std::to_string(deadline_->limit.count()) + " ms)");
  }

 private:
  Napi::Value self_value(Napi::Env env) const {
    return self_.IsEmpty() ? env.Undefined() : Napi::Value(self_.Value());
  }

  Napi::Env env_;
  const char* what_;
  std::shared_ptr<EnvLife> life_;
  std::shared_ptr<const Deadline> deadline_;  // null: on the JavaScript thread
  bool released_ = false;
  bool called_ = false;
  Napi::FunctionReference function_;
  Napi::ObjectReference self_;
  Napi::ThreadSafeFunction pool_function_;
};

// A transform written in JavaScript, for either thread.
class JsCallerTransform final : public IContextTransform {
 public:
  JsCallerTransform(Napi::Env env, const Callable& callable, std::shared_ptr<EnvLife> life,
                    std::shared_ptr<const Deadline> deadline)
      : caller_(env, callable, std::move(life), std::move(deadline), "the transform") {}
  void release() { caller_.release(); }
  bool called() const noexcept { return caller_.called(); }
  TransformResult apply(const TransformRequest& request) override {
    return caller_.call<TransformResult>(
        [&request](Napi::Env env) { return std::vector<napi_value>{request_to_js(env, request)}; },
        [](const Napi::Value& value) {
          return transform_result_from_js(value, Path{nullptr, "the transform's result"});
        },
        kPromiseInSyncCall);
  }

 private:
  JsCaller caller_;
};

// ---- calls on the pool ----------------------------------------------------------

// A call on the libuv pool and its Promise. The Promise is settled on the
// JavaScript thread, unless the environment is going away: then nobody is
// left to tell, and completing throws nothing into Node (an exception out of
// a completion aborts the process); the call's JavaScript objects are let go
// in either case.
class PoolCall : public Napi::AsyncWorker {
 public:
  Napi::Promise promise() const { return deferred_.Promise(); }

 protected:
  PoolCall(Napi::Env env, const char* name)
      : Napi::AsyncWorker(env, name),
        deferred_(Napi::Promise::Deferred::New(env)),
        life_(state(env).life) {}

  // On the JavaScript thread: gives back what the call borrowed, first.
  virtual void finish() = 0;
  // On the JavaScript thread: the call's result or failure, to settle with.
  virtual void settle(Napi::Env env, const Napi::Promise::Deferred& deferred) = 0;

 private:
  void OnOK() override {}
  void OnWorkComplete(Napi::Env env, napi_status status) override {
    try {
      finish();
    } catch (const std::exception&) {
      // What the call held goes with the environment.
    }
    if (status != napi_cancelled && !life_->gone()) {
      try {
        Napi::HandleScope scope(env);
        try {
          settle(env, deferred_);
        } catch (const Napi::Error& error) {
          deferred_.Reject(error.Value());
        }
      } catch (const std::exception&) {
        // JavaScript can no longer run here: the environment is going away.
      }
    }
    Destroy();
  }

  Napi::Promise::Deferred deferred_;
  std::shared_ptr<EnvLife> life_;
};

}  // namespace
}  // namespace Quillon::Core::Orchestration::Node
