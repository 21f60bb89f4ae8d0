/*
 * Turns a policy's message into the HTML a window shows, and holds the rules for what the web view
 * may do with it. The text steps are separate functions on strings: pick a named section, wrap
 * plain text, fill in metadata, add the style sheet and cell colour. They share no state apart
 * from the request number key, which is built once. The rest shortens text for the log, decides on
 * navigation and checks the height the page reports.
 */
#include "app/windows/MessageTemplate.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "enforcement/execution/ActionUtilities.h"
#include "enforcement/execution/approvals/ApprovalMetadata.h"
#include "enforcement/policy/helpers/QELHelperMethods.h"

namespace trelvan::MessageTemplate {
namespace {

// Counts matches that do not overlap, so "aaa" holds "aa" once. The needle must not be empty, or
// the search would not move on.
std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

// Builds a new string and searches on behind each match, so inserted text is not searched again.
// `htmlForDisplay` needs this, as its replacement for "</head>" itself ends in "</head>". `from`
// must not be empty.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string result;
  result.reserve(text.size());
  std::size_t start = 0;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    result.append(text, start, at - start).append(to);
    start = at + from.size();
  }
  result.append(text, start);
  text = std::move(result);
}

// The first styled cell start tag, `<td style="STYLE">` with STYLE free of quotes: where the tag
// starts, where STYLE starts, and where its closing quote is.
struct StyledCell {
  std::size_t tag, style, closingQuote;
};
std::optional<StyledCell> firstStyledCell(std::string_view html) {
  static constexpr std::string_view kOpen = "<td style=\"";
  for (auto at = html.find(kOpen); at != std::string_view::npos; at = html.find(kOpen, at + 1)) {
    const auto style = at + kOpen.size();
    const auto quote = html.find('"', style);
    if (quote == std::string_view::npos) return std::nullopt;
    // The tag has to end right after the quote. A cell with a further attribute, as in `<td
    // style="a" class="b">`, is passed over and the search continues.
    if (quote + 1 < html.size() && html[quote + 1] == '>') return StyledCell{at, style, quote};
  }
  return std::nullopt;
}

// Moves a cut back to the start of a UTF-8 character.
std::size_t characterStart(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

std::string sectionStartMarker(std::string_view name) { return fmt::format("<!--{}-->", name); }
std::string sectionEndMarker(std::string_view name) { return fmt::format("<!--/{}-->", name); }

// For the name A, "<!--A-->x<!--/A-->" gives "x". A missing or repeated marker makes the section
// ambiguous, and the result is then the whole message or `fallback`, as `allIfNoSection` says.
std::string selectSection(std::string_view message, std::string_view name, bool allIfNoSection,
                          std::string_view fallback) {
  const auto candidate = std::string(allIfNoSection ? message : fallback);
  const auto start = sectionStartMarker(name);
  const auto end = sectionEndMarker(name);
  if (message.find(start) == std::string_view::npos || message.find(end) == std::string_view::npos)
    return candidate;
  if (occurrences(message, start) != 1) return candidate;
  const auto afterStart = message.substr(message.find(start) + start.size());
  // Only end markers behind the start count, so a stray one in front of it does no harm, and an
  // end that stands only in front gives the candidate.
  if (occurrences(afterStart, end) != 1) return candidate;
  return std::string(afterStart.substr(0, afterStart.find(end)));
}

// Text with a "<" anywhere is taken to be HTML already and is left as it is.
std::string messageText(std::string_view text) {
  if (text.find('<') != std::string_view::npos) return std::string(text);
  return fmt::format("<h1 style='text-align:center;'>{}</h1>", text);
}

const std::string& requestNumberKey() {
  static const std::string key = [] {
    // "{<namespace>}" with "ServiceNow/" added inside the braces, then the name.
    auto base = qel::QELMetadataBase;
    // Inserting at size - 1 lands just before the closing brace: "{x}" would become
    // "{xServiceNow/}".
    base.insert(base.size() - 1, "ServiceNow/");
    return base + "RequestItemNumber";
  }();
  return key;
}

// A string is taken without the quotes that `dump` would add; the number 5 becomes "5".
std::string valueText(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string substituteMetadata(std::string_view templateText,
                               const std::map<std::string, nlohmann::json>& metadata) {
  std::string message(templateText);
  for (const auto& [key, value] : metadata) {
    // A null value leaves its placeholder standing in the message.
    if (value.is_null()) continue;
    message = qel::QELHelperMethods::substituteKey(
        key, message, qel::ActionUtilities::escapedForHtml(valueText(value)));
  }
  // This comes after the loop, so the placeholder is blanked only if the metadata brought no
  // request number.
  return qel::QELHelperMethods::substituteKey(requestNumberKey(), message, std::string());
}

std::string htmlForDisplay(std::string_view sectionText) {
  std::string html(sectionText);
  replaceAll(html, "</head>",
             "<link rel=\"stylesheet\" type=\"text/css\" href=\"webview.css\">\n</head>");
  if (const auto cell = firstStyledCell(html)) {
    // Added behind the existing style, because in CSS the later of two equal declarations wins:
    // "width:1px" becomes "width:1px; color:black;".
    html.insert(cell->closingQuote, "; color:black;");
    return html;
  }
  // Reached only when no styled cell was found, and only the first plain cell is changed.
  if (const auto plain = html.find("<td>"); plain != std::string::npos)
    html.replace(plain, 4, "<td style=\"color:black;\">");
  return html;
}

std::string logExcerpt(std::string_view text) {
  if (text.size() <= 512) return std::string(text);
  // Both cuts move back to a character's start, so no UTF-8 character is split. For 600 ASCII
  // bytes the excerpt keeps 0 to 255 and 344 to 599 and drops 88.
  const auto head = characterStart(text, 256);
  const auto tail = characterStart(text, text.size() - 256);
  return fmt::format("{}<.....>{}", text.substr(0, head), text.substr(tail));
}

NavigationDecision decideNavigation(Navigation navigation) {
  switch (navigation) {
    case Navigation::linkActivated:
      return NavigationDecision::openOutsideThenCancel;
    case Navigation::other:
      return NavigationDecision::allow;
    // Every kind not named above is refused, and so would be a newly added one until it gets a
    // case.
    default:
      return NavigationDecision::cancel;
  }
}

std::optional<double> reportedContentHeight(std::string_view messageName, std::string_view body) {
  if (messageName != "scrollHeight") return std::nullopt;
  double height = 0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), height);
  // The number must fill the whole body: "120.5" passes, while "120px" and an empty body do not.
  if (error != std::errc() || end != body.data() + body.size()) return std::nullopt;
  // `from_chars` also accepts "inf" and "nan", which are no usable heights.
  if (!std::isfinite(height) || height < 0) return std::nullopt;
  return height;
}

}  // namespace trelvan::MessageTemplate
