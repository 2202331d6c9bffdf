// A calibration certificate as a page that prints on A4 (the style sheet's
// print rules drop the navigation and keep tables whole).
#include "testserver/dashboard/certificate.h"
#include "testserver/dashboard/html.h"
#include "testserver/dashboard/pages/pages.h"

namespace {

// Builds one row of the facts table and tags the value cell with data-field. Neither title nor
// value is escaped here: callers pass literals or text already run through Html, and a value may
// carry markup such as the result span.
std::string Item(const std::string& title, const std::string& field, const std::string& value) {
  return "<tr><th>" + title + "</th><td data-field=\"" + field + "\">" + value + "</td></tr>";
}

// An absent row reads "not reported". A present row gives its level, plus ": details" only when
// details is non-empty, and the joined string is escaped once. Level "Passed" with empty details
// gives "Passed".
std::string RowText(const std::optional<CertificateRow>& row) {
  return row ? Html(row->level + (row->details.empty() ? "" : ": " + row->details)) : std::string("not reported");
}

}  // namespace

PageReply CertificatePage::Render(const PageRequest& request, DashboardContext& context) {
  Certificate c;
  // A set number of more than 18 digits is passed as -1 and never reaches std::stoll, so the parse
  // cannot overflow int64. The route pattern already limits the capture to 1–18 digits.
  int code = MakeCertificate(context.data, request.captures[0],
                             request.captures[1].size() > 18 ? -1 : std::stoll(request.captures[1]), &c);
  // Any code other than kStoreOk leaves through StoreErrorPage: not found gives 404 "No such
  // calibration set of this device", and every other code gives 503.
  if (code != kStoreOk) return StoreErrorPage(code, "such calibration set of this device");
  std::string macs;
  // The separator goes only between entries, so two MACs read "a, b" and none leave the string
  // empty, which becomes "-" below.
  for (uint64_t mac : c.macs) macs += (macs.empty() ? "" : ", ") + MacText(mac);
  std::string html = "<article class=\"certificate\" id=\"certificate\"><h1>Calibration certificate <span data-field=\"number\">" +
                     Html(c.number) + "</span></h1>";
  html += "<table class=\"certificate-facts\"><tbody>";
  html += Item("Device serial number", "serial", SerialText(c.device));
  html += Item("MAC address", "mac", macs.empty() ? "-" : macs);
  html += Item("Calibrated (UTC)", "time", UtcTime(c.set.time));
  html += Item("Station", "station", StationLabel(c.set.station));
  html += Item("Station program", "program", c.programVersion.empty() ? "not reported" : Html(c.programVersion));
  // The run id appears only when c.run is set, e.g. the station's calibration ("Calibrate", run
  // 42): Passed.
  html += Item("Procedure", "procedure",
               "the station's calibration (\"Calibrate\"" + std::string(c.run ? ", run " + std::to_string(c.run->id) : "") +
                   "): " + RowText(c.procedure));
  html += Item("Reference instrument", "meter", (c.meterName.empty() ? "not reported" : Html(c.meterName)) +
                                                    ", serial " + (c.meterSerial.empty() ? "not reported" : Html(c.meterSerial)));
  html += Item("Device temperature", "temperature", RowText(c.temperature));
  // With an earlier set this reads "calibration set 3 of <time>". asFoundTime is dereferenced
  // whenever asFoundSet is present, so the certificate must fill both together.
  html += Item("As found", "asFound",
               c.asFoundSet ? "calibration set " + std::to_string(*c.asFoundSet) + " of " + UtcTime(*c.asFoundTime)
                            : std::string("no earlier calibration of this device"));
  html += Item("Result", "result", c.passed ? "<span class=\"passed\">Within tolerance</span>"
                                            : "<span class=\"failed\">Out of tolerance</span>");
  html += "</tbody></table>";
  html += "<h2>Calibration constants</h2><table class=\"certificate-constants\" id=\"constants\"><thead><tr>"
          "<th>Constant</th><th class=\"num\">As found</th><th class=\"num\">As left</th><th class=\"num\">Nominal</th>"
          "<th class=\"num\">Tolerance</th><th>Verdict</th></tr></thead><tbody>";
  // One row per constant. As found and nominal show "-" when absent or unknown, and tolerance
  // prints lower to upper only when known. As left shows the number when hasValue and the escaped
  // text otherwise. Verdict "Fail" gets class failed and "Pass" gets passed; any other verdict
  // gets no class.
  for (const CertificateConstant& k : c.constants) {
    html += "<tr data-constant=\"" + Html(k.name) + "\"><td>" + Html(k.name) + "</td><td class=\"num\" data-field=\"asFound\">" +
            (k.asFound ? Number(*k.asFound, 10) : "-") + "</td><td class=\"num\" data-field=\"value\">" +
            (k.hasValue ? Number(k.value, 10) : Html(k.text)) + "</td><td class=\"num\" data-field=\"nominal\">" +
            (k.known ? Number(k.nominal, 10) : "-") + "</td><td class=\"num\" data-field=\"tolerance\">" +
            (k.known ? Number(k.lower, 8) + " to " + Number(k.upper, 8) : "-") + "</td><td data-field=\"verdict\" class=\"" +
            (k.verdict == "Fail" ? "failed" : k.verdict == "Pass" ? "passed" : "") + "\">" + Html(k.verdict) + "</td></tr>";
  }
  html += "</tbody></table>";
  html += "<h2>Accuracy test of the same run</h2>";
  // With no accuracy rows a single muted "not reported" paragraph stands in. Otherwise there is
  // one paragraph per row, with the same level and details joining as RowText.
  if (c.accuracy.empty()) html += "<p id=\"accuracy\" class=\"muted\">not reported</p>";
  for (const CertificateRow& row : c.accuracy)
    html += "<p id=\"accuracy\" data-field=\"accuracy\">" + Html(row.level) + (row.details.empty() ? "" : ": " + Html(row.details)) + "</p>";
  html += "<p class=\"statement\" data-field=\"statement\">" + Html(kCertificateStatement) + "</p></article>";
  PageReply reply;
  reply.title = "Certificate " + c.number;
  reply.body = html;
  return reply;
}
