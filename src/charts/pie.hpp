// Pie charts. Internal to src/charts (pie_wedges and percent_text are in figure.hpp).
#pragma once

#include "charts/axes.hpp"

namespace nimbrel::charts {

Margins pie_margins(const Painter& painter, const PieChart& pie);
// The pie as a circle centred in `plot`, as large as its outside labels allow.
void draw_pie(const Painter& painter, const PieChart& pie, const Box& plot);

}  // namespace nimbrel::charts
