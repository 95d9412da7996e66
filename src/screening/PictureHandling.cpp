#include "screening/PictureHandling.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "foundation/SettingsCatalogue.h"
#include "foundation/VornReg.h"
#include "mail/EmailDecoders.h"
#include "mail/EmailHeader.h"
#include "mail/EmailMsg.h"
#include "mail/HtmlReading.h"
#include "mail/LinkToken.h"
#include "mail/UrlReading.h"
#include "mail/VornUrl.h"
#include "screening/EmailInfo.h"
#include "screening/HtmlSanitising.h"
#include "util/FileExtLookup.h"
#include "util/VornUtil.h"
#include "util/VornUtilFiles.h"
#include "util/VornUtilFolders.h"
#include "util/VornUtilSystem.h"

namespace gatemoor {
namespace {

// "Pictures" choices, and the values of the three "More Options" settings.
constexpr int kPicturesBlock = 0;
constexpr int kPicturesPrompt = 2;
constexpr int kPicturesMoreOptions = 3;
constexpr int kOptionBlock = 0;
constexpr int kOptionPrompt = 1;
// Pictures from the internet are left alone unless the user chose otherwise.
constexpr int kDownloadImagesDefault = 2;

constexpr std::string_view kPlaceholderName = "DotClear.gif";
constexpr std::string_view kUnnamedPicture = "Unnamed Picture";
constexpr std::string_view kDefaultPictureExtension = ".jpg";
constexpr std::array<std::string_view, 7> kPictureExtensions{".jpg", ".jpeg", ".gif", ".png",
                                                             ".tiff", ".tif", ".bmp"};
// Saved names are cut to these lengths: a sender's name that no file system takes would
// end the screening of the message.
constexpr std::size_t kMaxSavedBaseLength = 100;
constexpr std::size_t kMaxSavedExtensionLength = 16;
// Random names of saved pictures run from 0 to this.
constexpr int kMaxRandomPictureNumber = 2147483646;

[[nodiscard]] bool ContainsNoCase(std::string_view text, std::string_view part) {
    return AsciiLower(text).find(AsciiLower(part)) != std::string::npos;
}

[[nodiscard]] bool IsEmbeddedKind(const TImageRef& ref) {
    return ref.kind == TImageRefKind::ContentId || ref.kind == TImageRefKind::ContentLocation;
}

// Text from the message as it may stand in a report line.
[[nodiscard]] std::string Escaped(std::string_view text) {
    std::string escaped(text);
    (void)EscapeHtml(escaped);
    return escaped;
}

void AddNotice(TScreeningContext& ctx, std::string_view text) {
    ctx.GeneralInfo().AddLine(text, TSimpleHtml::kDefaultLevel, true, TSimpleHtmlMode::Both);
}

[[nodiscard]] std::string ExternalNotice(int count) {
    if (count == 1) return "Gatemoor removed a reference to external picture from this e-mail.";
    return "Gatemoor removed " + std::to_string(count) + " references to external pictures from this e-mail.";
}

// The parts that cid: and location references name, found in one walk of the message
// instead of one walk per reference: the first part, in the order of FindByField (depth
// first, sub-parts before their part), whose field equals the value ignoring case, as it
// stands or without its blanks and tabs. Parts removed since are skipped.
class TPartIndex {
public:
    TPartIndex(TEmailMsgPartCollection& parts, std::string_view field) : field_(field) { Walk(parts); }

    [[nodiscard]] TEmailMsgPart* Find(std::string_view value, const std::unordered_set<const TEmailMsgPart*>& removed) const {
        const auto it = byKey_.find(AsciiLower(value));
        if (it == byKey_.end()) return nullptr;
        for (TEmailMsgPart* part : it->second)
            if (!IsRemoved(part, removed)) return part;
        return nullptr;
    }

    // A part is gone with any part that holds it.
    [[nodiscard]] static bool IsRemoved(const TEmailMsgPart* part, const std::unordered_set<const TEmailMsgPart*>& removed) {
        for (int depth = 0; part != nullptr && depth <= kMaxPartDepth + 1; ++depth) {
            if (removed.contains(part)) return true;
            const TEmailMsgPartCollection* parent = part->Parent();
            part = parent != nullptr ? parent->OwnerPart() : nullptr;
        }
        return false;
    }

private:
    void Walk(TEmailMsgPartCollection& parts) {
        for (int i = 0; i < parts.Count(); ++i) {
            TEmailMsgPart* part = parts.Items(i);
            if (part == nullptr) continue;
            Walk(part->Children());
            std::string value;
            if (part->Header() == nullptr || !part->Header()->GetDecodedField(field_, value)) continue;
            std::string lower = AsciiLower(value);
            std::string compact = lower;
            std::erase_if(compact, [](char c) { return c == ' ' || c == '\t'; });
            byKey_[lower].push_back(part);
            if (compact != lower) byKey_[compact].push_back(part);
        }
    }

    std::string field_;
    std::unordered_map<std::string, std::vector<TEmailMsgPart*>> byKey_;
};

// The parts a stage removes, deleted together at its end: deleting them one by one
// searches their collection each time, and a message of many parts loses thousands.
class TRemovals {
public:
    explicit TRemovals(const TScreeningContext& ctx) {
        if (ctx.textPart != nullptr) held_.insert(ctx.textPart);
        for (const TEmailMsgPart* part : ctx.htmlParts) held_.insert(part);
    }
    TRemovals(const TRemovals&) = delete;
    TRemovals& operator=(const TRemovals&) = delete;
    ~TRemovals() { Flush(); }

    // Marks the part for removal with its sub-parts; false when it must stay. The body
    // parts that the stages hold stay, with what contains them (a sender can give the
    // HTML part the Content-id its own picture names), and so does the first part of a
    // multipart, which carries the opening delimiter.
    bool Remove(TEmailMsgPart& part) {
        if (part.IsPreamble() || part.Parent() == nullptr || TPartIndex::IsRemoved(&part, removed_)) return false;
        if (HoldsBody(part)) return false;
        removed_.insert(&part);
        return true;
    }

    [[nodiscard]] const std::unordered_set<const TEmailMsgPart*>& Removed() const { return removed_; }

    void Flush() {
        std::unordered_map<TEmailMsgPartCollection*, bool> collections;
        for (const TEmailMsgPart* part : removed_) {
            // A part inside a removed part goes with it.
            const TEmailMsgPartCollection* parent = part->Parent();
            if (parent != nullptr && parent->OwnerPart() != nullptr && TPartIndex::IsRemoved(parent->OwnerPart(), removed_))
                continue;
            collections[part->Parent()] = true;
        }
        for (auto& [collection, unused] : collections) {
            (void)unused;
            (void)collection->DeleteParts([this](const TEmailMsgPart* part) { return removed_.contains(part); });
            (void)collection->KeepOneBodyPart();
        }
        removed_.clear();
    }

private:
    [[nodiscard]] bool HoldsBody(const TEmailMsgPart& part) const {
        if (held_.contains(&part)) return true;
        const TEmailMsgPartCollection& children = part.Children();
        for (int i = 0; i < children.Count(); ++i) {
            const TEmailMsgPart* child = children.Items(i);
            if (child != nullptr && HoldsBody(*child)) return true;
        }
        return false;
    }

    std::unordered_set<const TEmailMsgPart*> held_;
    std::unordered_set<const TEmailMsgPart*> removed_;
};

// The lower-case Content-Locations of the message, blanks and tabs removed.
[[nodiscard]] std::unordered_set<std::string> LocationsOf(TEmailMsg& message) {
    std::vector<std::string> found;
    message.GetContentLocations(found);
    std::unordered_set<std::string> locations;
    for (const std::string& location : found) locations.insert(AsciiLower(location));
    return locations;
}

// The part a cid: or location reference names, anywhere in the message.
[[nodiscard]] TEmailMsgPart* ReferencedPart(const TPartIndex& ids, const TPartIndex& locations, const TImageRef& ref,
                                            const TRemovals& removals) {
    if (ref.kind == TImageRefKind::ContentId) {
        const std::string id = ref.url.substr(std::min<std::size_t>(4, ref.url.size()));
        if (TEmailMsgPart* part = ids.Find(id, removals.Removed())) return part;
        return ids.Find("<" + id + ">", removals.Removed());
    }
    return locations.Find(ref.url, removals.Removed());
}

// The `name` parameter of Content-Type, else the `filename` parameter of
// Content-Disposition.
[[nodiscard]] std::optional<std::string> PartName(const TEmailMsgPart& part) {
    const TEmailHeader* header = part.Header();
    if (header == nullptr) return std::nullopt;
    std::string name;
    if (header->GetDecodedParam("Content-Type", "Name", name)) return name;
    if (header->GetDecodedParam("Content-Disposition", "FileName", name)) return name;
    return std::nullopt;
}

// A name for a part without one: a random number with the extension of the declared
// content type.
[[nodiscard]] std::string GeneratedPictureName(const TEmailMsgPart& part) {
    std::string name = std::to_string(RandomNumber(kMaxRandomPictureNumber + 1));
    std::string type;
    std::string extension;
    const TEmailHeader* header = part.Header();
    if (header != nullptr && header->GetFieldValue("Content-Type", type, true) && !type.empty() &&
        ExtensionOfMimeType(type, extension)) {
        return name + extension;
    }
    return name + std::string(kDefaultPictureExtension);
}

// A name's own file part without its extension, and the extension with its dot.
struct TNameParts {
    std::string base;
    std::string extension;
};

[[nodiscard]] TNameParts SplitName(std::string_view name) {
    const std::size_t separator = name.find_last_of("/\\:");
    if (separator != std::string_view::npos) name.remove_prefix(separator + 1);
    while (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    TNameParts parts;
    const std::size_t dot = name.rfind('.');
    parts.base = name.substr(0, dot);
    if (dot != std::string_view::npos) parts.extension = name.substr(dot);
    // A quote in a link that lands in a single-quoted attribute would end it, and what
    // follows would become an attribute of the sender's choosing.
    for (std::string* piece : {&parts.base, &parts.extension}) {
        KeepOnlyChars(*piece, TCharClass::FileNameChar);
        std::erase_if(*piece, [](char c) { return c == '\'' || c == '`'; });
    }
    if (parts.base.size() > kMaxSavedBaseLength) parts.base.resize(kMaxSavedBaseLength);
    if (parts.extension.size() > kMaxSavedExtensionLength) parts.extension.resize(kMaxSavedExtensionLength);
    return parts;
}

// Saves the part's decoded content as a new file in the Images folder; its file name.
// Decoded and written a block at a time: a large picture is never held decoded.
std::string SavePicture(TEmailMsgPart& part, std::string_view name) {
    const TNameParts parts = SplitName(name);
    std::string path;
    std::FILE* file = CreateUniqueFile(ImagesFolderPath(), parts.base, parts.extension, path);
    if (file == nullptr)
        throw EPictureFileError("The picture file " + path + " could not be written (" +
                                std::strerror(errno) + ")");
    errno = 0;
    bool written = false;
    try {
        written = part.DecodeInPieces([file](std::string_view block) {
            return std::fwrite(block.data(), 1, block.size(), file) == block.size();
        });
    } catch (...) {
        (void)std::fclose(file);
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        throw;
    }
    const int writeError = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        const int error = !written && writeError != 0 ? writeError : errno;
        std::error_code ignored;
        std::filesystem::remove(path, ignored);  // no half picture stays behind
        throw EPictureFileError("The picture file " + path + " could not be written (" +
                                std::strerror(error != 0 ? error : EIO) + ")");
    }
    return LastPathSegment(path);
}

[[nodiscard]] bool HtmlStageApplies(const TScreeningContext& ctx, const TImageRefList& refs) {
    return ctx.message != nullptr && ctx.HtmlKnown() && !refs.empty();
}

[[nodiscard]] bool IsPicture(const TPartScreening& found, const TEmailMsgPart& part,
                             const std::optional<std::string>& name) {
    if (name) {
        const std::string extension = AsciiLower(FileExtOf(*name));
        if (!found.MultipleExtensions &&
            std::find(kPictureExtensions.begin(), kPictureExtensions.end(), extension) !=
                kPictureExtensions.end()) {
            return true;
        }
        std::string type;
        if (MimeTypeOfFileName(*name, type) && ContainsNoCase(type, "image/")) return true;
    }
    std::string declared;
    return part.Header()->GetFieldValue("Content-Type", declared, true) && ContainsNoCase(declared, "image/");
}

struct TAttachmentCheck {
    TPictureDecisions decisions;
    bool mayBeEmbedded = false;  // the HTML is known and refers to pictures
};

bool CheckCollection(TScreeningContext& ctx, TEmailMsgPartCollection& parts, const TAttachmentCheck& check,
                     TRemovals& removals) {
    bool removed = false;
    for (int i = parts.Count() - 1; i >= 0; --i) {
        TEmailMsgPart* part = parts.Items(i);
        if (part == nullptr) continue;
        if (CheckCollection(ctx, part->Children(), check, removals)) removed = true;
        const TEmailHeader* header = part->Header();
        if (header == nullptr) continue;
        const std::optional<std::string> name = PartName(*part);
        if (!IsPicture(ctx.findings.Of(*part), *part, name)) continue;
        const std::string shown = Escaped(name.value_or(std::string(kUnnamedPicture)));
        const bool embedded = check.mayBeEmbedded && (header->IndexOfField("Content-id") >= 0 ||
                                                      header->IndexOfField("Content-Location") >= 0);
        if (!embedded && check.decisions.blockAttached) {
            if (removals.Remove(*part)) {
                AddNotice(ctx, "Gatemoor removed the picture \"" + shown + "\" that was attached to this e-mail.");
                removed = true;
            }
            continue;
        }
        if (embedded && check.decisions.blockEmbedded) {
            if (removals.Remove(*part)) {
                AddNotice(ctx, "Gatemoor removed the picture \"" + shown + "\" that was embedded in this e-mail.");
                removed = true;
            }
            continue;
        }
        ctx.findings.Of(*part).KeepAsPicture = true;
    }
    return removed;
}

// What a stage's rewrite of the HTML parts did.
struct TStageRewrite {
    int replaced = 0;  // distinct addresses
    int removed[static_cast<int>(THtmlRemoval::Count)] = {};
    bool converted = false;  // a part could not be rewritten: the message is plain text now

    [[nodiscard]] bool Changed() const {
        return replaced > 0 || converted || std::any_of(std::begin(removed), std::end(removed), [](int n) { return n > 0; });
    }
};

constexpr std::string_view kNotRewritableNotice =
    "Gatemoor converted this email to plain text because it referred to content on another server in a "
    "way that could not be removed safely.";

// What a removal notice calls each kind of thing removed, one and many, and why it went:
// it would have loaded content from elsewhere, or (a document inside an address) it
// could not be read safely.
struct TRemovalWords {
    std::string_view one;
    std::string_view many;
    bool unreadable = false;
};
constexpr std::array<TRemovalWords, static_cast<std::size_t>(THtmlRemoval::Count)> kRemovalWords{{
    {"a style sheet import", "style sheet imports"},
    {"a list of picture sources", "lists of picture sources"},
    {"a link ping", "link pings"},
    {"a refresh command", "refresh commands"},
    {"an inline frame document", "inline frame documents"},
    {"a list of addresses", "lists of addresses"},
    {"a style sheet", "style sheets"},
    {"an embedded document", "embedded documents", true},
}};

void AddRemovalNotices(TScreeningContext& ctx, const TStageRewrite& rewrite) {
    for (std::size_t kind = 0; kind < kRemovalWords.size(); ++kind) {
        const int count = rewrite.removed[kind];
        if (count == 0) continue;
        const TRemovalWords& words = kRemovalWords[kind];
        const std::string what =
            count == 1 ? std::string(words.one) : std::to_string(count) + " " + std::string(words.many);
        const std::string why = words.unreadable ? " that could not be read safely."
                                : count == 1     ? " that would have loaded content from another server."
                                                 : " that would have loaded content from other servers.";
        AddNotice(ctx, "Gatemoor removed " + what + why);
    }
}

// Rewrites every HTML part with `linkFor`. A part that cannot be rewritten safely
// converts the message to plain text, with its notice and both flags.
TStageRewrite RewriteHtmlParts(TScreeningContext& ctx, const THtmlLinkFor& linkFor) {
    TStageRewrite result;
    std::unordered_set<std::string> replaced;
    bool failed = false;
    for (TEmailMsgPart* part : ctx.htmlParts) {
        // Most parts need nothing: their reading, kept in the part, says so without a
        // second one.
        const THtmlReading& reading = part->HtmlReading();
        const std::vector<THtmlReference>& refs = reading.References();
        if (std::none_of(refs.begin(), refs.end(), [&](const THtmlReference& ref) { return linkFor(ref).has_value(); }))
            continue;
        const THtmlRewrite rewrite = RewriteHtmlReferences(reading, part->HtmlText(), linkFor);
        if (rewrite.failed) {
            failed = true;
            break;
        }
        if (rewrite.changed) part->SetHtmlText(rewrite.text);
        for (const std::string& url : rewrite.replaced) replaced.insert(url);
        for (int kind = 0; kind < static_cast<int>(THtmlRemoval::Count); ++kind) result.removed[kind] += rewrite.removed[kind];
    }
    result.replaced = static_cast<int>(replaced.size());
    if (failed && ConvertMessageToPlainText(ctx)) {
        result.converted = true;
        ctx.SetBothFlags();
        AddNotice(ctx, kNotRewritableNotice);
    }
    return result;
}

// Whether a reference names a part of the message: cid:, or a Content-Location.
[[nodiscard]] bool IsEmbeddedReference(const THtmlReference& ref, const std::unordered_set<std::string>& locations) {
    if (ref.kind == TImageRefKind::ContentId) return true;
    return !locations.empty() && (locations.contains(AsciiLower(ref.written)) || locations.contains(AsciiLower(ref.url)));
}

// The external references the two external stages replace: the report service's own
// links stay.
[[nodiscard]] bool IsExternalReference(const THtmlReference& ref, const std::unordered_set<std::string>& locations) {
    return ref.external && !IsEmbeddedReference(ref, locations) && !IsReportServiceUrl(ref.url);
}

// The link that an embedded stage chose for a reference, by the address as the
// reference list holds it.
[[nodiscard]] std::optional<std::string> EmbeddedLinkFor(const THtmlReference& ref,
                                                          const std::unordered_set<std::string>& locations,
                                                          const std::unordered_map<std::string, std::string>& links) {
    if (!IsEmbeddedReference(ref, locations)) return std::nullopt;
    if (const auto it = links.find(ref.url); it != links.end()) return it->second;
    if (const auto it = links.find(ref.written); it != links.end()) return it->second;
    return std::nullopt;
}

void ExternalStage(TScreeningContext& ctx, const std::function<std::string(const std::string&)>& linkFor, bool block) {
    const std::unordered_set<std::string> locations = LocationsOf(*ctx.message);
    const TStageRewrite rewrite = RewriteHtmlParts(ctx, [&](const THtmlReference& ref) -> std::optional<std::string> {
        if (!IsExternalReference(ref, locations)) return std::nullopt;
        return linkFor(ref.url);
    });
    if (rewrite.converted || !rewrite.Changed()) return;
    if (block) ctx.SetBothFlags();
    else ctx.modifiedFlag = true;
    if (rewrite.replaced > 0) AddNotice(ctx, ExternalNotice(rewrite.replaced));
    AddRemovalNotices(ctx, rewrite);
}

}  // namespace

TPictureDecisions ReadPictureDecisions(const TScreeningContext& ctx) {
    if (!ctx.safeForm) return ReadPictureDecisions();
    // The safest form writes no picture file: every picture goes.
    TPictureDecisions decisions;
    decisions.blockEmbedded = decisions.blockAttached = decisions.blockExternal = true;
    return decisions;
}

TPictureDecisions ReadPictureDecisions() {
    const int pictures = ReadSetting(settings::kPictures);
    const bool more = pictures == kPicturesMoreOptions;
    const auto option = [more](const SettingDef& def, int defaultValue) {
        return more ? ReadSettingInteger(def.section, def.name, defaultValue) : -1;
    };
    const int embedded = option(settings::kEmbeddedImages, settings::kEmbeddedImages.defaultValue);
    const int download = option(settings::kDownloadImages, kDownloadImagesDefault);
    const int attachments = option(settings::kImageAttachments, settings::kImageAttachments.defaultValue);

    TPictureDecisions decisions;
    decisions.blockEmbedded = pictures == kPicturesBlock || embedded == kOptionBlock;
    decisions.promptEmbedded = pictures == kPicturesPrompt || embedded == kOptionPrompt;
    decisions.blockAttached = pictures == kPicturesBlock || attachments == kOptionBlock;
    decisions.blockExternal = pictures == kPicturesBlock || download == kOptionBlock;
    decisions.promptExternal = pictures == kPicturesPrompt || download == kOptionPrompt;
    return decisions;
}

TImageRefList PictureReferences(TScreeningContext& ctx) {
    TImageRefList refs;
    if (!ctx.HtmlKnown()) return refs;
    const std::unordered_set<std::string> locations = LocationsOf(*ctx.message);
    TImageRefList partRefs;
    for (TEmailMsgPart* part : ctx.htmlParts) {
        part->GetExtImageRefUrls(partRefs, locations);
        refs.insert(refs.end(), partRefs.begin(), partRefs.end());
    }
    return refs;
}

std::string BlockedPictureLink() {
    TVornUrl url;
    url.SetCommand("Image");
    url.SetValue("Name", kPlaceholderName);
    return SignedLinkText(std::move(url));
}

std::string DeferredEmbeddedPictureLink(std::string_view name, int recordId) {
    TVornUrl url;
    url.SetCommand("EmbeddedImage");
    url.SetValue("Name", name);
    url.SetValue("CId", std::to_string(recordId));
    return SignedLinkText(std::move(url));
}

std::string DeferredExternalPictureLink(int recordId, std::string_view reference) {
    TVornUrl url;
    url.SetCommand("ImagePrompt");
    url.SetValue("CId", std::to_string(recordId));
    url.SetValue("EncUrl", PackText(reference));
    return SignedLinkText(std::move(url));
}

void BlockEmbeddedPictures(TScreeningContext& ctx, const TImageRefList& refs) {
    if (!HtmlStageApplies(ctx, refs) || !ReadPictureDecisions(ctx).blockEmbedded) return;
    // Before any part goes: a reference stays embedded when its part was removed.
    const std::unordered_set<std::string> locations = LocationsOf(*ctx.message);
    const TPartIndex ids(ctx.message->Parts(), "Content-id");
    const TPartIndex locationParts(ctx.message->Parts(), "Content-Location");
    const std::string link = BlockedPictureLink();
    std::unordered_map<std::string, std::string> links;
    bool removed = false;
    {
        TRemovals removals(ctx);
        for (auto ref = refs.rbegin(); ref != refs.rend(); ++ref) {
            if (!IsEmbeddedKind(*ref)) continue;
            links.emplace(ref->url, link);
            TEmailMsgPart* part = ReferencedPart(ids, locationParts, *ref, removals);
            if (part == nullptr) continue;
            const std::optional<std::string> name = PartName(*part);
            if (!removals.Remove(*part)) continue;
            removed = true;
            AddNotice(ctx, name ? "Gatemoor removed the picture \"" + Escaped(*name) + "\" that was embedded in this e-mail."
                                : std::string("Gatemoor removed a picture that was embedded in this e-mail."));
        }
    }
    const TStageRewrite rewrite = RewriteHtmlParts(
        ctx, [&](const THtmlReference& r) { return EmbeddedLinkFor(r, locations, links); });
    if (removed || rewrite.Changed()) ctx.SetBothFlags();
    if (!rewrite.converted) AddRemovalNotices(ctx, rewrite);
}

void PromptEmbeddedPictures(TScreeningContext& ctx, const TImageRefList& refs) {
    if (!HtmlStageApplies(ctx, refs) || !ReadPictureDecisions(ctx).promptEmbedded) return;
    // Before any part goes: a reference stays embedded when its part was removed.
    const std::unordered_set<std::string> locations = LocationsOf(*ctx.message);
    const TPartIndex ids(ctx.message->Parts(), "Content-id");
    const TPartIndex locationParts(ctx.message->Parts(), "Content-Location");
    const int recordId = ctx.record.Id();
    std::unordered_map<std::string, std::string> links;
    std::string savedName;
    bool removed = false;
    {
        TRemovals removals(ctx);
        for (auto ref = refs.rbegin(); ref != refs.rend(); ++ref) {
            if (!IsEmbeddedKind(*ref) || links.contains(ref->url)) continue;
            if (TEmailMsgPart* part = ReferencedPart(ids, locationParts, *ref, removals)) {
                const std::optional<std::string> name = PartName(*part);
                savedName = SavePicture(*part, name ? *name : GeneratedPictureName(*part));
                if (removals.Remove(*part)) removed = true;
            }
            links.emplace(ref->url, DeferredEmbeddedPictureLink(savedName, recordId));
        }
    }
    const TStageRewrite rewrite = RewriteHtmlParts(
        ctx, [&](const THtmlReference& r) { return EmbeddedLinkFor(r, locations, links); });
    // Deferring alone gives the message no notice and no report.
    if (removed || rewrite.Changed()) ctx.modifiedFlag = true;
    if (!rewrite.converted) AddRemovalNotices(ctx, rewrite);
}

bool CheckPictureAttachments(TScreeningContext& ctx, const TImageRefList& refs,
                             TEmailMsgPartCollection& parts) {
    if (ctx.message == nullptr) return false;
    TAttachmentCheck check;
    check.decisions = ReadPictureDecisions(ctx);
    check.mayBeEmbedded = ctx.HtmlKnown() && !refs.empty();
    bool removed = false;
    {
        TRemovals removals(ctx);
        removed = CheckCollection(ctx, parts, check, removals);
    }
    if (removed) ctx.SetBothFlags();
    return removed;
}

void BlockExternalPictures(TScreeningContext& ctx, const TImageRefList& refs) {
    if (!HtmlStageApplies(ctx, refs) || !ReadPictureDecisions(ctx).blockExternal) return;
    const std::string link = BlockedPictureLink();
    ExternalStage(ctx, [&link](const std::string&) { return link; }, true);
}

void PromptExternalPictures(TScreeningContext& ctx, const TImageRefList& refs) {
    if (!HtmlStageApplies(ctx, refs) || !ReadPictureDecisions(ctx).promptExternal) return;
    const int recordId = ctx.record.Id();
    ExternalStage(ctx, [recordId](const std::string& url) { return DeferredExternalPictureLink(recordId, url); },
                  false);
}

void HandlePictures(TScreeningContext& ctx) {
    if (ctx.message == nullptr) return;
    // HTML that cannot be read cannot have its pictures replaced.
    const bool unreadable = std::any_of(ctx.htmlParts.begin(), ctx.htmlParts.end(), [](TEmailMsgPart* part) {
        return part->HtmlReading().Findings().unreadable;
    });
    if (unreadable) {
        const TPictureDecisions decisions = ReadPictureDecisions(ctx);
        if (decisions.blockEmbedded || decisions.promptEmbedded || decisions.blockExternal || decisions.promptExternal)
            (void)ConvertUnreadableHtml(ctx);
    }
    const TImageRefList refs = PictureReferences(ctx);
    BlockEmbeddedPictures(ctx, refs);
    PromptEmbeddedPictures(ctx, refs);
    (void)CheckPictureAttachments(ctx, refs, ctx.message->Parts());
    BlockExternalPictures(ctx, refs);
    PromptExternalPictures(ctx, refs);
}

}  // namespace gatemoor
