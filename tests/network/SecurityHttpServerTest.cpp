// The report web service on loopback: every command and error page, the refusals that
// keep reports, backups and the risk database to the user (foreign Host, paths in file
// names, risk changes without the link key), the connection limit, and the picture
// questions with their decisions and deferral.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/MessageDialog.h"
#include "foundation/VornReg.h"
#include "mail/VornUrl.h"
#include "network/FakeWebServer.h"
#include "network/HttpTestClient.h"
#include "network/SecurityHttpServer.h"
#include "screening/FileExtensions.h"
#include "screening/HiddenForm.h"
#include "screening/RiskChangeLinks.h"
#include "support/TestSupport.h"
#include "util/EmailInfo.h"
#include "util/VornUtilFolders.h"
#include "util/VornUtilPack.h"

namespace gatemoor {
namespace {

namespace fs = std::filesystem;
using test::GetOnce;
using test::HttpTestClient;

constexpr std::string_view kReportBody = "<html><body>report of the test</body></html>";
constexpr std::string_view kBackupBody = "From: a@b\r\nSubject: backup\r\n\r\nbody\r\n";
constexpr std::string_view kPhoto = "\x89PNG-the-embedded-picture";

std::string PageTitle(const std::string& body) {
    const std::size_t start = body.find("<title>");
    const std::size_t end = body.find("</title>");
    if (start == std::string::npos || end == std::string::npos) return {};
    return body.substr(start + 7, end - start - 7);
}

// Counts the questions and answers them; `during` runs while a question is open (a real
// dialog runs a nested event loop, in which other requests arrive).
struct QuestionHandler {
    int asked = 0;
    int answer = mrNo;
    std::vector<std::string> texts;
    std::vector<TMsgDlgType> kinds;
    std::function<void()> during;
    QuestionHandler() {
        SetMessageDlgHandler([this](const TMessageDlgRequest& request) {
            ++asked;
            texts.push_back(request.Text);
            kinds.push_back(request.Kind);
            EXPECT_EQ(request.Buttons, mbYes | mbNo);
            EXPECT_TRUE(TSecurityHttpServer::QuestionOpen());
            if (during) during();
            return answer;
        });
    }
    ~QuestionHandler() { SetMessageDlgHandler({}); }
};

class SecurityHttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        extensions.LoadDefaults();
        server.SetPort(0);
        server.SetExtensionDatabase(&extensions);
        RegisterServedPictures(server, form);
        ASSERT_TRUE(server.SetActive(true));
        port = server.ListeningPort();
        test::WriteFile(ReportsFolder() + "/Full_Report_test(abcde).htm", std::string(kReportBody));
        test::WriteFile(BackupsFolder() + "/Backup(fghij).eml", std::string(kBackupBody));
        test::WriteFile(ImagesFolder() + "/photo(k1m2n).png", std::string(kPhoto));
        WriteSettingInteger("Security Settings", "Pictures", 2);
        WriteSettingInteger("Security Settings", "Embedded Images", 1);
    }
    std::optional<test::HttpResponse> Get(const std::string& target) {
        return GetOnce(port, target);
    }
    std::string Title(const std::string& target) {
        const auto response = Get(target);
        return response ? PageTitle(response->body) : "(no answer)";
    }
    std::string DotClear() const { return form.DotClear_gif.Data(); }

    THiddenForm1 form;
    TFileExtensionList extensions;
    TSecurityHttpServer server;
    int port = 0;
};

TEST_F(SecurityHttpServerTest, Defaults) {
    TSecurityHttpServer fresh;
    EXPECT_EQ(fresh.Port(), ReportServicePort());
    EXPECT_EQ(fresh.MaxConnections(), 999);
    EXPECT_EQ(fresh.ClosePolicy(), 2);
    // Every picture of the template form under its file name, the placeholder twice.
    for (const auto& served : form.ServedPictures())
        EXPECT_EQ(server.FindResource(served.fileName), served.picture) << served.fileName;
    EXPECT_EQ(server.FindResource("BlockedImage.gif"), &form.DotClear_gif);
    EXPECT_EQ(server.FindResource("dotclear.gif"), &form.DotClear_gif);
    EXPECT_EQ(server.FindResource("Vorn.jpg"), nullptr);
    TBinaryData banner("banner");
    RegisterServedPictures(fresh, form, &banner);
    EXPECT_EQ(fresh.FindResource("Vorn.jpg"), &banner);
}

TEST_F(SecurityHttpServerTest, ReportsAndBackups) {
    const auto report = Get("/GetReport?UserId=SingleUser&File=Full_Report_test%28abcde%29.htm");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->code, 200);
    EXPECT_EQ(report->Header("Content-Type"), "text/html");
    EXPECT_FALSE(report->Has("Cache-Control"));
    EXPECT_EQ(report->body, kReportBody);

    // Parameters not named are ignored, and so is the Hint.
    const auto backup = Get("/GetBackup?Hint=x&UserId=Anyone&File=Backup(fghij).eml&Extra=1");
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->Header("Content-Type"), "message/rfc822");
    EXPECT_EQ(backup->body, kBackupBody);
}

TEST_F(SecurityHttpServerTest, ErrorPages) {
    fs::create_directories(ReportsFolder() + "/unreadable.htm");
    fs::create_directories(BackupsFolder() + "/unreadable.eml");
    struct Case {
        const char* target;
        const char* title;
        std::string bodyPart;
    };
    const Case cases[] = {
        {"/Unknown?File=x", "Bad URL error",
         "<b>400 Error</b> - Sorry, the requested URL was malformed</font>"},
        {"/getReport?File=Full_Report_test(abcde).htm", "Bad URL error", "malformed"},
        {"/GETBACKUP?File=Backup(fghij).eml", "Bad URL error", "malformed"},
        {"/GetReport?UserId=SingleUser", "Missing File Path Error",
         "malformed.<br>No file path was specified."},
        {"/GetReport?File=", "Missing File Path Error", "No file path"},
        {"/GetBackup?UserId=SingleUser", "Missing File Path Error", "No file path"},
        {"/GetReport?File=gone.htm", "Report Expired",
         "Sorry, the requested report:<i>\"" + ReportsFolder() + "/gone.htm\"</i> has expired."},
        {"/GetReport?File=unreadable.htm", "Internal Error",
         "<b>500 Internal Error</b> - Sorry, Could not read the requested file: " +
             ReportsFolder() + "/unreadable.htm"},
        {"/GetBackup?File=gone.eml", "Backup Expired",
         "Sorry, the requested backup:<i>\"" + BackupsFolder() + "/gone.eml\"</i> has expired."},
        {"/GetBackup?File=unreadable.eml", "Internal Error", "Could not read"},
        // A name from the link is shown escaped, never as markup.
        {"/GetReport?File=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E", "Report Expired",
         "&lt;img src=x onerror=alert(1)&gt;"},
        {"/Image?Name=nothing.gif", "Bad URL error", "malformed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto response = Get(c.target);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->code, 200);
        EXPECT_EQ(PageTitle(response->body), c.title);
        EXPECT_NE(response->body.find(c.bodyPart), std::string::npos) << response->body;
    }
}

TEST_F(SecurityHttpServerTest, FileNamesAreNeverPaths) {
    test::WriteFile(UserFolder() + "/secret.txt", "secret");
    const char* targets[] = {
        "/GetReport?File=../secret.txt",
        "/GetReport?File=..%2Fsecret.txt",
        "/GetReport?File=%2e%2e%2fsecret.txt",
        "/GetReport?File=%2E%2E%2F%2E%2E%2FUsers%2FSingleUser%2Fsecret.txt",
        "/GetReport?File=..",
        "/GetReport?File=sub/x.htm",
        "/GetReport?File=%2Fetc%2Fpasswd",
        "/GetReport?File=..%5Csecret.txt",
        "/GetReport?File=a%5Cb",
        "/GetReport?File=Full_Report_test(abcde).htm%00.png",
        "/GetBackup?File=../../Reports/Full_Report_test(abcde).htm",
        "/EmbeddedImage?CId=1&Name=../Users/SingleUser/secret.txt",
        "/Image?Name=..%2F..%2Fsecret.txt",
    };
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        const auto response = Get(target);
        ASSERT_TRUE(response);
        EXPECT_EQ(PageTitle(response->body), "Missing File Path Error");
        EXPECT_EQ(response->body.find("secret\""), std::string::npos);
    }
}

TEST_F(SecurityHttpServerTest, OnlyLoopbackHostsAreServed) {
    const std::string target = "/GetReport?File=Full_Report_test(abcde).htm";
    struct Case {
        const char* host;
        bool served;
    };
    const Case cases[] = {
        {"localhost", true},
        {"LocalHost:6173", true},
        {"127.0.0.1", true},
        {"127.0.0.1:80", true},
        {"[::1]", true},
        {"[::1]:6173", true},
        {"LOCALHOST", true},
        {"evil.example", false},
        {"evil.example:6173", false},
        {"localhost.evil.com", false},
        {"127.0.0.1.nip.io", false},
        {"localhost:abc", false},
        {"[::1]x", false},
        {"", false},
        {"10.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        HttpTestClient client;
        ASSERT_TRUE(client.Connect(port));
        client.Send("GET " + target + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
        const auto response = client.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body == kReportBody, c.served);
        if (!c.served) {
            EXPECT_EQ(PageTitle(response->body), "Bad URL error");
        }
    }
    HttpTestClient noHost;
    ASSERT_TRUE(noHost.Connect(port));
    noHost.Send("GET " + target + " HTTP/1.0\r\n\r\n");
    const auto response = noHost.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(PageTitle(response->body), "Bad URL error");
}

TEST_F(SecurityHttpServerTest, RiskChangesNeedTheLinkKey) {
    const std::string key = RiskChangeKey();
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(RiskChangeKey(), key);  // made once, then kept
    const int before = extensions.CopyOf("exe")->Risk();
    ASSERT_EQ(before, 3);

    for (const std::string& wrong :
         {std::string(), std::string("&Key="), "&Key=" + std::string(32, '0'),
          "&Key=" + key.substr(1), "&key=" + key + "x"}) {
        SCOPED_TRACE(wrong);
        EXPECT_EQ(Title("/ModifyFileExt?FileExt=exe&NewRisk=0&OrigRisk=3" + wrong),
                  "Risk Not Updated");
        EXPECT_EQ(extensions.CopyOf("exe")->Risk(), before);
    }

    const auto updated = Get("/ModifyFileExt?FileExt=exe&NewRisk=0&OrigRisk=3&Key=" + key);
    ASSERT_TRUE(updated);
    EXPECT_EQ(PageTitle(updated->body), "Risk updated");
    EXPECT_NE(updated->body.find(" - The risk associated with file extension \"exe\" has been "
                                 "updated from very high to low."),
              std::string::npos)
        << updated->body;
    EXPECT_EQ(extensions.CopyOf("exe")->Risk(), 0);

    // The link's own link, as a report writes it, works as it is.
    TVornUrl link;
    link.Parse(RiskChangeLink("zzq", 2, -1));
    EXPECT_EQ(link.Command(), "ModifyFileExt");
    EXPECT_EQ(link.Value("Key"), key);
    EXPECT_EQ(Title("/" + link.Command() + "?" + link.QueryString()), "Risk updated");
    int position = 0;
    ASSERT_TRUE(extensions.Find("zzq", position));
    EXPECT_EQ(extensions.Items(position)->Risk(), 2);
}

TEST_F(SecurityHttpServerTest, RiskChangeErrorPages) {
    const std::string key = "&Key=" + RiskChangeKey();
    struct Case {
        std::string query;
        const char* title;
        const char* bodyPart;
    };
    const Case cases[] = {
        {"NewRisk=1" + key, "Bad File Extension Error", "File extension was missing."},
        {"FileExt=exe&NewRisk=abc" + key, "Bad File Extension Risk Error",
         "New risk level was invalid."},
        {"FileExt=exe" + key, "Bad File Extension Risk Error", "invalid"},
        {"FileExt=.&NewRisk=1" + key, "Bad File Extension Error",
         "the requested file extension \".\" could not be found."},
        {"FileExt=%3Cb%3E&NewRisk=2&OrigRisk=x" + key, "Risk updated",
         "extension \"&lt;b&gt;\" has been updated from unknown to high."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const auto response = Get("/ModifyFileExt?" + c.query);
        ASSERT_TRUE(response);
        EXPECT_EQ(PageTitle(response->body), c.title);
        EXPECT_NE(response->body.find(c.bodyPart), std::string::npos) << response->body;
    }
    server.SetExtensionDatabase(nullptr);
    const auto response = Get("/ModifyFileExt?FileExt=exe&NewRisk=1" + key);
    ASSERT_TRUE(response);
    EXPECT_EQ(PageTitle(response->body), "Internal Error");
    EXPECT_NE(response->body.find("could not find file extension list."), std::string::npos);
}

TEST_F(SecurityHttpServerTest, PicturesOfTheList) {
    for (const char* name : {"DotClear.gif", "BlockedImage.gif", "spam.gif", "SPAM.GIF"}) {
        SCOPED_TRACE(name);
        const auto response = Get(std::string("/Image?Name=") + name);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->code, 200);
        EXPECT_EQ(response->Header("Content-Type"),
                  std::string("image/") + (name[0] == 'S' ? "GIF" : "gif"));
        EXPECT_EQ(response->Header("Cache-Control"), "no-cache");
        EXPECT_EQ(response->body, server.FindResource(name)->Data());
    }
}

TEST_F(SecurityHttpServerTest, MaximumConnections) {
    server.SetMaxConnections(2);
    HttpTestClient a;
    HttpTestClient b;
    ASSERT_TRUE(a.Connect(port));
    ASSERT_TRUE(b.Connect(port));
    ASSERT_TRUE(test::WaitUntil([&] { return server.ActiveConnections() == 2; }));
    HttpTestClient over;
    ASSERT_TRUE(over.Connect(port));
    const auto refused = over.Get("/GetReport?File=Full_Report_test(abcde).htm");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 200);
    EXPECT_EQ(PageTitle(refused->body), "Maximum Connections Exceeded");
    EXPECT_NE(refused->body.find("<b>502 Error</b> - Sorry, maximum connections has been exceeded"),
              std::string::npos);
    EXPECT_TRUE(over.WaitClosed());
    // The connections within the limit work normally.
    const auto served = a.Get("/GetReport?File=Full_Report_test(abcde).htm");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, kReportBody);
}

TEST_F(SecurityHttpServerTest, EmbeddedPicturesAskOnceAndDeferTheOthers) {
    QuestionHandler questions;
    questions.answer = mrYes;
    HttpTestClient second;
    ASSERT_TRUE(second.Connect(port));
    // While the first question is open, the second request of the same message arrives
    // and is deferred in 500 ms steps.
    questions.during = [&] {
        second.Send(
            "GET /EmbeddedImage?CId=77&Name=photo(k1m2n).png HTTP/1.1\r\nHost: "
            "localhost\r\n\r\n");
        test::Spin(1200);
    };
    const auto first = Get("/EmbeddedImage?CId=77&Name=photo(k1m2n).png");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, kPhoto);
    EXPECT_EQ(first->Header("Content-Type"), "image/png");
    EXPECT_EQ(first->Header("Cache-Control"), "no-cache");
    EXPECT_EQ(questions.asked, 1);
    ASSERT_EQ(questions.kinds.size(), 1u);
    EXPECT_EQ(questions.kinds[0], TMsgDlgType::mtConfirmation);
    EXPECT_EQ(questions.texts[0],
              "This email contains embedded pictures.\r\nWould you like to view these pictures?");

    const auto deferred = second.Read(3000);
    ASSERT_TRUE(deferred);
    EXPECT_EQ(deferred->body, kPhoto);
    EXPECT_EQ(questions.asked, 1);
    EXPECT_TRUE(server.EmbeddedDecisions().at(77));
}

TEST_F(SecurityHttpServerTest, EmbeddedPicturesRefusedOrBlocked) {
    QuestionHandler questions;
    questions.answer = mrNo;
    const auto refused = Get("/EmbeddedImage?CId=5&Name=photo(k1m2n).png");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->body, DotClear());
    EXPECT_EQ(refused->Header("Content-Type"), "image/png");  // under the requested name
    ASSERT_TRUE(Get("/EmbeddedImage?CId=5&Name=photo(k1m2n).png"));
    EXPECT_EQ(questions.asked, 1);

    // A missing file, a link without a name and the blocking settings: the placeholder
    // without a question.
    EXPECT_EQ(Get("/EmbeddedImage?CId=6&Name=gone.png")->body, DotClear());
    EXPECT_EQ(Get("/EmbeddedImage?CId=6")->body, DotClear());
    WriteSettingInteger("Security Settings", "Pictures", 0);
    EXPECT_EQ(Get("/EmbeddedImage?CId=6&Name=photo(k1m2n).png")->body, DotClear());
    WriteSettingInteger("Security Settings", "Pictures", 3);
    WriteSettingInteger("Security Settings", "Embedded Images", 0);
    EXPECT_EQ(Get("/EmbeddedImage?CId=6&Name=photo(k1m2n).png")->body, DotClear());
    EXPECT_EQ(questions.asked, 1);
}

TEST_F(SecurityHttpServerTest, NoQuestionHandlerAnswersNo) {
    const auto response = Get("/EmbeddedImage?CId=9&Name=photo(k1m2n).png");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, DotClear());
    EXPECT_FALSE(server.EmbeddedDecisions().at(9));
}

TEST_F(SecurityHttpServerTest, ExternalPictures) {
    test::FakeWebServer web;
    web.AnswerOk("/logo.gif", "GIF89a-remote");
    QuestionHandler questions;

    // No: this and every later request for the message get the placeholder.
    questions.answer = mrNo;
    const std::string link = "/ImagePrompt?CId=41&EncUrl=" + PackText(web.Url("/logo.gif"));
    for (int i = 0; i < 3; ++i) {
        const auto response = Get(link);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, DotClear());
        EXPECT_EQ(response->Header("Content-Type"), "image/gif");
    }
    EXPECT_EQ(questions.asked, 1);
    ASSERT_EQ(questions.texts.size(), 1u);
    EXPECT_EQ(questions.texts[0],
              "This email contains references to pictures.\r\nDownloading pictures may confirm "
              "your address to spammers and/or leak private information\r\nWould you like to "
              "download these pictures?");
    EXPECT_EQ(questions.kinds[0], TMsgDlgType::mtWarning);
    EXPECT_TRUE(web.Requests().empty());

    // Yes: the picture is fetched; asked once per message.
    questions.answer = mrYes;
    const std::string allowed = "/ImagePrompt?CId=42&EncUrl=" + PackText(web.Url("/logo.gif"));
    EXPECT_EQ(Get(allowed)->body, "GIF89a-remote");
    EXPECT_EQ(Get(allowed)->body, "GIF89a-remote");
    EXPECT_EQ(questions.asked, 2);

    // A download that fails gets the placeholder, not a broken picture.
    server.SetDownloadTimeoutMs(500);
    for (const std::string& target :
         {web.Url("/missing.gif"), std::string("file:///etc/passwd"), web.Url("/silent")}) {
        SCOPED_TRACE(target);
        const auto response = Get("/ImagePrompt?CId=42&EncUrl=" + PackText(target));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, DotClear());
    }
}

TEST_F(SecurityHttpServerTest, BlockedImageWithAnAddress) {
    test::FakeWebServer web;
    web.AnswerOk("/orig.gif", "GIF89a-orig");
    QuestionHandler questions;
    questions.answer = mrYes;
    const std::string link = "/Image?Name=BlockedImage.gif&CId=123&OrigUrl=" + web.Url("/orig.gif");
    EXPECT_EQ(Get(link)->body, "GIF89a-orig");
    EXPECT_EQ(questions.asked, 1);
    EXPECT_EQ(questions.texts[0].substr(0, 36), "This un-whitelisted email contains r");
    // The answer is stored with the message's information record.
    TEmailInfo* record = nullptr;
    (void)GetEmailInfo(123, record);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->ShowExtRefs(), "y");
    ReleaseEmailInfo(record);
    EXPECT_EQ(Get(link)->body, "GIF89a-orig");
    EXPECT_EQ(questions.asked, 1);

    questions.answer = mrNo;
    const auto refused =
        Get("/Image?Name=BlockedImage.gif&CId=124&OrigUrl=" + web.Url("/orig.gif"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->body, DotClear());
    EXPECT_EQ(web.Requests().size(), 2u);
}

}  // namespace
}  // namespace gatemoor
