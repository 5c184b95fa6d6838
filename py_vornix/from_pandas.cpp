// from_pandas: a data frame's columns as a PyDataDict, one column per name.
#include <set>
#include <string>
#include <vector>

#include "args.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "pydatadict.hpp"

namespace vornix::py {

nb::object from_pandas(nb::handle df) {
  std::vector<std::string> names;
  for (const nb::object& name : sequence_items(df.attr("columns"))) {
    if (!PyUnicode_Check(name.ptr())) {
      set_error(PyExc_TypeError, cannot_convert(name, "PyString"));
      throw nb::python_error();
    }
    names.push_back(str_text(name.ptr()));
  }
  // A name that several columns share selects all of them (a frame, not a
  // column): such frames are read by position.
  const bool repeated = std::set<std::string>(names.begin(), names.end()).size() != names.size();
  nb::object by_position = repeated ? nb::object(df.attr("iloc")) : nb::object();
  std::vector<Expr> values;
  for (size_t i = 0; i < names.size(); ++i) {
    nb::object column = repeated ? nb::object(by_position[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), i)])
                                 : nb::object(df[nb::str(names[i].data(), names[i].size())]);
    // the column as a series (its values, read as PyExpr reads a series)
    values.push_back(parse_expr(column, false));
  }
  return new_datadict(std::move(values), std::move(names));
}

}  // namespace vornix::py
