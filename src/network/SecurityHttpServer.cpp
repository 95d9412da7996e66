#include "network/SecurityHttpServer.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "foundation/MessageDialog.h"
#include "foundation/VornReg.h"
#include "mail/LinkToken.h"
#include "platform/SystemServices.h"
#include "screening/EmailInfo.h"
#include "screening/FileExtensions.h"
#include "screening/HiddenForm.h"
#include "util/VornUtil.h"
#include "util/VornUtilFolders.h"
#include "util/VornUtilHtml.h"
#include "util/VornUtilPack.h"

namespace gatemoor {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBlockedImage = "BlockedImage.gif";
constexpr std::string_view kDotClear = "DotClear.gif";
constexpr std::string_view kBanner = "Vorn.jpg";
constexpr const char* kSecuritySection = "Security Settings";
// Files served are read whole; nothing the screening writes comes near this.
constexpr std::uintmax_t kMaxServedFileBytes = 256u * 1024 * 1024;

constexpr std::string_view kImageQuestion =
    "This un-whitelisted email contains references to pictures.\r\nDownloading pictures may "
    "confirm your address to spammers and/or leak private information\r\nWould you like to "
    "download these pictures?";
constexpr std::string_view kImagePromptQuestion =
    "This email contains references to pictures.\r\nDownloading pictures may confirm your "
    "address to spammers and/or leak private information\r\nWould you like to download these "
    "pictures?";
constexpr std::string_view kEmbeddedQuestion =
    "This email contains embedded pictures.\r\nWould you like to view these pictures?";

bool gQuestionOpen = false;

// Marks a question as open for as long as it shows.
class TQuestionOpen {
public:
    TQuestionOpen() { gQuestionOpen = true; }
    ~TQuestionOpen() { gQuestionOpen = false; }
    TQuestionOpen(const TQuestionOpen&) = delete;
    TQuestionOpen& operator=(const TQuestionOpen&) = delete;
};

bool AskYesNo(std::string_view text, TMsgDlgType kind) {
    return VornMessageDlg(std::string(text), kind, mbYes | mbNo) == mrYes;
}

std::string Escaped(std::string_view text) {
    std::string out(text);
    (void)EscapeHtml(out);
    return out;
}

// The information-record id of a link: decimal, read as 64 bits, low 32 bits used; 0
// when missing or malformed.
std::int32_t CIdOf(const TVornUrl& url) {
    const std::string text = url.Value("CId");
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

// A link's user: none (the single user), or a plain name that names no folder above.
bool IsUserId(std::string_view user) {
    return user.empty() || IsPlainFileName(user);
}

// The name a saved backup gets: the file's own name, its characters kept where every
// file system takes them, ending in ".eml".
std::string SafeDownloadName(std::string_view file) {
    std::string name;
    for (char c : file) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' ||
                          c == '(' || c == ')';
        name.push_back(kept ? c : '_');
    }
    if (name.empty()) name = "message";
    if (!AsciiLower(name).ends_with(".eml")) name += ".eml";
    return name;
}

// The character set a backup names first (in its header or a part's), for showing it as
// text; "us-ascii", mail's own default, when it names none. Only the letters of a
// character-set name are kept.
std::string BackupCharset(std::string_view bytes) {
    constexpr std::size_t kLookAt = 64 * 1024;
    const std::string start = AsciiLower(bytes.substr(0, kLookAt));
    for (std::size_t at = start.find("charset="); at != std::string::npos;
         at = start.find("charset=", at + 1)) {
        std::string name;
        for (std::size_t i = at + 8; i < start.size() && name.size() < 40; ++i) {
            const char c = start[i];
            if (c == '"' && name.empty()) continue;
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                  c == '.' || c == ':'))
                break;
            name.push_back(c);
        }
        if (!name.empty()) return name;
    }
    return "us-ascii";
}

// A whole decimal number; -1 when the text is not one.
int RiskOf(const std::string& text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return -1;
    return value;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
    const std::string lower = AsciiLower(host);
    std::string_view name = lower;
    std::string_view port;
    if (!name.empty() && name.front() == '[') {
        const std::size_t close = name.find(']');
        if (close == std::string_view::npos) return false;
        port = name.substr(close + 1);
        name = name.substr(0, close + 1);
    } else if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
        port = name.substr(colon);
        name = name.substr(0, colon);
    }
    if (!port.empty()) {
        if (port.size() < 2 || port.size() > 6 || port.front() != ':') return false;
        for (char c : port.substr(1))
            if (c < '0' || c > '9') return false;
    }
    return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

bool IsCommand(std::string_view command) {
    for (std::string_view known :
         {"GetReport", "GetBackup", "ModifyFileExt", "Image", "ImagePrompt", "EmbeddedImage"})
        if (command == known) return true;
    return false;
}

bool IsPlainFileName(std::string_view name) {
    return !name.empty() &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

void RegisterServedPictures(TMiniHttpServer& server, const THiddenForm1& form,
                            const TBinaryData* banner) {
    if (banner != nullptr) server.AddImage(banner, kBanner);
    for (const THiddenForm1::TServedPicture& picture : form.ServedPictures())
        server.AddDataResource(picture.picture, picture.fileName);
}

// --- connection --------------------------------------------------------------------------

TSecurityHttpServerSpawnedSocket::TSecurityHttpServerSpawnedSocket(TSecurityHttpServer& server,
                                                                   QTcpSocket* socket)
    : TMiniHttpServerSpawnedSocket(server, socket) {
    SetClosePolicy(2);
}

TSecurityHttpServer& TSecurityHttpServerSpawnedSocket::Service() const {
    return static_cast<TSecurityHttpServer&>(Server());
}

void TSecurityHttpServerSpawnedSocket::HandleRequest(const std::string& /*method*/,
                                                     const std::string& url,
                                                     const std::vector<std::string>& /*body*/,
                                                     const std::vector<std::string>& header) {
    TBusy busy(*this);
    if (overLimit_) {
        SendHtmlPage(502, "Maximum Connections Exceeded",
                     "<p><font face=\"Arial\"><b>502 Error</b> - Sorry, maximum connections has "
                     "been exceeded</font></p>");
        CloseAfterSending();
        return;
    }
    // A web page that the user visits could otherwise reach this service under a name of
    // its own (DNS rebinding) and read reports and backups.
    if (!IsLoopbackHost(HttpHeaderValue(header, "Host"))) {
        WriteToLog("Refused a request for another host: " + HttpHeaderValue(header, "Host"), false);
        SendBadUrl();
        return;
    }
    if (url == "/" || url.starts_with("/?")) {
        SendHomePage();
        return;
    }
    if (url.starts_with(kHelpPrefix)) {
        SendHelpFile(url.substr(kHelpPrefix.size()));
        return;
    }
    TVornUrl parsed;
    parsed.Parse("HTTP://Localhost:" + std::to_string(Server().ListeningPort()) + url);
    if (!parsed.IsValid() || !IsCommand(parsed.Command())) {
        SendBadUrl();
        return;
    }
    (void)parsed.RemoveParam("Hint");
    // Only links that this user's program wrote are answered: nothing else reads a
    // report or a backup, changes a risk or raises a question.
    if (!HasValidLinkToken(parsed)) {
        WriteToLog("Refused a link without a valid token: " + parsed.Command(), false);
        SendHtmlPage(403, "Link Expired",
                     "<p><font face=\"Arial\"><b>403 Error</b> <br><br> Sorry, this link has "
                     "expired or was not written by Gatemoor for this user. Please use the links "
                     "of a recent notice or report.</font></p>\r\n");
        return;
    }
    Dispatch(std::move(parsed));
}

void TSecurityHttpServerSpawnedSocket::Dispatch(TVornUrl url) {
    const std::string& command = url.Command();
    if (command == "GetReport")
        GetReport(url);
    else if (command == "GetBackup")
        GetBackup(url);
    else if (command == "ModifyFileExt")
        ModifyFileExt(url);
    else if (command == "Image")
        Image(url);
    else if (command == "ImagePrompt")
        ImagePrompt(url);
    else if (command == "EmbeddedImage")
        EmbeddedImage(url);
    else
        SendBadUrl();
}

void TSecurityHttpServerSpawnedSocket::SendHomePage() {
    SendHtmlPage(200, "Gatemoor report service",
                 "<p><font face=\"Arial\"><b>Gatemoor report service</b></font></p>"
                 "<p><font face=\"Arial\">This is the report service of Gatemoor, the e-mail "
                 "security screen that runs for you on this computer. It shows the security "
                 "reports, the backups of the original messages and the pictures that the "
                 "notices of screened messages link to. Open those links from the messages "
                 "themselves: each works only for the message it was written into.</font></p>"
                 "<p><font face=\"Arial\"><a href=\"" +
                     std::string(kHelpPrefix) + "index.htm\">Gatemoor help</a></font></p>");
}

void TSecurityHttpServerSpawnedSocket::SendHelpFile(std::string_view rest) {
    const std::string& folder = Service().HelpFolder();
    // Help pages are what the program ships, the same for everyone: a relative path of
    // plain names below the help folder, nothing else.
    const std::string relative = UrlDecode(rest.substr(0, rest.find_first_of("?#")));
    bool plain = !relative.empty() && !folder.empty();
    for (std::size_t start = 0; plain && start <= relative.size();) {
        const std::size_t slash = relative.find('/', start);
        const std::size_t end = slash == std::string::npos ? relative.size() : slash;
        plain = IsPlainFileName(std::string_view(relative).substr(start, end - start));
        start = end + 1;
    }
    const std::string extension = AsciiLower(fs::path(relative).extension().string());
    std::string bytes;
    if (!plain || !ReadWholeFile(folder + "/" + relative, bytes)) {
        SendHtmlPage(404, "Help file not found",
                     "<p><font face=\"Arial\"><b>404 Error</b> - Sorry, the requested help page "
                     "\"" + Escaped(relative) + "\" was not found.</font></p>");
        return;
    }
    if (extension == ".htm" || extension == ".html")
        SendResponse(200, std::move(bytes), true, "text/html; charset=utf-8");
    else if (extension == ".css")
        SendResponse(200, std::move(bytes), true, "text/css");
    else
        SendImageStream(std::move(bytes), relative, true);
}

void TSecurityHttpServerSpawnedSocket::Defer(TVornUrl url) {
    deferred_.push_back(std::move(url));
    if (!deferralTimer_) {
        deferralTimer_ = std::make_unique<QTimer>();
        connect(deferralTimer_.get(), &QTimer::timeout, this, [this] { OnDeferralTick(); });
    }
    deferralTimer_->setInterval(kDeferralMs);
    if (!deferralTimer_->isActive()) deferralTimer_->start();
}

void TSecurityHttpServerSpawnedSocket::OnDeferralTick() {
    TBusy busy(*this);
    if (deferred_.empty() || !IsOpen()) {
        deferred_.clear();
        deferralTimer_->stop();
        return;
    }
    TVornUrl url = std::move(deferred_.front());
    deferred_.erase(deferred_.begin());
    Dispatch(std::move(url));
}

void TSecurityHttpServerSpawnedSocket::SendBadUrl() {
    SendHtmlPage(400, "Bad URL error",
                 "<p><font face=\"Arial\"><b>400 Error</b> - Sorry, the requested URL was "
                 "malformed</font></p>");
}

void TSecurityHttpServerSpawnedSocket::SendMissingFilePath() {
    SendHtmlPage(400, "Missing File Path Error",
                 "<p><font face=\"Arial\"><b>400 Error</b> - Sorry, the requested URL was "
                 "malformed.<br>No file path was specified.</font></p>");
}

void TSecurityHttpServerSpawnedSocket::SendPlaceholder(std::string_view pictureName,
                                                       std::string_view name) {
    const TBinaryData* picture = Server().FindResource(pictureName);
    if (picture == nullptr) {
        SendBadUrl();
        return;
    }
    SendImage(picture, name.empty() ? pictureName : name, false);
}

bool TSecurityHttpServerSpawnedSocket::ReadWholeFile(const std::string& path, std::string& bytes) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return false;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error || size > kMaxServedFileBytes) return false;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    bytes.resize(static_cast<std::size_t>(size));
    const std::size_t read = std::fread(bytes.data(), 1, bytes.size(), file);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    // A file that shrank while being read is served as it was read.
    bytes.resize(read);
    return !failed;
}

bool TSecurityHttpServerSpawnedSocket::ReadStoredFile(const TVornUrl& url,
                                                      const std::string& folder,
                                                      std::string_view what, std::string& bytes) {
    const std::string file = url.Value("File");
    // A file name only: "..", a separator or a NUL would reach any file of the user.
    if (!IsPlainFileName(file) || !IsUserId(url.Value("UserId"))) {
        SendMissingFilePath();
        return false;
    }
    const std::string path = folder + "/" + file;
    // Pages name the file alone: its folder would tell a stranger about the user's
    // folders.
    std::error_code error;
    if (!fs::exists(path, error)) {
        std::string title(what);
        title[0] = static_cast<char>(title[0] - 'a' + 'A');
        SendHtmlPage(404, title + " Expired",
                     "<p><font face=\"Arial\"><b>404 Error</b> <br><br> Sorry, the requested " +
                         std::string(what) + ":<i>\"" + Escaped(file) +
                         "\"</i> has expired.</p>\r\n");
        return false;
    }
    if (!ReadWholeFile(path, bytes)) {
        SendHtmlPage(500, "Internal Error",
                     "<p><font face=\"Arial\"><b>500 Internal Error</b> - Sorry, Could not read "
                     "the requested file: " +
                         Escaped(file) + "</font></p>");
        return false;
    }
    return true;
}

std::string TSecurityHttpServerSpawnedSocket::ReportLinkOf(const TVornUrl& url) {
    const std::string report = url.Value("Report");
    const std::string user = url.Value("UserId");
    if (!IsPlainFileName(report) || !IsUserId(user)) return {};
    TVornUrl link;
    link.SetCommand("GetReport");
    link.SetValue("UserId", user);
    link.SetValue("File", report);
    SignLink(link);
    std::string target = "/" + link.Command() + "?" + link.QueryString();
    (void)EscapeHtml(target);
    return "<p><font face=\"Arial\"><a href=\"" + target + "\">Back to the report</a></font></p>";
}

void TSecurityHttpServerSpawnedSocket::GetReport(const TVornUrl& url) {
    std::string bytes;
    if (!ReadStoredFile(url, ReportsFolder(url.Value("UserId")), "report", bytes)) return;
    // A report shows words of a stranger's mail: nothing in it may run.
    SendResponse(200, std::move(bytes), true, "text/html",
                 {"Content-Security-Policy: script-src 'none'; object-src 'none'; "
                  "base-uri 'none'; form-action 'none'"});
}

void TSecurityHttpServerSpawnedSocket::GetBackup(const TVornUrl& url) {
    std::string bytes;
    if (!ReadStoredFile(url, BackupsFolder(url.Value("UserId")), "backup", bytes)) return;
    if (url.Value("Download") == "1") {
        SendResponse(200, std::move(bytes), true, "message/rfc822",
                     {"Content-Disposition: attachment; filename=\"" +
                      SafeDownloadName(url.Value("File")) + "\""});
        return;
    }
    // Shown as the text it is, byte for byte: a browser shows message/rfc822 nowhere but
    // in a download.
    const std::string charset = BackupCharset(bytes);
    SendResponse(200, std::move(bytes), true, "text/plain; charset=" + charset,
                 {"Content-Security-Policy: default-src 'none'; sandbox"});
}

void TSecurityHttpServerSpawnedSocket::ModifyFileExt(const TVornUrl& url) {
    const std::string extension = url.Value("FileExt");
    if (extension.empty()) {
        SendHtmlPage(400, "Bad File Extension Error",
                     "<p><font face=\"Arial\"><b>400 Error</b> - Sorry, the requested URL was "
                     "malformed.<br>File extension was missing.</font></p>");
        return;
    }
    const int newRisk = RiskOf(url.Value("NewRisk"));
    if (newRisk == -1) {
        SendHtmlPage(400, "Bad File Extension Risk Error",
                     "<p><font face=\"Arial\"><b>400 Error</b> - Sorry, the requested URL was "
                     "malformed.<br>New risk level was invalid.</font></p>");
        return;
    }
    TFileExtensionList* list = Service().ExtensionDatabase();
    if (list == nullptr) {
        SendHtmlPage(400, "Internal Error",
                     "<p><font face=\"Arial\"><b>400 Error</b> - Sorry, could not find file "
                     "extension list.</font></p>");
        return;
    }
    // Under the list's lock: the screening threads copy records meanwhile. The page
    // tells what the record held, not what the link thought it held: a link followed a
    // second time finds the risk changed already.
    const std::optional<int> previousRisk = list->SetRisk(extension, newRisk);
    if (!previousRisk) {
        SendHtmlPage(400, "Bad File Extension Error",
                     "<p><font face=\"Arial\"><b>400 Error</b> - Sorry, the requested file "
                     "extension \"" +
                         Escaped(extension) + "\" could not be found.</font></p>");
        return;
    }
    const int previous = *previousRisk;
    std::string saved;
    const std::string& file = Service().ExtensionDatabaseFile();
    if (!file.empty()) {
        std::string why;
        if (list->SaveToFile(file, why)) {
            if (previous != newRisk)
                WriteToLog("Risk of ." + extension + " set to " + RiskName(newRisk), false);
        } else {
            WriteToLog("Risk database not saved: " + why, true);
            saved = "<br>The change holds until Gatemoor ends: it could not be saved (" +
                    Escaped(why) + ").";
        }
    }
    std::string text = previous == newRisk
                           ? " - The risk associated with file extension \"" + Escaped(extension) +
                                 "\" is already " + RiskName(newRisk) + "."
                           : " - The risk associated with file extension \"" + Escaped(extension) +
                                 "\" has been updated from " + RiskName(previous) + " to " +
                                 RiskName(newRisk) + ".";
    SendHtmlPage(200, previous == newRisk ? "Risk unchanged" : "Risk updated",
                 "<p><font face=\"Arial\">" + text + saved + "</font></p>" +
                     ReportLinkOf(url));
}

void TSecurityHttpServerSpawnedSocket::Image(const TVornUrl& url) {
    const std::string name = url.Value("Name");
    if (!name.empty() && !IsPlainFileName(name)) {
        SendMissingFilePath();
        return;
    }
    auto sendPicture = [this, name] {
        const TBinaryData* picture = Server().FindResource(name);
        if (picture == nullptr)
            SendBadUrl();
        else
            SendImage(picture, name, false);
    };
    if (name == kBlockedImage) {
        if (TSecurityHttpServer::QuestionOpen()) {
            Defer(url);
            return;
        }
        bool download = false;
        {
            TQuestionOpen open;
            TEmailInfo* record = nullptr;
            (void)GetEmailInfo(CIdOf(url), record);
            if (record == nullptr) {
                SendBadUrl();
                return;
            }
            if (record->UserWanted() == "y") record->SetShowExtRefs("y");
            if (record->ShowExtRefs().empty())
                record->SetShowExtRefs(AskYesNo(kImageQuestion, TMsgDlgType::mtWarning) ? "y"
                                                                                        : "n");
            download = record->ShowExtRefs() == "y";
            ReleaseEmailInfo(record);
        }
        if (download) {
            FetchAndSendUrl(url.Value("OrigUrl"), sendPicture);
            return;
        }
    }
    sendPicture();
}

void TSecurityHttpServerSpawnedSocket::ImagePrompt(const TVornUrl& url) {
    const std::int32_t id = CIdOf(url);
    const std::string_view placeholder =
        Server().FindResource(kDotClear) != nullptr ? kDotClear : kBlockedImage;
    auto& decisions = Service().externalDecisions_;
    const auto decided = decisions.find(id);
    if (decided != decisions.end() && !decided->second) {
        SendPlaceholder(placeholder, {});
        return;
    }
    if (TSecurityHttpServer::QuestionOpen()) {
        Defer(url);
        return;
    }
    if (decided == decisions.end()) {
        bool yes = false;
        {
            TQuestionOpen open;
            yes = AskYesNo(kImagePromptQuestion, TMsgDlgType::mtWarning);
        }
        decisions[id] = yes;
        if (!yes) {
            SendPlaceholder(placeholder, {});
            return;
        }
    }
    // A download that fails still answers, so the picture shows as blocked, not broken.
    FetchAndSendUrl(UnpackText(url.Value("EncUrl")),
                    [this, placeholder] { SendPlaceholder(placeholder, {}); });
}

void TSecurityHttpServerSpawnedSocket::EmbeddedImage(const TVornUrl& url) {
    if (TSecurityHttpServer::QuestionOpen()) {
        Defer(url);
        return;
    }
    const std::string name = url.Value("Name");
    if (!name.empty() && !IsPlainFileName(name)) {
        SendMissingFilePath();
        return;
    }
    const std::int32_t id = CIdOf(url);
    auto& decisions = Service().embeddedDecisions_;
    const auto decided = decisions.find(id);
    std::error_code error;
    const std::string path = ImagesFolder() + "/" + name;
    const bool exists = !name.empty() && fs::exists(path, error);
    auto sendFile = [&] {
        std::string bytes;
        if (ReadWholeFile(path, bytes))
            SendImageStream(std::move(bytes), name, false);
        else
            SendPlaceholder(kBlockedImage, name);
    };
    if (!exists || (decided != decisions.end() && !decided->second)) {
        SendPlaceholder(kBlockedImage, name);
        return;
    }
    if (decided != decisions.end()) {
        sendFile();
        return;
    }
    const int pictures = ReadSettingInteger(kSecuritySection, "Pictures", 2);
    const int embedded = ReadSettingInteger(kSecuritySection, "Embedded Images", 1);
    if (pictures == 0 || (pictures == 3 && embedded == 0)) {
        SendPlaceholder(kBlockedImage, name);
        return;
    }
    bool yes = false;
    {
        TQuestionOpen open;
        yes = AskYesNo(kEmbeddedQuestion, TMsgDlgType::mtConfirmation);
    }
    decisions[id] = yes;
    if (yes)
        sendFile();
    else
        SendPlaceholder(kBlockedImage, name);
}

// --- server ------------------------------------------------------------------------------

TSecurityHttpServer::TSecurityHttpServer(QObject* owner) : TMiniHttpServer(owner) {
    SetPort(ReportServicePort());
    // Its own budget of descriptors, well below what the proxy and the decision need.
    SetMaxConnections(std::min(kMaxConnections, platform::DescriptorLimit() / 4));
    TranscriptFileName = "SecurityHttpServer";
}

bool TSecurityHttpServer::QuestionOpen() {
    return gQuestionOpen;
}

std::unique_ptr<TMiniHttpServerSpawnedSocket> TSecurityHttpServer::CreateConnection(
    QTcpSocket* socket) {
    return std::make_unique<TSecurityHttpServerSpawnedSocket>(*this, socket);
}

void TSecurityHttpServer::ConnectionAccepted(TMiniHttpServerSpawnedSocket& connection) {
    if (ActiveConnections() > MaxConnections()) {
        connection.WriteToLog("Maximum connections exceeded", true);
        static_cast<TSecurityHttpServerSpawnedSocket&>(connection).SetOverLimit();
        // Told as soon as its request comes, and not kept waiting long for it.
        connection.SetWaitLimitMs(RequestTimeLimitMs());
    }
}

}  // namespace gatemoor
