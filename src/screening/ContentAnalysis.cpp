#include "screening/ContentAnalysis.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "foundation/SettingsCatalogue.h"
#include "mail/EmailDecoders.h"
#include "mail/EmailHeader.h"
#include "mail/EmailMsgPart.h"
#include "screening/ArchiveReading.h"
#include "screening/AttachmentAnalysis.h"
#include "screening/DocumentMacros.h"
#include "screening/FileExtensions.h"
#include "screening/FileSignatures.h"
#include "util/VornUtil.h"

namespace gatemoor {
namespace {

constexpr int kLevel = TSimpleHtml::kDefaultLevel;
constexpr int kRiskVeryHigh = 3;
constexpr std::string_view kWarning = "<font color=red><b>  Warning:</b></font> ";
// How nested paths are shown: "outer.zip > inner.7z > evil.exe".
constexpr std::string_view kPathSeparator = " > ";

void AddText(TSimpleHtml& section, std::string_view text, int level = kLevel) {
    section.AddLine(text, level, true, TSimpleHtmlMode::Both);
}

void AddPoints(TSimpleHtml& section, std::string_view text) {
    section.AddLine(text, kLevel, true, TSimpleHtmlMode::HtmlOnly);
}

// The points of a risk level, as the description of an extension gives them.
int RiskPoints(int risk) {
    return risk == kRiskVeryHigh ? 50 : 10 * risk;
}

}  // namespace

std::string NameForReport(std::string_view name) {
    std::string out;
    std::size_t i = 0;
    while (i < name.size()) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            if (c == '<') out += "&lt;";
            else if (c == '>') out += "&gt;";
            else if (c == '&') out += "&amp;";
            else if (c == '"') out += "&quot;";
            else if (c < 0x20 || c == 0x7F) out += '?';
            else out += static_cast<char>(c);
            ++i;
            continue;
        }
        const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        char32_t code = length == 4 ? c & 0x07 : length == 3 ? c & 0x0F : c & 0x1F;
        bool valid = length > 0 && i + static_cast<std::size_t>(length) <= name.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(name[i + static_cast<std::size_t>(k)]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        if (valid && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
            out += "&#" + std::to_string(static_cast<std::uint32_t>(code)) + ";";
            i += static_cast<std::size_t>(length);
        } else {
            out += "&#" + std::to_string(c) + ";";
            ++i;
        }
    }
    return out;
}

namespace {

std::string_view BaseName(std::string_view path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The last extension of a file name, lower case, without its dot and surrounding blanks.
std::string LastExtension(std::string_view name) {
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return {};
    return AsciiLower(NormaliseExtension(name.substr(dot + 1)));
}

// The name of the one file in a lone compressed stream: the name without its
// compression extension, as the unpacking programs name it.
std::string SingleMemberName(std::string_view name, TContentKind kind) {
    const std::string extension = LastExtension(name);
    if (!extension.empty() && IsUsualExtension(kind, extension)) {
        std::string stem(name.substr(0, name.find_last_of('.')));
        if (extension.size() == 3 && extension.front() == 't') stem += ".tar";  // tgz, tbz, txz
        return stem;
    }
    return std::string(name);
}

std::string Capitalised(std::string_view text) {
    std::string result(text);
    if (!result.empty() && result.front() >= 'a' && result.front() <= 'z')
        result.front() = static_cast<char>(result.front() - 'a' + 'A');
    return result;
}

// A name or contents that the suspicious pass would remove a file for (its risk aside,
// which the holder takes as it is). Blanks alone are no reason there, nor here.
bool IsSuspicious(const TPartScreening& found) {
    return found.MultipleExtensions || found.BenignHidesDangerous || found.DeceptiveContents ||
           found.EncryptedArchive || found.EncryptedDocument || found.ArchiveNotJudged || !found.SuspiciousInside.empty();
}

bool HasFindings(const TPartScreening& found) {
    return found.DangerPoints > 0 || found.Risk >= 1 || !found.ClassIdName.empty() || IsSuspicious(found);
}

// The settings of the looking into archives, read once per attachment.
struct TContentSettings {
    bool lookInside = true;
    int maxDepth = 3;
    TArchiveLimits limits;
};

TContentSettings ReadContentSettings() {
    TContentSettings settings;
    settings.lookInside = ReadSettingFlag(settings::kLookIntoArchives);
    settings.maxDepth = ReadSetting(settings::kArchiveDepth);
    settings.limits.maxMembers = ReadSetting(settings::kArchiveMembers);
    settings.limits.maxExpandedBytes = static_cast<std::uint64_t>(ReadSetting(settings::kArchiveMegabytes)) << 20;
    settings.limits.maxRatio = static_cast<std::uint64_t>(ReadSetting(settings::kArchiveRatio));
    return settings;
}

// What the files of one archive showed, for the file that holds them: the most
// dangerous one's points and path, the highest risk (a name hidden behind a class id
// counts as very high), and the first suspicious one.
struct TArchiveFindings {
    int points = 0;
    std::string path;
    int risk = kRiskNotSet;
    std::string suspicious;

    void Take(const TPartScreening& found, std::string_view where) {
        if (found.DangerPoints > points) {
            points = found.DangerPoints;
            path = where;
        }
        risk = std::max(risk, found.ClassIdName.empty() ? found.Risk : kRiskVeryHigh);
        // The innermost suspicious file names the finding best.
        if (suspicious.empty() && IsSuspicious(found))
            suspicious = found.SuspiciousInside.empty() ? std::string(where) : found.SuspiciousInside;
    }

    // The holder takes the highest risk, the first suspicious file and the points of the
    // most dangerous one; the flags of the files stay theirs, as their names are not the
    // holder's.
    void GiveTo(TPartScreening& found, TSimpleHtml& section) const {
        found.Risk = std::max(found.Risk, risk);
        if (found.SuspiciousInside.empty()) found.SuspiciousInside = suspicious;
        if (points <= 0) return;
        found.DangerPoints += points;
        AddPoints(section, std::to_string(points) +
                               " danger points added to attachment due to the most dangerous file in it, \"" +
                               NameForReport(path) + "\".");
    }
};

struct TListedFile {
    std::string path;
    TSimpleHtml lines;
};

// One attachment's contents, its archives and theirs.
class TContentWalk {
public:
    explicit TContentWalk(TScreeningContext& ctx) : ctx_(ctx), budget_(ctx.attachments.archiveBudget) {}

    // Judges a file whose first bytes are `head`; `all` gives all of its bytes when they
    // are needed (an archive, a compound file). `depth` counts the archives around it.
    void JudgeBytes(TJudgedFile& file, TSimpleHtml& section, std::string_view name, std::string_view path,
                    std::string_view head, const std::function<std::string_view()>& all, int depth) {
        const TContentKind kind = SniffContent(head);
        CheckKind(file, section, name, kind);
        // A package's VBA project is itself a compound file; the package counts it.
        if (kind == TContentKind::CompoundFile) {
            if (IsMacroPart(path)) return;
            const TCompoundFileDirectory directory = ReadCompoundFileDirectory(all());
            if (directory.encrypted) EncryptedDocument(file, section);
            if (directory.macros) CountMacros(file, section, directory.family, directory.macroEntry);
            return;
        }
        if (!IsArchiveKind(kind) || !Settings().lookInside) return;
        if (depth >= Settings().maxDepth) {
            NotJudged(file, section,
                      "it is an archive inside archives more than " + std::to_string(Settings().maxDepth) + " deep");
            return;
        }
        LookInto(file, section, name, path, kind, all(), depth + 1);
    }

    // The files listed with their findings, at the end of the attachment's section.
    void AddListing(TSimpleHtml& section) const {
        if (listed_.empty()) return;
        AddText(section, "  Files in it with findings:");
        for (const TListedFile& entry : listed_) {
            AddText(section, "  <b>File \"" + NameForReport(entry.path) + "\":</b>", kLevel + 1);
            // Indented under its name in the page; the plain text has no use for it.
            section.AddLine("<div style=\"margin-left:2em\">", kLevel + 1, false, TSimpleHtmlMode::HtmlOnly);
            section.CopyLines(entry.lines, TSimpleHtmlMode::Both, TSimpleHtml::kMaxLevel);
            section.AddLine("</div>", kLevel + 1, false, TSimpleHtmlMode::HtmlOnly);
        }
        if (unlisted_ > 0) AddText(section, "  ... and " + std::to_string(unlisted_) + " more files with findings.");
    }

private:
    // Contents of another kind than the name says. Counted where the name claims a type
    // the risk database knows, or where the contents are very dangerous whatever the
    // name: a script named .rb is no disguise, a program named .dat is a program.
    void CheckKind(TJudgedFile& file, TSimpleHtml& section, std::string_view name, TContentKind kind) {
        if (kind == TContentKind::Unknown || kind == TContentKind::CompoundFile) return;
        const std::string extension = LastExtension(name);
        if (!name.empty() && IsUsualExtension(kind, extension)) return;
        const bool claimed = !extension.empty() && !Lookup(extension)->IsEmpty();
        int risk = ContentKindRisk(kind);
        if (!ContentKindExtension(kind).empty()) {
            const std::unique_ptr<TFileExtension> record = Lookup(ContentKindExtension(kind));
            if (!record->IsEmpty()) risk = record->Risk();
        }
        if (!claimed && risk < kRiskVeryHigh) return;

        if (name.empty())
            AddText(section, std::string(kWarning) + "Its contents are " + std::string(ContentKindText(kind)) + ".");
        else
            AddText(section, std::string(kWarning) + "Named \"" + NameForReport(name) + "\", but its contents are " +
                                 std::string(ContentKindText(kind)) + ".");
        TPartScreening& found = file.found;
        const bool raises = risk > found.Risk;
        if (raises) {
            found.DangerPoints += RiskPoints(risk);
            AddPoints(section, std::to_string(RiskPoints(risk)) + " danger points added to attachment due to its contents (" +
                                   std::string(ContentKindText(kind)) + ").");
            found.Risk = risk;
        }
        // The name is a disguise where it claims a known type and the contents are
        // riskier than it says, or are an archive, which is judged by what it holds.
        if (!claimed || (risk >= 0 && !raises)) return;
        AddText(section, "  Contents that are not what the name says may be an attempt to have the file opened by a "
                         "program that runs it.");
        found.DangerPoints += kContentsDeceptionPoints;
        AddPoints(section, std::to_string(kContentsDeceptionPoints) +
                               " danger points added to attachment due to contents that its name hides.");
        found.DeceptiveContents = true;
    }

    // A document with macros counts as the macro-enabled type of its family.
    void CountMacros(TJudgedFile& file, TSimpleHtml& section, TOfficeFamily family, std::string_view where) {
        const std::string_view type = MacroEnabledExtension(family);
        AddText(section, std::string(kWarning) + "This document holds macros (\"" + NameForReport(where) +
                             "\"): it counts as a macro-enabled document (" + std::string(type) + ").");
        const std::unique_ptr<TFileExtension> record = Lookup(type);
        TPartScreening& found = file.found;
        if (record->IsEmpty() || record->Risk() <= found.Risk) return;
        found.DangerPoints += RiskPoints(record->Risk());
        AddPoints(section, std::to_string(RiskPoints(record->Risk())) +
                               " danger points added to attachment due to macros (file extension risk " +
                               std::string(type) + ").");
        found.Risk = record->Risk();
    }

public:
    // `why` completes "Gatemoor could not look into this archive completely: "; without
    // it, the file's own contents could not be read.
    void NotJudged(TJudgedFile& file, TSimpleHtml& section, std::string_view why) {
        AddText(section, std::string(kWarning) +
                             (why.empty() ? std::string("Gatemoor could not read the contents of this file.")
                                          : "Gatemoor could not look into this archive completely: " + std::string(why) +
                                                ".") +
                             "  What cannot be looked into counts as suspicious.");
        if (file.found.ArchiveNotJudged) return;
        file.found.ArchiveNotJudged = true;
        file.found.DangerPoints += kNotJudgedPoints;
        AddPoints(section, std::to_string(kNotJudgedPoints) +
                               " danger points added to attachment due to an archive that could not be looked into.");
    }

private:
    void Encrypted(TJudgedFile& file, TSimpleHtml& section) {
        AddText(section, std::string(kWarning) +
                             "encrypted archive.  Its files cannot be looked into without the password; a password "
                             "sent with the message is a common way to get such an archive past filters, so it counts "
                             "as suspicious.");
        if (file.found.EncryptedArchive) return;
        file.found.EncryptedArchive = true;
        file.found.DangerPoints += kEncryptedArchivePoints;
        AddPoints(section, std::to_string(kEncryptedArchivePoints) +
                               " danger points added to attachment due to an encrypted archive.");
    }

    // A password-protected Office Open XML document: its parts, macros included, cannot
    // be read, and the password travels the way an encrypted archive's does.
    void EncryptedDocument(TJudgedFile& file, TSimpleHtml& section) {
        AddText(section, std::string(kWarning) +
                             "encrypted document.  Its contents, macros included, cannot be looked into without the "
                             "password; a password sent with the message is a common way to get such a document past "
                             "filters, so it counts as suspicious.");
        file.found.EncryptedDocument = true;
        file.found.DangerPoints += kEncryptedArchivePoints;
        AddPoints(section, std::to_string(kEncryptedArchivePoints) +
                               " danger points added to attachment due to an encrypted document.");
    }

    void LookInto(TJudgedFile& file, TSimpleHtml& section, std::string_view name, std::string_view path,
                  TContentKind kind, std::string_view bytes, int depth) {
        TArchiveFindings findings;
        bool package = false;  // an Office Open XML document
        std::string macroPart;
        TOfficeFamily family = TOfficeFamily::Other;
        int files = 0;

        const TWantsAll wantsAll = [&](const TArchiveMember& member) {
            const TContentKind memberKind = SniffContent(member.head);
            return memberKind == TContentKind::CompoundFile ||
                   (IsArchiveKind(memberKind) && Settings().lookInside && depth < Settings().maxDepth);
        };
        const TMemberVisitor visit = [&](TArchiveMember& member) {
            if (member.directory) return true;
            ++files;
            if (IsOfficeOpenXmlMarker(member.path)) package = true;
            if (macroPart.empty() && IsMacroPart(member.path)) macroPart = member.path;
            if (family == TOfficeFamily::Other) family = FamilyOfPart(member.path);

            const std::string where = path.empty() ? member.path : std::string(path) + std::string(kPathSeparator) + member.path;
            const std::string_view base = BaseName(member.path);
            TPartScreening found;
            TSimpleHtml lines;
            TJudgedFile inner{found, nullptr, true};
            const std::size_t slot = listed_.size();
            // The report offers to change the risk of the extensions it describes; a file
            // that is not listed describes none (a package's XML parts, a text file).
            std::set<std::string>& described = ctx_.attachments.describedExtensions;
            const std::set<std::string> describedBefore = described;
            AnalyseName(ctx_, inner, lines, base);
            if (member.encrypted) {
                // The archive is reported as encrypted; the file only says why it was not read.
                AddText(lines, "  Its contents are encrypted and could not be looked into.");
            } else if (member.unreadable) {
                NotJudged(inner, lines, {});
            } else {
                const std::string_view head = member.head;
                const std::string_view data = member.complete ? std::string_view(member.data) : head;
                JudgeBytes(inner, lines, base, where, head, [data] { return data; }, depth);
            }
            if (!HasFindings(found)) described = describedBefore;
            List(slot, where, std::move(lines), found);
            findings.Take(found, where);
            return true;
        };
        const TArchiveReading reading = ReadArchive(bytes, SingleMemberName(name, kind), Settings().limits, budget_,
                                                    wantsAll, visit);

        if (reading.opened) {
            const std::string what = package ? "An Office document (a ZIP package of parts)" : Capitalised(ContentKindText(kind));
            AddText(section, "  " + what + ": Gatemoor looked at the " + std::to_string(files) +
                                 (files == 1 ? " file" : " files") + " in it.");
        }
        if (reading.encrypted) Encrypted(file, section);
        switch (reading.stop) {
            case TArchiveStop::None:
                break;
            case TArchiveStop::Members:
                NotJudged(file, section,
                          "it holds more files than the " + std::to_string(Settings().limits.maxMembers) +
                              " that may be looked at");
                break;
            case TArchiveStop::Expanded:
                NotJudged(file, section,
                          "its files expand to more than " + std::to_string(Settings().limits.maxExpandedBytes >> 20) +
                              " MiB");
                break;
            case TArchiveStop::Ratio:
                NotJudged(file, section,
                          "it expands to more than " + std::to_string(Settings().limits.maxRatio) + " times its size");
                break;
            case TArchiveStop::Damaged:
                // An encrypted listing says so above; nothing else can be read of it.
                if (!reading.encrypted || reading.opened)
                    NotJudged(file, section,
                              std::string(reading.opened ? "it could not be read to its end (" : "it could not be read (") +
                                  NameForReport(reading.damage) + ")");
                break;
        }
        if (package && !macroPart.empty()) CountMacros(file, section, family, macroPart);
        findings.GiveTo(file.found, section);
    }

    // Lists a file of an archive with findings before the files inside it.
    void List(std::size_t slot, std::string_view path, TSimpleHtml lines, const TPartScreening& found) {
        if (!HasFindings(found)) return;
        if (listed_.size() >= static_cast<std::size_t>(kMaxListedFiles)) {
            ++unlisted_;
            return;
        }
        (void)lines.ReplaceAll("danger points added to attachment", "danger points added to this file");
        AddPoints(lines, "Total danger level associated with this file is " + std::to_string(found.DangerPoints) + ".");
        listed_.insert(listed_.begin() + static_cast<std::ptrdiff_t>(std::min(slot, listed_.size())),
                       TListedFile{std::string(path), std::move(lines)});
    }

    // Read when an archive is met, not for every attachment.
    const TContentSettings& Settings() {
        if (!settings_) settings_ = ReadContentSettings();
        return *settings_;
    }

    // Without adding to the database: archives name extensions in bulk.
    std::unique_ptr<TFileExtension> Lookup(std::string_view extension) {
        if (ctx_.extensions == nullptr) return std::make_unique<TFileExtension>();
        return ctx_.extensions->CopyOfKnown(extension);
    }

    TScreeningContext& ctx_;
    std::optional<TContentSettings> settings_;
    TArchiveBudget& budget_;
    std::vector<TListedFile> listed_;
    int unlisted_ = 0;
};

}  // namespace

std::string PartBytes(TEmailMsgPart& part, std::size_t limit, bool* whole) {
    const TLineViews& lines = part.StoredRawText();
    if (lines.empty()) {
        if (whole != nullptr) *whole = part.DecodeCache().size() <= limit;
        return part.DecodeCache().substr(0, limit);
    }
    TMIMEDecoderClass decoder = nullptr;
    if (part.Header() == nullptr || !part.Header()->GetDecoderClass(decoder) || decoder == nullptr)
        decoder = TDefaultDecoder::Class();
    std::string bytes;
    std::size_t used = 0;  // lines taken
    if (decoder == TBase64Decoder::Class()) {
        // The usual case, decoded into one string without the stream of Decode; room
        // for lines as long as the first.
        bytes.reserve(std::min(limit, lines.size() * lines.front().size() / 4 * 3));
        for (; used < lines.size() && bytes.size() < limit; ++used)
            AppendBase64DecodedLine(lines[used], bytes);
    } else if (IsBinaryFamily(decoder)) {
        for (; used < lines.size() && bytes.size() < limit; ++used) {
            bytes += lines[used];
            bytes += "\r\n";
        }
    } else if (limit == std::string::npos) {
        std::stringstream stream;
        (void)lines.WithViews([&](std::span<const std::string_view> views) { return decoder->Decode(views, stream); });
        bytes = std::move(stream).str();
        used = lines.size();
    } else {
        // Enough encoded text for `limit` bytes: quoted-printable takes at most three
        // characters for one.
        const std::size_t enough = 3 * limit;
        std::size_t taken = 0;
        for (; used < lines.size() && taken < enough; ++used)
            taken += lines[used].size();
        std::stringstream stream;
        (void)lines.WithViews(
            [&](std::span<const std::string_view> views) { return decoder->Decode(views.first(used), stream); });
        bytes = std::move(stream).str();
    }
    if (whole != nullptr) *whole = used == lines.size() && bytes.size() <= limit;
    if (bytes.size() > limit) bytes.resize(limit);
    return bytes;
}

void AnalyseContents(TScreeningContext& ctx, TEmailMsgPart& part, TSimpleHtml& section, std::string_view name) {
    if (!part.Children().Empty()) return;
    // Decoded as far as the kind needs: most show in the first few kilobytes.
    bool whole = false;
    std::string head = PartBytes(part, kQuickSignatureBytes, &whole);
    if (head.empty()) return;
    if (!whole && SignatureNeedsMore(head)) head = PartBytes(part, kSignatureBytes, &whole);
    std::string all;
    bool allRead = false;
    const auto everything = [&]() -> std::string_view {
        if (whole) return head;
        if (!allRead) {
            all = PartBytes(part, std::string::npos);
            allRead = true;
        }
        return all;
    };
    TJudgedFile file{ctx.findings.Of(part), part.Header()};
    TContentWalk walk(ctx);
    try {
        walk.JudgeBytes(file, section, name, {}, head, everything, 0);
    } catch (const std::exception& error) {
        // Out of memory, say: what was not looked into is not judged clean.
        walk.NotJudged(file, section, std::string("the reading failed (") + NameForReport(error.what()) + ")");
    }
    walk.AddListing(section);
}

}  // namespace gatemoor
