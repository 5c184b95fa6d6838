// Unique indices and left-join indices over key columns.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "group.hpp"
#include "group_hash.hpp"
#include "group_table.hpp"

namespace vornix::group {

namespace {

// Tables start small (a key with few distinct values stays in cache) and,
// once the first rows have shown how often keys repeat, are sized for the
// number of distinct keys that rate predicts.
constexpr size_t kStartEntries = size_t{1} << 12;
constexpr size_t kSampleRows = size_t{1} << 16;
// How many rows ahead the slot of a row is fetched into cache.
constexpr size_t kAhead = 16;

// Visits the rows 0 to n - 1 in order as f(k, hash of row k), hash(k) being
// the hash of row k.  The slot of row k + kAhead is fetched into cache while
// row k is handled, and every hash is computed once.
template <class Table, class Hash, class F>
void with_hashes_ahead(const Table& t, size_t n, Hash&& hash, F&& f) {
  static_assert((kAhead & (kAhead - 1)) == 0);
  uint64_t ring[kAhead];
  const size_t pre = std::min(n, kAhead);
  for (size_t k = 0; k < pre; ++k) {
    ring[k] = hash(k);
    t.prefetch(ring[k]);
  }
  for (size_t k = 0; k < n; ++k) {
    uint64_t& at = ring[k & (kAhead - 1)];
    const uint64_t h = at;
    if (k + kAhead < n) {
      at = hash(k + kAhead);
      t.prefetch(at);
    }
    f(k, h);
  }
}

size_t start_entries(size_t n) { return std::min(n, kStartEntries); }
// (a key shorter than the usual sample is sampled over the rows the first
// table holds: sized once then, it does not double its way up)
size_t sample_rows(size_t n) {
  if (n < kSampleRows) return std::min(n, kStartEntries);
  return std::min(n, std::max(kSampleRows, n / 64));
}
size_t predicted(size_t distinct, size_t seen, size_t n) {
  const double rate = static_cast<double>(distinct) / static_cast<double>(std::max<size_t>(seen, 1));
  return std::min(n, static_cast<size_t>(rate * static_cast<double>(n)) + 1);
}

// The hash of every row of some key columns: computed on the fly for one
// column, once for all rows (column by column) for several.
class RowHashes {
 public:
  RowHashes(const std::vector<KeyColumn>& keys, size_t n) : m_(hash::mask()) {
    if (keys.size() == 1) {
      one_ = &keys[0];
      return;
    }
    h_ = NdArray<uint64_t>::uninit(Shape{n});
    uint64_t* h = h_.data();
    std::fill(h, h + n, hash::row_start(keys.size()));
    for (const KeyColumn& k : keys) {
      const uint64_t* p = k.images();
      const ptrdiff_t s = k.stride();
      if (s == 1) {
        for (size_t i = 0; i < n; ++i) h[i] = hash::row_step(h[i], p[i]);
      } else {
        for (size_t i = 0; i < n; ++i) h[i] = hash::row_step(h[i], p[static_cast<ptrdiff_t>(i) * s]);
      }
    }
    for (size_t i = 0; i < n; ++i) h[i] = hash::row_finish(h[i], m_);
  }
  uint64_t operator()(uint64_t row) const { return one_ ? hash::one(one_->image(row), m_) : h_.data()[row]; }

 private:
  uint64_t m_;
  const KeyColumn* one_ = nullptr;
  NdArray<uint64_t> h_;
};

// Whether row a of `x` and row b of `y` (columns side by side, of equal kinds) carry one key.
bool rows_equal(const std::vector<KeyColumn>& x, uint64_t a, const std::vector<KeyColumn>& y, uint64_t b) {
  for (size_t k = 0; k < x.size(); ++k) {
    if (x[k].image(a) != y[k].image(b)) return false;
    if (!x[k].same_key(a, y[k], b)) return false;
  }
  return true;
}

// --- unique ----------------------------------------------------------------

// Appends to `out` the row of each key met for the first time, visiting the
// rows forward, or backward for `last`; returns the count.
size_t unique_images(const uint64_t* img, ptrdiff_t stride, size_t n, bool last, uint64_t* out) {
  const uint64_t m = hash::mask();
  auto rehash = [m](const ImageSlot& s) { return hash::one(s.image, m); };
  ImageSet<decltype(rehash)> t(start_entries(n), rehash);
  const ptrdiff_t st = last ? -stride : stride;
  const uint64_t* first = last ? img + static_cast<ptrdiff_t>(n - 1) * stride : img;
  const size_t sample = sample_rows(n);
  size_t count = 0;
  auto at = [&](size_t k) { return first[static_cast<ptrdiff_t>(k) * st]; };
  with_hashes_ahead(t, n, [&](size_t k) { return hash::one(at(k), m); }, [&](size_t k, uint64_t h) {
    if (k == sample) t.reserve(predicted(t.size() + 1, sample, n));
    if (t.insert(at(k), h)) out[count++] = last ? n - 1 - k : k;
  });
  return count;
}

// Dense codes of exact images, 0, 1, ... in order of first appearance, into
// `codes` (which may be the images' own buffer); returns how many there are.
size_t factorize_images(const uint64_t* img, ptrdiff_t stride, size_t n, uint64_t* codes) {
  const uint64_t m = hash::mask();
  auto rehash = [m](const ImagePosSlot<uint32_t>& s) { return hash::one(s.image, m); };
  ImageMap<uint32_t, decltype(rehash)> t(start_entries(n), rehash);
  auto at = [&](size_t k) { return img[static_cast<ptrdiff_t>(k) * stride]; };
  const size_t sample = sample_rows(n);
  size_t count = 0;
  // rows ahead are read before row k is written over, so codes may be img
  with_hashes_ahead(t, n, [&](size_t k) { return hash::one(at(k), m); }, [&](size_t k, uint64_t h) {
    if (k == sample) t.reserve(predicted(t.size(), sample, n));
    if (auto* s = t.find_or_add(at(k), h, count))
      codes[k] = s->pos1 - 1;
    else
      codes[k] = count++;
  });
  return count;
}

// The same for a column whose images may stand for several keys: rows with
// equal images are compared by key.
size_t factorize_keys(const KeyColumn& c, size_t n, uint64_t* codes) {
  const uint64_t m = hash::mask();
  auto rehash = [&](const RowSlot<uint32_t>& s) { return hash::one(c.image(s.row()), m); };
  RowTable<uint32_t, decltype(rehash)> t(start_entries(n), rehash);
  const size_t sample = sample_rows(n);
  size_t count = 0;
  with_hashes_ahead(t, n, [&](size_t k) { return hash::one(c.image(k), m); }, [&](size_t k, uint64_t h) {
    if (k == sample) t.reserve(predicted(t.size(), sample, n));
    auto same = [&](uint64_t r) { return c.image(r) == c.image(k) && c.same_key(r, c, k); };
    if (auto* s = t.find_or_add(h, k, same))
      codes[k] = codes[s->row()];
    else
      codes[k] = count++;
  });
  return count;
}

size_t factorize(const KeyColumn& c, size_t n, uint64_t* codes) {
  return c.exact() ? factorize_images(c.images(), c.stride(), n, codes) : factorize_keys(c, n, codes);
}

// One exact image per row for the whole key of several columns: the columns'
// codes combined as digits of a mixed-radix number, renumbered whenever the
// number of combinations passes the row count, so that it always fits in 64
// bits (n < 2^32).  Keys with few values each cost a small table per column
// instead of a row table whose every probe reads the columns at random.
void combined_codes(const std::vector<KeyColumn>& keys, size_t n, uint64_t* out) {
  NdArray<uint64_t> codes = NdArray<uint64_t>::uninit(Shape{n});
  size_t card = factorize(keys[0], n, out);
  for (size_t k = 1; k < keys.size(); ++k) {
    if (card > n) card = factorize_images(out, 1, n, out);
    const uint64_t ck = factorize(keys[k], n, codes.data());
    const uint64_t* c = codes.data();
    for (size_t i = 0; i < n; ++i) out[i] = out[i] * ck + c[i];
    card *= ck;
  }
}

template <class Idx>
size_t unique_rows(const std::vector<KeyColumn>& keys, size_t n, bool last, uint64_t* out) {
  const RowHashes rh(keys, n);
  auto rehash = [&rh](const RowSlot<Idx>& s) { return rh(s.row()); };
  RowTable<Idx, decltype(rehash)> t(start_entries(n), rehash);
  const size_t sample = sample_rows(n);
  size_t count = 0;
  auto row = [&](size_t k) -> uint64_t { return last ? n - 1 - k : k; };
  with_hashes_ahead(t, n, [&](size_t k) { return rh(row(k)); }, [&](size_t k, uint64_t h) {
    if (k == sample) t.reserve(predicted(t.size(), sample, n));
    const uint64_t r = row(k);
    if (!t.find_or_add(h, r, [&](uint64_t s) { return rows_equal(keys, s, keys, r); })) out[count++] = r;
  });
  return count;
}

// --- left join -------------------------------------------------------------
// The output cells are raw memory: they are constructed, never assigned, since
// assigning to an optional reads its (garbage) engaged flag.

// `bar_l` and `bar_r` (or null) mark the rows of either side that can match nothing.
template <class Idx>
void join_rows(const GroupbyKeys& left, const GroupbyKeys& right, const uint8_t* bar_l, const uint8_t* bar_r,
               Opt<uint64_t>* out) {
  const size_t nl = left.len, nr = right.len;
  constexpr Idx kNone = std::numeric_limits<Idx>::max();
  // next[j]: the right row of j's key below j, which takes over when j is handed out.
  // (temporaries are arrays of ours: from 64 KiB their memory is recycled)
  NdArray<Idx> next_rows = NdArray<Idx>::uninit(Shape{nr});
  Idx* const next = next_rows.data();
  const size_t sample = sample_rows(nr);
  const bool images_only = left.keys.size() == 1 && left.keys[0].exact() && right.keys[0].exact();
  if (images_only) {
    const KeyColumn &lc = left.keys[0], &rc = right.keys[0];
    const uint64_t m = hash::mask();
    auto rehash = [m](const ImagePosSlot<Idx>& s) { return hash::one(s.image, m); };
    ImageMap<Idx, decltype(rehash)> t(start_entries(nr), rehash);
    with_hashes_ahead(t, nr, [&](size_t j) { return hash::one(rc.image(j), m); }, [&](size_t j, uint64_t h) {
      if (j == sample) t.reserve(predicted(t.size(), sample, nr));
      if (bar_r && bar_r[j]) {
        next[j] = kNone;
        return;
      }
      if (auto* s = t.find_or_add(rc.image(j), h, j)) {
        next[j] = static_cast<Idx>(s->pos1 - 1);
        s->pos1 = static_cast<Idx>(j + 1);
        s->more = 1;  // the slot says whether next[] must be read: most keys have one row
      } else {
        next[j] = kNone;
      }
    });
    with_hashes_ahead(t, nl, [&](size_t i) { return hash::one(lc.image(i), m); }, [&](size_t i, uint64_t h) {
      auto* s = bar_l && bar_l[i] ? nullptr : t.find(lc.image(i), h);
      if (!s) {
        std::construct_at(out + i);
        return;
      }
      const Idx head = static_cast<Idx>(s->pos1 - 1);
      if (s->more) {
        const Idx below = next[head];
        s->pos1 = static_cast<Idx>(below + 1);
        s->more = next[below] != kNone;
      }
      std::construct_at(out + i, head);
    });
    return;
  }
  const RowHashes hl(left.keys, nl), hr(right.keys, nr);
  auto rehash = [&hr](const RowSlot<Idx>& s) { return hr(s.row()); };
  RowTable<Idx, decltype(rehash)> t(start_entries(nr), rehash);
  with_hashes_ahead(t, nr, hr, [&](size_t j, uint64_t h) {
    if (j == sample) t.reserve(predicted(t.size(), sample, nr));
    if (bar_r && bar_r[j]) {
      next[j] = kNone;
      return;
    }
    auto* s = t.find_or_add(h, j, [&](uint64_t r) { return rows_equal(right.keys, r, right.keys, j); });
    if (s) {
      next[j] = static_cast<Idx>(s->row());
      s->row1 = static_cast<Idx>(j + 1);
    } else {
      next[j] = kNone;
    }
  });
  with_hashes_ahead(t, nl, hl, [&](size_t i, uint64_t h) {
    auto* s = bar_l && bar_l[i] ? nullptr
                                : t.find(h, [&](uint64_t r) { return rows_equal(left.keys, i, right.keys, r); });
    if (!s) {
      std::construct_at(out + i);
      return;
    }
    const Idx head = static_cast<Idx>(s->row());
    if (next[head] != kNone) s->row1 = static_cast<Idx>(next[head] + 1);
    std::construct_at(out + i, head);
  });
}

// The rows of `side` that no row of `other` can match although their images
// may agree: a negative signed key has the bits of an unsigned one of 2^63
// or more, and neither value exists on the other side.  Empty when there are none.
std::vector<uint8_t> unmatchable_rows(const GroupbyKeys& side, const GroupbyKeys& other) {
  std::vector<uint8_t> bar;
  for (size_t k = 0; k < side.keys.size(); ++k) {
    const NumberImage a = side.keys[k].number_image(), b = other.keys[k].number_image();
    const bool mixed = (a == NumberImage::Signed && b == NumberImage::Unsigned) ||
                       (a == NumberImage::Unsigned && b == NumberImage::Signed);
    if (!mixed) continue;
    const KeyColumn& c = side.keys[k];
    for (size_t i = 0; i < side.len; ++i) {
      if (c.image(i) >> 63) {
        if (bar.empty()) bar.assign(side.len, 0);
        bar[i] = 1;
      }
    }
  }
  return bar;
}

}  // namespace

NdArray<uint64_t> unique_idx(const std::vector<KeyColumn>& keys, size_t n, bool last) {
  if (n == 0 || keys.empty()) return NdArray<uint64_t>::uninit(Shape{0});
  NdArray<uint64_t> out = NdArray<uint64_t>::uninit(Shape{n});
  uint64_t* o = out.data();
  size_t count;
  if (keys.size() == 1 && keys[0].exact()) {
    count = unique_images(keys[0].images(), keys[0].stride(), n, last, o);
  } else if (keys.size() > 1 && n < std::numeric_limits<uint32_t>::max()) {
    NdArray<uint64_t> whole = NdArray<uint64_t>::uninit(Shape{n});
    combined_codes(keys, n, whole.data());
    count = unique_images(whole.data(), 1, n, last, o);
  } else if (n < std::numeric_limits<uint32_t>::max())
    count = unique_rows<uint32_t>(keys, n, last, o);
  else
    count = unique_rows<uint64_t>(keys, n, last, o);
  if (last) std::reverse(o, o + count);
  if (count * 2 < n) {
    // Few keys: hand out an array of their size, not one of the rows'.
    NdArray<uint64_t> small = NdArray<uint64_t>::uninit(Shape{count});
    if (count) std::memcpy(small.data(), o, count * sizeof(uint64_t));
    return small;
  }
  out.view.shape[0] = count;
  return out;
}

NdArray<Opt<uint64_t>> left_join_idx(const GroupbyKeys& left, const GroupbyKeys& right) {
  if (left.keys.size() != right.keys.size()) throw StrError(kJoinColumns);
  const size_t nl = left.len, nr = right.len;
  NdArray<Opt<uint64_t>> out = NdArray<Opt<uint64_t>>::uninit(Shape{nl});
  Opt<uint64_t>* o = out.data();
  bool kinds_agree = !left.keys.empty();
  for (size_t k = 0; k < left.keys.size(); ++k) kinds_agree &= left.keys[k].kind() == right.keys[k].kind();
  if (nr == 0 || !kinds_agree) {
    // Nothing on the right can match.
    for (size_t i = 0; i < nl; ++i) std::construct_at(o + i);
    return out;
  }
  if (nl == 0) return out;
  std::vector<uint8_t> bar_l = unmatchable_rows(left, right), bar_r = unmatchable_rows(right, left);
  const uint8_t* bl = bar_l.empty() ? nullptr : bar_l.data();
  const uint8_t* br = bar_r.empty() ? nullptr : bar_r.data();
  if (nr < std::numeric_limits<uint32_t>::max())
    join_rows<uint32_t>(left, right, bl, br, o);
  else
    join_rows<uint64_t>(left, right, bl, br, o);
  return out;
}

}  // namespace vornix::group
