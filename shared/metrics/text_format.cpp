/*
 * Turns collected metric families into Prometheus text. Gather collects, and TextFormat drops
 * families without series, sorts what remains and writes the HELP and TYPE lines followed by the
 * samples. WriteSample builds each sample line, with FormatFloat supplying the floating-point
 * numbers and EscapeInto protecting help texts and label values. Because of the sorting, the
 * output order does not depend on the order in which differently named families were registered.
 */
#include "shared/metrics/text_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace velka::metrics {
namespace {

// A raw newline would end the line early, and a raw backslash would read as the start of an
// escape, so both are always escaped. The quotes flag is set for label values, which are enclosed
// in double quotes, and not for help texts.
void EscapeInto(std::string& out, std::string_view s, bool quotes) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

using Labels = std::vector<prometheus::ClientMetric::Label>;

// Writes one line: name, suffix, labels, value. The extra label is the "le" or "quantile" of a
// bucket or quantile; a null extra_name means there is none, and with no labels either the braces
// are left out. The extra value is not escaped, as callers pass only formatted numbers or "+Inf".
void WriteSample(std::string& out, const std::string& name, std::string_view suffix, const Labels& labels,
                 const char* extra_name, const std::string& extra_value, const std::string& value) {
  out += name;
  out += suffix;
  if (!labels.empty() || extra_name) {
    out.push_back('{');
    bool first = true;
    for (const auto& l : labels) {
      if (!first) out.push_back(',');
      first = false;
      out += l.name;
      out += "=\"";
      EscapeInto(out, l.value, true);
      out.push_back('"');
    }
    if (extra_name) {
      if (!first) out.push_back(',');
      out += extra_name;
      out += "=\"";
      out += extra_value;
      out.push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  out += value;
  out.push_back('\n');
}

const char* TypeName(prometheus::MetricType t) {
  switch (t) {
    case prometheus::MetricType::Counter: return "counter";
    case prometheus::MetricType::Gauge: return "gauge";
    case prometheus::MetricType::Histogram: return "histogram";
    case prometheus::MetricType::Summary: return "summary";
    default: return "untyped";
  }
}

}  // namespace

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Negative zero also compares equal to 0, so it prints without a sign.
  if (v == 0) return "0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back exactly. The scientific
  // form always has one digit before the point, so digits and exponent can be split: 40.96 gives
  // "4.096e+01", hence digits "4096" and exponent 1.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = neg ? "-" : "";
  // The exponent gets a sign and at least two digits: 1234567 has digits "1234567" and exponent 6
  // and becomes "1.234567e+06", while a single digit is written without a point, as in "1e+06".
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  int point = exp + 1;  // digits before the decimal point
  // For 0.005 the digits are "5" and the exponent is -3, so point is -2 and two zeros go between
  // "0." and the 5.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    // Fills up whole numbers whose trailing zeros are not among the digits: 100 has digits "1" and
    // point 3, so two zeros follow.
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    // Copies from index point to the end: "4096" with point 2 gives "40", then ".", then "96".
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

// Takes the families by value because it removes and reorders entries in place.
std::string TextFormat(std::vector<prometheus::MetricFamily> families) {
  std::erase_if(families, [](const prometheus::MetricFamily& f) { return f.metric.empty(); });
  std::stable_sort(families.begin(), families.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string out;
  for (auto& f : families) {
    for (auto& m : f.metric) {
      // Must come before the series are sorted, since that comparison goes label by label and
      // needs the same label at the same index in each series.
      std::sort(m.label.begin(), m.label.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    }
    std::stable_sort(f.metric.begin(), f.metric.end(), [](const auto& a, const auto& b) {
      size_t n = std::min(a.label.size(), b.label.size());
      for (size_t i = 0; i < n; ++i) {
        if (a.label[i].value != b.label[i].value) return a.label[i].value < b.label[i].value;
      }
      // When the shared positions are equal, the series with fewer labels comes first. Full ties
      // keep their collected order, because the sort is stable.
      return a.label.size() < b.label.size();
    });
    out += "# HELP ";
    out += f.name;
    out.push_back(' ');
    EscapeInto(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out.push_back(' ');
    out += TypeName(f.type);
    out.push_back('\n');
    for (const auto& m : f.metric) {
      switch (f.type) {
        case prometheus::MetricType::Counter:
          WriteSample(out, f.name, "", m.label, nullptr, "", FormatFloat(m.counter.value));
          break;
        case prometheus::MetricType::Gauge:
          WriteSample(out, f.name, "", m.label, nullptr, "", FormatFloat(m.gauge.value));
          break;
        case prometheus::MetricType::Untyped:
          WriteSample(out, f.name, "", m.label, nullptr, "", FormatFloat(m.untyped.value));
          break;
        case prometheus::MetricType::Summary:
          for (const auto& q : m.summary.quantile) {
            WriteSample(out, f.name, "", m.label, "quantile", FormatFloat(q.quantile), FormatFloat(q.value));
          }
          WriteSample(out, f.name, "_sum", m.label, nullptr, "", FormatFloat(m.summary.sample_sum));
          WriteSample(out, f.name, "_count", m.label, nullptr, "", std::to_string(m.summary.sample_count));
          break;
        case prometheus::MetricType::Histogram: {
          bool has_inf = false;
          for (const auto& b : m.histogram.bucket) {
            has_inf = has_inf || std::isinf(b.upper_bound);
            WriteSample(out, f.name, "_bucket", m.label, "le", FormatFloat(b.upper_bound),
                        std::to_string(b.cumulative_count));
          }
          // The format requires a +Inf bucket in each histogram. If the collected buckets have
          // none, it is added with the total sample count, which is what a cumulative bucket
          // without an upper limit holds.
          if (!has_inf) {
            WriteSample(out, f.name, "_bucket", m.label, "le", "+Inf", std::to_string(m.histogram.sample_count));
          }
          WriteSample(out, f.name, "_sum", m.label, nullptr, "", FormatFloat(m.histogram.sample_sum));
          WriteSample(out, f.name, "_count", m.label, nullptr, "", std::to_string(m.histogram.sample_count));
          break;
        }
        default:
          break;
      }
    }
  }
  return out;
}

std::string Gather(prometheus::Collectable& gatherer) { return TextFormat(gatherer.Collect()); }

}  // namespace velka::metrics
