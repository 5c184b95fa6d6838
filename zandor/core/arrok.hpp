// ArrOk: an array whose element type is chosen at run time, and the dispatch
// that runs one template instance per element type.
#pragma once

#include <cstring>
#include <new>
#include <string>
#include <variant>

#include "zandor/datatype/types.hpp"
#include "arbarray.hpp"

namespace vornix {

template <class List> struct arb_variant;
template <class... Ts> struct arb_variant<TypeList<Ts...>> {
  using type = std::variant<ArbArray<Ts>...>;
};

template <class List> struct first_type;
template <class T, class... Ts> struct first_type<TypeList<T, Ts...>> { using type = T; };

class ArrOk {
 public:
  using Variant = arb_variant<AllTypes>::type;

  ArrOk() { new (raw_) Variant(); }
  // Copies and destruction visit every element type: compiled once, in
  // arrok.cpp, not in every user.  A move relocates the bytes instead (every
  // storage of every element type holds only pointers, sizes and the inline
  // cells of its shape and strides, none pointing into itself): one copy and
  // a reset of the source to an empty borrow, with no jump over the types.
  ArrOk(const ArrOk&);
  ArrOk(ArrOk&& o) noexcept { relocate_from(o); }
  ArrOk& operator=(const ArrOk&);
  ArrOk& operator=(ArrOk&& o) noexcept {
    if (this != &o) {
      release();
      relocate_from(o);
    }
    return *this;
  }
  ~ArrOk() { release(); }
  // Compiled once per element type, in arrok.cpp (not in every unit).
  template <class T>
  ArrOk(ArbArray<T> a);
  template <class T>
  ArrOk(NdArray<T> a);

  // Position in the element-type list (0 Bool ... 16 OptI64).
  size_t tag() const { return variant().index(); }
  DataType dtype() const;
  const char* dtype_name() const { return vornix::dtype_name(dtype()); }

  template <class T> bool is() const { return std::holds_alternative<ArbArray<T>>(variant()); }
  template <class T> ArbArray<T>& get() { return std::get<ArbArray<T>>(variant()); }
  template <class T> const ArbArray<T>& get() const { return std::get<ArbArray<T>>(variant()); }

  // The visitors below are compiled once, in arrok.cpp, not in every user.
  StorageKind kind() const;
  const Shape& shape() const;
  const Strides& strides() const;
  size_t ndim() const { return shape().size(); }
  size_t size() const { return shape_size(shape()); }
  size_t len() const { return size(); }

  // A read-only ArrayView over the same elements.
  ArrOk view() const;
  // Owned storage; owned arrays move without copying.
  ArrOk into_owned() &&;
  // A new owned copy.
  ArrOk to_owned() const;

  Variant& variant() { return *std::launder(reinterpret_cast<Variant*>(raw_)); }
  const Variant& variant() const { return *std::launder(reinterpret_cast<const Variant*>(raw_)); }

 private:
  // A moved-from array (the empty borrow below) holds nothing to release:
  // it skips the visit over the element types.
  void release() noexcept {
    const auto* b = std::get_if<0>(&variant());
    if (!b || b->keep_alive() || b->shape().on_heap() || b->strides().on_heap()) destroy();
  }
  void destroy() noexcept;
  // Leaves `o` an empty read-only borrow of booleans (no memory, no owner).
  void relocate_from(ArrOk& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    new (o.raw_) Variant(std::in_place_index<0>, ArbArray<bool>::EmptyBorrow{});
  }

  alignas(Variant) unsigned char raw_[sizeof(Variant)];
};

namespace detail {
template <class A, class T>
using arb_like_t = std::conditional_t<std::is_const_v<std::remove_reference_t<A>>, const ArbArray<T>&,
                                      std::conditional_t<std::is_lvalue_reference_v<A>, ArbArray<T>&, ArbArray<T>&&>>;
}

namespace detail {
template <class T, class List>
struct tag_in;
template <class T, class U, class... Us>
struct tag_in<T, TypeList<U, Us...>> {
  static constexpr size_t value = std::is_same_v<T, U> ? 0 : 1 + tag_in<T, TypeList<Us...>>::value;
};
template <class T>
struct tag_in<T, TypeList<>> {
  static constexpr size_t value = 0;
};
// The tag of element type T (its position in AllTypes).
template <class T>
inline constexpr size_t tag_of_v = tag_in<T, AllTypes>::value;

// One branch per listed type, tried in list order, all in one function:
// element types outside the list cost no code.
template <class R, class A, class F, class T, class... Ts>
R dispatch_chain(A&& arr, F& f) {
  if (arr.tag() == tag_of_v<T>) {
    auto* a = std::get_if<tag_of_v<T>>(&arr.variant());
    return f(static_cast<arb_like_t<A, T>>(*a));
  }
  if constexpr (sizeof...(Ts) > 0)
    return dispatch_chain<R, A, F, Ts...>(std::forward<A>(arr), f);
  else
    panic_dtype();
}
template <class R, class A, class F, class... Ts>
R dispatch_list(A&& arr, F& f, TypeList<Ts...>) {
  return dispatch_chain<R, A, F, Ts...>(std::forward<A>(arr), f);
}
}  // namespace detail

// Runs f on the typed storage of `arr` when its element type is in List;
// any other type stops with "not implemented: Not supported dtype in match_exprs".
// f is called as f(ArbArray<T>&) (or const& / && following arr).
template <class List = AllTypes, class A, class F>
decltype(auto) dispatch(A&& arr, F&& f) {
  using First = typename first_type<List>::type;
  using R = std::invoke_result_t<F, detail::arb_like_t<A, First>>;
  return detail::dispatch_list<R>(std::forward<A>(arr), f, List{});
}

// Calls f.template operator()<T>() for the element type T that `t` names,
// when T is in List; any other type is refused as dispatch refuses it.
template <class List = AllTypes, class F>
ArrOk with_dtype(DataType t, F&& f) {
  return [&]<class... Ts>(TypeList<Ts...>) {
    std::optional<ArrOk> out;  // a default array would allocate an empty buffer
    if (!((dtype_of<Ts> == t ? (out.emplace(f.template operator()<Ts>()), true) : false) || ...)) panic_dtype();
    return std::move(*out);
  }(List{});
}

// A one-dimensional read-only slice of a one-dimensional array: elements
// start, start+step, ... before end (negative start/end count from the end).
ArrOk slice_1d(const ArrOk& arr, int64_t start, std::optional<int64_t> end, int64_t step);

// Owned array made of the sub-arrays at `indices` along `axis`, in list order.
// Every index is checked against the axis length.
ArrOk select_along_axis(const ArrOk& arr, size_t axis, std::span<const uint64_t> indices);

// Signed axis to an axis counted from the front (no upper check).
inline uint64_t norm_axis_unchecked(int32_t axis, size_t ndim) {
  return axis >= 0 ? static_cast<uint64_t>(axis)
                   : static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(axis + static_cast<int32_t>(ndim))));
}

// The text form of an array: "ArrayOwned([1.0, 2.5])".
std::string arrok_text(const ArrOk& arr);
template <class T>
std::string arb_text(const ArbArray<T>& a);
// Just the values: "[1.0, 2.5]".
std::string values_text(const ArrOk& arr);

// The elements of several arrays of one element type, in order, as one list
// (every array iterated in its own logical order).
template <class T>
std::vector<T> flatten_arrays(std::vector<ArrOk> arrays) {
  std::vector<T> out;
  for (ArrOk& a : arrays) {
    if (!a.is<T>()) panic("internal error: entered unreachable code");
    if (a.ndim() > 1) panic(kIncompatibleShape);
    const NdView<const T> v = a.get<T>().view();
    if (a.get<T>().is_owned() && a.get<T>().keep_alive().use_count() == 1) {
      NdView<T> mv(const_cast<T*>(v.ptr), v.shape, v.strides);
      for_each_ptr(mv, [&](T* p) { out.push_back(std::move(*p)); });
    } else {
      for_each_ptr(v, [&](const T* p) { out.push_back(*p); });
    }
  }
  return out;
}

}  // namespace vornix
