// The checks on a message's formatted (HTML) bodies and on a plain text that is really a
// script. Every part a mail program shows as HTML is read as a browser reads it
// (mail/HtmlReading.h); what any of them can make a browser do becomes one set of
// findings per message, reported under the rows of the script table, the link, frame and
// object checks. A dangerous message is neutralised by reducing it to plain text.
// Settings are read each time a check needs them.
#pragma once

#include "screening/ScreeningContext.h"

namespace gatemoor {

// For a message whose top-level type is plain text: a short body that starts with '<'
// and holds "<script" gets a notice line and both flags (no danger reason).
void CheckPlainTextMessage(TScreeningContext& ctx);

// "Web Content" 0 ("Plain Text Only"): forgets the HTML parts, converts the message to
// plain text and says so. Runs before the attachment removal passes.
void ApplyWebContentChoice(TScreeningContext& ctx);

// "Web Content" 1 or 3: the script, link, frame and object checks on what the message's
// HTML parts can do. Each finding records its reason and points line; the message is
// then converted to plain text, and a conversion that changed it adds its notice, sets
// both flags and forgets the HTML parts. HTML that cannot be read within the reading's
// limits converts the message with a notice that says so. Errors propagate.
void CheckHtmlBody(TScreeningContext& ctx);

// The message reduced to plain text: the main body as TEmailMsg::ConvertToPlainText
// reduces it, and every other part a mail program would show as HTML. True when that
// changed the message; the context then holds no HTML part and the new text part.
bool ConvertMessageToPlainText(TScreeningContext& ctx);

// HTML that cannot be read within the reading's limits cannot be judged or rewritten:
// when one of the HTML parts is such, the message is converted with a notice that says
// so and both flags. True when that happened.
bool ConvertUnreadableHtml(TScreeningContext& ctx);

}  // namespace gatemoor
