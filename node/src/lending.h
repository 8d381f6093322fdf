// Objects the addon makes and lends to a running call: a store, an engine,
// an encoding cache. While one is lent every other use is refused, and the
// call keeps it alive until it gives it back.
#pragma once

#include <napi.h>

#include <string>  // std::string
#include <vector>  // std::vector

namespace Quillon::Core::Orchestration::Node {
namespace {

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

}  // namespace
}  // namespace Quillon::Core::Orchestration::Node
