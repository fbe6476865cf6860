/*
 * Implements JSON values and their objects. An Object keeps members either sorted by key, where
 * lookups and inserts binary-search, or in insertion order, where they scan. fromUnsorted turns
 * the reader's raw member list into a sorted map without duplicate keys. Value's copy, destructor
 * and equality each walk nested containers with an explicit work list rather than recursion.
 * Lookups that miss return a single shared null.
 */
#include "json/value.h"

#include <algorithm>
#include <cmath>

namespace qt::json {

namespace {
// One static null, returned by reference for every missing lookup.
const Value& sharedNull() {
  static const Value kNull;
  return kNull;
}
}  // namespace

// Meaningful only on a sorted object: the index of the first member whose key is not less than
// key, or members_.size() when every key is smaller.
size_t Object::lowerBound(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  return static_cast<size_t>(it - members_.begin());
}

const Value* Object::find(std::string_view key) const {
  // A map binary-searches. A record scans and returns the first match, and set never adds a second
  // member with the same key.
  if (sorted_) {
    size_t i = lowerBound(key);
    if (i < members_.size() && members_[i].first == key) return &members_[i].second;
    return nullptr;
  }
  for (const auto& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  // Reuses the const lookup; casting away const is valid because this object is itself non-const.
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

// The returned reference points into the member vector, so a later insertion can move it.
Value& Object::set(std::string key, Value value) {
  if (sorted_) {
    size_t i = lowerBound(key);
    if (i < members_.size() && members_[i].first == key) {
      members_[i].second = std::move(value);
      return members_[i].second;
    }
    // Inserting at the lower bound keeps the map sorted: setting "b" in {a, c} lands at index 1.
    auto it = members_.emplace(members_.begin() + static_cast<std::ptrdiff_t>(i), std::move(key),
                               std::move(value));
    return it->second;
  }
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  members_.emplace_back(std::move(key), std::move(value));
  return members_.back().second;
}

bool Object::erase(std::string_view key) {
  // A linear scan works for both orders, and removing one member leaves a map still sorted.
  auto it = std::find_if(members_.begin(), members_.end(),
                         [&](const Member& m) { return m.first == key; });
  if (it == members_.end()) return false;
  members_.erase(it);
  return true;
}

Object Object::fromUnsorted(std::vector<Member> members) {
  Object o(true);
  // Producers mostly write keys in order already: then there is nothing to sort or drop.
  auto before = [](const Member& a, const Member& b) { return a.first < b.first; };
  // When no adjacent pair has a >= b, the keys strictly ascend, so the list is already sorted and
  // has no duplicates.
  if (std::adjacent_find(members.begin(), members.end(), [&](const Member& a, const Member& b) {
        return !before(a, b);
      }) == members.end()) {
    o.members_ = std::move(members);
    return o;
  }
  // Stable sort keeps equal keys in input order, so the last of a run is the one that counts.
  // An insertion sort is stable too and, for the few members of most objects, needs no buffer.
  constexpr size_t kInsertionSortUpTo = 32;
  if (members.size() <= kInsertionSortUpTo) {
    for (size_t i = 1; i < members.size(); ++i) {
      if (!before(members[i], members[i - 1])) continue;
      Member moving = std::move(members[i]);
      size_t j = i;
      // The strict comparison keeps an equal key behind its earlier twin, which keeps the sort
      // stable.
      for (; j > 0 && before(moving, members[j - 1]); --j) members[j] = std::move(members[j - 1]);
      members[j] = std::move(moving);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), before);
  }
  // Example: keys b, a, b sort to a, b(first), b(second). The first b is skipped because the next
  // key equals it, which leaves a and the second b.
  size_t out = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
  o.members_ = std::move(members);
  return o;
}

// Compares through Value wrappers so the iterative equality handles nested members.
bool operator==(const Object& a, const Object& b) { return Value(a) == Value(b); }

namespace {

bool hasChildren(const Value& v) {
  if (const Array* a = v.asArray()) return !a->empty();
  if (const Object* o = v.asObject()) return !o->empty();
  return false;
}

// Moves the children that have children of their own onto the work list, then drops the rest.
void detachChildren(Value& v, std::vector<Value>& work) {
  // Leaf children are not queued: clearing the container destroys them, and their own destructors
  // return at once because they have no children.
  if (Array* a = v.asArray()) {
    for (Value& c : *a) {
      if (hasChildren(c)) work.push_back(std::move(c));
    }
    a->clear();
  } else if (Object* o = v.asObject()) {
    for (auto& m : *o) {
      if (hasChildren(m.second)) work.push_back(std::move(m.second));
    }
    o->clear();
  }
}

}  // namespace

Value::~Value() {
  // Scalars and empty containers return early, without building a work list.
  if (!hasChildren(*this)) return;
  std::vector<Value> work;
  detachChildren(*this, work);
  while (!work.empty()) {
    // Each value is moved out and stripped before it dies, so it is destroyed with no children
    // left and nesting depth never becomes call depth.
    Value v = std::move(work.back());
    work.pop_back();
    detachChildren(v, work);
  }
}

Value::Value(const Value& other) {
  // Each entry pairs a destination to fill with its source.
  std::vector<std::pair<Value*, const Value*>> work{{this, &other}};
  while (!work.empty()) {
    auto [dst, src] = work.back();
    work.pop_back();
    if (const Array* a = src->asArray()) {
      // The array is sized with nulls up front, so the element pointers on the work list stay
      // valid.
      dst->v_ = Array(a->size());
      Array& out = std::get<Array>(dst->v_);
      for (size_t i = 0; i < a->size(); ++i) work.emplace_back(&out[i], &(*a)[i]);
    } else if (const Object* o = src->asObject()) {
      dst->v_ = Object(o->sorted());
      Object& out = std::get<Object>(dst->v_);
      // All members are added before any pointer is taken, and the vector is not resized
      // afterwards, so the pointers pushed below stay valid.
      out.members_.reserve(o->size());
      for (const auto& m : *o) out.members_.emplace_back(m.first, Value());
      for (size_t i = 0; i < o->size(); ++i) {
        work.emplace_back(&out.members_[i].second, &o->members_[i].second);
      }
    } else {
      dst->v_ = src->v_;
    }
  }
}

Value& Value::operator=(const Value& other) {
  // The full copy is built before *this changes, so assigning from a value nested inside this one
  // still works.
  if (this != &other) *this = Value(other);
  return *this;
}

bool Value::asBool() const { return isBool() && boolValue(); }

double Value::asDouble() const {
  if (type() == Type::kDouble) return doubleValue();
  if (type() == Type::kInt) return static_cast<double>(intValue());
  return 0;
}

int64_t Value::asInt() const {
  if (type() == Type::kInt) return intValue();
  if (type() != Type::kDouble) return 0;
  // Example: 3.9 gives 3 and -3.9 gives -3. 2^63 itself is out of range and reads as 0, while
  // -2^63 fits.
  double d = std::trunc(doubleValue());
  if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return 0;
  return static_cast<int64_t>(d);
}

std::string_view Value::asString() const {
  if (!isString()) return {};
  return stringValue();
}

const Array* Value::asArray() const { return isArray() ? &arrayValue() : nullptr; }
const Object* Value::asObject() const { return isObject() ? &objectValue() : nullptr; }
Array* Value::asArray() { return isArray() ? &arrayValue() : nullptr; }
Object* Value::asObject() { return isObject() ? &objectValue() : nullptr; }

const Value* Value::get(std::string_view key) const {
  const Object* o = asObject();
  return o ? o->find(key) : nullptr;
}

const Value& Value::operator[](std::string_view key) const {
  const Value* v = get(key);
  return v ? *v : sharedNull();
}

const Value& Value::at(size_t index) const {
  const Array* a = asArray();
  if (!a || index >= a->size()) return sharedNull();
  return (*a)[index];
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    // An int and a double compare by numeric value, so 1 equals 1.0; NaN equals nothing.
    if (x->isNumber() && y->isNumber()) {
      if (x->asDouble() != y->asDouble()) return false;
      continue;
    }
    if (x->type() != y->type()) return false;
    if (const Array* ax = x->asArray()) {
      const Array& ay = y->arrayValue();
      if (ax->size() != ay.size()) return false;
      for (size_t i = 0; i < ax->size(); ++i) work.emplace_back(&(*ax)[i], &ay[i]);
    } else if (const Object* ox = x->asObject()) {
      const Object& oy = y->objectValue();
      if (ox->size() != oy.size()) return false;
      for (size_t i = 0; i < ox->size(); ++i) {
        // Members compare by position, so two objects match only when their keys appear in the
        // same stored order. Whether each is a map or a record is not compared.
        if (ox->members()[i].first != oy.members()[i].first) return false;
        work.emplace_back(&ox->members()[i].second, &oy.members()[i].second);
      }
    } else if (!(x->v_ == y->v_)) {
      return false;
    }
  }
  return true;
}

Object map(std::initializer_list<Object::Member> members) {
  Object o = Object::map();
  // Each pair goes through set, so a repeated key keeps the last value and the members end up
  // sorted.
  for (const auto& m : members) o.set(m.first, m.second);
  return o;
}

Object record(std::initializer_list<Object::Member> members) {
  Object o = Object::record();
  // New keys are appended in list order; a repeated key keeps its first position but takes the
  // last value.
  for (const auto& m : members) o.set(m.first, m.second);
  return o;
}

}  // namespace qt::json
