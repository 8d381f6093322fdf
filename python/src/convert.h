// Conversion between Python values and the library's field types. Every
// conversion that can fail names the field it was converting
// ("ContextSegment.tokens[3] must be ...") and raises TypeError for a value
// of the wrong kind and OverflowError for a number out of the field's range.
// Any other exception raised by the value's own code (__index__, __iter__),
// such as KeyboardInterrupt or MemoryError, propagates as itself.
//
// A conversion may run Python code (an item's __index__), and that code may
// change the very list being converted. So a sequence is read from a tuple
// of its items taken before any of them is converted, never from the item
// array of a list that code could free.
//
// All functions here need the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <array>        // std::array
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t, std::uint32_t, std::uint64_t
#include <cstring>      // std::memcpy
#include <limits>       // std::numeric_limits
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <type_traits>  // std::is_enum_v, std::is_unsigned_v
#include <vector>       // std::vector

#include "context_governor/segment.h"

namespace Quillon::Core::Orchestration::Python {

namespace py = pybind11;

// The unqualified name of value's type: "int", "ContextSegment".
inline std::string type_name(py::handle value) {
  const std::string_view name = Py_TYPE(value.ptr())->tp_name;
  const std::size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

// Raises the Python exception `type` with `message`.
[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// After a failed C API call: a TypeError pending means the value was of the
// wrong kind, and is replaced by `message`; anything else (KeyboardInterrupt,
// MemoryError, an error of the value's own code) propagates as it is.
[[noreturn]] inline void raise_type_error_or_pending(const std::string& message) {
  if (PyErr_ExceptionMatches(PyExc_TypeError) != 0) {
    PyErr_Clear();
    raise(PyExc_TypeError, message);
  }
  throw py::error_already_set();
}

// An object made by Type.__new__(Type) without __init__ holds no C++ value,
// and pybind11 would hand out uninitialised memory as one. Every bound class
// converts through ConstructedCaster, which refuses such an object first.
inline void ensure_constructed(py::handle value) {
  if (py::detail::get_type_info(Py_TYPE(value.ptr())) == nullptr) return;  // not a bound class
  auto* instance = reinterpret_cast<py::detail::instance*>(value.ptr());
  for (const py::detail::value_and_holder& holder : py::detail::values_and_holders(instance)) {
    if (!holder.instance_registered() && !holder.holder_constructed()) {
      raise(PyExc_TypeError, type_name(value) + " object was made without calling __init__");
    }
  }
}

template <class T>
class ConstructedCaster : public py::detail::type_caster_base<T> {
 public:
  bool load(py::handle source, bool convert) {
    if (source) ensure_constructed(source);
    return py::detail::type_caster_base<T>::load(source, convert);
  }
};

// Makes every conversion of the bound class T check that it was constructed.
// Must be used before the first conversion of T, at namespace scope.
#define CONTEXT_GOVERNOR_PYTHON_CONSTRUCTED(T) \
  template <>                                  \
  class pybind11::detail::type_caster<T>       \
      : public ::Quillon::Core::Orchestration::Python::ConstructedCaster<T> {}

// The items of a sequence (not a str or bytes) as a tuple: a tuple is itself,
// anything else is copied, so that no later code can change what is read.
inline py::tuple snapshot(py::handle value, const std::string& not_a_sequence) {
  PyObject* items = PySequence_Tuple(value.ptr());
  if (items == nullptr) raise_type_error_or_pending(not_a_sequence);
  return py::reinterpret_steal<py::tuple>(items);
}

// Texts are byte strings. str values are stored as UTF-8; bytes that are not
// UTF-8 come back as lone surrogates, so every stored text reads back and
// converts again to the same bytes.
inline py::object text_to_python(std::string_view text) {
  PyObject* result =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

inline std::string text_from_python(py::handle value, const std::string& field) {
  if (PyUnicode_Check(value.ptr())) {
    PyObject* bytes = PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogateescape");
    if (bytes == nullptr) throw py::error_already_set();
    const auto owner = py::reinterpret_steal<py::object>(bytes);
    return std::string(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  }
  if (PyBytes_Check(value.ptr())) {
    return std::string(PyBytes_AS_STRING(value.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr())));
  }
  throw py::type_error(field + " must be a str or bytes, not " + type_name(value));
}

// Any integer (anything with __index__) from 0 to `max`. A bool is refused:
// True where a count or an id is expected is a mistake, not 1.
inline std::uint64_t unsigned_from_python(py::handle value, const std::string& field,
                                          std::uint64_t max) {
  const std::string wrong_kind = field + " must be an int, not " + type_name(value);
  if (PyBool_Check(value.ptr())) raise(PyExc_TypeError, wrong_kind);
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) raise_type_error_or_pending(wrong_kind);
  const auto owner = py::reinterpret_steal<py::object>(index);
  const unsigned long long result = PyLong_AsUnsignedLongLong(index);
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
  } else if (result <= max) {
    return result;
  }
  raise(PyExc_OverflowError, field + " must be from 0 to " + std::to_string(max) + ", got " +
                                 py::repr(owner).cast<std::string>());
}

// Token lists: a C-contiguous or strided one-dimensional buffer of unsigned
// 32-bit integers is copied as it is; anything else is read as a sequence of
// ints, each checked.
namespace detail {

inline bool is_uint32_format(const Py_buffer& view) {
  if (view.itemsize != 4 || view.format == nullptr) return false;
  std::string_view format(view.format);
  if (!format.empty() && (format[0] == '@' || format[0] == '=')) {
    format.remove_prefix(1);
  } else if (!format.empty() && (format[0] == '<' || format[0] == '>' || format[0] == '!')) {
    const std::uint32_t probe = 1;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    const bool little = first == 1;
    if ((format[0] == '<') != little) return false;
    format.remove_prefix(1);
  }
  return format == "I" || format == "L";
}

// True when `value` was a buffer of uint32 and `tokens` now holds it.
inline bool tokens_from_buffer(py::handle value, std::vector<TokenId>& tokens) {
  if (!PyObject_CheckBuffer(value.ptr())) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
    // A buffer that cannot be had as records is read as a sequence instead.
    if (PyErr_ExceptionMatches(PyExc_BufferError) == 0 &&
        PyErr_ExceptionMatches(PyExc_TypeError) == 0) {
      throw py::error_already_set();
    }
    PyErr_Clear();
    return false;
  }
  struct Release {
    Py_buffer* view;
    ~Release() { PyBuffer_Release(view); }
  } release{&view};
  if (view.ndim != 1 || !is_uint32_format(view)) return false;
  const auto count = static_cast<std::size_t>(view.shape[0]);
  tokens.resize(count);
  const auto* base = static_cast<const unsigned char*>(view.buf);
  const Py_ssize_t stride = view.strides != nullptr ? view.strides[0] : 4;
  if (stride == 4) {
    if (count != 0) std::memcpy(tokens.data(), base, count * sizeof(TokenId));
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      std::memcpy(&tokens[i], base + static_cast<Py_ssize_t>(i) * stride, sizeof(TokenId));
    }
  }
  return true;
}

// One token id from an item that is not an exact int.
inline TokenId token_from_python(PyObject* item, const std::string& field, Py_ssize_t i) {
  return static_cast<TokenId>(unsigned_from_python(item, field + "[" + std::to_string(i) + "]",
                                                   std::numeric_limits<TokenId>::max()));
}

}  // namespace detail

// Token lists. str, bytes and bytearray are text, not token ids, and are
// refused although they are sequences of ints or a buffer.
inline std::vector<TokenId> tokens_from_python(py::handle value, const std::string& field) {
  const std::string wrong_kind =
      field + " must be a sequence of ints or a buffer of unsigned 32-bit ints, not " +
      type_name(value);
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
      PyByteArray_Check(value.ptr())) {
    raise(PyExc_TypeError, wrong_kind);
  }
  std::vector<TokenId> tokens;
  if (detail::tokens_from_buffer(value, tokens)) return tokens;
  Py_ssize_t i = 0;
  py::tuple items;
  if (PyList_Check(value.ptr())) {
    // Exact ints are read from the list's own item array: converting them
    // runs no Python code, so nothing can change the list meanwhile. The
    // first other item may run __index__, so the rest is read from a copy.
    const Py_ssize_t count = PyList_GET_SIZE(value.ptr());
    tokens.resize(static_cast<std::size_t>(count));
    for (; i < count; ++i) {
      PyObject* item = PyList_GET_ITEM(value.ptr(), i);
      if (!PyLong_CheckExact(item)) break;
      const unsigned long v = PyLong_AsUnsignedLong(item);
      if ((v == static_cast<unsigned long>(-1) && PyErr_Occurred() != nullptr) ||
          v > std::numeric_limits<TokenId>::max()) {
        PyErr_Clear();
        break;  // out of range: reported below, with the value
      }
      tokens[static_cast<std::size_t>(i)] = static_cast<TokenId>(v);
    }
    if (i == count) return tokens;
    // No Python code has run, so these are the items read so far and the rest
    // (for a subclass too, whose own __iter__ is not called).
    items = py::reinterpret_steal<py::tuple>(PyList_AsTuple(value.ptr()));
    if (!items) throw py::error_already_set();
  } else {
    items = snapshot(value, wrong_kind);
    tokens.resize(static_cast<std::size_t>(PyTuple_GET_SIZE(items.ptr())));
  }
  const Py_ssize_t count = PyTuple_GET_SIZE(items.ptr());
  for (; i < count; ++i) {
    PyObject* item = PyTuple_GET_ITEM(items.ptr(), i);
    if (PyLong_CheckExact(item)) {
      const unsigned long v = PyLong_AsUnsignedLong(item);
      if (!(v == static_cast<unsigned long>(-1) && PyErr_Occurred() != nullptr) &&
          v <= std::numeric_limits<TokenId>::max()) {
        tokens[static_cast<std::size_t>(i)] = static_cast<TokenId>(v);
        continue;
      }
      PyErr_Clear();
    }
    tokens[static_cast<std::size_t>(i)] = detail::token_from_python(item, field, i);
  }
  return tokens;
}

inline py::object tokens_to_python(const std::vector<TokenId>& tokens) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(tokens.size()));
  if (list == nullptr) throw py::error_already_set();
  auto result = py::reinterpret_steal<py::object>(list);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLong(tokens[i]);
    if (item == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return result;
}

// A sequence (not a str or bytes) as a tuple of its items, for list fields.
inline py::tuple sequence_from_python(py::handle value, const std::string& field) {
  const std::string wrong_kind = field + " must be a sequence, not " + type_name(value);
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) {
    raise(PyExc_TypeError, wrong_kind);
  }
  return snapshot(value, wrong_kind);
}

// How a field of type M converts. The primary template serves the records,
// which are bound classes: they are copied in, and read as a reference into
// the record that holds them, so `request.segment.tokens = ...` changes the
// request. Members never move, so such a reference stays valid.
template <class M, class = void>
struct Conv {
  static M from(py::handle value, const std::string& field) {
    if (!py::isinstance<M>(value)) {
      throw py::type_error(field + " must be a " +
                           py::type::of<M>().attr("__name__").template cast<std::string>() +
                           ", not " + type_name(value));
    }
    return value.cast<const M&>();
  }
  static py::object to(const M& value, py::handle owner, bool) {
    return py::cast(&value, py::return_value_policy::reference_internal, owner);
  }
};

template <class M>
struct Conv<M, std::enable_if_t<std::is_enum_v<M>>> {
  static M from(py::handle value, const std::string& field) {
    if (!py::isinstance<M>(value)) {
      throw py::type_error(field + " must be a " +
                           py::type::of<M>().attr("__name__").template cast<std::string>() +
                           ", not " + type_name(value));
    }
    return value.cast<M>();
  }
  static py::object to(const M& value, py::handle, bool) { return py::cast(value); }
};

template <class M>
struct Conv<M, std::enable_if_t<std::is_unsigned_v<M> && !std::is_same_v<M, bool>>> {
  static M from(py::handle value, const std::string& field) {
    return static_cast<M>(unsigned_from_python(value, field, std::numeric_limits<M>::max()));
  }
  static py::object to(const M& value, py::handle, bool) {
    return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(value));
  }
};

template <>
struct Conv<bool> {
  static bool from(py::handle value, const std::string& field) {
    if (!PyBool_Check(value.ptr())) {
      throw py::type_error(field + " must be a bool, not " + type_name(value));
    }
    return value.ptr() == Py_True;
  }
  static py::object to(const bool& value, py::handle, bool) { return py::bool_(value); }
};

template <>
struct Conv<std::string> {
  static std::string from(py::handle value, const std::string& field) {
    return text_from_python(value, field);
  }
  static py::object to(const std::string& value, py::handle, bool) { return text_to_python(value); }
};

template <>
struct Conv<std::vector<TokenId>> {
  static std::vector<TokenId> from(py::handle value, const std::string& field) {
    return tokens_from_python(value, field);
  }
  static py::object to(const std::vector<TokenId>& value, py::handle, bool) {
    return tokens_to_python(value);
  }
};

template <class T, std::size_t N>
struct Conv<std::array<T, N>> {
  static std::array<T, N> from(py::handle value, const std::string& field) {
    const py::tuple items = sequence_from_python(value, field);
    const Py_ssize_t count = PyTuple_GET_SIZE(items.ptr());
    if (count != static_cast<Py_ssize_t>(N)) {
      throw py::value_error(field + " must hold " + std::to_string(N) + " values, got " +
                            std::to_string(count));
    }
    std::array<T, N> result{};
    for (std::size_t i = 0; i < N; ++i) {
      result[i] = Conv<T>::from(PyTuple_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i)),
                                field + "[" + std::to_string(i) + "]");
    }
    return result;
  }
  static py::object to(const std::array<T, N>& value, py::handle owner, bool by_reference) {
    py::list result(N);
    for (std::size_t i = 0; i < N; ++i) {
      result[i] = Conv<T>::to(value[i], owner, by_reference);
    }
    return result;
  }
};

// Lists are copied in. They are read as a new list; the items of a list of
// records are references into the record when it is read-only (the results),
// copies otherwise, so that replacing the list cannot leave a reference
// behind.
template <class T>
struct Conv<std::vector<T>, std::enable_if_t<!std::is_same_v<T, TokenId>>> {
  static std::vector<T> from(py::handle value, const std::string& field) {
    const py::tuple items = sequence_from_python(value, field);
    const Py_ssize_t count = PyTuple_GET_SIZE(items.ptr());
    std::vector<T> result;
    result.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      result.push_back(
          Conv<T>::from(PyTuple_GET_ITEM(items.ptr(), i), field + "[" + std::to_string(i) + "]"));
    }
    return result;
  }
  static py::object to(const std::vector<T>& value, py::handle owner, bool by_reference) {
    py::list result(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string>) {
        result[i] = by_reference ? Conv<T>::to(value[i], owner, true) : py::cast(value[i]);
      } else {
        result[i] = Conv<T>::to(value[i], owner, by_reference);
      }
    }
    return result;
  }
};

// None or a value. A present record is read as a reference when the holder
// is read-only, as a copy otherwise (setting None would destroy it).
template <class T>
struct Conv<std::optional<T>> {
  static std::optional<T> from(py::handle value, const std::string& field) {
    if (value.is_none()) return std::nullopt;
    return Conv<T>::from(value, field);
  }
  static py::object to(const std::optional<T>& value, py::handle owner, bool by_reference) {
    if (!value) return py::none();
    if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string>) {
      if (!by_reference) return py::cast(*value);
    }
    return Conv<T>::to(*value, owner, by_reference);
  }
};

}  // namespace Quillon::Core::Orchestration::Python
