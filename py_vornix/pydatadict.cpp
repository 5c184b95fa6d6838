// The PyDataDict class: named expressions like the columns of a data frame,
// evaluated together.
#include "pydatadict.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>
#include <set>

#include "args.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "gc_slots.hpp"
#include "pyexpr.hpp"
#include "zandor/base/pool.hpp"
#include "zandor/base/text.hpp"
#include "zandor/lazy/expr_core/py_refs.hpp"

namespace vornix::py {

namespace {

[[noreturn]] void raise(PyObject* type, const char* msg) {
  PyErr_SetString(type, msg);
  throw nb::python_error();
}

// Shared reading or exclusive use of a dictionary for the length of a call.
class Borrow {
 public:
  Borrow(PyDataDict& d, bool exclusive) : d_(d), exclusive_(exclusive) {
    if (exclusive) {
      if (d.borrow != 0) raise(PyExc_RuntimeError, "Already borrowed");
      d.borrow = -1;
    } else {
      if (d.borrow < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
      ++d.borrow;
    }
  }
  ~Borrow() {
    if (exclusive_)
      d_.borrow = 0;
    else
      --d_.borrow;
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

 private:
  PyDataDict& d_;
  bool exclusive_;
};

std::vector<std::string> str_list(nb::handle h, const char* name) {
  std::vector<std::string> out;
  for (const nb::object& item : sequence_arg(h, name)) out.push_back(arg_str(item, name));
  return out;
}

std::optional<std::string> utf8_of(nb::handle h) {
  Py_ssize_t size = 0;
  const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
  if (!s) {
    drop_failed_try();
    return std::nullopt;
  }
  return std::string(s, static_cast<size_t>(size));
}

std::optional<int32_t> i32_of(nb::handle h) {
  if (PyUnicode_Check(h.ptr())) return std::nullopt;
  PyObject* idx = PyNumber_Index(h.ptr());
  if (!idx) {
    drop_failed_try();
    return std::nullopt;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
  Py_DECREF(idx);
  if (v == -1 && PyErr_Occurred()) {
    drop_failed_try();
    return std::nullopt;
  }
  if (overflow || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

// A text, an integer that fits 32 bits, a sequence of texts (an empty one
// included) or a sequence of such integers; anything else is refused.
ColumnSelector column_selector(nb::handle h) {
  using CS = ColumnSelector;
  const char* kInvalid = "Invalid column selector";
  // An expression is no selector, though Python would iterate it (by indexing, without end).
  if (nb::isinstance<PyExpr>(h)) throw StrError(kInvalid);
  if (PyUnicode_Check(h.ptr())) {
    if (std::optional<std::string> s = utf8_of(h)) return CS{CS::Name{std::move(*s)}};
    throw StrError(kInvalid);
  }
  if (std::optional<int32_t> i = i32_of(h)) return CS{CS::Index{*i}};
  if (!PySequence_Check(h.ptr())) throw StrError(kInvalid);
  std::vector<nb::object> items;
  try {
    items = sequence_items(h);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    throw StrError(kInvalid);  // the Python error is dropped with the exception
  }
  CS::VecName names;
  for (const nb::object& item : items) {
    std::optional<std::string> s = PyUnicode_Check(item.ptr()) ? utf8_of(item) : std::nullopt;
    if (!s) break;
    names.v.push_back(std::move(*s));
  }
  if (names.v.size() == items.size()) return CS{std::move(names)};
  CS::VecIndex positions;
  for (const nb::object& item : items) {
    std::optional<int32_t> i = i32_of(item);
    if (!i) throw StrError(kInvalid);
    positions.v.push_back(*i);
  }
  return CS{std::move(positions)};
}

// Expressions become columns: a column gathers onto its own node the part of
// its chain that reads the context, so that evaluating it under its
// dictionary leaves the caller's expressions (a template given to several
// dictionaries) free to be read under other contexts.
std::vector<Expr> as_columns(std::vector<Expr> values) {
  for (const Expr& e : values) e.take_context_chain();
  return values;
}

// What a column keeps alive: the Python objects its chain reads in place.
KeptObjects kept_of(const Expr& e) { return KeptObjects(borrowed_objects(e)); }

std::vector<KeptObjects> kept_of(const std::vector<Expr>& es) {
  std::vector<KeptObjects> out;
  out.reserve(es.size());
  for (const Expr& e : es) out.push_back(kept_of(e));
  return out;
}

nb::object datadict_object(DataDict dd) { return nb::cast(PyDataDict{std::move(dd), 0}); }

nb::object column_expr(const Expr& column) { return nb::cast(PyExpr{column.new_child()}); }

// The alternate debug form of a map: every line inside the braces indented.
std::string repr_text(const DataDict& dd) {
  if (dd.len() == 0) return "{}";
  std::string out = "{\n";
  const std::vector<std::string> names = dd.names();
  for (size_t i = 0; i < dd.len(); ++i) {
    const std::string item = escaped_quoted(names[i]) + ": " + dd.columns()[i].debug_text() + ",";
    out += "    ";
    for (char c : item) {
      out += c;
      if (c == '\n') out += "    ";
    }
    out += '\n';
  }
  return out + "}";
}

// Copies of the evaluated columns, in order.
std::vector<nb::object> column_copies(PyDataDict& self) {
  self.dd.eval_columns(ColumnSelector{ColumnSelector::All{}});
  std::vector<nb::object> out;
  for (size_t i = 0; i < self.dd.len(); ++i)
    out.push_back(data_to_python(Data(self.dd.columns()[i]), nullptr, true, std::nullopt));
  return out;
}

nb::dict keyed_by_name(const std::vector<nb::object>& columns, const std::vector<std::string>& names) {
  nb::dict out;
  for (size_t i = 0; i < columns.size(); ++i) out[nb::str(names[i].data(), names[i].size())] = columns[i];
  return out;
}

nb::object to_py_dict(PyDataDict& self) {
  std::vector<nb::object> columns = column_copies(self);
  return keyed_by_name(columns, self.dd.names());
}

}  // namespace

nb::object new_datadict(std::vector<Expr> values, std::optional<std::vector<std::string>> names) {
  values = as_columns(std::move(values));
  std::vector<KeptObjects> kept = kept_of(values);
  return datadict_object(DataDict(std::move(values), std::move(names), std::move(kept)));
}

ColumnSelector selector_from_py(nb::handle obj) {
  if (obj.is_none()) return ColumnSelector{ColumnSelector::All{}};
  return column_selector(obj);
}

nb::object datadict_of(nb::handle obj) {
  if (nb::isinstance<PyDataDict>(obj)) return nb::borrow(obj);
  nb::object qual = attr_or(obj.type(), "__qualname__", nb::none());
  if (!PyUnicode_Check(qual.ptr()) || str_text(qual.ptr()) != "DataDict") return nb::object();
  PyObject* dd = PyObject_GetAttrString(obj.ptr(), "_dd");
  if (!dd) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
  }
  nb::object held = nb::steal(dd);
  if (!nb::isinstance<PyDataDict>(held)) {
    set_error(PyExc_TypeError, cannot_convert(held, "PyDataDict"));
    throw nb::python_error();
  }
  return held;
}

DataDict datadict_copy(PyDataDict& d) {
  Borrow b(d, false);
  return d.dd.copy();
}

Context datadict_context(PyDataDict& d) {
  Borrow b(d, false);
  return d.dd.snapshot();
}

nb::object eval_dicts(nb::handle dds, nb::handle inplace) {
  std::vector<nb::object> items = sequence_arg(dds, "dds");
  const bool in_place = arg_bool(inplace, "inplace");
  std::vector<DataDict> copies;
  for (const nb::object& item : items) {
    nb::object d = datadict_of(item);
    if (!d.is_valid()) raise_arg_type_error("dds", cannot_convert(item, "PyDataDict"));
    copies.push_back(datadict_copy(nb::cast<PyDataDict&>(d)));
  }
  // A failure stops the dictionaries not started; the first failed one's error is raised.
  const ColumnSelector all{ColumnSelector::All{}};
  pool::parallel_tasks_until_failure(copies.size(), [&](size_t i) { copies[i].eval_columns(all); });
  if (in_place) return nb::none();
  nb::list out;
  for (DataDict& d : copies) out.append(datadict_object(std::move(d)));
  return out;
}

namespace {

using DictClass = nb::class_<PyDataDict>;

// Construction and item access by column selector.
void bind_dict_items(DictClass& cls) {
  cls.def(
      "__init__",
      [](PyDataDict* self, nb::handle data, nb::handle columns, nb::handle copy) {
        std::optional<std::vector<std::string>> names;
        if (!columns.is_none()) names = str_list(columns, "columns");
        const bool cp = arg_bool(copy, "copy");
        std::vector<Expr> values = parse_expr_list(data, cp);
        if (names && names->size() != values.size())
          throw StrError("The length of names are not equal to the number of expressions");
        values = as_columns(std::move(values));
        std::vector<KeptObjects> kept = kept_of(values);
        new (self) PyDataDict{DataDict(std::move(values), std::move(names), std::move(kept)), 0};
      },
      nb::arg("data").none(), nb::arg("columns").none() = nb::none(), nb::arg("copy").none() = false,
      nb::sig("def __init__(self, data, columns=None, copy=False)"));

  cls.def("__len__", [](PyDataDict& self) {
    Borrow b(self, false);
    return self.dd.len();
  });
  // Not iterable: item access by position raises ValueError past the end,
  // which Python's fallback iteration would not stop at.
  cls.attr("__iter__") = nb::none();

  cls.def(
      "__getitem__",
      [](PyDataDict& self, nb::handle key) -> nb::object {
        Borrow b(self, false);
        DataDict::Selected sel = self.dd.get(column_selector(key));
        if (auto* one = std::get_if<Expr>(&sel)) return column_expr(*one);
        nb::list out;
        for (const Expr& e : std::get<std::vector<Expr>>(sel)) out.append(column_expr(e));
        return out;
      },
      nb::arg("key").none());

  cls.def(
      "__setitem__",
      [](PyDataDict& self, nb::handle key, nb::handle value) {
        // The values are taken before the dictionary is held: they may be its own columns.
        std::vector<Expr> values = parse_expr_list(value, false);
        Borrow b(self, true);
        ColumnSelector sel = column_selector(key);
        if (self.dd.select_names(sel).size() != values.size())
          throw StrError("The length of keys and values are not equal");
        values = as_columns(std::move(values));
        std::vector<KeptObjects> kept = kept_of(values);
        self.dd.set(sel, std::move(values), std::move(kept));
      },
      nb::arg("key").none(), nb::arg("value").none());

  auto drop = [](PyDataDict& self, nb::handle key) {
    Borrow b(self, true);
    self.dd.drop_columns(column_selector(key));
  };
  cls.def("__delitem__", drop, nb::arg("key").none());
  cls.def("drop", drop, nb::arg("columns").none(), nb::sig("def drop(self, columns)"));
}

// The text form and the read-only views of names, types and kept objects.
void bind_dict_properties(DictClass& cls) {
  cls.def("__repr__", [](PyDataDict& self) {
    Borrow b(self, false);
    return repr_text(self.dd);
  });

  cls.def_prop_ro("dtypes", [](PyDataDict& self) {
    Borrow b(self, false);
    nb::dict out;
    const std::vector<std::string> names = self.dd.names();
    for (size_t i = 0; i < names.size(); ++i)
      out[nb::str(names[i].data(), names[i].size())] = nb::str(self.dd.columns()[i].dtype_name().c_str());
    return out;
  });
  cls.def_prop_ro("len", [](PyDataDict& self) {
    Borrow b(self, false);
    return self.dd.len();
  });
  cls.def_prop_ro("map", [](PyDataDict& self) {
    Borrow b(self, false);
    nb::dict out;
    for (const auto& [name, pos] : self.dd.map()) out[nb::str(name.data(), name.size())] = pos;
    return out;
  });
  cls.def_prop_ro("raw_data", [](PyDataDict& self) {
    Borrow b(self, false);
    nb::list out;
    for (const Expr& e : self.dd.columns()) out.append(column_expr(e));
    return out;
  });
  // Column name to its kept objects (None for an entry without objects); the
  // lists of columns that share a name are joined.
  cls.def_prop_ro("obj_map", [](PyDataDict& self) {
    Borrow b(self, false);
    nb::dict out;
    const std::vector<std::string> names = self.dd.names();
    for (size_t i = 0; i < names.size(); ++i) {
      const KeptObjects& kept = self.dd.kept(i);
      if (!kept) continue;
      nb::str key(names[i].data(), names[i].size());
      nb::object entry = out.contains(key) ? nb::object(out[key]) : nb::none();
      if (kept->empty()) {
        if (!out.contains(key)) out[key] = nb::none();
        continue;
      }
      nb::list list = entry.is_none() ? nb::list() : nb::borrow<nb::list>(entry);
      for (const PyObj& o : *kept) list.append(nb::borrow(o.get()));
      out[key] = list;
    }
    return out;
  });

  // columns: read and written; it cannot be deleted.
  nb::object get_columns = nb::cpp_function([](PyDataDict& self) {
    Borrow b(self, false);
    return self.dd.names();
  });
  nb::object set_columns = nb::cpp_function([](PyDataDict& self, nb::handle names) {
    Borrow b(self, true);
    self.dd.set_names(str_list(names, "names"));
  });
  nb::object del_columns = nb::cpp_function([](nb::handle) { raise(PyExc_AttributeError, "can't delete attribute"); });
  cls.attr("columns") = nb::module_::import_("builtins").attr("property")(get_columns, set_columns, del_columns);
}

// Copies and evaluation, and the evaluated columns as a dict or data frame.
void bind_dict_evaluation(DictClass& cls) {
  cls.def(
      "is_empty",
      [](PyDataDict& self) {
        Borrow b(self, false);
        return self.dd.len() == 0;
      },
      nb::sig("def is_empty(self)"));
  cls.def(
      "copy",
      [](PyDataDict& self) {
        Borrow b(self, false);
        // The copy's columns share what the two compute alike; a column that
        // reads the context reads the copy's own columns, which may change.
        DataDict copy = self.dd.copy();
        as_columns(copy.columns());
        return datadict_object(std::move(copy));
      },
      nb::sig("def copy(self)"));

  cls.def(
      "eval_all",
      [](PyDataDict& self) {
        Borrow b(self, true);
        self.dd.eval_columns(ColumnSelector{ColumnSelector::All{}});
      },
      nb::sig("def eval_all(self)"));
  cls.def(
      "eval",
      [](PyDataDict& self, nb::handle cols) {
        Borrow b(self, true);
        self.dd.eval_columns(selector_from_py(cols));
      },
      nb::arg("cols").none() = nb::none(), nb::sig("def eval(self, cols=None)"));
  cls.def(
      "to_dict",
      [](PyDataDict& self) {
        Borrow b(self, true);
        return to_py_dict(self);
      },
      nb::sig("def to_dict(self)"));
  cls.def(
      "to_pd",
      [](PyDataDict& self) {
        Borrow b(self, true);
        nb::object frame = nb::module_::import_("pandas").attr("DataFrame");
        std::vector<nb::object> columns = column_copies(self);
        const std::vector<std::string> names = self.dd.names();
        if (std::set<std::string>(names.begin(), names.end()).size() == names.size())
          return frame(keyed_by_name(columns, names));
        // Columns of one name (as from a pandas frame that has them) would
        // share one key of a dict: the frame is keyed by position, then named.
        nb::dict by_position;
        nb::list labels;
        for (size_t i = 0; i < columns.size(); ++i) {
          by_position[nb::int_(i)] = columns[i];
          labels.append(nb::str(names[i].data(), names[i].size()));
        }
        nb::object out = frame(by_position);
        nb::setattr(out, "columns", labels);
        return out;
      },
      nb::sig("def to_pd(self)"));
}

// Columns from expressions: a new dictionary, added columns, a function over each.
void bind_dict_building(DictClass& cls) {
  cls.def(
      "select",
      [](PyDataDict& self, nb::handle exprs) {
        std::vector<Expr> values = parse_expr_list(exprs, false);
        Borrow b(self, true);
        return new_datadict(std::move(values), std::nullopt);
      },
      nb::arg("exprs").none(), nb::sig("def select(self, exprs)"));
  cls.def(
      "with_columns",
      [](PyDataDict& self, nb::handle exprs) {
        std::vector<Expr> values = as_columns(parse_expr_list(exprs, false));
        Borrow b(self, true);
        for (Expr& e : values) {
          KeptObjects kept = kept_of(e);
          self.dd.insert(std::move(e), std::move(kept));
        }
      },
      nb::arg("exprs").none(), nb::sig("def with_columns(self, exprs)"));
  cls.def(
      "apply",
      [](PyDataDict& self, nb::handle func, nb::kwargs kwargs) {
        Borrow b(self, true);
        std::vector<Expr> results;
        for (const Expr& column : self.dd.columns()) {
          nb::tuple args = nb::make_tuple(column_expr(column));
          nb::object out = nb::steal(PyObject_Call(func.ptr(), args.ptr(), kwargs.size() ? kwargs.ptr() : nullptr));
          // An interrupt or an exit request inside the function is no failure of
          // the function: it goes on unchanged.
          if (!out.is_valid()) {
            nb::python_error e;
            if (!e.matches(PyExc_Exception)) throw e;
            nb::raise_from(e, PyExc_ValueError, "Call python function error!");
          }
          try {
            results.push_back(parse_expr(out, false));
          } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            nb::raise_from(e, PyExc_ValueError, "Can not parse fucntion return as Expr");
          } catch (const StrError&) {
            raise(PyExc_ValueError, "Can not parse fucntion return as Expr");
          }
        }
        // Each result takes the name of the column it replaces, so names and
        // the map stay in step whatever the function named its result.
        results = as_columns(std::move(results));
        std::vector<KeptObjects> kept = kept_of(results);
        self.dd.replace_columns(std::move(results), std::move(kept));
      },
      nb::arg("func").none(), nb::arg("kwargs"), nb::sig("def apply(self, func, **kwargs)"));
}

}  // namespace

void register_pydatadict(nb::module_& m) {
  DictClass cls(m, "PyDataDict", "PyDataDict(data, columns=None, copy=False)\n--\n\n",
                             nb::type_slots(datadict_gc_slots()), nb::is_final(),
                             nb::is_weak_referenceable());
  bind_dict_items(cls);
  bind_dict_properties(cls);
  bind_dict_evaluation(cls);
  bind_dict_building(cls);
}

}  // namespace vornix::py
