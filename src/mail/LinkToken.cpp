#include "mail/LinkToken.h"

#include <cstdint>
#include <mutex>

#include "foundation/VornReg.h"
#include "platform/MessageAuthentication.h"
#include "platform/SettingsStore.h"
#include "platform/SystemServices.h"
#include "util/VornUtil.h"

namespace gatemoor {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string HexOf(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text.push_back(kHexDigits[byte >> 4]);
        text.push_back(kHexDigits[byte & 0x0F]);
    }
    return text;
}

int LowerHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The bytes of kLinkSecretBytes * 2 lower-case hex digits; empty for anything else.
std::string SecretOf(std::string_view text) {
    if (text.size() != kLinkSecretBytes * 2) return {};
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = LowerHexValue(text[i]);
        const int low = LowerHexValue(text[i + 1]);
        if (high < 0 || low < 0) return {};
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

std::string StoredSecret() {
    const SettingRead<std::string> stored =
        TryReadSettingText(kReportServiceSection, kLinkSecretValue);
    return stored.found ? SecretOf(stored.value) : std::string();
}

// The secret as read from one snapshot of the settings, kept with that snapshot's
// number: a report's links are signed with one read of the secret, not one a link, and
// a secret stored since (by this program or another) is read at the next snapshot.
std::string KeptStoredSecret() {
    thread_local std::uint64_t keptGeneration = 0;
    thread_local std::string kept;
    const platform::SettingsSnapshotScope sameSnapshot;  // the number and the read agree
    const std::uint64_t generation = platform::StoredValuesGeneration(SettingsBaseName());
    if (generation != keptGeneration) {
        kept = StoredSecret();
        keptGeneration = generation;
    }
    return kept;
}

std::string_view NameOf(std::string_view line) {
    return line.substr(0, line.find('='));
}

bool IsTokenLine(std::string_view line) {
    const std::string_view name = NameOf(line);
    return name.size() == kLinkTokenParam.size() && AsciiLower(name) == AsciiLower(kLinkTokenParam);
}

void AppendWithLength(std::string& out, std::string_view piece) {
    out += std::to_string(piece.size());
    out += ':';
    out += piece;
}

// The link's parameters other than its tokens, in order.
std::vector<std::string> SignedParams(const TVornUrl& url) {
    std::vector<std::string> params;
    for (const std::string& line : url.Params())
        if (!IsTokenLine(line)) params.push_back(line);
    return params;
}

}  // namespace

std::string LinkSecret() {
    if (std::string secret = KeptStoredSecret(); !secret.empty()) return secret;
    // Screenings on several threads may find no secret at once; one makes it, the others
    // read it, so no link is signed with a secret that another has already replaced.
    static std::mutex making;
    std::lock_guard lock(making);
    std::string secret = StoredSecret();
    if (!secret.empty()) return secret;
    std::string fresh(kLinkSecretBytes, '\0');
    platform::RandomBytes(fresh.data(), fresh.size());
    WriteSettingText(kReportServiceSection, kLinkSecretValue, HexOf(fresh));
    platform::RemoveStoredValue(SettingsBaseName(), kReportServiceSection, kOldLinkKeyValue);
    // Another process may have made one at the same moment: the stored one counts.
    return KeptStoredSecret();
}

std::string MakeLinkToken(std::string_view secret, std::string_view command,
                          const std::vector<std::string>& params) {
    if (secret.empty()) return {};
    std::string message;
    AppendWithLength(message, command);
    for (const std::string& line : params)
        AppendWithLength(message, line);
    return HexOf(platform::HmacSha256(secret, message).substr(0, kLinkTokenBytes));
}

void SignLink(TVornUrl& url) {
    (void)url.RemoveParam(kLinkTokenParam);
    const std::string token = MakeLinkToken(LinkSecret(), url.Command(), url.Params());
    if (!token.empty()) url.AddParam(std::string(kLinkTokenParam) + "=" + token);
}

std::string SignedLinkText(TVornUrl url) {
    SignLink(url);
    return url.ToString();
}

bool HasValidLinkToken(const TVornUrl& url, std::string_view secret) {
    const std::string expected = MakeLinkToken(secret, url.Command(), SignedParams(url));
    return !expected.empty() && url.HasParam(kLinkTokenParam) &&
           platform::ConstantTimeEquals(url.Value(kLinkTokenParam), expected);
}

bool HasValidLinkToken(const TVornUrl& url) {
    // Checking makes no secret: without one, no link was ever signed.
    return HasValidLinkToken(url, KeptStoredSecret());
}

}  // namespace gatemoor
