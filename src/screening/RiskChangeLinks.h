// The links of a report that change the risk of a file extension. A link changes
// nothing unless it carries the program's link key: a random value kept in the settings
// store and written only into the program's own reports, so that a picture address in a
// mail or on a web page cannot lower the risk of a dangerous extension behind the
// user's back.
#pragma once

#include <string>
#include <string_view>

namespace gatemoor {

class TFileExtension;

// Where the key is kept.
inline constexpr const char* kReportServiceSection = "Report Service";
inline constexpr const char* kLinkKeyValue = "Link Key";
// The link parameter that carries the key.
inline constexpr std::string_view kLinkKeyParam = "Key";
// The key is this many random bytes, written as lower-case hex digits.
inline constexpr int kLinkKeyBytes = 16;

// The program's link key; made from the system's random source and stored on first use.
// A stored value that is not kLinkKeyBytes * 2 hex digits is replaced.
[[nodiscard]] std::string RiskChangeKey();
// True when `candidate` is the stored key (compared in constant time). False while no key
// has been made: then no link can carry it.
[[nodiscard]] bool IsRiskChangeKey(std::string_view candidate);

// http://LocalHost:<port>/ModifyFileExt?FileExt=...&NewRisk=...&OrigRisk=...&Key=...
[[nodiscard]] std::string RiskChangeLink(std::string_view extension, int newRisk, int origRisk);

// The report line (HTML) offering the risk levels other than the record's current one,
// each a link; empty for a record without extension or with a class id.
[[nodiscard]] std::string RiskChangeLine(const TFileExtension& record);

}  // namespace gatemoor
