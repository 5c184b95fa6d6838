/*
 * Renders a fit as indented text, one field per line, with an absent residual sum shown as None
 * and a present one wrapped in Some(...).
 */
#include "ols_result.hpp"

namespace vornix {

std::string OlsResult::debug_text() const {
  std::string s = "OlsResult {\n    x: " + arrok_text(x) + ",\n    y: " + arrok_text(y) +
                  ",\n    singular_values: " + values_text(ArrOk(singular_values)) +
                  ",\n    solution: " + values_text(ArrOk(solution)) + ",\n    rank: " + std::to_string(rank) +
                  ",\n    residual_sum_of_squares: ";
  s += residual_sum_of_squares ? "Some(" + values_text(ArrOk(*residual_sum_of_squares)) + ")" : "None";
  return s + ",\n}";
}

}  // namespace vornix
