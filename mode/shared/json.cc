/*
 * Implements the JSON value model with its reader and writer. Strings are pooled or shared
 * immortal texts, arrays are copy-on-write blocks with a reference count and size, and objects are
 * reference-counted entry arrays sorted by key. Small blocks come from per-thread slab free lists,
 * and a container losing its last owner is taken apart by a per-thread loop, so deep nesting never
 * recurses. The reader parses with an explicit frame stack, gathers items on shared stacks and
 * then builds exact-size blocks; FieldDecoder reads an object straight into a caller's record
 * fields. The writer also walks values with an explicit stack.
 */
#include "mode/shared/json.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "mode/shared/ascii.h"
#include "mode/shared/asan.h"
#include "mode/shared/text.h"

namespace shared {

using json_internal::ArrayRep;

// Code below moves values and array blocks as raw bytes (memcpy, realloc), and RepBytes relies on
// the header being 8 bytes: RepBytes(n) is 8 + 16n.
static_assert(sizeof(Value) == 16, "a value is a tag and one word");
static_assert(sizeof(ArrayRep) == 8, "an array block has a two-word header");

namespace {

using Entry = Object::value_type;

// --- Small blocks ------------------------------------------------------------
//
// The blocks of small containers and texts come from slabs without a header
// per block: a document of many tiny containers then costs only their bytes.
// Freed blocks are kept by size for reuse. Each thread has its own lists;
// every slab stays linked from one global list, so none is ever lost.
// Under AddressSanitizer every block is its own allocation, so that a use
// after release is caught.

constexpr size_t kPoolMax = 512;
// 64 KiB per slab; its first 8 bytes hold the link in g_slabs, so 65528 bytes remain for cells.
constexpr size_t kSlab = size_t{64} << 10;

// free[k] heads a singly linked list of released cells of k*8 bytes, with the link stored in each
// cell's first word; next..end is the untouched tail of the current slab. Sizes 8..512 use lists
// 1..64.
struct Pool {
  void* free[kPoolMax / 8 + 1];
  char* next;
  char* end;
};
// Per thread: a cell released on another thread joins that thread's list, not the list of the
// thread that took it.
thread_local Pool t_pool{};
// Shared by every thread, hence the compare-exchange push below.
std::atomic<void*> g_slabs{nullptr};

// bytes: a multiple of 8, at most kPoolMax.
void* PoolGet(size_t bytes) {
#ifdef MODE_ASAN
  // Under MODE_ASAN the pool is bypassed and the code after this return is never reached.
  return ::operator new(bytes);
#endif
  Pool& p = t_pool;
  // Example: a 24-byte request uses free[3]; a reused cell is unlinked by reading the next pointer
  // it stores.
  void*& head = p.free[bytes / 8];
  if (head) {
    void* cell = head;
    head = *static_cast<void**>(cell);
    return cell;
  }
  // Any bytes left at the end of the old slab are abandoned when a new slab is taken.
  if (static_cast<size_t>(p.end - p.next) < bytes) {
    char* slab = static_cast<char*>(std::malloc(kSlab));
    if (!slab) throw std::bad_alloc();
    void* old = g_slabs.load(std::memory_order_relaxed);
    do {
      *reinterpret_cast<void**>(slab) = old;
    } while (!g_slabs.compare_exchange_weak(old, slab, std::memory_order_release, std::memory_order_relaxed));
    // Cells start after the link word; since every size is a multiple of 8, each cell stays 8-byte
    // aligned.
    p.next = slab + 8;
    p.end = slab + kSlab;
  }
  void* cell = p.next;
  p.next += bytes;
  return cell;
}

// The caller must pass the byte count the cell was taken with, since no header records it; a wrong
// size puts the cell on another list.
void PoolPut(void* cell, size_t bytes) noexcept {
#ifdef MODE_ASAN
  ::operator delete(cell);
  return;
#endif
  void*& head = t_pool.free[bytes / 8];
  *static_cast<void**>(cell) = head;
  head = cell;
}

// Texts live in pooled cells of sizeof(std::string); DeleteText is the only matching release.
std::string* NewText(std::string s) {
  return new (PoolGet(sizeof(std::string))) std::string(std::move(s));
}

void DeleteText(std::string* s) noexcept {
  s->~basic_string();
  PoolPut(s, sizeof(std::string));
}

// A parsed object with n entries behind its header lives in a pooled block.
size_t ObjectBytes(size_t n) { return sizeof(Object) + n * sizeof(Entry); }
// A parsed object is pooled only with at least one inline entry and a block of at most 512 bytes;
// NewSized and Graveyard::Free must both decide by this.
bool PooledObject(size_t n) { return n > 0 && ObjectBytes(n) <= kPoolMax; }

// Shared immortal texts for the shortest strings, which documents hold by
// the million in the worst case: the empty text, every ASCII byte and the
// replacement character.
const std::string* StaticText(std::string_view s) {
  // 130 entries: indices 0..127 hold each ASCII byte, 128 the empty text and 129 the replacement
  // character; the table is built once and never freed.
  static const std::string* const table = [] {
    std::string* t = new std::string[130];
    for (int c = 0; c < 128; ++c) t[c] = std::string(1, static_cast<char>(c));
    t[129] = "\xef\xbf\xbd";
    return t;
  }();
  if (s.empty()) return &table[128];
  // Bytes from 0x80 up are not complete UTF-8 on their own, so they get a text of their own.
  if (s.size() == 1 && static_cast<unsigned char>(s[0]) < 0x80) return &table[static_cast<unsigned char>(s[0])];
  if (s == "\xef\xbf\xbd") return &table[129];
  return nullptr;
}

// The flags sit in the high bits of refs, next to ArrayRep::kExact; kRefMask leaves only the owner
// count, which must stay below both flags.
constexpr uint32_t kPooled = 0x40000000u;  // the block is a pooled one of exactly size items
constexpr uint32_t kRefMask = ~(ArrayRep::kExact | kPooled);

uint32_t Refs(const ArrayRep* rep) { return rep->refs & kRefMask; }
size_t RepBytes(size_t n) { return sizeof(ArrayRep) + n * sizeof(Value); }

// A block that is not exact has a power-of-two capacity, so the capacity follows from the size:
// size 5 gives 8, and size 0 gives bit_ceil(0) = 1.
size_t Capacity(const ArrayRep* rep) {
  if (rep->refs & ArrayRep::kExact) return rep->size;
  return std::bit_ceil(static_cast<size_t>(rep->size));
}

// Grows or shrinks a block that came from malloc.
ArrayRep* ResizeRep(ArrayRep* rep, size_t cap) {
  // The size field is 32 bits, so more than 2^32-1 items is refused as bad_alloc.
  if (cap > 0xFFFFFFFFu) throw std::bad_alloc();
  // With rep null, realloc acts as malloc; NewRep relies on this.
  void* p = std::realloc(static_cast<void*>(rep), RepBytes(cap));
  if (!p) throw std::bad_alloc();
  return static_cast<ArrayRep*>(p);
}

ArrayRep* NewRep(size_t cap, bool exact) {
  ArrayRep* rep = ResizeRep(nullptr, cap);
  // A new block starts with one owner and no items.
  rep->refs = 1 | (exact ? ArrayRep::kExact : 0);
  rep->size = 0;
  return rep;
}

// A block for exactly n items (more to come only after a move).
ArrayRep* NewExactRep(size_t n) {
  // Example: 10 items need 8 + 160 = 168 bytes and come from the pool; 32 items need 520 bytes and
  // go to malloc.
  if (RepBytes(n) > kPoolMax) return NewRep(n, true);
  ArrayRep* rep = static_cast<ArrayRep*>(PoolGet(RepBytes(n)));
  rep->refs = 1 | ArrayRep::kExact | kPooled;
  rep->size = 0;
  return rep;
}

void FreeRep(ArrayRep* rep) noexcept {
  if (rep->refs & kPooled) {
    // A pooled block always holds exactly the items it was made for (pop_back unpools before
    // shrinking), so its size gives the byte count PoolGet took.
    PoolPut(rep, RepBytes(rep->size));
  } else {
    std::free(rep);
  }
}

// The same items in a malloc block with room for cap of them: a power of
// two, or exactly their number.
ArrayRep* Unpooled(ArrayRep* rep, size_t cap) {
  ArrayRep* fresh = NewRep(cap, false);
  // Keeps the owner count but drops kPooled; marked exact only when cap equals the item count, as
  // pop_back's Unpooled(rep, size) does.
  fresh->refs = (rep->refs & kRefMask) | (cap == rep->size ? ArrayRep::kExact : 0);
  fresh->size = rep->size;
  // The items now belong to fresh, so FreeRep below frees the old block without destroying them.
  std::memcpy(static_cast<void*>(fresh->items()), static_cast<void*>(rep->items()), rep->size * sizeof(Value));
  FreeRep(rep);
  return fresh;
}

}  // namespace

// --- Releasing without recursion --------------------------------------------
//
// A container whose last owner goes away is taken apart by one loop per
// thread, one element at a time: a container that dies meanwhile is put on
// top of the loop's stack rather than destroyed in place, and the loop goes
// on with it first. So nesting costs neither stack nor more memory than one
// entry per level.

namespace json_internal {

class Graveyard {
 public:
  // tagged: an ArrayRep*, or an Object* with the low bit set.
  static void Dispose(uintptr_t tagged) noexcept {
    // A loop already runs on this thread: queue the container on its stack instead of nesting
    // another loop.
    if (dying_) {
      try {
        dying_->push_back({tagged, 0});
        return;
      } catch (...) {
        // No memory for the stack: take this one apart here instead.
      }
      // Clearing dying_ makes the nested call start a stack of its own (or fall back to
      // DestroyAll); restoring it afterwards hands the outer loop's stack back.
      std::vector<Dying>* outer = dying_;
      dying_ = nullptr;
      Dispose(tagged);
      dying_ = outer;
      return;
    }
    // The outermost call owns the stack on its own frame, and dying_ points at it while the loop
    // runs.
    std::vector<Dying> dying;
    dying_ = &dying;
    try {
      dying.push_back({tagged, 0});
    } catch (...) {
      dying_ = nullptr;
      DestroyAll(tagged);
      return;
    }
    while (!dying.empty()) {
      // Copied before the increment because destroying an element may push onto dying and
      // reallocate it; next is advanced first so the entry resumes at the following element once
      // the pushed containers are done.
      const Dying top = dying.back();
      ++dying.back().next;
      // Destroying an element may push onto the stack.
      if (!DestroyElement(top.tagged, top.next)) {
        dying.pop_back();
        Free(top.tagged);
      }
    }
    // Marks that no loop runs on this thread, so the next release starts a new one.
    dying_ = nullptr;
  }

 private:
  struct Dying {
    uintptr_t tagged;
    size_t next;  // the next element to destroy
  };

  // Destroys element k; false when there is none.
  static bool DestroyElement(uintptr_t tagged, size_t k) noexcept {
    // The low bit tags an Object; array blocks come from 8-aligned pool cells or malloc, so their
    // low bit is free.
    if (tagged & 1) {
      Object* o = reinterpret_cast<Object*>(tagged & ~uintptr_t{1});
      if (k >= o->size_) return false;
      o->data_[k].~Entry();
      return true;
    }
    ArrayRep* rep = reinterpret_cast<ArrayRep*>(tagged);
    if (k >= rep->size) return false;
    rep->items()[k].~Value();
    return true;
  }

  // Frees a container whose elements are all destroyed.
  static void Free(uintptr_t tagged) noexcept {
    if (tagged & 1) {
      Object* o = reinterpret_cast<Object*>(tagged & ~uintptr_t{1});
      // The entries were already destroyed one by one; zeroing the size keeps ~Object from
      // destroying them again, while it still frees a separate entry array.
      o->size_ = 0;
      // Read before the destructor, because it decides whether the block goes back to the pool or
      // to operator delete.
      const uint32_t inline_cap = o->inline_cap_;
      o->~Object();
      if (PooledObject(inline_cap)) {
        PoolPut(o, ObjectBytes(inline_cap));
      } else {
        ::operator delete(static_cast<void*>(o));
      }
      return;
    }
    FreeRep(reinterpret_cast<ArrayRep*>(tagged));
  }

  // The fallback when no stack can be had: element destructors here may release nested containers
  // and so recurse.
  static void DestroyAll(uintptr_t tagged) noexcept {
    for (size_t k = 0; DestroyElement(tagged, k); ++k) {
    }
    Free(tagged);
  }

  static thread_local std::vector<Dying>* dying_;
};

thread_local std::vector<Graveyard::Dying>* Graveyard::dying_ = nullptr;

// Only the count bits are compared; the decrement leaves the flag bits above them untouched.
void ReleaseArray(ArrayRep* rep) noexcept {
  if (Refs(rep) > 1) {
    --rep->refs;
    return;
  }
  Graveyard::Dispose(reinterpret_cast<uintptr_t>(rep));
}

// Objects keep a plain counter with no flag bits.
void ReleaseObject(Object* obj) noexcept {
  if (--obj->refs_ > 0) return;
  Graveyard::Dispose(reinterpret_cast<uintptr_t>(obj) | 1);
}

}  // namespace json_internal

// --- ObjectPtr and Object ---------------------------------------------------

ObjectPtr::ObjectPtr(const ObjectPtr& o) noexcept : p_(o.p_) {
  if (p_) ++p_->refs_;
}
ObjectPtr& ObjectPtr::operator=(const ObjectPtr& o) noexcept {
  // Copy and swap: the old object is released by the temporary after the new one is held, so
  // self-assignment only adds and drops a reference.
  ObjectPtr(o).swap(*this);
  return *this;
}
ObjectPtr& ObjectPtr::operator=(ObjectPtr&& o) noexcept {
  ObjectPtr(std::move(o)).swap(*this);
  return *this;
}
ObjectPtr::~ObjectPtr() {
  if (p_) json_internal::ReleaseObject(p_);
}
// Counts owners of the object, 0 for a null pointer.
long ObjectPtr::use_count() const { return p_ ? static_cast<long>(p_->refs_) : 0; }

ObjectPtr NewObject() {
  // The block holds the header only, with no entries behind it; entries arrive through Grow on
  // first insert.
  Object* o = new (::operator new(sizeof(Object))) Object();
  o->refs_ = 1;
  return ObjectPtr(o, ObjectPtr::Adopt{});
}

// The copy gets a heap array of exactly size_ entries, so it has no inline storage whatever the
// source had.
Object::Object(const Object& o) {
  if (o.size_ == 0) return;
  data_ = static_cast<value_type*>(::operator new(o.size_ * sizeof(value_type)));
  cap_ = o.size_;
  for (; size_ < o.size_; ++size_) new (data_ + size_) value_type(o.data_[size_]);
}

// The copy is taken first so that o may be an object reachable from this one; appending at size_
// keeps sorted order because o's entries are sorted.
Object& Object::operator=(const Object& o) {
  if (this == &o) return *this;
  Object copy(o);
  clear();
  for (const value_type& e : copy) Insert(size_, e.first, e.second);
  return *this;
}

Object::~Object() {
  for (uint32_t k = 0; k < size_; ++k) data_[k].~value_type();
  // Inline entries share the header's block and are freed with it, not here.
  if (data_ && !(inline_cap_ > 0 && data_ == InlineEntries())) ::operator delete(static_cast<void*>(data_));
}

// A key above the last one goes to the end without a search, so sorted appends cost O(1). pos is
// always set to the key's place or insertion point: with keys a,c, key b gives pos 1 and false.
bool Object::Locate(std::string_view key, size_t& pos) const {
  if (size_ == 0 || std::string_view(data_[size_ - 1].first) < key) {
    pos = size_;
    return false;
  }
  const value_type* it = std::lower_bound(
      data_, data_ + size_, key, [](const value_type& e, std::string_view k) { return std::string_view(e.first) < k; });
  pos = static_cast<size_t>(it - data_);
  return pos < size_ && it->first == key;
}

void Object::Grow() {
  // Doubles the capacity, starting at 4, and always moves the entries to a heap array; any inline
  // room is left unused afterwards.
  const size_t cap = std::max<size_t>(4, size_t{cap_} * 2);
  if (cap > 0xFFFFFFFFu) throw std::bad_alloc();
  value_type* fresh = static_cast<value_type*>(::operator new(cap * sizeof(value_type)));
  for (uint32_t k = 0; k < size_; ++k) {
    new (fresh + k) value_type(std::move(data_[k]));
    data_[k].~value_type();
  }
  if (data_ && !(inline_cap_ > 0 && data_ == InlineEntries())) ::operator delete(static_cast<void*>(data_));
  data_ = fresh;
  cap_ = static_cast<uint32_t>(cap);
}

// pos must come from Locate. The entry is built at the end and rotated into place: with [a,c],
// inserting b at 1 gives [a,c,b] and then [a,b,c].
Object::iterator Object::Insert(size_t pos, std::string key, Value v) {
  if (size_ == cap_) Grow();
  new (data_ + size_) value_type(std::move(key), std::move(v));
  ++size_;
  std::rotate(data_ + pos, data_ + size_ - 1, data_ + size_);
  return data_ + pos;
}

Object::iterator Object::find(std::string_view key) {
  size_t pos;
  return Locate(key, pos) ? data_ + pos : end();
}
Object::const_iterator Object::find(std::string_view key) const {
  size_t pos;
  return Locate(key, pos) ? data_ + pos : end();
}

Value& Object::at(std::string_view key) {
  iterator it = find(key);
  if (it == end()) throw std::out_of_range("object has no member " + std::string(key));
  return it->second;
}
const Value& Object::at(std::string_view key) const {
  const_iterator it = find(key);
  if (it == end()) throw std::out_of_range("object has no member " + std::string(key));
  return it->second;
}

// A missing key is inserted with a null value, so a read through this operator can grow the
// object.
Value& Object::operator[](std::string_view key) {
  size_t pos;
  if (Locate(key, pos)) return data_[pos].second;
  return Insert(pos, std::string(key), Value())->second;
}

// A present key keeps its value, and the new entry is dropped.
std::pair<Object::iterator, bool> Object::insert(value_type entry) {
  size_t pos;
  if (Locate(entry.first, pos)) return {data_ + pos, false};
  return {Insert(pos, std::move(entry.first), std::move(entry.second)), true};
}

size_t Object::erase(std::string_view key) {
  size_t pos;
  if (!Locate(key, pos)) return 0;
  erase(data_ + pos);
  return 1;
}

// Shifts the tail left over the erased entry, then destroys the moved-from last entry; entries
// after pos move down one.
Object::iterator Object::erase(const_iterator it) {
  const size_t pos = static_cast<size_t>(it - data_);
  std::move(data_ + pos + 1, data_ + size_, data_ + pos);
  data_[size_ - 1].~value_type();
  --size_;
  return data_ + pos;
}

// Keeps the storage for reuse.
void Object::clear() {
  for (uint32_t k = 0; k < size_; ++k) data_[k].~value_type();
  size_ = 0;
}

// --- Array ------------------------------------------------------------------

Array::Array(std::initializer_list<Value> items) {
  // An empty array has no block at all, and size() must treat a null rep_ as 0.
  if (items.size() == 0) return;
  rep_ = NewExactRep(items.size());
  for (const Value& v : items) {
    new (rep_->items() + rep_->size) Value(v);
    ++rep_->size;
  }
}

Array::Array(const std::vector<Value>& items) {
  if (items.empty()) return;
  rep_ = NewExactRep(items.size());
  for (const Value& v : items) {
    new (rep_->items() + rep_->size) Value(v);
    ++rep_->size;
  }
}

// Copies share the block by reference count; Unshare copies it before any write.
Array::Array(const Array& o) noexcept : rep_(o.rep_) {
  if (rep_) ++rep_->refs;
}

Array& Array::operator=(const Array& o) noexcept {
  Array(o).swap(*this);
  return *this;
}

Array& Array::operator=(Array&& o) noexcept {
  Array(std::move(o)).swap(*this);
  return *this;
}

// Returns writable items with room for extra more. With no block, a power-of-two block is made. A
// shared block is copied privately, dropping one reference. A sole owner short of room grows: for
// example, a pooled exact block of 3 items pushed once becomes a malloc block of capacity
// bit_ceil(4) = 4.
Value* Array::Unshare(size_t extra) {
  const size_t n = size();
  const size_t need = n + extra;
  if (!rep_) {
    if (need == 0) return nullptr;
    rep_ = NewRep(std::bit_ceil(need), false);
    return rep_->items();
  }
  if (Refs(rep_) > 1) {
    // max(need, 1) keeps an unshare of an empty shared block from asking for zero room.
    ArrayRep* fresh = NewRep(std::bit_ceil(std::max<size_t>(need, 1)), false);
    const Value* from = rep_->items();
    // The items are copied, not moved, because other owners still use the old block.
    for (; fresh->size < n; ++fresh->size) new (fresh->items() + fresh->size) Value(from[fresh->size]);
    json_internal::ReleaseArray(rep_);
    rep_ = fresh;
  } else if (need > Capacity(rep_)) {
    // Values are relocatable words, so the block may move as raw bytes.
    if (rep_->refs & kPooled) {
      rep_ = Unpooled(rep_, std::bit_ceil(need));
    } else {
      rep_ = ResizeRep(rep_, std::bit_ceil(need));
      // The new capacity is a power of two that Capacity can derive from the size, so kExact is
      // dropped.
      rep_->refs &= ~ArrayRep::kExact;
    }
  }
  return rep_->items();
}

const Value& Array::at(size_t i) const {
  if (i >= size()) throw std::out_of_range("array index out of range");
  return begin()[i];
}

void Array::push_back(const Value& v) { push_back(Value(v)); }

void Array::push_back(Value&& v) {
  Value item(std::move(v));  // v may be one of this array's own elements
  Value* items = Unshare(1);
  // Unshare may have replaced rep_, so the size is read after it.
  new (items + rep_->size) Value(std::move(item));
  ++rep_->size;
}

void Array::pop_back() {
  Unshare(0);
  // A pooled block holds exactly its items: move out before shrinking.
  if (rep_->refs & kPooled) rep_ = Unpooled(rep_, rep_->size);
  Value* items = rep_->items();
  items[rep_->size - 1].~Value();
  --rep_->size;
}

// The offset is taken before push_back, which may move or replace the block; the new item is
// appended and rotated into place.
Value* Array::insert(const Value* pos, Value v) {
  const size_t at = static_cast<size_t>(pos - begin());
  push_back(std::move(v));
  Value* items = rep_->items();
  std::rotate(items + at, items + rep_->size - 1, items + rep_->size);
  return items + at;
}

Value* Array::erase(const Value* pos) {
  // The offset is taken through the const begin before Unshare, which may replace the block.
  const size_t at = static_cast<size_t>(pos - static_cast<const Array*>(this)->begin());
  Value* items = Unshare(0);
  std::move(items + at + 1, items + rep_->size, items + at);
  // The value moved out of the last slot is destroyed here, and a pooled block is unpooled.
  pop_back();
  return rep_->items() + at;
}

void Array::clear() {
  // Swapping with an empty array releases this one's reference, leaving no block.
  Array().swap(*this);
}

// --- Value ------------------------------------------------------------------

Value::Value(std::string s) : kind_(Kind::kString) {
  // Shared immortal texts are marked static_, so copying or releasing them allocates and frees
  // nothing.
  if (const std::string* t = StaticText(s)) {
    u_.s = const_cast<std::string*>(t);
    static_ = true;
  } else {
    u_.s = NewText(std::move(s));
  }
}

Value::Value(std::string_view s) : kind_(Kind::kString) {
  if (const std::string* t = StaticText(s)) {
    u_.s = const_cast<std::string*>(t);
    static_ = true;
  } else {
    u_.s = NewText(std::string(s));
  }
}

Value::Value(const TextMap& m) {
  // Entries are added in the map's iteration order; per the comment on emplace, that order lets
  // each one be appended.
  u_.i = 0;
  ObjectPtr o = NewObject();
  for (const auto& [k, v] : m) o->emplace(k, Value(v));  // in key order: appended
  kind_ = Kind::kObject;
  new (&u_.o) ObjectPtr(std::move(o));
}

Value::Value(Record r) : kind_(Kind::kRecord) { u_.r = new Record(std::move(r)); }

Value::Value(const Value& o) { CopyFrom(o); }

// Non-static strings and records are deep-copied; arrays and objects share their block by
// reference count; the other kinds copy their word.
void Value::CopyFrom(const Value& o) {
  u_.i = 0;
  switch (o.kind_) {
    case Kind::kString:
      if (o.static_) {
        u_.s = o.u_.s;
        static_ = true;
      } else {
        u_.s = NewText(*o.u_.s);
      }
      break;
    case Kind::kArray: new (&u_.a) Array(o.u_.a); break;
    case Kind::kObject: new (&u_.o) ObjectPtr(o.as_object()); break;
    case Kind::kRecord: u_.r = new Record(*o.u_.r); break;
    default: u_.i = o.u_.i;
  }
  kind_ = o.kind_;
}

// Copying first means a throwing copy leaves this value as it was.
Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    Value old(std::move(*this));  // released after o is taken: o may live inside it
    kind_ = o.kind_;
    static_ = o.static_;
    u_.i = o.u_.i;
    o.kind_ = Kind::kNull;
    o.static_ = false;
    o.u_.i = 0;
  }
  return *this;
}

// Frees what the value owns, but kind_ is left unchanged for the caller to reset.
void Value::Release() noexcept {
  switch (kind_) {
    case Kind::kString:
      if (!static_) DeleteText(u_.s);
      break;
    case Kind::kArray: u_.a.~Array(); break;
    case Kind::kObject: u_.o.~ObjectPtr(); break;
    // Programs build records, shallow ones; their members release themselves.
    case Kind::kRecord: delete u_.r; break;
    default: break;
  }
}

// Gives an object value with no storage yet, as EmptyObject makes, a fresh empty object.
void Value::Materialize() const { u_.o = NewObject(); }

void Value::ThrowKind() { throw std::bad_variant_access(); }

// --- Building values from the reader ----------------------------------------

namespace json_internal {

class Builder {
 public:
  // An object read as {}: its storage comes on first use.
  static Value EmptyObject() {
    // A null ObjectPtr stands for {}, so each empty object read costs no allocation.
    Value v;
    v.kind_ = Value::Kind::kObject;
    new (&v.u_.o) ObjectPtr();
    return v;
  }

  static Value FromRep(ArrayRep* rep) {
    Value v;
    v.kind_ = Value::Kind::kArray;
    new (&v.u_.a) Array();
    v.u_.a.rep_ = rep;
    return v;
  }

  static Value FromObject(Object* o) {
    Value v;
    v.kind_ = Value::Kind::kObject;
    new (&v.u_.o) ObjectPtr(o, ObjectPtr::Adopt{});
    return v;
  }

  // The object of a value read as an object, null for {} (no storage yet).
  static const Object* Peek(const Value& v) { return v.u_.o.get(); }

  // {} has no storage, so taking it yields a fresh empty object.
  static ObjectPtr TakeObject(Value& v) {
    if (!v.u_.o) return NewObject();
    return std::move(v.u_.o);
  }
  static Array TakeArray(Value& v) { return std::move(v.u_.a); }

  // A new object with room for n entries right behind its header.
  static Object* NewSized(size_t n) {
    // The entries sit right behind the header in the same block; n = 0 leaves data_ null. Example:
    // pooled when sizeof(Object) + n * sizeof(Entry) is at most 512.
    void* mem = PooledObject(n) ? PoolGet(ObjectBytes(n)) : ::operator new(ObjectBytes(n));
    Object* o = new (mem) Object();
    o->refs_ = 1;
    o->inline_cap_ = o->cap_ = static_cast<uint32_t>(n);
    o->data_ = n ? o->InlineEntries() : nullptr;
    return o;
  }
  // The caller guarantees capacity and sorted, distinct keys; nothing is checked here.
  static void Append(Object* o, std::string key, Value v) {
    new (o->data_ + o->size_) Entry(std::move(key), std::move(v));
    ++o->size_;
  }

  // Two sorted objects as one, entries of b winning; both are emptied.
  static ObjectPtr Merge(Object& a, Object& b) {
    // The first pass only counts, so the result is allocated at its exact size. Example: a = {x,y}
    // and b = {y,z} give x from a, y from b (a's y skipped) and z, so n = 3.
    size_t n = 0;
    for (size_t i = 0, j = 0; i < a.size_ || j < b.size_; ++n) {
      if (j == b.size_ || (i < a.size_ && a.data_[i].first < b.data_[j].first)) {
        ++i;
      } else {
        if (i < a.size_ && a.data_[i].first == b.data_[j].first) ++i;
        ++j;
      }
    }
    Object* o = NewSized(n);
    ObjectPtr out(o, ObjectPtr::Adopt{});
    for (size_t i = 0, j = 0; i < a.size_ || j < b.size_;) {
      if (j == b.size_ || (i < a.size_ && a.data_[i].first < b.data_[j].first)) {
        Append(o, std::move(a.data_[i].first), std::move(a.data_[i].second));
        ++i;
      } else {
        if (i < a.size_ && a.data_[i].first == b.data_[j].first) ++i;
        Append(o, std::move(b.data_[j].first), std::move(b.data_[j].second));
        ++j;
      }
    }
    // Clearing destroys the moved-from entries left in both inputs.
    a.clear();
    b.clear();
    return out;
  }

  // Lays the objects over target in order, later ones winning per key.
  // Merging pairs level by level keeps the work at n log k for k objects.
  static void MergeInto(Object& target, std::vector<ObjectPtr>& layers) {
    // The target's own entries become the first and weakest layer.
    std::vector<ObjectPtr> level;
    level.reserve(layers.size() + 1);
    if (target.size_ > 0) {
      Object* first = NewSized(target.size_);
      level.push_back(ObjectPtr(first, ObjectPtr::Adopt{}));
      for (Entry& e : target) Append(first, std::move(e.first), std::move(e.second));
      target.clear();
    }
    for (ObjectPtr& p : layers) level.push_back(std::move(p));
    layers.clear();
    while (level.size() > 1) {
      std::vector<ObjectPtr> next;
      next.reserve(level.size() / 2 + 1);
      // Neighbours merge with the later one winning, and an odd last layer waits for the next
      // level: 5 layers become 3, then 2, then 1.
      for (size_t k = 0; k + 1 < level.size(); k += 2) next.push_back(Merge(*level[k], *level[k + 1]));
      if (level.size() % 2) next.push_back(std::move(level.back()));
      level.swap(next);
    }
    if (level.empty()) return;
    Object& src = *level[0];
    // The target's old separate array is freed; the result is moved into a fresh heap array of
    // exact size, leaving any inline room unused.
    if (target.data_ && !(target.inline_cap_ > 0 && target.data_ == target.InlineEntries())) {
      ::operator delete(static_cast<void*>(target.data_));
    }
    target.data_ = nullptr;
    target.cap_ = 0;
    if (src.size_ == 0) return;
    target.data_ = static_cast<Entry*>(::operator new(src.size_ * sizeof(Entry)));
    target.cap_ = src.size_;
    for (Entry& e : src) Append(&target, std::move(e.first), std::move(e.second));
    src.clear();
  }
};

}  // namespace json_internal

using json_internal::Builder;

namespace {

// Deeper nesting than this is refused.
constexpr int kMaxDepth = 10000;

// Arrays up to this many elements are gathered on the reader's shared stack
// and then copied into a block of their exact size; longer ones move to a
// block of their own that grows in place, so no long array is held twice.
constexpr size_t kSpillAt = 4096;

// A byte as syntax errors quote it: 'x', '\n', '\x01', or the character
// with that code point for bytes from 0x80 up.
std::string QuoteChar(unsigned char c) {
  // Quote characters are handled first because the result is wrapped in single quotes.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string body;
  switch (c) {
    case '\a': body = "\\a"; break;
    case '\b': body = "\\b"; break;
    case '\f': body = "\\f"; break;
    case '\n': body = "\\n"; break;
    case '\r': body = "\\r"; break;
    case '\t': body = "\\t"; break;
    case '\v': body = "\\v"; break;
    case '\\': body = "\\\\"; break;
    default: {
      static const char kHex[] = "0123456789abcdef";
      // Control bytes and DEL get a \x escape: byte 1 gives '\x01'.
      if (c < 0x20 || c == 0x7F) {
        body = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      } else if (c < 0x80) {
        body = std::string(1, static_cast<char>(c));
      } else if (c < 0xA1 || c == 0xAD) {
        body = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      } else {
        AppendRune(body, c);
      }
    }
  }
  return "'" + body + "'";
}

bool IsWS(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The kind of the value that starts with c, as type errors name it.
const char* KindWord(char c) {
  switch (c) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    // Any other starting character, a minus sign or digit included, names a number.
    default: return "number";
  }
}

// A number literal as a double; a literal beyond the double range fails.
Result<double> NumberValue(std::string_view lit) {
  double d = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  // from_chars flags both overflow and underflow as out of range. strtod then tells them apart:
  // 1e400 becomes infinity and fails, while 1e-400 reads as zero or a tiny value.
  if (r.ec == std::errc::result_out_of_range) {
    const std::string s(lit);
    d = std::strtod(s.c_str(), nullptr);  // underflow reads as zero
    if (std::isinf(d)) return Error("json: cannot unmarshal number " + s + " into value of type float64");
  }
  return d;
}

// A growable block of relocatable items (values, members): it grows with
// realloc, which moves a large block by remapping rather than copying.
template <class T>
class Stack {
 public:
  // The items must be relocatable, since growth moves them as raw bytes.
  Stack() = default;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  // Destroys the items still held before freeing the block.
  ~Stack() {
    Truncate(0);
    std::free(static_cast<void*>(p_));
  }
  size_t size() const { return n_; }
  T* data() { return p_; }
  T& back() { return p_[n_ - 1]; }
  void Push(T&& v) {
    if (n_ == cap_) {
      // Capacity runs 64, 128, 256 and so on.
      const size_t cap = cap_ ? cap_ * 2 : 64;
      void* p = std::realloc(static_cast<void*>(p_), cap * sizeof(T));
      if (!p) throw std::bad_alloc();
      p_ = static_cast<T*>(p);
      cap_ = cap;
    }
    new (p_ + n_) T(std::move(v));
    ++n_;
  }
  // Drops the items from n on; they were moved away as raw bytes.
  void Forget(size_t n) { n_ = n; }
  void Truncate(size_t n) {
    while (n_ > n) p_[--n_].~T();
  }

 private:
  T* p_ = nullptr;
  size_t n_ = 0, cap_ = 0;
};

// One member of an open object: its unescaped key in the reader's key
// buffer, its place in the input, and its value.
struct Member {
  // An offset, not a pointer, because keys_ may reallocate while later keys are appended.
  size_t key_at;
  uint32_t key_len;
  // The member's index within its object, so a sort keeps equal keys in input order.
  uint32_t order;
  Value value;
};

struct Frame {
  bool object;
  // An index into values_ for arrays or members_ for objects.
  size_t base;      // first item of this container on its stack
  size_t key_base;  // key buffer length when the object opened
  // Set only after an array reaches kSpillAt items; from then on its items go here and not to
  // values_.
  ArrayRep* own = nullptr;  // a long array's own block
  size_t own_cap = 0;
};

struct FieldDecoder;

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // After an early failure, frames may still hold long arrays' own blocks; wrapping each in a
  // temporary value releases it with the elements already in it.
  ~Reader() {
    for (Frame& f : frames_) {
      if (f.own) Builder::FromRep(f.own);  // released with its elements
    }
  }

  Result<Value> Document() {
    Value v;
    SkipWS();
    if (ParseAny(&v, 0) && End()) {
      // A syntax error outranks a noted fault of range, which is reported only when the whole text
      // parsed.
      if (sem_) return Error(*sem_);
      return v;
    }
    return Error(err_);
  }

  Result<ObjectPtr> ObjectDocument() {
    SkipWS();
    // Fail("") at the end of input gives "unexpected end of JSON input".
    if (AtEnd()) return Fail(""), Error(err_);
    const char c = s_[i_];
    Value v;
    // Only an object is built; any other top-level value is just checked, so a syntax error in it
    // is reported before the kind error.
    if (!ParseAny(c == '{' ? &v : nullptr, 0) || !End()) return Error(err_);
    // A top-level null reads as an empty object.
    if (c == 'n') return NewObject();
    if (c != '{') return Error(std::string("json: cannot unmarshal ") + KindWord(c) + " into value of type object");
    if (sem_) return Error(*sem_);
    return Builder::TakeObject(v);
  }

  Status Fields(std::string_view record, const std::vector<json_internal::Field>& fields);

 private:
  friend struct FieldDecoder;

  std::string Invalid(const char* context) const {
    if (i_ >= s_.size()) return "unexpected end of JSON input";
    // Example: at byte 'x' with context "after object key", the text is "invalid character 'x'
    // after object key".
    return "invalid character " + QuoteChar(static_cast<unsigned char>(s_[i_])) + " " + context;
  }
  bool Fail(const char* context) {
    err_ = Invalid(context);
    return false;
  }
  // A fault of types or range: reported only when the syntax is sound.
  void Note(std::string message) {
    // Only the first fault is kept.
    if (!sem_) sem_ = std::move(message);
  }
  void SkipWS() {
    while (i_ < s_.size() && IsWS(s_[i_])) ++i_;
  }
  bool AtEnd() const { return i_ >= s_.size(); }
  bool End() {
    SkipWS();
    if (i_ < s_.size()) return Fail("after top-level value");
    return true;
  }

  bool Literal(std::string_view word, const char* context) {
    for (size_t k = 0; k < word.size(); ++k, ++i_) {
      if (AtEnd()) return Fail("");
      if (s_[i_] != word[k]) {
        std::string ctx(context);
        // The context's single % becomes the expected letter: reading "nux" as null fails at 'x'
        // with "invalid character 'x' in literal null (expecting 'l')".
        ctx[ctx.find('%')] = word[k];
        return Fail(ctx.c_str());
      }
    }
    return true;
  }

  bool ParseNumber() {
    // The caller has already seen a minus sign or a digit here.
    if (s_[i_] == '-') {
      ++i_;
      if (AtEnd()) return Fail("");
      if (!ascii::IsDigit(s_[i_])) return Fail("in numeric literal");
    }
    // A leading zero takes no more digits, so "01" stops after the 0 and the 1 later fails as a
    // character after the value.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (!AtEnd() && ascii::IsDigit(s_[i_])) ++i_;
    }
    if (!AtEnd() && s_[i_] == '.') {
      ++i_;
      if (AtEnd()) return Fail("");
      if (!ascii::IsDigit(s_[i_])) return Fail("after decimal point in numeric literal");
      while (!AtEnd() && ascii::IsDigit(s_[i_])) ++i_;
    }
    if (!AtEnd() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!AtEnd() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (AtEnd()) return Fail("");
      if (!ascii::IsDigit(s_[i_])) return Fail("in exponent of numeric literal");
      while (!AtEnd() && ascii::IsDigit(s_[i_])) ++i_;
    }
    return true;
  }

  // Checks the string literal at s_[i_] == '"' and, when out is given,
  // appends its unescaped text.
  bool ParseString(std::string* out) {
    ++i_;
    const size_t start = i_;
    bool plain = true;  // no escapes
    while (true) {
      if (AtEnd()) return Fail("");
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c < 0x20) return Fail("in string literal");
      if (c == '\\') {
        plain = false;
        ++i_;
        if (AtEnd()) return Fail("");
        const char e = s_[i_];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            ++i_;
            if (AtEnd()) return Fail("");
            // The four hex digits are only checked here; surrogates are paired later in Unquote.
            if (ascii::HexValue(s_[i_]) < 0) return Fail("in \\u hexadecimal character escape");
          }
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
                   e != 't') {
          return Fail("in string escape code");
        }
      }
      ++i_;
    }
    if (out) Unquote(s_.substr(start, i_ - start), plain, *out);
    ++i_;  // closing quote
    return true;
  }

  static int GetU4(std::string_view s, size_t at) {
    if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
    int r = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      const int h = ascii::HexValue(s[k]);
      if (h < 0) return -1;
      r = r * 16 + h;
    }
    return r;
  }

  // Appends the unescaped text of a checked string literal's body.
  static void Unquote(std::string_view s, bool plain, std::string& out) {
    // The unescaped text is never longer than the body (a 6-byte escape yields at most 3 UTF-8
    // bytes), so one reservation is enough.
    out.reserve(out.size() + s.size());
    size_t r = 0;
    while (r < s.size()) {
      const char c = s[r];
      if (c == '\\' && !plain) {
        const char e = s[r + 1];
        switch (e) {
          case 'b': out.push_back('\b'); r += 2; continue;
          case 'f': out.push_back('\f'); r += 2; continue;
          case 'n': out.push_back('\n'); r += 2; continue;
          case 'r': out.push_back('\r'); r += 2; continue;
          case 't': out.push_back('\t'); r += 2; continue;
          case 'u': {
            char32_t rr = static_cast<char32_t>(GetU4(s, r));
            r += 6;
            if (rr >= 0xD800 && rr <= 0xDFFF) {
              const int lo = GetU4(s, r);
              if (rr < 0xDC00 && lo >= 0xDC00 && lo <= 0xDFFF) {
                rr = 0x10000 + ((rr - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                r += 6;
              } else {
                rr = kReplacementRune;
              }
            }
            AppendRune(out, rr);
            continue;
          }
          default: out.push_back(e); r += 2; continue;  // " \ /
        }
      }
      if (static_cast<unsigned char>(c) < 0x80) {
        // A run of ASCII goes in one append.
        size_t e = r + 1;
        while (e < s.size() && static_cast<unsigned char>(s[e]) < 0x80 && (plain || s[e] != '\\')) ++e;
        out.append(s.substr(r, e - r));
        r = e;
        continue;
      }
      const DecodedRune d = DecodeRune(s.substr(r));
      // An invalid UTF-8 byte becomes U+FFFD one byte at a time; valid sequences are copied
      // unchanged.
      if (d.rune == kReplacementRune && d.size == 1) {
        AppendRune(out, kReplacementRune);
      } else {
        out.append(s.substr(r, d.size));
      }
      r += d.size;
    }
  }

  // Reads one value at s_[i_] (white space before it already skipped).
  // With out, the value is built into *out; without, it is only checked.
  // depth: the number of containers around it. No recursion: the open
  // containers are frames on a stack.
  bool ParseAny(Value* out, int depth);

  void Emit(Value* out, Value&& v);
  Value CloseArray(Frame& f);
  Value CloseObject(Frame& f);

  std::string_view s_;
  size_t i_ = 0;
  std::string err_;
  std::optional<std::string> sem_;
  std::vector<Frame> frames_;
  Stack<Value> values_;
  Stack<Member> members_;
  std::string keys_;
};

// Top level: the value goes to *out. In an object: it becomes the value of the member pushed for
// the key just read. In a long array: it goes to the array's own block, doubled when full.
// Otherwise: it goes onto values_.
void Reader::Emit(Value* out, Value&& v) {
  if (frames_.empty()) {
    *out = std::move(v);
    return;
  }
  Frame& f = frames_.back();
  if (f.object) {
    members_.back().value = std::move(v);
    return;
  }
  if (f.own) {
    if (f.own->size == f.own_cap) {
      f.own_cap *= 2;
      f.own = ResizeRep(f.own, f.own_cap);
    }
    new (f.own->items() + f.own->size) Value(std::move(v));
    ++f.own->size;
    return;
  }
  values_.Push(std::move(v));
  const size_t n = values_.size() - f.base;
  // At 4096 items, the array's items move as raw bytes into a block with room for 8192, and
  // values_ forgets them without destroying them.
  if (n >= kSpillAt) {
    f.own_cap = 2 * n;
    f.own = NewRep(f.own_cap, false);
    std::memcpy(static_cast<void*>(f.own->items()), static_cast<void*>(values_.data() + f.base), n * sizeof(Value));
    f.own->size = static_cast<uint32_t>(n);
    values_.Forget(f.base);
  }
}

Value Reader::CloseArray(Frame& f) {
  if (f.own) {
    ArrayRep* rep = ResizeRep(f.own, f.own->size);  // shrinks in place
    f.own = nullptr;
    // The block now holds exactly its items, so Capacity reports the size until the next growth.
    rep->refs |= ArrayRep::kExact;
    return Builder::FromRep(rep);
  }
  const size_t n = values_.size() - f.base;
  // A short array's items are copied into an exact block, pooled when small, then dropped from
  // values_ without destroying them.
  ArrayRep* rep = NewExactRep(n);
  std::memcpy(static_cast<void*>(rep->items()), static_cast<void*>(values_.data() + f.base), n * sizeof(Value));
  rep->size = static_cast<uint32_t>(n);
  values_.Forget(f.base);
  return Builder::FromRep(rep);
}

Value Reader::CloseObject(Frame& f) {
  Member* m = members_.data() + f.base;
  const size_t n = members_.size() - f.base;
  const char* keys = keys_.data();
  auto key = [keys](const Member& x) { return std::string_view(keys + x.key_at, x.key_len); };
  bool sorted = true;
  // Strictly increasing keys, the common case, skip the sort; any equal pair makes sorted false
  // and forces it.
  for (size_t k = 1; k < n && sorted; ++k) sorted = key(m[k - 1]) < key(m[k]);
  if (!sorted) {
    // Equal keys end up in input order; the last of each run wins.
    std::sort(m, m + n, [&key](const Member& a, const Member& b) {
      const int c = key(a).compare(key(b));
      return c != 0 ? c < 0 : a.order < b.order;
    });
  }
  // Only the last member of each run of equal keys is kept. Example: keys b, a, b sort to a(1),
  // b(0), b(2), so unique is 2, keeping a and the second b.
  size_t unique = 0;
  for (size_t k = 0; k < n; ++k) {
    if (k + 1 == n || key(m[k]) != key(m[k + 1])) ++unique;
  }
  Object* o = Builder::NewSized(unique);
  Value v = Builder::FromObject(o);
  for (size_t k = 0; k < n; ++k) {
    if (k + 1 == n || key(m[k]) != key(m[k + 1])) Builder::Append(o, std::string(key(m[k])), std::move(m[k].value));
  }
  // Destroys the moved-from members and drops this object's keys, leaving the outer objects' keys
  // in place.
  members_.Truncate(f.base);
  keys_.resize(f.key_base);
  return v;
}

bool Reader::ParseAny(Value* out, int depth) {
  const bool build = out != nullptr;
  // Frames below bottom are not this call's; it returns once every frame it opened has closed.
  const size_t bottom = frames_.size();
  // Reused for every string value to keep its buffer.
  std::string text;
value:
  if (AtEnd()) return Fail("");
  {
    const char c = s_[i_];
    Value v;
    switch (c) {
      case '[':
      case '{': {
        // Counts the containers around this one plus itself: at depth 0, 10000 nested containers
        // pass and the 10001st fails.
        if (depth + static_cast<int>(frames_.size() - bottom) + 1 > kMaxDepth) return Fail("exceeded max depth");
        const bool object = c == '{';
        ++i_;
        SkipWS();
        if (!AtEnd() && s_[i_] == (object ? '}' : ']')) {
          ++i_;
          // An empty container needs no frame and finishes like a scalar.
          if (build) v = object ? Builder::EmptyObject() : Value(Array());
          break;
        }
        // The frame records where this container's items and keys begin on the shared stacks.
        frames_.push_back(Frame{object, object ? members_.size() : values_.size(), keys_.size()});
        if (object) goto key;
        goto value;
      }
      case '"':
        if (!build) {
          if (!ParseString(nullptr)) return false;
          break;
        }
        text.clear();
        if (!ParseString(&text)) return false;
        v = Value(std::move(text));
        break;
      case 't':
        if (!Literal("true", "in literal true (expecting '%')")) return false;
        if (build) v = Value(true);
        break;
      case 'f':
        if (!Literal("false", "in literal false (expecting '%')")) return false;
        if (build) v = Value(false);
        break;
      case 'n':
        // Null needs nothing built: v already holds null.
        if (!Literal("null", "in literal null (expecting '%')")) return false;
        break;
      default: {
        if (c != '-' && !ascii::IsDigit(c)) return Fail("looking for beginning of value");
        const size_t begin = i_;
        if (!ParseNumber()) return false;
        if (build) {
          Result<double> d = NumberValue(s_.substr(begin, i_ - begin));
          // An out-of-range number is noted and stored as 0, and parsing goes on, so a later
          // syntax error still takes precedence.
          if (!d.ok()) Note(d.error().message());
          v = Value(d.ok() ? *d : 0.0);
        }
      }
    }
    if (build) Emit(out, std::move(v));
  }
  // A value is complete: continue in its container.
  while (frames_.size() > bottom) {
    Frame& f = frames_.back();
    SkipWS();
    if (AtEnd()) return Fail("");
    const char c = s_[i_];
    if (c == ',') {
      ++i_;
      SkipWS();
      if (f.object) goto key;
      goto value;
    }
    if (c != (f.object ? '}' : ']')) return Fail(f.object ? "after object key:value pair" : "after array element");
    ++i_;
    Value v;
    // The container is built before its frame is popped, since Close reads the frame; the Emit
    // afterwards then goes to the parent.
    if (build) v = f.object ? CloseObject(f) : CloseArray(f);
    frames_.pop_back();
    if (build) Emit(out, std::move(v));
  }
  return true;
key:
  if (AtEnd()) return Fail("");
  if (s_[i_] != '"') return Fail("looking for beginning of object key string");
  {
    // The key's offset is taken before ParseString appends its text to keys_.
    const size_t at = keys_.size();
    if (!ParseString(build ? &keys_ : nullptr)) return false;
    if (build) {
      const Frame& f = frames_.back();
      // In check-only mode no member is pushed, so Emit is never reached for it.
      members_.Push(Member{at, static_cast<uint32_t>(keys_.size() - at),
                           static_cast<uint32_t>(members_.size() - f.base), Value()});
    }
  }
  SkipWS();
  if (AtEnd()) return Fail("");
  if (s_[i_] != ':') return Fail("after object key");
  ++i_;
  SkipWS();
  goto value;
}

// --- Parameter records ----------------------------------------------------------

Error TypeError(std::string what, std::string_view record, std::string_view field, const char* type) {
  return Error("json: cannot unmarshal " + what + " into field " + std::string(record) + "." +
               std::string(field) + " of type " + type);
}

// Reads one member's value into its record member. Called with i_ at the
// value; leaves i_ behind it. A fault of types is noted and the value then
// only checked.
struct FieldDecoder {
  Reader& r;
  std::string_view record;
  std::string_view field;
  std::vector<ObjectPtr>& layers;  // objects given for an object member

  bool Mismatch(const char* type) {
    r.Note(TypeError(KindWord(r.s_[r.i_]), record, field, type).message());
    // Notes the type fault, then only checks the value's syntax; the field keeps its value.
    return r.ParseAny(nullptr, 1);
  }
  // Looks only at the first byte; Null then checks the whole literal.
  bool IsNull() const { return r.s_[r.i_] == 'n'; }
  bool Null() { return r.Literal("null", "in literal null (expecting '%')"); }

  bool operator()(std::string* t) {
    if (IsNull()) return Null();
    if (r.s_[r.i_] != '"') return Mismatch("string");
    std::string text;
    if (!r.ParseString(&text)) return false;
    *t = std::move(text);
    return true;
  }
  bool operator()(int64_t* t) {
    if (IsNull()) return Null();
    const char c = r.s_[r.i_];
    if (c != '-' && !ascii::IsDigit(c)) return Mismatch("int64");
    const size_t begin = r.i_;
    if (!r.ParseNumber()) return false;
    const std::string_view lit = r.s_.substr(begin, r.i_ - begin);
    // When ParseInt gives no value for the literal, the fault names it, and the field keeps its
    // value.
    if (std::optional<int64_t> v = ParseInt(lit)) {
      *t = *v;
    } else {
      r.Note(TypeError("number " + std::string(lit), record, field, "int64").message());
    }
    return true;
  }
  // Each object given for this field is kept as a layer and merged once the whole document has
  // parsed. null resets the field and drops earlier layers, so only objects after it count.
  bool operator()(ObjectPtr* t) {
    if (IsNull()) {
      t->reset();
      layers.clear();
      return Null();
    }
    if (r.s_[r.i_] != '{') return Mismatch("object");
    Value v;
    if (!r.ParseAny(&v, 1)) return false;
    layers.push_back(Builder::TakeObject(v));
    return true;
  }
  bool operator()(std::optional<TextMap>* t) {
    if (IsNull()) {
      t->reset();
      return Null();
    }
    if (r.s_[r.i_] != '{') return Mismatch("object of strings");
    // Entries already in the map stay and are merged with the new ones, keys read here
    // overwriting.
    if (!*t) t->emplace();
    // The object's own grammar, with each member's value checked for a text.
    ++r.i_;
    r.SkipWS();
    if (!r.AtEnd() && r.s_[r.i_] == '}') {
      ++r.i_;
      return true;
    }
    std::string key, text;
    while (true) {
      r.SkipWS();
      if (r.AtEnd()) return r.Fail("");
      if (r.s_[r.i_] != '"') return r.Fail("looking for beginning of object key string");
      key.clear();
      if (!r.ParseString(&key)) return false;
      r.SkipWS();
      if (r.AtEnd()) return r.Fail("");
      if (r.s_[r.i_] != ':') return r.Fail("after object key");
      ++r.i_;
      r.SkipWS();
      if (r.AtEnd()) return r.Fail("");
      const char c = r.s_[r.i_];
      // Once any fault is noted, values are only checked and nothing more is written.
      if (r.sem_) {
        if (!r.ParseAny(nullptr, 2)) return false;
      } else if (c == 'n') {
        if (!Null()) return false;
        (**t)[key] = "";
      } else if (c == '"') {
        text.clear();
        if (!r.ParseString(&text)) return false;
        (**t)[key] = std::move(text);
      } else {
        r.Note(TypeError(KindWord(c), record, std::string(field) + "." + key, "string").message());
        if (!r.ParseAny(nullptr, 2)) return false;
      }
      r.SkipWS();
      if (r.AtEnd()) return r.Fail("");
      if (r.s_[r.i_] == ',') {
        ++r.i_;
        continue;
      }
      if (r.s_[r.i_] == '}') {
        ++r.i_;
        return true;
      }
      return r.Fail("after object key:value pair");
    }
  }
  bool operator()(std::optional<Array>* t) {
    if (IsNull()) {
      t->reset();
      return Null();
    }
    if (r.s_[r.i_] != '[') return Mismatch("array");
    Value v;
    if (!r.ParseAny(&v, 1)) return false;
    *t = Builder::TakeArray(v);
    return true;
  }
  // Stores the value's exact text, inner white space included; null is stored as the text null.
  bool operator()(RawJSON* t) {
    const size_t begin = r.i_;
    if (!r.ParseAny(nullptr, 1)) return false;
    t->text.assign(r.s_.substr(begin, r.i_ - begin));
    return true;
  }
};

Status Reader::Fields(std::string_view record, const std::vector<json_internal::Field>& fields) {
  SkipWS();
  if (AtEnd()) return Fail(""), Error(err_);
  const char top = s_[i_];
  if (top != '{') {
    if (!ParseAny(nullptr, 0) || !End()) return Error(err_);
    // A top-level null leaves every field as it was.
    if (top == 'n') return Status::Ok();
    return Error(std::string("json: cannot unmarshal ") + KindWord(top) + " into value of type " +
                 std::string(record));
  }
  std::vector<std::string> folded;
  folded.reserve(fields.size());
  // Folded names are computed once, not once per key read.
  for (const json_internal::Field& f : fields) folded.push_back(FoldName(f.name));
  std::vector<std::vector<ObjectPtr>> layers(fields.size());

  ++i_;
  SkipWS();
  if (!AtEnd() && s_[i_] == '}') {
    ++i_;
  } else {
    std::string key;
    while (true) {
      SkipWS();
      if (AtEnd()) return Fail(""), Error(err_);
      if (s_[i_] != '"') return Fail("looking for beginning of object key string"), Error(err_);
      key.clear();
      if (!ParseString(&key)) return Error(err_);
      SkipWS();
      if (AtEnd()) return Fail(""), Error(err_);
      if (s_[i_] != ':') return Fail("after object key"), Error(err_);
      ++i_;
      SkipWS();
      if (AtEnd()) return Fail(""), Error(err_);
      // An exact name wins, and the last such field is chosen; failing that, the first field whose
      // folded name matches is used.
      size_t match = fields.size();
      for (size_t k = 0; k < fields.size(); ++k) {
        if (fields[k].name == key) match = k;
      }
      if (match == fields.size()) {
        const std::string folded_key = FoldName(key);
        for (size_t k = 0; k < fields.size() && match == fields.size(); ++k) {
          if (folded[k] == folded_key) match = k;
        }
      }
      bool ok;
      // Unknown keys, and every key after a fault is noted, are only checked.
      if (match == fields.size() || sem_) {
        ok = ParseAny(nullptr, 1);
      } else {
        ok = std::visit(FieldDecoder{*this, record, fields[match].name, layers[match]}, fields[match].target);
      }
      if (!ok) return Error(err_);
      SkipWS();
      if (AtEnd()) return Fail(""), Error(err_);
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        break;
      }
      return Fail("after object key:value pair"), Error(err_);
    }
  }
  if (!End()) return Error(err_);
  // Fields already written stay written; the layers are merged only when no fault was noted.
  if (sem_) return Error(*sem_);
  for (size_t k = 0; k < fields.size(); ++k) {
    if (layers[k].empty()) continue;
    // Only ObjectPtr targets ever collect layers, so this get always matches.
    ObjectPtr& t = *std::get<ObjectPtr*>(fields[k].target);
    // A single layer over an empty target is taken as it is, without copying.
    if (!t && layers[k].size() == 1) {
      t = std::move(layers[k][0]);
      continue;
    }
    if (!t) t = NewObject();
    Builder::MergeInto(*t, layers[k]);
  }
  return Status::Ok();
}

}  // namespace

Result<Value> ParseJSON(std::string_view text) { return Reader(text).Document(); }

Result<ObjectPtr> ParseJSONObject(std::string_view text) { return Reader(text).ObjectDocument(); }

namespace json_internal {

Status DecodeFields(std::string_view text, std::string_view record, const std::vector<Field>& fields) {
  return Reader(text).Fields(record, fields);
}

}  // namespace json_internal

// --- Writer --------------------------------------------------------------

void AppendJSONString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kReplacementRune && d.size == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028) {
      out += "\\u2028";
    } else if (d.rune == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

namespace {

// An open container while writing: the next item to write and the end.
struct WriteFrame {
  // A non-null item marks an array frame; otherwise member walks the entries of an object or
  // record.
  const Value* item;
  const Value* item_end;
  const Entry* member;
  const Entry* member_end;
};

void AppendText(std::string& out, std::string_view s, TextFilter filter) {
  if (filter) {
    AppendJSONString(out, filter(s));
  } else {
    AppendJSONString(out, s);
  }
}

// A number that the filter changes is written as the text it makes of it.
void AppendNumber(std::string& out, const std::string& number, TextFilter filter) {
  // A filter that changes a number's text makes it a JSON string: 42 shown as "**" is written with
  // quotes.
  if (filter) {
    std::string shown = filter(number);
    if (shown != number) {
      AppendJSONString(out, shown);
      return;
    }
  }
  out += number;
}

// Depth first without recursion. A non-finite float stops the walk with an error, and WriteJSON
// then discards the partial text.
Status AppendValue(std::string& out, const Value& root, TextFilter filter) {
  std::vector<WriteFrame> open;
  const Value* v = &root;
  while (true) {
    switch (v->kind()) {
      case Value::Kind::kNull: out += "null"; break;
      case Value::Kind::kBool: out += v->as_bool() ? "true" : "false"; break;
      case Value::Kind::kInt: AppendNumber(out, std::to_string(v->as_int()), filter); break;
      case Value::Kind::kFloat: {
        const double d = v->as_float();
        if (!std::isfinite(d)) return Error("json: unsupported value: " + FormatFloatText(d));
        AppendNumber(out, FormatFloatJSON(d), filter);
        break;
      }
      case Value::Kind::kString: AppendText(out, v->as_string(), filter); break;
      case Value::Kind::kArray: {
        const Array& a = v->as_array();
        if (a.empty()) {
          out += "[]";
          break;
        }
        out.push_back('[');
        open.push_back(WriteFrame{a.begin(), a.end(), nullptr, nullptr});
        v = a.begin();
        continue;
      }
      case Value::Kind::kObject: {
        // Peek rather than as_object, so a {} read without storage is written without being given
        // any.
        const Object* o = Builder::Peek(*v);
        if (!o || o->empty()) {
          out += "{}";
          break;
        }
        out.push_back('{');
        open.push_back(WriteFrame{nullptr, nullptr, o->begin(), o->end()});
        AppendText(out, o->begin()->first, filter);
        out.push_back(':');
        v = &o->begin()->second;
        continue;
      }
      case Value::Kind::kRecord: {
        // A record is written in its stored order, not sorted by key.
        const Record& r = v->as_record();
        if (r.empty()) {
          out += "{}";
          break;
        }
        out.push_back('{');
        open.push_back(WriteFrame{nullptr, nullptr, r.data(), r.data() + r.size()});
        AppendText(out, r.front().first, filter);
        out.push_back(':');
        v = &r.front().second;
        continue;
      }
    }
    // v is written: move on to the next item of the innermost container.
    v = nullptr;
    // Pops each finished container, writing its closer, until the next item is found or nothing is
    // open.
    while (!open.empty() && !v) {
      WriteFrame& f = open.back();
      if (f.item) {
        if (++f.item != f.item_end) {
          out.push_back(',');
          v = f.item;
        } else {
          out.push_back(']');
          open.pop_back();
        }
      } else if (++f.member != f.member_end) {
        out.push_back(',');
        AppendText(out, f.member->first, filter);
        out.push_back(':');
        v = &f.member->second;
      } else {
        out.push_back('}');
        open.pop_back();
      }
    }
    if (!v) return Status::Ok();
  }
}

}  // namespace

Result<std::string> WriteJSON(const Value& v) { return WriteJSON(v, nullptr); }

Result<std::string> WriteJSON(const Value& v, TextFilter filter) {
  std::string out;
  Status s = AppendValue(out, v, filter);
  if (!s.ok()) return s.error();
  return out;
}

}  // namespace shared
