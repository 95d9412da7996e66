#include "platform/MessageAuthentication.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <memory>

namespace gatemoor::platform {

namespace {

constexpr std::size_t kCodeBytes = 32;

// OpenSSL's HMAC, keyed with the last key a thread used: every link is signed under the
// same key, which is then set once, not for every code (an init without a key starts a
// code anew under the key it has).
class TKeyedMac {
public:
    bool Code(std::string_view key, std::string_view message, std::string& code) {
        if (!ctx_ || key != key_) {
            key_.clear();
            ctx_.reset(Mac() ? EVP_MAC_CTX_new(Mac()) : nullptr);
            char digest[] = "SHA256";
            const OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                OSSL_PARAM_construct_end()};
            if (!ctx_ || EVP_MAC_init(ctx_.get(), reinterpret_cast<const unsigned char*>(key.data()),
                                      key.size(), params) != 1) {
                ctx_.reset();
                return false;
            }
            key_.assign(key);
        } else if (EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) != 1) {
            ctx_.reset();
            return false;
        }
        code.resize(kCodeBytes);
        std::size_t length = 0;
        if (EVP_MAC_update(ctx_.get(), reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) != 1 ||
            EVP_MAC_final(ctx_.get(), reinterpret_cast<unsigned char*>(code.data()), &length,
                          code.size()) != 1 ||
            length != kCodeBytes) {
            ctx_.reset();
            return false;
        }
        return true;
    }

private:
    static EVP_MAC* Mac() {
        static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        return mac;
    }

    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx_{nullptr, &EVP_MAC_CTX_free};
    std::string key_;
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
    thread_local TKeyedMac mac;
    std::string code;
    if (mac.Code(key, message, code)) return code;
    // Without the library's HMAC (it cannot fail on a sound installation), the slower
    // one gives the same code.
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
