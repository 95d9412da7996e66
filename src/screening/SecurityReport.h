// The last stage of the screening: the backup of a message as received, the notice at
// the top of a changed message, and the HTML security report that the notice links to.
// A message that needed no notice loses its backup again; a report, once written, is
// never rewritten.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "screening/ScreeningContext.h"

namespace gatemoor {

// The public page on the over-long Date header hole (bulletin MS00-043), named in the
// danger reason and the report line of the date check.
inline constexpr std::string_view kDateBulletinAddress =
    "https://learn.microsoft.com/en-us/security-updates/securitybulletins/2000/ms00-043";
// The public page explaining why mail servers return messages whose sender address was
// forged, linked from the notice of a bounce.
inline constexpr std::string_view kBounceExplanationAddress =
    "https://en.wikipedia.org/wiki/Backscatter_(email)";

// Writes `lines` to a new file Backup(xxxxx).eml in the backups folder, each line
// followed by CR LF, and answers its file name without folder; empty when the file could
// not be written (a partly written file is removed), with what failed and why in
// `failure` when given. When the first line would be read back as the property line of
// the message file format, an empty property line goes before it, so that the received
// text can never choose the message's stored properties (its information record, above
// all); every other backup holds the lines byte for byte. `path`, when given, gets the
// full path of the file written.
[[nodiscard]] std::string SaveBackup(const std::vector<std::string>& lines,
                                     std::string* failure = nullptr, std::string* path = nullptr);
[[nodiscard]] std::string SaveBackup(const std::vector<std::string_view>& lines,
                                     std::string* failure = nullptr, std::string* path = nullptr);

// The bytes SaveBackup writes for `lines`, as one text.
[[nodiscard]] std::string BackupText(const std::vector<std::string>& lines);
[[nodiscard]] std::string BackupText(const std::vector<std::string_view>& lines);

// Reads back from the open file `fd`, from its start, the lines of a backup that
// SaveBackup wrote, without the empty property line it may have put before them: the
// lines it was given, byte for byte, provided that none of them held a CR LF. False on
// a read error or when the file does not end with a line break after exactly `lineCount`
// lines (`lines` then holds what could be read).
[[nodiscard]] bool ReadBackupLines(int fd, std::size_t lineCount, std::vector<std::string>& lines);

// BackupsFolder() + "/" + `fileName`.
[[nodiscard]] std::string BackupPath(std::string_view fileName);

// The top-level Content-Type of the message is exactly "multipart/report": a bounce.
[[nodiscard]] bool IsBounce(TEmailMsg& message);

// The general-information line of the danger level: "  The danger level associated with
// the original e-mail as a whole is <level>%." in green for 0, orange for 1 to 9, orange
// bold for 10 to 19 and red bold from 20 on.
[[nodiscard]] std::string DangerLevelLine(int level);

// The final stage, after every other stage. A message that the screening changes keeps
// its backup: the context's received message writes it now. With the notice flag: makes
// sure the message has a body for the notice, fills the backup information, puts the danger level and
// one points line per danger reason at the top of the general information, builds the
// notice with the report link (and the bounce lines for a bounce) and writes the report
// (a failure goes to the context's reportFailure). Without it: a bounce still gets a
// small notice of its own (and both flags) but no report; otherwise the notice is
// cleared, and a backup that the record names is deleted unless the message was
// modified: every changed message keeps the only copy of what it was.
void FinishScreening(TScreeningContext& ctx);

// Writes the security report of the context's message, with the sections its screening
// filled, to the message's report path. Does nothing when the path is empty or the file
// exists already: a report is never rewritten. Every text taken from the message is
// HTML-escaped; header values are shown in their own characters (HeaderDisplay.h), and
// the page, all ASCII, is declared UTF-8. The raw text is the backup loaded as a message
// and written out in short form (loaded from `received`, the received message as
// BackupText gives it, when the caller holds it in memory); the message's own short form
// when that gives nothing. True when the report was written now. Never throws: a report
// that cannot be written is left out (noted in the transcript, and what failed and why
// in `failure` when given), so that the screened message still goes out as screened.
// `receivedShortForm`, when given, is that raw text already (ReceivedShortForm).
bool WriteReport(TScreeningContext& ctx, std::string* failure = nullptr,
                 const std::string* received = nullptr,
                 const std::vector<std::string>* receivedShortForm = nullptr);

// The short form of `message` (attachment bodies left out) as the report shows the
// message as received, when the bodies it keeps come to at most `maxBytes`; none
// otherwise. Asked of a message that no stage has changed yet, whose lines are those
// its backup gives back, it is the raw text the report would read from the backup.
[[nodiscard]] std::optional<std::vector<std::string>> ReceivedShortForm(TEmailMsg& message,
                                                                        std::size_t maxBytes);

}  // namespace gatemoor
