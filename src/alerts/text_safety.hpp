#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace alerts {

// The markup a message text is read in: each service's markdown dialect, or none.
enum class Flavour { dingtalk, wechat, feishu, plain };

// How the flavour breaks a line: DingTalk's markdown joins lines that a single "\n" separates.
std::string_view lineBreak(Flavour flavour);

// Text taken from a payload, made safe to stand in a line of the flavour's markup: control
// characters and line breaks become spaces; in markdown, the characters that open a tag, a link,
// an image or code ("<", ">", "[", "]", "`") become their full-width look-alikes, so that no
// payload value can add a mention, a colour, a link or reach past its place in the layout.
std::string inlineText(std::string_view value, Flavour flavour);

// As inlineText, but keeping the value's lines: each becomes a line of the flavour, without its
// leading blanks (an indented line is code in markdown) and with a leading "#", ">", "-", "+",
// "*", "=", "|" or "~" made full-width, so that no line turns into a heading, quote, list,
// rule or table. Empty lines are dropped.
std::string blockText(std::string_view value, Flavour flavour);

// `url` made safe for a markdown link target and a plain text line: empty unless it is http or
// https; spaces, control bytes, non-ASCII bytes and the characters that could end the link or
// open markup are percent-encoded.
std::string safeLink(std::string_view url);

// The longest prefix of `text` of at most maxBytes that does not end inside a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);

// `text` if it has at most maxBytes, otherwise its utf8Prefix with "…" that together take at
// most maxBytes.
std::string shortened(std::string_view text, std::size_t maxBytes);

}  // namespace alerts
