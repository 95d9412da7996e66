// The archive and document reading over arbitrary bytes: the signatures, libarchive
// (every format and filter the screening enables) with nested archives, the
// compound-file directory, and the whole content analysis of one attachment carrying the
// bytes under one of a few names (the input's first byte picks it). Checked: nothing
// crashes, leaks or hangs; a member's head never passes its bound; the member limit
// holds; the analysis leaves its points and flags consistent.
// Seeds: the small fixtures of tests/screening/make_archive_fixtures.py (run-seeds builds
// them), the corpus messages as plain bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "PrivateFolder.h"
#include "foundation/SettingsCatalogue.h"
#include "mail/EmailDecoders.h"
#include "mail/EmailHeader.h"
#include "mail/EmailMsg.h"
#include "platform/SettingsStore.h"
#include "screening/ArchiveReading.h"
#include "screening/AttachmentAnalysis.h"
#include "screening/DocumentMacros.h"
#include "screening/FileExtensions.h"
#include "screening/FileSignatures.h"
#include "screening/ScreeningContext.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxInput = 1 << 20;
// Lower than the defaults, so that one input stays quick; the limits' code is the same.
constexpr gatemoor::TArchiveLimits kLimits{.maxMembers = 2000, .maxExpandedBytes = 32u << 20};

gatemoor::TFileExtensionList* gExtensions = nullptr;

void Check(bool condition) {
    if (!condition) std::abort();
}

void Set(const gatemoor::SettingDef& setting, int value) {
    gatemoor::platform::SetIntegerOverride(std::string(setting.section), std::string(setting.name), value);
}

// Members of nested archives read in turn, as the screening reads them.
void ReadNested(std::string_view bytes, gatemoor::TArchiveBudget& budget, int depth) {
    if (depth > 3) return;
    (void)gatemoor::ReadArchive(
        bytes, "single", kLimits, budget,
        [](const gatemoor::TArchiveMember& member) {
            return gatemoor::IsArchiveKind(gatemoor::SniffContent(member.head));
        },
        [&budget, depth](gatemoor::TArchiveMember& member) {
            Check(member.head.size() <= gatemoor::kSignatureBytes);
            Check(member.head.size() <= member.size);
            if (member.complete) {
                Check(member.data.size() == member.size);
                ReadNested(member.data, budget, depth + 1);
            }
            return true;
        });
    Check(budget.members <= kLimits.maxMembers + 1);
}

std::vector<std::string> MessageWith(std::string_view name, std::string_view bytes) {
    std::vector<std::string> lines{"From: a@example.com", "Subject: files", "MIME-Version: 1.0",
                                   "Content-Type: multipart/mixed; boundary=\"b\"", "", "--b",
                                   "Content-Type: text/plain", "", "Hello", "--b",
                                   "Content-Type: application/octet-stream; name=\"" + std::string(name) + "\"",
                                   "Content-Disposition: attachment; filename=\"" + std::string(name) + "\"",
                                   "Content-Transfer-Encoding: base64", ""};
    for (std::string& line : gatemoor::Base64EncodeLines(bytes, 76))
        lines.push_back(std::move(line));
    lines.emplace_back("--b--");
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string home = fuzz::UsePrivateProgramFolder("archive");
    fs::create_directories(home + "/.settings");
    gatemoor::platform::SetSettingsFolder(home + "/.settings");
    Set(gatemoor::settings::kArchiveMembers, kLimits.maxMembers);
    Set(gatemoor::settings::kArchiveMegabytes, static_cast<int>(kLimits.maxExpandedBytes >> 20));
    gExtensions = new gatemoor::TFileExtensionList();
    gExtensions->LoadDefaults();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)gatemoor::SniffContent(bytes);
    (void)gatemoor::ReadCompoundFileDirectory(bytes);
    gatemoor::TArchiveBudget budget;
    ReadNested(bytes, budget, 0);

    static constexpr std::string_view kNames[] = {"files.zip", "report.pdf", "letter.doc", "setup", "a.txt.gz"};
    const std::string_view name = kNames[size == 0 ? 0 : data[0] % std::size(kNames)];
    gatemoor::TEmailMsg message;
    message.SetSaveOnDestroy(false);
    message.SetEnsureTextBodyFlag(false);
    std::vector<std::string> lines = MessageWith(name, bytes);
    (void)message.SetRawMail(lines);
    gatemoor::TScreeningContext ctx;
    ctx.message = &message;
    ctx.extensions = gExtensions;
    gatemoor::FCheckAttachedFiles(ctx);
    Check(ctx.attachments.archiveBudget.members <= kLimits.maxMembers + 1);
    const gatemoor::TEmailMsgPartCollection& parts = message.Parts();
    for (int i = 0; i < parts.Count(); ++i) {
        const gatemoor::TPartScreening& found = ctx.findings.Of(*parts.Items(i));
        Check(found.DangerPoints >= 0 && found.DangerPoints <= 150);
        Check(found.Risk >= -3 && found.Risk <= 3);
    }
    return 0;
}
