#include "screening/HtmlSanitising.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SettingsCatalogue.h"
#include "mail/EmailMsg.h"
#include "mail/EmailMsgPart.h"
#include "mail/Html.h"
#include "mail/HtmlReading.h"
#include "util/VornUtil.h"

namespace gatemoor {
namespace {

// "Web Content" choices.
constexpr int kPlainTextOnly = 0;
constexpr int kSafeHtmlOnly = 1;
constexpr int kAdvanced = 3;

// The trimmed lengths of a plain-text body that may be a disguised script.
constexpr std::size_t kPlainScriptMinLength = 11;
constexpr std::size_t kPlainScriptMaxLength = 99;

constexpr std::string_view kPlainScriptNotice =
    "Suspicious script in plain text.  Possible Outlook Express exploit";
constexpr std::string_view kConvertedNotice = "Gatemoor converted this email to plain text.";
constexpr std::string_view kUnreadableNotice =
    "Gatemoor converted this email to plain text because its HTML could not be read safely.";

// What one finding records: the danger reason with its points, the points line of the
// report, and the notice added when the conversion changed the message.
struct TFinding {
    std::string_view reason;
    int points;
    std::string_view pointsLine;
    std::string_view notice;
};

constexpr std::string_view kScriptsNotice =
    "Gatemoor converted this email to plain text because it contained scripts.";
constexpr std::string_view kEventNotice =
    "Gatemoor converted this email to plain text because it contained scripts set to execute "
    "when certian actions were detected.";

// One row of the script check: whether it applies to what the HTML parts can do.
struct TScriptRow {
    bool (*applies)(const THtmlFindings&);
    TFinding finding;
};

// In order; the first row that applies is the only one recorded. The languages that
// only older browsers ran come before the plain script element, so that a script that
// names its language (by "language" or "type") is recorded as that language; the
// language of an element that is no script element ("<noscript language=vbs>") is
// nothing a browser runs and no finding.
constexpr std::array<TScriptRow, 9> kScriptRows{{
    {[](const THtmlFindings& f) { return f.javaScriptLanguage || f.javaScriptUrl; },
     {"HTML Java script", 40, "40 danger points added to e-mail due to HTML Java script",
      "Gatemoor converted this email to plain text because it contained javascript."}},
    {[](const THtmlFindings& f) { return f.vbScriptLanguage; },
     {"HTML Visual Basic script", 60, "60 danger points added to e-mail due to HTML visual basic script",
      "Vornsmithy converted this email to plain text because it contained Visual Basic script."}},
    {[](const THtmlFindings& f) { return f.perlScriptLanguage; },
     {"HTML Perl script", 20, "20 danger points added to e-mail due to HTML Perl script",
      "Gatemoor converted this email to plain text because it contained Perl script."}},
    {[](const THtmlFindings& f) { return f.wmlScriptLanguage; },
     {"HTML WML script", 20, "20 danger points added to e-mail due to HTML WML script",
      "Gatemoor converted this email to plain text because it contained WML script."}},
    {[](const THtmlFindings& f) { return f.scriptElement; },
     {"HTML script", 40, "40 danger points added to e-mail due to HTML script", kScriptsNotice}},
    {[](const THtmlFindings& f) { return f.otherScriptUrl; },
     {"HTML script", 40, "40 danger points added to e-mail due to HTML script", kScriptsNotice}},
    {[](const THtmlFindings& f) { return f.metaRefresh; },
     {"Refresh redirection of input", 100,
      "100 danger points added to e-mail due to HTML Meta refresh. (Email contents to be "
      "automatically downloaded from another server)",
      "Gatemoor converted this email to plain text because it contained a command to download "
      "it's contents from a unknown server."}},
    {[](const THtmlFindings& f) { return f.eventAttribute; },
     {"event attribute", 40, "40 danger points added to email due to HTML event script", kEventNotice}},
    {[](const THtmlFindings& f) { return f.contentScriptType; },
     {"event attribute", 30, "30 danger points added to email due to HTML event script", kEventNotice}},
}};

constexpr TFinding kLinkFinding{
    "External \"Link\" reference.", 10,
    "10 danger points added to e-mail due to external \"link\" reference. (Email content to be "
    "automatically downloaded from another server)",
    "Gatemoor converted this email to plain text because it contained a command to download "
    "content from a unknown server."};
constexpr TFinding kFrameFinding{
    "Inline HTML Frame", 90, "90 danger points added to e-mail due to HTML embedded frame",
    "Gatemoor converted this email to plain text because it contained inline HTML frames."};
constexpr TFinding kObjectFinding{
    "Inline HTML Objects", 90, "90 danger points added to e-mail due to HTML embedded Objects",
    "Gatemoor converted this email to plain text because it contained inline HTML Objects."};

// Trimmed as the framework's Trim does: bytes 0 to 32 (the blank) off both ends.
[[nodiscard]] std::string_view Trimmed(std::string_view text) {
    const auto isSpace = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

void Record(TScreeningContext& ctx, const TFinding& finding) {
    ctx.AddDangerReason(finding.reason, finding.points);
    ctx.GeneralInfo().AddLine(finding.pointsLine, -1, true, TSimpleHtmlMode::HtmlOnly);
    if (ConvertMessageToPlainText(ctx)) {
        ctx.SetBothFlags();
        ctx.GeneralInfo().AddLine(finding.notice);
    }
}

}  // namespace

bool ConvertMessageToPlainText(TScreeningContext& ctx) {
    bool changed = ctx.message->ConvertToPlainText();
    // The conversion reduces the message's HTML body; a mail program also shows every
    // other HTML part, in a mixed message or an attached one.
    for (TEmailMsgPart* part : ctx.message->HtmlBodyParts()) {
        if (ctx.message->ConvertHtmlPartToPlainText(*part)) changed = true;
    }
    if (!changed) return false;
    // A changed body no longer has the parts the stages held; the text part is looked
    // up afresh, since the old one may have been destroyed with its siblings.
    ctx.ForgetHtml();
    ctx.textPart = ctx.message->FindBodyParts().plain;
    return true;
}

void CheckPlainTextMessage(TScreeningContext& ctx) {
    TEmailMsgPart* part =
        ctx.textPart != nullptr ? ctx.textPart : ctx.message->FindBodyParts().plain;
    if (part == nullptr) return;
    const std::string joined = part->HtmlText();
    const std::string_view text = Trimmed(joined);
    if (text.size() < kPlainScriptMinLength || text.size() > kPlainScriptMaxLength) return;
    if (text.front() != '<' || AsciiLower(text).find("<script") == std::string::npos) return;
    ctx.GeneralInfo().AddLine(kPlainScriptNotice);
    ctx.SetBothFlags();
}

void ApplyWebContentChoice(TScreeningContext& ctx) {
    if (ctx.Setting(settings::kWebContent) != kPlainTextOnly) return;
    ctx.ForgetHtml();
    (void)ConvertMessageToPlainText(ctx);
    ctx.GeneralInfo().AddLine(kConvertedNotice);
    ctx.SetBothFlags();
}

void CheckHtmlBody(TScreeningContext& ctx) {
    if (!ctx.HtmlKnown()) return;
    const int webContent = ctx.Setting(settings::kWebContent);
    if (webContent != kSafeHtmlOnly && webContent != kAdvanced) return;
    const bool safeHtml = webContent == kSafeHtmlOnly;

    // Read once, before anything is converted; every check below reads these findings.
    THtmlFindings findings;
    for (TEmailMsgPart* part : ctx.htmlParts) findings |= part->HtmlReading().Findings();

    if (safeHtml || ReadSettingFlag(settings::kBlockScripts)) {
        for (const TScriptRow& row : kScriptRows) {
            if (row.applies(findings)) {
                Record(ctx, row.finding);
                break;
            }
        }
    }

    if (findings.link) Record(ctx, kLinkFinding);

    // "Safe Html Only" stops at the first conversion; "Advanced" follows its switches.
    const auto blocked = [&](const SettingDef& flag) {
        return safeHtml ? ctx.HtmlKnown() : ReadSettingFlag(flag);
    };
    if (blocked(settings::kBlockFrames) && findings.frame) Record(ctx, kFrameFinding);
    if (blocked(settings::kBlockObjects) && findings.object) Record(ctx, kObjectFinding);

    if (findings.unreadable) (void)ConvertUnreadableHtml(ctx);
}

bool ConvertUnreadableHtml(TScreeningContext& ctx) {
    const bool unreadable = std::any_of(ctx.htmlParts.begin(), ctx.htmlParts.end(), [](TEmailMsgPart* part) {
        return part->HtmlReading().Findings().unreadable;
    });
    if (!unreadable || !ConvertMessageToPlainText(ctx)) return false;
    ctx.SetBothFlags();
    ctx.GeneralInfo().AddLine(kUnreadableNotice);
    return true;
}

}  // namespace gatemoor
