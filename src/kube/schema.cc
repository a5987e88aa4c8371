/*
 * Checks parsed JSON against the sorted type and member tables from schema_table.h, and parses
 * JSON text while rejecting repeated object keys. Every problem is reported as a SchemaError
 * worded like Go's encoding/json. FindType and FindMember binary-search the tables. Walker then
 * descends through objects, arrays and maps, keeping a Go struct name, a dotted Go field string
 * and a full path; each grows on entry to a member and is cut back on exit. StrictSax passes each
 * SAX event to nlohmann's DOM builder after moving its own path to the next array element and
 * recording each object's keys in a per-container frame. ParseJsonStrict writes to out only when
 * parsing succeeds.
 */
#include "kube/schema.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "kube/schema_table.h"

namespace quillbay::k8s {
namespace {

using nlohmann::json;
using schema::Kind;
using schema::Member;
using schema::Shape;
using schema::Type;

// Binary search by model name that relies on Types() being sorted by name. Only an exact match is
// returned, so a name that merely shares a prefix, or that sorts past the last type, gives
// nullptr.
const Type* FindType(std::string_view name) {
  auto types = schema::Types();
  auto it = std::lower_bound(types.begin(), types.end(), name,
                             [](const Type& t, std::string_view n) { return t.name < n; });
  return it != types.end() && it->name == name ? &*it : nullptr;
}

// Searches only this type's own slice of Members(), given by first_member and member_count, which
// is sorted by JSON name. The comparison is byte-wise, so "Spec" does not find "spec".
const Member* FindMember(const Type& type, std::string_view json_name) {
  auto members = schema::Members().subspan(type.first_member, type.member_count);
  auto it = std::lower_bound(members.begin(), members.end(), json_name,
                             [](const Member& m, std::string_view n) { return m.json_name < n; });
  return it != members.end() && it->json_name == json_name ? &*it : nullptr;
}

// The JSON kind as Go's UnmarshalTypeError names it.
std::string JsonKind(const json& v) {
  // The walker calls this only after its null checks, so null never reaches it. Every remaining
  // kind that is not a string, bool, object or array is reported as a number.
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    default:
      return "number";
  }
}

// The Go type of one value of kind, as Go prints it inside a slice or map type.
std::string ElementGoType(Kind kind, int16_t type) {
  // The type argument is read only for kObject, as an index into Types(), so it must be a valid
  // index for that kind. For example, the index of a type whose go_name is Container gives
  // "v1.Container".
  switch (kind) {
    case Kind::kString:
      return "string";
    case Kind::kBytes:
      return "[]uint8";
    case Kind::kInt32:
      return "int32";
    case Kind::kInt64:
      return "int64";
    case Kind::kNumber:
      return "float64";
    case Kind::kBool:
      return "bool";
    case Kind::kDateTime:
      return "v1.Time";
    case Kind::kIntOrString:
      return "intstr.IntOrString";
    case Kind::kQuantity:
      return "resource.Quantity";
    case Kind::kAny:
      return "interface {}";
    case Kind::kObject:
      return "v1." + std::string(schema::Types()[type].go_name);
  }
  return "";
}

// Wraps the element spelling in Go's slice or map syntax. For example, kArray with a Container
// object gives "[]v1.Container", and kMap with kString gives "map[string]string".
std::string ShapeGoType(Shape shape, Kind kind, int16_t type) {
  std::string elem = ElementGoType(kind, type);
  switch (shape) {
    case Shape::kPlain:
      return elem;
    case Shape::kArray:
      return "[]" + elem;
    case Shape::kMap:
      return "map[string]" + elem;
    case Shape::kMapOfArray:
      return "map[string][]" + elem;
  }
  return elem;
}

// text as a JSON string; bytes that are not UTF-8 become U+FFFD rather than an exception.
std::string Quote(const std::string& text) {
  // Indent -1 gives compact text, and ensure_ascii false leaves valid non-ASCII UTF-8 as raw
  // bytes. Quotes and backslashes inside the key are escaped as in any JSON string.
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string MapKeyPath(const std::string& path, const std::string& key) {
  // For example, path metadata.labels with key app gives metadata.labels["app"].
  return path + "[" + Quote(key) + "]";
}

std::string MemberPath(const std::string& path, const std::string& name) {
  // An empty path is the root, so no leading dot is added: "" and "spec" give "spec", while "spec"
  // and "containers" give "spec.containers".
  return path.empty() ? name : path + "." + name;
}

// One walk over a value. The Go error context is the innermost struct being decoded and the
// JSON names from the root, exactly what Go's decoder keeps.
class Walker {
 public:
  // With a default ValuePlace all three strings start empty, which makes TypeError use Go's
  // root-value wording.
  explicit Walker(const ValuePlace& place)
      : struct_name_(place.go_struct), go_fields_(place.go_fields), path_(place.path) {}

  // Null counts as an unset field, and any other non-object fails against the type's Go name.
  // While members are checked, struct_name_ names this type; after every member passes, it is set
  // back to the enclosing struct, so a later sibling's error names the right struct. Keys come in
  // nlohmann's sorted order, and the first error ends the walk.
  Error Object(const json& v, const Type& type) {
    if (v.is_null()) return {};
    if (!v.is_object()) return TypeError(JsonKind(v), "v1." + std::string(type.go_name));
    std::string_view saved_struct = struct_name_;
    struct_name_ = type.go_name;
    for (const auto& [key, value] : v.items()) {
      const Member* m = FindMember(type, key);
      if (m == nullptr) {
        // The unknown-field message carries no Go struct context, only the quoted key. The path
        // still locates it, e.g. spec.containers[1].imagePullPolice.
        return Error::Make<SchemaError>(fmt::format("json: unknown field {}", Quote(key)),
                                        MemberPath(path_, key));
      }
      // Scope appends the key before the member is checked, and its destructor trims it off on
      // every exit, including an early error return.
      Scope scope(*this, key);
      if (Error err = Shaped(value, *m)) return err;
    }
    struct_name_ = saved_struct;
    return {};
  }

 private:
  // Enters a member: its JSON name joins both the Go field names and the path.
  struct Scope {
    // The lengths are recorded before appending so the destructor can cut both strings back with
    // resize. This works because MemberPath only appends to the existing prefix.
    Scope(Walker& w, const std::string& name)
        : w(w), go_size(w.go_fields_.size()), path_size(w.path_.size()) {
      w.go_fields_ = MemberPath(w.go_fields_, name);
      w.path_ = MemberPath(w.path_, name);
    }
    ~Scope() {
      w.go_fields_.resize(go_size);
      w.path_.resize(path_size);
    }
    Walker& w;
    size_t go_size, path_size;
  };

  // Maps add the quoted key only to path_, never to go_fields_, because Go's error context holds
  // no map keys. Each entry holds one value for kMap, or an array for kMapOfArray.
  Error Shaped(const json& v, const Member& m) {
    if (v.is_null()) return {};
    switch (m.shape) {
      case Shape::kPlain:
        return Value(v, m.kind, m.type);
      case Shape::kArray:
        return Array(v, m.kind, m.type);
      case Shape::kMap:
      case Shape::kMapOfArray: {
        if (!v.is_object()) return TypeError(JsonKind(v), ShapeGoType(m.shape, m.kind, m.type));
        size_t path_size = path_.size();
        for (const auto& [key, value] : v.items()) {
          // The path is cut back after every entry, so the next key is appended to the map's own
          // path rather than to the previous entry's.
          path_ = MapKeyPath(path_, key);
          Error err =
              m.shape == Shape::kMap ? Value(value, m.kind, m.type) : Array(value, m.kind, m.type);
          path_.resize(path_size);
          if (err) return err;
        }
        return {};
      }
    }
    return {};
  }

  // Indices go only into path_, e.g. args[1], while go_fields_ stays at the member, as Go's
  // messages omit indices. A null element is accepted later by Value.
  Error Array(const json& v, Kind kind, int16_t type) {
    if (v.is_null()) return {};
    if (!v.is_array()) return TypeError(JsonKind(v), ShapeGoType(Shape::kArray, kind, type));
    size_t path_size = path_.size();
    for (size_t i = 0; i < v.size(); ++i) {
      path_ += "[" + std::to_string(i) + "]";
      Error err = Value(v[i], kind, type);
      path_.resize(path_size);
      if (err) return err;
    }
    return {};
  }

  // Only the JSON type is checked here; the text of bytes, date-times and quantities is not
  // parsed. kObject recurses into Object with the referenced type, which switches struct_name_ to
  // that type for the nested members.
  Error Value(const json& v, Kind kind, int16_t type) {
    if (v.is_null()) return {};
    switch (kind) {
      case Kind::kString:
      case Kind::kDateTime:  // v1.Time decodes its JSON text as a string first
        return v.is_string() ? Error() : TypeError(JsonKind(v), "string");
      case Kind::kBytes:
        return v.is_string() ? Error() : TypeError(JsonKind(v), "[]uint8");
      case Kind::kInt32:
        return Integer(v, INT32_MIN, INT32_MAX, "int32");
      case Kind::kInt64:
        return Integer(v, INT64_MIN, INT64_MAX, "int64");
      case Kind::kNumber:
        return v.is_number() ? Error() : TypeError(JsonKind(v), "float64");
      case Kind::kBool:
        return v.is_boolean() ? Error() : TypeError(JsonKind(v), "bool");
      case Kind::kIntOrString:  // a JSON string is the text; anything else decodes as int32
        return v.is_string() ? Error() : Integer(v, INT32_MIN, INT32_MAX, "int32");
      case Kind::kQuantity:
        if (v.is_string() || v.is_number()) return {};
        // resource.Quantity parses any other JSON text as a quantity and fails with this text.
        return Error::Make<SchemaError>(
            "quantities must match the regular expression "
            "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'",
            path_);
      case Kind::kAny:
        return {};
      case Kind::kObject:
        return Object(v, schema::Types()[type]);
    }
    return {};
  }

  // Accepts only JSON integers within [min, max]. Signed and unsigned storage are checked apart
  // because nlohmann keeps non-negative literals as unsigned. A float never fits, so 1.5 fails as
  // "number 1.5". For int32, 2147483648 is stored unsigned, exceeds INT32_MAX and fails the same
  // way. A non-number names only its kind, such as "string".
  Error Integer(const json& v, int64_t min, int64_t max, std::string_view go_type) {
    if (!v.is_number()) return TypeError(JsonKind(v), go_type);
    bool fits = false;
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      int64_t n = v.get<int64_t>();
      fits = n >= min && n <= max;
    } else if (v.is_number_unsigned()) {
      // Both callers pass a positive max, so the cast keeps its value.
      fits = v.get<uint64_t>() <= static_cast<uint64_t>(max);
    }
    // Go names the number's text when it is no integer of the field's size.
    return fits ? Error() : TypeError("number " + v.dump(), go_type);
  }

  // With no Go field names yet, the error is at the root and uses Go's "Go value of type" wording.
  // Otherwise it names the innermost struct followed by the dotted JSON names, e.g.
  // PodSpec.spec.hostNetwork.
  Error TypeError(std::string_view what, std::string_view go_type) {
    std::string message;
    if (go_fields_.empty()) {
      message = fmt::format("json: cannot unmarshal {} into Go value of type {}", what, go_type);
    } else {
      message = fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what,
                            struct_name_, go_fields_, go_type);
    }
    return Error::Make<SchemaError>(std::move(message), path_);
  }

  // Views either a schema table's go_name or the go_struct string of the ValuePlace passed to the
  // constructor, so that ValuePlace must outlive the walk.
  std::string_view struct_name_;  // the innermost struct being decoded
  // Dotted JSON names from the root, with no indices or map keys.
  std::string go_fields_;
  // The full location, including indices and quoted map keys; it becomes SchemaError::Path().
  std::string path_;
};

// Builds the DOM through nlohmann's own SAX builder, watching each object's keys for repeats.
class StrictSax : public nlohmann::json_sax<json> {
 public:
  // The DOM builder writes straight into out as events arrive, with its own exceptions turned off.
  explicit StrictSax(json& out) : dom_(out, false) {}

  // Each value event first calls Element, so an array element's index is on the path before the
  // value is added.
  bool null() override { return Element() && dom_.null(); }
  bool boolean(bool v) override { return Element() && dom_.boolean(v); }
  bool number_integer(number_integer_t v) override { return Element() && dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    return Element() && dom_.number_unsigned(v);
  }
  bool number_float(number_float_t v, const string_t& s) override {
    return Element() && dom_.number_float(v, s);
  }
  bool string(string_t& v) override { return Element() && dom_.string(v); }
  bool binary(binary_t& v) override { return Element() && dom_.binary(v); }
  bool start_object(std::size_t n) override {
    if (!Element()) return false;
    // Each container pushes a frame holding the path length at the container itself; its keys or
    // indices are later appended to that prefix.
    frames_.push_back({true, 0, path_.size(), {}});
    return dom_.start_object(n);
  }
  // Each key replaces the previous sibling's key by cutting the path back to the object's own
  // length. A key already in this object's set records the duplicate error, and returning false
  // stops sax_parse. The same key in a different object is allowed, because every object has its
  // own set.
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    path_.resize(f.path_size);
    path_ = MemberPath(path_, k);
    if (!f.keys.insert(k).second) {
      error_ = Error::Make<SchemaError>(fmt::format("json: duplicate field {}", Quote(k)), path_);
      return false;
    }
    return dom_.key(k);
  }
  bool end_object() override { return End() && dom_.end_object(); }
  bool start_array(std::size_t n) override {
    if (!Element()) return false;
    frames_.push_back({false, 0, path_.size(), {}});
    return dom_.start_array(n);
  }
  bool end_array() override { return End() && dom_.end_array(); }
  bool parse_error(std::size_t pos, const std::string& token,
                   const nlohmann::detail::exception& ex) override {
    // Syntax errors keep nlohmann's text and are plain errors, not SchemaError.
    error_ = Error::New(ex.what());
    return false;
  }

  const Error& error() const { return error_; }

 private:
  struct Frame {
    bool object;
    // The index the next array element will get; unused for objects.
    size_t next_index;
    size_t path_size;  // the path's length at the container itself
    // Keys seen so far in this object; it stays empty for arrays.
    std::set<std::string> keys;
  };

  // Places the path on the next element when inside an array.
  bool Element() {
    // Inside an array, the previous element's index is replaced by the next one, so [0] becomes
    // [1]. In an object or at the root, key sets the path instead. The function always returns
    // true so it can sit before the DOM call with &&.
    if (!frames_.empty() && !frames_.back().object) {
      Frame& f = frames_.back();
      path_.resize(f.path_size);
      path_ += "[" + std::to_string(f.next_index++) + "]";
    }
    return true;
  }
  // Restores the path to where the container began and drops its frame. After an inner array
  // closes, the enclosing array's next element is therefore placed correctly, as in a[1].x.
  bool End() {
    path_.resize(frames_.back().path_size);
    frames_.pop_back();
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::vector<Frame> frames_;
  std::string path_;
  Error error_;
};

}  // namespace

bool HasSchemaType(std::string_view type_name) { return FindType(type_name) != nullptr; }

Error ValidateStrict(const json& value, std::string_view type_name) {
  return ValidateStrict(value, type_name, ValuePlace{});
}

// An unknown type name gives a plain error, not a SchemaError.
Error ValidateStrict(const json& value, std::string_view type_name, const ValuePlace& place) {
  const Type* type = FindType(type_name);
  if (type == nullptr) return Errorf("no schema type named {}", type_name);
  return Walker(place).Object(value, *type);
}

// Parses into a local value so that out is left untouched on any failure.
Error ParseJsonStrict(std::string_view text, json& out) {
  json result;
  StrictSax sax(result);
  // The final true makes text after the value an error. If the parse fails without the handler
  // recording an error, a generic invalid-JSON error is returned.
  bool ok =
      json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok || sax.error()) {
    return sax.error() ? sax.error() : Error::New("json: invalid JSON text");
  }
  out = std::move(result);
  return {};
}

}  // namespace quillbay::k8s
