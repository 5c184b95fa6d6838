#include "impl_window_select.hpp"

#include <cmath>
#include <cstring>
#include <memory>

#include "zandor/base/float_text.hpp"
#include "zandor/base/pool.hpp"
#include "zandor/elementwise/cast.hpp"
#include "zandor/lazy/datadict/dict.hpp"
#include "zandor/window/select_window.hpp"

namespace vornix::window_select {

namespace {

// One value of a window-count array: its element, or the first of a series.
uint64_t first_count(ArrOk a, const char* what) {
  ArbArray<uint64_t> u = cast_usize(std::move(a));
  const NdView<const uint64_t> v = u.view();
  if (v.ndim() > 1) throw StrError(kIncompatibleShape);
  if (v.ndim() == 1 && v.shape[0] == 0) throw StrError(std::string(what) + " holds no value");
  return *v.ptr;
}

// The length of a fixed window: its first value, a whole number, 0 or more.
// A negative one would wrap to a huge count (a window over every row before)
// and a fraction would be cut: both are refused, as pandas refuses them.
uint64_t window_length(ArrOk a) {
  if (!a.is<uint64_t>()) {
    const ArbArray<double> f = cast_f64(a.view());
    const NdView<const double> v = f.view();
    if (v.size() > 0 && v.ndim() <= 1 && !(*v.ptr >= 0 && *v.ptr == std::floor(*v.ptr)))
      throw StrError("window must be a whole number, 0 or more, got " + float_text_plain(*v.ptr));
  }
  return first_count(std::move(a), "window");
}

ArbArray<OptDateTime> datetimes(ArrOk a) {
  if (a.is<OptDateTime>()) return std::move(a.get<OptDateTime>());
  return cast_datetime(std::move(a));
}

// The evaluated start indices as unsigned integers, one per position.
struct Starts {
  ArbArray<uint64_t> keep;
  Lane<const uint64_t> lane;
};
Starts read_starts(const Expr& roll_start, const Context& ctx) {
  Starts s{cast_usize(roll_start.view_arr(ctx)), {}};
  s.lane = to_series(s.keep.view());
  return s;
}

void check_count(size_t n, size_t starts) {
  if (n != starts)
    throw StrError("rolling_select_agg: arr.len() != roll_start.len(): " + std::to_string(n) + " != " +
                   std::to_string(starts));
}

// ------------------------------------------------------------ apply

// What the per-window evaluation needs of an element type, compiled once per
// type and reached through one dispatch (`cell_ops`).
struct CellOps {
  DataType dtype;
  size_t cell;  // bytes per element; 0: elements that do not copy as bytes
  // the first element's address (an array of at most one axis)
  const void* (*first)(const ArrOk& a);
  // the positions [s, e) of a series (no axis: one element), as a
  // read-only view of the same memory
  ArrOk (*borrow)(const ArrOk& a, size_t s, size_t e);
  // re-points a one-axis borrow at m elements from `first` + s * stride
  void (*repoint)(ArrOk& target, const void* first, ptrdiff_t stride, size_t s, size_t m);
  // a series of n elements from their bytes (cell > 0)
  ArrOk (*make)(const std::vector<char>& bytes, size_t n);
  // a typed gatherer (cell == 0)
  struct Gatherer* (*gatherer)(bool flatten, size_t windows);
};

// Gathers results of an element type whose elements do not copy as bytes.
struct Gatherer {
  virtual ~Gatherer() = default;
  virtual void add(const ArrOk& r) = 0;
  virtual ArrOk finish() = 0;
};

[[noreturn]] void type_mismatch(const char* want, const ArrOk& r) {
  throw StrError(std::string("the windows' results differ in element type: ") + want +
                 " and " + r.dtype_name());
}
[[noreturn]] void no_value() { throw StrError("a window's result holds no value"); }

template <class T>
struct Typed final : Gatherer {
  bool flatten = false;
  std::vector<T> values;
  void add(const ArrOk& r) override {
    if (!r.is<T>()) type_mismatch(dtype_name(dtype_of<T>), r);
    const NdView<const T> v = r.get<T>().view();
    if (v.ndim() > 1) throw StrError(kIncompatibleShape);
    if (flatten) {
      for_each_ptr(v, [&](const T* p) { values.push_back(*p); });
      return;
    }
    if (v.empty()) no_value();
    values.push_back(*v.ptr);
  }
  ArrOk finish() override { return ArrOk(NdArray<T>::from_vector(std::move(values))); }
};

template <class T>
struct CellOpsOf {
  static constexpr bool bytes = std::is_trivially_copyable_v<T>;
  static const void* first(const ArrOk& a) { return a.get<T>().first_cell(); }
  static ArrOk borrow(const ArrOk& a, size_t s, size_t e) {
    const ArbArray<T>& arb = a.get<T>();
    const NdView<const T> v = arb.view();
    const ptrdiff_t stride = v.ndim() == 0 ? 0 : v.strides[0];
    const size_t m = e - s;
    const NdView<const T> w(v.ptr + static_cast<ptrdiff_t>(s) * stride, Shape{m}, Strides{m > 1 ? stride : 0});
    return ArrOk(ArbArray<T>::borrowed(w, arb.keep_alive()));
  }
  static void repoint(ArrOk& target, const void* first, ptrdiff_t stride, size_t s, size_t m) {
    target.get<T>().repoint_borrow_1d(static_cast<const T*>(first) + static_cast<ptrdiff_t>(s) * stride, m,
                                      m > 1 ? stride : 0);
  }
  static ArrOk make(const std::vector<char>& data, size_t n) {
    if constexpr (bytes) {
      NdArray<T> a = NdArray<T>::uninit(Shape{n});
      if (n) std::memcpy(static_cast<void*>(a.data()), data.data(), n * sizeof(T));
      return ArrOk(std::move(a));
    } else {
      panic("internal error: elements that do not copy as bytes");
    }
  }
  static Gatherer* gatherer(bool flatten, size_t windows) {
    auto* t = new Typed<T>();
    t->flatten = flatten;
    if (!flatten) t->values.reserve(windows);
    return t;
  }
  static constexpr CellOps ops{dtype_of<T>, bytes ? sizeof(T) : 0, &first, &borrow, &repoint,
                               bytes ? &make : nullptr, bytes ? nullptr : &gatherer};
};

const CellOps& cell_ops(const ArrOk& a) {
  return *dispatch(a, []<class T>(const ArbArray<T>&) { return &CellOpsOf<T>::ops; });
}

// The per-window results as one array: one value per window when the first
// result has no axis, else every element of every result in order.
// Elements that copy as bytes (numbers, optional numbers, date-times, ...)
// are gathered as bytes, by code compiled once; the others (strings, Python
// objects, lists of positions) by a typed gatherer.
class Gather {
 public:
  explicit Gather(size_t windows) : windows_(windows) {}

  void add(const ArrOk& r) {
    if (!ops_) start(r);
    if (typed_) return typed_->add(r);
    if (r.tag() != tag_) type_mismatch(dtype_name(ops_->dtype), r);
    const Shape& shape = r.shape();
    if (shape.size() > 1) throw StrError(kIncompatibleShape);
    const size_t cell = ops_->cell;
    const char* p = static_cast<const char*>(ops_->first(r));
    if (flatten_) {
      const size_t m = shape.size() == 0 ? 1 : shape[0];
      const ptrdiff_t step = shape.size() == 0 ? 0 : r.strides()[0] * static_cast<ptrdiff_t>(cell);
      for (size_t i = 0; i < m; ++i, p += step) bytes_.insert(bytes_.end(), p, p + cell);
      return;
    }
    if (shape_size(shape) == 0) no_value();
    const size_t at = bytes_.size();
    bytes_.resize(at + cell);  // (reserved for every window: no range insert of a few bytes)
    std::memcpy(bytes_.data() + at, p, cell);
  }
  ArrOk finish() {
    if (!ops_) return ArrOk(NdArray<int32_t>::uninit(Shape{0}));
    if (typed_) return typed_->finish();
    return ops_->make(bytes_, bytes_.size() / ops_->cell);
  }

 private:
  // The first result fixes the element type and whether results are flattened.
  void start(const ArrOk& r) {
    ops_ = &cell_ops(r);
    tag_ = r.tag();
    flatten_ = r.ndim() > 0;
    if (ops_->cell == 0)
      typed_.reset(ops_->gatherer(flatten_, windows_));
    else if (!flatten_)
      bytes_.reserve(windows_ * ops_->cell);
  }

  size_t windows_;
  const CellOps* ops_ = nullptr;
  size_t tag_ = 0;
  bool flatten_ = false;
  std::vector<char> bytes_;
  std::unique_ptr<Gatherer> typed_;
};

// The template: the data at the root of agg's chain (for agg itself, a
// context column selector) and its operations, root first.  An operand an
// operation has the evaluator evaluate, when it has operations of its own,
// is read the same way, down to a few levels: each window then runs it as
// the evaluator would (its chain flattened onto its root, under the window's
// context) into a node of our own that the operation reads in its place,
// without an evaluation, a pass and their stacks a window.
struct Template;
struct Step {
  ExprOp op;                       // reads `slots` in place of its first operands
  std::vector<Template> operands;  // run into the slots, in order
  std::vector<Expr> slots;
};
struct Template {
  std::optional<Data> root;
  std::vector<Step> steps;
};

constexpr int kOperandLevels = 4;

// The chain of `e`: its root data (no node) and its operations, root first.
Template read_chain(const Expr& e, int levels);

Step read_step(const ExprOp& op, int levels) {
  Step s{op, {}, {}};
  if (levels == 0 || op->reads_operands_first()) return s;
  const std::span<const Expr> evaluated = op->operands();
  std::vector<Expr> given(evaluated.begin(), evaluated.end());
  for (size_t k = 0; k < evaluated.size(); ++k) {
    const Expr& o = evaluated[k];
    if (o.is_python_number()) continue;
    Template chain = read_chain(o, levels - 1);
    if (chain.steps.empty()) continue;  // plain data or a selector: read as it stands
    s.operands.push_back(std::move(chain));
    given[k] = Expr::leaf(Data(ArrOk()));
    given[k].node().settled.store(false, std::memory_order_relaxed);  // (rewritten at every window)
    s.slots.push_back(given[k]);
  }
  if (!s.slots.empty()) s.op = std::make_shared<const Expr::Op>(op->reading(given));
  return s;
}

Template read_chain(const Expr& e, int levels) {
  Template t;
  std::vector<ExprOp> ops;
  {
    NodeLock top(e.node());
    ops = e.node().inner.collect_ops({});
    std::vector<NodeLock> below;
    const Data* d = &e.node().inner.base;
    while (const Expr* b = d->as_expr()) {
      below.emplace_back(b->node());
      d = &b->node().inner.base;
    }
    t.root = *d;
  }
  for (const ExprOp& op : ops) t.steps.push_back(read_step(op, levels));
  return t;
}

Template read_template(const Expr& agg) {
  Template t = read_chain(agg, kOperandLevels);
  if (!std::holds_alternative<ColumnSelector>(t.root->v)) t.root.reset();
  return t;
}

// Runs the template on one window.  An operand's failure is named as it is
// when the operation reading it evaluates it: after the innermost named
// operation.
Data run_template(const Template& t, const Context& wctx) {
  Data cur = *t.root;
  for (const Step& s : t.steps) {
    for (size_t k = 0; k < s.operands.size(); ++k) {
      Data& slot = s.slots[k].node().inner.base;
      try {
        slot = run_template(s.operands[k], wctx);
      } catch (const StrError& e) {
        if (e.located() || !s.op->name()) throw;
        throw e.at(s.op->name());
      } catch (const Panic& e) {
        if (e.located() || !s.op->name()) throw;
        throw e.at(s.op->name());
      }
    }
    cur = s.op->run(std::move(cur), wctx);
  }
  return cur;
}

// The window's columns: one node per column, named, in a data dictionary
// that the window's context shares.  The nodes and the dictionary are reused
// from window to window when nothing kept hold of them: each column's
// storage is then re-pointed at the next window, with no new objects.
class WindowColumns {
 public:
  WindowColumns(std::vector<ArrOk> sources, std::vector<std::string> names) : names_(std::move(names)) {
    cols_.reserve(sources.size());
    for (ArrOk& a : sources) {
      const CellOps& ops = cell_ops(a);
      Source c{ArrOk(), ops.first(a), a.ndim() == 0 ? 0 : a.strides()[0], &ops};
      c.arr = std::move(a);
      cols_.push_back(std::move(c));
    }
  }

  const Context& at(size_t s, size_t e) {
    if (!reusable()) {
      std::vector<Expr> cols;
      cols.reserve(cols_.size());
      for (size_t k = 0; k < cols_.size(); ++k)
        cols.push_back(Expr::leaf(Data(cols_[k].ops->borrow(cols_[k].arr, s, e)), names_[k]));
      ctx_ = std::make_shared<const DataDict>(std::move(cols));
      return ctx_;
    }
    const std::vector<Expr>& cols = ctx_->columns();
    for (size_t k = 0; k < cols_.size(); ++k) {
      const Source& c = cols_[k];
      c.ops->repoint(std::get<ArrOk>(cols[k].node().inner.base.v), c.first, c.stride, s, e - s);
    }
    return ctx_;
  }

 private:
  struct Source {
    ArrOk arr;
    const void* first;  // position 0
    ptrdiff_t stride;
    const CellOps* ops;
  };

  // Whether the window objects are still only ours, unchanged: nothing that
  // ran on the last window may see its storage change under it.
  bool reusable() const {
    if (!ctx_ || ctx_.use_count() != 1) return false;
    for (const Expr& c : ctx_->columns()) {
      const ExprInner& in = c.node().inner;
      if (!c.is_unique() || !in.ops.empty() || in.ctx_output) return false;
      // Copies of the storage taken on the way are objects of their own:
      // re-pointing this one leaves them as they were.
      if (!std::holds_alternative<ArrOk>(in.base.v)) return false;
    }
    return true;
  }

  std::vector<Source> cols_;
  std::vector<std::string> names_;
  Context ctx_;
};

Data apply_run(Data&& d, const Context& ctx, const Expr& agg, const Expr& roll_start, std::span<const Expr> others,
               const std::string& name) {
  std::vector<ArrOk> sources;
  sources.reserve(others.size() + 1);
  sources.push_back(d.view_arr(ctx));
  for (const Expr& o : others) sources.push_back(o.view_arr(ctx));
  std::vector<std::string> names{name};
  for (const Expr& o : others) {
    std::optional<std::string> nm = o.name();
    if (!nm) throw StrError("every expression in others needs a name");
    names.push_back(std::move(*nm));
  }
  const Starts st = read_starts(roll_start, ctx);
  const size_t n = st.lane.len;
  const ArrOk& arr = sources[0];
  check_count(arr.len(), n);
  const Template t = read_template(agg);
  dispatch<NumericTypes>(arr, [](const auto&) {});
  if (arr.ndim() > 1) throw StrError(kIncompatibleShape);
  if (n > 0) {
    for (size_t k = 1; k < sources.size(); ++k) {
      const ArrOk& o = sources[k];
      if (o.ndim() != 1)
        throw StrError(escaped_quoted(names[k]) + " of others has " +
                       std::to_string(o.ndim()) + " axes, not one");
      if (o.len() < n)
        throw StrError(escaped_quoted(names[k]) + " of others has " +
                       std::to_string(o.len()) + " elements, fewer than the " + std::to_string(n) + " positions");
    }
    if (!t.root)
      throw StrError("agg_expr must read the window through context(...) columns");
  }
  Gather gather(n);
  WindowColumns columns(std::move(sources), std::move(names));
  for (size_t i = 0; i < n; ++i) {
    if ((i & 15) == 0) pool::check_interrupt();
    const uint64_t r = st.lane[i];
    const size_t s = r < i ? static_cast<size_t>(r) : i;
    const Context& wctx = columns.at(s, i + 1);
    // The template's operations run on a copy of its root, exactly as a copy
    // of the template node evaluated under the window's context would run
    // them; operands they read are evaluated under that context too.
    gather.add(run_template(t, wctx).into_arr(wctx));
  }
  return Data(gather.finish());
}

}  // namespace

// ------------------------------------------------------------ options

bool buckets_from_start_by(const std::optional<std::string>& start_by) {
  if (!start_by) return false;
  std::string s = *start_by;
  for (char& c : s) c = ascii_lower(c);
  if (s == "full") return false;
  if (s == "ds" || s == "durationstart" || s == "duration_start") return true;
  throw StrError("Not supported rolling by time start_by method: " + escaped(s));
}

TimeDelta window_span(const std::string& rule, const char* what) {
  const TimeDelta d = TimeDelta::parse(rule);
  check_positive_span(d, what, rule);
  return d;
}

TimeDelta fixed_span(const std::string& rule, const char* what) {
  const TimeDelta d = TimeDelta::parse(rule);
  check_fixed_span(d, what, rule);
  return d;
}

// ------------------------------------------------------------ operations

Expr::Op element_count() {
  return [](Data&& d, const Context& ctx) -> Data { return Data(scalar_array_usize(d.view_arr(ctx).len())); };
}

Expr::Op fixed_starts(Expr length) {
  return Expr::Op(
      [](Data&& d, const Operands& held, const Context& ctx) -> Data {
        const uint64_t window = window_length(std::move(d).into_arr(ctx));
        const uint64_t n = first_count(held[0].view_arr(ctx), "length");
        return Data(fixed_window_starts(n, window));
      },
      {std::move(length)})
      .named("_get_fix_window_rolling_idx");
}

Expr::Op time_starts(TimeDelta duration, bool buckets) {
  return [duration, buckets](Data&& d, const Context& ctx) -> Data {
    const ArbArray<OptDateTime> dt = datetimes(d.view_arr(ctx));
    return Data(time_window_starts(to_series(dt.view()), duration, buckets));
  };
}

Expr::Op offset_lists(TimeDelta window, TimeDelta offset) {
  return [window, offset](Data&& d, const Context& ctx) -> Data {
    const ArbArray<OptDateTime> dt = datetimes(d.view_arr(ctx));
    return Data(time_offset_lists(to_series(dt.view()), window, offset));
  };
}

Expr::Op select(Expr roll_start, Stat stat, bool stable) {
  return Expr::Op(
      [stat, stable](Data&& d, const Operands& held, const Context& ctx) -> Data {
        const ArrOk arr = d.view_arr(ctx);
        const Starts st = read_starts(held[0], ctx);
        check_count(arr.len(), st.lane.len);
        switch (stat) {
          case Stat::Sum: return Data(select_sum(arr, st.lane, stable));
          case Stat::Mean: return Data(select_mean(arr, st.lane, stable));
          case Stat::Var: return Data(select_var(arr, st.lane, stable));
          case Stat::Std: return Data(select_std(arr, st.lane, stable));
          case Stat::Min: return Data(select_min(arr, st.lane));
          case Stat::Max: return Data(select_max(arr, st.lane));
        }
        panic("internal error: unknown rolling statistic");
      },
      {std::move(roll_start)});
}

// The others and the starts are evaluated before the run; `agg`, held last,
// is evaluated by the run, once a window.
Expr::Op apply_with_start(Expr agg, Expr roll_start, std::vector<Expr> others, std::string name) {
  const size_t n = others.size();
  std::vector<Expr> listed = std::move(others);
  listed.push_back(std::move(roll_start));
  listed.push_back(std::move(agg));
  auto fn = [n, name = std::move(name)](Data&& d, const Operands& held, const Context& ctx) -> Data {
    return apply_run(std::move(d), ctx, held[n + 1], held[n], held.all().first(n), name);
  };
  return Expr::Op(std::move(fn), std::move(listed)).evaluates_last(1).named("rolling_apply_with_start");
}

}  // namespace vornix::window_select
