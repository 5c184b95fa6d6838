// The result of a least-squares fit, shared between the expressions that read it.
#pragma once

#include <optional>
#include <string>

#include "zandor/core/arrok.hpp"

namespace vornix {

struct OlsResult {
  ArrOk x;
  ArrOk y;
  NdArray<double> singular_values;
  NdArray<double> solution;
  int32_t rank = 0;
  std::optional<NdArray<double>> residual_sum_of_squares;

  std::string debug_text() const;
};

}  // namespace vornix
