// The report web service on loopback: every command and error page with its status, the
// refusals that keep reports, backups and the risk database to the user (links without
// their token, foreign Host, paths in file names), the connection limit, what each answer
// is sent as, and the picture questions with their decisions and deferral.
#include <gtest/gtest.h>

#include <QTcpSocket>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "foundation/MessageDialog.h"
#include "foundation/VornReg.h"
#include "mail/LinkToken.h"
#include "mail/VornUrl.h"
#include "network/FakeWebServer.h"
#include "network/HttpTestClient.h"
#include "network/SecurityHttpServer.h"
#include "platform/SystemServices.h"
#include "screening/EmailInfo.h"
#include "screening/FileExtensions.h"
#include "screening/HiddenForm.h"
#include "support/TestSupport.h"
#include "util/VornUtilFolders.h"
#include "util/VornUtilPack.h"

namespace gatemoor {
namespace {

namespace fs = std::filesystem;
using test::GetOnce;
using test::HttpTestClient;

// The page every report request should return; tests compare a body with it to tell a served
// report from an error page.
constexpr std::string_view kReportBody = "<html><body>report of the test</body></html>";
// A backup message that names no charset, so it is shown as us-ascii text (the first case of
// BackupsShowAsTextAndDownloadAsMessages).
constexpr std::string_view kBackupBody = "From: a@b\r\nSubject: backup\r\n\r\nbody\r\n";
// Picture bytes that begin with the PNG signature; PicturesOfTheList relies on this to get
// image/png for a picture registered under a .gif name.
constexpr std::string_view kPhoto = "\x89PNG\r\n\x1A\n-the-embedded-picture";

// The target as the screening writes its link: with the token of its command and
// parameters.
std::string Signed(const std::string& target) {
    TVornUrl url;
    // The host and port only make the text parseable. Only the command and query string are
    // returned, so the port written here never reaches a request.
    url.Parse("http://LocalHost:1" + target);
    // Adds the token parameter to the parsed link. The forgery test later reads it back by
    // kLinkTokenParam and as the text after "Token=".
    SignLink(url);
    return "/" + url.Command() + "?" + url.QueryString();
}

std::string PageTitle(const std::string& body) {
    // Only the first <title> and the first </title> are looked at.
    const std::size_t start = body.find("<title>");
    const std::size_t end = body.find("</title>");
    // Bodies without a title, such as pictures, give an empty string rather than failing.
    if (start == std::string::npos || end == std::string::npos) return {};
    // 7 is the length of "<title>". Example: "<title>Risk updated</title>" gives start 0 and end
    // 19, so substr(7, 12) is "Risk updated".
    return body.substr(start + 7, end - start - 7);
}

// Counts the questions and answers them; `during` runs while a question is open (a real
// dialog runs a nested event loop, in which other requests arrive).
struct QuestionHandler {
    // Rises on every call of the handler, so the tests can prove that a message was asked about
    // exactly once, or never.
    int asked = 0;
    // Returned for every question; when a test does not set it, each question is answered No.
    int answer = mrNo;
    // Stored in call order, so index 0 is always the first question asked.
    std::vector<std::string> texts;
    std::vector<TMsgDlgType> kinds;
    // Runs inside the handler before the answer is returned, so requests it sends arrive while the
    // question is still open.
    std::function<void()> during;
    QuestionHandler() {
        // The handler is global and captures this, so the object must live until the last
        // question; each test keeps it as a local.
        SetMessageDlgHandler([this](const TMessageDlgRequest& request) {
            ++asked;
            texts.push_back(request.Text);
            kinds.push_back(request.Kind);
            // Every question the server puts offers exactly Yes and No.
            EXPECT_EQ(request.Buttons, mbYes | mbNo);
            // The server must mark the question as open before showing it; the deferral of other
            // requests in EmbeddedPicturesAskOnceAndDeferTheOthers depends on that flag.
            EXPECT_TRUE(TSecurityHttpServer::QuestionOpen());
            if (during) during();
            return answer;
        });
    }
    // Installs an empty handler, so a test without a QuestionHandler, such as
    // NoQuestionHandlerAnswersNo, runs with none.
    ~QuestionHandler() { SetMessageDlgHandler({}); }
};

class SecurityHttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The default list gives exe risk 3, which the risk tests assert before changing it.
        extensions.LoadDefaults();
        // Port 0 lets the system choose a free port; the real port is read back after activation.
        server.SetPort(0);
        // ModifyFileExt changes this list in place, so the tests read the risks straight from
        // extensions.
        server.SetExtensionDatabase(&extensions);
        // Must come before activation so that picture requests can find the form's pictures by
        // file name.
        RegisterServedPictures(server, form);
        // An ASSERT in SetUp ends the test at once if the server cannot listen, instead of failing
        // every request.
        ASSERT_TRUE(server.SetActive(true));
        port = server.ListeningPort();
        // The three files the commands serve. The tests use these names verbatim, in plain and
        // percent-encoded form.
        test::WriteFile(ReportsFolder() + "/Full_Report_test(abcde).htm", std::string(kReportBody));
        test::WriteFile(BackupsFolder() + "/Backup(fghij).eml", std::string(kBackupBody));
        test::WriteFile(ImagesFolder() + "/photo(k1m2n).png", std::string(kPhoto));
        // With Pictures 2 and Embedded Images 1 an embedded picture leads to a question.
        // EmbeddedPicturesRefusedOrBlocked shows that Pictures 0, or Pictures 3 with Embedded
        // Images 0, gives the placeholder with no question.
        WriteSettingInteger("Security Settings", "Pictures", 2);
        WriteSettingInteger("Security Settings", "Embedded Images", 1);
    }
    // The target with its token, as a link of a notice or report.
    std::optional<test::HttpResponse> Get(const std::string& target) {
        // Signs before sending, so every request made through Get passes the token check and any
        // refusal comes from a later check.
        return GetOnce(port, Signed(target));
    }
    // The target as it stands.
    std::optional<test::HttpResponse> GetUnsigned(const std::string& target) {
        // Sent exactly as written, with no token added, for links that need none or for forged
        // ones.
        return GetOnce(port, target);
    }
    std::string Title(const std::string& target) {
        const auto response = Get(target);
        return response ? PageTitle(response->body) : "(no answer)";
    }
    // The placeholder picture's bytes. Refused, blocked and failed pictures are compared with
    // these.
    std::string DotClear() const { return form.DotClear_gif.Data(); }

    // Owns the pictures the server hands out; FindResource returns pointers into it.
    THiddenForm1 form;
    TFileExtensionList extensions;
    // Declared after form and extensions, so it is destroyed before the pictures and the list it
    // points to.
    TSecurityHttpServer server;
    int port = 0;
};

TEST_F(SecurityHttpServerTest, Defaults) {
    // A server that is never activated, so its constructor defaults can be seen; the fixture's
    // server has already had its port set to 0.
    TSecurityHttpServer fresh;
    EXPECT_EQ(fresh.Port(), ReportServicePort());
    // 999, or a quarter of the descriptors where that is less.
    EXPECT_EQ(fresh.MaxConnections(), std::min(999, platform::DescriptorLimit() / 4));
    // The default close policy as a plain number; only its value is checked here.
    EXPECT_EQ(fresh.ClosePolicy(), 2);
    // Every picture of the template form under its file name, the placeholder twice.
    for (const auto& served : form.ServedPictures())
        EXPECT_EQ(server.FindResource(served.fileName), served.picture) << served.fileName;
    // The placeholder serves both requests for a blocked picture and the refusals.
    EXPECT_EQ(server.FindResource("BlockedImage.gif"), &form.DotClear_gif);
    // Written here in lower case and elsewhere as DotClear.gif and SPAM.GIF, so picture names are
    // matched regardless of case.
    EXPECT_EQ(server.FindResource("dotclear.gif"), &form.DotClear_gif);
    // The banner is registered only when RegisterServedPictures is given one, as on the next
    // lines.
    EXPECT_EQ(server.FindResource("Vorn.jpg"), nullptr);
    TBinaryData banner("banner");
    RegisterServedPictures(fresh, form, &banner);
    EXPECT_EQ(fresh.FindResource("Vorn.jpg"), &banner);
}

TEST_F(SecurityHttpServerTest, ReportsAndBackups) {
    // The parentheses of the file name are percent-encoded in the link; the server decodes them
    // before looking in the reports folder.
    const auto report = Get("/GetReport?UserId=SingleUser&File=Full_Report_test%28abcde%29.htm");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->code, 200);
    EXPECT_EQ(report->Header("Content-Type"), "text/html");
    // Reports are HTML from mail, so the page is sent with a policy that runs no scripts.
    EXPECT_NE(report->Header("Content-Security-Policy").find("script-src 'none'"),
              std::string::npos);
    // Reports are sent without a Cache-Control header, while pictures get no-cache.
    EXPECT_FALSE(report->Has("Cache-Control"));
    EXPECT_EQ(report->body, kReportBody);

    // Parameters the link was written with are ignored by the commands, and a Hint added
    // to it changes nothing.
    const auto backup =
        GetOnce(port, Signed("/GetBackup?UserId=Anyone&File=Backup(fghij).eml&Extra=1") +
                          "&Hint=x");
    // The extra parameter is covered by the token and ignored by the command; the Hint added after
    // signing is not covered by the token, yet it is still accepted.
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->code, 200);
    EXPECT_EQ(backup->body, kBackupBody);
}

TEST_F(SecurityHttpServerTest, BackupsShowAsTextAndDownloadAsMessages) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* charset;
    };
    // Shows how the charset is chosen: us-ascii when none is named, the top Content-Type when it
    // names one (lower-cased), or else the first text part. In the last case charset=x" gives just
    // x, so the quote and the following Set-Cookie line never become part of the answer's headers.
    const Case cases[] = {
        {"none named", std::string(kBackupBody), "us-ascii"},
        {"in the header", "Content-Type: text/plain; charset=\"ISO-8859-1\"\r\n\r\n\xE9t\xE9\r\n",
         "iso-8859-1"},
        {"in a part", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: "
                      "text/plain; charset=utf-8\r\n\r\n\xC3\xA9\r\n--b--\r\n",
         "utf-8"},
        {"letters of a name only", "Content-Type: text/plain; charset=x\"\r\nSet-Cookie: a\r\n\r\n",
         "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case overwrites the same file, so each request reads only the current case's
        // bytes.
        test::WriteFile(BackupsFolder() + "/Backup(case1).eml", c.bytes);
        const auto shown = Get("/GetBackup?UserId=SingleUser&File=Backup(case1).eml");
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->code, 200);
        EXPECT_EQ(shown->Header("Content-Type"), std::string("text/plain; charset=") + c.charset);
        // Stops a browser from treating the message text as HTML.
        EXPECT_EQ(shown->Header("X-Content-Type-Options"), "nosniff");
        EXPECT_FALSE(shown->Has("Content-Disposition"));
        // The bytes are sent unchanged, without recoding to the named charset.
        EXPECT_EQ(shown->body, c.bytes);
    }
    // Download=1 is part of the signed link, so the token covers it.
    const auto saved = Get("/GetBackup?UserId=SingleUser&File=Backup(fghij).eml&Download=1");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Header("Content-Type"), "message/rfc822");
    EXPECT_EQ(saved->Header("Content-Disposition"), "attachment; filename=\"Backup(fghij).eml\"");
    EXPECT_EQ(saved->body, kBackupBody);
    // The download is a link of its own: the view's token does not make it.
    const std::string view = Signed("/GetBackup?UserId=SingleUser&File=Backup(fghij).eml");
    // The view's token with Download=1 appended is refused with 403 rather than served as a view.
    const auto forged = GetUnsigned(view + "&Download=1");
    ASSERT_TRUE(forged);
    EXPECT_EQ(forged->code, 403);
}

TEST_F(SecurityHttpServerTest, ErrorPages) {
    // Folders that carry the names of a report and a backup: they exist but cannot be read as
    // files, which gives the 500 pages.
    fs::create_directories(ReportsFolder() + "/unreadable.htm");
    fs::create_directories(BackupsFolder() + "/unreadable.eml");
    struct Case {
        const char* target;
        int code;
        const char* title;
        std::string bodyPart;
    };
    // Commands are matched with case, so getReport and GETBACKUP are malformed. A missing or empty
    // File gives Missing File Path. An Image name that is not registered is malformed (400), not
    // expired.
    const Case cases[] = {
        {"/Unknown?File=x", 400, "Bad URL error",
         "<b>400 Error</b> - Sorry, the requested URL was malformed</font>"},
        {"/getReport?File=Full_Report_test(abcde).htm", 400, "Bad URL error", "malformed"},
        {"/GETBACKUP?File=Backup(fghij).eml", 400, "Bad URL error", "malformed"},
        {"/GetReport?UserId=SingleUser", 400, "Missing File Path Error",
         "malformed.<br>No file path was specified."},
        {"/GetReport?File=", 400, "Missing File Path Error", "No file path"},
        {"/GetBackup?UserId=SingleUser", 400, "Missing File Path Error", "No file path"},
        // Pages name a file, never the folders of the user that hold it.
        {"/GetReport?File=gone.htm", 404, "Report Expired",
         "Sorry, the requested report:<i>\"gone.htm\"</i> has expired."},
        {"/GetReport?File=unreadable.htm", 500, "Internal Error",
         "<b>500 Internal Error</b> - Sorry, Could not read the requested file: "
         "unreadable.htm</font>"},
        {"/GetBackup?File=gone.eml", 404, "Backup Expired",
         "Sorry, the requested backup:<i>\"gone.eml\"</i> has expired."},
        {"/GetBackup?File=unreadable.eml", 500, "Internal Error", "Could not read"},
        // A name from the link is shown escaped, never as markup.
        {"/GetReport?File=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E", 404, "Report Expired",
         "&lt;img src=x onerror=alert(1)&gt;"},
        {"/Image?Name=nothing.gif", 400, "Bad URL error", "malformed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto response = Get(c.target);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->code, c.code);
        EXPECT_EQ(PageTitle(response->body), c.title);
        EXPECT_NE(response->body.find(c.bodyPart), std::string::npos) << response->body;
        // Checked for every case, including the 404 and 500 pages that name the file.
        EXPECT_EQ(response->body.find(test::TestRoot()), std::string::npos) << response->body;
    }
}

TEST_F(SecurityHttpServerTest, OnlyTheProgramsOwnLinksAreAnswered) {
    QuestionHandler questions;
    // Answering Yes means a question asked by mistake would lead to a fetch, which the checks at
    // the end would catch.
    questions.answer = mrYes;
    test::FakeWebServer web;
    // Records any fetch, so the test can prove that no forged link reached the web.
    web.AnswerOk("/p.gif", "GIF89a-remote");
    const std::string report = "/GetReport?UserId=SingleUser&File=Full_Report_test(abcde).htm";
    const std::string risk = "/ModifyFileExt?FileExt=exe&NewRisk=0&OrigRisk=3";
    // Every command, each as a link without a token, with a token of another link, and
    // with a guessed or cut token: nothing is read, changed, fetched or asked.
    const std::vector<std::string> targets = {
        report,
        "/GetBackup?UserId=SingleUser&File=Backup(fghij).eml",
        risk,
        "/Image?Name=BlockedImage.gif&CId=7&OrigUrl=" + web.Url("/p.gif"),
        "/ImagePrompt?CId=8&EncUrl=" + PackText(web.Url("/p.gif")),
        "/EmbeddedImage?CId=9&Name=photo(k1m2n).png",
    };
    TVornUrl other;
    // A valid token, but one signed for a different link.
    other.Parse("http://h" + Signed("/GetReport?UserId=SingleUser&File=other.htm"));
    const std::string otherToken = other.Value(kLinkTokenParam);
    for (const std::string& target : targets) {
        const std::string signedTarget = Signed(target);
        // Takes everything after the last "Token=", which assumes that SignLink puts the token
        // last.
        const std::string ownToken = signedTarget.substr(signedTarget.rfind("Token=") + 6);
        // Each target is tried six ways: with no token, with another link's token, with 32 zeros,
        // with its own token cut to 31 characters, with its own token under the name Key, and with
        // its own token after a parameter is changed. The replacement changes every matching
        // value, for example "UserId=SingleUser&File" becomes "UserId=1&File" and "CId=7&OrigUrl"
        // becomes "CId=1&OrigUrl".
        for (const std::string& forged :
             {target, target + "&Token=" + otherToken, target + "&Token=" + std::string(32, '0'),
              target + "&Token=" + ownToken.substr(0, 31), target + "&Key=" + ownToken,
              // the token of the link, with a parameter changed
              std::regex_replace(signedTarget, std::regex("=(SingleUser|exe|7|8|9)&"), "=1&")}) {
            SCOPED_TRACE(forged);
            const auto response = GetUnsigned(forged);
            ASSERT_TRUE(response);
            // Every refusal, whatever the command, is the same HTML page: 403 with the title Link
            // Expired.
            EXPECT_EQ(response->code, 403);
            EXPECT_EQ(PageTitle(response->body), "Link Expired");
            EXPECT_EQ(response->Header("Content-Type"), "text/html");
        }
    }
    // The side effects are checked after all the forgeries: no question, no fetch, exe still at
    // risk 3, and no picture decision stored.
    EXPECT_EQ(questions.asked, 0);
    EXPECT_TRUE(web.Requests().empty());
    EXPECT_EQ(extensions.CopyOf("exe")->Risk(), 3);
    EXPECT_TRUE(server.EmbeddedDecisions().empty());
    EXPECT_TRUE(server.ExternalDecisions().empty());
}

TEST_F(SecurityHttpServerTest, AHomePageAndTheHelpPages) {
    // The home page needs no token.
    const auto home = GetUnsigned("/");
    ASSERT_TRUE(home);
    EXPECT_EQ(home->code, 200);
    EXPECT_EQ(PageTitle(home->body), "Gatemoor report service");
    EXPECT_NE(home->body.find("<a href=\"/Help/index.htm\">"), std::string::npos) << home->body;

    // A help folder made for this test, with a file at the top and one in a subfolder.
    const test::TempFolder help;
    fs::create_directories(help.File("html/Help"));
    test::WriteFile(help.File("index.htm"), "<html>help index</html>");
    test::WriteFile(help.File("help.css"), "body {}");
    test::WriteFile(help.File("html/Help/LogTab.htm"), "<html>log tab</html>");
    // A file outside the help folder; a help path that escapes would reach it.
    test::WriteFile(UserFolder() + "/secret.htm", "secret");
    // Help pages are served from this folder and are only looked up after it is set.
    server.SetHelpFolder(help.Path());
    struct Case {
        const char* target;
        int code;
        const char* type;
        const char* body;
    };
    // HTML is sent as UTF-8 and CSS as text/css. Plain and encoded dot-dot paths, an empty name
    // and a double slash all give the 404 help page.
    const Case cases[] = {
        {"/Help/index.htm", 200, "text/html; charset=utf-8", "<html>help index</html>"},
        {"/Help/help.css", 200, "text/css", "body {}"},
        {"/Help/html/Help/LogTab.htm", 200, "text/html; charset=utf-8", "<html>log tab</html>"},
        {"/Help/missing.htm", 404, "text/html", nullptr},
        {"/Help/../../home/Users/SingleUser/secret.htm", 404, "text/html", nullptr},
        {"/Help/html/..%2F..%2Fsecret.htm", 404, "text/html", nullptr},
        {"/Help/", 404, "text/html", nullptr},
        {"/Help//etc/passwd", 404, "text/html", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto response = GetUnsigned(c.target);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->code, c.code);
        EXPECT_EQ(response->Header("Content-Type"), c.type);
        // A null body in a case means the error page is expected.
        if (c.body)
            EXPECT_EQ(response->body, c.body);
        else
            EXPECT_EQ(PageTitle(response->body), "Help file not found");
    }
}

TEST_F(SecurityHttpServerTest, FileNamesAreNeverPaths) {
    // Any name that escaped the reports folder would be able to serve this file.
    test::WriteFile(UserFolder() + "/secret.txt", "secret");
    // Covers plain, encoded and upper-case dot-dot, a bare "..", subfolders, absolute paths,
    // backslashes, an encoded NUL before a second extension, and the UserId used as a path. Every
    // one is treated as if no name was given.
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
        "/GetReport?UserId=..&File=secret.txt",
        "/GetReport?UserId=..%2F..&File=secret.txt",
    };
    // Signed as the program would never sign them: the names are refused all the same.
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        const auto response = Get(target);
        ASSERT_TRUE(response);
        // The refusal is a 400 Missing File Path page rather than a 404, so a forbidden name is
        // never looked up.
        EXPECT_EQ(response->code, 400);
        EXPECT_EQ(PageTitle(response->body), "Missing File Path Error");
        EXPECT_EQ(response->body.find("secret\""), std::string::npos);
    }
}

TEST_F(SecurityHttpServerTest, OnlyLoopbackHostsAreServed) {
    // Signed once; only the Host header changes between cases.
    const std::string target = Signed("/GetReport?File=Full_Report_test(abcde).htm");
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
        // The request is written by hand so that the Host header is exactly the one in the case.
        client.Send("GET " + target + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
        const auto response = client.Read();
        ASSERT_TRUE(response);
        // A host counts as served only when the report itself comes back.
        EXPECT_EQ(response->body == kReportBody, c.served);
        if (!c.served) {
            EXPECT_EQ(response->code, 400);
            EXPECT_EQ(PageTitle(response->body), "Bad URL error");
        }
    }
    HttpTestClient noHost;
    ASSERT_TRUE(noHost.Connect(port));
    // An HTTP/1.0 request with no Host header is refused the same way.
    noHost.Send("GET " + target + " HTTP/1.0\r\n\r\n");
    const auto response = noHost.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(PageTitle(response->body), "Bad URL error");
}

TEST_F(SecurityHttpServerTest, RiskChangesAreSavedAndReadCorrectlyWhenFollowedAgain) {
    const test::TempFolder folder;
    const std::string database = folder.File("FileExtensionsInfo.txt");
    // The database is saved into a temporary folder, so saving writes only there.
    server.SetExtensionDatabaseFile(database);
    ASSERT_EQ(extensions.CopyOf("exe")->Risk(), 3);
    // UserId and Report are only used to build the link back to the report.
    const std::string link = "/ModifyFileExt?FileExt=exe&NewRisk=0&OrigRisk=3&UserId=SingleUser&"
                             "Report=Full_Report_test(abcde).htm";

    const auto updated = Get(link);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->code, 200);
    EXPECT_EQ(PageTitle(updated->body), "Risk updated");
    // The old and new risks are named by level: OrigRisk 3 shows as very high and NewRisk 0 as
    // low.
    EXPECT_NE(updated->body.find(" - The risk associated with file extension \"exe\" has been "
                                 "updated from very high to low."),
              std::string::npos)
        << updated->body;
    // The shared list is changed in place, so later requests in this run see risk 0.
    EXPECT_EQ(extensions.CopyOf("exe")->Risk(), 0);
    // Saved at once, not only when the file-type window saves.
    TFileExtensionList reloaded;
    // A fresh list loaded from the saved file proves the change was written at once.
    reloaded.LoadFromFile(database, false);
    ASSERT_NE(reloaded.CopyOf("exe"), nullptr);
    EXPECT_EQ(reloaded.CopyOf("exe")->Risk(), 0);
    // The database is written readable and writable by its owner only.
    EXPECT_EQ(fs::status(database).permissions() & fs::perms::all, fs::perms::owner_read |
                                                                       fs::perms::owner_write);

    // Followed again (the page reloaded, the link clicked twice), it tells what it finds.
    const auto again = Get(link);
    ASSERT_TRUE(again);
    // The link still says OrigRisk=3, but the page compares with the list's current risk of 0.
    // That equals NewRisk, so nothing is changed.
    EXPECT_EQ(PageTitle(again->body), "Risk unchanged");
    EXPECT_NE(again->body.find("extension \"exe\" is already low."), std::string::npos)
        << again->body;

    // The way back to the report it came from is a working link.
    std::smatch back;
    // The back link is HTML text, so & is written as &amp; and must be turned back before the link
    // is followed.
    const std::regex backLink("<a href=\"(/GetReport\\?[^\"]*)\">Back to the report</a>");
    ASSERT_TRUE(std::regex_search(again->body, back, backLink)) << again->body;
    std::string target = back[1].str();
    target = std::regex_replace(target, std::regex("&amp;"), "&");
    // Followed without adding a token, so the back link carries a valid token of its own.
    const auto report = GetUnsigned(target);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->body, kReportBody);

    // Without a report named, no way back; an extension not in the database is added.
    const auto added = Get("/ModifyFileExt?FileExt=zzq&NewRisk=2&OrigRisk=-1");
    ASSERT_TRUE(added);
    EXPECT_EQ(PageTitle(added->body), "Risk updated");
    EXPECT_EQ(added->body.find("Back to the report"), std::string::npos);
    int position = 0;
    // Find sets position to the new entry's index.
    ASSERT_TRUE(extensions.Find("zzq", position));
    EXPECT_EQ(extensions.Items(position)->Risk(), 2);

    // A database that cannot be written: the change holds for this run and the page says so.
    server.SetExtensionDatabaseFile(folder.File("no/such/folder/FileExtensionsInfo.txt"));
    // The folder does not exist, so saving fails.
    const auto unsaved = Get("/ModifyFileExt?FileExt=exe&NewRisk=1&OrigRisk=0");
    ASSERT_TRUE(unsaved);
    EXPECT_NE(unsaved->body.find("could not be saved"), std::string::npos) << unsaved->body;
    // The page reports the failure without showing the folder path.
    EXPECT_EQ(unsaved->body.find(folder.Path()), std::string::npos) << unsaved->body;
    // The change is kept in memory even though the save failed.
    EXPECT_EQ(extensions.CopyOf("exe")->Risk(), 1);
}

TEST_F(SecurityHttpServerTest, RiskChangeErrorPages) {
    struct Case {
        std::string query;
        int code;
        const char* title;
        const char* bodyPart;
    };
    // Missing FileExt, a non-numeric or missing NewRisk, and an extension of "." are errors. An
    // extension given as markup is escaped, and OrigRisk=x is shown as unknown.
    const Case cases[] = {
        {"NewRisk=1", 400, "Bad File Extension Error", "File extension was missing."},
        {"FileExt=exe&NewRisk=abc", 400, "Bad File Extension Risk Error",
         "New risk level was invalid."},
        {"FileExt=exe", 400, "Bad File Extension Risk Error", "invalid"},
        {"FileExt=.&NewRisk=1", 400, "Bad File Extension Error",
         "the requested file extension \".\" could not be found."},
        {"FileExt=%3Cb%3E&NewRisk=2&OrigRisk=x", 200, "Risk updated",
         "extension \"&lt;b&gt;\" has been updated from unknown to high."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const auto response = Get("/ModifyFileExt?" + c.query);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->code, c.code);
        EXPECT_EQ(PageTitle(response->body), c.title);
        EXPECT_NE(response->body.find(c.bodyPart), std::string::npos) << response->body;
    }
    // Without a list, every risk change ends on the Internal Error page, sent with code 400.
    server.SetExtensionDatabase(nullptr);
    const auto response = Get("/ModifyFileExt?FileExt=exe&NewRisk=1");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->code, 400);
    EXPECT_EQ(PageTitle(response->body), "Internal Error");
    EXPECT_NE(response->body.find("could not find file extension list."), std::string::npos);
}

TEST_F(SecurityHttpServerTest, PicturesOfTheList) {
    TBinaryData png("png");
    png.Data() = std::string(kPhoto);
    // Registers extra bytes under an extra name; the Content-Type follows the bytes, so this one
    // is sent as image/png.
    server.AddImage(&png, "Listed.gif");
    for (const char* name : {"DotClear.gif", "BlockedImage.gif", "spam.gif", "SPAM.GIF",
                             "Listed.gif"}) {
        SCOPED_TRACE(name);
        const auto response = Get(std::string("/Image?Name=") + name);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->code, 200);
        // The type of the bytes, whatever the name says.
        EXPECT_EQ(response->Header("Content-Type"),
                  name[0] == 'L' ? "image/png" : "image/gif");
        // Pictures are sent sandboxed and with no-cache.
        EXPECT_NE(response->Header("Content-Security-Policy").find("sandbox"), std::string::npos);
        EXPECT_EQ(response->Header("Cache-Control"), "no-cache");
        // Each name is compared with the bytes registered under it, so case variants return the
        // same picture.
        EXPECT_EQ(response->body, server.FindResource(name)->Data());
    }
}

TEST_F(SecurityHttpServerTest, MaximumConnections) {
    // The limit is lowered to 2 so the third connection goes over it.
    server.SetMaxConnections(2);
    HttpTestClient a;
    HttpTestClient b;
    ASSERT_TRUE(a.Connect(port));
    ASSERT_TRUE(b.Connect(port));
    // Waits until the server counts both connections, so the third is sure to be over the limit.
    ASSERT_TRUE(test::WaitUntil([&] { return server.ActiveConnections() == 2; }));
    HttpTestClient over;
    ASSERT_TRUE(over.Connect(port));
    const auto refused = over.Get(Signed("/GetReport?File=Full_Report_test(abcde).htm"));
    ASSERT_TRUE(refused);
    // The refusal is an HTML page with code 502.
    EXPECT_EQ(refused->code, 502);
    EXPECT_EQ(PageTitle(refused->body), "Maximum Connections Exceeded");
    EXPECT_NE(refused->body.find("<b>502 Error</b> - Sorry, maximum connections has been exceeded"),
              std::string::npos);
    // After the refusal page the server closes the connection.
    EXPECT_TRUE(over.WaitClosed());
    // The connections within the limit work normally.
    const auto served = a.Get(Signed("/GetReport?File=Full_Report_test(abcde).htm"));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, kReportBody);
}

TEST_F(SecurityHttpServerTest, EveryOpenConnectionCountsTowardsTheLimit) {
    // As many connections as the service takes, opened at once without waiting for any,
    // then one more that sends its request straight away: whatever is still being set up
    // counts, so that one is told the limit is reached.
    const int limit = server.MaxConnections();
    // Each connection takes a descriptor at both ends within this process, hence twice the limit
    // plus a margin.
    ASSERT_GE(platform::DescriptorLimit(), 2 * limit + 100) << "the test needs its descriptors";
    std::vector<std::unique_ptr<QTcpSocket>> open;
    for (int i = 0; i < limit; ++i) {
        // connectToHost returns without waiting, so all of these may still be connecting when the
        // last one sends its request.
        open.push_back(std::make_unique<QTcpSocket>());
        open.back()->connectToHost(QHostAddress(QHostAddress::LocalHost),
                                   static_cast<quint16>(port));
    }
    HttpTestClient last;
    // Connects to the IPv4 loopback address, the same one the other connections use.
    ASSERT_TRUE(last.Connect(port, QHostAddress(QHostAddress::LocalHost)));
    last.Send("GET " + Signed("/GetReport?File=Full_Report_test(abcde).htm") +
              " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // Twenty seconds, since the server may still be accepting the other connections when this
    // request arrives.
    const auto answer = last.Read(20000);
    ASSERT_TRUE(answer) << server.ActiveConnections() << " connections";
    EXPECT_EQ(answer->code, 502);
    EXPECT_EQ(PageTitle(answer->body), "Maximum Connections Exceeded");
    EXPECT_TRUE(last.WaitClosed());
    // Once the refused connection has closed, the count settles back at exactly the limit.
    EXPECT_TRUE(test::WaitUntil([&] { return server.ActiveConnections() == limit; }));
}

TEST_F(SecurityHttpServerTest, EmbeddedPicturesAskOnceAndDeferTheOthers) {
    QuestionHandler questions;
    questions.answer = mrYes;
    HttpTestClient second;
    // Connected before the first request, so sending from inside the question needs no new
    // connection.
    ASSERT_TRUE(second.Connect(port));
    // While the first question is open, the second request of the same message arrives
    // and is deferred in 500 ms steps.
    questions.during = [&] {
        // The same CId as the first request, so this request waits for that message's question
        // instead of asking again.
        second.Send("GET " + Signed("/EmbeddedImage?CId=77&Name=photo(k1m2n).png") +
                    " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        // Runs the event loop for 1200 ms while the question is open, enough for the second
        // request to be deferred twice at 500 ms steps.
        test::Spin(1200);
    };
    // This request asks the question, and during runs while it is open.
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

    // Once the answer is given, the deferred request gets the picture without a new question.
    const auto deferred = second.Read(3000);
    ASSERT_TRUE(deferred);
    EXPECT_EQ(deferred->body, kPhoto);
    EXPECT_EQ(questions.asked, 1);
    // Decisions are stored by CId; at() would throw if no decision had been stored for 77.
    EXPECT_TRUE(server.EmbeddedDecisions().at(77));
}

TEST_F(SecurityHttpServerTest, EmbeddedPicturesRefusedOrBlocked) {
    QuestionHandler questions;
    questions.answer = mrNo;
    const auto refused = Get("/EmbeddedImage?CId=5&Name=photo(k1m2n).png");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->body, DotClear());
    EXPECT_EQ(refused->Header("Content-Type"), "image/gif");  // what it is, not what was asked
    // The same CId again: the stored No is used and no second question is asked.
    ASSERT_TRUE(Get("/EmbeddedImage?CId=5&Name=photo(k1m2n).png"));
    EXPECT_EQ(questions.asked, 1);

    // A missing file, a link without a name and the blocking settings: the placeholder
    // without a question.
    EXPECT_EQ(Get("/EmbeddedImage?CId=6&Name=gone.png")->body, DotClear());
    // CId 6 is never asked about, because every one of these requests ends on the placeholder
    // before a question.
    EXPECT_EQ(Get("/EmbeddedImage?CId=6")->body, DotClear());
    WriteSettingInteger("Security Settings", "Pictures", 0);
    // With Pictures 0, embedded pictures are blocked.
    EXPECT_EQ(Get("/EmbeddedImage?CId=6&Name=photo(k1m2n).png")->body, DotClear());
    WriteSettingInteger("Security Settings", "Pictures", 3);
    // With Pictures 3, Embedded Images 0 blocks them all the same.
    WriteSettingInteger("Security Settings", "Embedded Images", 0);
    EXPECT_EQ(Get("/EmbeddedImage?CId=6&Name=photo(k1m2n).png")->body, DotClear());
    EXPECT_EQ(questions.asked, 1);
}

TEST_F(SecurityHttpServerTest, NoQuestionHandlerAnswersNo) {
    // No QuestionHandler is installed in this test.
    const auto response = Get("/EmbeddedImage?CId=9&Name=photo(k1m2n).png");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, DotClear());
    // The refusal is stored like an answer, so later requests for CId 9 keep the placeholder.
    EXPECT_FALSE(server.EmbeddedDecisions().at(9));
}

TEST_F(SecurityHttpServerTest, ExternalPictures) {
    test::FakeWebServer web;
    web.AnswerOk("/logo.gif", "GIF89a-remote");
    QuestionHandler questions;

    // No: this and every later request for the message get the placeholder.
    questions.answer = mrNo;
    // EncUrl carries the address packed with PackText, unlike OrigUrl in the Image command.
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
    // External pictures are asked about as a warning, while embedded ones are a confirmation.
    EXPECT_EQ(questions.kinds[0], TMsgDlgType::mtWarning);
    // After a No, nothing is fetched from the address.
    EXPECT_TRUE(web.Requests().empty());

    // Yes: the picture is fetched; asked once per message.
    questions.answer = mrYes;
    // CId 42 is a different message, so it gets a question of its own.
    const std::string allowed = "/ImagePrompt?CId=42&EncUrl=" + PackText(web.Url("/logo.gif"));
    EXPECT_EQ(Get(allowed)->body, "GIF89a-remote");
    EXPECT_EQ(Get(allowed)->body, "GIF89a-remote");
    // Two questions in all: one for message 41 and one for message 42.
    EXPECT_EQ(questions.asked, 2);

    // A download that fails gets the placeholder, not a broken picture.
    server.SetDownloadTimeoutMs(500);
    // A missing page, a non-HTTP scheme and an address that does not answer. Message 42 is already
    // allowed, so each failure comes from the download itself, and the short timeout keeps the
    // silent case quick.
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
    // OrigUrl is sent plain, unlike the packed EncUrl of ImagePrompt.
    const std::string link = "/Image?Name=BlockedImage.gif&CId=123&OrigUrl=" + web.Url("/orig.gif");
    EXPECT_EQ(Get(link)->body, "GIF89a-orig");
    EXPECT_EQ(questions.asked, 1);
    // Only the opening of this longer question text is checked.
    EXPECT_EQ(questions.texts[0].substr(0, 36), "This un-whitelisted email contains r");
    // The answer is stored with the message's information record.
    TEmailInfo* record = nullptr;
    (void)GetEmailInfo(123, record);
    ASSERT_NE(record, nullptr);
    // The message's record holds the answer as "y".
    EXPECT_EQ(record->ShowExtRefs(), "y");
    // The record from GetEmailInfo is handed back once it has been read.
    ReleaseEmailInfo(record);
    EXPECT_EQ(Get(link)->body, "GIF89a-orig");
    // The stored answer is used, so no second question is asked.
    EXPECT_EQ(questions.asked, 1);

    questions.answer = mrNo;
    const auto refused =
        Get("/Image?Name=BlockedImage.gif&CId=124&OrigUrl=" + web.Url("/orig.gif"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->body, DotClear());
    // Two fetches in all, both for message 123; the refused message 124 fetched nothing.
    EXPECT_EQ(web.Requests().size(), 2u);
}

}  // namespace
}  // namespace gatemoor
