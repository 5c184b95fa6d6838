// Flat open-addressing hash tables for grouping rows by key.
//
// Power-of-two capacity, linear probing, at most 70% full.  A table starts
// at the size its caller expects and doubles when full.  Slots are zero when
// empty.
//
// ImageSet holds exact 64-bit images themselves (single keys whose image is
// the key).  RowTable holds rows: the high half of the row's hash as a tag
// and the row's position; a probe that meets a slot with its tag compares the
// two rows' keys, so a hash is never taken for a key.  ImageMap holds an exact
// image with one position (the left join of single keys).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "zandor/base/big_blocks.hpp"

namespace vornix::group {

// An array of zeroed slots.  Large ones come from the recycler of freed
// blocks and are zeroed there: fresh pages from the system (calloc's, or a
// mapping's) cost a page fault every 4 KiB at every call, several times the
// fill (a join of 3e4 rows took 2.9 ms against 0.4).
template <class S>
class ZeroSlots {
 public:
  ZeroSlots() = default;
  explicit ZeroSlots(size_t n) : n_(n) {
    const size_t bytes = n * sizeof(S);
    if (bytes >= big_blocks::kMidBytes) {
      big_ = big_blocks::take(bytes);
      p_ = static_cast<S*>(big_.ptr);
      std::memset(static_cast<void*>(p_), 0, bytes);
    } else {
      p_ = static_cast<S*>(std::calloc(n, sizeof(S)));
      if (!p_) throw std::bad_alloc();
    }
  }
  ZeroSlots(ZeroSlots&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)), big_(std::exchange(o.big_, {})) {}
  ZeroSlots& operator=(ZeroSlots&& o) noexcept {
    if (this != &o) {
      release();
      p_ = std::exchange(o.p_, nullptr);
      n_ = std::exchange(o.n_, 0);
      big_ = std::exchange(o.big_, {});
    }
    return *this;
  }
  ~ZeroSlots() { release(); }
  S& operator[](size_t i) const { return p_[i]; }
  S* data() const { return p_; }
  size_t size() const { return n_; }

 private:
  void release() {
    if (!p_) return;
    if (big_.ptr)
      big_blocks::give(std::exchange(big_, {}));
    else
      std::free(p_);
    p_ = nullptr;
  }
  S* p_ = nullptr;
  size_t n_ = 0;
  big_blocks::Block big_;
};

// The capacity that holds `n` entries at most 70% full.
inline size_t table_capacity(size_t n) {
  size_t c = 16;
  while (c / 10 * 7 < n) c *= 2;
  return c;
}

// The common part: slots, mask, count, growth.  `Slot` has `bool empty()`;
// `Hash(const Slot&)` gives the full hash of an occupied slot for rehashing.
template <class Slot, class Hash>
class TableBase {
 public:
  TableBase(size_t expect, Hash hash) : hash_(std::move(hash)) { reset(table_capacity(expect)); }

  size_t size() const { return used_; }
  void prefetch(uint64_t h) const { __builtin_prefetch(&slots_[h & mask_]); }
  // Room for `n` entries without growing.
  void reserve(size_t n) {
    const size_t c = table_capacity(n);
    if (c > slots_.size()) rehash(c);
  }

 protected:
  void reset(size_t cap) {
    slots_ = ZeroSlots<Slot>(cap);
    mask_ = cap - 1;
    limit_ = cap / 10 * 7;
  }
  // Counts one more entry; doubles the table when it is full.
  void added() {
    if (++used_ > limit_) rehash(slots_.size() * 2);
  }
  void rehash(size_t cap) {
    ZeroSlots<Slot> old = std::move(slots_);
    reset(cap);
    for (size_t i = 0; i < old.size(); ++i) {
      const Slot& s = old[i];
      if (s.empty()) continue;
      size_t pos = hash_(s) & mask_;
      while (!slots_[pos].empty()) pos = (pos + 1) & mask_;
      slots_[pos] = s;
    }
  }

  ZeroSlots<Slot> slots_;
  size_t mask_ = 0, limit_ = 0, used_ = 0;
  Hash hash_;
};

// --- a set of exact images -------------------------------------------------

struct ImageSlot {
  uint64_t image;  // 0: empty (the image 0 is kept outside the slots)
  bool empty() const { return image == 0; }
};

template <class Hash>
class ImageSet : public TableBase<ImageSlot, Hash> {
  using Base = TableBase<ImageSlot, Hash>;

 public:
  using Base::Base;
  // True when `image` was not in the set; it is now.
  bool insert(uint64_t image, uint64_t h) {
    if (image == 0) return !std::exchange(zero_, true);
    size_t pos = h & this->mask_;
    while (true) {
      ImageSlot& s = this->slots_[pos];
      if (s.image == image) return false;
      if (s.image == 0) {
        s.image = image;
        this->added();
        return true;
      }
      pos = (pos + 1) & this->mask_;
    }
  }

 private:
  bool zero_ = false;
};

// --- rows by tag and position ----------------------------------------------

template <class Idx>
struct RowSlot {
  uint32_t tag;
  Idx row1;  // the row + 1; 0: empty
  bool empty() const { return row1 == 0; }
  uint64_t row() const { return static_cast<uint64_t>(row1) - 1; }
};

template <class Idx, class Hash>
class RowTable : public TableBase<RowSlot<Idx>, Hash> {
  using Base = TableBase<RowSlot<Idx>, Hash>;

 public:
  using Slot = RowSlot<Idx>;
  using Base::Base;

  // The slot of a row whose key equals that of `row` (same(stored row) says
  // so); when there is none, `row` is added and the result is null.
  template <class Same>
  Slot* find_or_add(uint64_t h, uint64_t row, Same&& same) {
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    size_t pos = h & this->mask_;
    while (true) {
      Slot& s = this->slots_[pos];
      if (s.empty()) {
        s.tag = tag;
        s.row1 = static_cast<Idx>(row + 1);
        this->added();
        return nullptr;
      }
      if (s.tag == tag && same(s.row())) return &s;
      pos = (pos + 1) & this->mask_;
    }
  }
  // The slot of a row whose key equals the probe's, or null.
  template <class Same>
  Slot* find(uint64_t h, Same&& same) const {
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    size_t pos = h & this->mask_;
    while (true) {
      Slot& s = this->slots_[pos];
      if (s.empty()) return nullptr;
      if (s.tag == tag && same(s.row())) return &s;
      pos = (pos + 1) & this->mask_;
    }
  }
};

// --- exact images with one position each -----------------------------------

template <class Idx>
struct ImagePosSlot {
  uint64_t image;
  Idx pos1;  // the position + 1; 0: empty
  Idx more;  // free for the user of the table (zero when added)
  bool empty() const { return pos1 == 0; }
};

template <class Idx, class Hash>
class ImageMap : public TableBase<ImagePosSlot<Idx>, Hash> {
  using Base = TableBase<ImagePosSlot<Idx>, Hash>;

 public:
  using Slot = ImagePosSlot<Idx>;
  using Base::Base;

  // The slot of `image`; when it is new, it is added with `pos` and the result is null.
  Slot* find_or_add(uint64_t image, uint64_t h, uint64_t pos) {
    size_t at = h & this->mask_;
    while (true) {
      Slot& s = this->slots_[at];
      if (s.empty()) {
        s.image = image;
        s.pos1 = static_cast<Idx>(pos + 1);
        s.more = 0;
        this->added();
        return nullptr;
      }
      if (s.image == image) return &s;
      at = (at + 1) & this->mask_;
    }
  }
  Slot* find(uint64_t image, uint64_t h) const {
    size_t at = h & this->mask_;
    while (true) {
      Slot& s = this->slots_[at];
      if (s.empty()) return nullptr;
      if (s.image == image) return &s;
      at = (at + 1) & this->mask_;
    }
  }
};

}  // namespace vornix::group
