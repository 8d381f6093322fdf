// JSON text from JavaScript (what JSON.stringify wrote) read into the
// library's JSON. Messages cross as text because V8 writes it faster than
// Node-API can walk the objects; reading it was then most of a warm fit, so
// it is read with simdjson where the build has it. What simdjson refuses (an
// integer beyond 64 bits, nesting past its depth, text that is not JSON) is
// read again by nlohmann's parser, which gives the values and the errors a
// plain parse gives.
//
// Everything here runs on the JavaScript thread.
#pragma once

#include <napi.h>

#include <cstddef>      // std::size_t
#include <cstdint>      // std::int64_t, std::uint64_t
#include <string>       // std::string
#include <string_view>  // std::string_view

#include <nlohmann/json.hpp>

#ifdef CONTEXT_GOVERNOR_NODE_SIMDJSON
#include <simdjson.h>
#endif

#include "convert.h"

namespace Quillon::Core::Orchestration::Node {

#ifdef CONTEXT_GOVERNOR_NODE_SIMDJSON
namespace json_text_detail {

inline constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;

// As nlohmann's parser reads the same text: a non-negative integer is
// unsigned, a later duplicate key replaces an earlier one.
inline nlohmann::json from_element(simdjson::dom::element element) {
  using simdjson::dom::element_type;
  switch (element.type()) {
    case element_type::ARRAY: {
      nlohmann::json out = nlohmann::json::array();
      auto& items = out.get_ref<nlohmann::json::array_t&>();
      simdjson::dom::array array;
      if (element.get_array().get(array) != simdjson::SUCCESS) break;
      items.reserve(array.size());
      for (simdjson::dom::element item : array) items.push_back(from_element(item));
      return out;
    }
    case element_type::OBJECT: {
      nlohmann::json out = nlohmann::json::object();
      auto& fields = out.get_ref<nlohmann::json::object_t&>();
      simdjson::dom::object object;
      if (element.get_object().get(object) != simdjson::SUCCESS) break;
      for (simdjson::dom::key_value_pair field : object) {
        fields.insert_or_assign(std::string(field.key), from_element(field.value));
      }
      return out;
    }
    case element_type::STRING: {
      std::string_view text;
      if (element.get_string().get(text) != simdjson::SUCCESS) break;
      return std::string(text);
    }
    case element_type::INT64: {
      std::int64_t value = 0;
      if (element.get_int64().get(value) != simdjson::SUCCESS) break;
      if (value >= 0) return static_cast<std::uint64_t>(value);
      return value;
    }
    case element_type::UINT64: {
      std::uint64_t value = 0;
      if (element.get_uint64().get(value) != simdjson::SUCCESS) break;
      return value;
    }
    case element_type::DOUBLE: {
      double value = 0;
      if (element.get_double().get(value) != simdjson::SUCCESS) break;
      return value;
    }
    case element_type::BOOL: {
      bool value = false;
      if (element.get_bool().get(value) != simdjson::SUCCESS) break;
      return value;
    }
    case element_type::NULL_VALUE:
      break;
  }
  return nullptr;
}

}  // namespace json_text_detail
#endif

// The JSON of a JavaScript string holding JSON text; throws what
// nlohmann::json::parse throws for text that is not JSON.
inline nlohmann::json json_of_text(const Napi::Value& value, const Path& path) {
#ifdef CONTEXT_GOVERNOR_NODE_SIMDJSON
  if (!value.IsString()) {
    type_error(value.Env(), path.text() + " must be a string, not " + kind_of(value));
  }
  // The text lands in a buffer with the room past its end that simdjson
  // reads ahead into, so that it is not copied again.
  const napi_env env = value.Env();
  std::size_t length = 0;
  NAPI_THROW_IF_FAILED(env, napi_get_value_string_utf8(env, value, nullptr, 0, &length),
                       nlohmann::json());
  std::string text;
  text.reserve(length + json_text_detail::kPadding);
  text.resize(length);
  NAPI_THROW_IF_FAILED(
      env, napi_get_value_string_utf8(env, value, text.data(), length + 1, &length),
      nlohmann::json());
  text.resize(length);
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (text.capacity() >= length + json_text_detail::kPadding &&
      parser.parse(text.data(), length, false).get(root) == simdjson::SUCCESS) {
    return json_text_detail::from_element(root);
  }
  return nlohmann::json::parse(text);
#else
  return nlohmann::json::parse(text_from_js(value, path));
#endif
}

}  // namespace Quillon::Core::Orchestration::Node
