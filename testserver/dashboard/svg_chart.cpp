// SVG charts. Coordinates are computed here; the style sheet gives colours.
#include "testserver/dashboard/svg_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "testserver/dashboard/html.h"
#include "testserver/dashboard/western_electric.h"

namespace {

// One decimal place is enough for pixel coordinates. NaN and infinities are written as 0 so the
// SVG attribute still parses.
std::string F(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.1f", std::isfinite(value) ? value : 0.0);
  return text;
}

// Only the label is escaped; width and height are integers.
std::string Open(int width, int height, const std::string& label) {
  return "<svg class=\"chart\" viewBox=\"0 0 " + std::to_string(width) + " " + std::to_string(height) +
         "\" width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) +
         "\" role=\"img\" aria-label=\"" + Html(label) + "\">";
}

// `extra` is appended raw and must start with a space. Only the displayed text goes through Html.
std::string Text(double x, double y, const std::string& text, const std::string& extra = "") {
  return "<text x=\"" + F(x) + "\" y=\"" + F(y) + "\"" + extra + ">" + Html(text) + "</text>";
}

// `cls` is inserted unescaped; every caller passes a fixed class name.
std::string Line(double x1, double y1, double x2, double y2, const std::string& cls) {
  return "<line class=\"" + cls + "\" x1=\"" + F(x1) + "\" y1=\"" + F(y1) + "\" x2=\"" + F(x2) + "\" y2=\"" + F(y2) +
         "\"/>";
}

// Font size of chart texts (the style sheet's svg.chart text) and a width
// per character no glyph of the sans-serif fonts in use exceeds at that size
// except "W" and "M", which get more: labels are laid out from this width so
// that none leaves its chart, whatever its length or sign.
constexpr double kFontPx = 11;
// Counts one width per code point because continuation bytes are skipped. "Wm" gives 2 × 11 = 22
// px, and "ab" gives 1.44 × 11 ≈ 15.8 px.
double TextWidth(const std::string& text) {
  double width = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // UTF-8 continuation byte
    width += (c == 'W' || c == 'M' || c == 'm' || c == 'w' || c >= 0x80) ? 1.0 : 0.72;
  }
  return width * kFontPx;
}

// The text cut (with "...") to at most `width` pixels.
std::string FitText(const std::string& text, double width) {
  if (TextWidth(text) <= width) return text;
  std::string cut = text;
  // Each pass removes one whole code point: first the trailing continuation bytes, then their lead
  // byte. Otherwise a cut could split a UTF-8 sequence. If not even one character fits, the result
  // is just "...".
  while (!cut.empty() && TextWidth(cut + "...") > width) {
    cut.pop_back();
    while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80) cut.pop_back();
    if (!cut.empty() && static_cast<unsigned char>(cut.back()) >= 0xC0) cut.pop_back();
  }
  return cut + "...";
}

// Maps [low, high] onto [from, to]; a degenerate range maps to the middle.
struct Scale {
  double low, high, from, to;
  double operator()(double v) const {
    // A zero or reversed range, or a NaN bound, puts every value in the middle instead of dividing
    // by zero.
    if (!(high > low)) return (from + to) / 2;
    return from + (v - low) / (high - low) * (to - from);
  }
};

}  // namespace

// Each bar owns an equal slot. The value axis runs from 0 to the largest count, and the cumulative
// line uses its own 0 to 100 % scale over the same pixels.
std::string ParetoSvg(const std::vector<ParetoBar>& bars) {
  const int width = 900, height = 330, right = 48, top = 16, bottom = 130;
  std::string svg = Open(width, height, "Pareto of failing steps");
  if (bars.empty()) return svg + Text(width / 2.0, height / 2.0, "No failures in this period", " class=\"empty\" text-anchor=\"middle\"") + "</svg>";
  double total = 0, highest = 0;
  for (const ParetoBar& bar : bars) total += bar.count, highest = std::max(highest, bar.count);
  // The axis' number decides the left margin.
  const double left = std::max(48.0, TextWidth(Number(highest, 6)) + 10);
  // The axis is inverted because SVG's y grows downward: a count of 0 maps to the baseline at 200,
  // and the highest count maps to 16.
  Scale y{0, highest, static_cast<double>(height - bottom), static_cast<double>(top)};
  Scale percent{0, 100, static_cast<double>(height - bottom), static_cast<double>(top)};
  // For example, 4 bars with a 48 px left margin give (900 - 48 - 48) / 4 = 201 px per slot.
  double slot = static_cast<double>(width - left - right) / static_cast<double>(bars.size());
  svg += Line(left, height - bottom, width - right, height - bottom, "axis");
  svg += Text(left - 6, top + 4, Number(highest, 6), " text-anchor=\"end\"");
  svg += Text(left - 6, height - bottom, "0", " text-anchor=\"end\"");
  svg += Text(width - right + 6, top + 4, "100 %");
  std::string cumulative;
  double running = 0;
  for (size_t i = 0; i < bars.size(); ++i) {
    const ParetoBar& bar = bars[i];
    double x = left + slot * static_cast<double>(i);
    double barTop = y(bar.count);
    // The bar takes the middle 70 % of its slot, leaving 15 % on each side. Its height runs down
    // to the baseline.
    std::string rect = "<rect class=\"bar\" x=\"" + F(x + slot * 0.15) + "\" y=\"" + F(barTop) + "\" width=\"" +
                       F(slot * 0.7) + "\" height=\"" + F(height - bottom - barTop) + "\"><title>" +
                       Html(bar.label + ": " + Number(bar.count, 8)) + "</title></rect>";
    rect += Text(x + slot / 2, barTop - 3, Number(bar.count, 8), " class=\"value\" text-anchor=\"middle\"");
    double lx = x + slot / 2, ly = height - bottom + 12;
    // A label turned by 35 degrees reaches lx - w cos 35 to the left and
    // ly + w sin 35 down: cut to what fits in the chart either way.
    double room = std::min((lx - 2) / 0.8192, (height - ly - 4) / 0.5736);
    // Also capped at the width of 28 ordinary characters (≈ 221.8 px), so long labels stay short
    // even where there is room.
    rect += Text(lx, ly, FitText(bar.label, std::min(room, 28 * 0.72 * kFontPx)),
                 " class=\"label\" text-anchor=\"end\" transform=\"rotate(-35 " + F(lx) + " " + F(ly) + ")\"");
    // The link wraps the bar, its value and its label, so clicking any of them follows it.
    svg += bar.href.empty() ? rect : "<a href=\"" + Html(bar.href) + "\">" + rect + "</a>";
    running += bar.count;
    // Points sit at slot centres. When the counts sum to zero, every point is 0 % rather than NaN.
    cumulative += (i ? " " : "") + F(x + slot / 2) + "," + F(percent(total > 0 ? running / total * 100 : 0));
  }
  svg += "<polyline class=\"cumulative\" points=\"" + cumulative + "\"/>";
  return svg + "</svg>";
}

std::string HistogramSvg(const HistogramView& view) {
  const int width = 420, height = 200, left = 10, right = 10, top = 14, bottom = 34;
  std::string svg = Open(width, height, "Histogram");
  const Histogram& h = view.histogram;
  size_t total = 0;
  for (size_t c : h.counts) total += c;
  if (total == 0)
    return svg + Text(width / 2.0, height / 2.0, "No values", " class=\"empty\" text-anchor=\"middle\"") + "</svg>";
  // The right edge is rebuilt from the bin count. This covers the degenerate single bin that
  // MakeHistogram gives.
  double low = h.low, high = h.low + h.width * static_cast<double>(h.counts.size());
  Scale x{low, high, static_cast<double>(left), static_cast<double>(width - right)};
  // Starts at 1 so the count scale never has a zero range.
  size_t most = 1;
  for (size_t c : h.counts) most = std::max(most, c);
  Scale y{0, static_cast<double>(most), static_cast<double>(height - bottom), static_cast<double>(top)};
  // The tolerance band where it lies inside the drawn range.
  double bandFrom = std::max(low, view.lower), bandTo = std::min(high, view.upper);
  if (bandTo > bandFrom)
    svg += "<rect class=\"band\" x=\"" + F(x(bandFrom)) + "\" y=\"" + F(top) + "\" width=\"" +
           F(x(bandTo) - x(bandFrom)) + "\" height=\"" + F(height - bottom - top) + "\"/>";
  for (size_t i = 0; i < h.counts.size(); ++i) {
    if (h.counts[i] == 0) continue;
    double x0 = x(low + h.width * static_cast<double>(i)), x1 = x(low + h.width * static_cast<double>(i + 1));
    // Each bar is drawn 1 px narrower than its bin to leave a gap, but never narrower than 1 px.
    svg += "<rect class=\"bar\" x=\"" + F(x0) + "\" y=\"" + F(y(static_cast<double>(h.counts[i]))) + "\" width=\"" +
           F(std::max(1.0, x1 - x0 - 1)) + "\" height=\"" + F(height - bottom - y(static_cast<double>(h.counts[i]))) +
           "\"><title>" + std::to_string(h.counts[i]) + "</title></rect>";
  }
  // Limit and nominal lines are drawn only when they fall inside the bins' range, so they never
  // leave the plot.
  for (double limit : {view.lower, view.upper})
    if (limit >= low && limit <= high) svg += Line(x(limit), top, x(limit), height - bottom, "limit");
  if (view.nominal >= low && view.nominal <= high)
    svg += Line(x(view.nominal), top - 6, x(view.nominal), height - bottom, "nominal");
  svg += Line(left, height - bottom, width - right, height - bottom, "axis");
  svg += Text(left, height - bottom + 14, Number(low, 6));
  svg += Text(width - right, height - bottom + 14, Number(high, 6), " text-anchor=\"end\"");
  svg += Text(width / 2.0, height - 4, "nominal " + Number(view.nominal, 8), " class=\"nominal-label\" text-anchor=\"middle\"");
  return svg + "</svg>";
}

std::string RunChartSvg(const RunChartView& view) {
  const int width = 520, height = 200, right = 10, top = 10, bottom = 20;
  std::string svg = Open(width, height, view.title);
  if (view.values.empty()) return svg + Text(width / 2.0, height / 2.0, "No values", " class=\"empty\" text-anchor=\"middle\"") + "</svg>";
  const std::string upperLabel = "UCL " + Number(view.limits.upper, 5), lowerLabel = "LCL " + Number(view.limits.lower, 5);
  // The left margin holds the longest limit label.
  const double left = std::min(260.0, std::max({40.0, TextWidth(upperLabel) + 8, TextWidth(lowerLabel) + 8}));
  double low = *std::min_element(view.values.begin(), view.values.end());
  double high = *std::max_element(view.values.begin(), view.values.end());
  // The vertical range includes the finite limits and the nominal, so their guide lines always
  // fall inside the plot.
  for (double v : {view.limits.lower, view.limits.upper, view.nominal})
    if (std::isfinite(v)) low = std::min(low, v), high = std::max(high, v);
  double pad = (high - low) * 0.05;
  // A flat series gets a small pad: all values 5 give ±0.05, and all values 0 give ±1e-12. This
  // keeps the scale from collapsing to its middle.
  if (!(pad > 0)) pad = std::fabs(high) * 0.01 + 1e-12;
  low -= pad, high += pad;
  Scale y{low, high, static_cast<double>(height - bottom), static_cast<double>(top)};
  // The divisor is at least 1, so a single value is plotted at the left edge instead of the
  // middle.
  Scale x{0, static_cast<double>(std::max<size_t>(1, view.values.size() - 1)), static_cast<double>(left),
          static_cast<double>(width - right)};
  auto guide = [&](double v, const std::string& cls, const std::string& label) {
    if (!std::isfinite(v)) return;
    svg += Line(left, y(v), width - right, y(v), cls);
    svg += Text(left - 4, y(v) + 4, label, " text-anchor=\"end\" class=\"" + cls + "-label\"");
  };
  guide(view.limits.upper, "limit", upperLabel);
  guide(view.limits.lower, "limit", lowerLabel);
  guide(view.limits.centre, "centre", "mean");
  std::string points;
  for (size_t i = 0; i < view.values.size(); ++i) points += (i ? " " : "") + F(x(static_cast<double>(i))) + "," + F(y(view.values[i]));
  svg += "<polyline class=\"series\" points=\"" + points + "\"/>";
  for (size_t i = 0; i < view.values.size(); ++i) {
    double v = view.values[i];
    double cx = x(static_cast<double>(i)), cy = y(v);
    // A flags vector shorter than the values treats the rest as unflagged.
    int rule = i < view.flags.size() ? view.flags[i] : kWeNone;
    if (rule != kWeNone) {
      // The rule's number beside the point, kept inside the plot.
      std::string label = std::to_string(rule);
      // The label goes right of the point unless it would pass the right margin, in which case it
      // goes to the left.
      double tx = cx + 5 + TextWidth(label) <= width - right ? cx + 5 : cx - 5 - TextWidth(label);
      double ty = std::clamp(cy + 4, top + kFontPx, static_cast<double>(height - bottom));
      svg += "<g class=\"flag\" data-rule=\"" + label + "\" data-index=\"" + std::to_string(i) + "\"><title>" +
             Html("Rule " + label + ": " + WeRuleText(rule) + " (" + Number(v, 8) + ")") + "</title><circle cx=\"" +
             F(cx) + "\" cy=\"" + F(cy) + "\" r=\"3\"/>" + Text(tx, ty, label) + "</g>";
      continue;
    }
    // Out-of-limit markers are drawn only when no flags are given at all. Any flags vector, even
    // one that is all kWeNone, suppresses them.
    bool out = view.flags.empty() && ((std::isfinite(view.limits.upper) && v > view.limits.upper) ||
                                      (std::isfinite(view.limits.lower) && v < view.limits.lower));
    if (out) svg += "<circle class=\"out\" cx=\"" + F(cx) + "\" cy=\"" + F(cy) + "\" r=\"3\"/>";
  }
  svg += Line(left, height - bottom, width - right, height - bottom, "axis");
  svg += Text(left, height - 5, "oldest");
  svg += Text(width - right, height - 5, "newest", " text-anchor=\"end\"");
  return svg + "</svg>";
}
