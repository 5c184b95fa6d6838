#include "pytime.hpp"

#include "args.hpp"
#include "zandor/elementwise/cast.hpp"

namespace vornix::py {

namespace {
PyObject* make_datetime_object(const OptDateTime& dt) {
  try {
    return nb::cast(PyDateTime{dt}).release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  }
}
}  // namespace

PyObject* make_timedelta_object(const TimeDelta& td) {
  try {
    return nb::cast(PyTimeDelta{td}).release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  }
}

void register_time_classes(nb::module_& m) {
  // Neither class can be constructed from Python, and neither is a module attribute.
  nb::class_<PyTimeDelta>(m, "PyTimeDelta")
      .def_static(
          "parse",
          [](nb::handle rule) {
            const std::string text = arg_str(rule, "rule");
            try {
              return PyTimeDelta{TimeDelta::parse(text)};
            } catch (const StrError& e) {
              throw e.at("PyTimeDelta.parse");
            }
          },
          nb::arg("rule").none(), nb::sig("def parse(rule)"));
  nb::class_<PyDateTime>(m, "PyDateTime");
  // The classes live for the whole process: keep a reference of our own
  // before taking them out of the module namespace.
  for (const char* name : {"PyTimeDelta", "PyDateTime"}) {
    nb::object cls = m.attr(name);
    cls.inc_ref();
    nb::delattr(m, name);
  }
  pyobj::set_time_makers(make_datetime_object, make_timedelta_object);
}

}  // namespace vornix::py
