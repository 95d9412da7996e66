// Where a screened message's security report goes, and the links its notice and report
// give to the report service: the report, and the backup of the message as received.
// The names live in the screening's information record of the message; the links are
// the screening's business, not the message model's.
#pragma once

#include <string>
#include <string_view>

namespace gatemoor {

struct TScreeningContext;

// The report's path in the reports folder. The record's report name when it has one;
// else a new unique name from "Full_Report " and the first 25 characters of the
// message's subject as shown to the reader (HeaderDisplay.h), ".htm", which the record
// keeps.
[[nodiscard]] std::string ReportFileName(TScreeningContext& ctx);
// The signed link to the report service's page of the report (named first when needed).
[[nodiscard]] std::string GetReportUrl(TScreeningContext& ctx);
// The signed link to the backup the record names, with `fileExtension` for the service
// to give it; empty when the record names no backup.
[[nodiscard]] std::string GetBackupUrl(const TScreeningContext& ctx, std::string_view fileExtension);

}  // namespace gatemoor
