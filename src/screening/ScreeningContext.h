// The state of one screening: the message being screened, the risk database of the call,
// the body parts the stages work on, what the screening finds and keeps of the message
// (the findings, its information record, the notice) and the two flags. The pipeline
// creates one for each message and hands it to every stage, so the stages share what
// they need without module-wide variables, and a second screening can never see the
// first's parts. The message model holds only the message.
#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SettingsCatalogue.h"
#include "mail/EmailMsg.h"
#include "mail/Html.h"
#include "screening/ArchiveReading.h"
#include "screening/EmailInfo.h"
#include "screening/ScreeningFindings.h"

namespace gatemoor {

class TFileExtensionList;
class TReceivedMessage;

// What the attachment analysis keeps while it walks one message.
struct TAttachmentAnalysisState {
    int attachmentCount = 0;  // attachments in the whole part tree
    int runningNumber = 0;    // the attachment being analysed, from 1
    // Extensions already described for this message, lower case.
    std::set<std::string> describedExtensions;
    // What the message's archives have used of their limits.
    TArchiveBudget archiveBudget;
};

struct TScreeningContext {
    TEmailMsg* message = nullptr;
    TFileExtensionList* extensions = nullptr;
    // The message as it came and its backup, which the final stage keeps for a changed
    // message; null where a caller keeps no backup.
    TReceivedMessage* received = nullptr;

    // The message's main text and HTML body parts as the stages hold them.
    TEmailMsgPart* textPart = nullptr;
    TEmailMsgPart* htmlPart = nullptr;
    // Every part a mail program may show as HTML (TEmailMsg::HtmlBodyParts), htmlPart
    // among them: the HTML checks and the picture stages treat each one. A stage
    // "forgets" the HTML by emptying both (ForgetHtml).
    std::vector<TEmailMsgPart*> htmlParts;

    // The report sections the stages fill.
    TScreeningFindings findings;
    // The message's information record, which the screening writes for the report
    // service when it keeps a backup or report: their names (ReportLinks.h), the danger
    // reasons. A record of its own with a random id, settled when first asked for.
    TEmailInfo record;

    // Shown at the top of a changed message's body; built by the final stage.
    TSimpleHtml notice;
    bool noticeFlag = false;    // the message gets a notice and a report
    bool modifiedFlag = false;  // the message must be written back

    TAttachmentAnalysisState attachments;

    // What kept the report from being written, empty when it was written or none was due.
    std::string reportFailure;

    // The safest form, for a message whose screening could not finish: it needs no file
    // (no report, no saved picture), removes every picture and at least the dangerous
    // attachments, converts formatted text to plain text, and its notice says what could
    // not be kept (`notKept`) instead of linking to a report.
    bool safeForm = false;
    std::string notKept;

    void SetBothFlags() { noticeFlag = modifiedFlag = true; }

    // The body parts of the message as FindBodyParts (or `body`, its answer) and
    // HtmlBodyParts answer them.
    void FindBodyParts() { SetBodyParts(message->FindBodyParts()); }
    void SetBodyParts(const TBodyParts& body) {
        textPart = body.plain;
        htmlPart = body.html;
        CollectHtmlParts();
    }
    // The HTML parts as the message holds them now, unless the HTML was forgotten: the
    // removal passes may have taken parts with them.
    void RefreshHtmlParts() {
        if (HtmlKnown()) CollectHtmlParts();
    }
    [[nodiscard]] bool HtmlKnown() const { return !htmlParts.empty(); }
    void ForgetHtml() {
        htmlPart = nullptr;
        htmlParts.clear();
    }

private:
    void CollectHtmlParts() {
        htmlParts = message->HtmlBodyParts();
        if (htmlPart != nullptr && std::find(htmlParts.begin(), htmlParts.end(), htmlPart) == htmlParts.end())
            htmlParts.insert(htmlParts.begin(), htmlPart);
    }

public:
    // Adds a danger reason when `points` is not 0. The reasons go into the information
    // record, whose file keeps them for the report service.
    void AddDangerReason(std::string_view reason, int points);
    // The sum of the points of every danger reason, limited to 0..100.
    [[nodiscard]] int TotalDangerPoints() const;

    // A setting as this screening applies it: as stored, or in the safest form the
    // stricter of that and what the safest form needs.
    [[nodiscard]] int Setting(const SettingDef& def) const;

    // The report section every stage adds its findings to.
    [[nodiscard]] TSimpleHtml& GeneralInfo() { return findings.Section(TReportSection::GeneralInfo); }
    [[nodiscard]] const TSimpleHtml& GeneralInfo() const {
        return findings.Section(TReportSection::GeneralInfo);
    }
    [[nodiscard]] TSimpleHtml& AttachmentInfo() {
        return findings.Section(TReportSection::AttachmentInfo);
    }
    [[nodiscard]] const TSimpleHtml& AttachmentInfo() const {
        return findings.Section(TReportSection::AttachmentInfo);
    }
};

}  // namespace gatemoor
