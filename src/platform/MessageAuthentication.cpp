#include "platform/MessageAuthentication.h"

#include <openssl/evp.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <array>
#include <memory>

namespace gatemoor::platform {

namespace {

constexpr std::size_t kBlockBytes = 64;
constexpr std::size_t kCodeBytes = 32;

using TDigest = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

TDigest NewDigest() {
    return {EVP_MD_CTX_new(), &EVP_MD_CTX_free};
}

const EVP_MD* Sha256() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

// The hash states after the key's inner and outer pads, for the last key a thread used:
// every link is signed under the same key, whose pads are then hashed once, not for
// every code.
struct TKeyedPads {
    std::string key;
    TDigest inner = NewDigest();
    TDigest outer = NewDigest();
    TDigest work = NewDigest();
    bool ready = false;

    bool Prepare(std::string_view newKey) {
        if (ready && key == newKey) return true;
        ready = false;
        key.assign(newKey);
        std::array<unsigned char, kBlockBytes> block{};
        if (newKey.size() > kBlockBytes) {
            unsigned int length = 0;
            if (EVP_Digest(newKey.data(), newKey.size(), block.data(), &length, Sha256(), nullptr) != 1)
                return false;
        } else {
            std::copy(newKey.begin(), newKey.end(), block.begin());
        }
        std::array<unsigned char, kBlockBytes> pad{};
        for (std::size_t i = 0; i < kBlockBytes; ++i) pad[i] = block[i] ^ 0x36;
        if (!inner || EVP_DigestInit_ex(inner.get(), Sha256(), nullptr) != 1 ||
            EVP_DigestUpdate(inner.get(), pad.data(), pad.size()) != 1)
            return false;
        for (std::size_t i = 0; i < kBlockBytes; ++i) pad[i] = block[i] ^ 0x5c;
        if (!outer || EVP_DigestInit_ex(outer.get(), Sha256(), nullptr) != 1 ||
            EVP_DigestUpdate(outer.get(), pad.data(), pad.size()) != 1)
            return false;
        ready = true;
        return true;
    }

    bool Code(std::string_view message, std::string& code) {
        std::array<unsigned char, EVP_MAX_MD_SIZE> innerHash{};
        unsigned int innerLength = 0;
        unsigned int length = 0;
        code.resize(kCodeBytes);
        return work && EVP_MD_CTX_copy_ex(work.get(), inner.get()) == 1 &&
               EVP_DigestUpdate(work.get(), message.data(), message.size()) == 1 &&
               EVP_DigestFinal_ex(work.get(), innerHash.data(), &innerLength) == 1 &&
               EVP_MD_CTX_copy_ex(work.get(), outer.get()) == 1 &&
               EVP_DigestUpdate(work.get(), innerHash.data(), innerLength) == 1 &&
               EVP_DigestFinal_ex(work.get(), reinterpret_cast<unsigned char*>(code.data()), &length) == 1 &&
               length == kCodeBytes;
    }
};

std::string QtHmacSha256(std::string_view key, std::string_view message) {
    const QByteArray code = QMessageAuthenticationCode::hash(
        QByteArray::fromRawData(message.data(), static_cast<qsizetype>(message.size())),
        QByteArray::fromRawData(key.data(), static_cast<qsizetype>(key.size())),
        QCryptographicHash::Sha256);
    return std::string(code.constData(), static_cast<std::size_t>(code.size()));
}

}  // namespace

std::string HmacSha256(std::string_view key, std::string_view message) {
    thread_local TKeyedPads pads;
    std::string code;
    if (Sha256() != nullptr && pads.Prepare(key) && pads.Code(message, code)) return code;
    // Without the library's digest (it cannot fail on a sound installation), the slower
    // one gives the same code.
    pads.ready = false;
    return QtHmacSha256(key, message);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace gatemoor::platform
