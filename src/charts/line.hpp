// Line charts. Internal to src/charts.
#pragma once

#include "charts/axes.hpp"

namespace nimbrel::charts {

Margins line_margins(const Painter& painter, const LineChart& chart, const Box* plot);
void draw_line(const Painter& painter, const LineChart& chart, const Box& plot);

}  // namespace nimbrel::charts
