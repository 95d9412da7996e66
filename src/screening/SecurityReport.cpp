#include "screening/SecurityReport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Time.h"
#include "foundation/Transcript.h"
#include "mail/EmailMsg.h"
#include "mail/HeaderDisplay.h"
#include "mail/Html.h"
#include "mail/LinkToken.h"
#include "mail/VornUrl.h"
#include "screening/EmailInfo.h"
#include "screening/FileExtensions.h"
#include "screening/ReceivedMessage.h"
#include "screening/ReportLinks.h"
#include "screening/RiskChangeLinks.h"
#include "util/VornUtilFiles.h"
#include "util/VornUtilFolders.h"
#include "util/VornUtilHtml.h"

namespace gatemoor {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kService = "SecurityReport";
// What the message file format takes for its property line (checked the same way).
constexpr std::string_view kPropertyLineMark = "X-SMTP: ";
constexpr std::string_view kBounceType = "multipart/report";
constexpr std::string_view kLogoName = "Vorn.jpg";
// How report dates are shown, local and sender's.
constexpr std::string_view kReportDatePicture = "ddd, d mmm yyyy hh:mm:ss ";
// Days from the start of the date values to 1 January 1970.
constexpr double kUnixEpochDays = 25569.0;

// Date flags that leave no time or no sender's zone to show.
constexpr std::uint16_t kNoReportDate = 0x0002 | 0x0020 | 0x0040 | 0x0800 | 0x1000;

constexpr std::string_view kReportTemplate =
    R"html(<!doctype html public "-//w3c//dtd html 4.0 transitional//en"><html><head>   <meta http-equiv="Content-Type" content="text/html; charset=utf-8">   <meta name="GENERATOR" content="Vornsmithy">   <title>!title</title></head><body><center><img SRC="VornLogoSm.jpg"> </center><b>Information for message:</b><br><br><!MessageInfo><p><hr WIDTH="100%"><br><!GeneralInfo></p><p><hr WIDTH="100%"><!Backup></p><p><hr WIDTH="100%"><b>Full information on attatchments is as follows:</b><!attatch></p><p><hr WIDTH="100%"><br><b>Raw text of message:</b><p><pre><tt><blockquote><!RawText></blockquote></tt></pre><hr WIDTH="100%"></p></body></html>)html";

std::string DecodedField(TEmailMsg& message, std::string_view name) {
    std::string value;
    (void)message.Header().GetDecodedField(name, value);
    return value;
}

// A header value as the reader sees it, escaped for the page: encoded words in their
// own characters, every character above 126 as a character reference.
std::string ShownField(TEmailMsg& message, std::string_view name) {
    std::string value;
    (void)message.Header().GetField(name, value, true);
    return EscapeHtml(HeaderTextForDisplay(value));
}

// The subject shown: the Subject header, else the Message-ID header, else "No subject".
std::string ShownSubject(TEmailMsg& message) {
    for (std::string_view name : {"Subject", "Message-ID"}) {
        std::string value;
        if (message.Header().GetField(name, value, true) && !value.empty())
            return EscapeHtml(HeaderTextForDisplay(value));
    }
    return "No subject";
}

bool WriteBytes(std::FILE* file, std::string_view bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

// Lets `write` fill the new file `file` at `path` (false when it could not) and closes
// it; a file that could not be written whole is removed again, so no half file stands
// under the name. 0, or the error number of what failed.
template <typename Writer>
int FillNewFile(std::FILE* file, const std::string& path, Writer&& write) {
    // A buffer of our own, larger than the stream's 4 KiB: most files go out in one write,
    // and the stream need not ask the file's block size first.
    constexpr std::size_t kFileBuffer = 64 * 1024;
    const std::unique_ptr<char[]> buffer(new char[kFileBuffer]);
    (void)std::setvbuf(file, buffer.get(), _IOFBF, kFileBuffer);
    errno = 0;
    const bool written = write(file);
    const int writeError = errno;
    const bool closed = std::fclose(file) == 0;
    if (written && closed) return 0;
    const int error = !written && writeError != 0 ? writeError : errno != 0 ? errno : EIO;
    std::error_code removeError;
    fs::remove(path, removeError);
    return error;
}

// Creates `path` only when nothing is there yet and writes `bytes` into it.
int WriteNewFile(const std::string& path, const std::string& bytes) {
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "wbx");
    if (file == nullptr) return errno != 0 ? errno : EIO;
    return FillNewFile(file, path, [&bytes](std::FILE* out) { return WriteBytes(out, bytes); });
}

void SetFailure(std::string* failure, const std::string& text) {
    if (failure != nullptr) *failure = text;
}

// Each line of `text` (split at CR LF, LF or CR) followed by CR LF.
std::string AsCrLfLines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    // Copied a line at a time, not a character at a time: a report runs to megabytes.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t stop = start;
        while (stop < text.size() && text[stop] != '\r' && text[stop] != '\n') ++stop;
        out.append(text.substr(start, stop - start));
        if (stop == text.size()) break;
        out += "\r\n";
        start = stop + (text[stop] == '\r' && stop + 1 < text.size() && text[stop + 1] == '\n' ? 2 : 1);
    }
    out += "\r\n";
    return out;
}

// The lines of a report section that an HTML page shows, CR LF after each.
std::string RenderForHtml(const TSimpleHtml& section) {
    std::string out;
    for (std::size_t i = 0; i < section.Count(); ++i) {
        if (section.ModeOf(i) == TSimpleHtmlMode::TextOnly) continue;
        out += section.Line(i);
        out += "\r\n";
    }
    return out;
}

// Puts each replacement in place of its placeholder in one pass over the template
// only: text that came from the message is never searched for placeholders, so a
// subject holding "<!RawText>" or the logo's name stays what it was.
std::string FillTemplate(std::string_view templ,
                         const std::vector<std::pair<std::string_view, std::string>>& fills) {
    std::size_t room = templ.size();
    for (const auto& fill : fills) room += fill.second.size();
    std::string out;
    out.reserve(room);
    std::size_t copied = 0;  // the template up to here is in `out`
    std::size_t i = 0;
    while (i < templ.size()) {
        const auto found = std::find_if(fills.begin(), fills.end(), [&](const auto& fill) {
            const std::string_view placeholder = fill.first;
            return !placeholder.empty() && templ[i] == placeholder.front() && templ.substr(i, placeholder.size()) == placeholder;
        });
        if (found == fills.end()) {
            ++i;
            continue;
        }
        out.append(templ.substr(copied, i - copied));
        out += found->second;
        i += found->first.size();
        copied = i;
    }
    out.append(templ.substr(copied));
    return out;
}

std::string LogoUrl() {
    TVornUrl url;
    url.SetCommand("Image");
    url.SetValue("Name", kLogoName);
    return SignedLinkText(std::move(url));
}

// The "Date Sent" line, or empty when the Date header gives no time with a known zone.
std::string DateSentLine(TEmailMsg& message) {
    const std::string value = DecodedField(message, "Date");
    if (value.empty()) return {};
    const Rfc822DateParse parsed = ParseRfc822Date(value);
    if ((parsed.flags & kNoReportDate) != 0) return {};
    const double universal = parsed.date - parsed.zoneOffset;
    const double seconds = std::round((universal - kUnixEpochDays) * 86400.0);
    if (!std::isfinite(seconds)) return {};
    const TDateTime local = LocalDateTimeFromUnix(static_cast<std::time_t>(seconds));
    if (local == 0) return {};
    const std::string localText = FormatDateTime(kReportDatePicture, local);
    const std::string senderText = FormatDateTime(kReportDatePicture, parsed.date);
    std::string line = "<b>Date Sent:</b> " + localText + " local time zone";
    if (localText != senderText) line += " (" + senderText + " sender's time zone.)";
    return line;
}

void BuildMessageInfo(TEmailMsg& message, TSimpleHtml& info) {
    info.Clear();
    info.AddLine("<b>Sent From:</b> " + ShownField(message, "From"));
    info.AddLine("<b>Sent To:</b> " + ShownField(message, "To"));
    info.AddLine("<b>Carbon Copied to:</b> " + ShownField(message, "CC"));
    info.AddLine("<b>Subject:</b> " + ShownSubject(message));
    const std::string dateSent = DateSentLine(message);
    if (!dateSent.empty()) info.AddLine(dateSent);
}

// The message as received, from the received lines when given, else from its backup; the
// screened message when neither can be read. Short form: attachment bodies are left out.
std::vector<std::string> RawTextLines(TEmailMsg& message, const std::string& backupFile,
                                      const std::string* received) {
    std::vector<std::string> lines;
    if (received != nullptr || !backupFile.empty()) {
        try {
            TEmailMsg backup;
            // The backup is only read: whatever happens, its file stays as it is.
            backup.FlaggedDeleted(true);
            backup.SetDeleteFileWhenFlagged(false);
            backup.SetSaveOnDestroy(false);
            backup.SetEnsureTextBodyFlag(false);
            bool loaded = false;
            if (received != nullptr) {
                // Read as the backup file would be, so the raw text is the same either way.
                std::istringstream text(*received);
                loaded = backup.LoadFromStream(text);
            } else {
                loaded = backup.ReadFromFile(BackupPath(backupFile));
            }
            if (loaded) (void)backup.SaveToLines(lines, false);
        } catch (const std::exception& e) {
            Transcript(kService, std::string("Backup unreadable for the report: ") + e.what(), 5,
                       false);
            lines.clear();
        }
    }
    if (lines.empty()) (void)message.SaveToLines(lines, false);
    return lines;
}

std::string RawText(TEmailMsg& message, const std::string& backupFile,
                    const std::string* received,
                    const std::vector<std::string>* receivedShortForm) {
    std::string out;
    for (std::string& line : receivedShortForm != nullptr ? std::vector<std::string>(*receivedShortForm)
                                                          : RawTextLines(message, backupFile, received)) {
        (void)EscapeHtml(line);
        out += line;
        out += "\r\n";
    }
    return out;
}

}  // namespace

std::optional<std::vector<std::string>> ReceivedShortForm(TEmailMsg& message, std::size_t maxBytes) {
    TEmailMsgPartCollection& parts = message.Parts();  // parsed first
    std::size_t kept = 0;
    for (const std::string_view line : message.Epilogue())
        kept += line.size() + 2;
    (void)parts.ForEach([&kept](TEmailMsgPart& part) {
        if (part.ShortFormKeepsBody()) {
            for (const std::string_view line : part.StoredRawText())
                kept += line.size() + 2;
            kept += part.DecodeCache().size();
        }
        return std::string();
    });
    if (kept > maxBytes) return std::nullopt;
    std::vector<std::string> lines;
    (void)message.SaveToLines(lines, false);
    return lines;
}

namespace {

// The backup link's twin that the service answers as a file to save, not a page.
std::string BackupDownloadLink(const std::string& viewLink) {
    TVornUrl url;
    url.Parse(viewLink);
    url.SetValue("Download", "1");
    return SignedLinkText(std::move(url));
}

void AddBackupInfo(TScreeningContext& ctx) {
    const std::string& backupFile = ctx.record.BackupFile();
    if (backupFile.empty()) return;
    const std::string link = GetBackupUrl(ctx, {});
    TSimpleHtml& backup = ctx.findings.Section(TReportSection::BackupInfo);
    backup.AddLine("A backup of the original unmodified message can be viewed <a href=", -1, true,
                   TSimpleHtmlMode::HtmlOnly);
    backup.AppendToLast(link + ">here</a>.");
    backup.AddLine(" <a href=" + BackupDownloadLink(link) + ">Download it</a> as an .eml file.",
                   -1, true, TSimpleHtmlMode::HtmlOnly);
    backup.AddLine(" A backup of the original unmodified message can be viewed here: " + link, -1,
                   true, TSimpleHtmlMode::TextOnly);
    backup.AddLine("  The message is stored locally at: " + BackupPath(backupFile));
}

void AddDangerLines(TScreeningContext& ctx) {
    TSimpleHtml& general = ctx.GeneralInfo();
    general.InsertLine(0, DangerLevelLine(ctx.TotalDangerPoints()));
    // Each goes in right below the level line, so the last in sorted order ends on top.
    for (const TDangerReason& reason : ctx.record.DangerReasons()) {
        general.InsertLine(
            1, std::to_string(reason.points) + " danger points added due to " + reason.text + ".");
    }
}

void AddBounceLines(TSimpleHtml& notice) {
    const std::string address(kBounceExplanationAddress);
    notice.AddLine(" ", -1, true, TSimpleHtmlMode::TextOnly);
    notice.AddLine(
        "Didn't send this e-mail? Click <a href=\"" + address + "\">Here</a> for an explanation.",
        -1, true, TSimpleHtmlMode::HtmlOnly);
    notice.AddLine("Didn't send this e-mail?", -1, true, TSimpleHtmlMode::TextOnly);
    notice.AddLine("See " + address + " for an explanation.", -1, true, TSimpleHtmlMode::TextOnly);
    notice.AddLine(" ", -1, true, TSimpleHtmlMode::TextOnly);
}

void BuildReportNotice(TScreeningContext& ctx) {
    const std::string reportLink = GetReportUrl(ctx);
    TSimpleHtml& notice = ctx.notice;
    notice.Clear();
    notice.AddLine(
        "<Table border=\"1\"><tr><td>This e-mail was modified by Gatemoor for security reasons.");
    notice.AddLine("See <a href=\"" + reportLink + "\">Report</a> for details.", -1, true,
                   TSimpleHtmlMode::HtmlOnly);
    notice.AddLine("See Report for details: " + reportLink, -1, true, TSimpleHtmlMode::TextOnly);
    if (IsBounce(*ctx.message)) AddBounceLines(notice);
    notice.AddLine("</td></tr></Table>", -1, true, TSimpleHtmlMode::HtmlOnly);
}

// The notice of a changed message whose report (or, in the safest form, something else
// the screening needed) could not be kept: `notKept` says what and why, then what was
// done, and the backup of the message as received, which is all the report service can
// show for it.
void BuildNotKeptNotice(TScreeningContext& ctx, const std::string& notKept) {
    TSimpleHtml& notice = ctx.notice;
    notice.Clear();
    std::string shown = notKept;
    (void)EscapeHtml(shown);
    notice.AddLine(
        "<Table border=\"1\"><tr><td>This e-mail was modified by Gatemoor for security reasons.");
    notice.AddLine(shown, -1, true, TSimpleHtmlMode::HtmlOnly);
    notice.AddLine(notKept, -1, true, TSimpleHtmlMode::TextOnly);
    if (ctx.safeForm)
        notice.AddLine("So it removed dangerous attachments and every picture, and converted the "
                       "e-mail to plain text.");
    const std::string& backupFile = ctx.record.BackupFile();
    if (!backupFile.empty()) {
        const std::string link = GetBackupUrl(ctx, {});
        notice.AddLine("The e-mail as it was received is kept: <a href=\"" + link + "\">Backup</a>.", -1,
                       true, TSimpleHtmlMode::HtmlOnly);
        notice.AddLine("The e-mail as it was received is kept: " + link, -1, true,
                       TSimpleHtmlMode::TextOnly);
    }
    if (IsBounce(*ctx.message)) AddBounceLines(notice);
    notice.AddLine("</td></tr></Table>", -1, true, TSimpleHtmlMode::HtmlOnly);
}

void BuildBounceNotice(TScreeningContext& ctx) {
    TSimpleHtml& notice = ctx.notice;
    notice.Clear();
    notice.AddLine("<Table border=\"1\"><tr align=\"Center\"><td>", -1, true,
                   TSimpleHtmlMode::HtmlOnly);
    notice.AppendToLast("<font size=-1>Gatemoor</font></td></tr><tr><td>");
    notice.AppendToLast("<tr><td>Didn't send this e-mail? Click <a href=\"" +
                        std::string(kBounceExplanationAddress) + "\">Here</a> for an explanation.");
    notice.AddLine("</td></tr></Table>", -1, true, TSimpleHtmlMode::HtmlOnly);
    notice.AddLine("");
}

// Below the attachment boxes: for each extension described, links to the other risk
// levels, each naming this report so that the service's answer leads back to it.
void AddRiskChangeLinks(TScreeningContext& ctx) {
    if (ctx.extensions == nullptr) return;
    (void)ReportFileName(ctx);
    const std::string report = ctx.record.ReportFile();
    for (const std::string& extension : ctx.attachments.describedExtensions) {
        const std::string line =
            RiskChangeLine(*ctx.extensions->CopyOf(extension), ctx.message->UserId(), report);
        if (!line.empty())
            ctx.AttachmentInfo().AddLine(line, -1, true, TSimpleHtmlMode::HtmlOnly);
    }
}

void KeepBackup(TScreeningContext& ctx) {
    if (ctx.received == nullptr) return;
    const std::string& backupFile = ctx.received->Keep();
    if (!backupFile.empty()) ctx.record.SetBackupFile(backupFile);
}

void DeleteBackup(const TEmailInfo& record) {
    const std::string& backupFile = record.BackupFile();
    if (backupFile.empty()) return;
    std::error_code error;
    fs::remove(BackupPath(backupFile), error);
}

}  // namespace

std::string BackupPath(std::string_view fileName) {
    return BackupsFolderPath() + "/" + std::string(fileName);
}

namespace {

// Hands `write` the pieces of the backup of `lines` in order; stops at the first it
// refuses. What SaveBackup writes and BackupText joins.
template <typename Lines, typename Write>
bool ForEachBackupPiece(const Lines& lines, Write&& write) {
    if (!lines.empty() && lines.front().find(kPropertyLineMark) != std::string::npos &&
        !(write(kPropertyLineMark) && write("\r\n")))
        return false;
    for (const auto& line : lines)
        if (!write(line) || !write("\r\n")) return false;
    return true;
}

template <typename Lines>
std::string BackupTextOf(const Lines& lines) {
    std::size_t size = kPropertyLineMark.size() + 2;
    for (const auto& line : lines)
        size += line.size() + 2;
    std::string text;
    text.reserve(size);
    (void)ForEachBackupPiece(lines, [&text](std::string_view piece) {
        text.append(piece);
        return true;
    });
    return text;
}

template <typename Lines>
std::string SaveBackupOf(const Lines& lines, std::string* failure, std::string* writtenPath) {
    std::string path;
    std::FILE* file = CreateUniqueFile(BackupsFolderPath(), "Backup", ".eml", path);
    if (file == nullptr) {
        const int createError = errno;
        const fs::path folder = fs::path(path).parent_path();
        std::error_code error;
        if (!fs::is_directory(folder, error)) {
            fs::create_directories(folder, error);  // once more, to learn why
            SetFailure(failure, "cannot create the folder " + folder.string() +
                                    (error ? ": " + error.message() : std::string()));
        } else {
            SetFailure(failure, "cannot write " + path + ": " + std::strerror(createError));
        }
        Transcript(kService, "Could not write the backup " + path, 8, true);
        return {};
    }
    // Written a block of lines at a time: a large message is not held a second time as
    // one text, and a line does not cost two calls of the stream.
    const auto writeLines = [&lines](std::FILE* file) {
        constexpr std::size_t kBlock = 64 * 1024;
        std::string block;
        block.reserve(kBlock);
        const bool pieces = ForEachBackupPiece(lines, [file, &block](std::string_view piece) {
            if (block.size() + piece.size() > kBlock && !block.empty()) {
                if (!WriteBytes(file, block)) return false;
                block.clear();
            }
            if (piece.size() >= kBlock) return WriteBytes(file, piece);
            block.append(piece);
            return true;
        });
        return pieces && WriteBytes(file, block);
    };
    if (const int error = FillNewFile(file, path, writeLines); error != 0) {
        const std::string text = "cannot write " + path + ": " + std::strerror(error);
        Transcript(kService, "Could not write the backup: " + text, 8, true);
        SetFailure(failure, text);
        return {};
    }
    if (writtenPath != nullptr) *writtenPath = path;
    return fs::path(path).filename().string();
}

}  // namespace

std::string BackupText(const std::vector<std::string>& lines) {
    return BackupTextOf(lines);
}

std::string BackupText(const std::vector<std::string_view>& lines) {
    return BackupTextOf(lines);
}

std::string SaveBackup(const std::vector<std::string>& lines, std::string* failure, std::string* path) {
    return SaveBackupOf(lines, failure, path);
}

std::string SaveBackup(const std::vector<std::string_view>& lines, std::string* failure, std::string* path) {
    return SaveBackupOf(lines, failure, path);
}

bool ReadBackupLines(int fd, std::size_t lineCount, std::vector<std::string>& lines) {
    lines.clear();
    lines.reserve(lineCount);
    // A read of at most 256 KiB, and no larger than the file: most messages are small, and
    // this runs for every message that goes out unchanged.
    constexpr std::size_t kMaxRead = 256 * 1024;
    struct stat info {};
    const std::size_t fileSize =
        ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    std::vector<char> buffer(std::clamp<std::size_t>(fileSize + 1, 4096, kMaxRead));
    std::string carry;  // the start of a line that the next read ends
    bool first = true;
    const auto take = [&](std::string&& line) {
        // The empty property line that SaveBackup put before a first line that has the mark.
        const bool propertyLine = first && line.find(kPropertyLineMark) != std::string::npos;
        first = false;
        if (!propertyLine) lines.push_back(std::move(line));
    };
    off_t offset = 0;
    for (;;) {
        const ssize_t count = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;
        if (count == 0) break;
        offset += count;
        const std::string_view data(buffer.data(), static_cast<std::size_t>(count));
        std::size_t start = 0;
        if (!carry.empty() && carry.back() == '\r' && data.front() == '\n') {
            carry.pop_back();  // a CR LF split between two reads
            take(std::move(carry));
            carry.clear();
            start = 1;
        }
        for (;;) {
            const std::size_t end = data.find("\r\n", start);
            if (end == std::string_view::npos) {
                carry.append(data.substr(start));
                break;
            }
            if (carry.empty()) {
                take(std::string(data.substr(start, end - start)));
            } else {
                carry.append(data.substr(start, end - start));
                take(std::move(carry));
                carry.clear();
            }
            start = end + 2;
        }
    }
    return carry.empty() && lines.size() == lineCount;
}

bool IsBounce(TEmailMsg& message) {
    std::string type;
    (void)message.Header().GetDecodedFieldValue("Content-Type", type);
    return type == kBounceType;
}

std::string DangerLevelLine(int level) {
    const std::string text =
        "  The danger level associated with the original e-mail as a whole is " +
        std::to_string(level) + "%.";
    if (level <= 0) return "<font color=green>" + text + "</font>";
    if (level < 10) return "<font color=orange>" + text + "</font>";
    if (level < 20) return "<font color=orange><b>" + text + "</b></font>";
    return "<font color=red><b>" + text + "</b></font>";
}

void FinishScreening(TScreeningContext& ctx) {
    TEmailMsg& message = *ctx.message;
    // A bounce with nothing to report still gets a small notice of its own.
    const bool bounce = !ctx.noticeFlag && IsBounce(message);
    if (bounce) ctx.SetBothFlags();
    if (!ctx.noticeFlag && !ctx.modifiedFlag) {
        DeleteBackup(ctx.record);
        ctx.notice.Clear();
        return;
    }
    // Every changed message keeps its backup, also one changed without a notice
    // (pictures deferred, a bounce's notice): it is the only copy of the bytes as they
    // came. Written before the notice and the report, which link to it.
    KeepBackup(ctx);
    if (bounce) {
        (void)message.EnsureTextBody();
        BuildBounceNotice(ctx);
        return;
    }
    if (!ctx.noticeFlag) {
        ctx.notice.Clear();
        return;
    }
    (void)message.EnsureTextBody();
    AddBackupInfo(ctx);
    AddDangerLines(ctx);
    AddRiskChangeLinks(ctx);
    if (ctx.safeForm) {
        // The safest form needs no file: no report, and a notice that says why.
        BuildNotKeptNotice(ctx, ctx.notKept);
        return;
    }
    BuildReportNotice(ctx);
    // A notice must not link to a report that is not there.
    std::string heldText;
    const bool held = ctx.received != nullptr && ctx.received->HeldText(heldText);
    const std::vector<std::string>* shortForm = ctx.received != nullptr ? ctx.received->ShortForm() : nullptr;
    if (!WriteReport(ctx, &ctx.reportFailure, held ? &heldText : nullptr, shortForm) && !ctx.reportFailure.empty())
        BuildNotKeptNotice(ctx, "Gatemoor could not keep the security report of this e-mail (" +
                                    ctx.reportFailure + ").");
}

bool WriteReport(TScreeningContext& ctx, std::string* failure, const std::string* received,
                 const std::vector<std::string>* receivedShortForm) {
    TEmailMsg& message = *ctx.message;
    const TScreeningFindings& findings = ctx.findings;
    std::string path;
    try {
        path = ReportFileName(ctx);
        if (path.empty()) return false;

        BuildMessageInfo(message, ctx.findings.Section(TReportSection::MessageInfo));
        const std::string report = FillTemplate(
            kReportTemplate,
            {
                {"!title", "Vornsmithy Email Report - " + ShownField(message, "Subject")},
                {"VornLogoSm.jpg", LogoUrl()},
                {"<!MessageInfo>", RenderForHtml(findings.Section(TReportSection::MessageInfo))},
                {"<!GeneralInfo>", RenderForHtml(findings.Section(TReportSection::GeneralInfo))},
                {"<!Backup>", RenderForHtml(findings.Section(TReportSection::BackupInfo))},
                {"<!attatch>", RenderForHtml(findings.Section(TReportSection::AttachmentInfo))},
                {"<!RawText>", RawText(message, ctx.record.BackupFile(), received, receivedShortForm)},
            });
        const int writeError = WriteNewFile(path, AsCrLfLines(report));
        if (writeError == 0) return true;
        // Something already stands under the name (a report of this screening, or a link
        // planted there): it is neither followed nor written over.
        if (writeError == EEXIST) return false;
        SetFailure(failure, "cannot write " + path + ": " + std::strerror(writeError));
        Transcript(kService, "Could not write the report " + path, 8, true);
    } catch (const std::exception& e) {
        SetFailure(failure, "cannot write " + path + ": " + e.what());
        Transcript(kService, "Report " + path + " not written: " + e.what(), 8, true);
    }
    return false;
}

}  // namespace gatemoor
