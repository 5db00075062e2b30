// Plain records to and from their stored JSON form, driven by a table of
// fields: key, member, and whether the key is left out when the value is
// empty. Keys come out in table order; a std::map member comes out with its
// keys in byte order; an optional list that was never set is null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/format.h"
#include "base/json.h"

namespace ferrowick::base {

template <class R>
struct JsonField {
  using Member = std::variant<std::string R::*, std::int64_t R::*, bool R::*, std::vector<std::string> R::*,
                              std::optional<std::vector<std::string>> R::*, std::map<std::string, std::string> R::*>;
  const char* key;
  Member member;
  bool omitEmpty = false;
};

namespace detail {

inline const char* jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

inline Error wrongType(std::string_view record, const char* key, const Json& v, const char* want) {
  return Errorf("json: cannot unmarshal %s into %s field %q of type %s", jsonTypeName(v), record, key, want);
}

inline Result<std::vector<std::string>> stringList(std::string_view record, const char* key, const Json& v) {
  if (!v.is_array()) return Err(wrongType(record, key, v, "[]string"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return Err(wrongType(record, key, e, "string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace detail

template <class R>
Json RecordToJson(const R& r, std::span<const JsonField<R>> fields) {
  Json j = Json::object();
  for (const auto& f : fields) {
    std::visit(
        [&](auto member) {
          const auto& v = r.*member;
          using T = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
            j[f.key] = v ? Json(*v) : Json(nullptr);
          } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
            if (f.omitEmpty && v.empty()) return;
            Json m = Json::object();
            for (const auto& [k, val] : v) m[k] = val;
            j[f.key] = std::move(m);
          } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>>) {
            if (f.omitEmpty && v.empty()) return;
            j[f.key] = v;
          } else {
            j[f.key] = v;
          }
        },
        f.member);
  }
  return j;
}

// Sets the members whose keys `j` holds; unknown keys are ignored, null
// leaves a scalar as it is and unsets a list. `record` names the record in
// the error for a value of the wrong type.
template <class R>
Outcome RecordFromJson(const Json& j, R& into, std::span<const JsonField<R>> fields, std::string_view record) {
  if (!j.is_object()) return Err(Errorf("json: cannot unmarshal %s into %s of type object", detail::jsonTypeName(j), record));
  for (const auto& f : fields) {
    auto it = j.find(f.key);
    if (it == j.end()) continue;
    const Json& v = *it;
    Outcome st = std::visit(
        [&](auto member) -> Outcome {
          auto& field = into.*member;
          using T = std::remove_cvref_t<decltype(field)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (v.is_null()) return {};
            if (!v.is_string()) return Err(detail::wrongType(record, f.key, v, "string"));
            field = v.template get<std::string>();
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            if (v.is_null()) return {};
            if (!v.is_number_integer()) return Err(detail::wrongType(record, f.key, v, "int"));
            field = v.template get<std::int64_t>();
          } else if constexpr (std::is_same_v<T, bool>) {
            if (v.is_null()) return {};
            if (!v.is_boolean()) return Err(detail::wrongType(record, f.key, v, "bool"));
            field = v.template get<bool>();
          } else if constexpr (std::is_same_v<T, std::vector<std::string>> ||
                               std::is_same_v<T, std::optional<std::vector<std::string>>>) {
            if (v.is_null()) {
              field = T{};
              return {};
            }
            auto list = detail::stringList(record, f.key, v);
            if (!list) return Err(list.error());
            field = std::move(*list);
          } else {
            if (v.is_null()) {
              field.clear();
              return {};
            }
            if (!v.is_object()) return Err(detail::wrongType(record, f.key, v, "map[string]string"));
            field.clear();
            for (auto e = v.begin(); e != v.end(); ++e) {
              if (!e.value().is_string()) return Err(detail::wrongType(record, f.key, e.value(), "string"));
              field[e.key()] = e.value().template get<std::string>();
            }
          }
          return {};
        },
        f.member);
    if (!st) return st;
  }
  return {};
}

}  // namespace ferrowick::base
