// Python objects for single date-time and time-delta values.
#pragma once

#include <nanobind/nanobind.h>

#include "zandor/datatype/time.hpp"

namespace vornix::py {

namespace nb = nanobind;

struct PyTimeDelta {
  TimeDelta value;
};
struct PyDateTime {
  OptDateTime value;
};

// Creates the classes (kept out of the module namespace) and registers them
// as the makers of date-time and time-delta objects.
void register_time_classes(nb::module_& m);
PyObject* make_timedelta_object(const TimeDelta& td);

}  // namespace vornix::py
