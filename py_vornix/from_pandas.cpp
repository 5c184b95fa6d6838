// from_pandas: a data frame's columns as a PyDataDict, one column per name.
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
  std::vector<Expr> values;
  for (const std::string& name : names) {
    nb::object column = df[nb::str(name.data(), name.size())];
    values.push_back(parse_expr(column.attr("values"), false));
  }
  return new_datadict(std::move(values), std::move(names));
}

}  // namespace vornix::py
