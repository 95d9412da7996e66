// What one screening finds out about its message, kept by the screening rather than by
// the message: the sections of the security report. The message model only holds the
// message; each screening has findings of its own, which go when it ends.
#pragma once

#include <array>
#include <cstddef>

#include "mail/Html.h"

namespace gatemoor {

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

private:
    std::array<TSimpleHtml, static_cast<std::size_t>(TReportSection::Count)> sections_;
    TSimpleHtmlList attachmentSections_;
};

}  // namespace gatemoor
