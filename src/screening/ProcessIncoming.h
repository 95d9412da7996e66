// The screening of one retrieved message from end to end: backup, partial messages,
// preparation, the stages in their order, the notice, and the message written back in
// place of the received lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mail/EmailMsgPart.h"
#include "screening/EmailInfo.h"

namespace gatemoor {

class TFileExtensionList;
struct TScreeningContext;

// Something the screening of one message meant to write or do and could not.
struct TScreeningFailure {
    std::string item;    // "backup", "report", "record", "screening" or "message"
    std::string detail;  // what failed and why
};

// What became of one message, for the caller's own account (the mail program only sees
// the lines).
struct TScreeningOutcome {
    bool withheld = false;   // a message/partial fragment: the lines came back empty
    bool changed = false;    // the lines were replaced by the screened message
    bool noticed = false;    // the message got a notice and a report
    int dangerLevel = 0;     // 0..100
    std::vector<TDangerReason> reasons;  // what the danger level is made of
    std::string reportPath;  // the report written for it, empty when none
    std::string backupPath;  // the backup kept for it, empty when none is kept
    std::string joinedPath;  // the last fragment of a message/partial: the joined message
    // The mail program must not get the message now: the answer stays unfinished, so the
    // message stays on the server (the lines came back empty).
    bool leftOnServer = false;
    // A backup, report or information record that could not be written, a screening
    // stopped by an error (the message then goes out in its safest form, or a notice in
    // its place) or a message left on the server. The caller must let the user know.
    std::vector<TScreeningFailure> failures;
};

// The line that tells the user about one failure: "could not write the backup: ...",
// "screening stopped: ..." or "the message stays on the server: ...".
[[nodiscard]] std::string FailureText(const TScreeningFailure& failure);

// Writes each failure of `outcome` to the activity log at level 10 with the error flag,
// for callers (the POP3 proxy) whose user reads the log. Never throws: a record the log
// cannot take goes to the transcript.
void LogScreeningFailures(const TScreeningOutcome& outcome);

// Screens `lines` (one raw message, POP3 byte-stuffing already removed) with the risk
// database `extensions`. Afterwards `lines` holds what the mail program is to receive:
// the received lines when nothing was found, nothing for a withheld fragment or a
// message left on the server. The message as received never goes out because something
// failed: a screening that stops (a picture file that cannot be written, an error in a
// stage) is done again in the safest form, which needs no file; when that stops too, a
// plain notice naming the backup takes the message's place; without a backup, a message
// the screening would change stays on the server. Safe to run on several threads at
// once. While the backup holds the received lines, the message works on the lines
// themselves and they are read back from the backup afterwards; when that read fails,
// this raises with `lines` empty. An error that escapes leaves the received lines.
// With `screened`, what the mail program is to receive goes there instead and `lines`
// is left empty: a changed message in the pieces it was taken out of its model in, so
// that a large message is never held twice.
TScreeningOutcome ProcessIncomingEmail(std::vector<std::string>& lines,
                                       TFileExtensionList& extensions,
                                       TLinePieces* screened = nullptr);

// The same for a message read whole into `bytes`, whose lines are what SplitLines makes
// of them, when `lines` is empty (a caller that holds the lines passes them in `lines`
// instead). The lines are not made for a message that goes out as received: `lines`
// then stays empty (as it does when an error escapes), and the bytes are what the mail
// program receives.
TScreeningOutcome ProcessIncomingBytes(std::string_view bytes, std::vector<std::string>& lines,
                                       TFileExtensionList& extensions,
                                       TLinePieces* screened = nullptr);

// What the mail program gets in place of a message that could not be screened at all:
// a short plain-text message with the original sender, subject and date, saying where
// the message as received is kept (`backupPath`) and what stopped the screening.
[[nodiscard]] std::vector<std::string> UnscreenableNotice(const std::vector<std::string>& received,
                                                          const std::string& backupPath,
                                                          const std::string& error);

// The stages between preparation and the notice: the date and subject checks, HTML
// sanitising, attachment removal, picture handling and the final stage.
void ScreenMessage(TScreeningContext& ctx);

}  // namespace gatemoor
