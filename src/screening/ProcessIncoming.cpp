#include "screening/ProcessIncoming.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "foundation/Application.h"
#include "foundation/Log.h"
#include "foundation/SettingsCatalogue.h"
#include "foundation/Time.h"
#include "foundation/Transcript.h"
#include "mail/EmailHeader.h"
#include "mail/EmailMsg.h"
#include "platform/SettingsStore.h"
#include "screening/AttachmentAnalysis.h"
#include "screening/EmailInfo.h"
#include "screening/HtmlSanitising.h"
#include "screening/PictureHandling.h"
#include "screening/ReceivedMessage.h"
#include "screening/ReportLinks.h"
#include "screening/ScreeningContext.h"
#include "screening/SecurityReport.h"
#include "util/VornUtil.h"
#include "util/VornUtilFolders.h"
#include "util/VornUtilHtml.h"

namespace gatemoor {

namespace {

// A Date value longer than this overflowed the date parser of a widespread mail program.
constexpr std::size_t kMaxDateLength = 60;
constexpr int kLongDatePoints = 90;
// An attachment-only message's subject longer than this is shortened to it.
constexpr std::size_t kMaxSubjectLength = 50;

std::string Escaped(std::string text) {
    (void)EscapeHtml(text);
    return text;
}

bool SameTextNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

void CheckDate(TScreeningContext& ctx) {
    TEmailHeader& header = ctx.message->Header();
    std::string date;
    if (!header.GetField("Date", date) || date.size() <= kMaxDateLength) return;
    const std::string bulletin(kDateBulletinAddress);
    ctx.AddDangerReason("Date tag too long MS security hole (see " + bulletin + ")",
                                 kLongDatePoints);
    ctx.GeneralInfo().AddLine("Date tag too long. MS security hole (see <a href=" + bulletin + ">" +
                              bulletin + "</a>)");
    ctx.GeneralInfo().AddLine("Original date was:" + Escaped(date));
    (void)header.SetField("Date", "");
    ctx.SetBothFlags();
}

// A message with neither a text nor an HTML body gets a plain-text one; then an over-long
// subject, which some mail programs would write into a file of that name, is shortened.
// Answers the body parts as they are afterwards.
TBodyParts CheckSubject(TScreeningContext& ctx) {
    TBodyParts body = ctx.message->FindBodyParts();
    if (body.plain != nullptr || body.html != nullptr) return body;
    if (ctx.message->AddPlainTextPart() == nullptr) return body;
    body = ctx.message->FindBodyParts();
    TEmailHeader& header = ctx.message->Header();
    std::string subject;
    if (!header.GetField("Subject", subject) || subject.size() <= kMaxSubjectLength) return body;
    std::string shortened = subject;
    (void)ReplaceEvery("  ", " ", shortened);
    shortened.resize(std::min(shortened.size(), kMaxSubjectLength));
    ctx.GeneralInfo().AddLine("Gatemoor shortened the subject line from \"" + Escaped(subject) +
                              "\" to \"");
    ctx.GeneralInfo().AppendToLast(Escaped(shortened) + "\"");
    (void)header.SetField("Subject", shortened);
    ctx.GeneralInfo().AddLine(
        "This is to avoid an exploit known as \"HTML dropper\" which afflicts Microsoft products.");
    ctx.SetBothFlags();
    return body;
}

// A message/partial fragment is withheld and stored; the last one to arrive completes
// the message, which is kept as a backup. False when the fragment could not be stored:
// it is then screened like any other message.
bool WithholdFragment(TEmailMsg& message, TScreeningOutcome& outcome) {
    std::string type;
    if (!message.Header().GetFieldValue("Content-Type", type) ||
        !SameTextNoCase(type, "message/partial"))
        return false;
    // Fragments of one message may arrive in two sessions at once: one of them stores,
    // counts and joins at a time, so the message is joined once.
    static std::mutex partials;
    std::lock_guard lock(partials);
    const std::string folder = PartialsFolder();
    if (!SavePartial(folder, message)) return false;
    std::string id;
    (void)message.Header().GetParam("Content-Type", "id", id);
    if (const auto joined = ReassemblePartials(folder, id)) {
        const std::string backup = SaveBackup(*joined);
        if (!backup.empty()) {
            (void)DeletePartials(folder, id);
            outcome.joinedPath = BackupPath(backup);
        }
    }
    outcome.withheld = true;
    return true;
}

void Prepare(TEmailMsg& message) {
    (void)message.Parts();  // the structure, built once here
    (void)message.DoRemoveVornInfo();
}

// True when `lines` were replaced by the screened message; into `screened`, when given,
// and `lines` emptied.
bool MainProcessing(TScreeningContext& ctx, std::vector<std::string>& lines, TLinePieces* screened) {
    TEmailMsg& message = *ctx.message;
    if (message.ExtractUuencodedAttachments()) ctx.modifiedFlag = true;
    FCheckAttachedFiles(ctx);
    if (message.UnfoldFileNames()) ctx.modifiedFlag = true;
    if (message.CleanFileNames()) ctx.modifiedFlag = true;
    if (message.TrimFileNameDots()) ctx.modifiedFlag = true;
    ScreenMessage(ctx);
    if (ctx.noticeFlag) message.InsertUserText(ctx.notice, true, false);
    if (ctx.noticeFlag || ctx.modifiedFlag) {
        // Written aside first: the received lines stay until the whole text exists. The
        // lines are taken out of the message, which is spent afterwards: a large message
        // is never held twice.
        TLinePieces written;
        (void)message.TakeLinePieces(written);
        if (screened != nullptr) {
            std::vector<std::string>().swap(lines);
            *screened = std::move(written);
        } else {
            lines = written.Joined();
        }
        return true;
    }
    return false;
}

// The likely reason why no file could be written in `folder`.
std::string WhyNotWritable(const std::string& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return std::strerror(errno);
    if (!S_ISDIR(info.st_mode)) return std::strerror(ENOTDIR);
    if (::access(folder.c_str(), W_OK) != 0) return std::strerror(errno);
    return "write error";
}

// The backup failure of `received`, if one is not yet in the outcome.
void NoteBackupFailure(TReceivedMessage& received, TScreeningOutcome& outcome) {
    if (auto failure = received.TakeFailure()) outcome.failures.push_back({"backup", std::move(*failure)});
}

// Screens the received message in the message of `ctx`, whose record it fills; `lines`
// is the caller's list, which `received` refers to. The outcome gets all but the record.
// `notKept` set: the safest form, whose notice says that. Answers the error that stopped
// the stages, empty when they all ran.
std::string Screen(TScreeningContext& ctx, TReceivedMessage& received, std::vector<std::string>& lines,
                   TLinePieces* screened, TScreeningOutcome& outcome, const std::string* notKept) {
    TEmailMsg& message = *ctx.message;
    // Passed through only: the message writes no file of its own and gets no body that
    // the received text did not have unless a stage adds one.
    message.SetSaveOnDestroy(false);
    message.SetEnsureTextBodyFlag(false);
    // The message is the received text, taken from memory rather than from the backup.
    if (received.HeldAsBytes()) {
        // Split at every CR and LF: no line ends in a CR.
        (void)message.SetRawBytes(received.Bytes());
    } else {
        TLineViews modelLines = received.ForModel();
        // A CR right before the CR LF that ends a line belongs to that line break (a
        // message whose line ends were converted twice): it is no part of the line. The
        // lines given to the mail program when nothing changes stay as they came.
        modelLines.DropFinal('\r');
        (void)message.SetRawLines(std::move(modelLines));
    }
    if (received.Kept()) ctx.record.SetBackupFile(received.FileName());

    if (notKept == nullptr && WithholdFragment(message, outcome)) {
        // A withheld fragment keeps the backup of itself.
        if (!received.Keep().empty()) outcome.backupPath = received.Path();
        NoteBackupFailure(received, outcome);
        lines.clear();
        (void)ctx.record.DeleteFile();
        return {};
    }

    // What the report shows of the message as received, taken before any stage changes
    // the message, where the backup would otherwise be read whole once more for it.
    if (received.ModelReadsAsBackup() && received.ShortForm() == nullptr)
        received.SetShortForm(ReceivedShortForm(message, kMaxHeldMessageBytes));

    if (notKept != nullptr) {
        ctx.safeForm = true;
        ctx.notKept = *notKept;
        ctx.SetBothFlags();  // the notice says what could not be kept
    }
    std::string stageError;
    try {
        Prepare(message);
        outcome.changed = MainProcessing(ctx, lines, screened);
    } catch (const std::exception& error) {
        stageError = error.what();
    } catch (...) {
        stageError = "an unknown error";
    }
    if (!stageError.empty()) {
        (void)Transcript("Screening", "screening stopped: " + stageError, 1, true);
        // A stopped pass leaves no record of its own.
        ctx.record.Clear();
        return stageError;
    }

    outcome.noticed = outcome.changed && ctx.noticeFlag;
    outcome.dangerLevel = ctx.TotalDangerPoints();
    outcome.reasons = ctx.record.DangerReasons();
    if (ctx.noticeFlag && !ctx.safeForm) {  // the safest form has no report
        const std::string report = ReportFileName(ctx);
        std::error_code error;
        if (std::filesystem::exists(report, error)) outcome.reportPath = report;
    }
    NoteBackupFailure(received, outcome);
    if (!ctx.reportFailure.empty()) outcome.failures.push_back({"report", ctx.reportFailure});
    if (received.Kept()) outcome.backupPath = received.Path();
    if (outcome.changed) {
        // The record is written afresh at the end of the pass, so the file that remains
        // describes this screening.
        (void)ctx.record.DeleteFile();
    } else {
        // A message that goes out unchanged carries no link, so nothing would ever read
        // a record of it: it leaves none.
        ctx.record.Clear();
    }
    return {};
}

// One pass of the screening over the received message. Answers the error that stopped
// the stages, with `lines` the received ones again; empty when the stages all ran, with
// `lines` what the mail program is to receive and `record` the information record the
// pass leaves, if any. Raises, with `lines` empty, when the received lines could not be
// read back from the backup.
std::string ScreeningPass(TReceivedMessage& received, std::vector<std::string>& lines,
                          TLinePieces* screened, TFileExtensionList& extensions,
                          TScreeningOutcome& outcome, const std::string* notKept,
                          std::string& record) {
    std::string stageError;
    try {
        TEmailMsg message;
        TScreeningContext ctx;
        ctx.message = &message;
        ctx.extensions = &extensions;
        ctx.received = &received;
        stageError = Screen(ctx, received, lines, screened, outcome, notKept);
        // Written once, when the screening is done with it; a record without values
        // writes no file.
        if (stageError.empty() && ctx.record.HasValues()) record = ctx.record.FilePath();
        (void)ctx.record.Save();
    } catch (...) {
        // Whoever handles the error gets the lines as they came.
        (void)received.Restore();
        throw;
    }
    // Read back only now that the message has freed its own lines; a changed or
    // withheld message has replaced them.
    const bool asReceived = !stageError.empty() || (!outcome.changed && !outcome.withheld);
    if (!asReceived) {
        received.Forget();
    } else if (!received.Restore()) {
        throw std::runtime_error("the received message could not be read back from " +
                                 received.Path());
    }
    return stageError;
}

// The first line of a header field of the message, if it has one.
std::optional<std::string> HeaderValue(const std::vector<std::string>& lines,
                                       std::string_view name) {
    for (const std::string& line : lines) {
        if (line.empty()) break;
        if (line.size() > name.size() && line[name.size()] == ':' &&
            AsciiLower(std::string_view(line).substr(0, name.size())) == AsciiLower(name)) {
            std::string_view value = std::string_view(line).substr(name.size() + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            return std::string(value);
        }
    }
    return std::nullopt;
}

// A header value or error text made safe for a plain-text notice: one line of printable
// ASCII, shortened.
std::string NoticeText(std::string_view text) {
    constexpr std::size_t kNoticeFieldLength = 200;
    std::string clean;
    for (char c : text) {
        if (clean.size() >= kNoticeFieldLength) break;
        const auto code = static_cast<unsigned char>(c);
        clean += (code >= 32 && code < 127) ? c : (c == '\t' ? ' ' : '?');
    }
    return clean;
}

// After a pass whose stages stopped with `stageError`: the message in its safest form,
// which needs no file; a plain notice in its place when not even that can be made; and
// nothing (left on the server) without a backup, as what the safest form takes out of
// the message would be lost.
TScreeningOutcome ScreenSafestForm(TReceivedMessage& received, std::vector<std::string>& lines,
                                   TLinePieces* screened, TFileExtensionList& extensions,
                                   std::vector<TScreeningFailure> failures,
                                   const std::string& stageError, std::string& record) {
    TScreeningOutcome outcome;
    outcome.failures = std::move(failures);
    const bool kept = !received.Keep().empty();
    NoteBackupFailure(received, outcome);
    if (!kept) {
        outcome.leftOnServer = true;
        std::vector<std::string>().swap(lines);
        outcome.failures.push_back({"screening", stageError + "; no backup of the message could be "
                                                              "kept, so it stays on the server"});
        return outcome;
    }
    outcome.failures.push_back(
        {"screening", stageError + "; the message goes out in its safest form"});
    const std::string& backupPath = received.Path();
    std::vector<std::string> lastResort = UnscreenableNotice(received.Lines(), backupPath, stageError);
    const std::string notKept = "Gatemoor could not finish screening this e-mail: " + stageError + ".";
    record.clear();
    const std::string safeError =
        ScreeningPass(received, lines, screened, extensions, outcome, &notKept, record);
    if (!safeError.empty()) {
        lines = std::move(lastResort);
        outcome.changed = true;
        outcome.noticed = false;
        outcome.failures.push_back({"screening", safeError + "; the mail program gets a notice in "
                                                             "its place, the message is kept in " +
                                                             backupPath});
        outcome.backupPath = backupPath;
    }
    return outcome;
}

}  // namespace

void ScreenMessage(TScreeningContext& ctx) {
    CheckDate(ctx);
    ctx.SetBodyParts(CheckSubject(ctx));
    // A header that names text/plain anywhere ("multipart/mixed; x=text/plain") says
    // plain text; a message that holds HTML a mail program shows is screened as HTML all
    // the same, or that HTML would pass unread.
    if (ctx.message->Header().IsPlainText() && !ctx.HtmlKnown()) {
        CheckPlainTextMessage(ctx);
    } else {
        ApplyWebContentChoice(ctx);
        if (ApplyAttachmentBlocking(ctx)) ctx.RefreshHtmlParts();
        CheckHtmlBody(ctx);
        HandlePictures(ctx);
        (void)ApplyBlockAllAttachments(ctx);
    }
    FinishScreening(ctx);
    if (!ctx.noticeFlag) ctx.notice.Clear();
}

namespace {

TScreeningOutcome ProcessReceived(TReceivedMessage& received, std::vector<std::string>& lines,
                                  TFileExtensionList& extensions, TLinePieces* screened) {
    TScreeningOutcome outcome;
    NoteBackupFailure(received, outcome);  // a large message is written at once

    std::string record;  // the record file that the release must write, if any
    const std::string stageError =
        ScreeningPass(received, lines, screened, extensions, outcome, nullptr, record);
    if (!stageError.empty()) {
        // Never the message as received: its safest form, or a notice in its place.
        outcome = ScreenSafestForm(received, lines, screened, extensions, std::move(outcome.failures),
                                   stageError, record);
    } else if (outcome.changed && !received.Kept()) {
        // What the screening takes out of the message would be lost for good once the
        // mail program deletes it on the server.
        outcome.leftOnServer = true;
        std::vector<std::string>().swap(lines);
        if (screened != nullptr) (void)screened->Take();
        outcome.failures.push_back(
            {"message", "the screening changes it and no backup of it could be kept"});
    }
    received.DiscardUnkept();
    std::error_code error;
    if (outcome.leftOnServer) {
        // The message comes again with its next retrieval: nothing stays for this one.
        if (!record.empty()) std::filesystem::remove(record, error);
        if (!outcome.reportPath.empty()) std::filesystem::remove(outcome.reportPath, error);
        record.clear();
        outcome.reportPath.clear();
    }
    if (!record.empty() && !std::filesystem::exists(record, error)) {
        const std::string folder = std::filesystem::path(record).parent_path().string();
        outcome.failures.push_back({"record", "cannot write " + record + ": " + WhyNotWritable(folder)});
    }
    // Whatever goes out, it goes out of the pieces when the caller takes them.
    if (screened != nullptr && !lines.empty()) screened->Add(std::move(lines));
    return outcome;
}

}  // namespace

TScreeningOutcome ProcessIncomingEmail(std::vector<std::string>& lines,
                                       TFileExtensionList& extensions, TLinePieces* screened) {
    // One reading of the settings for the whole message: a change takes effect with the
    // next one.
    platform::SettingsSnapshotScope settingsOnce;
    TReceivedMessage received(lines);
    return ProcessReceived(received, lines, extensions, screened);
}

TScreeningOutcome ProcessIncomingBytes(std::string_view bytes, std::vector<std::string>& lines,
                                       TFileExtensionList& extensions, TLinePieces* screened) {
    if (!lines.empty()) return ProcessIncomingEmail(lines, extensions, screened);
    platform::SettingsSnapshotScope settingsOnce;
    TReceivedMessage received(lines, bytes);
    TScreeningOutcome outcome = ProcessReceived(received, lines, extensions, screened);
    if (!outcome.changed) {
        // The bytes go out as they came: the lines that a large message was split into
        // for its backup are not wanted.
        std::vector<std::string>().swap(lines);
        if (screened != nullptr) (void)screened->Take();
    }
    return outcome;
}

std::vector<std::string> UnscreenableNotice(const std::vector<std::string>& received,
                                            const std::string& backupPath,
                                            const std::string& error) {
    const auto from = HeaderValue(received, "From");
    const auto subject = HeaderValue(received, "Subject");
    const auto date = HeaderValue(received, "Date");
    std::vector<std::string> notice;
    notice.push_back("From: " +
                     (from ? NoticeText(*from) : ApplicationTitle() + " <postmaster@localhost>"));
    notice.push_back("Subject: " + ApplicationTitle() + " could not screen this message" +
                     (subject ? ": " + NoticeText(*subject) : std::string()));
    notice.push_back("Date: " +
                     (date ? NoticeText(*date) : FormatRfc822Date(Now(), LocalZoneOffset())));
    notice.push_back("MIME-Version: 1.0");
    notice.push_back("Content-Type: text/plain; charset=us-ascii");
    notice.push_back("Content-Transfer-Encoding: 7bit");
    notice.push_back("");
    notice.push_back(ApplicationTitle() +
                     " could not screen this message, so it is not shown here.");
    notice.push_back("The message as it was received is kept in this backup file:");
    notice.push_back(NoticeText(backupPath));
    notice.push_back("The screening stopped with: " + NoticeText(error));
    return notice;
}

std::string FailureText(const TScreeningFailure& failure) {
    if (failure.item == "screening") return "screening stopped: " + failure.detail;
    if (failure.item == "message") return "the message stays on the server: " + failure.detail;
    const std::string what = failure.item == "record" ? "information record" : failure.item;
    return "could not write the " + what + ": " + failure.detail;
}

void LogScreeningFailures(const TScreeningOutcome& outcome) {
    for (const TScreeningFailure& failure : outcome.failures) {
        try {
            WriteLog("Screening", FailureText(failure), 10, true);
        } catch (const std::exception& error) {
            (void)Transcript("Screening", FailureText(failure) + " (not logged: " + error.what() + ")",
                             10, true);
        }
    }
}

}  // namespace gatemoor
