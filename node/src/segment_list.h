// SegmentList: segments converted once and kept in C++ for govern to read
// in place.
#pragma once

#include <napi.h>

#include <cmath>     // std::trunc
#include <cstddef>   // std::size_t
#include <iterator>  // std::make_move_iterator
#include <vector>    // std::vector

#include "context_governor/segment.h"
#include "convert.h"
#include "core.h"
#include "lending.h"

namespace Quillon::Core::Orchestration::Node {
namespace {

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

}  // namespace
}  // namespace Quillon::Core::Orchestration::Node
