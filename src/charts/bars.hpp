// Bar charts. Internal to src/charts.
#pragma once

#include "charts/axes.hpp"

namespace nimbrel::charts {

// With `plot` (second pass of the layout), the room covers labels reaching past its sides.
Margins bar_margins(const Painter& painter, const BarChart& chart, const Box* plot);
void draw_bars(const Painter& painter, const BarChart& chart, const Box& plot);
// The texts draw_bars writes, where it writes them.
BarTexts bar_texts(const Painter& painter, const BarChart& chart, const Box& plot);

}  // namespace nimbrel::charts
