// The one JSON value type: null, bool, number (exact int64 or double), string, array, object.
//
// Objects come in two orders. A map keeps its members sorted by key bytes (what producers build
// and what the reader returns); a record keeps the order in which members were added (fixed
// records such as the event, presence and census payloads). The writer emits members in the
// stored order, so both forms serialize exactly as they are meant to.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qt::json {

class Value;
using Array = std::vector<Value>;

// Members that touch the member list are defined below Value: with clang and libstdc++ the
// pair<string, Value> must not be instantiated while Value is incomplete.
class Object {
 public:
  using Member = std::pair<std::string, Value>;

  Object();
  ~Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  // An empty map (members sorted by key bytes).
  static Object map();
  // An empty record (members in insertion order).
  static Object record();

  bool sorted() const { return sorted_; }
  bool empty() const;
  size_t size() const;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts or replaces. A map keeps its order; a record appends new keys at the end.
  Value& set(std::string key, Value value);
  bool erase(std::string_view key);
  void clear();

  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;
  std::vector<Member>::iterator begin();
  std::vector<Member>::iterator end();
  const std::vector<Member>& members() const { return members_; }

  // For the reader: takes members in any order, sorts them by key bytes, last duplicate wins.
  static Object fromUnsorted(std::vector<Member> members);

  friend bool operator==(const Object& a, const Object& b);
  friend class Value;

 private:
  explicit Object(bool sorted);
  size_t lowerBound(std::string_view key) const;

  std::vector<Member> members_;
  bool sorted_ = true;
};

enum class Type { kNull, kBool, kInt, kDouble, kString, kArray, kObject };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}                                      // NOLINT
  Value(bool b) : v_(b) {}                                      // NOLINT
  Value(int i) : v_(static_cast<int64_t>(i)) {}                 // NOLINT
  Value(long i) : v_(static_cast<int64_t>(i)) {}                // NOLINT
  Value(long long i) : v_(static_cast<int64_t>(i)) {}           // NOLINT
  Value(unsigned i) : v_(static_cast<int64_t>(i)) {}            // NOLINT
  Value(unsigned long i) : v_(static_cast<int64_t>(i)) {}       // NOLINT
  Value(unsigned long long i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  Value(double d) : v_(d) {}                                    // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                    // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}             // NOLINT
  Value(const char* s) : v_(std::string(s)) {}                  // NOLINT
  Value(Array a) : v_(std::move(a)) {}                          // NOLINT
  Value(Object o) : v_(std::move(o)) {}                         // NOLINT
  // Copying, comparing and destroying walk nested containers with a work list instead of
  // recursion, so that a value nested thousands deep cannot overflow a small thread stack.
  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::kNull; }
  bool isBool() const { return type() == Type::kBool; }
  bool isNumber() const { return type() == Type::kInt || type() == Type::kDouble; }
  bool isString() const { return type() == Type::kString; }
  bool isArray() const { return type() == Type::kArray; }
  bool isObject() const { return type() == Type::kObject; }

  // Lenient accessors for reading outside JSON: a value of the wrong type reads as absent
  // (false, 0, empty text, nullptr).
  bool asBool() const;
  double asDouble() const;
  // Numbers truncated toward zero; NaN and values beyond int64 read as 0.
  int64_t asInt() const;
  std::string_view asString() const;
  const Array* asArray() const;
  const Object* asObject() const;
  Array* asArray();
  Object* asObject();

  // Member lookup on an object; a shared null for anything else or a missing key.
  const Value& operator[](std::string_view key) const;
  // Element lookup on an array; a shared null when out of range or not an array.
  const Value& at(size_t index) const;
  // Returns the member or nullptr when absent or not an object.
  const Value* get(std::string_view key) const;

  // Strict accessors; the caller has checked the type.
  bool boolValue() const { return std::get<bool>(v_); }
  int64_t intValue() const { return std::get<int64_t>(v_); }
  double doubleValue() const { return std::get<double>(v_); }
  const std::string& stringValue() const { return std::get<std::string>(v_); }
  const Array& arrayValue() const { return std::get<Array>(v_); }
  const Object& objectValue() const { return std::get<Object>(v_); }
  Array& arrayValue() { return std::get<Array>(v_); }
  Object& objectValue() { return std::get<Object>(v_); }

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object> v_;
};

inline Object::Object() = default;
inline Object::Object(bool sorted) : sorted_(sorted) {}
inline Object::~Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline bool Object::empty() const { return members_.empty(); }
inline size_t Object::size() const { return members_.size(); }
inline void Object::clear() { members_.clear(); }
inline Object Object::map() { return Object(true); }
inline Object Object::record() { return Object(false); }
inline std::vector<Object::Member>::const_iterator Object::begin() const {
  return members_.begin();
}
inline std::vector<Object::Member>::const_iterator Object::end() const { return members_.end(); }
inline std::vector<Object::Member>::iterator Object::begin() { return members_.begin(); }
inline std::vector<Object::Member>::iterator Object::end() { return members_.end(); }

// Builds a map from key/value pairs: json::map({{"a", 1}, {"b", "x"}}).
Object map(std::initializer_list<Object::Member> members);
// Builds a record whose members keep the given order.
Object record(std::initializer_list<Object::Member> members);

}  // namespace qt::json
