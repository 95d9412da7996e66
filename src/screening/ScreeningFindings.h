// What one screening finds out about its message, kept by the screening rather than by
// the message: the sections of the security report and what the attachment analysis
// found in each part. The message model only holds the message; each screening has
// findings of its own, which go when it ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "mail/EmailMsgPart.h"
#include "mail/Html.h"

namespace gatemoor {

// What the attachment analysis finds out about a part; these values until it looks.
struct TPartScreening {
    int Risk = -1;          // risk level of the attachment's extension
    int DangerPoints = 0;   // sum of the points of all findings
    int MaxSpaceRun = 0;    // longest run of blanks found in a name
    bool MultipleNames = false;
    bool DifferentNameExtensions = false;
    bool NoName = false;
    bool MultipleExtensions = false;
    bool BenignHidesDangerous = false;
    bool ExcessiveSpaces = false;
    bool DeceptiveMimeType = false;
    std::string ClassIdName;
    bool KeepAsPicture = false;  // exempt from the removal passes
    // What the contents showed: bytes of another kind than the name says, an archive
    // whose files cannot be read without a password, an Office document that cannot be
    // read without one, an archive that could not be looked into completely, and the
    // first file inside with any of these or a suspicious name (its path; empty when
    // none).
    bool DeceptiveContents = false;
    bool EncryptedArchive = false;
    bool EncryptedDocument = false;
    bool ArchiveNotJudged = false;
    std::string SuspiciousInside;
};

// The sections of the security report; the stages fill them, the report reads them.
enum class TReportSection : int {
    MessageInfo = 0,
    GeneralInfo,
    BackupInfo,
    AttachmentInfo,
    HtmlInfo,
    PictureInfo,
    LinkInfo,
    HeaderInfo,
    SummaryInfo,
    Count
};

class TScreeningFindings {
public:
    [[nodiscard]] TSimpleHtml& Section(TReportSection section) {
        return sections_[static_cast<std::size_t>(section)];
    }
    [[nodiscard]] const TSimpleHtml& Section(TReportSection section) const {
        return sections_[static_cast<std::size_t>(section)];
    }
    // One box per attachment, built while the attachments are analysed and then joined
    // into the attachment section.
    [[nodiscard]] TSimpleHtmlList& AttachmentSections() { return attachmentSections_; }

    // What was found in `part` (by its serial, so a part made where a removed one stood
    // starts afresh); the defaults for a part not looked at yet.
    [[nodiscard]] TPartScreening& Of(const TEmailMsgPart& part) { return parts_[part.Serial()]; }
    [[nodiscard]] const TPartScreening& Of(const TEmailMsgPart& part) const {
        static const TPartScreening kNotLookedAt;
        const auto found = parts_.find(part.Serial());
        return found != parts_.end() ? found->second : kNotLookedAt;
    }

private:
    std::array<TSimpleHtml, static_cast<std::size_t>(TReportSection::Count)> sections_;
    TSimpleHtmlList attachmentSections_;
    std::unordered_map<std::uint64_t, TPartScreening> parts_;
};

}  // namespace gatemoor
